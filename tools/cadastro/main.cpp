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
    kKeysDiffer = 6,      // the receiver's messages do not read: another sync key
};

// Set by the SIGINT and SIGTERM handlers and checked by the watch loop; sig_atomic_t and volatile
// make the write from a handler well defined.
volatile std::sig_atomic_t stopRequested = 0;

bool parseId(const std::string& s, std::uint16_t& id) {
    // hexIdProblem returns an empty text for a valid id, so stoul only ever sees accepted text;
    // "A1" gives 0xA1, which is 161.
    if (!cli::hexIdProblem(s).empty()) return false;
    id = static_cast<std::uint16_t>(std::stoul(s, nullptr, 16));
    return true;
}

bool parseTimeout(const std::string& s, std::uint16_t& t) {
    // number(0, 65535) yields a checker returning an empty text when the value is in range, so the
    // cast cannot truncate.
    if (!cli::number(0, 65535)(s).empty()) return false;
    t = static_cast<std::uint16_t>(std::stoul(s));
    return true;
}

void printLine(const std::string& cp1252) {
    // Takes code page 1252 text and converts it for the terminal, flushing so watch output appears
    // line by line.
    std::printf("%s\n", cp1252ToUtf8(cp1252).c_str());
    std::fflush(stdout);
}

// Set before connecting, so every error message can name the receiver.
std::string target;  // HOST:PORT, for the messages

int lost(cadastro::CadastroLink& link) {
    std::fprintf(stderr, "korvex-cadastro: conex\xC3\xA3o com %s perdida: %s\n", target.c_str(),
                 link.lastError().c_str());
    return kLost;
}

const char* statusText(int status) {
    // 1 is on line, 2 upload, and any other value off line.
    return status == 1 ? "on line" : status == 2 ? "upload" : "off line";
}

// An event as the sync service forwards it: "!", the source module (four hexadecimal digits),
// then the event record without "!ZEPT": month, day, hour, minute, account, code (qualifier and
// three characters), partition, zone.
std::string eventText(std::string_view t) {
    // Needs at least 26 characters: "!", 4 of module and 21 of record (8 of date and time, 4 of
    // account, 4 of code, 2 of partition, 3 of zone); shorter or unmarked text is printed raw.
    if (t.size() < 1 + 4 + 21 || t[0] != '!') return "EVENTO " + std::string(t);
    auto at = [&](std::size_t pos, std::size_t n) { return std::string(t.substr(pos, n)); };
    // Offset of the record, past "!" and the module; "!00A1" followed by "121114051234" "1AA6"
    // "00" "000" prints module 00A1, 11/12 14:05, account 1234, code 1AA6, partition 00 and zone
    // 000.
    const std::size_t r = 5;
    // The literal is split where a hex escape is followed by a letter that is also a hex digit,
    // which the escape would otherwise swallow.
    return "EVENTO m\xF3"
           "dulo " +
           at(1, 4) + " " + at(r + 2, 2) + "/" + at(r, 2) + " " + at(r + 4, 2) + ":" +
           at(r + 6, 2) + " conta " + at(r + 8, 4) +
           " c\xF3"
           "digo " +
           at(r + 12, 4) + " parti\xE7\xE3o " + at(r + 16, 2) + " zona " + at(r + 18, 3);
}

// What the service sends while watching, decoded as the registration tool reads it.
void describe(const Bytes& m) {
    // Ids are 24-bit reads at offset 3, plus offset 6 for the new id of a change; codes not listed
    // print nothing.
    const std::uint8_t c = codeOf(m);
    switch (c) {
        case code::Status:
            printLine("ESTADO " + idText(readId24(m, 3)) + " " +
                      statusText(m.size() > 6 ? m[6] : 0));
            break;
        case code::EventText:
            printLine(eventText(eventTextOf(m)));
            break;
        case code::Add:
            printLine("CADASTRADO " + idText(readId24(m, 3)) + " timeout " +
                      std::to_string(readU16(m, 6)) + " s");
            break;
        case code::Delete:
            printLine(
                "EXCLU\xCD"
                "DO " +
                idText(readId24(m, 3)));
            break;
        case code::Change:
            printLine("ALTERADO " + idText(readId24(m, 3)) + " para " + idText(readId24(m, 6)) +
                      " timeout " + std::to_string(readU16(m, 9)) + " s");
            break;
        case code::ResetPassword:
            printLine("SENHA REINICIADA " + idText(readId24(m, 3)));
            break;
        default:
            break;
    }
}

