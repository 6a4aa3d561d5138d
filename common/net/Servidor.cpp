#include "Servidor.h"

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
#include <system_error>

#include "Files.h"

namespace korvex::net {

namespace {

constexpr int kMaxEventsPerWait = 512;
constexpr int kMaxAcceptsPerPass = 256;
constexpr std::size_t kMaxRungSockets = 4096;

bool wouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

}  // namespace

Servidor::Servidor(Config config)
    : config_(std::move(config)),
      clock_(config_.clock ? config_.clock : &Clock::system()),
      lock_(config_.lock ? config_.lock : &ownLock_),
      port_(config_.port) {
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
    ev.data.fd = eventFd_;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, eventFd_, &ev) != 0) {
        int e = errno;
        ::close(epollFd_);
        ::close(eventFd_);
        throw std::system_error(e, std::generic_category(), "epoll_ctl");
    }
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    try {
        thread_ = std::thread([this] {
            try {
                run();
            } catch (...) {
                // Nothing leaves the thread; the listener simply stops serving.
            }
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
    try {
        shutdown();
    } catch (...) {
        if (thread_.joinable()) thread_.detach();
    }
    // The thread has closed what it watched; whatever it never saw is closed here.
    for (int fd : retiredFds_) ::close(fd);
    retiredFds_.clear();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    if (spareFd_ >= 0) ::close(spareFd_);
    ::close(epollFd_);
    ::close(eventFd_);
}

bool Servidor::start() {
    std::lock_guard lk(controlMutex_);
    if (!alive_) return false;
    if (listening_.load()) return true;
    int port = port_.load();
    if (port < 0 || port > 65535) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        ::close(fd);
        return false;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        boundPort_.store(ntohs(bound.sin_port));
    }
    listenFd_ = fd;
    listening_.store(true);
    ring();
    return true;
}

void Servidor::stop() {
    std::lock_guard lk(controlMutex_);
    if (listening_.load()) {
        // Only the thread closes the socket (it may be using it right now); shutting it down
        // stops the listening at once and frees the port for a new start.
        ::shutdown(listenFd_, SHUT_RDWR);
        retiredFds_.push_back(listenFd_);
        listenFd_ = -1;
        listening_.store(false);
        boundPort_.store(0);
    }
    ++stopCount_;
    ring();
}

void Servidor::shutdown() {
    {
        std::lock_guard lk(controlMutex_);
        alive_ = false;
    }
    stop();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void Servidor::ring() {
    std::uint64_t one = 1;
    ssize_t r = ::write(eventFd_, &one, sizeof one);
    (void)r;  // a full counter already wakes the thread
}

void Servidor::wake() {
    pollAll_.store(true);
    ring();
}

void Servidor::wakeConnection(int socket) {
    {
        std::lock_guard lk(controlMutex_);
        if (rungSockets_.size() >= kMaxRungSockets) {
            pollAll_.store(true);
        } else {
            rungSockets_.push_back(socket);
        }
    }
    ring();
}

void Servidor::requestConnectionList(const std::string& path) {
    {
        std::lock_guard lk(controlMutex_);
        listPath_ = path;
        listRequested_ = true;
    }
    ring();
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
            try {
                description = c->protocol->describe();
            } catch (...) {
                description.clear();
            }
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

int Servidor::timeoutMillis() const {
    // Parked: nothing to serve and no second to keep.
    if (watchedListenFd_ < 0 && liveConnections_ == 0) return -1;
    std::int64_t now = clock_->nowMillis();
    std::int64_t intoSecond = ((now % 1000) + 1000) % 1000;
    return static_cast<int>(1000 - intoSecond);
}

void Servidor::run() {
    epoll_event events[kMaxEventsPerWait];
    for (;;) {
        int n = ::epoll_wait(epollFd_, events, kMaxEventsPerWait, timeoutMillis());
        if (n < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            n = 0;
        }
        // Drain the wake-up counter before looking at what was asked, so a request made
        // while this pass runs rings again for the next one.
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == eventFd_) {
                std::uint64_t count;
                ssize_t r = ::read(eventFd_, &count, sizeof count);
                (void)r;
            }
        }
        bool alive = true;
        try {
            std::lock_guard lk(*lock_);
            alive = syncControl();
            if (alive) {
                pass(events, n);
            } else {
                closeAll();
            }
        } catch (...) {
            // The pass ends here; the next one starts normally.
            for (auto& g : groups_) {
                for (const auto& c : g->connections()) c->touched = false;
            }
            touched_.clear();
        }
        if (!alive) break;
    }
    // Last look at the control fields: every socket handed over is closed.
    std::lock_guard lk(controlMutex_);
    for (int fd : retiredFds_) ::close(fd);
    retiredFds_.clear();
}

bool Servidor::syncControl() {
    std::vector<int> retired;
    int fd;
    std::uint64_t stops;
    bool alive;
    {
        std::lock_guard lk(controlMutex_);
        retired.swap(retiredFds_);
        fd = listenFd_;
        stops = stopCount_;
        alive = alive_;
    }
    if (watchedListenFd_ >= 0 && watchedListenFd_ != fd) {
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, watchedListenFd_, nullptr);
        watchedListenFd_ = -1;
    }
    for (int r : retired) ::close(r);
    if (stops != seenStopCount_) {
        seenStopCount_ = stops;
        closeAll();
        lastEpochSecond_ = -1;
    }
    if (alive && fd >= 0 && watchedListenFd_ < 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0) watchedListenFd_ = fd;
    }
    return alive;
}

