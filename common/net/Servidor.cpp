#include "common/net/Servidor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/util/Contained.h"
#include "common/util/Files.h"
#include "common/util/Log.h"

namespace korvex::net {

namespace {

constexpr int kMaxEventsPerWait = 512;
// A pass takes every connection waiting in the listen queue (the kernel holds at most
// net.core.somaxconn of them; a storm of reconnecting peers must not overflow it), and serves
// new and asked-for connections at most this many at a time, so that the next pass comes back
// to the queue soon.
constexpr int kMaxAcceptsPerPass = 4096;
constexpr std::size_t kMaxAgainPerPass = 1024;
// Serving that many connections can take longer than a storm needs to fill the listen queue:
// the queue is emptied again after every this many (an empty queue costs one accept call).
constexpr std::size_t kAcceptEvery = 128;
// Connections whose deadline has come are polled this many a pass, the passes following each
// other without waiting until all are done: input that arrives at the turn of a second waits for
// a few of them, not for all (every one is still polled within its second).
constexpr std::size_t kMaxDuePerPass = 64;
// Tags of the two descriptors that are not connections in the epoll set (connection numbers
// start at 1 and never reach the second).
constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kListenTag = ~std::uint64_t{0};

bool wouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

// Connection numbers are unique in the process, over every listener.
ConnectionId nextConnectionId() {
    static std::atomic<ConnectionId> counter{0};
    return counter.fetch_add(1) + 1;
}

std::string errnoText(const char* step, int e) {
    return std::string(step) + ": " + std::strerror(e);
}

}  // namespace

Servidor::Servidor(Config config)
    : config_(std::move(config)),
      clock_(config_.clock ? config_.clock : &Clock::system()),
      lock_(config_.lock ? config_.lock : &ownLock_),
      port_(config_.port),
      pendingPerAddress_(config_.pendingPerAddress) {
    if (config_.bufferLimit == 0) config_.bufferLimit = 1;
    readBuffer_.resize(config_.bufferLimit);
    eventFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (eventFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) {
        int e = errno;
        ::close(eventFd_);
        throw std::system_error(e, std::generic_category(), "epoll_create1");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, eventFd_, &ev) != 0) {
        int e = errno;
        ::close(epollFd_);
        ::close(eventFd_);
        throw std::system_error(e, std::generic_category(), "epoll_ctl");
    }
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    try {
        thread_ = std::thread([this] {
            // Nothing leaves the thread; the listener simply stops serving.
            contained([this] { run(); }, [this] { noteFault("o la\xE7o do ouvinte"); });
        });
    } catch (...) {
        ::close(epollFd_);
        ::close(eventFd_);
        if (spareFd_ >= 0) ::close(spareFd_);
        throw;
    }
    if (!config_.threadName.empty()) {
        ::pthread_setname_np(thread_.native_handle(), config_.threadName.substr(0, 15).c_str());
    }
}

Servidor::~Servidor() {
    shutdown();
    // What the thread never took (it has ended): the sockets those tasks hold are closed here.
    {
        std::lock_guard lk(*lock_);
        for (auto& t : takeTasks()) contained(t, [this] { noteFault("uma tarefa do ouvinte"); });
        closeAll();
    }
    if (watchedListenFd_ >= 0) ::close(watchedListenFd_);
    if (spareFd_ >= 0) ::close(spareFd_);
    ::close(epollFd_);
    ::close(eventFd_);
}

bool Servidor::start() {
    std::lock_guard lk(taskMu_);
    if (!alive_) {
        lastError_ = "the listener has been shut down";
        return false;
    }
    if (listening_.load()) return true;
    int port = port_.load();
    if (port < 0 || port > 65535) {
        lastError_ = "port " + std::to_string(port) + " out of range";
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int e = errno;
        lastError_ = errnoText("socket", e);
        errno = e;
        return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted connections inherit it, which saves a call per connection in a reconnect storm.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const char* step = nullptr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        step = "bind";
    } else if (::listen(fd, config_.backlog) != 0) {
        step = "listen";
    }
    if (step) {
        const int e = errno;
        lastError_ = errnoText(step, e);
        ::close(fd);
        errno = e;  // the caller may read the reason there too
        return false;
    }
    lastError_.clear();
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        boundPort_.store(ntohs(bound.sin_port));
    }
    listenFd_ = fd;
    listening_.store(true);
    const bool ringNow = tasks_.empty();
    tasks_.push_back([this, fd] { watch(fd); });
    if (ringNow) ring();
    return true;
}

