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

volatile std::sig_atomic_t interrupted = 0;
void onSignal(int) {
    interrupted = 1;
}

}  // namespace

int main(int argc, char** argv) {
    (void)korvex::crypto::chaves();  // read the keys file once, at start
    RunConfig cfg;
    cfg.keepAlives = true;  // as real modules do
    int duration = 10;
    CLI::App app("Simulated alarm modules: log in to a receiver and send events.", "korvex-modsim");
    app.add_option("--host", cfg.host, "endereco do receptor")->capture_default_str();
    app.add_option("--port", cfg.port, "porta dos modulos")->capture_default_str();
    app.add_option("--modules", cfg.modules, "numero de modulos")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000000));
    std::string first = "0001";
    app.add_option("--first", first, "ID ZEPT do primeiro modulo, hexadecimal")
        ->capture_default_str()
        ->check([](const std::string& v) {
            return !v.empty() && v.size() <= 4 &&
                           v.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
                       ? std::string()
                       : std::string("ate 4 digitos hexadecimais");
        });
    app.add_option("--cipher", cfg.module.cipher, "0 sem cifra, 1 AES-128, 2 AES-256")
        ->capture_default_str()
        ->check(CLI::Range(0, 2));
    app.add_option("--level", cfg.module.level, "nivel de protocolo anunciado")
        ->capture_default_str();
    app.add_option("--keepalive", cfg.module.keepAlive, "periodo de keep-alive em segundos")
        ->capture_default_str();
    app.add_flag("--keepalives,!--no-keepalives", cfg.keepAlives,
                 "envia (ou nao) PG a cada periodo de keep-alive");
    std::string type = std::string(1, cfg.module.typeLetter);
    app.add_option("--type", type, "letra do tipo de modulo")
        ->capture_default_str()
        ->check([](const std::string& v) { return v.size() == 1 ? "" : "uma letra"; });
    app.add_option("--password", cfg.module.password, "senha de 4 digitos")->capture_default_str();
    bool refuseNew = false;
    app.add_flag("--refuse-new", refuseNew, "responde a uma senha nova com CO NO");
    app.add_option("--cloud", cfg.module.cloud, "texto de nuvem enviado apos o ID");
    app.add_option("--rate", cfg.eventsPerSecond, "eventos por segundo, somando todos os modulos")
        ->capture_default_str();
    app.add_option("--duration", duration, "segundos de execucao apos o login")
        ->capture_default_str();
    app.add_option("--source", cfg.sourceAddresses, "endereco de origem (repetivel)");
    if (int code = korvex::cli::parse(app, argc, argv, 2); code >= 0) return code;
    cfg.firstModule = static_cast<int>(std::strtol(first.c_str(), nullptr, 16));
    cfg.module.typeLetter = type[0];
    if (refuseNew) cfg.module.confirmNewPassword = false;
    const long limit = ModSim::raiseFileLimit(cfg.modules + 64);
    if (limit < cfg.modules + 16)
        std::fprintf(stderr, "aviso: limite de arquivos abertos %ld\n", limit);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    ModSim sim(cfg);
    sim.start();
    const auto t0 = std::chrono::steady_clock::now();
    // Wait for the logins (at most a minute), then run for the duration.
    while (!interrupted && !sim.waitFor(
                               [&](const RunStats& s) {
                                   return s.logins + s.refusals + s.connectFailures + s.closed >=
                                          cfg.modules;
                               },
                               std::chrono::milliseconds(200))) {
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) break;
    }
    const double loginSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int s = 0; s < duration * 5 && !interrupted; ++s)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
    if (cfg.modules == 1) {
        SimStats m = sim.moduleStats(0);
        if (m.lastNewPassword >= 0) std::printf("senha nova %04d\n", m.lastNewPassword);
        if (!m.lastClock.empty()) std::printf("relogio %s\n", m.lastClock.c_str());
    }
    return s.logins > 0 ? 0 : 1;
}
