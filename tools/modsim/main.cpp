// korvex-modsim: simulated alarm modules for testing a receiver installation or the engine.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/crypto/Chaves.h"
#include "common/util/CommandLine.h"
#include "tools/modsim/ModSim.h"

using namespace korvex::modsim;

namespace {

// Written only by onSignal; the wait loops read it every 200 ms, so Ctrl-C ends the run within
// about that time.
volatile std::sig_atomic_t interrupted = 0;
void onSignal(int) {
    interrupted = 1;
}

}  // namespace

// Parses the options into a RunConfig and starts the simulation. It then waits until every module
// has settled, for at most 60 s, and runs for `duration` more seconds before printing the totals.
// The exit status is 0 only when at least one login succeeded.
int main(int argc, char** argv) {
    (void)korvex::crypto::chaves();  // read the keys file once, at start
    RunConfig cfg;
    // Default set before parsing; --no-keepalives clears it.
    cfg.keepAlives = true;  // as real modules do
    // Seconds to run after the login wait; 0 stops as soon as that wait ends.
    int duration = 10;
    CLI::App app(
        "M\xC3\xB3"
        "dulos de alarme simulados: conectam-se a um receptor, fazem login e enviam eventos com "
        "a hora atual. Como um m\xC3\xB3"
        "dulo real, cada um reconecta quando a conex\xC3\xA3o cai (1 s, depois o dobro a cada "
        "falha, at\xC3\xA9 60 s).\nOs m\xC3\xB3"
        "dulos precisam estar cadastrados no receptor (korvex-cadastro add ID); os n\xC3\xA3o "
        "cadastrados s\xC3\xA3o recusados.",
        "korvex-modsim");
    app.add_option("--host", cfg.host, "endere\xC3\xA7o do receptor")->capture_default_str();
    app.add_option("--port", cfg.port,
                   "porta dos m\xC3\xB3"
                   "dulos ([servidor] Porta)")
        ->capture_default_str()
        ->check(korvex::cli::number(1, 65535));
    app.add_option("--outra-porta", cfg.otherPorts,
                   "porta de outro receptor no mesmo endere\xC3\xA7o (repet\xC3\xADvel): com "
                   "--reconnect, cada nova tentativa vai \xC3\xA0 porta seguinte")
        ->check(korvex::cli::number(1, 65535));
    app.add_option("--modules", cfg.modules,
                   "n\xC3\xBAmero de m\xC3\xB3"
                   "dulos")
        ->capture_default_str()
        ->check(korvex::cli::number(1, 1000000));
    // Kept as text so hexIdProblem can check it, then read as hexadecimal after parsing; "0001"
    // gives module 1 and "00FF" gives 255.
    std::string first = "0001";
    app.add_option("--first", first,
                   "ID ZEPT do primeiro m\xC3\xB3"
                   "dulo (hexadecimal); os outros seguem")
        ->capture_default_str()
        ->check(korvex::cli::hexIdProblem);
    app.add_option("--cipher", cfg.module.cipher, "0 sem cifra, 1 AES-128, 2 AES-256")
        ->capture_default_str()
        ->check(korvex::cli::number(0, 2));
    app.add_option("--level", cfg.module.level, "n\xC3\xADvel de protocolo anunciado")
        ->capture_default_str()
        ->check(korvex::cli::number(0, 99));
    app.add_option("--keepalive", cfg.module.keepAlive, "per\xC3\xADodo de keep-alive em segundos")
        ->capture_default_str()
        ->check(korvex::cli::number(1, 999));
    app.add_flag("--keepalives,!--no-keepalives", cfg.keepAlives,
                 "envia (ou n\xC3\xA3o) PG a cada per\xC3\xADodo de keep-alive");
    bool reconnect = true;
    app.add_flag("--reconnect,!--no-reconnect", reconnect,
                 "reconecta (ou n\xC3\xA3o) quando a conex\xC3\xA3o cai");
    // Held as a string because the option parses into one; the check accepts only one character,
    // so type[0] below always exists.
    std::string type = std::string(1, cfg.module.typeLetter);
    app.add_option("--type", type,
                   "letra do tipo de m\xC3\xB3"
                   "dulo")
        ->capture_default_str()
        ->check([](const std::string& v) {
            return v.size() == 1 ? std::string() : "\"" + v + "\" n\xC3\xA3o \xC3\xA9 uma letra";
        });
    app.add_option("--password", cfg.module.password,
                   "senha de 4 d\xC3\xADgitos dos m\xC3\xB3"
                   "dulos (a do cadastro; 0000 para "
                   "m\xC3\xB3"
                   "dulos rec\xC3\xA9m-cadastrados, que recebem uma nova)")
        ->capture_default_str()
        ->check(korvex::cli::number(0, 9999));
    // Inverted into confirmNewPassword after parsing: set, a new password is answered with "CO"
    // "NO".
    bool refuseNew = false;
    app.add_flag("--refuse-new", refuseNew, "responde a uma senha nova com CO NO");
    app.add_option("--cloud", cfg.module.cloud, "texto de nuvem enviado ap\xC3\xB3s o ID");
    app.add_option("--rate", cfg.eventsPerSecond,
                   "eventos por segundo, somando todos os m\xC3\xB3"
                   "dulos")
        ->capture_default_str()
        ->check([](const std::string& v) {
            // The whole text must convert to a number of at least 0: "2.5" passes, "2x" fails on
            // *end == 'x'. An empty value becomes -1 without calling strtod, so `end` is never
            // read while still null.
            char* end = nullptr;
            double d = v.empty() ? -1 : std::strtod(v.c_str(), &end);
            return d >= 0 && *end == '\0'
                       ? std::string()
                       : "\"" + v +
                             "\" n\xC3\xA3o \xC3\xA9 um n\xC3\xBAmero de eventos por segundo";
        });
    app.add_option("--duration", duration, "segundos de execu\xC3\xA7\xC3\xA3o ap\xC3\xB3s o login")
        ->capture_default_str()
        ->check(korvex::cli::number(0, 100000000));
    app.add_option("--source", cfg.sourceAddresses, "endere\xC3\xA7o de origem (repet\xC3\xADvel)");
    // A negative result means go on; otherwise the parser's code is the exit status.
    if (int code = korvex::cli::parse(app, argc, argv, 2); code >= 0) return code;
    cfg.firstModule = static_cast<int>(std::strtol(first.c_str(), nullptr, 16));
    cfg.module.typeLetter = type[0];
    // Unlike the SimConfig default, events here carry the current local time.
    cfg.module.currentTime = true;
    cfg.reconnect = reconnect;
    if (refuseNew) cfg.module.confirmNewPassword = false;
    // One descriptor per module plus room to spare; with 1000 modules it asks for 1064 and warns
    // if the limit it gets is under 1016.
    const long limit = ModSim::raiseFileLimit(cfg.modules + 64);
    if (limit < cfg.modules + 16)
        std::fprintf(stderr, "korvex-modsim: aviso: limite de arquivos abertos %ld\n", limit);
    // Installed only after parsing; the handler just sets the flag the loops below check.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    ModSim sim(cfg);
    sim.start();
    const auto t0 = std::chrono::steady_clock::now();
    // Wait for the logins (at most a minute), then run for the duration.
    while (!interrupted && !sim.waitFor(
                               [&](const RunStats& s) {
                                   // Every module is accounted for once logins, refusals,
                                   // connection failures and closed connections add up to the
                                   // module count.
                                   return s.logins + s.refusals + s.connectFailures + s.closed >=
                                          cfg.modules;
                               },
                               std::chrono::milliseconds(200))) {
        // waitFor returns false after each 200 ms without the condition, so the 60 s cap and the
        // interrupt are checked that often.
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) break;
    }
    // Measured even when the wait ended on the cap or an interrupt.
    const double loginSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // duration × 5 steps of 200 ms: 10 s gives 50 steps.
    for (int s = 0; s < duration * 5 && !interrupted; ++s)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Stopped before reading the stats so the totals no longer change.
    sim.stop();
    RunStats s = sim.stats();
    std::printf("modulos %d cifra %d nivel %d taxa %.1f ev/s duracao %d s\n", cfg.modules,
                cfg.module.cipher, cfg.module.level, cfg.eventsPerSecond, duration);
    std::printf(
        "conectados %d falhas %d saudacoes %d logins %d recusados %d senhas novas %d "
        "(%.2f s ate os logins)\n",
        s.connected, s.connectFailures, s.greetings, s.logins, s.refusals, s.newPasswords,
        loginSeconds);
    std::printf(
        "eventos enviados %lld confirmados %lld keep-alives %lld respostas %lld "
        "comandos %lld erros %lld fechados pelo receptor %d\n",
        s.eventsSent, s.eventsAcked, s.keepAlivesSent, s.pongs, s.commands, s.errors, s.closed);
    if (s.refusals > 0)
        std::fprintf(stderr,
                     "korvex-modsim: %d logins recusados: os m\xC3\xB3"
                     "dulos est\xC3\xA3o cadastrados no receptor (korvex-cadastro add ID) e a "
                     "senha (--password) \xC3\xA9 a deles?\n",
                     s.refusals);
    if (s.connected == 0)
        std::fprintf(stderr, "korvex-modsim: nenhuma conex\xC3\xA3o com %s:%d\n", cfg.host.c_str(),
                     cfg.port);
    // Per-module details only make sense with a single module.
    if (cfg.modules == 1) {
        SimStats m = sim.moduleStats(0);
        // lastNewPassword stays -1 unless a new password was received; printed with four digits,
        // so 42 shows as "0042".
        if (m.lastNewPassword >= 0) std::printf("senha nova %04d\n", m.lastNewPassword);
        if (!m.lastClock.empty()) std::printf("relogio %s\n", m.lastClock.c_str());
    }
    // Refusals and failures alone still give exit status 1.
    return s.logins > 0 ? 0 : 1;
}
