/*
 * Builds the byte records sent to a module for remote commands and decodes the records it sends
 * back. Each request builder returns a Record whose first byte is a length and second a type.
 * Payload strips that header from a received record. DecodeInfo reads the module's type name and
 * protocol level, and DecodeStatus turns the status payload into the texts and flags the windows
 * show, clearing memo lines by the kind DecodeInfo found. BoxNumber, PartitionMask and
 * ExecuteMessage convert dialog inputs and a command's result code.
 */
#include "receiver/core/RemoteAccess.h"

#include <algorithm>

namespace korvex::remote {

namespace {

// A read past the end gives 0, so a short payload decodes as all bits clear.
std::uint8_t at(std::span<const std::uint8_t> p, std::size_t i) {
    return i < p.size() ? p[i] : 0;
}

// Two digit characters become one byte, the first in the high nibble: "12" gives 16*1+2 = 0x12.
// Other characters are not rejected; the sum is only masked to a byte.
std::uint8_t packPair(char c1, char c2) {
    return static_cast<std::uint8_t>(
        (16 * (static_cast<unsigned char>(c1) - 48) + (static_cast<unsigned char>(c2) - 48)) &
        0xFF);
}

}  // namespace

Record InfoRequest() {
    return {0x00, 0x02};
}
Record StatusRequest() {
    return {0x00, 0x03};
}
Record Pgm(bool on, std::uint8_t output) {
    return {0x02, 0x06, static_cast<std::uint8_t>(on ? 0x30 : 0x40), output};
}
Record BusReset() {
    return {0x01, 0x06, 0x50};
}
Record PhoneLine(bool connect) {
    return {0x01, 0x06, static_cast<std::uint8_t>(connect ? 0x60 : 0x70)};
}

// An odd password is padded in place with '0', so the caller's string changes. Sectors stop at the
// first 0. The first byte counts the bytes after the type: "123" becomes "1230", and with two
// sectors that is 3+2+2 = 7, giving {7,0x06,0x10,partitions,4,0x12,0x30,s1,s2}.
Record Arm(std::uint8_t partitions, std::string& password, const std::vector<int>& sectors) {
    if (password.size() % 2 != 0) password += '0';
    const std::size_t n = password.size();
    std::vector<std::uint8_t> secs;
    for (int s : sectors) {
        if (s == 0) break;
        secs.push_back(static_cast<std::uint8_t>(s & 0xFF));
    }
    Record r{static_cast<std::uint8_t>(3 + n / 2 + secs.size()), 0x06, 0x10, partitions,
             static_cast<std::uint8_t>(n)};
    for (std::size_t i = 0; i + 1 < n; i += 2) r.push_back(packPair(password[i], password[i + 1]));
    r.insert(r.end(), secs.begin(), secs.end());
    return r;
}

// The password is not padded here; the loop packs whole pairs only, while the length byte holds
// the full character count.
Record Disarm(std::uint8_t partitions, const std::string& password) {
    const std::size_t n = password.size();
    Record r{static_cast<std::uint8_t>(3 + n / 2), 0x06, 0x20, partitions,
             static_cast<std::uint8_t>(n)};
    for (std::size_t i = 0; i + 1 < n; i += 2) r.push_back(packPair(password[i], password[i + 1]));
    return r;
}

// Index i sets bit i: indexes 0 and 2 checked give 0x05.
std::uint8_t PartitionMask(const std::array<bool, 8>& checked) {
    std::uint8_t m = 0;
    for (int i = 0; i < 8; ++i)
        if (checked[static_cast<std::size_t>(i)]) m |= static_cast<std::uint8_t>(1u << i);
    return m;
}

// An optional sign and one to nine digits. Empty text, a lone sign, a non-digit or more than nine
// digits gives 0. Nine digits stay below int's limit.
int BoxNumber(const std::string& text) {
    std::size_t i = 0;
    bool neg = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        neg = text[0] == '-';
        i = 1;
    }
    if (i >= text.size() || text.size() - i > 9) return 0;
    int v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        v = v * 10 + (text[i] - '0');
    }
    return neg ? -v : v;
}

// 0 means no message. Any value other than 0, 1 or 2 gets the unrecognized-command text.
std::string ExecuteMessage(int result) {
    switch (result) {
        case 0:
            return {};
        case 1:
            return "M\xF3"
                   "dulo Off Line.\nN\xE3o \xE9 poss\xEDvel conectar.";
        case 2:
            return "O m\xF3"
                   "dulo n\xE3o possui\nsuporte a esse comando.";
        default:
            return "Comando n\xE3o reconhecido pelo servidor.";
    }
}

// The name is taken from bytes 20 to 39 and ends at the first zero byte. An unknown name leaves
// kind as Info sets it.
Info DecodeInfo(std::span<const std::uint8_t> payload) {
    Info info;
    for (std::size_t i = 20; i < 40 && i < payload.size() && payload[i] != 0; ++i)
        info.typeName += static_cast<char>(payload[i]);
    if (info.typeName == "KORVEX plus")
        info.kind = 1;
    else if (info.typeName == "KORVEX ethernet")
        info.kind = 2;
    else if (info.typeName == "KORVEX light")
        info.kind = 3;
    info.protocolLevel = at(payload, 40);
    return info;
}