void printTable(const std::vector<TableRecord>& table, const std::string& format) {
    // csv shows the status as a number and text shows it as words; any format other than csv or
    // json gets the text table.
    if (format == "csv") {
        std::printf("ID,STATUS,TIMEOUT\n");
        for (const auto& r : table)
            std::printf("%s,%d,%d\n", idText(r.id).c_str(), r.status, r.timeout);
    } else if (format == "json") {
        std::printf("[");
        for (std::size_t i = 0; i < table.size(); ++i) {
            const auto& r = table[i];
            // Each record starts on its own line, with a comma before every one but the first; an
            // empty table prints just "[]".
            std::printf("%s\n  {\"ID\": \"%s\", \"STATUS\": %d, \"TIMEOUT\": %d}", i ? "," : "",
                        idText(r.id).c_str(), r.status, r.timeout);
        }
        std::printf("%s]\n", table.empty() ? "" : "\n");
    } else {
        std::printf("%-6s %-9s %s\n", "ID", "STATUS", "TIMEOUT (s)");
        for (const auto& r : table)
            std::printf("%-6s %-9s %d\n", idText(r.id).c_str(), statusText(r.status), r.timeout);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string port = "4000";
    std::string password;
    std::string format = "text";
    std::vector<std::string> args;
    CLI::App app(
        "Lista, cadastra, altera e exclui m\xC3\xB3"
        "dulos de um receptor pela porta de sincronismo.\n"
        "  list                  os m\xC3\xB3"
        "dulos: ID, STATUS (on line, off line), TIMEOUT em segundos\n"
        "  add ID [TIMEOUT]      cadastra (ID: 1 a 4 d\xC3\xADgitos hexadecimais; TIMEOUT: 0 a "
        "65535 s, 0 sem)\n"
        "  change ID TIMEOUT     muda o timeout\n"
        "  delete ID             exclui\n"
        "  watch                 acompanha estados, eventos e altera\xC3\xA7\xC3\xB5"
        "es at\xC3\xA9 Ctrl-C\n"
        "A senha de prote\xC3\xA7\xC3\xA3o do receptor vem de --password, da vari\xC3\xA1vel "
        "KORVEX_SENHA ou de Configuracao.cfg.\n"
        "Sa\xC3\xAD"
        "da: 0 ok, 1 uso, 2 sem conex\xC3\xA3o ou conex\xC3\xA3o perdida, 3 login recusado, "
        "4 m\xC3\xB3"
        "dulo desconhecido, 5 pedido recusado, 6 chave de sincronismo diferente da do receptor.",
        "korvex-cadastro");
    app.add_option("--host", host, "endere\xC3\xA7o do receptor")->capture_default_str();
    app.add_option("--port", port, "porta de sincronismo do receptor ([sincronismo] Porta)")
        ->capture_default_str();
    // The names of earlier versions, still taken.
    app.add_option("--porta", port)->group("");
    auto* pass =
        app.add_option("--password", password, "senha de prote\xC3\xA7\xC3\xA3o do receptor");
    auto* senha = app.add_option("--senha", password)->group("");
    app.add_option("--format", format,
                   "sa\xC3\xAD"
                   "da de list: text (com cabe\xC3\xA7"
                   "alho), csv ou json")
        ->capture_default_str()
        ->check([](const std::string& v) -> std::string {
            return v == "text" || v == "csv" || v == "json"
                       ? ""
                       : "\"" + v + "\" n\xC3\xA3o \xC3\xA9 um formato (text, csv ou json)";
        });
    app.add_option("comando", args, "list, add, change, delete ou watch, e os seus argumentos");
    // parse returns the code to exit with when help was asked or parsing failed, and a negative
    // number otherwise.
    if (int code = korvex::cli::parse(app, argc, argv, kUsage); code >= 0) return code;
    // The port is checked here as 1 to 65535, so the later stoi cannot fail.
    if (std::string problem = cli::number(1, 65535)(port); !problem.empty())
        return cli::usageError(app, "--port: " + problem, kUsage);
    // Password order: --password or --senha, then KORVEX_SENHA, then Configuracao.cfg. The first
    // two arrive as UTF-8 and are converted to the code page, while the file's value is used as
    // read.
    if (pass->count() + senha->count() > 0) {
        password = utf8ToCp1252(password);
    } else if (const char* env = std::getenv("KORVEX_SENHA")) {
        password = utf8ToCp1252(env);
    } else {
        password = cadastro::ConfiguracaoCfg().protectionPassword();
    }
    if (args.empty())
        return cli::usageError(app, "falta o comando (list, add, change, delete ou watch)", kUsage);
    const std::string cmd = args[0];
    struct Shape {
        const char* name;
        std::size_t least, most;
        const char* usage;
    };
    // Argument counts include the command word: "add 1A" has 2 and "add 1A 60" has 3, both within
    // add's range of 2 to 3.
    static const Shape shapes[] = {{"list", 1, 1, "list"},
                                   {"watch", 1, 1, "watch"},
                                   {"add", 2, 3, "add ID [TIMEOUT]"},
                                   {"change", 3, 3, "change ID TIMEOUT"},
                                   {"delete", 2, 2, "delete ID"}};
    const Shape* shape = nullptr;
    for (const auto& s : shapes)
        if (cmd == s.name) shape = &s;
    if (!shape)
        return cli::usageError(
            app, "comando desconhecido \"" + cmd + "\" (list, add, change, delete ou watch)",
            kUsage);
    if (args.size() < shape->least || args.size() > shape->most)
        return cli::usageError(
            app,
            std::string(args.size() < shape->least ? "faltam argumentos" : "argumentos a mais") +
                ": use " + shape->usage,
            kUsage);
    // Without a TIMEOUT, add sends 0.
    std::uint16_t id = 0, timeout = 0;
    if (args.size() > 1 && !parseId(args[1], id))
        return cli::usageError(app, cmd + ": " + cli::hexIdProblem(args[1]), kUsage);
    if (args.size() > 2 && !parseTimeout(args[2], timeout))
        return cli::usageError(
            app, cmd + ": TIMEOUT " + cli::number(0, 65535)(args[2]) + " (segundos)", kUsage);
    target = host + ":" + port;

    // With SIGPIPE ignored, writing to a closed connection fails the send instead of ending the
    // process, and the failure surfaces as a lost connection.
    std::signal(SIGPIPE, SIG_IGN);
    // Captureless lambdas convert to plain handler functions.
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::signal(SIGINT, [](int) { stopRequested = 1; });

    cadastro::CadastroLink link;
    switch (link.open(host, std::stoi(port), password)) {
        case cadastro::CadastroLink::Outcome::Ok:
            break;
        case cadastro::CadastroLink::Outcome::LoginRefused:
            std::fprintf(stderr,
                         "korvex-cadastro: login recusado por %s: senha errada, ou o receptor "
                         "n\xC3\xA3o tem senha de prote\xC3\xA7\xC3\xA3o (korvex --set-password)\n",
                         target.c_str());
            return kLoginRefused;
        case cadastro::CadastroLink::Outcome::KeysDiffer:
            std::fprintf(stderr,
                         "korvex-cadastro: a primeira mensagem de %s n\xC3\xA3o p\xC3\xB4"
                         "de ser lida, a chave de sincronismo de l\xC3\xA1 deve ser outra; %s\n",
                         target.c_str(), cp1252ToUtf8(std::string(kSameKeyAdvice)).c_str());
            return kKeysDiffer;
        case cadastro::CadastroLink::Outcome::Lost:
            // No session was ever made: not a lost connection.
            std::fprintf(stderr, "korvex-cadastro: sem conex\xC3\xA3o com %s: %s\n", target.c_str(),
                         link.lastError().empty() ? "o receptor n\xC3\xA3o respondeu"
                                                  : link.lastError().c_str());
            return kLost;
    }
    // Messages arriving while table() or request() wait, such as status notices and events, are
    // printed as they come.
    link.setListener(describe);

    if (cmd == "watch") {
        // watch reads with next() and describes each message itself, so the listener is cleared.
        link.setListener(nullptr);
        // Subscribes to events; each event shown is then acknowledged with kEventReceived, and a
        // failed send ends with the lost exit code.
        if (!link.send(eventControlMessage(kSubscribeEvents))) return lost(link);
        while (!stopRequested) {
            // The 200 ms wait means a Ctrl-C or SIGTERM is noticed soon after it arrives.
            auto m = link.next(std::chrono::milliseconds(200));
            if (!m) {
                if (link.lost()) return lost(link);
                continue;
            }
            describe(*m);
            if (codeOf(*m) == code::EventText && !link.send(eventControlMessage(kEventReceived)))
                return lost(link);
        }
        // close() sends a goodbye while connected.
        link.close();
        return kOk;
    }

    // Every other command reads the table first: list prints it, change and delete need the id
    // present, and add uses it to note a duplicate.
    auto table = link.table();
    if (!table) return lost(link);
    bool present = false;
    for (const auto& r : *table) present = present || r.id == id;

    if (cmd == "list") {
        printTable(*table, format);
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
    // change passes the same id as old and new, so only the timeout changes.
    Bytes req = cmd == "add"      ? addMessage(id, timeout)
                : cmd == "change" ? changeMessage(id, id, timeout)
                                  : deleteMessage(id);
    auto result = link.request(req);
    if (!result) return lost(link);
    link.close();
    // Any result other than kAccepted counts as refused.
    if (*result != kAccepted) {
        std::fprintf(stderr,
                     "korvex-cadastro: pedido recusado por %s (s\xC3\xB3 a ferramenta de cadastro "
                     "com login pode alterar a tabela)\n",
                     target.c_str());
        return kRequestRefused;
    }
    // An add of an id already present is still accepted and exits 0, with a note on stderr.
    if (cmd == "add" && present)
        std::fprintf(stderr, "korvex-cadastro: %s j\xC3\xA1 estava cadastrado\n",
                     idText(id).c_str());
    return kOk;
}