void Servidor::pass(const epoll_event* events, int n) {
    passes_.fetch_add(1);
    std::vector<int> rung;
    bool listRequested = false;
    std::string listPath;
    {
        std::lock_guard lk(controlMutex_);
        rung.swap(rungSockets_);
        if (listRequested_) {
            listRequested = true;
            listPath = listPath_;
            listRequested_ = false;
        }
    }
    bool all = pollAll_.exchange(false);

    bool acceptReady = false;
    for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        std::uint32_t ev = events[i].events;
        if (fd == eventFd_) continue;
        if (fd == watchedListenFd_) {
            acceptReady = true;
            continue;
        }
        if (fd < 0 || static_cast<std::size_t>(fd) >= byFd_.size() || !byFd_[fd]) continue;
        Conexao& c = *byFd_[fd];
        if (ev & EPOLLERR) {
            c.dead = true;
        } else {
            if (ev & (EPOLLIN | EPOLLHUP)) readFrom(c);
            if (!c.dead && (ev & EPOLLOUT)) writeTo(c);
        }
        touch(&c);
    }
    if (acceptReady) acceptConnections();
    for (int fd : rung) {
        if (fd >= 0 && static_cast<std::size_t>(fd) < byFd_.size() && byFd_[fd]) touch(byFd_[fd]);
    }

    bool secondChanged = false;
    if (watchedListenFd_ >= 0) {
        std::int64_t now = clock_->nowMillis();
        std::int64_t epochSecond = now >= 0 ? now / 1000 : (now - 999) / 1000;
        if (epochSecond != lastEpochSecond_) {
            lastEpochSecond_ = epochSecond;
            secondChanged = true;
            all = true;
        }
    }

    if (all) {
        for (auto& g : groups_) {
            const auto& conns = g->connections();
            for (std::size_t i = 0; i < conns.size();) {
                Conexao* c = conns[i].get();
                serve(c);
                if (i < conns.size() && conns[i].get() == c) ++i;
            }
        }
    } else {
        for (Conexao* c : touched_) serve(c);
    }
    touched_.clear();
    if (groupsChanged_) removeEmptyGroups();
    currentConnections_.store(liveConnections_);
    groupCount_.store(groups_.size());

    if (secondChanged && config_.onSecond) {
        try {
            config_.onSecond(clock_->local().second);
        } catch (...) {
        }
    }
    if (listRequested) {
        writeFileAtomic(listPath, connectionList(groups_));
    }
    if (config_.onPassEnd) config_.onPassEnd();
}

void Servidor::touch(Conexao* c) {
    if (c->touched) return;
    c->touched = true;
    touched_.push_back(c);
}

void Servidor::acceptConnections() {
    for (int i = 0; i < kMaxAcceptsPerPass; ++i) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int fd = ::accept4(watchedListenFd_, reinterpret_cast<sockaddr*>(&addr), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
            if ((e == EMFILE || e == ENFILE) && spareFd_ >= 0) {
                // No descriptor left: free the spare one to take the connection and drop it,
                // so that the pending connection does not keep the thread spinning.
                ::close(spareFd_);
                int shed = ::accept(watchedListenFd_, nullptr, nullptr);
                if (shed >= 0) ::close(shed);
                spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (shed >= 0) continue;
            }
            break;
        }
        int limit = maxConnections_.load();
        if (limit > 0 && liveConnections_ >= limit) {
            ::close(fd);
            continue;
        }
        Conexao64* group = nullptr;
        for (auto& g : groups_) {
            if (g->hasRoom()) {
                group = g.get();
                break;
            }
        }
        bool created = false;
        if (!group) {
            if (groups_.size() >= kMaxGroups) {
                ::close(fd);
                continue;
            }
            groups_.push_back(std::make_unique<Conexao64>(maxSilence_.load()));
            group = groups_.back().get();
            created = true;
        }
        Conexao* c =
            group->place(fd, ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port), config_.factory);
        if (!c) {
            ::close(fd);
            if (created) groups_.pop_back();
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (static_cast<std::size_t>(fd) >= byFd_.size()) {
            byFd_.resize(std::max<std::size_t>(static_cast<std::size_t>(fd) + 1, byFd_.size() * 2),
                         nullptr);
        }
        byFd_[fd] = c;
        ++liveConnections_;
        touch(c);
    }
}

