// The monitoring output against the monitoring software simulator on a real pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "receiver/config/Configuracao.h"
#include "receiver/output/EventLogLine.h"
#include "receiver/output/SimReceiver.h"
#include "tests/support/Loopback.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"
#include "tools/monsim/MonitorSimulator.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using monsim::MonitorSimulator;
using namespace std::chrono_literals;

// Month names in the daily log's file name come from the environment's locale.
const int kLocaleSet = (setenv("LC_ALL", "C", 1), 0);

using test::waitUntil;

// "!ZEPT" record of 11 December at hh:mm.
std::string record(const std::string& account, const std::string& code, const std::string& hhmm,
                   const std::string& mmdd = "1211", const std::string& partition = "01",
                   const std::string& zone = "005") {
    // Fields are joined with no separators, so record("1234", "1130", "1405") gives
    // "!ZEPT121114051234113001005". The default date 1211 matches the fixture's clock, so such
    // events are not judged old.
    return "!ZEPT" + mmdd + hhmm + account + code + partition + zone;
}

// Pending events stay as .eve files under Database/eventos in the current folder until they are
// deleted, so this count follows what is still stored on disk. `directory_iterator` throws if the
// folder does not exist.
std::size_t eveFiles() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("Database/eventos"))
        if (e.path().extension() == ".eve") ++n;
    return n;
}

// Counts CPU time for every thread of the process, the delivery thread included, so an idle wait
// shows up as little CPU against wall time.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Gives the line expected on the pty for a record made by `record` with its default date,
// partition and zone. For code 1130 the converted qualifier is "E130", as the first delivery test
// shows in full.
std::string mcdi(const std::string& account, const std::string& code, const std::string& hhmm) {
    return hhmm.substr(0, 2) + ":" + hhmm.substr(2) + "  12/11  01 " + account + " 18 " +
           frames::convertQualifier(code) + " 01 005\r";
}

// A receiver folder with its settings, a monitoring simulator on a pty, and a manual clock.
class MonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The working folder changes first so that Database, the settings file and every log land
        // in the temporary folder.
        cwd_ = std::make_unique<test::ScopedCwd>(dir_.path());
        fs::create_directory("Database");
        // A fixed link path lets a test change the port setting and restore it, and still reach
        // the same simulator after a ReopenPty.
        link_ = (dir_.path() / "ttyMON").string();
        ASSERT_TRUE(sim_.CreatePty(link_));
        sim_.Start();
        cfg_ = std::make_unique<Configuracao>();
        cfg_->serial.Porta = link_;
        cfg_->serial.Taxa = 57600;
        cfg_->serial.Protocolo = 1;
        cfg_->serial.timeouttx = 50;  // a silent wait of about 0.6 s
        cfg_->servidor.ACK = 6;
        cfg_->arquivolog.Enabled = false;
        save();
        // Set to 11 December 2026 at 14:06:07. Events recorded at 14:05 on 1211 are then one
        // minute old, and the daily log is named 11Dec26_.
        clock_.setLocal(2026, 12, 11, 14, 6, 7);
    }
    void TearDown() override {
        // The receiver goes first, while the simulator and the settings it was built from still
        // exist. The working folder is restored last, before dir_ removes the folder.
        rx_.reset();
        sim_.Stop();
        cfg_.reset();
        cwd_.reset();
    }
    // OpenPort re-reads the settings from the file image, so changes go through a save.
    void save() { cfg_->salvar(); }
    SimReceiver& start(MonitoringSync* sync = nullptr) {
        // A new receiver is built before the old one in rx_ is destroyed. Tests that must not have
        // two receivers at once on the same folder reset rx_ first.
        rx_ = std::make_unique<SimReceiver>(*cfg_, sync, clock_);
        return *rx_;
    }
    SimReceiver& startOpen(MonitoringSync* sync = nullptr) {
        SimReceiver& rx = start(sync);
        rx.OpenPort();
        // This is EXPECT, not ASSERT: on a timeout the test goes on with a port that is not Ready.
        EXPECT_TRUE(waitUntil([&] { return rx.PortStateValue() == SimReceiver::Ready; }));
        return rx;
    }
    bool idle() {
        // Needs a receiver already made by start.
        return waitUntil([&] { return rx_->Idle(); });
    }

    // Declared first so that it is destroyed after every member that works inside the folder.
    test::TempDir dir_;
    // Held by pointer so it can be made in SetUp, once dir_ exists, and dropped in TearDown before
    // dir_.
    std::unique_ptr<test::ScopedCwd> cwd_;
    std::string link_;
    MonitorSimulator sim_;
    std::unique_ptr<Configuracao> cfg_;
    // The one clock every receiver of the test reads. setLocal moves it only when a test asks.
    ManualClock clock_;
    std::unique_ptr<SimReceiver> rx_;
};

