// The module link session: what a module sends after the greeting, in clear mode or in either
// cipher mode, fed in pieces while the clock moves on (so the session's timers fire), with
// commands queued for the module now and then. Every answer must be a well-formed message, and
// the host must hear of events, on-line modules and command answers only from a module that
// logged in with its password, and no module may be left on line through the ended session.
//
// Input: one byte of set-up, for the cipher modes six bytes of the cipher request, then pieces:
//   set-up   % 3: cipher mode (0 clear, 1 AES-128, 2 AES-256 chained); / 3, bit 0: the module
//            00AB has no password yet (a new one is issued and confirmed); bit 1: the host
//            confirms events with a barrier; bit 2: that barrier refuses; bit 3: the event
//            callback raises.
//   request  the cipher request after "I0" or "I1": keep-alive (3 digits), module type, level
//            (2 digits); the module sends it in clear as frame 00 before the pieces.
//   piece    length byte, control byte, that many bytes of what the module sends, in clear: the
//            fuzz target enciphers whole blocks in the session's current mode as they become
//            whole. Control bits 0-5 move the clock (0 none, 1..40 seconds, 41..63 hundreds of
//            seconds, in the steps the listener's deadlines would take), bits 6-7 queue a
//            command for the module logged in (none, status, execute, long read).
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/crypto/Chaves.h"
#include "common/crypto/TRijndael.h"
#include "common/util/Clock.h"
#include "engine/Controle.h"
#include "engine/ModuleFrame.h"
#include "engine/ZEPTProtocol.h"
#include "fuzz/FuzzSupport.h"

namespace {

using korvex::fuzz::check;
using Bytes = std::vector<std::uint8_t>;

// Two modules have passwords; every other identifier is refused.
constexpr std::int32_t kModuleA = 0x00AB;
constexpr std::int32_t kModuleB = 0x0C0D;
constexpr std::int32_t kPasswordA = 7391;
constexpr std::int32_t kPasswordB = 5820;
// The listener's input bound.
constexpr std::size_t kInputBound = 8192;

struct Host {
    bool noPasswordYet = false;
    bool barrierRefuses = false;
    bool eventRaises = false;
    // Everything the module sent so far, in clear.
    std::string sent;
    std::vector<std::int32_t> stored;  // modules whose issued password the host stored
    korvex::engine::ZEPTProtocol* session = nullptr;
};
Host host;

// Whether the module showed what logs it in: its password among what it sent. A module with no
// password yet logs in with any, and `confirmed` asks for the confirmation that made the host
// store the one issued to it (events and answers come only after it).
bool loggedInRightly(std::int32_t module, bool confirmed) {
    if (module == kModuleA && host.noPasswordYet)
        return !confirmed ||
               std::find(host.stored.begin(), host.stored.end(), module) != host.stored.end();
    if (module != kModuleA && module != kModuleB) return false;
    const std::int32_t password = module == kModuleA ? kPasswordA : kPasswordB;
    return host.sent.find(std::to_string(password)) != std::string::npos;
}

void checkSessionOf(std::int32_t module, bool confirmed, const char* what) {
    check(host.session && host.session->established() && host.session->moduleNumber() == module,
          what);
    check(loggedInRightly(module, confirmed), what);
}

void onEvent(const char* line, std::int32_t module) {
    check(line != nullptr, "an event line");
    checkSessionOf(module, true, "an event only from a module that logged in");
    check(host.session->loginState() == 3, "an event only after the login ended");
    if (host.eventRaises) throw std::runtime_error("cannot store");
}
void onState(std::int32_t module, std::int32_t state) {
    check(state >= 0 && state <= 2, "an on-line state");
    if (state != 0) checkSessionOf(module, false, "on line only after a login");
}
std::int32_t onLookup(std::int32_t module) {
    if (module == kModuleA) return host.noPasswordYet ? 0 : kPasswordA;
    return module == kModuleB ? kPasswordB : -1;
}
std::int32_t onStore(std::int32_t module, std::int32_t password) {
    check(module == kModuleA && host.noPasswordYet, "a password stored only when issued");
    check(password >= 0 && password <= 9999, "an issued password of four digits");
    host.stored.push_back(module);
    return 0;
}
void onError(std::int32_t kind, std::int32_t, const char* text) {
    check(kind >= 1 && kind <= 4 && text != nullptr, "an error report of a known kind");
}
std::int32_t onAnswer(const std::uint8_t* record, std::int32_t module) {
    check(record != nullptr, "an answer record");
    // The answer of a command goes to the module the command went to, which may have named
    // itself otherwise since; it logged in on this connection all the same.
    check(host.session && host.session->established() && loggedInRightly(module, true),
          "answers only for a module that logged in");
    return 0;
}
std::int32_t onBarrier() {
    return host.barrierRefuses ? 1 : 0;
}

// The module's side of the ciphers: enciphers what it sends, deciphers and checks what the
// session answers.
class ModuleSide {
  public:
    ModuleSide() {
        send_.initModuleLink();
        recv_.initModuleLink();
    }

