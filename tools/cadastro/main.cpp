// korvex-cadastro: registers, changes and deletes modules on a receiver from the command line,
// speaking the registration tool's protocol on the receiver's sync port.

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CadastroLink.h"
#include "ConfiguracaoCfg.h"
#include "Cp1252.h"
#include "SyncCodec.h"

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

void usage() {
    std::fprintf(stderr,
                 "uso: korvex-cadastro [--host ENDERECO] [--porta PORTA] [--senha SENHA] COMANDO\n"
                 "  list                 lista os m\xC3\xB3"
                 "dulos do receptor\n"
                 "  add ID [TIMEOUT]     cadastra um m\xC3\xB3"
                 "dulo (TIMEOUT em segundos, 0 nenhum)\n"
                 "  change ID TIMEOUT    altera o TIMEOUT de um m\xC3\xB3"
                 "dulo\n"
                 "  delete ID            exclui um m\xC3\xB3"
                 "dulo\n"
                 "  watch                mostra avisos de estado, eventos e altera\xC3\xA7\xC3\xB5"
                 "es\n"
                 "A senha vem de --senha, da vari\xC3\xA1vel KORVEX_SENHA ou de Configuracao.cfg.\n"
                 "Sa\xC3\xAD"
                 "da: 0 ok, 2 sem conex\xC3\xA3o, 3 login recusado, 4 m\xC3\xB3"
                 "dulo "
                 "desconhecido, 5 pedido recusado.\n");
}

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
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--host" || a == "--porta" || a == "--senha") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--host") {
                host = v;
            } else if (a == "--porta") {
                port = std::atoi(v.c_str());
            } else {
                password = utf8ToCp1252(v);
                havePassword = true;
            }
        } else if (a == "-h" || a == "--help") {
            usage();
            return kOk;
        } else {
            args.push_back(a);
        }
    }
    if (!havePassword) {
        if (const char* env = std::getenv("KORVEX_SENHA")) {
            password = utf8ToCp1252(env);
        } else {
            password = cadastro::ConfiguracaoCfg().protectionPassword();
        }
    }
    if (args.empty()) {
        usage();
        return kUsage;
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
    if (!ok || port <= 0 || port > 65535) {
        usage();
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
