// The cluster's event stream end to end, with real processes: receivers publish every event
// to the NATS stream before their modules are acknowledged, and korvex-saida delivers the
// stream to the monitoring software on its line, acknowledging a message only after the
// monitoring software's acknowledgement.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "receiver/config/Configuracao.h"
#include "tests/cluster/NatsServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/Metrics.h"
#include "tests/support/ReceiverProcess.h"
#include "tests/support/TempDir.h"
#include "tools/modsim/ModSim.h"
#include "tools/monsim/MonitorSimulator.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using monsim::MonitorSimulator;

const std::string kBin = KORVEX_BIN_DIR;

#define SKIP_WITHOUT_NATS(bin)                                                         \
    if (bin.empty())                                                                   \
    GTEST_SKIP() << "nats-server is not installed (scripts/deps.sh installs it): the " \
                    "cluster tests cannot run"

// One NATS server, or three in a NATS cluster.
struct Nats {
    Nats(const std::string& bin, const std::filesystem::path& dir, int count) {
        if (count == 1) {
            servers.push_back(std::make_unique<test::NatsServer>(bin, dir / "n0"));
        } else {
            const std::vector<int> routes = test::freeListenPorts(count);
            for (int i = 0; i < count; ++i) {
                std::vector<int> others;
                for (int j = 0; j < count; ++j)
                    if (j != i) others.push_back(routes[static_cast<std::size_t>(j)]);
                servers.push_back(std::make_unique<test::NatsServer>(
                    bin, dir / ("n" + std::to_string(i)), "n" + std::to_string(i),
                    routes[static_cast<std::size_t>(i)], others));
            }
        }
        for (auto& s : servers) urls += (urls.empty() ? "" : ",") + s->url();
    }
    bool start() {
        for (auto& s : servers)
            if (!s->start()) return false;
        return true;
    }
    std::vector<std::unique_ptr<test::NatsServer>> servers;
    std::string urls;
};

// The stream's consumer as NATS sees it: messages handed out and not acknowledged, messages
// not yet handed out. Both -1 when it cannot be asked.
struct ConsumerState {
    long long ackPending = -1;
    long long pending = -1;
    std::string why;  // when it could not be asked
};

// Runs `ask` on a JetStream context of a fresh connection to the servers; the status of the
// first step that failed, or of `ask`.
natsStatus askJetStream(const std::string& urls, const std::function<natsStatus(jsCtx*)>& ask) {
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    std::vector<std::string> list;
    std::stringstream in(urls);
    for (std::string u; std::getline(in, u, ',');) list.push_back(u);
    std::vector<const char*> ptrs;
    for (const auto& u : list) ptrs.push_back(u.c_str());
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetServers(opts, ptrs.data(), static_cast<int>(ptrs.size()));
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 1000);
    if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
    if (s == NATS_OK) s = natsConnection_JetStream(&js, nc, nullptr);
    if (s == NATS_OK) s = ask(js);
    if (js) jsCtx_Destroy(js);
    if (nc) natsConnection_Destroy(nc);
    if (opts) natsOptions_Destroy(opts);
    return s;
}

ConsumerState consumerState(const std::string& urls) {
    ConsumerState out;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus s = askJetStream(urls, [&](jsCtx* js) {
        jsConsumerInfo* ci = nullptr;
        const natsStatus st =
            js_GetConsumerInfo(&ci, js, "KORVEX_EVENTOS", "saida", nullptr, &jerr);
        if (st == NATS_OK) {
            out.ackPending = ci->NumAckPending;
            out.pending = static_cast<long long>(ci->NumPending);
            jsConsumerInfo_Destroy(ci);
        }
        return st;
    });
    if (s != NATS_OK) out.why = std::string(natsStatus_GetText(s)) + " " + std::to_string(jerr);
    return out;
}

