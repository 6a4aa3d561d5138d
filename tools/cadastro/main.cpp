// korvex-cadastro: registers, changes and deletes modules on a receiver from the command line,
// speaking the registration tool's protocol on the receiver's sync port.

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/sync/SyncCodec.h"
#include "common/util/CommandLine.h"
#include "common/util/Cp1252.h"
#include "registration/ConfiguracaoCfg.h"
#include "tools/cadastro/CadastroLink.h"

using namespace korvex;
using namespace korvex::sync;

namespace {

enum Exit {
    kOk = 0,
    kUsage = 1,
    kLost = 2,            // no connection, or it was lost
    kLoginRefused = 3,    // wrong password, or the receiver has none
    kUnknownModule = 4,   // change or delete of a module the receiver does not have
    kRequestRefused = 5,  // the receiver refused the change
};

volatile std::sig_atomic_t stopRequested = 0;

bool parseId(const std::string& s, std::uint16_t& id) {
    if (s.empty() || s.size() > 4) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    id = static_cast<std::uint16_t>(std::stoul(s, nullptr, 16));
    return true;
}

bool parseTimeout(const std::string& s, std::uint16_t& t) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    unsigned long v = std::stoul(s);
    if (v > 65535) return false;
    t = static_cast<std::uint16_t>(v);
    return true;
}

void printLine(const std::string& cp1252) {
    std::printf("%s\n", cp1252ToUtf8(cp1252).c_str());
    std::fflush(stdout);
}

int lost(cadastro::CadastroLink& link) {
    std::fprintf(stderr, "korvex-cadastro: conex\xC3\xA3o perdida %s\n", link.lastError().c_str());
    return kLost;
}

void describe(const Bytes& m) {
    const std::uint8_t c = codeOf(m);
    switch (c) {
        case code::Status:
            printLine("STATUS " + idText(readId24(m, 3)) + " " +
                      std::to_string(m.size() > 6 ? m[6] : 0));
            break;
        case code::EventText:
            printLine("EVENTO " + std::string(eventTextOf(m)));
            break;
        case code::Add:
            printLine("ADD " + idText(readId24(m, 3)) + " " + std::to_string(readU16(m, 6)));
            break;
        case code::Delete:
            printLine("DELETE " + idText(readId24(m, 3)));
            break;
        case code::Change:
            printLine("CHANGE " + idText(readId24(m, 3)) + " " + idText(readId24(m, 6)) + " " +
                      std::to_string(readU16(m, 9)));
            break;
        case code::ResetPassword:
            printLine("RESET " + idText(readId24(m, 3)));
            break;
        default:
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 4000;
    std::string password;
    bool havePassword = false;
    std::vector<std::string> args;
    CLI::App app(
        "Lista, cadastra, altera e exclui m\xC3\xB3"
        "dulos de um receptor pela porta de sincronismo.\n"
        "  list | add ID [TIMEOUT] | change ID TIMEOUT | delete ID | watch\n"
        "A senha vem de --senha, da vari\xC3\xA1vel KORVEX_SENHA ou de Configuracao.cfg.\n"
        "Sa\xC3\xAD"
        "da: 0 ok, 1 uso, 2 sem conex\xC3\xA3o, 3 login recusado, 4 m\xC3\xB3"
        "dulo desconhecido, 5 pedido recusado.",
        "korvex-cadastro");
    app.add_option("--host", host, "endere\xC3\xA7o do receptor")->capture_default_str();
    app.add_option("--porta", port, "porta de sincronismo")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    auto* senha =
        app.add_option("--senha", password, "senha de prote\xC3\xA7\xC3\xA3o do receptor");
    app.add_option("comando", args, "list, add, change, delete ou watch, e os seus argumentos")
        ->required();
    if (int code = korvex::cli::parse(app, argc, argv, kUsage); code >= 0) return code;
    if (senha->count() > 0) {
        password = utf8ToCp1252(password);
        havePassword = true;
    }
    if (!havePassword) {
        if (const char* env = std::getenv("KORVEX_SENHA")) {
            password = utf8ToCp1252(env);
        } else {
            password = cadastro::ConfiguracaoCfg().protectionPassword();
        }
    }
    const std::string cmd = args[0];
    std::uint16_t id = 0, timeout = 0;
    const bool ok =
        (cmd == "list" && args.size() == 1) || (cmd == "watch" && args.size() == 1) ||
        (cmd == "add" && (args.size() == 2 || args.size() == 3) && parseId(args[1], id) &&
         (args.size() == 2 || parseTimeout(args[2], timeout))) ||
        (cmd == "change" && args.size() == 3 && parseId(args[1], id) &&
         parseTimeout(args[2], timeout)) ||
        (cmd == "delete" && args.size() == 2 && parseId(args[1], id));
    if (!ok) {
        std::fprintf(stderr, "korvex-cadastro: comando inv\xC3\xA1lido\n%s", app.help().c_str());
        return kUsage;
    }

    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::signal(SIGINT, [](int) { stopRequested = 1; });

    cadastro::CadastroLink link;
    switch (link.open(host, port, password)) {
        case cadastro::CadastroLink::Outcome::Ok:
            break;
        case cadastro::CadastroLink::Outcome::LoginRefused:
            std::fprintf(stderr, "korvex-cadastro: login recusado pelo receptor\n");
            return kLoginRefused;
        case cadastro::CadastroLink::Outcome::Lost:
            return lost(link);
    }
    link.setListener(describe);

    if (cmd == "watch") {
        link.setListener(nullptr);
        if (!link.send(eventControlMessage(kSubscribeEvents))) return lost(link);
        while (!stopRequested) {
            auto m = link.next(std::chrono::milliseconds(200));
            if (!m) {
                if (link.lost()) return lost(link);
                continue;
            }
            describe(*m);
            if (codeOf(*m) == code::EventText && !link.send(eventControlMessage(kEventReceived)))
                return lost(link);
        }
        link.close();
        return kOk;
    }

    auto table = link.table();
    if (!table) return lost(link);
    bool present = false;
    for (const auto& r : *table) present = present || r.id == id;

    if (cmd == "list") {
        for (const auto& r : *table)
            printLine(idText(r.id) + " " + std::to_string(r.status) + " " +
                      std::to_string(r.timeout));
        link.close();
        return kOk;
    }
    if ((cmd == "change" || cmd == "delete") && !present) {
        std::fprintf(stderr,
                     "korvex-cadastro: m\xC3\xB3"
                     "dulo %s desconhecido\n",
                     idText(id).c_str());
        link.close();
        return kUnknownModule;
    }
    Bytes req = cmd == "add"      ? addMessage(id, timeout)
                : cmd == "change" ? changeMessage(id, id, timeout)
                                  : deleteMessage(id);
    auto result = link.request(req);
    if (!result) return lost(link);
    link.close();
    if (*result != kAccepted) {
        std::fprintf(stderr, "korvex-cadastro: pedido recusado pelo receptor\n");
        return kRequestRefused;
    }
    if (cmd == "add" && present)
        std::fprintf(stderr, "korvex-cadastro: %s j\xC3\xA1 estava cadastrado\n",
                     idText(id).c_str());
    return kOk;
}
