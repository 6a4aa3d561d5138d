// Receivers as real processes on loopback: a backup following its main receiver, the
// registration client changing tables, and events forwarded between receivers across kills.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "receiver/config/Configuracao.h"
#include "receiver/config/SegCfg.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"
#include "tools/monsim/MonitorSimulator.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::waitUntil;

const std::string kBin = KORVEX_BIN_DIR;
const int kLocaleSet = (setenv("LC_ALL", "C", 1), 0);

// A child process; its standard input is a pipe the test writes to, its standard output and
// error go to `outFile` (when given).
std::unique_ptr<test::ChildProcess> spawn(const std::vector<std::string>& argv,
                                          const fs::path& outFile = {},
                                          const fs::path& workingDir = {}) {
    test::ChildProcess::Options o;
    o.argv = argv;
    o.stderrFile = outFile;
    o.stdoutFile = outFile;
    o.stdinPipe = true;
    o.workingDir = workingDir;
    auto p = std::make_unique<test::ChildProcess>(o);
    EXPECT_TRUE(p->start());
    return p;
}

// Runs korvex-cadastro to its end (in `workingDir` when given); its exit code and output.
int cadastro(int port, const std::vector<std::string>& args, std::string* out = nullptr,
             const std::string& password = "segredo", const fs::path& workingDir = {}) {
    std::vector<std::string> argv = {kBin + "/korvex-cadastro", "--porta", std::to_string(port),
                                     "--senha", password};
    argv.insert(argv.end(), args.begin(), args.end());
    const int code = test::runToEnd(argv, out, workingDir);
    return code < 128 ? code : -1;
}

// A chaves.ini in the folder whose sync key is not the built-in one.
void anotherSyncKey(const fs::path& dir) {
    test::writeFile(dir / "chaves.ini", "[chaves]\nsincronismo=00112233445566778899aabbccddeeff\n");
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// A receiver's folder.
struct Receiver {
    test::TempDir dir;
    int port = test::freeListenPort();
    std::unique_ptr<test::ChildProcess> proc;

    explicit Receiver(const std::function<void(Configuracao&)>& setup) {
        fs::create_directory(dir / "Database");
        fs::create_directory(dir / "Log");
        Configuracao cfg((dir / "Configuracao.ini").string());
        cfg.sincronismo.Porta = std::to_string(port);
        cfg.arquivolog.path = "Log/eventos.log";
        setup(cfg);
        cfg.salvar();
        EXPECT_TRUE(SegCfg((dir / "SEG.CFG").string()).createProtectionPassword("segredo"));
    }
    void start(int listenPort = -1) {
        std::vector<std::string> argv = {kBin + "/korvex-sync-peer", dir.str()};
        if (listenPort >= 0) argv.push_back(std::to_string(listenPort));
        proc = spawn(argv, dir / "peer.out");
    }
    std::string status() const { return test::readFile(dir / "status.txt"); }
    std::string tableFile() const { return test::readFile(dir / "Database/modulos.xml"); }
};

// The modules as "ID STATUS TIMEOUT" lines.
std::string list(int port) {
    std::string out;
    EXPECT_EQ(cadastro(port, {"--format", "csv", "list"}, &out), 0);
    EXPECT_EQ(out.rfind("ID,STATUS,TIMEOUT\n", 0), 0u) << out;
    out.erase(0, out.find('\n') + 1);
    std::replace(out.begin(), out.end(), ',', ' ');
    return out;
}

TEST(SyncProcesses, BackupMergesTheMainTableThenFollowsItsChanges) {
    Receiver main([](Configuracao& c) { c.sincronismo.Enabled = true; });
    main.start();
    ASSERT_TRUE(waitUntil([&] { return main.status().find("Aguardando") != std::string::npos; }));
    EXPECT_EQ(cadastro(main.port, {"add", "00A1", "60"}), 0);
    EXPECT_EQ(cadastro(main.port, {"add", "b2", "120"}), 0);
    EXPECT_EQ(list(main.port), "00A1 0 60\n00B2 0 120\n");

    // The backup's own listener takes another port: both run on this machine.
    const int backupPort = test::freeListenPort();
    Receiver backup([&](Configuracao& c) {
        c.sincronismo.Enabled = true;
        c.sincronismo.Tipo = true;
        c.sincronismo.Endereco = "127.0.0.1";
        c.sincronismo.Porta = std::to_string(main.port);
    });
    backup.start(backupPort);
    ASSERT_TRUE(waitUntil([&] { return backup.status() == "0 Sincronizado ao Principal"; }))
        << backup.status();
    ASSERT_TRUE(waitUntil([&] { return list(backupPort) == "00A1 0 60\n00B2 0 120\n"; }));

    EXPECT_EQ(cadastro(main.port, {"add", "00C3", "30"}), 0);
    EXPECT_EQ(cadastro(main.port, {"change", "00A1", "600"}), 0);
    EXPECT_EQ(cadastro(main.port, {"delete", "00B2"}), 0);
    // The changed record keeps its place.
    EXPECT_TRUE(waitUntil([&] { return list(backupPort) == "00A1 0 600\n00C3 0 30\n"; }))
        << list(backupPort);
    EXPECT_TRUE(waitUntil([&] {
        std::string f = backup.tableFile();
        return f.find("00C3") != std::string::npos && f.find("00B2") == std::string::npos;
    }));

    // Refusals and losses have their exit codes.
    EXPECT_EQ(cadastro(main.port, {"list"}, nullptr, "errada"), 3);
    EXPECT_EQ(cadastro(main.port, {"change", "0FFF", "10"}), 4);
    EXPECT_EQ(cadastro(main.port, {"delete", "0FFF"}), 4);
    EXPECT_EQ(cadastro(test::freeListenPort(), {"list"}), 2);
    EXPECT_EQ(cadastro(main.port, {"add", "XYZW"}), 1);

    // The main receiver dies: the backup says so, and logs in again when it is back.
    main.proc->kill(SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return backup.status() == "1 Sinc.: Sem Conex\xE3o."; }))
        << backup.status();
    main.start();
    EXPECT_TRUE(waitUntil([&] { return backup.status() == "0 Sincronizado ao Principal"; }))
        << backup.status();
    EXPECT_EQ(cadastro(main.port, {"add", "00D4", "5"}), 0);
    EXPECT_TRUE(waitUntil([&] { return list(backupPort).find("00D4 0 5") != std::string::npos; }));
}

