// korvex-relay: sends one command to one module through the engine's download relay port and
// prints the module's answer records in hexadecimal, one record a line.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Chaves.h"
#include "Cp1252.h"
#include "RelayClient.h"

using namespace korvex::relay;
using namespace std::chrono;

namespace {

void usage() {
    std::fprintf(stderr,
                 "uso: korvex-relay --password SENHA --module ID (--type N [--data HEX] | "
                 "--record HEX)\n"
                 "                  [--host ENDERECO] [--port PORTA] [--timeout SEGUNDOS]\n"
                 "                  [--link] [--listen-all] [--all]\n"
                 "  --module ID    identificador do mó"
                 "dulo, quatro dígitos hexadecimais\n"
                 "  --type N       tipo do comando (decimal); --data: dados em hexadecimal\n"
                 "  --record HEX   o registro de comando completo em hexadecimal\n"
                 "  --link         liga a sessão ao mó"
                 "dulo antes do comando\n"
                 "  --listen-all   recebe também os registros tipo 240 de todos os mó"
                 "dulos\n"
                 "  --all          continua imprimindo respostas até o fim do tempo\n"
                 "Saída: uma linha por registro: ID do mó"
                 "dulo, dois pontos, bytes em hexadecimal.\n"
                 "Có"
                 "digos de saí"
                 "da: 0 resposta recebida, 1 uso ou conexão, 2 senha "
                 "recusada,\n"
                 "  3 comando recusado (mó"
                 "dulo fora de linha ou tipo não aceito), 4 sem "
                 "resposta.\n");
}

bool parseInt(const std::string& s, int base, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtol(s.c_str(), &end, base);
    return errno == 0 && end && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    (void)korvex::crypto::chaves();  // read the keys file once, at start
    std::string host = "127.0.0.1", password, data, recordText;
    long port = 1800, module = -1, type = -1, timeoutSeconds = 30;
    bool link = false, listenAll = false, all = false, havePassword = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        bool ok = true;
        if (a == "--host") {
            ok = value(host);
        } else if (a == "--port") {
            ok = value(v) && parseInt(v, 10, port) && port > 0 && port <= 65535;
        } else if (a == "--password") {
            ok = value(password);
            havePassword = ok;
        } else if (a == "--module") {
            ok = value(v) && parseInt(v, 16, module) && module >= 0 && module <= 0xFFFF;
        } else if (a == "--type") {
            ok = value(v) && parseInt(v, 10, type) && type >= 0 && type <= 255;
        } else if (a == "--data") {
            ok = value(data);
        } else if (a == "--record") {
            ok = value(recordText);
        } else if (a == "--timeout") {
            ok = value(v) && parseInt(v, 10, timeoutSeconds) && timeoutSeconds > 0;
        } else if (a == "--link") {
            link = true;
        } else if (a == "--listen-all") {
            listenAll = true;
        } else if (a == "--all") {
            all = true;
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "Argumento inválido: %s\n", a.c_str());
            usage();
            return 1;
        }
    }
    if (!havePassword || module < 0 || (type < 0) == recordText.empty()) {
        usage();
        return 1;
    }

    Bytes record;
    if (!recordText.empty()) {
        auto r = parseHex(recordText);
        if (!r || r->size() < 2) {
            std::fprintf(stderr, "Registro inválido: %s\n", recordText.c_str());
            return 1;
        }
        record = *r;
    } else {
        auto payload = parseHex(data);
        if (!payload || payload->size() > 0xFFFF || (type <= 10 && payload->size() > 255)) {
            std::fprintf(stderr, "Dados inválidos: %s\n", data.c_str());
            return 1;
        }
        record = commandRecord(static_cast<std::uint8_t>(type), *payload);
    }
    if (record.size() + 6 > kMaxFrame) {
        std::fprintf(stderr, "Comando grande demais\n");
        return 1;
    }

    RelayClient client;
    std::string error;
    if (!client.connect(host, static_cast<int>(port), seconds(10), error)) {
        std::fprintf(stderr, "Falha ao conectar em %s:%ld: %s\n", host.c_str(), port,
                     korvex::cp1252ToUtf8(error).c_str());
        return 1;
    }
    client.start();
    const auto deadline = steady_clock::now() + seconds(timeoutSeconds);
    auto next = [&]() -> std::optional<Bytes> {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        return client.nextFrame(left);
    };
    // Waits for a control frame with one of the codes; other frames are left aside.
    auto awaitControl = [&](std::initializer_list<std::uint8_t> codes) -> int {
        while (auto f = next()) {
            auto code = controlCode(*f);
            if (!code) continue;
            for (auto c : codes)
                if (*code == c) return c;
        }
        return -1;
    };

    if (awaitControl({kGreeting}) < 0) {
        std::fprintf(stderr, "O servidor não se apresentou\n");
        return 1;
    }
    bool sent = listenAll ? client.loginWithOptions(password, true, 0) : client.login(password);
    int answer = sent ? awaitControl({kLoginAccepted, kLoginRefused}) : -1;
    if (answer != kLoginAccepted) {
        std::fprintf(stderr,
                     answer == kLoginRefused ? "Senha recusada\n" : "Sem resposta ao login\n");
        return answer == kLoginRefused ? 2 : 4;
    }
    if (link) {
        if (!client.link(static_cast<std::int32_t>(module)) || awaitControl({kLink}) < 0) {
            std::fprintf(stderr, "Sem resposta à ligação\n");
            return 4;
        }
    }
    if (!client.sendCommands(static_cast<std::uint32_t>(module), record)) {
        std::fprintf(stderr, "Falha ao enviar o comando\n");
        return 1;
    }

    bool printed = false;
    while (auto f = next()) {
        auto code = controlCode(*f);
        if (code == kNotOnline) {
            std::fprintf(stderr,
                         "Mó"
                         "dulo %04lX fora de linha\n",
                         module);
            return 3;
        }
        if (code == kRefused) {
            std::fprintf(stderr,
                         "O mó"
                         "dulo %04lX não aceita este tipo de comando\n",
                         module);
            return 3;
        }
        if (code) continue;  // echo or link answers
        const unsigned m = static_cast<unsigned>(frameModule(*f)) & 0xFFFF;
        for (const auto& r : frameRecords(*f)) {
            std::printf("%04X: %s\n", m, hex(r).c_str());
        }
        std::fflush(stdout);
        printed = true;
        if (!all) break;
    }
    if (!printed) {
        std::fprintf(stderr,
                     "Sem resposta do mó"
                     "dulo %04lX\n",
                     module);
        return 4;
    }
    return 0;
}