TEST_F(MonitorTest, McdiEventIsDeletedOnlyAfterTheAcknowledgement) {
    // The simulator never answers, so each write waits out the whole timeouttx.
    sim_.SetAnswer(MonitorSimulator::kNone);
    SimReceiver& rx = startOpen();
    EXPECT_EQ(rx.StatusText(), "Serial pronta e ativada.");
    ASSERT_TRUE(rx.AddEvent(record("1234", "1130", "1405"), 0x1234));
    // A stored event must raise the changed flag.
    EXPECT_TRUE(rx.TakeChanged());
    ASSERT_TRUE(sim_.WaitForFrames(1, 10s));
    EXPECT_EQ(sim_.Frames()[0].bytes, "14:05  12/11  01 1234 18 E130 01 005\r");
    // Written, not acknowledged: the event is still on disk and pending.
    EXPECT_EQ(eveFiles(), 1u);
    EXPECT_EQ(rx.Buffer().PendingCount(), 1u);
    // Only after the wait for an answer runs out does the status turn to the no-response text.
    ASSERT_TRUE(waitUntil([&] { return rx.StatusText() == "Erro: Serial sem resposta."; }));
    EXPECT_EQ(eveFiles(), 1u);

    // From now on the simulator acknowledges. The event is resent until that happens, so every
    // frame seen is a copy of the first.
    sim_.SetAnswer(MonitorSimulator::kAck);
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    EXPECT_TRUE(waitUntil([] { return eveFiles() == 0; }));  // deleted in batches
    for (const auto& f : sim_.Frames()) EXPECT_EQ(f.bytes, sim_.Frames()[0].bytes);
    ASSERT_TRUE(waitUntil([&] { return rx.StatusText() == "Serial pronta e ativada."; }));
}

// An event another receiver forwarded again after its restart is found while its first copy
// waits here, also after a restart of this receiver, and no longer once it was delivered.
TEST_F(MonitorTest, HoldsPendingFindsAWaitingEventUntilItIsDelivered) {
    // This receiver never opens its port. The event stays on disk, and the receiver built next
    // loads it from there.
    ASSERT_TRUE(start().AddEvent(record("1234", "1130", "1405"), 0x1234));
    rx_.reset();
    SimReceiver& rx = start();  // its text is on disk until delivery comes near
    EXPECT_TRUE(rx.HoldsPending(record("1234", "1130", "1405"), 0x1234));
    EXPECT_FALSE(rx.HoldsPending(record("1234", "1130", "1406"), 0x1234));
    // The second argument is part of the match: the same text under another value is not pending.
    EXPECT_FALSE(rx.HoldsPending(record("1234", "1130", "1405"), 0x1235));
    ASSERT_TRUE(rx.AddEvent(record("1234", "3130", "1406"), 0x1234));
    EXPECT_TRUE(rx.HoldsPending(record("1234", "3130", "1406"), 0x1234));
    // No wait for Ready here: the loaded event and the newly added one both go out once the port
    // opens.
    rx.OpenPort();
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    EXPECT_FALSE(rx.HoldsPending(record("1234", "1130", "1405"), 0x1234));
    EXPECT_FALSE(rx.HoldsPending(record("1234", "3130", "1406"), 0x1234));
}

TEST_F(MonitorTest, NakRepeatsTheSameFrameAndCountsUnacknowledged) {
    // Every frame is answered with NAK.
    sim_.SetAnswer(MonitorSimulator::kNak);
    SimReceiver& rx = startOpen();
    rx.AddEvent(record("1234", "1130", "1405"), 0x1234);
    rx.AddEvent(record("1234", "3130", "1406"), 0x1234);
    // Four frames with two events pending shows repeats. All of them must be the first event,
    // because the second may not go out before the first is acknowledged.
    ASSERT_TRUE(sim_.WaitForFrames(4, 20s));
    EXPECT_TRUE(waitUntil([&] { return rx.UnackedCount() >= 3; }));
    auto frames = sim_.Frames();
    for (const auto& f : frames) EXPECT_EQ(f.bytes, mcdi("1234", "1130", "1405"));
    EXPECT_EQ(rx.Buffer().PendingCount(), 2u);

    sim_.SetAnswer(MonitorSimulator::kAck);
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    // Once acknowledged, each event appears in order, with the repeats folded together by
    // DistinctInOrder.
    EXPECT_EQ(
        MonitorSimulator::DistinctInOrder(sim_.Frames()),
        (std::vector<std::string>{mcdi("1234", "1130", "1405"), mcdi("1234", "3130", "1406")}));
}

// Monitoring software that answers later than timeouttx milliseconds: the wait polls
// timeouttx / 10 times, each poll a read of up to 110 ms, so the answer is still taken within
// it and no event goes out twice.
TEST_F(MonitorTest, AcknowledgementLaterThanTimeouttxStillEndsTheWait) {
    // 200 gives 20 polls, so the wait is much longer than the 600 ms delay that follows.
    cfg_->serial.timeouttx = 200;
    save();
    sim_.SetDelay(600ms);
    SimReceiver& rx = startOpen();
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        std::string hhmm = "140" + std::to_string(i);
        rx.AddEvent(record("1234", "1130", hhmm), 1);
        expected.push_back(mcdi("1234", "1130", hhmm));
    }
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    std::vector<std::string> sent;
    for (const auto& f : sim_.Frames()) sent.push_back(f.bytes);
    // One frame per event shows that no event was resent while its late answer was on its way.
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(rx.UnackedCount(), 0);
    EXPECT_EQ(rx.StatusText(), "Serial pronta e ativada.");
}

// An answer that comes after the whole wait, during the hold between attempts, acknowledges
// the event still pending: it is neither purged nor followed by another copy of the frame.
TEST_F(MonitorTest, AcknowledgementArrivingDuringTheHoldCountsForThePendingEvent) {
    cfg_->serial.timeouttx = 20;  // two polls: the wait is over after about 0.25 s
    // The hold between two attempts on the same event.
    cfg_->serial.seguraeventos = 1500;
    save();
    // 700 ms is past the roughly 0.25 s wait but inside the 1.5 s hold, so the answer arrives
    // during the hold.
    sim_.SetDelay(700ms);
    SimReceiver& rx = startOpen();
    rx.AddEvent(record("1234", "1130", "1401"), 1);
    rx.AddEvent(record("1234", "1130", "1402"), 1);
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    std::vector<std::string> sent;
    for (const auto& f : sim_.Frames()) sent.push_back(f.bytes);
    // Exactly two frames: the answer taken in the hold acknowledged the first event, so it was not
    // written again.
    EXPECT_EQ(sent, (std::vector<std::string>{mcdi("1234", "1130", "1401"),
                                              mcdi("1234", "1130", "1402")}));
    EXPECT_TRUE(waitUntil([] { return eveFiles() == 0; }));  // deleted in batches
    ASSERT_TRUE(waitUntil([&] { return rx.StatusText() == "Serial pronta e ativada."; }));
}