bool Servidor::wantsInput(const Conexao& c) const {
    if (c.protocol->in().size() >= config_.bufferLimit) return false;
    return config_.outputLimit == 0 || c.protocol->out().size() < config_.outputLimit;
}

void Servidor::readFrom(Conexao& c) {
    ByteBuffer& in = c.protocol->in();
    std::size_t limit = config_.bufferLimit;
    if (!wantsInput(c)) return;
    std::size_t room = limit - in.size();
    ssize_t r = ::recv(c.fd, readBuffer_.data(), room, 0);
    if (r == 0) {
        c.dead = true;
    } else if (r < 0) {
        if (!wouldBlock(errno)) c.dead = true;
    } else {
        in.append(readBuffer_.data(), static_cast<std::size_t>(r));
    }
}

void Servidor::writeTo(Conexao& c) {
    ByteBuffer& out = c.protocol->out();
    c.wrote = true;
    if (out.empty()) return;
    std::size_t n = std::min(out.size(), config_.bufferLimit);
    ssize_t r = ::send(c.fd, out.data(), n, MSG_NOSIGNAL);
    if (r < 0) {
        if (!wouldBlock(errno)) c.dead = true;
    } else {
        out.consume(static_cast<std::size_t>(r));
    }
}

void Servidor::serve(Conexao* c) {
    c->touched = false;
    if (!c->dead) {
        try {
            if (c->protocol->poll()) c->dead = true;
        } catch (...) {
            // A protocol fault ends this poll only; the other connections are served.
        }
    }
    if (!c->dead && !c->wrote && !c->protocol->out().empty()) {
        writeTo(*c);
        // The output went out whole: nothing will wake this connection again before the next
        // second, so let the protocol act on it now (a session that closes after its last
        // message is closed at once, not a second later).
        if (!c->dead && c->protocol->out().empty()) {
            try {
                if (c->protocol->poll()) c->dead = true;
            } catch (...) {
            }
            if (!c->dead && !c->protocol->out().empty()) writeTo(*c);
        }
    }
    c->wrote = false;
    if (c->dead) {
        endConnection(c);
        return;
    }
    updateInterest(*c);
}

void Servidor::updateInterest(Conexao& c) {
    std::uint32_t want = 0;
    if (wantsInput(c)) want |= EPOLLIN;
    if (!c.protocol->out().empty()) want |= EPOLLOUT;
    if (want == c.interest) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = c.fd;
    int op = want == 0 ? EPOLL_CTL_DEL : (c.interest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD);
    if (::epoll_ctl(epollFd_, op, c.fd, want == 0 ? nullptr : &ev) == 0 || want == 0) {
        c.interest = want;
    }
}

void Servidor::endConnection(Conexao* c) {
    int fd = c->fd;
    if (fd >= 0 && static_cast<std::size_t>(fd) < byFd_.size()) byFd_[fd] = nullptr;
    try {
        c->protocol->endSession();
    } catch (...) {
    }
    ::close(fd);
    std::unique_ptr<Conexao> owned = c->group->remove(c);
    --liveConnections_;
    groupsChanged_ = true;
    if (!owned) return;
    std::unique_ptr<CalderProtocol> protocol = std::move(owned->protocol);
    if (config_.onDisconnect) {
        try {
            config_.onDisconnect(std::move(protocol));
        } catch (...) {
        }
    } else {
        protocol.reset();
    }
}

void Servidor::closeAll() {
    for (auto& g : groups_) {
        while (!g->empty()) endConnection(g->connections().front().get());
    }
    groups_.clear();
    touched_.clear();
    currentConnections_.store(liveConnections_);
    groupCount_.store(0);
}

void Servidor::removeEmptyGroups() {
    groups_.remove_if([](const std::unique_ptr<Conexao64>& g) { return g->empty(); });
    groupsChanged_ = false;
}

}  // namespace korvex::net