std::string Servidor::lastError() const {
    std::lock_guard lk(taskMu_);
    return lastError_;
}

void Servidor::stop() {
    std::lock_guard lk(taskMu_);
    int fd = -1;
    if (listening_.load()) {
        // Only the thread closes the socket (it may be using it right now); shutting it down
        // stops the listening at once and frees the port for a new start.
        ::shutdown(listenFd_, SHUT_RDWR);
        fd = listenFd_;
        listenFd_ = -1;
        listening_.store(false);
        boundPort_.store(0);
    }
    const bool ringNow = tasks_.empty();
    tasks_.push_back([this, fd] {
        if (fd >= 0) unwatch(fd);
        closeAll();
    });
    if (ringNow) ring();
}

void Servidor::shutdown() {
    {
        std::lock_guard lk(taskMu_);
        alive_ = false;
    }
    stop();
    post([this] { ending_ = true; });
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void Servidor::noteFault(std::string_view step) noexcept {
    faults_.fetch_add(1, std::memory_order_relaxed);
    try {
        {
            std::lock_guard lk(faultsSaidMu_);
            if (!faultsSaid_.insert(step).second) return;
        }
        Log::failed(Area::Engine,
                    "Ouvinte da porta " + std::to_string(port_.load()) + ": " + std::string(step));
    } catch (...) {
        // Out of memory while saying it: the count above still tells.
    }
}

void Servidor::ring() {
    std::uint64_t one = 1;
    ssize_t r = ::write(eventFd_, &one, sizeof one);
    (void)r;  // a full counter already wakes the thread
}

void Servidor::post(Task task) {
    bool ringNow;
    {
        std::lock_guard lk(taskMu_);
        ringNow = tasks_.empty();
        tasks_.push_back(std::move(task));
    }
    if (ringNow) ring();
}

std::vector<Servidor::Task> Servidor::takeTasks() {
    std::vector<Task> tasks;
    std::lock_guard lk(taskMu_);
    tasks.swap(tasks_);
    return tasks;
}

void Servidor::wake() {
    post([this] { touchAll(); });
}

void Servidor::wakeConnection(ConnectionId id) {
    post([this, id] {
        if (Conexao* c = find(id)) touch(c);
    });
}

void Servidor::requestConnectionList(const std::string& path) {
    post([this, path] { writeFileAtomic(path, connectionList(groups_)); });
}

std::vector<std::size_t> Servidor::groupSizes() {
    std::lock_guard lk(*lock_);
    std::vector<std::size_t> sizes;
    for (const auto& g : groups_) sizes.push_back(g->size());
    return sizes;
}

std::vector<int> Servidor::groupSilenceLimits() {
    std::lock_guard lk(*lock_);
    std::vector<int> limits;
    for (const auto& g : groups_) limits.push_back(g->silenceLimit());
    return limits;
}

std::string Servidor::connectionList(const std::list<std::unique_ptr<Conexao64>>& groups) {
    std::string text = "ID ZEPT\tENDERE\xC7O\tPORTA\r\n";
    for (const auto& g : groups) {
        for (const auto& c : g->connections()) {
            std::string description;
            // A description that cannot be made is left blank in the list.
            if (!contained([&] { description = c->protocol->describe(); })) description.clear();
            text += description;
            text += '\t';
            text += c->protocol->peerAddress();
            text += '\t';
            text += std::to_string(c->protocol->peerPort());
            text += "\r\n";
        }
    }
    return text;
}

std::int64_t Servidor::epochSecond() const {
    std::int64_t now = clock_->nowMillis();
    return now >= 0 ? now / 1000 : (now - 999) / 1000;
}

int Servidor::timeoutMillis() const {
    if (!again_.empty() || !dueNow_.empty() || (acceptPending_ && watchedListenFd_ >= 0)) return 0;
    // Parked: nothing to serve and no second to keep.
    if (watchedListenFd_ < 0 && liveConnections_ == 0) return -1;
    std::int64_t now = clock_->nowMillis();
    std::int64_t intoSecond = ((now % 1000) + 1000) % 1000;
    return static_cast<int>(1000 - intoSecond);
}

void Servidor::run() {
    loop_.bindToCurrent();
    epoll_event events[kMaxEventsPerWait];
    for (;;) {
        int n = ::epoll_wait(epollFd_, events, kMaxEventsPerWait, timeoutMillis());
        if (n < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            n = 0;
        }
        // Drain the wake-up counter before taking the tasks, so a task posted while this pass
        // runs rings again for the next one.
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeTag) {
                std::uint64_t count;
                ssize_t r = ::read(eventFd_, &count, sizeof count);
                (void)r;
            }
        }
        std::lock_guard lk(*lock_);
        for (auto& t : takeTasks()) contained(t, [this] { noteFault("uma tarefa do ouvinte"); });
        if (ending_) {
            closeAll();
            loop_.release();
            return;
        }
        if (!contained([&] { pass(events, n); }, [this] { noteFault("uma passada do ouvinte"); })) {
            // The pass ends here; the next one starts normally.
            for (Conexao* c : touched_) c->touched = false;
            touched_.clear();
        }
    }
}

