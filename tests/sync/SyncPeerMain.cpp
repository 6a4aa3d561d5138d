// A receiver without the engine, for the sync tests: the settings, the module table, the sync
// service and the monitoring output of the folder it is given, run as the receiver runs them.
//
//   korvex-sync-peer FOLDER [LISTEN_PORT]
//
// Standard input takes "E <record> <source>" lines (events for the monitoring output) and "Q"
// (the end; so does SIGTERM, not the end of the input).
// Every 200 ms it writes "status.txt" (the level, a blank, the sync status line) and
// "saida.txt" (the monitoring output's status) and flushes the module table; message-log lines
// go to "mensagens.log".

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "common/util/Files.h"
#include "receiver/config/Configuracao.h"
#include "receiver/output/SimReceiver.h"
#include "receiver/sync/SincServ.h"
#include "receiver/table/TabelaKorvex.h"

using namespace korvex;

namespace {
std::atomic<bool> stop{false};
}

int main(int argc, char** argv) {
    if (argc < 2 || ::chdir(argv[1]) != 0) {
        std::fprintf(stderr, "uso: korvex-sync-peer PASTA [PORTA]\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, [](int) { stop = true; });
    Configuracao cfg;
    TabelaKorvex::InitStatics();
    {
        TabelaKorvex table("Database/modulos.xml");
        std::mutex logMu;
        SincServ::Options o;
        o.messageLog = [&](const std::string& line) {
            std::lock_guard lk(logMu);
            int fd = ::open("mensagens.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd < 0) return;
            std::string l = line + "\n";
            (void)!::write(fd, l.data(), l.size());
            ::close(fd);
        };
        if (argc > 2) o.listenPort = std::atoi(argv[2]);
        auto serv = makeSincServ(cfg, o);
        SimReceiver rx(cfg, serv.get());
        serv->Start();
        rx.OpenPort();

        std::thread input([&] {
            std::string line;
            while (!stop && std::getline(std::cin, line)) {
                if (line == "Q") {
                    stop = true;
                    break;
                }
                if (line.size() > 2 && line[0] == 'E') {
                    auto sp = line.find(' ', 2);
                    std::string record = line.substr(2, sp - 2);
                    int source =
                        sp == std::string::npos ? 0 : std::stoi(line.substr(sp + 1), nullptr, 16);
                    rx.AddEvent(record, source);
                }
            }
        });
        input.detach();
        while (!stop) {
            std::string status = serv->StatusLine();
            writeFileAtomic("status.txt", std::to_string(serv->StatusLevel()) + " " + status);
            writeFileAtomic("saida.txt", rx.StatusText());
            table.FlushIfDirty();
            if (rx.PortStateValue() == SimReceiver::OpenFailed) rx.OpenPort();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        rx.ClosePort();
        rx.StopThread();
    }
    std::_Exit(0);  // the input thread may still wait on standard input
}
