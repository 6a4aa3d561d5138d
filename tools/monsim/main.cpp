// korvex-monsim: plays the monitoring software on the receiver's serial line.
//
//   korvex-monsim [--pty] [--link PATH] [--device PATH] [--tcp HOST:PORT] [--baud N]
//                 [--answer ack|nak|none|0xNN] [--delay MS] [--silence MS]
//
// With --pty (the default) it creates a pseudo-terminal and prints its path; point the
// receiver's [serial] Porta at that path (or at the --link name). With --tcp it connects to a
// receiver whose [serial] Porta is tcp:PORT (and connects again whenever the connection ends).
// Every frame received is printed with its time; each is answered with the chosen byte after the
// chosen delay. Commands on standard input, one a line:
//   ack | nak | none | 0xNN   change the answer byte
//   delay MS                  change the delay before the answer
//   silence MS                answer nothing for MS milliseconds
//   reopen                    close the pty and create a new one (the line goes away)
//   quit                      end
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "common/util/CommandLine.h"
#include "tools/monsim/MonitorSimulator.h"

using korvex::monsim::Frame;
using korvex::monsim::MonitorSimulator;

namespace {

std::mutex outMu;

std::string stamp(std::int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[64];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return b;
}

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool parseAnswer(const std::string& s, int& out) {
    if (s == "ack")
        out = MonitorSimulator::kAck;
    else if (s == "nak")
        out = MonitorSimulator::kNak;
    else if (s == "none")
        out = MonitorSimulator::kNone;
    else {
        char* end = nullptr;
        long v = std::strtol(s.c_str(), &end, 0);
        if (s.empty() || *end != '\0' || v < 0 || v > 255) return false;
        out = static_cast<int>(v);
    }
    return true;
}

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
    stopRequested = 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string device, link, tcp;
    int baud = 57600, answer = MonitorSimulator::kAck, delay = 0, silence = 0;
    CLI::App app(
        "Faz o papel do software de monitoramento na linha serial ou na porta TCP do receptor: "
        "imprime cada quadro com a hora e responde.\nComandos na entrada: ack, nak, none, 0xNN, "
        "delay MS, silence MS, reopen, quit.",
        "korvex-monsim");
    app.add_flag("--pty")->description(
        "cria um pseudo-terminal (o padr\xC3\xA3o) e escreve o seu caminho");
    app.add_option("--link", link, "nome de um link simb\xC3\xB3lico para o pseudo-terminal");
    auto* dev = app.add_option("--device", device, "uma porta serial real");
    app.add_option("--tcp", tcp,
                   "HOST:PORTA: conecta \xC3\xA0 porta TCP do receptor ([serial] Porta tcp:...) e "
                   "reconecta quando ela cai")
        ->excludes(dev);
    app.add_option("--baud", baud, "taxa da porta serial real")
        ->capture_default_str()
        ->check(korvex::cli::number(50, 4000000));
    std::string answerText = "ack";
    app.add_option("--answer", answerText, "resposta a cada quadro: ack, nak, none ou 0xNN")
        ->capture_default_str()
        ->check([](const std::string& v) {
            int b;
            return parseAnswer(v, b) ? std::string()
                                     : "\"" + v + "\" n\xC3\xA3o \xC3\xA9 ack, nak, none nem 0xNN";
        });
    app.add_option("--delay", delay, "milissegundos antes da resposta")
        ->capture_default_str()
        ->check(korvex::cli::number(0, 3600000));
    app.add_option("--silence", silence, "n\xC3\xA3o responde nos primeiros MS milissegundos")
        ->check(korvex::cli::number(0, 3600000));
    if (int code = korvex::cli::parse(app, argc, argv, 2); code >= 0) return code;
    parseAnswer(answerText, answer);

    MonitorSimulator sim;
    bool ok;
    if (!tcp.empty()) {
        std::size_t colon = tcp.rfind(':');
        int port = colon == std::string::npos ? 0 : std::atoi(tcp.c_str() + colon + 1);
        std::string host = colon == std::string::npos ? "" : tcp.substr(0, colon);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty() || port <= 0 || port > 65535 ||
            !korvex::cli::number(1, 65535)(tcp.substr(colon + 1)).empty())
            return korvex::cli::usageError(
                app, "--tcp: \"" + tcp + "\" n\xC3\xA3o \xC3\xA9 HOST:PORTA (porta de 1 a 65535)",
                2);
        // Said once per state: connected, or why not (a closed port is not a silent wait).
        sim.SetOnTcpState([](bool connected, const std::string& why) {
            std::lock_guard lk(outMu);
            if (connected)
                std::fprintf(stderr, "korvex-monsim: conectado\n");
            else
                std::fprintf(stderr,
                             "korvex-monsim: sem conex\xC3\xA3o com %s; tentando de novo a cada "
                             "100 ms\n",
                             why.c_str());
        });
        ok = sim.ConnectTcp(host, port);
        device = tcp;
    } else {
        ok = device.empty() ? sim.CreatePty(link) : sim.OpenDevice(device, baud);
    }
    if (!ok) {
        std::fprintf(stderr, "korvex-monsim: %s\n", sim.Error().c_str());
        return 1;
    }
    sim.SetAnswer(answer);
    sim.SetDelay(std::chrono::milliseconds(delay));
    if (silence > 0) sim.SilenceFor(std::chrono::milliseconds(silence));
    sim.SetOnFrame([](const Frame& f) {
        std::lock_guard lk(outMu);
        std::printf("%s  <- %s\n", stamp(f.wallMillis).c_str(),
                    MonitorSimulator::Printable(f.bytes).c_str());
        std::fflush(stdout);
    });
    sim.SetOnAnswer([](const std::string& a) {
        std::lock_guard lk(outMu);
        std::printf("%s  -> %s\n", stamp(nowMs()).c_str(), MonitorSimulator::Printable(a).c_str());
        std::fflush(stdout);
    });
    {
        std::lock_guard lk(outMu);
        std::printf("%s\n", sim.DevicePath().c_str());
        std::fflush(stdout);
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;  // no SA_RESTART: a signal ends the wait for input
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sim.Start();

    std::string line;
    while (!stopRequested && std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        int v = 0;
        if (cmd.empty()) continue;
        if (cmd == "quit" || cmd == "q") break;
        if (cmd == "delay" && (in >> v))
            sim.SetDelay(std::chrono::milliseconds(v));
        else if (cmd == "silence" && (in >> v))
            sim.SilenceFor(std::chrono::milliseconds(v));
        else if (cmd == "reopen") {
            bool r = sim.ReopenPty();
            std::lock_guard lk(outMu);
            std::printf("%s\n", r ? sim.DevicePath().c_str() : sim.Error().c_str());
            std::fflush(stdout);
        } else if (parseAnswer(cmd, v))
            sim.SetAnswer(v);
        else
            std::fprintf(stderr, "korvex-monsim: comando desconhecido: \"%s\"\n", line.c_str());
    }
    // Standard input closed (e.g. run in the background): keep serving until a signal.
    while (!stopRequested && std::cin.eof()) pause();
    sim.Stop();
    return 0;
}