TEST_F(MonitorTest, AckZeroDeletesAfterTheWrite) {
    // With ACK set to 0, no answer is awaited: a write alone completes an event, even though the
    // simulator stays silent.
    cfg_->servidor.ACK = 0;
    save();
    sim_.SetAnswer(MonitorSimulator::kNone);
    SimReceiver& rx = startOpen();
    for (int i = 0; i < 3; ++i) rx.AddEvent(record("1234", "1130", "140" + std::to_string(i)), 1);
    ASSERT_TRUE(sim_.WaitForFrames(3, 10s));
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    EXPECT_TRUE(waitUntil([] { return eveFiles() == 0; }));  // deleted in batches
    EXPECT_EQ(rx.UnackedCount(), 0);
    // Three frames for three events: nothing was repeated while nothing answered.
    EXPECT_EQ(sim_.FrameCount(), 3u);
    EXPECT_EQ(rx.StatusText(), "Serial pronta e ativada.");
}

TEST_F(MonitorTest, CmplusNeedsNoAcknowledgementAndSendsNoHeartbeat) {
    // Protocol 0 is the Cmplus format, which expects no answer.
    cfg_->serial.Protocolo = 0;
    save();
    sim_.SetAnswer(MonitorSimulator::kNone);
    SimReceiver& rx = startOpen();
    rx.AddEvent(record("1234", "1130", "1405"), 0x1234);
    ASSERT_TRUE(sim_.WaitForFrames(1, 10s));
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    std::string f = sim_.Frames()[0].bytes;
    ASSERT_EQ(f.size(), 20u);
    EXPECT_EQ(f.substr(0, 18), "\n$5123418113001005");
    char check = 0;
    // The check byte is the XOR of bytes 0 to 15 only. It sits at byte 18 and is followed by CR.
    for (int i = 0; i < 16; ++i) check = static_cast<char>(check ^ f[i]);
    EXPECT_EQ(f[18], check);
    EXPECT_EQ(f[19], '\r');
    ASSERT_TRUE(idle());
    // The request is accepted, but this protocol sends no heartbeat. Two frames after the next
    // event prove nothing else went out.
    EXPECT_TRUE(rx.RequestHeartbeat());
    rx.AddEvent(record("1234", "1131", "1406"), 0x1234);
    ASSERT_TRUE(sim_.WaitForFrames(2, 10s));
    ASSERT_TRUE(idle());
    EXPECT_EQ(sim_.FrameCount(), 2u);
    EXPECT_EQ(rx.UnackedCount(), 0);
}

TEST_F(MonitorTest, SurGardHeartbeatAwaitsItsAcknowledgement) {
    // Protocol 3 is SurGard, whose heartbeat waits for an acknowledgement like an event does.
    cfg_->serial.Protocolo = 3;
    save();
    sim_.SetAnswer(MonitorSimulator::kNone);
    SimReceiver& rx = startOpen();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(rx.RequestHeartbeat());
    ASSERT_TRUE(sim_.WaitForFrames(1, 10s));
    EXPECT_EQ(sim_.Frames()[0].bytes, "1011           @    \x14");
    // An unanswered heartbeat puts the line into the no-response state, just as an event does.
    ASSERT_TRUE(waitUntil([&] { return rx.StatusText() == "Erro: Serial sem resposta."; }));

    sim_.SetAnswer(MonitorSimulator::kAck);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(rx.RequestHeartbeat());
    ASSERT_TRUE(sim_.WaitForFrames(2, 10s));
    // An acknowledged heartbeat clears that state.
    ASSERT_TRUE(waitUntil([&] { return rx.StatusText() == "Serial pronta e ativada."; }));
}

TEST_F(MonitorTest, SurGardHeartbeatWithAcknowledgementDisabled) {
    cfg_->serial.Protocolo = 3;
    // With ACK 0, the heartbeat is written and counted as done without any answer.
    cfg_->servidor.ACK = 0;
    save();
    sim_.SetAnswer(MonitorSimulator::kNone);
    SimReceiver& rx = startOpen();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(rx.RequestHeartbeat());
    ASSERT_TRUE(sim_.WaitForFrames(1, 10s));
    ASSERT_TRUE(idle());
    EXPECT_EQ(rx.StatusText(), "Serial pronta e ativada.");
}

TEST_F(MonitorTest, OtherHeartbeatsClearTheNoResponseState) {
    sim_.SetAnswer(MonitorSimulator::kNone);
    SimReceiver& rx = startOpen();
    rx.AddEvent(record("1234", "1130", "1405"), 0x1234);
    ASSERT_TRUE(waitUntil([&] { return rx.StatusText() == "Erro: Serial sem resposta."; }));
    sim_.SetAnswer(MonitorSimulator::kAck);
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    ASSERT_TRUE(idle());
    // The heartbeat character is read from the live settings when it is requested, so no save is
    // needed. With 0 the request still returns true but writes nothing.
    cfg_->servidor.HeartBeat = 0;  // no heartbeat at all: nothing is sent
    std::size_t before = sim_.FrameCount();
    EXPECT_TRUE(rx.RequestHeartbeat());
    cfg_->servidor.HeartBeat = '@';
    EXPECT_TRUE(rx.RequestHeartbeat());
    ASSERT_TRUE(sim_.WaitForFrames(before + 1, 10s));
    EXPECT_EQ(sim_.Frames().back().bytes, "@\r");
    ASSERT_TRUE(idle());
    // Exactly one new frame, "@\r": the request made with HeartBeat 0 produced none.
    EXPECT_EQ(sim_.FrameCount(), before + 1);
}