void Servidor::watch(int listenFd) {
    if (watchedListenFd_ >= 0) unwatch(watchedListenFd_);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenTag;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd, &ev) == 0) {
        watchedListenFd_ = listenFd;
    } else {
        ::close(listenFd);
    }
    wheel_.reset(epochSecond());
}

void Servidor::unwatch(int listenFd) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd, nullptr);
    ::close(listenFd);
    if (watchedListenFd_ == listenFd) {
        watchedListenFd_ = -1;
        acceptPending_ = false;
    }
}

Conexao* Servidor::find(ConnectionId id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
}

void Servidor::pass(const epoll_event* events, int n) {
    loop_.assertCurrent("Servidor::pass");
    lock_->assertHeld("Servidor::pass");
    passes_.fetch_add(1, std::memory_order_relaxed);
    passSecond_ = epochSecond();

    for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        const std::uint32_t ev = events[i].events;
        if (tag == kWakeTag) continue;
        if (tag == kListenTag) {
            acceptPending_ = true;
            continue;
        }
        Conexao* c = find(static_cast<ConnectionId>(tag));
        if (!c) continue;
        if (ev & EPOLLERR) {
            c->dead = true;
        } else {
            if (ev & (EPOLLIN | EPOLLHUP)) readFrom(*c);
            if (!c->dead && (ev & EPOLLOUT)) writeTo(*c);
        }
        touch(c);
    }
    if (!again_.empty()) {
        const std::size_t take = std::min(again_.size(), kMaxAgainPerPass);
        for (std::size_t i = 0; i < take; ++i) {
            if (Conexao* c = find(again_[i])) touch(c);
        }
        again_.erase(again_.begin(), again_.begin() + static_cast<std::ptrdiff_t>(take));
    }
    if (acceptPending_ && watchedListenFd_ >= 0) acceptConnections();

    bool secondChanged = false;
    if (watchedListenFd_ >= 0 && passSecond_ != lastEpochSecond_) {
        lastEpochSecond_ = passSecond_;
        secondChanged = true;
        wheel_.advance(passSecond_, [this](ConnectionId id, std::int64_t second) {
            Conexao* c = find(id);
            if (!c || c->due != second) return;
            if (c->wanted != Conexao::kNoDeadline && c->wanted > second) {
                // Polled since for another reason, it asked for a later second: nothing is due.
                c->due = wheel_.schedule(id, c->wanted);
            } else {
                c->due = Conexao::kNoDeadline;
                dueNow_.push_back(id);
            }
        });
    }
    if (!dueNow_.empty()) {
        const std::size_t take = std::min(dueNow_.size(), kMaxDuePerPass);
        for (std::size_t i = 0; i < take; ++i) {
            if (Conexao* c = find(dueNow_[i])) touch(c);
        }
        dueNow_.erase(dueNow_.begin(), dueNow_.begin() + static_cast<std::ptrdiff_t>(take));
    }

    // Serving a connection touches no other one, and taking new ones neither ends one nor adds
    // to the list: the list does not change while it is walked.
    for (std::size_t i = 0; i < touched_.size(); ++i) {
        serve(touched_[i]);
        if ((i + 1) % kAcceptEvery == 0 && watchedListenFd_ >= 0) acceptConnections(false);
    }
    touched_.clear();
    if (groupsChanged_) removeEmptyGroups();
    currentConnections_.store(liveConnections_);
    groupCount_.store(groups_.size());

    if (secondChanged && config_.onSecond) {
        const int second = clock_->local().second;
        contained([&] { config_.onSecond(second); }, [this] { noteFault("o aviso de segundo"); });
    }
    if (config_.onPassEnd) contained(config_.onPassEnd, [this] { noteFault("o fim da passada"); });
}

