/*
 * Builds the request frames the module information window sends through the relay, and turns each
 * relay frame into an InfoResultado. A frame holds a two-byte big-endian length, a four-byte
 * module number and a record whose kind is byte 7: failure, information, means or control.
 * decodificarInfo first logs the whole frame in hexadecimal, then reads the record's fields with
 * bounds checks. An information answer whose type starts with KX sets pedirMeios, which the window
 * answers with pedidoMeios.
 */
#include "registration/InfoDecoder.h"

#include <cstdio>

namespace korvex::cadastro {

namespace {

// Record kinds, as read at byte 7 of a frame.
constexpr std::uint8_t kFalha = 0, kInformacao = 2, kMeios = 51, kControle = 0xFF;

const char* const kEstados[] = {
    "Em Repouso",
    "Discando ou Conectando",
    "Iniciando conex\xE3o",
    "Negociando Criptografia",
    "Identificando no servidor",
    "Autenticando no servidor",
    "On Line",
    "Fechando conex\xE3o",
    "Conex\xE3o fechada",
    "Aguardando",
    "Transmitindo",
};

// Indexed by bit number of a means flags byte, bit 0 first, so every bit of a byte has a text.
const char* const kFalhas[8] = {
    "Falha de linha telef\xF4nica",
    "Falha de sinal",
    "Falha de m\xF3"
    "dulo de comunica\xE7\xE3o",
    "Falha de SIMCARD",
    "Falha de GPRS/REDE",
    "Falha de DNS",
    "Falha na conex\xE3o com servidor",
    "Falha na autentica\xE7\xE3o",
};

// The NUL-terminated text at `from`, not beyond `limit` nor the frame's end.
std::string texto(std::span<const std::uint8_t> f, std::size_t from, std::size_t limit) {
    // With from 28 and limit 48, a type field stops at its first NUL, at byte 47, or at the
    // frame's end, whichever comes first.
    std::string s;
    for (std::size_t i = from; i < f.size() && i < limit && f[i] != 0; ++i)
        s.push_back(static_cast<char>(f[i]));
    return s;
}

std::string geral(double v) {
    char b[64];
    // %.15g prints integral values without decimals, so 50 prints as 50 and -82 as -82.
    std::snprintf(b, sizeof b, "%.15g", v);
    return b;
}

// Big-endian, filling bytes 2 to 5 of the frame.
void appendModule(std::vector<std::uint8_t>& f, std::uint32_t module) {
    f.push_back(static_cast<std::uint8_t>(module >> 24));
    f.push_back(static_cast<std::uint8_t>(module >> 16));
    f.push_back(static_cast<std::uint8_t>(module >> 8));
    f.push_back(static_cast<std::uint8_t>(module));
}

}  // namespace

std::string nomeEstadoMeio(int estado) {
    // Negative codes and codes past the table print as a numbered fallback, so 12 gives "Estado
    // 12".
    if (estado >= 0 && estado < static_cast<int>(std::size(kEstados))) return kEstados[estado];
    return "Estado " + std::to_string(estado);
}

std::vector<std::uint8_t> pedidoInformacao(std::uint32_t module) {
    // The length counts the whole frame: 2 length bytes, 4 module bytes and 3 record bytes make 9.
    std::vector<std::uint8_t> f = {0, 9};
    // Only the low 16 bits of the module reach the frame, so bytes 2 and 3 are always zero.
    appendModule(f, module & 0xFFFF);
    f.insert(f.end(), {1, 2, 0});
    return f;
}

std::vector<std::uint8_t> pedidoMeios(std::uint32_t module) {
    std::vector<std::uint8_t> f = {0, 14};
    appendModule(f, module & 0xFFFF);
    f.insert(f.end(), {5, 51, 0, 1, 0, 1, 0, 0x10});
    return f;
}

std::vector<std::uint8_t> quadroDesconectado() {
    // Module 0 and control code 0x30 at byte 8, which decodificarInfo turns into conectado false
    // and the DESCONECTADO bar text.
    return {0, 9, 0, 0, 0, 0, 1, kControle, 0x30};
}

InfoResultado decodificarInfo(std::span<const std::uint8_t> frame) {
    InfoResultado r;
    // The declared length drops trailing bytes, and a length beyond the data is cut to the data.
    // For example, bytes 00 09 followed by 12 more bytes decode only the first 9.
    std::size_t length = frame.size() >= 2 ? (frame[0] << 8 | frame[1]) : frame.size();
    if (length > frame.size()) length = frame.size();
    const auto f = frame.first(length);
    std::string linha;
    for (std::uint8_t b : f) {
        char h[3];
        std::snprintf(h, sizeof h, "%02X", b);
        linha += h;
    }
    r.log.push_back(linha);
    // Below 8 bytes there is no record kind, so the result holds only the hex line.
    if (f.size() < 8) return r;
    // Bytes past the trimmed frame read as 0. A failure record without byte 8 therefore logs the
    // code-0 text.
    auto at = [&](std::size_t i) -> int { return i < f.size() ? f[i] : 0; };
    switch (f[7]) {
        case kFalha: {
            r.status = "ERRO";
            switch (at(8)) {
                case 0:
                    r.log.push_back(
                        "M\xF3"
                        "dulo n\xE3o respondeu, abortou o processo por timeout");
                    break;
                case 1:
                    r.log.push_back(
                        "M\xF3"
                        "dulo n\xE3o suporta o tipo de servi\xE7o ou comando");
                    break;
                case 2:
                    r.log.push_back(
                        "M\xF3"
                        "dulo n\xE3o conseguiu executar o comando");
                    break;
                default:
                    break;
            }
            break;
        }
        case kInformacao: {
            // Two 20-byte text fields: the model at bytes 8 to 27 and the type at bytes 28 to 47.
            // Byte 48 is logged as BID.
            const std::string modelo = texto(f, 8, 28);
            const std::string tipo = texto(f, 28, 48);
            r.modelo = modelo;
            r.tipo = tipo;
            r.log.push_back("Get Info: " + modelo + " - " + tipo +
                            " BID:" + std::to_string(at(48)));
            // rfind at position 0 is a prefix test, so only a type beginning with KX asks for the
            // means.
            if (tipo.rfind("KX", 0) == 0) {
                r.status = "Modelo KX, requisitando meios...";
                r.pedirMeios = true;
            } else {
                r.equipamento = "Equipamento: " + tipo;
                r.status = " - ";
            }
            break;
        }
        case kMeios: {
            // Byte 8 is the high byte and byte 6 the low byte. For example, 0 and 9 give 9, and (9
            // - 3) / 3 gives 2 means.
            const int payload = at(8) * 256 + at(6);
            const int n = payload >= 3 ? (payload - 3) / 3 : 0;
            r.log.push_back(std::to_string(n) + " meios detectados.");
            r.status = " - ";
            for (int i = 0; i < n; ++i) {
                // Each means takes three bytes from offset 12 (flags, kind, signal), so means 2
                // occupies bytes 15 to 17.
                const std::size_t base = 12 + 3 * static_cast<std::size_t>(i);
                if (base + 2 >= f.size()) break;  // the frame ends before this means
                const int flags = f[base], kind = f[base + 1], signal = f[base + 2];
                std::string l = "Meio " + std::to_string(i + 1) + ": ";
                // The kind byte's high nibble picks the medium and its low nibble the state name.
                switch (kind >> 4) {
                    case 0:
                        l += "Linha Telef\xF4nica";
                        break;
                    case 1:
                        l += "GPRS";
                        break;
                    case 2:
                        l += "Ethernet";
                        break;
                    case 3:
                        l += "3G";
                        break;
                    default:
                        l += "Meio desconhecido";
                        break;
                }
                if (flags != 0) {
                    l += ", ";
                    for (int bit = 0; bit < 8; ++bit)
                        if (flags & (1 << bit)) l += std::string(kFalhas[bit]) + " ";
                }
                l += " - " + nomeEstadoMeio(kind & 0x0F);
                // 0xFF means no reading. A reading of 16 gives 16 * 100 / 32 = 50 % after integer
                // truncation, and 50 * 0.62 - 113 = -82 dBm.
                if (signal != 0xFF) {
                    const int percent = signal * 100 / 32;
                    const double dbm = percent * 0.62 - 113;
                    const std::string sinal =
                        " Sinal: " + geral(percent) + "%  (" + geral(dbm) + " dBm)";
                    l += sinal;
                    // The status label ends up with the signal of the last means that reported
                    // one.
                    r.status = sinal;
                }
                r.log.push_back(l);
            }
            break;
        }
        case kControle:
            // At byte 8, 0x10 sets the link up, 0x20 and 0x30 set it down, and other codes leave
            // the link state unset.
            switch (at(8)) {
                case 1:
                    r.status =
                        "M\xF3"
                        "dulo OFFLINE";
                    break;
                case 2:
                    r.status =
                        "M\xF3"
                        "dulo n\xE3o suporta o comando";
                    break;
                case 0x10:
                    r.conectado = true;
                    r.barra = "Conectado ao KORVEX receiver";
                    break;
                case 0x20:
                case 0x30:
                    r.conectado = false;
                    r.barra = "DESCONECTADO";
                    break;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    return r;
}

}  // namespace korvex::cadastro