TEST_F(MonitorTest, HeartbeatRequestedDuringARoundIsDropped) {
    sim_.SetAnswer(MonitorSimulator::kNone);
    SimReceiver& rx = startOpen();
    rx.AddEvent(record("1234", "1130", "1405"), 0x1234);
    ASSERT_TRUE(sim_.WaitForFrames(1, 10s));
    // The event is still waiting for its answer, so a round is in progress.
    EXPECT_FALSE(rx.Idle());
    // Accepted but dropped: every frame seen afterwards is the event's.
    EXPECT_TRUE(rx.RequestHeartbeat());
    sim_.SetAnswer(MonitorSimulator::kAck);
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    ASSERT_TRUE(idle());
    for (const auto& f : sim_.Frames()) EXPECT_EQ(f.bytes, mcdi("1234", "1130", "1405"));
}

TEST_F(MonitorTest, UnopenablePortKeepsEventsOnDiskUntilALaterOpen) {
    cfg_->serial.Porta = (dir_.path() / "no-such-tty").string();
    save();
    SimReceiver& rx = start();
    // Until OpenPort is called there is no status text, and closing or requesting a heartbeat
    // reports false.
    EXPECT_EQ(rx.StatusText(), "");
    EXPECT_FALSE(rx.ClosePort());
    EXPECT_FALSE(rx.RequestHeartbeat());
    rx.OpenPort();
    ASSERT_TRUE(
        waitUntil([&] { return rx.StatusText().starts_with("Erro ao abrir porta serial. ("); }));
    for (int i = 0; i < 3; ++i) rx.AddEvent(record("1234", "113" + std::to_string(i), "1405"), 7);
    // Each event is stored on disk even though the port cannot open.
    EXPECT_EQ(eveFiles(), 3u);
    EXPECT_EQ(sim_.FrameCount(), 0u);

    // The port setting is restored and saved, because OpenPort reads the settings again from the
    // file.
    cfg_->serial.Porta = link_;
    save();
    rx.OpenPort();
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    EXPECT_TRUE(waitUntil([] { return eveFiles() == 0; }));  // deleted in batches
    EXPECT_EQ(MonitorSimulator::DistinctInOrder(sim_.Frames()),
              (std::vector<std::string>{mcdi("1234", "1130", "1405"), mcdi("1234", "1131", "1405"),
                                        mcdi("1234", "1132", "1405")}));
    EXPECT_EQ(rx.StatusText(), "Serial pronta e ativada.");
}

// Line settings this platform cannot give are refused at open, like a missing device.
TEST_F(MonitorTest, UnsupportedLineSettingsAreReportedAsAPortThatCannotOpen) {
    // The Serial tests refuse parada 1 (one and a half stop bits) with any data size, and dados 0.
    // Each case here must give the same status as a missing device.
    const struct { int parada, dados; } cases[] = {{1, 4}, {1, 1}, {0, 0}};
    for (const auto& k : cases) {
        cfg_->serial.Parada = k.parada;
        cfg_->serial.Dados = k.dados;
        save();
        SimReceiver& rx = start();
        rx.OpenPort();
        EXPECT_TRUE(waitUntil([&] {
            return rx.StatusText().starts_with("Erro ao abrir porta serial. (");
        })) << k.parada
            << " " << k.dados;
        // Dropped before the next iteration, so the next receiver is not built while this one
        // still holds the line.
        rx_.reset();
    }
}

TEST_F(MonitorTest, ClosePortAndStopThread) {
    SimReceiver& rx = startOpen();
    EXPECT_TRUE(rx.ClosePort());
    // After ClosePort the status text is empty and the state is Closed.
    EXPECT_EQ(rx.PortStateValue(), SimReceiver::Closed);
    EXPECT_EQ(rx.StatusText(), "");
    // Closed: events wait, nothing goes out.
    rx.AddEvent(record("1234", "1130", "1405"), 1);
    EXPECT_EQ(rx.Buffer().PendingCount(), 1u);
    rx.OpenPort();
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    // StopThread leaves the state Finished, and its own status text.
    rx.StopThread();
    EXPECT_EQ(rx.PortStateValue(), SimReceiver::Finished);
    EXPECT_EQ(rx.StatusText(), "Finalizando Receiver...");
}

TEST_F(MonitorTest, RecordNotStartingWithZeptLeavesNoTrace) {
    // Counts the records fanned out. A record that is refused must never reach it.
    struct FakeSync : MonitoringSync {
        void SetEventSink(EventSink*) override {}
        void FanOutEvent(std::string_view, std::int32_t) override { ++fanned; }
        std::unique_ptr<ForwardingLink> CreateForwardingLink(const std::string&,
                                                             const std::string&) override {
            return nullptr;
        }
        int fanned = 0;
    } sync;
    // Logging is on here, so that the check below can find no log file was made.
    cfg_->arquivolog.Enabled = true;
    cfg_->arquivolog.path = "log.txt";
    save();
    SimReceiver& rx = startOpen(&sync);
    rx.TakeChanged();
    // A wrong fifth letter, a missing '!', and an empty text: all three are rejected before
    // anything is stored, logged or sent.
    EXPECT_FALSE(rx.AddEvent("!ZEPX121114051234113001005", 1));
    EXPECT_FALSE(rx.AddEvent("ZEPT121114051234113001005", 1));
    EXPECT_FALSE(rx.AddEvent("", 1));
    // Rejected records leave the changed flag untouched. It was cleared just after the port
    // opened.
    EXPECT_FALSE(rx.TakeChanged());
    EXPECT_EQ(rx.Buffer().PendingCount(), 0u);
    EXPECT_EQ(eveFiles(), 0u);
    EXPECT_EQ(sync.fanned, 0);
    for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find("log.txt"), std::string::npos);
    EXPECT_EQ(sim_.FrameCount(), 0u);
    rx_.reset();  // before the fake sync service goes
}

