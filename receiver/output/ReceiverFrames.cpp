/*
 * Turns one fixed-column event log line into the frame an emulated monitoring receiver sends, in
 * the model chosen by `protocolo`, and gives each model's heartbeat. buildFrame cuts the line into
 * fields by 1-based column. It rewrites the partition through convertPartition and the event code
 * through convertQualifier, then lays the fields out per model; CMPLUS also appends an XOR check
 * byte. Columns missing from a short line come out as empty fields, never as an error.
 */
#include "receiver/output/ReceiverFrames.h"

#include <cstdio>

namespace korvex::frames {
namespace {

// Characters first..first+count-1 (1-based) of the line; shorter when the line is shorter.
std::string_view field(std::string_view line, std::size_t first, std::size_t count) {
    // Position 0 or a start past the end gives an empty field; substr clamps the count, so a short
    // line gives a shorter field.
    if (first == 0 || first > line.size()) return {};
    return line.substr(first - 1, count);
}

struct LineFields {
    std::string_view source, account, code, partition, zone;
    std::string_view day, month, hour, minute;
};

// Columns are source 6..9, account 13..16, code 17..20, partition 21..22, zone 23..25, day 47..48,
// month 50..51, hour 53..54 and minute 56..57.
LineFields fieldsOf(std::string_view line) {
    LineFields f;
    f.source = field(line, 6, 4);
    f.account = field(line, 13, 4);
    f.code = field(line, 17, 4);
    f.partition = field(line, 21, 2);
    f.zone = field(line, 23, 3);
    f.day = field(line, 47, 2);
    f.month = field(line, 50, 2);
    f.hour = field(line, 53, 2);
    f.minute = field(line, 56, 2);
    return f;
}

std::string twoDigits(int n) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d", n);
    return b;
}

// Two digits below 10, the plain decimal number from 10 on.
std::string receiverNumber(int n) {
    // A negative number falls through to plain decimal, so -3 gives "-3".
    if (n >= 0 && n < 10) return "0" + std::to_string(n);
    return std::to_string(n);
}

char lastDigit(int n) {
    // This is the last decimal digit even for negatives: -13 % 10 is -3, (-3 + 10) % 10 is 7,
    // giving '7'.
    return static_cast<char>('0' + ((n % 10) + 10) % 10);
}

bool decimal(std::string_view text, int& out) {
    // Only non-empty text of digits alone is accepted; on refusal `out` is left untouched.
    if (text.empty()) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

std::string timeField(std::string_view line, const FrameSettings& s, const LocalTime& now) {
    // SAMM stamps the transmission time, `horario` sends zeros, and other models copy the line's
    // own time, all as "HH:MM  MM/DD  ".
    if (s.protocolo == MCDI_SAMM) {
        return twoDigits(now.hour) + ":" + twoDigits(now.minute) + "  " + twoDigits(now.month) +
               "/" + twoDigits(now.day) + "  ";
    }
    if (s.horario) return "00:00  00/00  ";
    LineFields f = fieldsOf(line);
    std::string t;
    t.append(f.hour).append(":").append(f.minute).append("  ");
    t.append(f.month).append("/").append(f.day).append("  ");
    return t;
}

}  // namespace

std::string convertQualifier(std::string_view code) {
    // Only the first character is replaced: "1130" becomes "E130".
    if (!code.empty() && code[0] == '1') return "E" + std::string(code.substr(1));
    if (!code.empty() && code[0] == '3') return "R" + std::string(code.substr(1));
    return std::string(code);
}

std::string convertPartition(std::string_view partition, std::string_view source,
                             std::string_view account, const FrameSettings& s) {
    int n = 0;
    // A partition that is not all digits passes through as it stands.
    if (!decimal(partition, n)) return std::string(partition);
    // FF goes out only for partition 0, when the event is a module's own (source equals account
    // and is not 0000) or a receiver event about another account.
    if (s.zeptFF && n == 0) {
        bool ownEvent = source != "0000" && source == account;
        bool aboutModule = source == "0000" && account != s.cliente;
        if (ownEvent || aboutModule) return "FF";
    }
    if (s.partLetra) {
        // With letters, 0 and 1 give "0A", 3 gives "0C" and 26 gives "0Z"; from 27 on the plain
        // number is used.
        if (n == 0) n = 1;
        if (n <= 26) return std::string("0") + static_cast<char>(64 + n);
        return std::to_string(n);
    }
    if (n < 10) return "0" + std::to_string(n);
    return std::to_string(n);
}

char cmplusCheck(std::string_view frame) {
    char x = 0;
    // With full-width fields the CMPLUS frame before its check is 18 bytes, so the check covers LF
    // through the first zone character.
    for (std::size_t i = 0; i < frame.size() && i < 16; ++i) x = static_cast<char>(x ^ frame[i]);
    return x;
}

std::string buildFrame(std::string_view line, const FrameSettings& s, const LocalTime& now) {
    LineFields f = fieldsOf(line);
    std::string part = convertPartition(f.partition, f.source, f.account, s);
    std::string out;
    switch (s.protocolo) {
        case CMPLUS: {
            out.push_back(LF);
            out.append("$5").append(f.account).append("18").append(f.code);
            out.append(part).append(f.zone);
            out.push_back(cmplusCheck(out));
            out.push_back(CR);
            return out;
        }
        case MCDI:
        case KORVEX:
        case MCDI_SAMM: {
            out = timeField(line, s, now);
            out.append(receiverNumber(s.numRec)).append(" ");
            // Only the KORVEX model carries the source column.
            if (s.protocolo == KORVEX) out.append(f.source).append(" ");
            out.append(f.account).append(" 18 ").append(convertQualifier(f.code)).append(" ");
            out.append(part).append(" ").append(f.zone);
            out.push_back(CR);
            return out;
        }
        case M685: {
            out.push_back(LF);
            out.push_back(lastDigit(s.numRec));
            out.push_back(lastDigit(s.numLine));
            out.append(" ").append(f.account).append(" 18 ").append(convertQualifier(f.code));
            out.append(" ").append(part).append(" ");
            // The 685 zone is prefixed with 'U' when the code's second character is '4', otherwise
            // with 'C'.
            out.append(f.code.size() >= 2 && f.code[1] == '4' ? "U" : "C");
            out.append(f.zone).append(" ");
            out.push_back(CR);
            return out;
        }
        default: {
            // Sur-Gard, and the same layout without its closing DC4 for an unknown model.
            out = "5" + receiverNumber(s.numRec);
            out.push_back(lastDigit(s.numLine));
            out.append(" 18").append(f.account).append(convertQualifier(f.code));
            out.append(part).append(f.zone);
            if (s.protocolo == SURGARD) out.push_back(DC4);
            return out;
        }
    }
}

std::optional<std::string> buildHeartbeat(const FrameSettings& s) {
    // A zero heartbeat character turns heartbeats off for every model, before the model is looked
    // at.
    if (s.heartBeat == 0) return std::nullopt;
    switch (s.protocolo) {
        case CMPLUS:
            return std::nullopt;
        case MCDI:
        case KORVEX:
        case MCDI_SAMM:
            // The configured character is sent, followed by CR.
            return std::string{static_cast<char>(s.heartBeat), CR};
        case SURGARD:
            return std::string("1011") + std::string(11, ' ') + "@" + std::string(4, ' ') + DC4;
        default:  // 685, and any unknown model
            return std::string{LF} + "00 OKAY @" + CR;
    }
}

bool heartbeatAwaitsAck(int protocolo) {
    return protocolo == SURGARD;
}

}  // namespace korvex::frames