// The NATS server that leads the event stream (its index in `nats`), 0 when it cannot be told.
std::size_t streamLeader(const std::string& urls) {
    std::string leader;
    askJetStream(urls, [&](jsCtx* js) {
        jsStreamInfo* si = nullptr;
        const natsStatus st = js_GetStreamInfo(&si, js, "KORVEX_EVENTOS", nullptr, nullptr);
        if (st == NATS_OK) {
            if (si->Cluster && si->Cluster->Leader) leader = si->Cluster->Leader;
            jsStreamInfo_Destroy(si);
        }
        return st;
    });
    if (leader.size() == 2 && leader[0] == 'n' && leader[1] >= '0' && leader[1] <= '2')
        return static_cast<std::size_t>(leader[1] - '0');
    return 0;
}

// A receiver in the cluster: the modules' rows, its own monitoring line on a TCP port that
// nobody connects to (the events wait in its files), the [cluster] section.
std::unique_ptr<test::TestReceiver> clusterReceiver(const std::string& urls,
                                                    const std::string& name, int replicas,
                                                    const std::vector<test::ModuleRow>& rows) {
    test::TestReceiver::Setup s;
    s.rows = rows;
    s.metrics = true;
    s.monitor = test::TestReceiver::Monitor::Tcp;
    s.settings = [](Configuracao& c) { c.avisos.ChkEventosAntigos = false; };
    auto r = std::make_unique<test::TestReceiver>(s);
    const auto ini = r->dir() / "Configuracao.ini";
    std::string text = test::readFile(ini);
    text.insert(text.find("#End of File"), "[cluster]\r\nEnabled=true\r\nServidores=" + urls +
                                               "\r\nNome=" + name +
                                               "\r\nReplicas=" + std::to_string(replicas) + "\r\n");
    test::writeFile(ini, text);
    return r;
}

// Modules `first`, `first` + 1, ... (`count` of them, the table's password) at `port`.
modsim::RunConfig modulesAt(int port, int first, int count = 1) {
    modsim::RunConfig rc;
    rc.port = port;
    rc.modules = count;
    rc.firstModule = first;
    return rc;
}

// korvex-saida on a folder of its own, its line a pty where the monitoring software is
// simulated (MCDI frames, ACK 0x06, no heartbeats).
class Output {
  public:
    explicit Output(const std::string& urls) {
        EXPECT_TRUE(monitor.CreatePty()) << monitor.Error();
        monitor.Start();
        test::editSettings(dir.path(), [&](Configuracao& c) {
            c.serial.Porta.set(monitor.DevicePath());
            c.serial.Protocolo = 1;
            c.serial.timeouttx = 500;
            c.servidor.ACK = MonitorSimulator::kAck;
            c.servidor.HeartBeat = 0;
        });
        proc.options().argv = {kBin + "/korvex-saida", "--dir", dir.path().string(), "--servidores",
                               urls};
        proc.options().stderrFile = dir.path() / "stderr.log";
    }
    ~Output() { monitor.Stop(); }
    bool start() { return proc.start(); }
    std::string log() const { return test::readFile(dir.path() / "stderr.log"); }
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 30s) const {
        return test::waitUntil([&] { return log().find(text) != std::string::npos; }, limit);
    }

    test::TempDir dir;
    MonitorSimulator monitor;
    test::ChildProcess proc;
};

// The event a test module sends as its number `n`: partition and zone carry the number.
std::string payloadOf(int module, int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "0000001011200%04X1130%02d%03d", module & 0xFFFF, n / 1000 % 100,
                  n % 1000);
    return buf;
}

// "ACCOUNT n" of an MCDI frame of a module's event ("12:00  01/01  01 00A1 18 E130 00 001\r"),
// or empty.
std::string eventOfFrame(const std::string& frame) {
    std::istringstream in(frame);
    std::vector<std::string> t;
    for (std::string w; in >> w;) t.push_back(w);
    if (t.size() != 8 || t[4] != "18" || t[5] != "E130") return {};
    return t[3] + " " + std::to_string(std::stoi(t[6]) * 1000 + std::stoi(t[7]));
}