// With a limit of 2 hours, an event exactly 120 minutes away from now, before or after, is still
// current, and 121 minutes is old.
TEST(MonitorFilter, OldEventsAroundTheLimitAndAcrossTheYear) {
    LocalTime now;
    now.year = 2026;
    now.month = 12;
    now.day = 11;
    now.hour = 14;
    now.minute = 6;
    struct Case {
        std::string mmddhhmm;
        bool old;
    } cases[] = {
        {"12111205", true},                        // 121 minutes before
        {"12111206", false},                       // 120 minutes before
        {"12111606", false},                       // 120 minutes ahead
        {"12111607", true},                        // 121 minutes ahead
        {"12101406", true},                        // yesterday
        {"03011405", true},  {"ab111405", false},  // no date to judge by: kept
        {"13111405", false},
    };
    for (const auto& c : cases) {
        // Text that gives no valid date, such as "ab" or month 13, is never judged old. 1 March
        // against 11 December is.
        EXPECT_EQ(SimReceiver::IsOldEvent("!ZEPT" + c.mmddhhmm + "1234113001005", now, 2), c.old)
            << c.mmddhhmm;
    }
    // 31 December 23:50 received on 1 January 00:10: the year is not considered.
    LocalTime newYear = now;
    newYear.year = 2027;
    newYear.month = 1;
    newYear.day = 1;
    newYear.hour = 0;
    newYear.minute = 10;
    // These two times are only 20 minutes apart, but the event is judged old.
    EXPECT_TRUE(SimReceiver::IsOldEvent("!ZEPT12312350123411300100", newYear, 2));
    EXPECT_FALSE(SimReceiver::IsOldEvent("!ZEPT01010010123411300100", newYear, 2));
    // February is always 28 days: 28 February 23:00 against 1 March 00:30 is 90 minutes.
    LocalTime march = newYear;
    march.month = 3;
    march.day = 1;
    march.hour = 0;
    march.minute = 30;
    // 23:00 on 28 February to 00:30 on 1 March is 90 minutes, under the limit of 120.
    EXPECT_FALSE(SimReceiver::IsOldEvent("!ZEPT02282300123411300100", march, 2));
}

TEST_F(MonitorTest, OldEventsAreLoggedButNotStored) {
    struct FakeSync : MonitoringSync {
        void SetEventSink(EventSink*) override {}
        // Keeps every record fanned out, so the test can show that old events are still passed on.
        void FanOutEvent(std::string_view r, std::int32_t) override { records.emplace_back(r); }
        std::unique_ptr<ForwardingLink> CreateForwardingLink(const std::string&,
                                                             const std::string&) override {
            return nullptr;
        }
        std::vector<std::string> records;
    } sync;
    fs::create_directory("logs");
    // The old-event check is on, with its limit set to 2 hours.
    cfg_->avisos.ChkEventosAntigos = true;
    cfg_->avisos.TempEventosAntigos = 2;
    cfg_->arquivolog.Enabled = true;
    // A backslash path: the daily log lands in the logs folder made above.
    cfg_->arquivolog.path = "logs\\eventos.log";
    save();
    SimReceiver& rx = start(&sync);  // port closed: stored events stay pending
    // At 14:06 this one is 121 minutes before the clock.
    EXPECT_TRUE(rx.AddEvent(record("1234", "1130", "1205"), 1));  // 121 minutes old
    EXPECT_TRUE(rx.AddEvent(record("1234", "1131", "1206"), 1));  // 120 minutes old
    EXPECT_TRUE(rx.AddEvent(record("1234", "1132", "1607"), 1));  // 121 minutes ahead
    // The clock moves to 00:10 on 1 January 2027. The event that follows, from 23:50 on 31
    // December, is old because the year is not considered.
    clock_.setLocal(2027, 1, 1, 0, 10, 0);
    EXPECT_TRUE(rx.AddEvent(record("1234", "1133", "2350", "1231"), 1));

    std::vector<OneEvent> all;
    rx.Buffer().Snapshot(all);
    // Only the event exactly 120 minutes old is stored. The other three were judged old and kept
    // out of the buffer.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].text.substr(16, 4), "1131");
    // All four records, old or not, were fanned out.
    EXPECT_EQ(sync.records.size(), 4u);

    std::string dec = test::readFile("logs/11Dec26_eventos.log");
    std::string jan = test::readFile("logs/01Jan27_eventos.log");
    // Every event is logged in the file of the day on which it was received: three lines on 11
    // December, one on 1 January.
    EXPECT_EQ(dec.size(), 3 * eventlog::kLineLength);
    EXPECT_EQ(jan.size(), eventlog::kLineLength);
    EXPECT_EQ(dec.substr(0, eventlog::kLineLength),
              "5011 0001 181234113001005 11/12/2026 14:06:07 11/12 12:05\r\n");
    EXPECT_EQ(jan, "5011 0001 181234113301005 01/01/2027 00:10:00 31/12 23:50\r\n");
    rx_.reset();  // before the fake sync service goes
}