// Byte 0 holds the bus, siren and panel model bits. Byte 1 holds problems, byte 2 memo bits, byte
// 3 the phone line and PGM, and byte 4 armed partitions. Bytes 5–8 are open zones, 9–12 triggered
// zones, and 15–16 the version.
PanelStatus DecodeStatus(std::span<const std::uint8_t> p, int kind) {
    static const char* const problems[8] = {
        "Falha de Bateria",           "Falha de rede el\xE9trica",   "Falha de sirene",
        "Falha de barramento",        "Falha de comunica\xE7\xE3o",  "Falha de tamper",
        "Problema em perif\xE9ricos", "Falha de linha telef\xF4nica"};
    static const char* const memoClear[8] = {"Buffer 1 OK",
                                             "Buffer 2 OK",
                                             "Buffer 3 OK",
                                             "Setor fechado",
                                             "Comunica\xE7\xE3o com central OK",
                                             "Hora certa",
                                             "Tens\xE3o OK",
                                             "Terminal OK"};
    static const char* const memoSet[8] = {"Buffer 1 n\xE3o vazio",
                                           "Buffer 2 n\xE3o vazio",
                                           "Buffer 3 n\xE3o vazio",
                                           "Setor aberto",
                                           "Falha na comunica\xE7\xE3o com central",
                                           "Hora errada",
                                           "Falha de Tens\xE3o",
                                           "Terminal Logado"};
    PanelStatus s;
    const std::uint8_t b0 = at(p, 0), b1 = at(p, 1), b2 = at(p, 2), b3 = at(p, 3), b4 = at(p, 4);
    s.bus =
        b0 & 1 ? "Central com barramento presente." : "N\xE3o detectado central com barramento.";
    s.siren = b0 & 2 ? "Sirene disparada!" : "Sirene em repouso.";
    s.panel = b0 & 4 ? "Brava Bra-10" : "CALDERnet";
    for (int i = 0; i < 8; ++i) {
        const auto u = static_cast<std::size_t>(i);
        s.problems[u] = (b1 >> i) & 1 ? problems[i] : "";
        s.memo[u] = (b2 >> i) & 1 ? memoSet[i] : memoClear[i];
        s.armed[u] = (b4 >> i) & 1;
    }
    s.memo[8] = b3 & 1 ? "Central ligada a linha telef\xF4nica"
                       : "Central ligada ao m\xF3"
                         "dulo";
    s.memo[9] = b3 & 2 ? "PGM ativada" : "PGM em repouso";
    // Zone z is bit (z-1)%8 of byte (z-1)/8 of each bank: zone 10 is bit 1 of bytes 6 and 10.
    for (int z = 1; z <= 32; ++z) {
        const auto u = static_cast<std::size_t>(z - 1);
        const int bit = (z - 1) % 8;
        const std::size_t byte = static_cast<std::size_t>((z - 1) / 8);
        s.zoneOpen[u] = (at(p, 5 + byte) >> bit) & 1;
        s.zoneTriggered[u] = (at(p, 9 + byte) >> bit) & 1;
        s.zoneLabels[u] = "Zona " + std::to_string(z) + (s.zoneTriggered[u] ? " disparada" : "");
    }
    // Kind 3 clears both sets of memo lines, and any kind outside 1–3 keeps all ten.
    if (kind == 2 || kind == 3)
        for (std::size_t i : {1u, 2u, 7u}) s.memo[i].clear();
    if (kind == 1 || kind == 3)
        for (std::size_t i : {4u, 8u, 9u}) s.memo[i].clear();
    s.sectorOpen = b2 & 8;
    s.pgmOn = b3 & 2;
    // The version is big-endian: 0x01 0xF5 = 501 shows as "5.1", since the remainder is not
    // zero-padded.
    const int v = at(p, 15) * 256 + at(p, 16);
    s.version = "Vers\xE3o U10: " + std::to_string(v / 100) + "." + std::to_string(v % 100);
    return s;
}

// Types up to 10, and 255, carry one length byte. Others add byte 2 as the high byte. The length
// is clamped to the bytes present: {5,0x03,a,b} yields just a,b.
std::span<const std::uint8_t> Payload(std::span<const std::uint8_t> record) {
    if (record.size() < 2) return {};
    const std::uint8_t type = record[1];
    const bool shortLength = type <= 10 || type == 255;
    const std::size_t header = shortLength ? 2 : 3;
    if (record.size() < header) return {};
    std::size_t length = record[0];
    if (!shortLength) length |= static_cast<std::size_t>(record[2]) << 8;
    return record.subspan(header, std::min(length, record.size() - header));
}

}  // namespace korvex::remote
