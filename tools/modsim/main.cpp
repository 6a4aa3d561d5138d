// korvex-modsim: simulated alarm modules for testing a receiver installation or the engine.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Chaves.h"
#include "ModSim.h"

using namespace korvex::modsim;

namespace {

volatile std::sig_atomic_t interrupted = 0;
void onSignal(int) {
    interrupted = 1;
}

void usage() {
    std::fprintf(stderr,
                 "uso: korvex-modsim [opcoes]\n"
                 "  --host H            endereco do receptor (127.0.0.1)\n"
                 "  --port P            porta dos modulos (1733)\n"
                 "  --modules N         numero de modulos (1)\n"
                 "  --first ID          ID ZEPT do primeiro modulo, hexadecimal (0001)\n"
                 "  --cipher 0|1|2      0 sem cifra, 1 AES-128, 2 AES-256 (2)\n"
                 "  --level L           nivel de protocolo anunciado (3)\n"
                 "  --keepalive S       periodo de keep-alive em segundos (60)\n"
                 "  --no-keepalives     nao envia PG a cada periodo de keep-alive\n"
                 "  --type C            letra do tipo de modulo (E)\n"
                 "  --password N        senha de 4 digitos (1234)\n"
                 "  --refuse-new        responde a uma senha nova com CO NO\n"
                 "  --cloud HEX8        texto de nuvem enviado apos o ID\n"
                 "  --rate R            eventos por segundo, somando todos os modulos (0)\n"
                 "  --duration S        segundos de execucao apos o login (10)\n"
                 "  --source A          endereco de origem (repetivel)\n");
}

}  // namespace

int main(int argc, char** argv) {
    (void)korvex::crypto::chaves();  // read the keys file once, at start
    RunConfig cfg;
    cfg.keepAlives = true;  // as real modules do
    int duration = 10;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--host")
            cfg.host = next();
        else if (a == "--port")
            cfg.port = std::atoi(next().c_str());
        else if (a == "--modules")
            cfg.modules = std::atoi(next().c_str());
        else if (a == "--first")
            cfg.firstModule = static_cast<int>(std::strtol(next().c_str(), nullptr, 16));
        else if (a == "--cipher")
            cfg.module.cipher = std::atoi(next().c_str());
        else if (a == "--level")
            cfg.module.level = std::atoi(next().c_str());
        else if (a == "--keepalive")
            cfg.module.keepAlive = std::atoi(next().c_str());
        else if (a == "--keepalives")
            cfg.keepAlives = true;
        else if (a == "--type")
            cfg.module.typeLetter = next()[0];
        else if (a == "--password")
            cfg.module.password = std::atoi(next().c_str());
        else if (a == "--refuse-new")
            cfg.module.confirmNewPassword = false;
        else if (a == "--cloud")
            cfg.module.cloud = next();
        else if (a == "--rate")
            cfg.eventsPerSecond = std::atof(next().c_str());
        else if (a == "--duration")
            duration = std::atoi(next().c_str());
        else if (a == "--source")
            cfg.sourceAddresses.push_back(next());
        else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "opcao desconhecida: %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    if (cfg.modules < 1 || cfg.module.cipher < 0 || cfg.module.cipher > 2) {
        usage();
        return 2;
    }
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