// Every module event delivered by the outputs, in the order their frames arrived (a frame
// sent again after a missing acknowledgement counted once).
std::vector<std::string> deliveredEvents(const std::vector<const MonitorSimulator*>& monitors) {
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> all;
    for (const auto* m : monitors) {
        const auto frames = m->Frames();
        std::string last;
        for (const auto& f : frames) {
            const std::string e = eventOfFrame(f.bytes);
            if (e.empty() || e == last) continue;
            last = e;
            all.emplace_back(f.firstByte, e);
        }
    }
    std::sort(all.begin(), all.end());
    std::vector<std::string> out;
    for (auto& [t, e] : all) out.push_back(e);
    return out;
}

std::string idText(int module) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", module & 0xFFFF);
    return buf;
}

// Modules that behave as real ones do with their events: one at a time, the next only after
// "1RCV"; the same event again when no acknowledgement came within 8 s (longer than a
// receiver's bound on the stream, so a late acknowledgement cannot be taken for the next
// event's) or when the module has logged in again (at another receiver, say).
class EventDriver {
  public:
    // `gap`: the least time between an acknowledgement and the module's next event.
    EventDriver(std::vector<modsim::ModSim*> sims, int modulesPerSim, int firstModule,
                int eventsEach, std::chrono::milliseconds gap = 0ms)
        : sims_(std::move(sims)), perSim_(modulesPerSim), eventsEach_(eventsEach), gap_(gap) {
        for (std::size_t s = 0; s < sims_.size(); ++s) {
            for (int i = 0; i < perSim_; ++i) {
                State st;
                st.module = firstModule + static_cast<int>(s) * perSim_ + i;
                states_.push_back(st);
            }
            sims_[s]->onMessage = [this, s](int index, const modsim::EngineMessage& m) {
                std::lock_guard lk(mu_);
                State& st = states_[s * static_cast<std::size_t>(perSim_) +
                                    static_cast<std::size_t>(index)];
                if (m.head() == "1RCV" && st.outstanding) {
                    st.outstanding = false;
                    st.ackedAt = std::chrono::steady_clock::now();
                    st.acked.insert(st.next);
                    ++st.next;
                } else if (m.head() == "7TME" && st.outstanding) {
                    st.resendNow = true;
                }
            };
        }
    }

    // Sends what is due; true when every module's events are all acknowledged.
    bool step() {
        std::vector<std::tuple<std::size_t, int, std::string>> sends;
        bool done = true;
        {
            std::lock_guard lk(mu_);
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t k = 0; k < states_.size(); ++k) {
                State& st = states_[k];
                if (st.next >= eventsEach_) continue;
                done = false;
                if (st.outstanding && !st.resendNow && now - st.sentAt < 8s) continue;
                if (!st.outstanding && now - st.ackedAt < gap_) continue;
                if (st.outstanding)
                    ++st.sends[st.next];
                else
                    st.sends[st.next] = 1;
                st.outstanding = true;
                st.resendNow = false;
                st.sentAt = now;
                sends.emplace_back(k, st.next, payloadOf(st.module, st.next));
            }
        }
        for (auto& [k, n, payload] : sends)
            sims_[k / static_cast<std::size_t>(perSim_)]->sendEvent(
                static_cast<int>(k % static_cast<std::size_t>(perSim_)), payload);
        return done;
    }
    // Acknowledged events over all modules.
    std::size_t acked() const {
        std::lock_guard lk(mu_);
        std::size_t n = 0;
        for (const auto& st : states_) n += st.acked.size();
        return n;
    }
    // Every event as "ACCOUNT n", with how many times it was sent.
    std::map<std::string, int> sent() const {
        std::lock_guard lk(mu_);
        std::map<std::string, int> out;
        for (const auto& st : states_)
            for (auto [n, times] : st.sends)
                out[idText(st.module) + " " + std::to_string(n)] = times;
        return out;
    }

  private:
    struct State {
        int module = 0;
        int next = 0;
        bool outstanding = false;
        bool resendNow = false;
        std::chrono::steady_clock::time_point sentAt{};
        std::chrono::steady_clock::time_point ackedAt{};
        std::set<int> acked;
        std::map<int, int> sends;
    };
    std::vector<modsim::ModSim*> sims_;
    int perSim_;
    int eventsEach_;
    std::chrono::milliseconds gap_;
    mutable std::mutex mu_;
    std::vector<State> states_;
};