void Servidor::touch(Conexao* c) {
    if (c->touched) return;
    c->touched = true;
    touched_.push_back(c);
}

void Servidor::touchAll() {
    for (auto& g : groups_) {
        for (const auto& c : g->connections()) touch(c.get());
    }
}

void Servidor::acceptConnections(bool mayEvict) {
    // Reported by the wait, or left over by the last pass when it took its fill: the next pass
    // comes back at once only in that case.
    acceptPending_ = false;
    // Given up to a newcomer, or taken by another thread while it was free: its place is taken
    // back when there is one.
    if (spareFd_ < 0) spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int limit = maxConnections_.load();
    for (int i = 0; i < kMaxAcceptsPerPass; ++i) {
        if (i == kMaxAcceptsPerPass - 1) acceptPending_ = true;
        if (!mayEvict && limit > 0 && liveConnections_ >= limit) {
            acceptPending_ = true;  // the end of the pass makes room
            return;
        }
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int fd = ::accept4(watchedListenFd_, reinterpret_cast<sockaddr*>(&addr), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        bool outOfDescriptors = false;
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spareFd_ >= 0) {
            // The kernel says so whether or not anyone waits. With the spare descriptor's
            // place the newcomer, if there is one, is taken first: then it is known who it is
            // and whom it may replace, and nobody is closed for a queue that was empty.
            ::close(spareFd_);
            spareFd_ = -1;
            len = sizeof addr;
            fd = ::accept4(watchedListenFd_, reinterpret_cast<sockaddr*>(&addr), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
            outOfDescriptors = true;
        }
        if (fd < 0) {
            int e = errno;
            if (outOfDescriptors) spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
            acceptPending_ = false;
            if ((e == EMFILE || e == ENFILE) && makeRoom(mayEvict)) {
                // No spare descriptor (another thread holds its place): a connection silent
                // long makes room before the newcomer is taken, as at the limit.
                if (mayEvict) continue;
                acceptPending_ = true;  // freed at the end of this pass
                return;
            }
            break;
        }
        const bool placed = placeConnection(fd, ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port),
                                            mayEvict, outOfDescriptors);
        if (!placed) ::close(fd);
        if (outOfDescriptors) {
            // The place of the one closed for it (or of the one refused).
            spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (!mayEvict && placed) {
                acceptPending_ = true;  // the one marked to go closes at the end of this pass
                return;
            }
        }
    }
}

bool Servidor::awaitingAnswer(const Conexao& c, std::chrono::steady_clock::time_point now) const {
    if (!c.polled) return true;
    return c.told > c.heard && now - c.told < config_.answerGrace;
}

Conexao* Servidor::busiestAddressOldest(int than) const {
    std::uint32_t busiest = 0;
    int most = 0;
    for (const auto& [address, count] : pendingByAddress_) {
        if (count > most) {
            most = count;
            busiest = address;
        }
    }
    if (most <= than) return nullptr;
    Conexao* oldest = nullptr;
    for (const auto& g : groups_) {
        for (const auto& c : g->connections()) {
            if (c->dead || c->protocol->established() || c->protocol->peerIp() != busiest) continue;
            if (!oldest || c->id < oldest->id) oldest = c.get();
        }
    }
    return oldest;
}

