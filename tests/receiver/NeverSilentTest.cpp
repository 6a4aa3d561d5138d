// Failures an operator must act on, each said where the operator looks: the message log on
// standard error (with its priority for the journal), the status, the metrics, the monitoring
// line. The korvex program as a real process on a folder of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "receiver/config/Configuracao.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/Metrics.h"
#include "tests/support/ReceiverFixture.h"
#include "tests/support/ReceiverProcess.h"
#include "tools/modsim/ModSim.h"
#include "tools/monsim/MonitorSimulator.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using monsim::MonitorSimulator;

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string readText(const fs::path& p) {
    return fs::exists(p) ? test::readFile(p) : std::string();
}

// A TCP port on loopback held by another program; closed with the object.
class HeldPort {
  public:
    explicit HeldPort(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
    }
    ~HeldPort() { ::close(fd_); }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

class NeverSilentTest : public ::testing::Test {
  protected:
    static test::TestReceiver::Setup setup() {
        test::TestReceiver::Setup s;
        s.rows = {{"0001", 0, "1234"}, {"0002", 0, "1234"}};
        s.monitor = test::TestReceiver::Monitor::Tcp;
        return s;
    }
    void TearDown() override { ::unsetenv("JOURNAL_STREAM"); }

    bool sawLine(const test::ReceiverProcess& rx, const std::string& text) {
        return test::waitUntil([&] { return rx.stderrText().find(text) != std::string::npos; });
    }

