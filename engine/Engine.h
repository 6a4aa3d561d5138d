#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/net/CalderProtocol.h"
#include "common/net/Servidor.h"
#include "common/util/Clock.h"
#include "engine/Controle.h"

namespace korvex::engine {

// The engine's process-wide state: the engine lock, the registry (Controle), the module
// listener (kind 0, module link sessions) and the relay listener (kind 1, relay sessions).
// The exports of the C interface are thin guards around these operations.
class Engine {
  public:
    static constexpr int kVersion = 910;
    static constexpr int kModuleKind = 0;
    static constexpr int kRelayKind = 1;
    // Module connections from one address beyond this many are refused: generous, since a
    // carrier's NAT may put thousands of GPRS modules behind one address (connections that
    // have not logged in are bounded by their own time limit and eviction).
    static constexpr int kDefaultMaxPerAddress = 20000;

    // Makes the session of a connection accepted on the module port.
    using SessionFactory = std::function<std::unique_ptr<korvex::net::CalderProtocol>(
        ConnectionId id, Controle& controle, int silenceLimit, const korvex::Clock& clock)>;

    // Creates the lock, the Controle and both listeners (their threads wait until started).
    // Without a factory the module port runs ZEPTProtocol.
    explicit Engine(const korvex::Clock& clock = korvex::Clock::system(),
                    SessionFactory moduleSessions = nullptr);
    // Shuts the relay listener down, then the module listener, and empties the callback slots.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    korvex::OwnedRecursiveMutex& lock() { return lock_; }
    Controle& controle() { return *controle_; }
    korvex::net::Servidor& moduleListener() { return *modules_; }
    korvex::net::Servidor& relayListener() { return *relay_; }

    void setPort(int port) { modules_->setPort(port); }
    void setMaxConnections(int limit) { modules_->setMaxConnections(limit); }
    void setMaxPerAddress(int limit) { modules_->setMaxPerAddress(limit); }
    void setPendingPerAddress(int limit) { modules_->setPendingPerAddress(limit); }
    // 0 stays 0; any other value is stored plus 120.
    void setMaxSilence(int seconds);
    static int silenceLimitFor(int seconds);
    // 0 listening (also when it already was), 1 when the socket could not be created or bound
    // (the reason in lastStartError()).
    int startModules();
    // Why the last start of the module listener failed ("bind: Address already in use").
    std::string lastStartError() const { return modules_->lastError(); }
    int stopModules();
    // 1 listening, 0 not.
    int status() const;
    // Stores the relay password, sets the port and starts the relay listener: 0 listening,
    // 1 when it could not bind.
    int startRelay(int port, const std::string& password);
    void stopRelay();
    void autoServer(const std::string& passwords, const std::string& spool, bool create);
    void corrigeFusoHorario(int hours, bool halfHour);
    void requestConnectionList(const std::string& path);
    // 0 queued, 1 module not on line, 2 type refused by its level, 4 type outside 2..127.
    int execute(const std::uint8_t* command, std::int32_t module);

  private:
    const korvex::Clock& clock_;
    korvex::OwnedRecursiveMutex lock_{"a trava do motor"};
    std::unique_ptr<Controle> controle_;
    std::unique_ptr<korvex::net::Servidor> modules_;
    std::unique_ptr<korvex::net::Servidor> relay_;
};

}  // namespace korvex::engine