// Runs the driver until every event is acknowledged, calling `during` with the count of
// acknowledged events at each step; false on time-out.
bool driveAll(EventDriver& d, const std::function<void(std::size_t)>& during,
              std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (d.step()) return true;
        during(d.acked());
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// What the outputs delivered against what the modules sent: every event there; an event more
// than once only when its module sent it more than once (it was never acknowledged the first
// time); each module's events in the order it sent them (by their last deliveries).
void expectDeliveredOnce(const std::map<std::string, int>& sent,
                         const std::vector<std::string>& delivered) {
    std::map<std::string, int> times;
    for (const auto& e : delivered) ++times[e];
    for (const auto& [e, n] : sent) {
        EXPECT_GE(times[e], 1) << e << " was not delivered";
        if (times[e] > 1) {
            EXPECT_GT(n, 1) << e << " delivered " << times[e] << " times";
        }
    }
    // The order of each event's last delivery: an event handed out again after an output died
    // with it must still come before its module's later events.
    std::map<std::string, std::size_t> lastAt;
    for (std::size_t i = 0; i < delivered.size(); ++i) lastAt[delivered[i]] = i;
    std::vector<std::pair<std::size_t, std::string>> byLast;
    for (const auto& [e, at] : lastAt) byLast.emplace_back(at, e);
    std::sort(byLast.begin(), byLast.end());
    std::map<std::string, int> lastOf;
    for (const auto& [at, e] : byLast) {
        const std::string account = e.substr(0, 4);
        const int n = std::stoi(e.substr(5));
        auto it = lastOf.find(account);
        if (it != lastOf.end()) {
            EXPECT_GT(n, it->second) << e << " out of order";
        }
        lastOf[account] = n;
    }
}

bool waitAllDelivered(const std::map<std::string, int>& sent,
                      const std::vector<const MonitorSimulator*>& monitors,
                      std::chrono::seconds limit) {
    return test::waitUntil(
        [&] {
            const auto d = deliveredEvents(monitors);
            const std::set<std::string> got(d.begin(), d.end());
            for (const auto& [e, n] : sent)
                if (!got.count(e)) return false;
            return true;
        },
        limit);
}

}  // namespace

