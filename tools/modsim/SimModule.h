#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/modsim/ModuleLink.h"

namespace korvex::modsim {

// How one simulated module behaves.
struct SimConfig {
    int module = 1;                  // ID ZEPT
    int cipher = 2;                  // 0 clear (no cipher request), 1 AES-128, 2 AES-256
    int level = 3;                   // protocol level announced in the cipher request
    int keepAlive = 60;              // keep-alive period announced (seconds)
    char typeLetter = 'E';           // module type letter of the cipher request
    int password = 1234;             // password to log in with
    bool confirmNewPassword = true;  // answer "7NPW" with "CO" "OK" (else with "CO" "NO")
    std::string cloud;               // eight hex characters sent after the identifier, if any
    bool readyForCommands = true;    // send "CO" after login so that commands flow
    char executeResult = '0';        // result digit of "EX" and "RP" answers
    std::string status = "00";       // payload of the "ST" answer
    // Payload of the answer record to a bundled command record of that type (an equipment
    // information or means answer); types without one are answered with the result digit.
    std::map<int, Bytes> recordAnswers;
    // Generated events carry the current local time, as a real module's do; otherwise a time
    // made from the event counter (tests compare it).
    bool currentTime = false;
};

// What a module saw and did.
struct SimStats {
    int greetings = 0;
    int logins = 0;        // "7TME" after a password or a confirmation
    int refusals = 0;      // "3LGN"
    int newPasswords = 0;  // "7NPW"
    int lastNewPassword = -1;
    std::string lastClock;  // payload of the last "7TME"
    int eventsSent = 0;
    int eventsAcked = 0;  // "1RCV"
    int keepAlivesSent = 0;
    int pongs = 0;     // "1PNG"
    int commands = 0;  // class 5/7 commands and bundles answered
    int bundles = 0;
    int errors = 0;        // "3ERR"
    int endOfSession = 0;  // "1SNT"
    std::string lastEnd;
    int unknown = 0;
};

// The module's side of one session over byte buffers: feed it what the engine sent, and it
// appends what the module sends back. No sockets, no clock: the caller decides when to send
// events and keep-alives.
class SimModule {
  public:
    explicit SimModule(SimConfig config);

    // Bytes from the engine; replies are appended to `out`.
    void onData(std::span<const std::uint8_t> bytes, Bytes& out);

    // Logged in ("7TME" seen) and, when configured, readiness for commands acknowledged.
    bool loggedIn() const { return loggedIn_; }
    // This session's greeting has come.
    bool greeted() const { return greeted_; }
    // No event is waiting for its acknowledgement.
    bool canSendEvent() const { return loggedIn_ && !eventOutstanding_; }
    // "AM" with a 26-character payload built from the module and the counter; or `payload`.
    void sendEvent(Bytes& out, const std::string& payload = {});
    // The last event again with its own sequence number, as a module does when the event was
    // not acknowledged.
    void resendEvent(Bytes& out);
    // "PG" with the keep-alive period.
    void sendKeepAlive(Bytes& out);
    // "CC": end of session by the module.
    void sendEnd(Bytes& out);
    // A frame of the module's own choice (next sequence number).
    void sendFrame(Bytes& out, std::string_view code, std::span<const std::uint8_t> payload);

    const SimStats& stats() const { return stats_; }
    const SimConfig& config() const { return config_; }
    // Every message seen, when enabled (tests).
    void keepLog(bool on) { keepLog_ = on; }
    const std::vector<EngineMessage>& log() const { return log_; }
    // Called for every message from the engine (after the module's own handling).
    std::function<void(const EngineMessage&)> onMessage;
    bool broken() const { return link_.broken(); }

    static std::string eventPayload(int module, int counter);
    // The same with the date and time of now.
    static std::string eventPayloadNow(int module, int counter);
    // The payload of the next generated event, as the configuration says.
    std::string nextEventPayload() const;

    // A new session on a new connection: the link, its cipher and the login start over; the
    // counts go on.
    void restartSession();

  private:
    void handle(const EngineMessage& m, Bytes& out);
    void answerBundle(const EngineMessage& m, Bytes& out);
    void send(Bytes& out, std::string_view code, std::string_view payload);

    SimConfig config_;
    SimStats stats_;
    ModuleLink link_;
    int seq_ = 0;
    bool greeted_ = false;  // this session's greeting has come
    bool loggedIn_ = false;
    bool eventOutstanding_ = false;
    int lastEventSeq_ = -1;
    std::string lastEventPayload_;
    bool keepLog_ = false;
    std::vector<EngineMessage> log_;
};

}  // namespace korvex::modsim
