/*
 * Drives ZEPTProtocol sessions end to end against a Controle, with ModuleLink playing the module.
 * A Session puts ModuleLink-encoded frames into the protocol's input buffer and polls. It then
 * flushes held events with commitEvents as the listener does at the end of a pass, and hands the
 * output to ModuleLink to decode the engine's messages. Host callbacks record into the global
 * Host, which SetUp resets along with the clock and callback registrations; ManualClock drives
 * every timer. The tests cover the greeting, sequence numbers, identification, cipher requests,
 * login states, refusals and back-off, acknowledgements that depend on storage, commands and
 * answers, bundles, timers and malformed input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/util/Files.h"
#include "engine/Controle.h"
#include "engine/ZEPTProtocol.h"
#include "tests/support/TempDir.h"
#include "tools/modsim/ModuleLink.h"

using namespace korvex::engine;
using korvex::modsim::EngineMessage;
using korvex::modsim::ModuleLink;

namespace {

struct Host {
    std::vector<std::pair<std::string, int>> events;
    std::vector<std::pair<int, int>> states;
    std::vector<std::pair<int, int>> stores;
    std::vector<std::tuple<int, int, std::string>> errors;
    std::vector<std::pair<std::vector<std::uint8_t>, int>> answers;
    // The stored password returned by onLookup; tests change it to 0 to get a new password issued.
    int password = 1234;
    int barrierCalls = 0;
    int barrierResult = 0;  // 0 stored, other values refuse; -1 raises
};
Host host;

// Counts each barrier call so tests can see how many flushes ran.
int32_t onBarrier() {
    ++host.barrierCalls;
    if (host.barrierResult == -1) throw std::runtime_error("disk full");
    return host.barrierResult;
}
void onEventThrows(const char*, int32_t) {
    throw std::runtime_error("cannot store");
}

void onEvent(const char* e, int32_t m) {
    host.events.emplace_back(e, m);
}
void onState(int32_t m, int32_t s) {
    host.states.emplace_back(m, s);
}
int32_t onStore(int32_t m, int32_t p) {
    host.stores.emplace_back(m, p);
    return 0;
}
int32_t onLookup(int32_t) {
    return host.password;
}
void onError(int32_t k, int32_t m, const char* t) {
    host.errors.emplace_back(k, m, t);
}
int32_t onAnswer(const uint8_t* r, int32_t m) {
    std::size_t n = r[1] <= 10 ? r[0] + 2u : r[0] + r[2] * 256u + 3u;
    host.answers.emplace_back(std::vector<std::uint8_t>(r, r + n), m);
    return 0;
}

// One module session driven over its buffers, with the module's side played by ModuleLink.
struct Session {
    Session(Controle& c, korvex::ManualClock& clk, int socket, int silence = 0)
        : clock(clk), ctl(c) {
        // The session is given the socket number, the controller, a silence limit (0 unless a test
        // sets one) and the shared clock.
        s = std::make_unique<ZEPTProtocol>(socket, c, silence, clk);
        s->setPeer(0x7F000001, 40000);
        link.expectGreeting();
        // The first poll sends the greeting that expectGreeting prepared ModuleLink for.
        poll();
    }

    // Runs one poll, ends the pass as the listener does (the held events are flushed) and
    // moves the session's output to the module.
    void poll() {
        result = s->poll();
        // Sticky, so a close seen on any earlier poll stays visible.
        closed = result.closes() || closed;
        // Without this, event acknowledgements held for the flush would never leave the session.
        ctl.events().commitEvents();
        auto& out = s->out();
        raw.assign(out.data(), out.data() + out.size());
        link.feed(raw);
        // The buffer is cleared so the next poll's raw bytes hold only new output.
        out.clear();
    }

    std::vector<EngineMessage> drain() {
        std::vector<EngineMessage> v;
        while (auto m = link.next()) v.push_back(*m);
        return v;
    }

    void put(const std::vector<std::uint8_t>& b) { s->in().append(b.data(), b.size()); }

    // Sends one frame with the module's next sequence number and returns the engine's answers.
    std::vector<EngineMessage> send(std::string_view code, std::string_view payload) {
        put(link.encode(seq, code, payload));
        // Sequence numbers are two digits and wrap from 99 to 0.
        seq = (seq + 1) % 100;
        poll();
        return drain();
    }
    std::vector<EngineMessage> sendBin(std::string_view code, std::vector<std::uint8_t> payload) {
        put(link.encode(seq, code, payload));
        seq = (seq + 1) % 100;
        poll();
        return drain();
    }

    // Cipher request: the request goes in clear, the answer comes in the chosen mode.
    std::vector<EngineMessage> cipher(std::string_view payload, int mode) {
        put(link.encode(seq, "CR", payload));
        seq = (seq + 1) % 100;
        // The cipher is switched only after the request is encoded, so the request goes in clear
        // and the answer is decoded in the new mode.
        link.setCipher(mode);
        poll();
        return drain();
    }

    std::vector<EngineMessage> login(std::string_view id, int password) {
        auto m = send("ID", id);
        EXPECT_EQ(m.size(), 1u);
        // Anything other than a password prompt is returned as is, with no PW sent.
        if (m.empty() || m[0].head() != "1PW?") return m;
        char pw[8];
        std::snprintf(pw, sizeof pw, "%04d", password);
        // The password goes as four digits followed by the challenge text from the prompt.
        return send("PW", std::string(pw) + m[0].payloadText());
    }

    korvex::ManualClock& clock;
    Controle& ctl;
    std::unique_ptr<ZEPTProtocol> s;
    ModuleLink link;
    std::vector<std::uint8_t> raw;
    int seq = 0;
    bool closed = false;
    korvex::net::PollResult result;  // of the last poll
};

// The message as the engine built it, without sequence number and line end.
std::string text(const EngineMessage& m) {
    char len[8];
    std::snprintf(len, sizeof len, "%02zu", m.payload.size());
    // Class '9' messages carry no two-digit length, so none is added for them.
    return m.head() + (m.cls == '9' ? std::string() : std::string(len)) + m.payloadText();
}

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host = Host{};
        clock.setLocal(2026, 12, 12, 10, 0, 0, 500);
        ctl.setReceptorEventos(onEvent);
        ctl.setEstadoOnline(onState);
        ctl.setAjustaSenhas(onStore);
        ctl.setConferidorSenhas(onLookup);
        ctl.setTrataErrosEx(onError);
        ctl.setRetornoExecute(onAnswer);
    }
    // A logged-in module at the given cipher request.
    std::unique_ptr<Session> loggedIn(std::string_view cr, int mode, int socket = 10,
                                      std::string_view id = "00AB") {
        // Each socket number stands for a separate connection in the controller's registry.
        auto s = std::make_unique<Session>(ctl, clock, socket);
        s->cipher(cr, mode);
        auto m = s->login(id, host.password);
        EXPECT_EQ(m.size(), 1u);
        if (!m.empty()) {
            EXPECT_EQ(m[0].head(), "7TME");
        }
        return s;
    }
    void advance(int seconds, Session& s) {
        for (int i = 0; i < seconds; ++i) {
            // One poll per simulated second, so per-second timers are checked at each second.
            clock.advanceSeconds(1);
            s.poll();
        }
    }
    korvex::ManualClock clock;
    Controle ctl{clock};
};

// Used as an event payload whose formatted text the engine passes to onEvent.
const std::string kEvent = "00000041215301A2B113001003";

}  // namespace

TEST_F(SessionTest, GreetingComesFirstInClear) {
    Session s(ctl, clock, 3);
    // The greeting is the only output before any frame, sent in clear with sequence 00.
    EXPECT_EQ(std::string(s.raw.begin(), s.raw.end()), "001RDY11KORVEX 9.10\r\n");
    EXPECT_EQ(s.s->describe(), "");
}

TEST_F(SessionTest, FirstFrameMustBeZero) {
    Session s(ctl, clock, 3);
    // Sequence 1 as the first frame is answered with an out-of-sequence error and reported to the
    // host as kind 3 with no module.
    s.seq = 1;
    auto m = s.send("CR", "");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "3ERR38#02 Pacote recebido fora de sequencia.");
    ASSERT_EQ(host.errors.size(), 1u);
    EXPECT_EQ(host.errors[0],
              std::make_tuple(3, -1, std::string("Pacote recebido fora de sequencia")));
    s.seq = 0;
    // The refused frame did not consume 0, so a frame with 0 is then taken.
    m = s.cipher("", 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "1RDY00");
    EXPECT_EQ(m[0].sequence, 0);
}

TEST_F(SessionTest, RepeatedFrameGetsTheLastMessageAgain) {
    Session s(ctl, clock, 3);
    s.cipher("", 1);
    auto first = s.send("ID", "00AB");
    ASSERT_EQ(first.size(), 1u);
    // Sending the last sequence number again makes the engine repeat its last message unchanged,
    // with no error report.
    s.seq = 1;  // the module did not hear the answer and sends the same frame again
    auto again = s.send("ID", "00AB");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(text(again[0]), text(first[0]));
    EXPECT_EQ(again[0].sequence, first[0].sequence);
    EXPECT_TRUE(host.errors.empty());
}

TEST_F(SessionTest, Identification) {
    Session s(ctl, clock, 3);
    s.cipher("", 1);
    auto m = s.send("ID", "123?");
    ASSERT_EQ(m.size(), 1u);
    // "123?" is accepted and read as 0x123F, as the next assertions show.
    EXPECT_EQ(m[0].head(), "1PW?");
    EXPECT_EQ(s.s->describe(), "0x123F");
    EXPECT_EQ(s.s->moduleNumber(), 0x123F);
    EXPECT_EQ(m[0].payloadText(), s.s->challenge());

    for (std::string bad : {"123", "12G4", ""}) {
        m = s.send("ID", bad);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(text(m[0]), "3ERR20#01 ID ZEPT Invalido") << bad;
        EXPECT_EQ(s.s->describe(), "");
        EXPECT_EQ(s.s->loginState(), 0);
        // The refused identification does not use up the number, so the counter is stepped back to
        // send it again.
        s.seq = (s.seq + 99) % 100;  // the counter was stepped back: the number may be used again
    }
    // Lower-case hex is accepted and described in upper case.
    m = s.send("ID", "00ab");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].head(), "1PW?");
    EXPECT_EQ(s.s->describe(), "0x00AB");

    // Cloud text: kept only when every group from position 8 reads as hexadecimal.
    s.send("ID", "00AB....12345678ABCD0102");
    // Positions 8 to 15 become the cloud text when every later character is hexadecimal.
    EXPECT_EQ(s.s->cloudText(), "12345678");
    s.send("ID", "00AB");
    EXPECT_EQ(s.s->cloudText(), "12345678") << "a short payload keeps it";
    s.send("ID", "00AB....12345678ABCD01X2");
    // One non-hex character discards the whole cloud text.
    EXPECT_EQ(s.s->cloudText(), "");
}

TEST_F(SessionTest, CipherRequestVariants) {
    {
        Session s(ctl, clock, 3);
        auto m = s.cipher("I1060E03", 2);
        ASSERT_EQ(m.size(), 1u);
        // The cipher request is answered with RDY, which is then sent in the mode being requested.
        EXPECT_EQ(text(m[0]), "1RDY00");
        EXPECT_EQ(s.s->cipherMode(), 2);
        // In this request the keep-alive period, 60, and the protocol level, 3, come from digits
        // of the text; the rows are derived from it too.
        EXPECT_EQ(s.s->keepAlive(), 60);
        EXPECT_EQ(s.s->moduleTypeRow(), 2);
        EXPECT_EQ(s.s->panelModelRow(), 0);
        EXPECT_EQ(s.s->protocolLevel(), 3);
    }
    {
        Session s(ctl, clock, 3);
        s.cipher("", 1);
        EXPECT_EQ(s.s->cipherMode(), 1);
        // An empty request sets level 0 and the default rows.
        EXPECT_EQ(s.s->protocolLevel(), 0);
        EXPECT_EQ(s.s->panelModelRow(), 0);
    }
    {
        Session s(ctl, clock, 3);
        s.cipher("I0060B03", 1);
        EXPECT_EQ(s.s->cipherMode(), 1);
        EXPECT_EQ(s.s->moduleTypeRow(), 5);
        EXPECT_EQ(s.s->panelModelRow(), 4);
    }
    {
        Session s(ctl, clock, 3);
        s.cipher("I0060V02", 1);
        EXPECT_EQ(s.s->moduleTypeRow(), 4);
        EXPECT_EQ(s.s->panelModelRow(), 3);
        EXPECT_EQ(s.s->protocolLevel(), 2);
    }
}

TEST_F(SessionTest, AesAnswerToCipherRequestUsesInitialChain) {
    Session s(ctl, clock, 3);
    // The frame is built and sent in clear by hand, so the encrypted answer can be compared byte
    // for byte.
    s.put(ModuleLink::clearFrame(
        0, "CR", std::vector<std::uint8_t>{'I', '1', '0', '6', '0', 'P', '0', '1'}));
    s.poll();
    std::vector<std::uint8_t> expected = {'0', '0', '1', 'R', 'D', 'Y', '0', '0', '\r', '\n'};
    // The answer is padded with zeros to one 16-byte block before encryption.
    expected.resize(16, 0);
    korvex::crypto::Aes256Chain chain;
    chain.initModuleLink();
    chain.encrypt(expected.data(), expected.size());
    EXPECT_EQ(s.raw, expected);
}

TEST_F(SessionTest, NewPasswordThenConfirmation) {
    // A stored password of 0 makes the engine issue a new one instead of logging in.
    host.password = 0;
    Session s(ctl, clock, 3);
    s.cipher("I0060E01", 1);
    auto m = s.login("0A0B", 0);
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(m[0].head(), "7NPW");
    ASSERT_EQ(m[0].payload.size(), 4u);
    const int issued = std::stoi(m[0].payloadText());
    // Login state 2 means a password was issued and its confirmation is awaited; the module is
    // already reported on line.
    EXPECT_EQ(s.s->loginState(), 2);
    ASSERT_EQ(host.states.size(), 1u);
    EXPECT_EQ(host.states[0], std::make_pair(0x0A0B, 1));

    // The confirmation "OK" stores the issued password through the store callback and completes
    // the login with the clock message.
    m = s.send("CO", "OK");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].head(), "7TME");
    ASSERT_EQ(host.stores.size(), 1u);
    EXPECT_EQ(host.stores[0], std::make_pair(0x0A0B, issued));
    EXPECT_EQ(s.s->loginState(), 3);
}

TEST_F(SessionTest, WrongConfirmationEndsSession) {
    host.password = 0;
    Session s(ctl, clock, 3);
    s.cipher("I0060E01", 1);
    s.login("0A0B", 0);
    // Any other confirmation ends the session with a count of 0 and stores nothing.
    auto m = s.send("CO", "NO");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "1SNT2200 Mensagens recebidas");
    EXPECT_TRUE(host.stores.empty());
    // The close shows only on the poll after the answer has gone.
    s.poll();
    EXPECT_TRUE(s.closed);
}

TEST_F(SessionTest, PasswordLoginAndRefusals) {
    Session s(ctl, clock, 3);
    s.cipher("", 1);
    // A password before any identification fails authentication but leaves the connection open.
    auto m = s.send("PW", "1234");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "3LGN22Falha na autentica\xE7\xE3o.");
    EXPECT_FALSE(s.closed);

    m = s.send("ID", "00AB");
    // The right password with another challenge is refused, and the connection closed.
    const std::string wrong = m[0].payloadText() == "0000" ? "0001" : "0000";
    m = s.send("PW", "1234" + wrong);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "3LGN22ID ou Senha Inv\xE1lidos.");
    EXPECT_EQ(s.s->loginState(), 0);
    s.poll();  // the answer has left
    EXPECT_TRUE(s.closed);

    // Each connection gets one password; the module reconnects for the next.
    Session t(ctl, clock, 4);
    t.cipher("", 1);
    m = t.login("00AB", 1235);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "3LGN22ID ou Senha Inv\xE1lidos.");
    t.poll();
    EXPECT_TRUE(t.closed);
    EXPECT_TRUE(host.states.empty());
    // Every refusal is reported when it happens.
    EXPECT_EQ(host.errors, (std::vector<std::tuple<int, int, std::string>>{
                               {1, -1, "127.0.0.1"}, {1, 0xAB, "127.0.0.1"}}));

    Session u(ctl, clock, 5);
    u.cipher("", 1);
    m = u.login("00AB", 1234);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].head(), "7TME");
    EXPECT_EQ(u.s->loginState(), 3);
    // A fresh connection with the right password logs in and becomes the module's current
    // connection.
    EXPECT_TRUE(ctl.isCurrentConnection(0xAB, 5));
}

// A brute-force client: after a few refusals the address waits a doubling time for that
// module, during which even the right password is refused unseen; other addresses guessing the
// same module wait with it (the module's count); an address that never failed for the module is
// always checked.
TEST_F(SessionTest, RepeatedRefusalsBackOff) {
    std::size_t held = 0;
    // Each attempt uses its own connection, logs in and returns whether the clock message came
    // back; every other outcome must close the connection.
    auto attempt = [&](std::string_view id, int password, std::uint32_t address = 0x0A000001) {
        Session s(ctl, clock, 3);
        s.s->setPeer(address, 40000);
        s.cipher("", 1);
        auto m = s.login(id, password);
        // No answer means the refusal was held without being checked.
        if (m.empty()) {
            // A refusal unseen is held until the next second of the wall clock (the back-off
            // counts on the monotonic one, which stays).
            ++held;
            s.poll();
            EXPECT_TRUE(s.drain().empty()) << "held within its second";
            clock.setMillis(clock.nowMillis() + 1000);
            s.poll();
            m = s.drain();
            EXPECT_TRUE(m.size() == 1 && m[0].head() == "3LGN");
        }
        s.poll();
        EXPECT_TRUE(m.size() == 1 && s.closed == (m[0].head() != "7TME"));
        return !m.empty() && m[0].head() == "7TME";
    };
    // kFreeRefusals failures from one address do not delay the next check.
    for (int i = 0; i < LoginBackoff::kFreeRefusals; ++i) EXPECT_FALSE(attempt("00AB", 1111));
    EXPECT_TRUE(attempt("00AB", host.password)) << "a few refusals cost nothing";
    // One refusal beyond the free ones starts the back-off for this address and module.
    for (int i = 0; i <= LoginBackoff::kFreeRefusals; ++i) EXPECT_FALSE(attempt("00AB", 1111));
    // The address waits 1 s for this module.
    EXPECT_FALSE(attempt("00AB", host.password));
    // The module from an address that never failed for it: checked, and it does not free the
    // guessing address.
    EXPECT_TRUE(attempt("00AB", host.password, 0x0A000002));
    EXPECT_FALSE(attempt("00AB", host.password));
    clock.advanceSeconds(1);
    // After the first wait has passed, a further wrong password doubles the wait to 2 s.
    EXPECT_FALSE(attempt("00AB", 1111));
    EXPECT_FALSE(attempt("00AB", host.password)) << "then 2 s";
    clock.advanceSeconds(2);
    EXPECT_TRUE(attempt("00AB", host.password));

    // Many addresses guessing one module: each is checked once, then they wait together.
    for (std::uint32_t a = 0x0C000001; a <= 0x0C000008; ++a) EXPECT_FALSE(attempt("00CD", 1111, a));
    EXPECT_FALSE(attempt("00CD", host.password, 0x0C000001)) << "the module's count waits";
    // This address never failed for the module, so it is checked and logs in.
    EXPECT_TRUE(attempt("00CD", host.password, 0x0C0000FF));

    // One address failing for many identifiers waits for those; not for another module.
    for (int i = 0; i <= LoginBackoff::kFreeRefusals; ++i)
        EXPECT_FALSE(attempt("0A0" + std::to_string(i), 1111, 0x0B000001));
    EXPECT_FALSE(attempt("0A00", host.password, 0x0B000001));
    EXPECT_TRUE(attempt("00AB", host.password, 0x0B000001));
    // Checked refusals are reported as refused logins, the unseen ones apart.
    std::size_t checked = 0, unseen = 0;
    for (auto& e : host.errors) {
        checked += std::get<0>(e) == 1;
        // Refusals held unseen are reported with their own kind, separate from checked refusals.
        unseen += std::get<0>(e) == ZEPTProtocol::kErrorRefusedUnseen;
    }
    EXPECT_EQ(checked, 17u);
    EXPECT_EQ(unseen, 8u);
    EXPECT_EQ(held, unseen) << "every refusal unseen answered only at the next second";
}

TEST_F(SessionTest, LoginFromAnotherAddressReplacesTheSessionAndIsReported) {
    auto at = [&](std::uint32_t address, int socket) {
        auto s = std::make_unique<Session>(ctl, clock, socket);
        s->s->setPeer(address, 40000);
        s->cipher("I0060E01", 1);
        EXPECT_EQ(s->login("00AB", host.password).at(0).head(), "7TME");
        return s;
    };
    auto a = at(0x0A000001, 10);
    // A new login from the same address replaces the session without any report.
    auto b = at(0x0A000001, 11);  // a reconnection from the same address: nothing to report
    EXPECT_TRUE(host.errors.empty());
    auto c = at(0xC0A80005, 12);
    EXPECT_TRUE(ctl.isCurrentConnection(0xAB, 12));
    EXPECT_EQ(host.errors, (std::vector<std::tuple<int, int, std::string>>{
                               {ZEPTProtocol::kErrorReplaced, 0xAB, "10.0.0.1 192.168.0.5"}}));
}

TEST_F(SessionTest, ClearModeLoginsRefusedWhenSetSo) {
    ctl.settings().setRefuseClearLogins(true);
    Session s(ctl, clock, 3);
    // No cipher request was sent, so the session stays in clear mode and the setting refuses its
    // password.
    s.send("ID", "00AB");
    auto m = s.send("PW", "1234");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "3LGN22ID ou Senha Inv\xE1lidos.");
    s.poll();
    EXPECT_TRUE(s.closed);
    EXPECT_TRUE(host.states.empty());
    // Enciphered logins go on.
    auto t = loggedIn("I0060E01", 1, 4);
    EXPECT_EQ(t->s->loginState(), 3);
}

TEST_F(SessionTest, RefusedLoginReportedAtEnd) {
    {
        Session s(ctl, clock, 3);
        s.cipher("", 1);
        s.login("00AB", 1);
        // A session ended after a refused login reports that refusal when it ends.
        s.s->endSession();
    }
    ASSERT_EQ(host.errors.size(), 1u);
    EXPECT_EQ(host.errors[0], std::make_tuple(1, 0xAB, std::string("127.0.0.1")));
    host.errors.clear();
    {
        Session s(ctl, clock, 4);
        // A session ended without receiving any frame reports kind 2 with no module.
        s.s->endSession();
    }
    ASSERT_EQ(host.errors.size(), 1u);
    EXPECT_EQ(host.errors[0], std::make_tuple(2, -1, std::string("Sem dados")));
}

TEST_F(SessionTest, ClearModeLogin) {
    Session s(ctl, clock, 3);
    // Without a cipher request the identification is answered in clear with the prompt text.
    auto m = s.send("ID", "00AB");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "1PW?17Entre com a Senha");
    m = s.send("PW", "1234");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].head(), "7TME");
    EXPECT_EQ(s.s->cipherMode(), 0);
}

TEST_F(SessionTest, ClockCarriesTimeZoneCorrection) {
    ctl.settings().corrigeFusoHorario(-3, true);
    Session s(ctl, clock, 3);
    s.cipher("", 1);
    auto m = s.login("00AB", 1234);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "7TME132612127073000");  // 10:00 - 3 h + 30 min, Saturday
}

TEST_F(SessionTest, EventsAndEndOfSessionCount) {
    auto s = loggedIn("I1060E01", 2);
    for (int i = 0; i < 7; ++i) {
        // Each event is acknowledged with RCV once the pass has flushed it.
        auto m = s->send("AM", kEvent);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(text(m[0]), "1RCV00");
    }
    ASSERT_EQ(host.events.size(), 7u);
    EXPECT_EQ(host.events[0].first, "15:30  12/04  1A2B 1130 01 003");
    EXPECT_EQ(host.events[0].second, 0xAB);

    auto m = s->send("AM", "#" + kEvent.substr(1));
    ASSERT_EQ(m.size(), 1u);
    // The malformed event is refused without storing it, and its number is not used up.
    EXPECT_EQ(text(m[0]), "3ERR41Pacote errado ou protocolo n\xE3o suportado.");
    s->seq = (s->seq + 99) % 100;  // the same number again
    m = s->send("AM", kEvent);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "1RCV00");
    EXPECT_EQ(host.events.size(), 8u);

    m = s->send("CC", "");
    ASSERT_EQ(m.size(), 1u);
    // The end-of-session answer counts the eight events taken; the refused one is not counted.
    EXPECT_EQ(text(m[0]), "1SNT2208 Mensagens recebidas");
    EXPECT_TRUE(s->s->closing());
}

TEST_F(SessionTest, EventThatCannotBeSpooledIsNotAcknowledged) {
    korvex::test::TempDir dir;
    ctl.setReceptorEventos(nullptr);
    const std::string spool = (dir / "spool").string();
    // A file in place of the spool folder makes spooling fail.
    korvex::test::writeFile(spool, "a file where the folder should be");
    ctl.settings().autoServer("", spool, false);
    auto s = loggedIn("I1060E01", 2);
    auto m = s->send("AM", kEvent);
    // No acknowledgement is sent, so the module will repeat the frame with the same number.
    EXPECT_TRUE(m.empty()) << "no acknowledgement for an event that was not stored";

    // Once the folder can be written, the module's repeat of the same frame is taken.
    std::filesystem::remove(spool);
    std::filesystem::create_directory(spool);
    s->seq = (s->seq + 99) % 100;
    m = s->send("AM", kEvent);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "1RCV00");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(spool),
                            std::filesystem::directory_iterator()),
              1);
    m = s->send("CC", "");
    ASSERT_EQ(m.size(), 1u);
    // Only the one stored event is counted.
    EXPECT_EQ(text(m[0]), "1SNT2201 Mensagens recebidas");
}

// The acknowledgement of an event waits for the flush at the end of the pass; when the host
// cannot store it (its callback raises, its barrier refuses or raises), the module hears nothing
// and its repeat with the same sequence number is taken.
TEST_F(SessionTest, EventNotStoredByTheHostIsNotAcknowledged) {
    struct Case {
        const char* name;
        bool barrier;
        int barrierResult;
        bool callbackThrows;
    };
    const Case cases[] = {{"callback raises, no barrier", false, 0, true},
                          {"callback raises, barrier", true, 0, true},
                          {"barrier refuses", true, 5, false},
                          {"barrier raises", true, -1, false}};
    int socket = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host = Host{};
        // With no barrier, storage depends only on the callback; with one, its result decides.
        ctl.setConfirmaEventos(c.barrier ? onBarrier : nullptr);
        ctl.setReceptorEventos(c.callbackThrows ? onEventThrows : onEvent);
        host.barrierResult = c.barrierResult;
        auto s = loggedIn("I1060E01", 2, ++socket);
        auto m = s->send("AM", kEvent);
        EXPECT_TRUE(m.empty()) << "no acknowledgement for an event the host did not store";
        // A failed event is no longer held, so the repeat is not mistaken for a duplicate.
        EXPECT_FALSE(s->s->eventHeld());

        ctl.setReceptorEventos(onEvent);
        host.barrierResult = 0;
        s->seq = (s->seq + 99) % 100;  // the module sends the same frame again
        m = s->send("AM", kEvent);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(text(m[0]), "1RCV00");
        // A new number after the repeat checks that the sequence goes on normally.
        m = s->send("AM", kEvent);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(text(m[0]), "1RCV00");
        m = s->send("CC", "");
        ASSERT_EQ(m.size(), 1u);
        // Both stored events are counted at the end of the session.
        EXPECT_EQ(text(m[0]), "1SNT2202 Mensagens recebidas");
    }
    ctl.setConfirmaEventos(nullptr);
}

TEST_F(SessionTest, BarrierOncePerPassBeforeTheAcknowledgementsLeave) {
    ctl.setConfirmaEventos(onBarrier);
    auto a = loggedIn("I1060E01", 2, 11, "00A1");
    auto b = loggedIn("I0060E01", 1, 12, "00B2");
    // The barrier is not called on passes that took no event.
    EXPECT_EQ(host.barrierCalls, 0) << "no barrier without events";
    // One pass: both sessions take an event, then the pass ends with one barrier.
    a->put(a->link.encode(a->seq, "AM", kEvent));
    b->put(b->link.encode(b->seq, "AM", kEvent));
    a->seq = (a->seq + 1) % 100;
    b->seq = (b->seq + 1) % 100;
    // A frame behind the event waits until the acknowledgement has gone.
    a->put(a->link.encode(a->seq, "PG", "60"));
    a->seq = (a->seq + 1) % 100;
    EXPECT_FALSE(a->s->poll().closes());
    EXPECT_FALSE(b->s->poll().closes());
    // Both acknowledgements are held, and so is the ping behind one of them.
    EXPECT_TRUE(a->s->out().empty());
    EXPECT_TRUE(b->s->out().empty());
    EXPECT_EQ(host.events.size(), 2u);
    EXPECT_EQ(host.barrierCalls, 0);
    auto told = ctl.events().commitEvents();
    EXPECT_EQ(host.barrierCalls, 1);
    // A single commit calls the barrier once for both sessions and returns the connections to
    // wake, in the order the events were taken.
    EXPECT_EQ(told, (std::vector<ConnectionId>{11, 12}));
    a->poll();
    b->poll();
    auto ma = a->drain();
    auto mb = b->drain();
    ASSERT_EQ(ma.size(), 2u);
    EXPECT_EQ(text(ma[0]), "1RCV00");
    // The ping's answer follows the event's acknowledgement in the same poll.
    EXPECT_EQ(text(ma[1]), "1PNG00");
    ASSERT_EQ(mb.size(), 1u);
    EXPECT_EQ(text(mb[0]), "1RCV00");
    EXPECT_EQ(host.barrierCalls, 1) << "nothing more to flush";
    ctl.setConfirmaEventos(nullptr);
}

TEST_F(SessionTest, BundleAcknowledgementOwedOnlyForAStoredEvent) {
    ctl.setConfirmaEventos(onBarrier);
    for (int result : {0, 3}) {
        SCOPED_TRACE(result);
        host.barrierResult = result;
        auto s = loggedIn("I1060E03", 2, 30 + result);
        s->send("CO", "");
        std::uint8_t a[5] = {3, 6, 1, 2, 3};
        ctl.execute(a, 0xAB);
        s->poll();
        ASSERT_EQ(s->drain().size(), 1u);
        EXPECT_TRUE(s->s->bundlePending());
        // While a bundle is pending, the event's acknowledgement is held rather than sent.
        EXPECT_TRUE(s->send("AM", kEvent).empty());
        auto m = s->sendBin("2D", {1, 6, 0});
        ASSERT_EQ(m.size(), 1u);
        // The bundle answer carries the held acknowledgement: RCV when the barrier stored the
        // event, 5NOP when it refused it.
        EXPECT_EQ(text(m[0]), result == 0 ? "1RCV00" : "5NOP00");
        s->send("CC", "");
    }
    ctl.setConfirmaEventos(nullptr);
}

TEST_F(SessionTest, SpooledEventsAreFlushedOncePerPassBeforeTheAcknowledgement) {
    korvex::test::TempDir dir;
    ctl.setReceptorEventos(nullptr);
    const std::string spool = (dir / "spool").string();
    std::filesystem::create_directory(spool);
    ctl.settings().autoServer("", spool, false);
    auto files = [&] {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(spool))
            names.push_back(e.path().filename().string());
        return names;
    };
    auto s = loggedIn("I1060E01", 2);
    s->put(s->link.encode(s->seq, "AM", kEvent));
    s->seq = (s->seq + 1) % 100;
    EXPECT_FALSE(s->s->poll().closes());
    // The spooled event sits in a temporary file until the commit.
    EXPECT_TRUE(s->s->out().empty()) << "no acknowledgement before the flush";
    ASSERT_EQ(files().size(), 1u);
    EXPECT_TRUE(korvex::isTemporaryName(files()[0])) << files()[0];

    // The flush fails (a folder took the file's name): no acknowledgement, nothing left behind.
    const std::string temporary = files()[0];
    // A folder with the final name makes the rename at commit fail.
    const auto blocker = dir / "spool" / temporary.substr(0, temporary.rfind(".tmp"));
    std::filesystem::create_directory(blocker);
    ctl.events().commitEvents();
    std::filesystem::remove(blocker);
    // The failed commit leaves neither the temporary file nor a final one.
    EXPECT_TRUE(files().empty());
    s->poll();
    EXPECT_TRUE(s->drain().empty());

    s->seq = (s->seq + 99) % 100;  // the module's repeat
    auto m = s->send("AM", kEvent);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "1RCV00");
    ASSERT_EQ(files().size(), 1u);
    EXPECT_FALSE(korvex::isTemporaryName(files()[0]));
    // The final spool file is readable and writable by the owner only, with no execute bits.
    EXPECT_EQ(std::filesystem::status(dir / "spool" / files()[0]).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SessionTest, EventBeforeLoginIsRefused) {
    Session s(ctl, clock, 3);
    s.cipher("", 1);
    auto m = s.send("AM", kEvent);
    ASSERT_EQ(m.size(), 1u);
    // Events before login are refused and never reach the host.
    EXPECT_EQ(text(m[0]), "3LGN22Falha na autentica\xE7\xE3o.");
    EXPECT_TRUE(host.events.empty());
    m = s.send("PG", "30");
    EXPECT_EQ(text(m[0]), "3LGN22Falha na autentica\xE7\xE3o.");
    m = s.send("ZZ", "");
    // An unknown code gets a different error from the login refusal, even before login.
    EXPECT_EQ(text(m[0]), "3ERR24#03 Comando desconhecido");
}

TEST_F(SessionTest, ExecuteReachesModuleAtLevelTwo) {
    auto s = loggedIn("I0060E02", 1);
    std::uint8_t cmd[5] = {3, 6, 0x12, 0x34, 0x55};
    EXPECT_EQ(ctl.execute(cmd, 0xAB), 0);
    s->poll();
    // Nothing goes to the module until its CO frame shows it is ready.
    EXPECT_TRUE(s->drain().empty()) << "a session waits for the module's readiness first";
    auto m = s->send("CO", "");
    ASSERT_GE(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "1BGN00");
    s->poll();
    m = s->drain();
    ASSERT_EQ(m.size(), 1u);
    // Only the record's payload is sent, while its type is kept as pending for the answer.
    EXPECT_EQ(text(m[0]), std::string("7EXC03\x12\x34\x55"));
    EXPECT_EQ(s->s->pendingCommandType(), 6);

    // The module's EX answer becomes the record {1,6,1} for the host, and the module gets 5NOP.
    m = s->send("EX", "1");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "5NOP00");
    ASSERT_EQ(host.answers.size(), 1u);
    EXPECT_EQ(host.answers[0].first, (std::vector<std::uint8_t>{1, 6, 1}));
    EXPECT_EQ(host.answers[0].second, 0xAB);

    // Status request, then information answered by the engine itself, then a type the module
    // does not take alone.
    std::uint8_t sta[2] = {0, 3};
    std::uint8_t info[2] = {0, 2};
    std::uint8_t four[2] = {0, 4};
    // Types 2 and 4 are answered by the engine without the module: a 43-byte type-2 record and
    // {1,0,1}.
    EXPECT_EQ(ctl.execute(info, 0xAB), 0);
    EXPECT_EQ(ctl.execute(four, 0xAB), 0);
    EXPECT_EQ(ctl.execute(sta, 0xAB), 0);
    s->poll();
    m = s->drain();
    ASSERT_EQ(m.size(), 1u);
    // Only the status request goes to the module.
    EXPECT_EQ(text(m[0]), "5STA00");
    ASSERT_EQ(host.answers.size(), 3u);
    EXPECT_EQ(host.answers[1].first.size(), 43u);
    EXPECT_EQ(host.answers[1].first[1], 2);
    EXPECT_EQ(host.answers[2].first, (std::vector<std::uint8_t>{1, 0, 1}));
    m = s->send("ST", "ab");
    EXPECT_EQ(text(m[0]), "5NOP00");
    ASSERT_EQ(host.answers.size(), 4u);
    // The ST payload is wrapped as a type-3 record for the host.
    EXPECT_EQ(host.answers[3].first, (std::vector<std::uint8_t>{2, 3, 'a', 'b'}));
}

TEST_F(SessionTest, CommandTimesOutWithFailureRecord) {
    auto s = loggedIn("I0120E02", 1);
    s->send("CO", "");
    std::uint8_t sta[2] = {0, 3};
    ctl.execute(sta, 0xAB);
    s->poll();
    ASSERT_EQ(s->drain().size(), 1u);
    advance(49, *s);
    EXPECT_TRUE(host.answers.empty());
    // With keep-alive 120 the command times out 50 seconds after it went, as 120 less 70.
    advance(1, *s);  // the keep-alive period of 120 less 70
    ASSERT_EQ(host.answers.size(), 1u);
    // A timed-out command gives the host this failure record.
    EXPECT_EQ(host.answers[0].first, (std::vector<std::uint8_t>{1, 0, 0}));

    // With a short keep-alive period the module still gets 120 seconds.
    auto t = loggedIn("I0060E02", 1, 11, "00AC");
    t->send("CO", "");
    ctl.execute(sta, 0xAC);
    t->poll();
    ASSERT_EQ(t->drain().size(), 1u);
    advance(119, *t);
    // At keep-alive 60 the time-out is 120 seconds rather than 60 less 70.
    EXPECT_EQ(host.answers.size(), 1u);
    advance(1, *t);
    ASSERT_EQ(host.answers.size(), 2u);
    EXPECT_EQ(host.answers[1].second, 0xAC);
}

// A session that names another module while a command waits for its answer: the failure goes
// to the module the command went to, never to the one named since (which has not logged in).
TEST_F(SessionTest, AnswerGoesToTheModuleTheCommandWentTo) {
    auto s = loggedIn("I0060E02", 1);
    s->send("CO", "");
    std::uint8_t sta[2] = {0, 3};
    ctl.execute(sta, 0xAB);
    s->poll();
    ASSERT_EQ(s->drain().size(), 1u);
    // The session names 0C0D without logging it in while the status request waits.
    s->send("ID", "0C0D");
    advance(120, *s);
    ASSERT_EQ(host.answers.size(), 1u);
    EXPECT_EQ(host.answers[0].first, (std::vector<std::uint8_t>{1, 0, 0}));
    EXPECT_EQ(host.answers[0].second, 0xAB);
}

TEST_F(SessionTest, BundlePendingHoldsEventAcknowledgement) {
    auto s = loggedIn("I1060E03", 2);
    s->send("CO", "");
    std::uint8_t a[5] = {3, 6, 1, 2, 3};
    std::uint8_t b[4] = {1, 11, 0, 9};
    ctl.execute(a, 0xAB);
    ctl.execute(b, 0xAB);
    s->poll();
    auto m = s->drain();
    ASSERT_EQ(m.size(), 1u);
    // At level 3 the two queued records go together as one class-9 bundle, concatenated without a
    // length field.
    EXPECT_EQ(m[0].head(), "9FCD");
    EXPECT_EQ(m[0].payload, (std::vector<std::uint8_t>{3, 6, 1, 2, 3, 1, 11, 0, 9}));
    EXPECT_TRUE(s->s->bundlePending());

    m = s->send("AM", kEvent);
    // While the bundle is pending, the event is taken but its acknowledgement is held.
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(host.events.size(), 1u);
    // The 2D answer is split into records for the host, and the held acknowledgement goes with it.
    m = s->sendBin("2D", {1, 6, 0, 1, 11, 0, 7});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "1RCV00");
    ASSERT_EQ(host.answers.size(), 2u);
    EXPECT_EQ(host.answers[0].first, (std::vector<std::uint8_t>{1, 6, 0}));
    EXPECT_EQ(host.answers[1].first, (std::vector<std::uint8_t>{1, 11, 0, 7}));
    EXPECT_FALSE(s->s->bundlePending());
    m = s->send("AM", kEvent);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "1RCV00");
}

TEST_F(SessionTest, NotSupportedAnswerAndKeepAliveChange) {
    auto s = loggedIn("I0060E01", 1);
    s->send("CO", "");
    std::uint8_t sta[2] = {0, 3};
    ctl.execute(sta, 0xAB);
    s->poll();
    s->drain();
    // "!NULL" answers the waiting command with the not-supported record {1,0,1} and is still
    // answered with BGN.
    auto m = s->send("CO", "!NULL");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "1BGN00");
    ASSERT_EQ(host.answers.size(), 1u);
    EXPECT_EQ(host.answers[0].first, (std::vector<std::uint8_t>{1, 0, 1}));
    // PG sets the keep-alive period to its payload.
    m = s->send("PG", "300");
    EXPECT_EQ(text(m[0]), "1PNG00");
    EXPECT_EQ(s->s->keepAlive(), 300);
}

TEST_F(SessionTest, EndOfSessionCountdown) {
    auto s = loggedIn("I0060E01", 1);
    advance(30, *s);
    // With keep-alive 60, ending the session leaves the entry with a countdown of 90 instead of
    // removing it.
    s->s->endSession();
    auto e = ctl.entry(0xAB);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->countdown, 90);
    host.states.clear();
    // 90 distinct seconds expire the entry and report it offline once.
    for (int i = 1; i <= 90; ++i) ctl.tick(i % 60);
    EXPECT_FALSE(ctl.entry(0xAB));
    ASSERT_EQ(host.states.size(), 1u);
    EXPECT_EQ(host.states[0], std::make_pair(0xAB, 0));

    auto t = loggedIn("I0000E01", 1, 11);
    advance(120, *t);
    host.states.clear();
    t->s->endSession();
    // With keep-alive 0 and 120 silent seconds, ending the session removes the entry and reports
    // it at once.
    EXPECT_FALSE(ctl.entry(0xAB));
    ASSERT_EQ(host.states.size(), 1u);
    EXPECT_EQ(host.states[0], std::make_pair(0xAB, 0));
}

// A connection that logged in as a module and then named another one, or had a later login
// refused, still releases the module it logged in as: none stays on line through it.
TEST_F(SessionTest, ModuleLoggedInIsReleasedWhateverTheConnectionSaidLater) {
    const struct {
        const char* name;
        const char* id;    // named after the login
        int password;      // then sent; -1 none
        bool otherOnLine;  // the module named is on line through the connection
    } cases[] = {{"another module named", "0C0D", -1, false},
                 {"another module logged in", "0C0D", 1234, true},
                 {"the same module refused", "00AB", 1111, false}};
    int socket = 20;
    for (const auto& c : cases) {
        host.states.clear();
        auto s = loggedIn("I0060E01", 1, ++socket);
        if (c.password < 0) {
            s->send("ID", c.id);
        } else {
            s->login(c.id, c.password);
        }
        // Only a completed login of 0C0D registers it through this connection.
        EXPECT_EQ(ctl.isCurrentConnection(0x0C0D, socket), c.otherOnLine) << c.name;
        advance(10, *s);
        s->s->endSession();
        auto e = ctl.entry(0xAB);
        ASSERT_TRUE(e) << c.name;
        // The entry of the module that logged in is released from this connection and left to its
        // countdown.
        EXPECT_EQ(e->connection, korvex::net::kNoConnection) << c.name;
        EXPECT_GT(e->countdown, 0) << c.name;
        EXPECT_FALSE(ctl.isCurrentConnection(0x0C0D, socket)) << c.name;
        for (int i = 1; i <= 120; ++i) ctl.tick(i % 60);
        EXPECT_FALSE(ctl.entry(0xAB)) << c.name;
        EXPECT_FALSE(ctl.entry(0x0C0D)) << c.name;
        // Exactly one offline report for 00AB, whatever the connection did after logging in.
        EXPECT_EQ(std::count(host.states.begin(), host.states.end(), std::make_pair(0xAB, 0)), 1)
            << c.name;
    }
}

TEST_F(SessionTest, NewConnectionOnAReusedSocketIsNotTheEndedSessions) {
    // The system hands the socket number of an ended session to the next connection at once.
    auto s = loggedIn("I0060E01", 1, 10);
    advance(30, *s);
    s->s->endSession();
    host.states.clear();

    // The same socket number 10 as the ended session, now a new connection.
    Session t(ctl, clock, 10);
    t.cipher("I0060E01", 1);
    auto m = t.send("ID", "00AB");
    ASSERT_EQ(m.size(), 1u);
    t.send("PW", "9999" + m[0].payloadText());  // wrong password
    // A wrong password must not report the module on line through the reused number.
    EXPECT_TRUE(host.states.empty()) << "not reported on line before its password is checked";
    t.poll();
    EXPECT_TRUE(t.closed) << "a refused login closes the connection";
}

TEST_F(SessionTest, SilenceReportsOfflineThenBackOnline) {
    auto s = loggedIn("I0060P01", 1);
    host.states.clear();
    advance(179, *s);
    EXPECT_TRUE(host.states.empty());
    // Offline is reported after keep-alive 60 plus 120 silent seconds, without closing the
    // connection.
    advance(1, *s);  // keep-alive 60 + 120
    ASSERT_EQ(host.states.size(), 1u);
    EXPECT_EQ(host.states[0], std::make_pair(0xAB, 0));
    EXPECT_FALSE(s->closed);
    // Any later frame brings the module back on line.
    s->send("PG", "60");
    ASSERT_EQ(host.states.size(), 2u);
    EXPECT_EQ(host.states[1], std::make_pair(0xAB, 1));
}

// A session polled only at the seconds it asks for sees its timers at the same seconds as one
// polled every second: silence, command time-out, supervision and the idle close.
TEST_F(SessionTest, DeadlinesKeepEveryTimerToTheSecond) {
    auto every = loggedIn("I0060P01", 1, 41, "00A1");
    auto due = loggedIn("I0060P01", 1, 42, "00B2");
    for (auto* s : {every.get(), due.get()}) s->send("CO", "");
    std::uint8_t sta[2] = {0, 3};
    // Two status requests per module: one is sent now and the second waits in the queue.
    for (int module : {0xA1, 0xB2, 0xA1, 0xB2}) ctl.execute(sta, module);
    every->poll();
    due->poll();
    ASSERT_EQ(every->drain().size(), 1u);
    ASSERT_EQ(due->drain().size(), 1u);
    // Keep, together with dueIn, tells the caller when to poll next.
    ASSERT_EQ(due->result.action, korvex::net::PollResult::Action::Keep);
    host.states.clear();
    host.answers.clear();

    // What each module's host saw, with the second it happened at.
    std::map<int, std::vector<std::string>> seen;
    auto note = [&](int t) {
        for (auto [m, st] : host.states)
            seen[m].push_back(std::to_string(t) + " state " + std::to_string(st));
        for (auto& [rec, m] : host.answers)
            seen[m].push_back(std::to_string(t) + " answer " + std::to_string(rec[1]) + "/" +
                              std::to_string(rec[2]));
        host.states.clear();
        host.answers.clear();
    };
    // The due session is polled only at the second its last result asked for.
    int nextDue = due->result.dueIn;
    int closedEvery = -1, closedDue = -1;
    for (int t = 1; t <= 2000 && (closedEvery < 0 || closedDue < 0); ++t) {
        clock.advanceSeconds(1);
        if (closedEvery < 0) {
            every->poll();
            if (every->closed) closedEvery = t;
            for (auto& m : every->drain()) seen[0xA1].push_back(std::to_string(t) + " " + text(m));
        }
        note(t);
        // Notes are taken before and after the due poll so each report is tagged with the second
        // it happened in.
        if (closedDue < 0 && t == nextDue) {
            due->poll();
            for (auto& m : due->drain()) seen[0xB2].push_back(std::to_string(t) + " " + text(m));
            if (due->closed) {
                closedDue = t;
            } else {
                // A due time of 0 or less would stall this loop.
                ASSERT_GE(due->result.dueIn, 1);
                nextDue = t + due->result.dueIn;
            }
        }
        note(t);
    }
    // Sending the second command counts as activity: silence and the idle close run from there.
    EXPECT_EQ(closedEvery, 121 + 1801);
    EXPECT_EQ(closedDue, 121 + 1801);
    ASSERT_FALSE(seen[0xA1].empty());
    // The first command times out, the second goes at the next second and times out in turn.
    EXPECT_EQ(seen[0xA1], (std::vector<std::string>{"120 answer 0/0", "121 5STA00",
                                                    "241 answer 0/0", "301 state 0"}));
    EXPECT_EQ(seen[0xB2], seen[0xA1]);
}

TEST_F(SessionTest, LargestSilenceLimitNeverReportsOffline) {
    // INT_MAX is the silence limit used for the largest setting, so silence never reaches it.
    Session s(ctl, clock, 3, INT_MAX);  // what the engine keeps for the largest setting
    s.send("ID", "00AB");
    s.send("PW", "1234");
    ASSERT_EQ(host.states.size(), 1u);
    // 600 silent seconds add no offline report.
    advance(600, s);
    EXPECT_EQ(host.states.size(), 1u);
}

TEST_F(SessionTest, SilentModuleClosedAfter1801Seconds) {
    auto s = loggedIn("I0000E01", 1);
    // 1800 silent seconds keep the connection; the next second closes it.
    advance(1800, *s);
    EXPECT_FALSE(s->closed);
    advance(1, *s);
    EXPECT_TRUE(s->closed);
}

TEST_F(SessionTest, ConnectionWithoutLoginClosedAtTheLoginLimit) {
    // However busy it keeps itself, a connection that has not logged in holds its place for
    // kLoginLimit seconds only.
    Session s(ctl, clock, 3);
    s.cipher("", 1);
    for (int i = 1; i < ZEPTProtocol::kLoginLimit; ++i) {
        clock.advanceSeconds(1);
        s.send("ID", "00AB");
        ASSERT_FALSE(s.closed) << i;
        // Each result asks for a poll no later than the remaining login time, so a caller that
        // follows dueIn cannot miss the limit.
        ASSERT_LE(s.result.dueIn, ZEPTProtocol::kLoginLimit - i);
    }
    advance(1, s);
    EXPECT_TRUE(s.closed);
    // A logged-in module is not bound by it.
    auto t = loggedIn("I0060E01", 1, 4);
    advance(ZEPTProtocol::kLoginLimit + 5, *t);
    EXPECT_FALSE(t->closed);
}

TEST_F(SessionTest, SupervisionSeesAJumpOverTheMultiple) {
    Session s(ctl, clock, 3);
    // A single 125-second jump still closes the connection.
    clock.advanceSeconds(125);  // a late pass still closes
    s.poll();
    EXPECT_TRUE(s.closed);
}

TEST_F(SessionTest, SecondLoginTakesOverAndOldSessionCloses) {
    auto a = loggedIn("I0060E01", 1, 10);
    auto b = loggedIn("I0060E01", 1, 11);
    EXPECT_TRUE(ctl.isCurrentConnection(0xAB, 11));
    // The replaced session closes 60 seconds after the takeover.
    advance(59, *a);
    EXPECT_FALSE(a->closed);
    advance(1, *a);
    EXPECT_TRUE(a->closed);
    a->s->endSession();
    // Ending the old session does not remove the entry now held by the new one.
    EXPECT_TRUE(ctl.entry(0xAB)) << "the old session leaves the new one's entry alone";
}

TEST_F(SessionTest, JunkAndOverstatedLengths) {
    // Junk blocks in mode 1: the session answers or waits, and never reads past its buffer.
    {
        auto s = loggedIn("I0060E01", 1);
        std::vector<std::uint8_t> junk(16 * 40);
        for (std::size_t i = 0; i < junk.size(); ++i)
            junk[i] = static_cast<std::uint8_t>(i * 37 + 11);
        s->put(junk);
        s->poll();
        s->drain();
        // The input stays below 8192 bytes, however much junk arrives.
        EXPECT_TRUE(s->s->in().size() < 8192);
    }
    // A frame that says 99 bytes and brings 20 waits for the rest.
    {
        auto s = loggedIn("I0060E01", 1, 11);
        std::vector<std::uint8_t> f =
            ModuleLink::clearFrame(s->seq, "AM", std::vector<std::uint8_t>(20, '0'));
        // The length digits are changed to claim 99 bytes where 20 were sent.
        f[4] = '9';
        f[5] = '9';
        s->put(s->link.encryptRaw(f));
        s->poll();
        EXPECT_TRUE(s->drain().empty());
        EXPECT_FALSE(s->closed);
        EXPECT_TRUE(host.events.empty());
    }
    // A binary length that can never fit the input bound closes the connection.
    {
        auto s = loggedIn("I0060E03", 1, 12);
        std::vector<std::uint8_t> f =
            ModuleLink::clearFrame(s->seq, "2D", std::vector<std::uint8_t>(4, 1));
        // A binary length of 0xFFFF can never fit the input bound, so the connection closes rather
        // than waiting.
        f[4] = 0xFF;
        f[5] = 0xFF;
        s->put(s->link.encryptRaw(f));
        s->poll();
        EXPECT_TRUE(s->closed);
    }
}

TEST_F(SessionTest, BinaryGarbageInClearMode) {
    {
        Session s(ctl, clock, 3);
        std::vector<std::uint8_t> g(8192);
        for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<std::uint8_t>(i * 131 + 7);
        // Makes sure no line end appears before the buffer is full.
        g[8190] = 1;  // no line end
        s.put(g);
        s.poll();
        EXPECT_TRUE(s.closed) << "a full buffer without a line end can never make a frame";
    }
    {
        Session s(ctl, clock, 4);
        std::vector<std::uint8_t> g = {0xFF, 0x00, 0x80, '\r', '\n'};
        s.put(g);
        s.poll();
        auto m = s.drain();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].head(), "3ERR");
        EXPECT_FALSE(s.closed);
        // A bad line is answered with an error and removed from the buffer.
        EXPECT_EQ(s.s->in().size(), 0u);
        std::vector<std::uint8_t> tiny = {'\r', '\r', '\n'};
        s.put(tiny);
        s.poll();
        // A stray CR before CRLF still yields one message.
        EXPECT_EQ(s.drain().size(), 1u);
    }
}

TEST_F(SessionTest, FillerBlockIsSkipped) {
    auto s = loggedIn("I0060E01", 1);
    std::vector<std::uint8_t> filler(16, 0);
    // A block holding CRLF followed by zeros is filler and gets no answer and no error.
    filler[0] = '\r';
    filler[1] = '\n';
    s->put(s->link.encryptRaw(filler));
    s->poll();
    EXPECT_TRUE(s->drain().empty());
    auto m = s->send("AM", kEvent);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "1RCV00");
    // A 31-byte frame: its LF opens the next block alone.
    m = s->send("PG", std::string(23, '0') + "60");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "1PNG00");
    m = s->send("AM", kEvent);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "1RCV00");
    EXPECT_TRUE(host.errors.empty());
}

TEST_F(SessionTest, SeveralFramesInOneRead) {
    auto s = loggedIn("I1060E01", 2);
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 3; ++i) {
        auto f = s->link.encode(s->seq, "AM", kEvent);
        s->seq = (s->seq + 1) % 100;
        all.insert(all.end(), f.begin(), f.end());
    }
    // Three encoded frames in one read are answered in the same poll.
    s->put(all);
    s->poll();
    auto m = s->drain();
    ASSERT_EQ(m.size(), 3u);
    for (auto& x : m) EXPECT_EQ(text(x), "1RCV00");
    EXPECT_EQ(host.events.size(), 3u);
}

TEST_F(SessionTest, AnswerWithCommandWaitingAsksForAnotherPoll) {
    auto s = loggedIn("I0060E02", 1, 10);
    s->send("CO", "");
    std::vector<ConnectionId> wakes;
    ctl.setModuleWakeHook([&](ConnectionId id) { wakes.push_back(id); });
    std::uint8_t sta[2] = {0, 3};
    ctl.execute(sta, 0xAB);
    ctl.execute(sta, 0xAB);
    // Each execute wakes the module's current connection.
    EXPECT_EQ(wakes, (std::vector<ConnectionId>{10, 10})) << "the module's own connection";
    s->poll();
    ASSERT_EQ(s->drain().size(), 1u);
    auto m = s->send("ST", "01");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "5NOP00");
    // The second command waits behind the NOP, so the poll asks to run again at once.
    EXPECT_EQ(s->result.action, korvex::net::PollResult::Action::Again)
        << "the second command is waiting behind the acknowledgement";
    s->poll();
    m = s->drain();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "5STA00");
    m = s->send("ST", "02");
    EXPECT_EQ(s->result.action, korvex::net::PollResult::Action::Keep) << "nothing more to send";
    ctl.setModuleWakeHook(nullptr);
}

TEST_F(SessionTest, AnswersCountOnlyFromLoggedInModules) {
    Session s(ctl, clock, 3);
    s.cipher("I0060E02", 1);
    s.send("ID", "00AB");  // identified, not logged in
    // A module identified but not logged in gets NOP, and its answer reaches no host.
    auto m = s.send("ST", "forged");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "5NOP00");
    m = s.send("EX", "1");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "5NOP00");
    m = s.send("RL", "x");
    // An RL frame from a module that has not logged in gets no answer at all.
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(host.answers.empty());
}

TEST_F(SessionTest, ReadAnswers) {
    auto s = loggedIn("I1060E03", 2);
    s->send("CO", "");
    std::vector<std::uint8_t> rl = {0x00, 1, 1, 0x55, 0, 0};
    auto m = s->sendBin("RL", rl);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "5NOP00");
    std::vector<std::uint8_t> lr = {0x00, 0, 7, 0, 1, 0x42, 0, 0, 0, 0};
    m = s->sendBin("2L", lr);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(text(m[0]), "5NOP00");
    ASSERT_EQ(host.answers.size(), 2u);
    // The 6-byte RL payload becomes a type-9 record with length 6 and high byte 0.
    EXPECT_EQ(host.answers[0].first, (std::vector<std::uint8_t>{6, 9, 0, 1, 1, 0x55, 0, 0}));
    EXPECT_EQ(host.answers[1].first,
              (std::vector<std::uint8_t>{10, 12, 0, 0x00, 0, 7, 0, 1, 0x42, 0, 0, 0, 0}));
}

TEST_F(SessionTest, BundleFillsUpToTheFrameBound) {
    auto s = loggedIn("I1060E03", 2);
    s->send("CO", "");
    // 100 records of 103 bytes: the bundle stops once 8092 bytes of its frame are used.
    std::vector<std::uint8_t> rec(103, 0xAA);
    // A length of 100 plus the three-byte header gives 103 bytes per record.
    rec[0] = 100;
    rec[1] = 11;
    rec[2] = 0;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(ctl.execute(rec.data(), 0xAB), 0);
    s->poll();
    auto m = s->drain();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].head(), "9FCD");
    // 78 records use 8034 bytes, under 8092, so a 79th is added, giving 8137; the bundle then
    // stops.
    EXPECT_EQ(m[0].payload.size(), 79u * 103u);
    EXPECT_LE(s->raw.size(), 8192u);
    s->sendBin("2D", {1, 11, 0, 0});
    s->poll();
    m = s->drain();
    ASSERT_EQ(m.size(), 1u);
    // The 2D answer frees the bundle, and the remaining 21 records go in the next one.
    EXPECT_EQ(m[0].payload.size(), 21u * 103u);

    // A record longer than the frame is cut at the frame's end.
    s->sendBin("2D", {1, 11, 0, 0});
    std::vector<std::uint8_t> big(3 + 9000, 0x55);
    // A 9000-byte payload with the two-byte length 9000 split into low and high bytes.
    big[0] = 9000 & 0xFF;
    big[1] = 12;
    big[2] = 9000 >> 8;
    ASSERT_EQ(ctl.execute(big.data(), 0xAB), 0);
    s->poll();
    m = s->drain();
    ASSERT_EQ(m.size(), 1u);
    // The record is cut so that the payload plus 8 bytes of framing fill exactly 8192.
    EXPECT_EQ(m[0].payload.size(), 8192u - 8u);
}