    // The cipher mode the answers last came in.
    int answerMode() const { return recvMode_; }

    // Sends in the session's mode from now on; `restarted`: the session started its chains
    // again (it answered a cipher request for the AES-256 chain).
    void follow(int mode, bool restarted) {
        if (restarted) send_.initModuleLink();
        sendMode_ = mode;
    }

    // Enciphers the whole blocks of what waits to be sent; the rest waits for more.
    Bytes encipher(std::string& waiting) {
        const std::size_t n = sendMode_ == 0 ? waiting.size() : waiting.size() / 16 * 16;
        Bytes b(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
        waiting.erase(0, n);
        if (n == 0 || sendMode_ == 0) return b;
        if (sendMode_ == 2) {
            send_.encrypt(b.data(), b.size());
        } else {
            aes_.encryptBlocks(b.data(), b.size());
        }
        return b;
    }

    // Reads the session's output of one pass as whole messages; true when a message came in the
    // AES-256 chain from its start (the session took a cipher request for it).
    bool readAnswers(std::span<const std::uint8_t> out) {
        bool restarted = false;
        std::size_t at = 0;
        while (at < out.size()) {
            const std::size_t used = readOne(out.subspan(at), restarted);
            check(used > 0, "answers are well-formed messages");
            at += used;
        }
        return restarted;
    }

  private:
    // Length of a well-formed message in clear at the front of `m`, or 0.
    static std::size_t messageLength(std::span<const std::uint8_t> m) {
        if (m.size() < 8) return 0;
        auto digit = [](std::uint8_t c) { return c >= '0' && c <= '9'; };
        if (!digit(m[0]) || !digit(m[1])) return 0;
        const std::uint8_t cls = m[2];
        if (cls != '1' && cls != '3' && cls != '5' && cls != '7' && cls != '9') return 0;
        for (int i = 3; i < 6; ++i)
            if (!((m[i] >= 'A' && m[i] <= 'Z') || m[i] == '?')) return 0;
        if (cls == '9') {
            const std::size_t n = 8 + (static_cast<std::size_t>(m[6]) << 8 | m[7]);
            return n <= m.size() ? n : 0;
        }
        if (!digit(m[6]) || !digit(m[7])) return 0;
        const std::size_t n = 8 + static_cast<std::size_t>((m[6] - '0') * 10 + (m[7] - '0'));
        if (m.size() < n + 2 || m[n] != '\r' || m[n + 1] != '\n') return 0;
        return n + 2;
    }

    // Deciphers the message at the front of `out` in one of the ways the session may have sent
    // it (its mode changes with a cipher request, and its answer comes in the new mode) and
    // returns the bytes it took, or 0.
    std::size_t readOne(std::span<const std::uint8_t> out, bool& restarted) {
        if (recvMode_ == 0) {
            if (const std::size_t n = messageLength(out)) return n;
        }
        if (out.empty() || out.size() % 16 != 0) return 0;
        enum Way { Aes, Chain, Fresh };
        const Way ways[] = {recvMode_ == 2 ? Chain : Aes, recvMode_ == 2 ? Aes : Chain, Fresh};
        for (Way way : ways) {
            if (way == Chain && recvMode_ != 2) continue;
            Bytes clear(out.begin(), out.end());
            if (way == Aes) {
                aes_.decryptBlocks(clear.data(), clear.size());
            } else {
                const auto& keys = korvex::crypto::chaves();
                const korvex::crypto::Block iv =
                    way == Chain ? recv_.chainingValue() : keys.moduloiv;
                korvex::crypto::Aes256Chain trial;
                trial.init(keys.modulo256.data(), iv.data());
                trial.decrypt(clear.data(), clear.size());
            }
            const std::size_t n = messageLength(clear);
            const std::size_t padded = korvex::crypto::paddedLength(n);
            if (n == 0 || padded > clear.size()) continue;
            if (!std::all_of(clear.begin() + static_cast<std::ptrdiff_t>(n),
                             clear.begin() + static_cast<std::ptrdiff_t>(padded),
                             [](std::uint8_t b) { return b == 0; }))
                continue;
            recvMode_ = way == Aes ? 1 : 2;
            if (way != Aes) {
                if (way == Fresh) {
                    recv_.initModuleLink();
                    restarted = true;
                }
                Bytes blocks(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(padded));
                recv_.decrypt(blocks.data(), blocks.size());
            }
            return padded;
        }
        return 0;
    }

    int sendMode_ = 0;
    int recvMode_ = 0;
    korvex::crypto::TRijndael aes_;
    korvex::crypto::Aes256Chain send_;
    korvex::crypto::Aes256Chain recv_;
};

// Seconds the control byte moves the clock.
int secondsOf(std::uint8_t control) {
    const int c = control & 0x3F;
    return c <= 40 ? c : (c - 40) * 100;
}

// The command the control byte queues, or none.
std::optional<Bytes> commandOf(std::uint8_t control) {
    switch (control >> 6) {
        case 1:
            return Bytes{0, korvex::engine::kTypeStatus};
        case 2:
            return Bytes{3, korvex::engine::kTypeExecute, '1', '2', '3'};
        case 3:
            return Bytes{2, korvex::engine::kTypeLongRead, 0, 0x10, 0x20};
        default:
            return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvex;
    using namespace korvex::engine;
    using korvex::net::PollResult;
    if (size == 0) return 0;
    const int mode = data[0] % 3;
    const int options = data[0] / 3;
    std::span<const std::uint8_t> in(data + 1, size - 1);

    host = Host{};
    host.noPasswordYet = options & 1;
    host.barrierRefuses = options & 4;
    host.eventRaises = options & 8;

    // 517 ms past a whole minute: the challenge of a login before the clock moves is "0517".
    ManualClock clock(1'765'497'600'517LL);
    Controle ctl(clock);
    ctl.setReceptorEventos(onEvent);
    ctl.setEstadoOnline(onState);
    ctl.setConferidorSenhas(onLookup);
    ctl.setAjustaSenhas(onStore);
    ctl.setTrataErrosEx(onError);
    ctl.setRetornoExecute(onAnswer);
    if (options & 2) ctl.setConfirmaEventos(onBarrier);

    auto session = std::make_unique<ZEPTProtocol>(1, ctl, 0, clock);
    session->setPeer(0x0A000001, 40000);
    host.session = session.get();
    {
        const auto& out = session->out();
        check(out.size() == kGreeting.size() &&
                  std::memcmp(out.data(), kGreeting.data(), kGreeting.size()) == 0,
              "the greeting first, in clear");
        session->out().clear();
    }

    ModuleSide module;
    std::string waiting;  // sent by the module, not yet a whole block
    Bytes wire;           // enciphered, not yet taken by the listener
    bool closed = false;
    PollResult last = PollResult::keep();

    // One pass of the listener: input up to its bound, the poll, the flush of held events, the
    // answers to the module.
    auto pass = [&] {
        const std::size_t room = kInputBound - std::min(kInputBound, session->in().size());
        const std::size_t n = std::min(room, wire.size());
        session->in().append(wire.data(), n);
        wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
        last = session->poll();
        ctl.events().commitEvents();
        const Bytes out(session->out().data(), session->out().data() + session->out().size());
        session->out().clear();
        const bool restarted = module.readAnswers(out);
        check(out.empty() || module.answerMode() == session->cipherMode(),
              "answers in the session's cipher mode");
        module.follow(session->cipherMode(), restarted);
        if (last.closes()) closed = true;
        check(last.closes() || last.action == PollResult::Action::Again || last.dueIn >= 1,
              "a deadline ahead");
    };
    auto send = [&](std::string_view bytes) {
        host.sent.append(bytes);
        waiting.append(bytes);
        const Bytes b = module.encipher(waiting);
        wire.insert(wire.end(), b.begin(), b.end());
    };

    if (mode != 0) {
        std::string request = mode == 2 ? "I1" : "I0";
        for (std::size_t i = 0; i < 6; ++i)
            request += static_cast<char>(i < in.size() ? in[i] : '0');
        in = in.subspan(std::min<std::size_t>(6, in.size()));
        send("00CR08" + request + "\r\n");
        pass();
        check(session->cipherMode() == mode, "the cipher request sets the mode");
    }

    while (!closed && in.size() >= 2) {
        const std::size_t n = std::min<std::size_t>(in[0], in.size() - 2);
        const std::uint8_t control = in[1];
        send(std::string_view(reinterpret_cast<const char*>(in.data()) + 2, n));
        in = in.subspan(2 + n);
        if (auto cmd = commandOf(control); cmd && session->moduleNumber() >= 0)
            (void)ctl.execute(cmd->data(), session->moduleNumber());
        pass();
        for (int again = 0; !closed && last.action == PollResult::Action::Again && again < 8;
             ++again)
            pass();
        // The clock moves in the steps the listener's deadlines take (a late pass now and then).
        int seconds = secondsOf(control);
        for (int steps = 0; !closed && seconds > 0; ++steps) {
            const int step = steps < 64 && last.action == PollResult::Action::Keep
                                 ? std::min(seconds, last.dueIn)
                                 : seconds;
            clock.advanceSeconds(step);
            ctl.tick(clock.local().second);
            seconds -= step;
            pass();
        }
    }
    // The listener ends every session the same way, whatever ended it.
    session->endSession();
    host.session = nullptr;
    session.reset();
    // A module that logged in on this connection is never left on line through it.
    for (const auto& [module, e] : ctl.registry())
        check(e.connection != 1, "no module left on line through an ended session");
    return 0;
}