// The receiver program itself as the main receiver: its sync service serves the registration
// client and the backup.
TEST(SyncProcesses, ReceiverProgramServesRegistrationAndBackup) {
    Receiver main([](Configuracao& c) {
        c.sincronismo.Enabled = true;
        c.servidor.Porta = std::to_string(test::freeListenPort());
        c.servidor.FarlinkPort = std::to_string(test::freeListenPort());
    });
    auto korvex =
        spawn({kBin + "/korvex", "--headless", "--dir", main.dir.str()}, main.dir / "out.txt");
    ASSERT_TRUE(waitUntil([&] {
        return cadastro(main.port, {"add", "00A1", "60"}) == 0;
    })) << test::readFile(main.dir / "out.txt");
    const int backupPort = test::freeListenPort();
    Receiver backup([&](Configuracao& c) {
        c.sincronismo.Enabled = true;
        c.sincronismo.Tipo = true;
        c.sincronismo.Endereco = "127.0.0.1";
        c.sincronismo.Porta = std::to_string(main.port);
    });
    backup.start(backupPort);
    EXPECT_TRUE(waitUntil([&] { return backup.status() == "0 Sincronizado ao Principal"; }));
    EXPECT_TRUE(waitUntil([&] { return list(backupPort) == "00A1 0 60\n"; }));
    EXPECT_EQ(cadastro(main.port, {"delete", "00A1"}), 0);
    EXPECT_TRUE(waitUntil([&] { return list(backupPort).empty(); }));
    EXPECT_EQ(korvex->kill(SIGTERM), 0);
}

