// korvex-relay: sends one command to one module through the engine's download relay port and
// prints the module's answer records in hexadecimal, one record a line.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/crypto/Chaves.h"
#include "common/net/relay/RelayClient.h"
#include "common/util/CommandLine.h"
#include "common/util/Cp1252.h"

using namespace korvex::relay;
using namespace std::chrono;

namespace {

// Rejects the empty string up front, because strtol would then consume nothing and leave end on
// the terminator, so "" would pass as 0. Otherwise every character must be consumed: with base 16,
// "1A" gives 26, while "1G" fails because end stops at 'G'.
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
    // A value of -1 for module and type means "not given"; the checks after parsing depend on
    // that.
    long port = 1800, module = -1, type = -1, timeoutSeconds = 30;
    bool link = false, listenAll = false, all = false, havePassword = false;
    CLI::App app(
        "Envia um comando a um m\xC3\xB3"
        "dulo pela porta do relay (Farlink) do receptor e imprime os registros de resposta em "
        "hexadecimal.\nSa\xC3\xAD"
        "da: 0 resposta, 1 uso ou conex\xC3\xA3o, 2 senha recusada, 3 comando recusado, 4 sem "
        "resposta.",
        "korvex-relay");
    app.add_option("--host", host, "endere\xC3\xA7o do receptor")->capture_default_str();
    app.add_option("--port", port, "porta do relay (FarlinkPort)")
        ->capture_default_str()
        ->check(korvex::cli::number(1, 65535));
    auto* pw = app.add_option("--password", password,
                              "senha do relay: a senha de prote\xC3\xA7\xC3\xA3o do receptor")
                   ->required();
    std::string moduleText;
    app.add_option("--module", moduleText,
                   "ID do m\xC3\xB3"
                   "dulo, 1 a 4 d\xC3\xADgitos hexadecimais")
        ->required()
        ->check([&](const std::string& v) {
            std::string problem = korvex::cli::hexIdProblem(v);
            if (problem.empty()) parseInt(v, 16, module);
            return problem;
        });
    auto* typeOpt = app.add_option("--type", type, "tipo do comando (decimal)")
                        ->check(korvex::cli::number(0, 255));
    app.add_option("--data", data, "dados do comando em hexadecimal")->needs(typeOpt);
    auto* recordOpt =
        app.add_option("--record", recordText, "o registro de comando completo em hexadecimal");
    typeOpt->excludes(recordOpt);
    app.add_option("--timeout", timeoutSeconds, "segundos de espera")
        ->capture_default_str()
        ->check(korvex::cli::number(1, 86400));
    app.add_flag("--link", link,
                 "liga a sess\xC3\xA3o ao m\xC3\xB3"
                 "dulo antes do comando");
    app.add_flag("--listen-all", listenAll, "recebe tamb\xC3\xA9m os registros tipo 240 de todos");
    app.add_flag("--all", all, "continua imprimindo respostas at\xC3\xA9 o fim do tempo");
    if (int code = korvex::cli::parse(app, argc, argv, 1); code >= 0) return code;
    havePassword = pw->count() > 0;
    // The condition is true when both options are missing or both are present, so exactly one of
    // them must be given.
    if ((type < 0) == recordText.empty()) {
        return korvex::cli::usageError(app, "use --type ou --record (um dos dois)", 1);
    }
    // This guard covers a password or module that parsing did not fill in. It exits quietly with
    // status 1.
    if (!havePassword || module < 0) return 1;

    Bytes record;
    if (!recordText.empty()) {
        auto r = parseHex(recordText);
        // A full record must have at least two bytes. Shorter or non-hex input is a usage error.
        if (!r || r->size() < 2) {
            return korvex::cli::usageError(
                app,
                "--record: \"" + recordText + "\" n\xC3\xA3o \xC3\xA9 um registro em hexadecimal",
                1);
        }
        record = *r;
    } else {
        auto payload = parseHex(data);
        // A payload may be up to 0xFFFF bytes, but types 0 to 10 allow at most 255. For example,
        // type 5 with 300 bytes is rejected, while type 20 with 300 bytes is accepted.
        if (!payload || payload->size() > 0xFFFF || (type <= 10 && payload->size() > 255)) {
            return korvex::cli::usageError(
                app,
                "--data: \"" + data +
                    "\" n\xC3\xA3o s\xC3\xA3o dados em hexadecimal (at\xC3\xA9 255 bytes)",
                1);
        }
        record = commandRecord(static_cast<std::uint8_t>(type), *payload);
    }
    // The record plus six further bytes must fit within kMaxFrame, or nothing is sent.
    if (record.size() + 6 > kMaxFrame) {
        std::fprintf(stderr, "korvex-relay: comando grande demais\n");
        return 1;
    }

    RelayClient client;
    std::string error;
    if (!client.connect(host, static_cast<int>(port), seconds(10), error)) {
        std::fprintf(stderr, "korvex-relay: sem conex\xC3\xA3o com %s:%ld: %s\n", host.c_str(),
                     port, korvex::cp1252ToUtf8(error).c_str());
        return 1;
    }
    client.start();
    // Every later wait (greeting, login, link and answers) uses this one deadline, so --timeout
    // bounds the whole exchange rather than each step.
    const auto deadline = steady_clock::now() + seconds(timeoutSeconds);
    // Returns nullopt once the deadline has passed, which ends every loop that calls it. Otherwise
    // it passes only the remaining time to nextFrame.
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
        // Reached only when time runs out or no more frames arrive; callers treat -1 as "no
        // answer".
        return -1;
    };

    // The steps must run in this order: greeting, then login, then the optional link, then the
    // command.
    if (awaitControl({kGreeting}) < 0) {
        std::fprintf(stderr, "O servidor não se apresentou\n");
        return 1;
    }
    bool sent = listenAll ? client.loginWithOptions(password, true, 0) : client.login(password);
    // If the login could not be sent, answer stays -1 and the code reports no answer with exit
    // status 4.
    int answer = sent ? awaitControl({kLoginAccepted, kLoginRefused}) : -1;
    if (answer != kLoginAccepted) {
        std::fprintf(stderr,
                     answer == kLoginRefused ? "Senha recusada\n" : "Sem resposta ao login\n");
        return answer == kLoginRefused ? 2 : 4;
    }
    if (link) {
        // The link is made only with --link and must be confirmed before the command goes out;
        // otherwise the exit status is 4.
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
        // code is an optional, so comparing an empty one with kNotOnline or kRefused is false, and
        // data frames fall through to be printed.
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
        // The module is masked to 16 bits so it prints as four hex digits. For example, 0x10101
        // prints as 0101.
        const unsigned m = static_cast<unsigned>(frameModule(*f)) & 0xFFFF;
        for (const auto& r : frameRecords(*f)) {
            std::printf("%04X: %s\n", m, hex(r).c_str());
        }
        std::fflush(stdout);
        printed = true;
        // Without --all, the loop stops after the first data frame. With --all, it keeps printing
        // until the deadline and still exits 0 if anything was printed.
        if (!all) break;
    }
    // Status 4 is returned only when no data frame arrived before the deadline.
    if (!printed) {
        std::fprintf(stderr,
                     "Sem resposta do mó"
                     "dulo %04lX\n",
                     module);
        return 4;
    }
    return 0;
}