// One receiver, one output: a module's event is on the output's line as the MCDI frame; the
// stream's message stays unacknowledged while the monitoring software does not answer, and
// goes once the ACK byte came. With NATS stopped the module is not acknowledged, and both say
// it; with NATS back the event sent again is acknowledged and delivered.
TEST(ClusterEventStream, EventReachesTheOutputsLineAndIsAcknowledgedAfterTheAck) {
    const std::string bin = test::natsServerBinary();
    SKIP_WITHOUT_NATS(bin);
    test::TempDir natsDir;
    Nats nats(bin, natsDir.path(), 1);
    ASSERT_TRUE(nats.start());
    auto rx = clusterReceiver(nats.urls, "recA", 1, {{"00A1", 0, "1234", 0}});
    ASSERT_TRUE(rx->start());
    ASSERT_TRUE(rx->waitForLog("Cluster: ligado ao fluxo de eventos")) << rx->stderrText();
    Output out(nats.urls);
    out.monitor.SetAnswer(MonitorSimulator::kNone);
    ASSERT_TRUE(out.start());
    ASSERT_TRUE(out.waitForLog("Cluster: ligado ao fluxo de eventos")) << out.log();

    modsim::ModSim m(modulesAt(rx->modulePort, 0xA1));
    m.start();
    ASSERT_TRUE(m.waitLoggedIn(1, 30s)) << rx->stderrText();
    m.sendEvent(0, payloadOf(0xA1, 1));
    ASSERT_TRUE(m.waitFor([](const modsim::RunStats& st) { return st.eventsAcked == 1; }, 30s))
        << rx->stderrText();
    // Without an answer the frame is sent again and again; the message is not acknowledged.
    // (The receiver's own start event may come first: the outputs deliver in the stream's
    // order, so the module's frame comes once the monitoring software answers.)
    ASSERT_TRUE(out.monitor.WaitForFrames(3, 30s)) << out.log();
    const ConsumerState held = consumerState(nats.urls);
    EXPECT_GE(held.ackPending, 1);
    out.monitor.SetAnswer(MonitorSimulator::kAck);
    const std::vector<const MonitorSimulator*> mons = {&out.monitor};
    ASSERT_TRUE(test::waitUntil([&] {
        const auto d = deliveredEvents(mons);
        return std::find(d.begin(), d.end(), "00A1 1") != d.end();
    })) << out.log();
    EXPECT_TRUE(test::waitUntil([&] {
        const ConsumerState s = consumerState(nats.urls);
        return s.ackPending == 0 && s.pending == 0;
    }));
    EXPECT_NE(out.monitor.Frames().back().bytes.find("00A1 18 E130 00 001\r"), std::string::npos)
        << MonitorSimulator::Printable(out.monitor.Frames().back().bytes);

    // NATS stops: the next event is not acknowledged to the module, and that is said.
    nats.servers[0]->kill9();
    m.sendEvent(0, payloadOf(0xA1, 2));
    ASSERT_TRUE(
        rx->waitForLog("os eventos dos m\xC3\xB3"
                       "dulos n\xC3\xA3o s\xC3\xA3o confirmados"))
        << rx->stderrText();
    EXPECT_EQ(m.stats().eventsAcked, 1);
    EXPECT_TRUE(
        out.waitForLog("NATS inacess\xC3\xADvel para a sa\xC3\xAD"
                       "da"))
        << out.log();
    // NATS back: the module sends the event again; it is acknowledged and delivered.
    ASSERT_TRUE(nats.servers[0]->start());
    ASSERT_TRUE(rx->waitForLog("Cluster: NATS de volta ao fluxo de eventos")) << rx->stderrText();
    m.resendEvent(0);
    ASSERT_TRUE(m.waitFor([](const modsim::RunStats& st) { return st.eventsAcked == 2; }, 30s))
        << rx->stderrText();
    EXPECT_TRUE(rx->waitForLog("confirma de novo")) << rx->stderrText();
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const auto d = deliveredEvents(mons);
            return std::find(d.begin(), d.end(), "00A1 2") != d.end();
        },
        30s))
        << out.log();
    m.stop();
}