TEST(SyncProcesses, DifferentSyncKeysAreSaidOnEverySide) {
    Receiver main([](Configuracao& c) { c.sincronismo.Enabled = true; });
    main.start();
    ASSERT_TRUE(waitUntil([&] { return main.status().find("Aguardando") != std::string::npos; }));
    const int backupPort = test::freeListenPort();
    Receiver backup([&](Configuracao& c) {
        c.sincronismo.Enabled = true;
        c.sincronismo.Tipo = true;
        c.sincronismo.Endereco = "127.0.0.1";
        c.sincronismo.Porta = std::to_string(main.port);
    });
    anotherSyncKey(backup.dir.path());
    backup.start(backupPort);
    // The backup cannot read the main receiver's first message: its status says why.
    EXPECT_TRUE(waitUntil([&] {
        return backup.status() == "1 Sinc.: chave de sincronismo diferente da do Principal?";
    })) << backup.status();
    EXPECT_TRUE(waitUntil([&] {
        return test::readFile(backup.dir / "peer.out")
                   .find("Sincronismo: a primeira mensagem de 127.0.0.1:" +
                         std::to_string(main.port)) != std::string::npos;
    })) << test::readFile(backup.dir / "peer.out");
    // The main receiver reads the backup's identification as noise: it says so too.
    EXPECT_TRUE(waitUntil([&] {
        return main.status().find(" - chave de sincronismo diferente em 127.0.0.1?") !=
               std::string::npos;
    })) << main.status();
    EXPECT_TRUE(waitUntil([&] {
        return test::readFile(main.dir / "mensagens.log")
                   .find("Sincronismo: a primeira mensagem de 127.0.0.1 ") != std::string::npos;
    })) << test::readFile(main.dir / "mensagens.log");

    // korvex-cadastro under the other key: its own exit code and the reason. The main receiver
    // has said it for this address already.
    test::TempDir tool;
    anotherSyncKey(tool.path());
    for (int i = 0; i < 2; ++i) {
        std::string out;
        EXPECT_EQ(cadastro(main.port, {"list"}, &out, "segredo", tool.path()), 6) << out;
        EXPECT_NE(out.find("a chave de sincronismo de l"), std::string::npos) << out;
    }
    EXPECT_EQ(count(test::readFile(main.dir / "mensagens.log"), "a primeira mensagem de"), 1);
    EXPECT_EQ(count(test::readFile(backup.dir / "peer.out"), "chave de sincronismo de l"), 1);

    // Forwarding (sersync) under another key: the sender's monitoring status and message log,
    // and the receiving side's.
    Receiver target([](Configuracao&) {});
    target.start();
    Receiver sender([&](Configuracao& c) {
        c.serial.sersync = true;
        c.serial.serialIP = "127.0.0.1";
        c.serial.serialTCPPort = std::to_string(target.port);
        c.arquivolog.Enabled = false;
    });
    anotherSyncKey(sender.dir.path());
    sender.start();
    EXPECT_TRUE(waitUntil([&] {
        return test::readFile(sender.dir / "saida.txt") ==
               "Encaminhamento: chave de sincronismo diferente em 127.0.0.1:" +
                   std::to_string(target.port) + "?";
    })) << test::readFile(sender.dir / "saida.txt");
    EXPECT_TRUE(waitUntil([&] {
        return test::readFile(sender.dir / "peer.out")
                   .find("Encaminhamento: a primeira mensagem") != std::string::npos;
    }));
    EXPECT_TRUE(waitUntil([&] {
        return test::readFile(target.dir / "mensagens.log")
                   .find("Sincronismo: a primeira mensagem de 127.0.0.1 ") != std::string::npos;
    })) << test::readFile(target.dir / "mensagens.log");
}

TEST(SyncProcesses, WithoutAProtectionPasswordEveryLoginIsRefused) {
    Receiver main([](Configuracao& c) { c.sincronismo.Enabled = true; });
    fs::remove(main.dir / "SEG.CFG");
    main.start();
    ASSERT_TRUE(waitUntil([&] {
        return main.status() ==
               "1 Sinc.: sem senha de prote\xE7\xE3o, logins recusados (korvex --set-password).";
    })) << main.status();
    EXPECT_EQ(cadastro(main.port, {"list"}, nullptr, ""), 3);
    EXPECT_EQ(cadastro(main.port, {"add", "00A1"}, nullptr, ""), 3);
    EXPECT_TRUE(waitUntil([&] {
        return test::readFile(main.dir / "mensagens.log").find("senha de prote") !=
               std::string::npos;
    }));
}