TEST(MonitorLog, DailyLogName) {
    LocalTime d;
    d.year = 2026;
    d.month = 12;
    d.day = 1;
    // The date goes in front of the file name as ddMonyy_.
    EXPECT_EQ(SimReceiver::DailyLogName("logeventos.log", d), "01Dec26_logeventos.log");
    // Backslashes become '/' and the prefix goes on the last part only.
    EXPECT_EQ(SimReceiver::DailyLogName("c:\\KORVEX\\Log\\logeventos.log", d),
              "c:/KORVEX/Log/01Dec26_logeventos.log");
    EXPECT_EQ(SimReceiver::DailyLogName("/var/log/a\\b.log", d), "/var/log/a/01Dec26_b.log");
    d.month = 2;
    d.year = 2009;
    // A path ending in '/' has an empty file name, so only the prefix is added.
    EXPECT_EQ(SimReceiver::DailyLogName("x/", d), "x/01Feb09_");
}

// Another process holding the day's log locked must not stall event intake (AddEvent runs
// on the engine's thread): the line is skipped, the event itself is stored.
TEST_F(MonitorTest, LockedLogFileIsSkippedWithoutWaiting) {
    cfg_->arquivolog.Enabled = true;
    cfg_->arquivolog.path = "eventos.log";
    save();
    SimReceiver& rx = start();
    const std::string log = "11Dec26_eventos.log";
    // Another open file holds an exclusive flock on the log for the fixture's day.
    int holder = ::open(log.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    std::atomic<bool> added{false};
    std::thread intake([&] {
        rx.AddEvent(record("1234", "1130", "1405"), 1);
        added = true;
    });
    // waitUntil returns true only if AddEvent came back while the lock was still held.
    const bool returned = waitUntil([&] { return added.load(); });
    ::flock(holder, LOCK_UN);
    ::close(holder);
    intake.join();
    EXPECT_TRUE(returned);
    // The skipped line is not written later: the file stays empty after the lock is released.
    EXPECT_EQ(test::readFile(log), "");
    EXPECT_EQ(rx.Buffer().PendingCount(), 1u);
    rx.AddEvent(record("1234", "1131", "1406"), 1);
    // Exactly one line, from the second event, now that the lock is gone.
    EXPECT_EQ(test::readFile(log).size(), eventlog::kLineLength);
}

// The log's folder is made by the first line that finds it missing.
TEST_F(MonitorTest, MissingLogFolderIsMade) {
    cfg_->arquivolog.Enabled = true;
    cfg_->arquivolog.path = "missing-folder/eventos.log";
    save();
    SimReceiver& rx = startOpen();
    EXPECT_TRUE(rx.AddEvent(record("1234", "1130", "1405"), 1));
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    // The first line written makes the missing folder and then goes into that day's log.
    EXPECT_EQ(test::readFile("missing-folder/11Dec26_eventos.log").size(), eventlog::kLineLength);
}

TEST_F(MonitorTest, ForwardingLinkInsteadOfTheSerialLine) {
    struct Link : ForwardingLink {
        // Writes into a vector the test owns, so what was sent is still readable after the link is
        // destroyed.
        explicit Link(std::vector<std::string>* s) : sent(s) {}
        bool SendEvent(std::string_view line) override {
            // The first send fails once, so delivery must try again.
            if (fail > 0) {
                --fail;
                return false;
            }
            sent->emplace_back(line);
            return true;
        }
        std::vector<std::string>* sent;
        int fail = 1;
    };
    struct FakeSync : MonitoringSync {
        void SetEventSink(EventSink* s) override { sink = s; }
        void FanOutEvent(std::string_view, std::int32_t) override {}
        std::unique_ptr<ForwardingLink> CreateForwardingLink(const std::string& h,
                                                             const std::string& p) override {
            host = h + ":" + p;
            return std::make_unique<Link>(&sent);
        }
        EventSink* sink = nullptr;
        std::string host;
        std::vector<std::string> sent;
    } sync;
    // With sersync on, events go out through the forwarding link built from serialIP and
    // serialTCPPort, and not over the serial line.
    cfg_->serial.sersync = true;
    cfg_->serial.serialIP = "10.0.0.9";
    cfg_->serial.serialTCPPort = "4001";
    save();
    {
        SimReceiver& rx = startOpen(&sync);
        // The receiver registers itself as the sink when its port opens.
        EXPECT_EQ(sync.sink, &rx);
        EXPECT_EQ(sync.host, "10.0.0.9:4001");
        // A forwarded event comes back in through the sink.
        EXPECT_TRUE(sync.sink->AddEvent(record("1234", "1130", "1405"), 0x1234));
        rx.AddEvent(record("1234", "1131", "1405"), 0x1234);
        ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
        // Two lines after one failed send shows that the failed event was sent again and not lost.
        ASSERT_EQ(sync.sent.size(), 2u);
        EXPECT_EQ(sync.sent[0].substr(0, 25), "5011 1234 181234113001005");
        EXPECT_EQ(sync.sent[1].substr(0, 25), "5011 1234 181234113101005");
        ASSERT_TRUE(idle());
        EXPECT_TRUE(rx.RequestHeartbeat());
        ASSERT_TRUE(idle());
        EXPECT_TRUE(rx.ClosePort());
    }
    rx_.reset();
    // Destroying the receiver takes it off as the sink, setting the sink back to null.
    EXPECT_EQ(sync.sink, nullptr);
    EXPECT_EQ(sim_.FrameCount(), 0u);  // the serial line was never used
}

TEST_F(MonitorTest, ClosePortIsNotHeldUpByAStalledMonitoringSoftware) {
    sim_.SetAnswer(MonitorSimulator::kNone);
    SimReceiver& rx = startOpen();
    rx.AddEvent(record("1234", "1130", "1405"), 1);
    ASSERT_TRUE(sim_.WaitForFrames(1, 10s));
    // ClosePort returns while the delivery thread is still waiting for an answer that never comes.
    EXPECT_TRUE(rx.ClosePort());
    EXPECT_EQ(rx.PortStateValue(), SimReceiver::Closed);
    EXPECT_EQ(rx.Buffer().PendingCount(), 1u);
    // The unacknowledged event stays pending and on disk.
    EXPECT_EQ(eveFiles(), 1u);
}

// ---- faults --------------------------------------------------------------------------------

TEST_F(MonitorTest, SilentMonitoringSoftwareLosesNothingAndDoesNotSpin) {
    sim_.SetAnswer(MonitorSimulator::kNone);
    SimReceiver& rx = startOpen();
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        std::string hhmm = "140" + std::to_string(i);
        rx.AddEvent(record("1234", "1130", hhmm), 1);
        expected.push_back(mcdi("1234", "1130", hhmm));
    }
    ASSERT_TRUE(waitUntil([&] { return rx.StatusText() == "Erro: Serial sem resposta."; }));
    double cpu0 = processCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1000ms);
    double cpu = processCpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A wait that polls without sleeping would use close to a full core over the second measured.
    EXPECT_LT(cpu, 0.5 * wall) << "the delivery thread must sleep while it waits";
    EXPECT_EQ(rx.Buffer().PendingCount(), 5u);
    EXPECT_EQ(eveFiles(), 5u);

    // It comes back after a while, answering at first only after its silence has ended.
    sim_.SilenceFor(300ms);
    sim_.SetAnswer(MonitorSimulator::kAck);
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    // Every one of the five events is delivered once, in order, after the outage.
    EXPECT_EQ(MonitorSimulator::DistinctInOrder(sim_.Frames()), expected);
    EXPECT_TRUE(waitUntil([] { return eveFiles() == 0; }));  // deleted in batches
}

