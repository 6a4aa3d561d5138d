#include "engine/Engine.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "common/crypto/Chaves.h"
#include "engine/FarlinkProtocol.h"
#include "engine/ZEPTProtocol.h"

namespace korvex::engine {

Engine::Engine(const korvex::Clock& clock, SessionFactory moduleSessions) : clock_(clock) {
    // The keys are read once, now, while descriptors are plentiful: every session uses them.
    (void)korvex::crypto::chaves();
    controle_ = std::make_unique<Controle>(clock_);
    controle_->guardedBy(&lock_);
    if (!moduleSessions) {
        moduleSessions = [](ConnectionId id, Controle& c, int silence, const korvex::Clock& clk) {
            return std::make_unique<ZEPTProtocol>(id, c, silence, clk);
        };
    }

    korvex::net::Servidor::Config mod;
    mod.kind = kModuleKind;
    mod.threadName = "korvex-modules";
    mod.lock = &lock_;
    mod.clock = &clock_;
    mod.factory = [this, make = std::move(moduleSessions)](ConnectionId id, int silence) {
        return make(id, *controle_, silence, clock_);
    };
    mod.onSecond = [this](int second) { controle_->tick(second); };
    // The acknowledgements of the events handed over in this pass leave after one flush; the
    // sessions told are served again in the next pass, which comes at once.
    mod.onPassEnd = [this] {
        for (ConnectionId connection : controle_->events().commitEvents()) {
            modules_->wakeConnection(connection);
        }
    };
    modules_ = std::make_unique<korvex::net::Servidor>(std::move(mod));
    modules_->setMaxPerAddress(kDefaultMaxPerAddress);
    // The host flushes on a thread of its own while the listener goes on taking events; the
    // outcome comes back to the listener's thread.
    controle_->events().startCommitting(
        [this](std::function<void()> task) { modules_->post(std::move(task)); },
        [this](ConnectionId id) { modules_->wakeConnection(id); });

    korvex::net::Servidor::Config rel;
    rel.kind = kRelayKind;
    rel.threadName = "korvex-relay";
    rel.lock = &lock_;
    rel.clock = &clock_;
    rel.port = 1733;
    rel.factory = [this](ConnectionId id, int) -> std::unique_ptr<korvex::net::CalderProtocol> {
        return std::make_unique<FarlinkProtocol>(id, *controle_, clock_);
    };
    rel.onSecond = [this](int second) { controle_->tick(second); };
    relay_ = std::make_unique<korvex::net::Servidor>(std::move(rel));

    // A queued command wakes the module's own connection, an answer the relay session it is
    // for: exactly the one connection, by its number. Both hooks run inside the engine lock.
    controle_->setModuleWakeHook([this](ConnectionId id) { modules_->wakeConnection(id); });
    controle_->commands().setRelayWakeHook([this](ConnectionId id) { relay_->wakeConnection(id); });
}

Engine::~Engine() {
    // A barrier that runs tells its outcome through the module listener: it ends first.
    controle_->events().stopCommitting();
    // The hooks point at the listeners: they go first.
    controle_->setModuleWakeHook(nullptr);
    controle_->commands().setRelayWakeHook(nullptr);
    relay_->shutdown();
    modules_->shutdown();
    relay_.reset();
    modules_.reset();
    controle_->clearCallbacks();
    controle_.reset();
}

int Engine::silenceLimitFor(int seconds) {
    if (seconds == 0) return 0;
    if (seconds > INT_MAX - 120) return INT_MAX;
    return seconds + 120;
}

void Engine::setMaxSilence(int seconds) {
    modules_->setMaxSilence(silenceLimitFor(seconds));
}

int Engine::startModules() {
    // Every connection costs a descriptor: the engine takes all the system allows it.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return modules_->start() ? 0 : 1;
}

int Engine::stopModules() {
    modules_->stop();
    return 0;
}

int Engine::status() const {
    return modules_->isListening() ? 1 : 0;
}

int Engine::startRelay(int port, const std::string& password) {
    controle_->settings().setSenhaFarlink(password);
    relay_->setPort(port);
    return relay_->start() ? 0 : 1;
}

void Engine::stopRelay() {
    relay_->stop();
}

void Engine::autoServer(const std::string& passwords, const std::string& spool, bool create) {
    controle_->settings().autoServer(passwords, spool, create);
}

void Engine::corrigeFusoHorario(int hours, bool halfHour) {
    controle_->settings().corrigeFusoHorario(hours, halfHour);
}

void Engine::requestConnectionList(const std::string& path) {
    modules_->requestConnectionList(path);
}

int Engine::execute(const std::uint8_t* command, std::int32_t module) {
    if (!command) return 4;
    const auto type = static_cast<std::int8_t>(command[1]);
    if (type < 2 || command[1] >= 240) return 4;
    std::lock_guard lk(lock_);
    return controle_->execute(command, module);
}

}  // namespace korvex::engine