TEST(SyncProcesses, WatchSeesChangesAndEvents) {
    Receiver main([](Configuracao&) {});
    main.start();
    ASSERT_TRUE(waitUntil([&] { return !main.status().empty(); }));
    test::TempDir tmp;
    auto watch = spawn({kBin + "/korvex-cadastro", "--porta", std::to_string(main.port), "--senha",
                        "segredo", "watch"},
                       tmp / "watch.txt");
    // Subscribed once its folder exists.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(main.dir / "Database/127.0.0.1"); }));
    EXPECT_EQ(cadastro(main.port, {"add", "00A1", "60"}), 0);
    EXPECT_TRUE(main.proc->say("E !ZEPT1211140500A1113001004 A1"));
    EXPECT_TRUE(waitUntil([&] {
        std::string t = test::readFile(tmp / "watch.txt");
        // Decoded as the registration tool reads them.
        return t.find("CADASTRADO 00A1 timeout 60 s\n") != std::string::npos &&
               t.find(
                   "EVENTO m\xC3\xB3"
                   "dulo 00A1 11/12 14:05 conta 00A1 c\xC3\xB3"
                   "digo 1130 parti\xC3\xA7\xC3\xA3o 01 zona 004\n") != std::string::npos;
    })) << test::readFile(tmp / "watch.txt");
    // The main receiver goes away: watch ends with the lost-connection code.
    main.proc->kill(SIGKILL);
    EXPECT_EQ(watch->wait(), 2);
}

// Zones of the events that reached the monitoring software, repeats of one frame folded.
std::vector<std::string> zonesAtMonitor(const monsim::MonitorSimulator& sim) {
    std::vector<std::string> out;
    std::string last;
    for (const auto& f : sim.Frames()) {
        if (f.bytes == last || f.bytes.size() < 4) continue;
        last = f.bytes;
        out.push_back(f.bytes.substr(f.bytes.size() - 4, 3));
    }
    return out;
}

// Zones of the events the receiver's monitoring output took in (its daily log).
std::vector<std::string> zonesTakenIn(const fs::path& logFolder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(logFolder)) {
        std::istringstream in(test::readFile(e.path()));
        std::string line;
        while (std::getline(in, line))
            if (line.size() >= 25) out.push_back(line.substr(22, 3));
    }
    return out;
}

TEST(SyncProcesses, ForwardedEventsReachTheOtherMonitorExactlyOnceAcrossKills) {
    monsim::MonitorSimulator sim;
    test::TempDir simDir;
    const std::string tty = (simDir / "ttyMON").string();
    ASSERT_TRUE(sim.CreatePty(tty));
    sim.Start();

    Receiver b([&](Configuracao& c) {
        c.serial.Porta = tty;
        c.serial.Taxa = 57600;
        c.serial.Protocolo = 1;
        c.serial.timeouttx = 200;
        c.servidor.ACK = 6;
    });
    Receiver a([&](Configuracao& c) {
        c.serial.sersync = true;
        c.serial.serialIP = "127.0.0.1";
        c.serial.serialTCPPort = std::to_string(b.port);
        c.arquivolog.Enabled = false;
    });
    b.start();
    a.start();
    std::vector<std::string> expected;
    int next = 0;
    auto send = [&](int n) {
        for (int i = 0; i < n; ++i, ++next) {
            char zone[4];
            std::snprintf(zone, sizeof zone, "%03d", next);
            expected.push_back(zone);
            EXPECT_TRUE(a.proc->say(std::string("E !ZEPT1211140500A1113001") + zone + " A1"));
        }
    };
    auto atMonitor = [&](std::size_t n) {
        return waitUntil([&] { return zonesAtMonitor(sim).size() >= n; }, 60s);
    };

    send(10);
    ASSERT_TRUE(atMonitor(4));
    b.proc->kill(SIGKILL);  // the receiving side dies while events flow
    send(10);
    b.start();
    ASSERT_TRUE(atMonitor(14));
    a.proc->kill(SIGKILL);  // the forwarding side dies while events flow
    a.start();
    send(10);
    ASSERT_TRUE(atMonitor(30)) << zonesAtMonitor(sim).size();
    std::this_thread::sleep_for(300ms);  // nothing more may come

    EXPECT_EQ(zonesAtMonitor(sim), expected);
    EXPECT_EQ(zonesTakenIn(b.dir / "Log"), expected);
    a.proc.reset();
    b.proc.reset();
    sim.Stop();
}

}  // namespace
}  // namespace korvex