bool Servidor::makeRoom(bool mayEvict, const std::uint32_t* ip, const std::uint32_t* newcomer) {
    const auto now = clock_->monotonic();
    for (;;) {
        // The one silent longest among those not waiting for their answer; else, among those
        // waiting, the oldest of the address with the most connections not established.
        // A condemned one goes before all of them.
        Conexao* victim = nullptr;
        bool victimWaits = false;
        int victimLoad = 0;
        bool condemned = false;
        auto pendingOf = [&](std::uint32_t address) {
            auto it = pendingByAddress_.find(address);
            return it == pendingByAddress_.end() ? 0 : it->second;
        };
        // The newcomer's address's connections not established (-1: no newcomer to weigh).
        const int newcomerLoad = newcomer && !ip ? pendingOf(*newcomer) : -1;
        for (auto g = groups_.begin(); g != groups_.end() && !condemned; ++g) {
            for (const auto& c : (*g)->connections()) {
                if (c->dead || c->protocol->established()) continue;
                if (ip && c->protocol->peerIp() != *ip) continue;
                if (c->protocol->condemned()) {
                    victim = c.get();
                    condemned = true;
                    break;
                }
                // Never one that has just spoken: a peer in the middle of its login.
                if (c->spoke && now - c->heard < config_.quietBeforeEviction) continue;
                const bool waits = awaitingAnswer(*c, now);
                // A connection in the middle of its login goes for a newcomer of another address
                // only when its own address has more connections not established than the
                // newcomer's would have: one address's logins cannot push out another's that has
                // fewer.
                if (waits && newcomerLoad >= 0 && c->protocol->peerIp() != *newcomer &&
                    pendingOf(c->protocol->peerIp()) <= newcomerLoad + 1)
                    continue;
                // Within one address, never one waiting for its answer (or not greeted yet), nor
                // one accepted within the quiet time: a storm of modules behind one NAT address
                // (all reconnecting after a restart) is accepted faster than it is served, and a
                // module slow to answer must not be pushed out by its neighbours' logins. The
                // newcomer is then taken beyond the bound; the process-wide rule still applies.
                if (ip && (waits || now - c->heard < config_.quietBeforeEviction)) continue;
                if (victim && waits && !victimWaits) continue;
                int load = 0;
                if (waits) {
                    auto it = pendingByAddress_.find(c->protocol->peerIp());
                    load = it == pendingByAddress_.end() ? 0 : it->second;
                }
                const bool better =
                    !victim || (victimWaits && !waits) || load > victimLoad ||
                    (load == victimLoad && (c->heard < victim->heard ||
                                            (c->heard == victim->heard && c->id < victim->id)));
                if (better) {
                    victim = c.get();
                    victimWaits = waits;
                    victimLoad = load;
                }
            }
        }
        bool share = false;
        if (!victim && newcomerLoad >= 0) {
            victim = busiestAddressOldest(newcomerLoad + 1);
            share = victim != nullptr;
        }
        if (!victim) return false;
        // A peer whose answer waits unread has spoken: it counts as heard now, and another goes.
        char byte;
        if (!condemned && !share && ::recv(victim->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
            victim->spoke = true;
            victim->heard = now;
            continue;
        }
        if (!mayEvict) {
            victim->dead = true;
            touch(victim);
            return true;
        }
        if (victim->touched) std::erase(touched_, victim);
        endConnection(victim);
        return true;
    }
}

void Servidor::notePending(Conexao& c) {
    const bool pending = !c.protocol->established();
    if (pending == c.pending) return;
    c.pending = pending;
    const std::uint32_t ip = c.protocol->peerIp();
    if (pending) {
        ++pendingByAddress_[ip];
    } else if (auto it = pendingByAddress_.find(ip); it != pendingByAddress_.end()) {
        if (--it->second <= 0) pendingByAddress_.erase(it);
    }
}

bool Servidor::placeConnection(int fd, std::uint32_t ip, std::uint16_t port, bool mayEvict,
                               bool outOfDescriptors) {
    loop_.assertCurrent("Servidor::placeConnection");
    const int perAddress = maxPerAddress_.load();
    if (perAddress > 0) {
        auto it = perAddress_.find(ip);
        if (it != perAddress_.end() && it->second >= perAddress) return false;
    }
    // One address's connections that do not log in make room among themselves first, so that
    // an idle flood from a few addresses recycles its own places. Never refused for that alone:
    // many modules behind one NAT address may be logging in at once.
    bool roomMade = false;
    if (const int pending = pendingPerAddress_.load(); pending > 0) {
        auto it = pendingByAddress_.find(ip);
        if (it != pendingByAddress_.end() && it->second >= pending)
            roomMade = makeRoom(mayEvict, &ip);
    }
    const int limit = maxConnections_.load();
    const bool full = outOfDescriptors || (limit > 0 && liveConnections_ >= limit);
    // Connections that never log in must not lock the real ones out: the one silent longest
    // goes.
    if (full && !roomMade && !makeRoom(mayEvict, nullptr, &ip)) return false;
    // The first group with room, in list order. No group before the remembered one has room
    // (a connection that ends forgets it), so the walk starts there.
    if (!roomHintValid_) {
        roomHint_ = groups_.begin();
        roomHintValid_ = true;
    }
    while (roomHint_ != groups_.end() && !(*roomHint_)->hasRoom()) ++roomHint_;
    bool created = false;
    if (roomHint_ == groups_.end()) {
        if (groups_.size() >= kMaxGroups) return false;
        groups_.push_back(std::make_unique<Conexao64>(maxSilence_.load()));
        roomHint_ = std::prev(groups_.end());
        created = true;
    }
    Conexao64* group = roomHint_->get();
    const ConnectionId id = nextConnectionId();
    Conexao* c = nullptr;
    // A factory that fails or raises leaves the socket to be closed.
    contained([&] { c = group->place(fd, id, ip, port, config_.factory); },
              [this] { noteFault("a cria\xE7\xE3o de uma sess\xE3o"); });
    if (!c) {
        if (created) {
            groups_.pop_back();
            roomHintValid_ = false;
        }
        return false;
    }
    byId_[id] = c;
    ++liveConnections_;
    ++perAddress_[ip];
    c->heard = clock_->monotonic();
    notePending(*c);
    // Its first poll (and greeting) comes in the next pass, which comes at once: this pass goes
    // on taking connections from the queue.
    again_.push_back(id);
    return true;
}

bool Servidor::wantsInput(const Conexao& c) const {
    if (c.protocol->in().size() >= config_.bufferLimit) return false;
    return config_.outputLimit == 0 || c.protocol->out().size() < config_.outputLimit;
}

void Servidor::readFrom(Conexao& c) {
    ByteBuffer& in = c.protocol->in();
    if (!wantsInput(c)) return;
    std::size_t room = config_.bufferLimit - in.size();
    ssize_t r = ::recv(c.fd, readBuffer_.data(), room, 0);
    if (r == 0) {
        c.dead = true;
    } else if (r < 0) {
        if (!wouldBlock(errno)) c.dead = true;
    } else {
        in.append(readBuffer_.data(), static_cast<std::size_t>(r));
        c.heard = clock_->monotonic();
        c.spoke = true;
    }
}

bool Servidor::writeTo(Conexao& c) {
    ByteBuffer& out = c.protocol->out();
    c.wrote = true;
    if (out.empty()) return false;
    std::size_t n = std::min(out.size(), config_.bufferLimit);
    ssize_t r = ::send(c.fd, out.data(), n, MSG_NOSIGNAL);
    if (r < 0) {
        if (!wouldBlock(errno)) c.dead = true;
        return false;
    }
    out.consume(static_cast<std::size_t>(r));
    if (r > 0) c.told = clock_->monotonic();
    return out.empty();
}

void Servidor::pollOnce(Conexao* c) {
    PollResult r = PollResult::keep();
    // A protocol fault ends this poll only; the other connections are served, and this one is
    // looked at again at the next second.
    contained([&] { r = c->protocol->poll(); },
              [this] { noteFault("o protocolo de uma conex\xE3o"); });
    c->polled = true;
    polls_.fetch_add(1, std::memory_order_relaxed);
    switch (r.action) {
        case PollResult::Action::Close:
            c->dead = true;
            return;
        case PollResult::Action::Again:
            again_.push_back(c->id);
            return;
        case PollResult::Action::Keep:
            break;
    }
    if (r.dueIn == PollResult::kNoDeadline) {
        c->due = Conexao::kNoDeadline;
        c->wanted = Conexao::kNoDeadline;
        return;
    }
    const std::int64_t at = std::clamp<std::int64_t>(
        passSecond_ + std::max(1, r.dueIn), wheel_.now() + 1, wheel_.now() + TimerWheel::kHorizon);
    // A deadline already in the wheel that comes sooner stays, and when it comes the entry moves
    // to the second asked for last, without a poll. So a busy connection, whose deadline moves
    // with every poll, keeps one entry in the wheel rather than one per poll, and is polled only
    // when its deadline has really come.
    c->wanted = at;
    if (at < c->due) c->due = wheel_.schedule(c->id, at);
}

void Servidor::serve(Conexao* c) {
    c->touched = false;
    if (!c->dead) pollOnce(c);
    if (!c->dead && !c->wrote && !c->protocol->out().empty()) {
        // The output went out whole: nothing else would look at this connection before its
        // deadline, so the protocol acts on it now (a session that closes after its last
        // message is closed at once).
        if (writeTo(*c) && !c->dead) {
            pollOnce(c);
            if (!c->dead && !c->protocol->out().empty()) writeTo(*c);
        }
    }
    c->wrote = false;
    if (c->dead) {
        endConnection(c);
        return;
    }
    notePending(*c);
    updateInterest(*c);
}

void Servidor::updateInterest(Conexao& c) {
    std::uint32_t want = 0;
    if (wantsInput(c)) want |= EPOLLIN;
    if (!c.protocol->out().empty()) want |= EPOLLOUT;
    if (want == c.interest) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = static_cast<std::uint64_t>(c.id);
    int op = want == 0 ? EPOLL_CTL_DEL : (c.interest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD);
    if (::epoll_ctl(epollFd_, op, c.fd, want == 0 ? nullptr : &ev) == 0 || want == 0) {
        c.interest = want;
    }
}

void Servidor::endConnection(Conexao* c) {
    loop_.assertCurrent("Servidor::endConnection");
    byId_.erase(c->id);
    if (auto it = perAddress_.find(c->protocol->peerIp()); it != perAddress_.end())
        if (--it->second <= 0) perAddress_.erase(it);
    if (c->pending) {
        if (auto it = pendingByAddress_.find(c->protocol->peerIp()); it != pendingByAddress_.end())
            if (--it->second <= 0) pendingByAddress_.erase(it);
    }
    contained([&] { c->protocol->endSession(); }, [this] { noteFault("o fim de uma sess\xE3o"); });
    ::close(c->fd);
    std::unique_ptr<Conexao> owned = c->group->remove(c);
    --liveConnections_;
    groupsChanged_ = true;
    roomHintValid_ = false;
    if (!owned) return;
    std::unique_ptr<CalderProtocol> protocol = std::move(owned->protocol);
    if (config_.onDisconnect) {
        contained([&] { config_.onDisconnect(std::move(protocol)); },
                  [this] { noteFault("a entrega de uma sess\xE3o encerrada"); });
    }
}

void Servidor::closeAll() {
    touched_.clear();
    for (auto& g : groups_) {
        while (!g->empty()) endConnection(g->connections().front().get());
    }
    groups_.clear();
    roomHintValid_ = false;
    byId_.clear();
    again_.clear();
    dueNow_.clear();
    wheel_.reset(epochSecond());
    lastEpochSecond_ = -1;
    groupsChanged_ = false;
    currentConnections_.store(liveConnections_);
    groupCount_.store(0);
}

void Servidor::removeEmptyGroups() {
    groups_.remove_if([](const std::unique_ptr<Conexao64>& g) { return g->empty(); });
    groupsChanged_ = false;
    roomHintValid_ = false;
}

}  // namespace korvex::net