// Two outputs on the one consumer: one delivers at a time; the one delivering is killed, the
// other goes on. Every event is delivered, each module's in order, and an event twice only
// when it was the one in the killed output's hands.
TEST(ClusterEventStream, TwoOutputsOneKilledNothingLostOrderKept) {
    const std::string bin = test::natsServerBinary();
    SKIP_WITHOUT_NATS(bin);
    test::TempDir natsDir;
    Nats nats(bin, natsDir.path(), 1);
    ASSERT_TRUE(nats.start());
    auto rx =
        clusterReceiver(nats.urls, "recA", 1, {{"00A1", 0, "1234", 0}, {"00A2", 0, "1234", 0}});
    ASSERT_TRUE(rx->start());
    ASSERT_TRUE(rx->waitForLog("Cluster: ligado ao fluxo de eventos")) << rx->stderrText();
    Output a(nats.urls), b(nats.urls);
    // The monitoring software takes a while per event, so that an output is caught delivering.
    a.monitor.SetDelay(300ms);
    b.monitor.SetDelay(300ms);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());

    modsim::ModSim m(modulesAt(rx->modulePort, 0xA1, 2));
    m.start();
    ASSERT_TRUE(m.waitLoggedIn(2, 30s)) << rx->stderrText();
    // The events come in while the outputs deliver, so that both would be handed some if both
    // delivered.
    EventDriver driver({&m}, 2, 0xA1, 15, 100ms);
    ASSERT_TRUE(driveAll(
        driver, [](std::size_t) {}, 120s))
        << rx->stderrText();
    // The modules were acknowledged long before the monitoring software took it all: the
    // outputs are delivering. The one whose line has a frame not yet answered holds a message:
    // it is killed before the answer, so that message was never acknowledged.
    const std::vector<const MonitorSimulator*> mons = {&a.monitor, &b.monitor};
    ASSERT_TRUE(test::waitUntil([&] { return deliveredEvents(mons).size() >= 8; }, 60s))
        << a.log() << b.log();
    Output* killed = nullptr;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            for (Output* o : {&a, &b}) {
                if (o->monitor.FrameCount() > o->monitor.AnswersSent()) {
                    o->proc.kill9();
                    killed = o;
                    return true;
                }
            }
            return false;
        },
        30s));
    Output* survivor = killed == &a ? &b : &a;
    const auto sent = driver.sent();
    ASSERT_TRUE(waitAllDelivered(sent, mons, 60s)) << survivor->log();
    // The message the killed output held comes to the survivor too, once the consumer's wait
    // for its acknowledgement is over: the stream is empty only then.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const ConsumerState st = consumerState(nats.urls);
            return st.ackPending == 0 && st.pending == 0;
        },
        60s))
        << survivor->log();
    const auto delivered = deliveredEvents(mons);
    std::map<std::string, int> times;
    for (const auto& e : delivered) ++times[e];
    int twice = 0;
    for (const auto& [e, n] : times) twice += n > 1 ? 1 : 0;
    EXPECT_LE(twice, 1) << "only the event in the killed output's hands may come again";
    std::map<std::string, int> once = sent;
    for (auto& [e, n] : once) n = std::max(n, times[e]);  // the one allowed twice
    expectDeliveredOnce(once, delivered);
    m.stop();
}