TEST_F(MonitorTest, GarbageAnswersAreNotAcknowledgements) {
    SimReceiver& rx = startOpen();
    // Every frame is answered with '?', which is not an acknowledgement.
    sim_.SetAnswer('?');
    rx.AddEvent(record("1234", "1130", "1401"), 1);
    rx.AddEvent(record("1234", "1130", "1402"), 1);
    // Three frames with two events pending means the first was repeated.
    ASSERT_TRUE(sim_.WaitForFrames(3, 10s));
    EXPECT_EQ(rx.Buffer().PendingCount(), 2u);
    // The receiver reads past the leading bytes, a NAK byte among them, and takes the final 0x06
    // as the acknowledgement.
    sim_.AnswerNextWith(std::string("\x15\x00\xff", 3) + "\x06");  // junk, then the ACK
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 1; }));
    sim_.SetAnswer(MonitorSimulator::kAck);
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    EXPECT_EQ(
        MonitorSimulator::DistinctInOrder(sim_.Frames()),
        (std::vector<std::string>{mcdi("1234", "1130", "1401"), mcdi("1234", "1130", "1402")}));
}

TEST_F(MonitorTest, LineGoingAwayAndComingBackLosesNothing) {
    SimReceiver& rx = startOpen();
    std::vector<std::string> expected;
    auto add = [&](int i) {
        // Pads to two digits: i = 3 gives "1403".
        std::string hhmm = "14" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        rx.AddEvent(record("1234", "1130", hhmm), 1);
        expected.push_back(mcdi("1234", "1130", hhmm));
    };
    for (int i = 0; i < 3; ++i) add(i);
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));

    // The line goes away. The receiver's next write fails and it reports the port as unable to
    // open.
    sim_.ClosePty();
    for (int i = 3; i < 8; ++i) add(i);
    ASSERT_TRUE(
        waitUntil([&] { return rx.StatusText().starts_with("Erro ao abrir porta serial. ("); }));
    double cpu0 = processCpuSeconds();
    std::this_thread::sleep_for(300ms);
    // While the line is gone, the delivery thread must not poll hard: under 0.15 s of CPU in 300
    // ms.
    EXPECT_LT(processCpuSeconds() - cpu0, 0.15);
    // The five events added after the loss are all still on disk.
    EXPECT_EQ(eveFiles(), 5u);

    ASSERT_TRUE(sim_.ReopenPty());
    rx.OpenPort();  // what the main window does while the port cannot be opened
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    EXPECT_TRUE(waitUntil([] { return eveFiles() == 0; }));  // deleted in batches
    // The three delivered before the loss and the five added after it, each once and in order.
    EXPECT_EQ(MonitorSimulator::DistinctInOrder(sim_.Frames()), expected);
}

TEST_F(MonitorTest, LineLostWhileWaitingForAnAnswerIsReopenedLater) {
    sim_.SetAnswer(MonitorSimulator::kNone);
    SimReceiver& rx = startOpen();
    rx.AddEvent(record("1234", "1130", "1405"), 1);
    // The receiver is waiting for an answer when the line goes.
    ASSERT_TRUE(waitUntil([&] { return rx.StatusText() == "Erro: Serial sem resposta."; }));
    sim_.ClosePty();
    // The state the main window answers with a new OpenPort.
    ASSERT_TRUE(
        waitUntil([&] { return rx.StatusText().starts_with("Erro ao abrir porta serial. ("); }));
    sim_.SetAnswer(MonitorSimulator::kAck);
    ASSERT_TRUE(sim_.ReopenPty());
    rx.OpenPort();
    // The event that was waiting is delivered once on the reopened line, and the status returns to
    // ready.
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    EXPECT_EQ(MonitorSimulator::DistinctInOrder(sim_.Frames()),
              std::vector<std::string>{mcdi("1234", "1130", "1405")});
    EXPECT_EQ(rx.StatusText(), "Serial pronta e ativada.");
}