    test::TestReceiver receiver{setup()};
    const test::TempDir& dir = receiver.folder();
    const int port = receiver.modulePort;
};

// Under the service manager standard error is the journal's stream: every line carries its
// priority (journalctl -p err finds the errors) and no time stamp of its own.
TEST_F(NeverSilentTest, UnderTheJournalLinesCarryTheirPriority) {
    const fs::path log = dir.path() / "stderr.log";
    test::writeFile(log, "");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    ::setenv("JOURNAL_STREAM",
             (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    HeldPort modulePort(port);
    ASSERT_TRUE(modulePort.ok());

    test::ReceiverProcess& rx = receiver.process();
    ASSERT_TRUE(rx.start());
    EXPECT_TRUE(sawLine(rx, "<3>Servidor Parado: porta " + std::to_string(port) + ": "))
        << rx.stderrText();
    EXPECT_TRUE(sawLine(rx, "<6>KORVEX - Receiver Vers\xC3\xA3o 4.22\n")) << rx.stderrText();
    EXPECT_EQ(rx.stop(), 0);
    // Every line begins with its priority.
    std::string text = rx.stderrText();
    for (std::size_t at = 0; at < text.size();) {
        EXPECT_EQ(text[at], '<') << text.substr(at, text.find('\n', at) - at);
        std::size_t end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
}

// A damaged module table keeps what it still holds, and the receiver says so where the centre
// looks: an error line naming the copy and the count, the failure event on the monitoring line,
// a status and a metric that stay until the operator acknowledges them.
TEST(DamagedTable, KeepsWhatItHoldsAndSaysSo) {
    const std::vector<test::ModuleRow> five = {{"0001", 0, "1111"},
                                               {"0002", 0, "2222"},
                                               {"0003", 0, "3333"},
                                               {"0004", 0, "4444"},
                                               {"0005", 0, "5555"}};
    const std::string whole = test::moduleTable(five);
    std::string lacking = test::moduleTable({five[0], five[1]}) +
                          "<KORVEX>\n    <ID_ZEPT>0003</ID_ZEPT>\n    <STATUS>0</STATUS>\n"
                          "    <TIMEOUT>0</TIMEOUT>\n</KORVEX>\n" +
                          test::moduleTable({five[3], five[4]});
    std::string binary;
    for (int i = 0; i < 600; ++i) binary += static_cast<char>((i * 37 + 11) % 256);
    const std::vector<std::string> all = {"0001", "0002", "0003", "0004", "0005"};
    struct Case {
        const char* name;
        std::string file;
        bool backup;  // a periodic backup of the five modules exists
        std::vector<std::string> kept;
        bool damaged;
        const char* said;  // in the error line (UTF-8)
    };
    const Case cases[] = {
        {"cut at 300 bytes",
         whole.substr(0, 300),
         false,
         {"0001", "0002"},
         true,
         "2 módulo(s) recuperado(s) do arquivo"},
        {"garbage appended", whole + "\x01\x02<KORVEX><ID_ZE\xFF\xFEgarbage", false, all, true,
         "5 módulo(s) recuperado(s) do arquivo, 1 registro(s) ilegível(is) perdido(s)"},
        {"a record without its password, then cut",
         lacking.substr(0, lacking.size() - 40),
         false,
         {"0001", "0002", "0004"},
         true,
         "3 módulo(s) recuperado(s) do arquivo, 2 registro(s) ilegível(is)"},
        {"binary, a backup exists", binary, true, all, true,
         "nenhum módulo legível no arquivo; 5 módulo(s) restaurado(s) do backup "},
        {"binary, no backup", binary, false, {}, true, "nenhum módulo recuperado: tabela vazia"},
        {"blanks only", "  \n\n  ", false, {}, true, "nenhum módulo recuperado"},
        {"empty: an empty table, no damage", "", false, {}, false, nullptr},
        {"well formed, a record without its password",
         lacking,
         false,
         {"0001", "0002", "0004", "0005"},
         false,
         "1 registro(s) de Database/modulos.xml sem algum campo: ignorado(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestReceiver::Setup s;
        s.monitor = test::TestReceiver::Monitor::Tcp;
        s.metrics = true;
        test::TestReceiver receiver(s);
        const fs::path dir = receiver.dir();
        const fs::path backups = dir / "Backup";
        if (c.backup) {
            fs::create_directories(backups / "old");
            fs::create_directories(backups / "new");
            test::writeFile(backups / "old/modulos.xml", test::moduleTable({five[0]}));
            test::writeFile(backups / "new/modulos.xml", whole);
            fs::last_write_time(backups / "old/modulos.xml",
                                fs::last_write_time(backups / "new/modulos.xml") - 1h);
        }
        receiver.editSettings(
            [&](Configuracao& cfg) { cfg.avancado.path.set(backups.string() + "/"); });
        test::writeFile(dir / "Database/modulos.xml", c.file);
        ASSERT_TRUE(receiver.start());
        receiver.attachMonitor();
        MonitorSimulator& mon = receiver.monitor();

        std::string metrics;
        ASSERT_TRUE(test::waitUntil([&] {
            metrics = test::scrapeMetrics(receiver.metricsPort);
            return test::metricSample(metrics, "korvex_modules_registered") >= 0;
        })) << receiver.stderrText();
        EXPECT_EQ(test::metricSample(metrics, "korvex_modules_registered"),
                  static_cast<double>(c.kept.size()))
            << metrics;
        // The table as saved holds what was kept.
        std::string saved = readText(dir / "Database/modulos.xml");
        for (const std::string& id : c.kept)
            EXPECT_NE(saved.find("<ID_ZEPT>" + id + "</ID_ZEPT>"), std::string::npos) << saved;
        if (c.said) {
            EXPECT_TRUE(receiver.waitForLog(c.said, 1, 20s)) << receiver.stderrText();
        }
        if (!c.damaged) {
            EXPECT_EQ(test::metricSample(metrics, "korvex_table_alarm"), 0);
            EXPECT_EQ(test::metricSample(metrics, "korvex_table_recovered_total"), 0);
            EXPECT_EQ(receiver.stderrText().find("danificada"), std::string::npos);
            EXPECT_EQ(receiver.stop(), 0);
            continue;
        }
        EXPECT_EQ(test::metricSample(metrics, "korvex_table_alarm"), 1) << metrics;
        EXPECT_EQ(test::metricSample(metrics, "korvex_table_recovered_total"), 1);
        // The error line names the dated copy of the damaged file, which holds it as it was.
        std::string err = receiver.stderrText();
        std::size_t at = err.find("_backup_corrupt.xml");
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_NE(err.find("Tabela de módulos danificada"), std::string::npos) << err;
        bool copied = false;
        for (const auto& e : fs::directory_iterator(dir / "Database"))
            if (e.path().filename().string().find("_backup_corrupt.xml") != std::string::npos)
                copied = readText(e.path()) == c.file;
        EXPECT_TRUE(copied);
        // The receiver-failure event reaches the monitoring software.
        ASSERT_TRUE(test::waitUntil(
            [&] {
                for (const auto& f : mon.Frames())
                    if (MonitorSimulator::Printable(f.bytes).find(" EAA2 ") != std::string::npos)
                        return true;
                return false;
            },
            20s))
            << receiver.stderrText();
        EXPECT_EQ(receiver.stop(), 0);

        // It stays across a restart until acknowledged.
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(test::waitUntil([&] {
            return test::metricSample(test::scrapeMetrics(receiver.metricsPort),
                                      "korvex_table_alarm") == 1;
        }));
        test::ChildProcess::Options ackOptions;
        ackOptions.argv = {std::string(KORVEX_BIN_DIR) + "/korvex", "--acknowledge-table", "--dir",
                           dir.string()};
        test::ChildProcess ack(ackOptions);
        ASSERT_TRUE(ack.start());
        EXPECT_EQ(ack.wait(), 0);
        EXPECT_TRUE(test::waitUntil([&] {
            return test::metricSample(test::scrapeMetrics(receiver.metricsPort),
                                      "korvex_table_alarm") == 0;
        }));
        EXPECT_TRUE(receiver.waitForLog("Aviso da tabela de módulos reconhecido.", 1, 20s));
        EXPECT_EQ(receiver.stop(), 0);
    }
}

// The logs' folder is made when missing. A log that cannot be written (a file stands where its
// folder should be) is said once however many lines fail, and once more when it is written
// again: the daily event log and the acknowledgement-failure counter.
TEST_F(NeverSilentTest, LogsThatCannotBeWrittenAreSaidOnceAndOnRecovery) {
    const fs::path blocker = dir.path() / "Bloqueio";
    test::writeFile(blocker, "not a folder");
    receiver.editSettings([](Configuracao& c) {
        c.arquivolog.Enabled = true;
        c.arquivolog.path.set("Bloqueio/logeventos.log");
        c.serial.timeouttx = 200;
    });
    MonitorSimulator& mon = receiver.monitor();
    mon.SetAnswer(0x15);  // NAK: the start event is sent again and again
    ASSERT_TRUE(receiver.start());
    receiver.attachMonitor();
    const std::string eventLogFails = "Log de eventos não gravado em Bloqueio/";
    const std::string counterFails =
        "Contador de falhas de ACK (maxnack.log) não gravado em Bloqueio/";
    ASSERT_TRUE(receiver.waitForLog(eventLogFails)) << receiver.stderrText();
    ASSERT_TRUE(receiver.waitForLog(counterFails)) << receiver.stderrText();

    // More lines and counts fail: nothing more is said.
    {
        modsim::RunConfig rc;
        rc.port = port;
        rc.firstModule = 1;
        rc.module.password = 1234;
        modsim::ModSim m(rc);
        m.start();
        ASSERT_TRUE(m.waitLoggedIn(1, 15s)) << receiver.stderrText();
        m.sendEvent(0);
        ASSERT_TRUE(m.waitFor([](const modsim::RunStats& st) { return st.eventsAcked == 1; }, 15s));
        m.stop();
    }
    // The counter is written at 6 frames without an acknowledgement, 12, 18...
    ASSERT_TRUE(mon.WaitForFrames(14, 60s)) << receiver.stderrText();
    std::string err = receiver.stderrText();
    EXPECT_EQ(occurrences(err, eventLogFails), 1u) << err;
    EXPECT_EQ(occurrences(err, counterFails), 1u) << err;

    // The folder can be made again: both are written and said so.
    fs::remove(blocker);
    ASSERT_TRUE(
        receiver.waitForLog("Contador de falhas de ACK (maxnack.log) gravado de novo em Bloqueio/"))
        << receiver.stderrText();
    {
        modsim::RunConfig rc;
        rc.port = port;
        rc.firstModule = 2;
        rc.module.password = 1234;
        modsim::ModSim m(rc);
        m.start();
        ASSERT_TRUE(m.waitLoggedIn(1, 15s)) << receiver.stderrText();
        m.stop();
    }
    ASSERT_TRUE(receiver.waitForLog("Log de eventos gravado de novo em Bloqueio/"))
        << receiver.stderrText();
    std::string logged;
    for (const auto& e : fs::directory_iterator(blocker))
        if (e.path().filename().string().find("_logeventos.log") != std::string::npos)
            logged = readText(e.path());
    EXPECT_NE(logged.find("00023AA6"), std::string::npos) << logged;  // 0002 on line
    EXPECT_EQ(receiver.stop(), 0);
}

// A monitoring program that takes frames and never answers: the line is reported down at the
// first acknowledgement overdue, while the receiver still waits for it (the frame is not sent a
// second time yet), and the figures centres alert on grow: the age of the oldest pending event
// and the time since the last acknowledgement.
TEST(SilentMonitoringProgram, IsSeenAtTheFirstMissedAcknowledgement) {
    test::TestReceiver::Setup s;
    s.monitor = test::TestReceiver::Monitor::Tcp;
    s.metrics = true;
    // A wait for one acknowledgement lasts about 12 x timeouttx on a silent line.
    s.settings = [](Configuracao& c) { c.serial.timeouttx = 3000; };
    test::TestReceiver receiver(s);
    MonitorSimulator& mon = receiver.monitor();
    mon.SetAnswer(MonitorSimulator::kNone);
    ASSERT_TRUE(receiver.start());
    receiver.attachMonitor();
    ASSERT_TRUE(mon.WaitForFrames(1, 30s)) << receiver.stderrText();  // the start event
    std::string m;
    ASSERT_TRUE(test::waitUntil([&] {
        m = test::scrapeMetrics(receiver.metricsPort);
        return test::metricSample(m, "korvex_monitoring_line_up") == 0;
    })) << m;
    EXPECT_EQ(mon.FrameCount(), 1u) << "the line was reported down only after the wait ended";
    EXPECT_TRUE(receiver.waitForLog("Erro: Serial sem resposta."));
    ASSERT_TRUE(test::waitUntil([&] {
        m = test::scrapeMetrics(receiver.metricsPort);
        return test::metricSample(m, "korvex_events_oldest_pending_age_seconds") >= 2 &&
               test::metricSample(m, "korvex_monitoring_seconds_since_ack") >= 2;
    })) << m;
    EXPECT_EQ(mon.FrameCount(), 1u);
    EXPECT_GE(test::metricSample(m, "korvex_events_pending"), 1);

    // It answers again: the line is up, nothing waits, the last acknowledgement is recent.
    const double silentFor = test::metricSample(m, "korvex_monitoring_seconds_since_ack");
    mon.SetAnswer(MonitorSimulator::kAck);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            m = test::scrapeMetrics(receiver.metricsPort);
            return test::metricSample(m, "korvex_monitoring_line_up") == 1 &&
                   test::metricSample(m, "korvex_events_pending") == 0;
        },
        90s))
        << m;
    EXPECT_EQ(test::metricSample(m, "korvex_events_oldest_pending_age_seconds"), 0);
    EXPECT_LT(test::metricSample(m, "korvex_monitoring_seconds_since_ack"), silentFor);
    EXPECT_EQ(receiver.stop(), 0);
}

// Values the settings reader does not understand keep their meaning (a flag that is not "true"
// is false, a port that is not a number falls back), and each is said once at the start with
// what is used instead; a file of which no key is known runs on defaults, and says so.
TEST_F(NeverSilentTest, SettingsNotUnderstoodAreSaidOnceAtStart) {
    const fs::path ini = dir.path() / "Configuracao.ini";
    std::string text = test::readFile(ini);
    // The value of the first line of the key.
    auto replace = [&](const std::string& key, const std::string& value) {
        std::size_t at = text.find("\n" + key + "=");
        ASSERT_NE(at, std::string::npos) << key;
        at += key.size() + 2;
        text.replace(at, text.find('\r', at) - at, value);
    };
    replace("FarlinkPort", "abc");
    replace("Taxa", "r\xE1pido");
    text += "[metricas]\r\nEnabled=True\r\n";
    test::writeFile(ini, text);
    ASSERT_TRUE(receiver.start());
    const std::string said[] = {
        "Configuração não entendida: Configuracao.ini [servidor] FarlinkPort=\"abc\": não é uma "
        "porta TCP (0 a 65535); usada 1800.",
        "Configuração não entendida: Configuracao.ini [serial] Taxa=\"rápido\": não é um número; "
        "usado 2400.",
        "Configuração não entendida: Configuracao.ini [metricas] Enabled=\"True\": não é \"true\" "
        "nem \"false\"; lido como false.",
    };
    for (const std::string& line : said)
        EXPECT_TRUE(receiver.waitForLog(line)) << receiver.stderrText();
    // The settings are read again when the monitoring line opens: nothing is said again.
    ASSERT_TRUE(receiver.waitForLog("Servidor Ativado."));
    ASSERT_TRUE(receiver.waitForLog("automação TCP sem conexão"));
    EXPECT_EQ(occurrences(receiver.stderrText(), "Configuração não entendida"), 3u)
        << receiver.stderrText();
    EXPECT_EQ(receiver.stop(), 0);

    // A file of random bytes.
    std::string noise;
    for (int i = 0; i < 400; ++i) noise += static_cast<char>((i * 97 + 13) % 251);
    test::writeFile(ini, noise);
    ASSERT_TRUE(receiver.start());
    EXPECT_TRUE(receiver.waitForLog(
        "Configuração não entendida: Configuracao.ini: nenhuma chave conhecida; usados os "
        "valores padrão."))
        << receiver.stderrText();
    EXPECT_EQ(receiver.stop(), 0);
}

// The figures the README's alert rules use are published: the versions, the process's
// descriptors against their limit, its memory and CPU, the disk reserve. A metrics port that
// cannot be is said in plain words.
TEST(Metrics, WhatCentresAlertOnIsPublished) {
    test::TestReceiver::Setup s;
    s.metrics = true;
    test::TestReceiver receiver(s);
    ASSERT_TRUE(receiver.start());
    std::string m;
    ASSERT_TRUE(test::waitUntil([&] {
        m = test::scrapeMetrics(receiver.metricsPort);
        return test::metricSample(m, "korvex_engine_listening") == 1;
    })) << receiver.stderrText();
    EXPECT_NE(m.find("\nkorvex_build_info{version=\"4.22\",engine=\"9.10\"} 1\n"),
              std::string::npos)
        << m;
    EXPECT_GT(test::metricSample(m, "process_open_fds"), 3);
    EXPECT_GT(test::metricSample(m, "process_max_fds"), test::metricSample(m, "process_open_fds"));
    EXPECT_GT(test::metricSample(m, "process_resident_memory_bytes"), 1e6);
    EXPECT_GE(test::metricSample(m, "process_cpu_seconds_total"), 0);
    EXPECT_EQ(test::metricSample(m, "korvex_disk_reserve_low"), 0);
    EXPECT_GT(test::metricSample(m, "korvex_disk_free_bytes"), 0);
    EXPECT_EQ(test::metricSample(m, "korvex_events_oldest_pending_age_seconds"), 0);
    // The message log's lines by severity and area: the missing protection password's warning.
    EXPECT_GE(
        test::metricSample(m, "korvex_log_lines_total{severity=\"warning\",area=\"settings\"}"), 1)
        << m;
    EXPECT_EQ(receiver.stop(), 0);

    receiver.editSettings([](Configuracao& c) { c.metricas.Porta = 70000; });
    ASSERT_TRUE(receiver.start());
    EXPECT_TRUE(receiver.waitForLog("Métricas desativadas: 127.0.0.1:70000: porta inválida\n"))
        << receiver.stderrText();
    EXPECT_EQ(receiver.stop(), 0);
}

}  // namespace
}  // namespace korvex