// The storm: three NATS servers in a cluster (stream of three replicas), two receivers, two
// outputs; the modules know both receivers. One receiver is killed during the storm, then the
// NATS server that leads the stream. Every event acknowledged to a module is delivered; an event
// twice only when its module had to send it again; each module's events in order. The dead
// receiver's modules that come back elsewhere within their TIMEOUT raise no off-line event; the
// two that do not come back get theirs once, delivered by the outputs.
TEST(ClusterEventStream, StormKillOneReceiverThenOneNatsServer) {
    const std::string bin = test::natsServerBinary();
    SKIP_WITHOUT_NATS(bin);
    test::TempDir natsDir;
    Nats nats(bin, natsDir.path(), 3);
    ASSERT_TRUE(nats.start());
    constexpr int kModules = 16;
    // The storm's modules come back within their TIMEOUT; two more, at the receiver that dies,
    // do not (their TIMEOUT is short).
    constexpr int kMoversTimeout = 10;
    std::vector<test::ModuleRow> rows;
    for (int i = 0; i < kModules; ++i)
        rows.push_back({idText(0x100 + i), 0, "1234", kMoversTimeout});
    rows.push_back({"0200", 0, "1234", 4});
    rows.push_back({"0201", 0, "1234", 4});
    auto ra = clusterReceiver(nats.urls, "recA", 3, rows);
    auto rb = clusterReceiver(nats.urls, "recB", 3, rows);
    ASSERT_TRUE(ra->start());
    ASSERT_TRUE(rb->start());
    // The NATS cluster elects its JetStream leader first: a while.
    ASSERT_TRUE(ra->waitForLog("Cluster: ligado ao fluxo de eventos", 1, 90s)) << ra->stderrText();
    ASSERT_TRUE(rb->waitForLog("Cluster: ligado ao fluxo de eventos", 1, 90s)) << rb->stderrText();
    Output oa(nats.urls), ob(nats.urls);
    ASSERT_TRUE(oa.start());
    ASSERT_TRUE(ob.start());

    // Half the modules begin at each receiver; each knows the other's port too.
    auto config = [&](int port, int other, int first) {
        modsim::RunConfig rc = modulesAt(port, first, kModules / 2);
        rc.otherPorts = {other};
        rc.reconnect = true;
        rc.reconnectFirst = 200ms;
        rc.reconnectMax = 1000ms;
        return rc;
    };
    modsim::ModSim ma(config(ra->modulePort, rb->modulePort, 0x100));
    modsim::ModSim mb(config(rb->modulePort, ra->modulePort, 0x100 + kModules / 2));
    EventDriver driver({&ma, &mb}, kModules / 2, 0x100, 40);
    modsim::ModSim gone(modulesAt(ra->modulePort, 0x200, 2));
    gone.start();
    ASSERT_TRUE(gone.waitLoggedIn(2, 60s)) << ra->stderrText();
    ma.start();
    mb.start();
    ASSERT_TRUE(ma.waitLoggedIn(kModules / 2, 60s)) << ra->stderrText();
    ASSERT_TRUE(mb.waitLoggedIn(kModules / 2, 60s)) << rb->stderrText();
    const std::size_t total = kModules * 40;
    bool receiverKilled = false, natsKilled = false;
    std::chrono::steady_clock::time_point killedAt{};
    ASSERT_TRUE(driveAll(
        driver,
        [&](std::size_t acked) {
            if (!receiverKilled && acked >= total / 4) {
                ra->kill9();
                receiverKilled = true;
                killedAt = std::chrono::steady_clock::now();
            } else if (receiverKilled && !natsKilled && acked >= total / 2) {
                // The server that leads the stream: publishes in flight go with it, and the
                // stream elects another leader meanwhile.
                nats.servers[streamLeader(nats.urls)]->kill9();
                natsKilled = true;
            }
        },
        240s))
        << rb->stderrText();
    ASSERT_TRUE(natsKilled);
    const auto sent = driver.sent();
    const std::vector<const MonitorSimulator*> mons = {&oa.monitor, &ob.monitor};
    ASSERT_TRUE(waitAllDelivered(sent, mons, 120s)) << oa.log() << ob.log();
    ConsumerState st;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            st = consumerState(nats.urls);
            return st.ackPending == 0 && st.pending == 0;
        },
        60s))
        << st.ackPending << " " << st.pending << " " << st.why << "\n"
        << oa.log() << ob.log();
    expectDeliveredOnce(sent, deliveredEvents(mons));

    // Off-line events, raised by the cluster and delivered by the outputs: once for each
    // module that did not come back, none for those that came back within their TIMEOUT.
    auto offline = [&](const std::string& id) {
        int n = 0;
        for (const auto* mon : mons)
            for (const auto& f : mon->Frames())
                if (f.bytes.find(" " + id + " ") != std::string::npos &&
                    f.bytes.find("EAA6") != std::string::npos)
                    ++n;
        return n;
    };
    ASSERT_TRUE(test::waitUntil([&] { return offline("0200") >= 1 && offline("0201") >= 1; }, 90s))
        << rb->stderrText();
    // Every module of the dead receiver settled at the survivor, the movers' TIMEOUT over since
    // the death, and the stream drained again: any off-line event raised is delivered by now.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return std::chrono::steady_clock::now() - killedAt >
                       std::chrono::seconds(kMoversTimeout + 2) &&
                   test::metric(rb->metricsPort, "korvex_cluster_offline_pending") == 0;
        },
        90s));
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const ConsumerState c = consumerState(nats.urls);
            return c.ackPending == 0 && c.pending == 0;
        },
        60s));
    EXPECT_EQ(offline("0200"), 1);
    EXPECT_EQ(offline("0201"), 1);
    for (int i = 0; i < kModules; ++i)
        EXPECT_EQ(offline(idText(0x100 + i)), 0) << idText(0x100 + i);
    if (HasFailure()) {
        std::string frames;
        for (const auto* mon : mons) {
            frames += "-- line\n";
            for (const auto& f : mon->Frames())
                frames += MonitorSimulator::Printable(f.bytes) + "\n";
        }
        ADD_FAILURE() << oa.log() << ob.log() << frames;
    }
    ma.stop();
    mb.stop();
    gone.stop();
}

}  // namespace korvex