// A receiver killed while events wait delivers them after a restart, in order.
TEST(MonitorRestart, KilledProcessDeliversPendingEventsAfterRestart) {
    test::TempDir dir;
    test::ScopedCwd cwd(dir.path());
    fs::create_directory("Database");
    {
        Configuracao cfg;
        // The port can never open, so the child's events must stay on disk.
        cfg.serial.Porta = (dir.path() / "no-such-tty").string();
        cfg.salvar();
    }
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    // Fork while this process has a single thread.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFd[0]);
        Configuracao cfg;
        // Builds its settings from the file saved above.
        SimReceiver rx(cfg);
        rx.OpenPort();  // cannot open: the events wait on disk
        for (int i = 0; i < 6; ++i)
            rx.AddEvent(record("1234", "113" + std::to_string(i), "1405"), 1);
        char done = 1;
        (void)!write(pipeFd[1], &done, 1);
        // The child waits here until the SIGKILL, so no destructor or clean shutdown runs.
        for (;;) pause();
    }
    close(pipeFd[1]);
    char done = 0;
    ASSERT_EQ(read(pipeFd[0], &done, 1), 1);
    close(pipeFd[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    MonitorSimulator sim;
    std::string link = (dir.path() / "ttyMON").string();
    ASSERT_TRUE(sim.CreatePty(link));
    sim.Start();
    // Reads the saved file again, then points it at the simulator's link.
    Configuracao cfg;
    cfg.serial.Porta = link;
    cfg.serial.timeouttx = 200;
    cfg.salvar();
    {
        SimReceiver rx(cfg);
        // The new receiver finds all six events at construction, before its port opens.
        EXPECT_EQ(rx.Buffer().PendingCount(), 6u);
        rx.OpenPort();
        ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
        EXPECT_TRUE(waitUntil([] { return eveFiles() == 0; }));  // deleted in batches
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 6; ++i) expected.push_back(mcdi("1234", "113" + std::to_string(i), "1405"));
    // Delivered in the order they were added before the kill.
    EXPECT_EQ(MonitorSimulator::DistinctInOrder(sim.Frames()), expected);
    sim.Stop();
}

// The event folder's disk fills: below the reserve, module events are refused (the engine does
// not acknowledge them, the modules send them again) while the receiver's own events are still
// kept and delivered; with space back, module events are taken again by themselves.
TEST_F(MonitorTest, DiskBelowItsReserveRefusesModuleEventsUntilSpaceReturns) {
    constexpr std::uint64_t MB = 1024 * 1024;
    // A 4 MB volume mounted on the event folder. The test is skipped where one cannot be made.
    test::SmallDisk disk(fs::path("Database") / "eventos", 4 * MB);
    if (!disk.Ready()) GTEST_SKIP() << disk.Why();
    // The key is not in the template: the file has it when the operator added it.
    ASSERT_TRUE(test::addSettingLine("Configuracao.ini", "avancado", "ReservaDisco=1"));
    // Built again so that the added ReservaDisco line is read from the file.
    cfg_ = std::make_unique<Configuracao>();
    ASSERT_EQ(cfg_->avancado.ReservaDisco.load(), 1);
    SimReceiver& rx = start();
    // Leaves 1.25 MB, just above the 1 MB reserve, so only a few events fit before intake stops.
    ASSERT_TRUE(disk.FillLeaving(MB + 256 * 1024));

    int taken = 0;
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) {
        // Module events are added uncommitted and committed after each one, until the first
        // refusal. The loop stops after 1000 tries at most.
        refused = !rx.AddEventUncommitted(record("1234", "1130", "1405"), 0x1234);
        if (!refused) ++taken;
        ASSERT_TRUE(rx.CommitEvents());
    }
    ASSERT_TRUE(refused);
    EXPECT_GT(taken, 0);
    EXPECT_TRUE(rx.StorageLow());
    EXPECT_LT(rx.StorageFree(), MB);
    EXPECT_EQ(rx.StorageReserve(), MB);
    // The refused event left no file.
    EXPECT_EQ(eveFiles(), static_cast<std::size_t>(taken));  // nothing of the refused one
    // Once storage is low, later module events are refused as well.
    EXPECT_FALSE(rx.AddEventUncommitted(record("1234", "1130", "1406"), 0x1234));

    // The receiver's own events are kept and delivered as before.
    EXPECT_TRUE(rx.AddEvent(record("0000", "1AA0", "1407"), 0));
    EXPECT_EQ(rx.Buffer().PendingCount(), static_cast<std::size_t>(taken) + 1);

    disk.RemoveFiller();
    // With the filler gone, the low state clears by itself, with no call from the test.
    EXPECT_TRUE(waitUntil([&] { return !rx.StorageLow(); }));
    EXPECT_TRUE(rx.AddEventUncommitted(record("1234", "1130", "1408"), 0x1234));
    EXPECT_TRUE(rx.CommitEvents());
    EXPECT_EQ(rx.Buffer().PendingCount(), static_cast<std::size_t>(taken) + 2);
}

}  // namespace
}  // namespace korvex
