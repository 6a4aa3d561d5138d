/*
 * Plays the monitoring end of a serial line, pseudo-terminal or TCP connection. One I/O thread
 * waits in ppoll on the line and an eventfd. It cuts incoming bytes into frames and queues one
 * timed answer per frame, which it writes once due. Shared state lives under mu_, and public
 * methods take that lock. Close, reopen and stop are handed to the thread through pending_, with
 * the eventfd to wake it and cv_ for the handshake. Without a thread they act at once. In TCP mode
 * the thread reconnects by itself. Callbacks are copied under the lock and called outside it.
 */
#include "tools/monsim/MonitorSimulator.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvex::monsim {
namespace {

using Steady = std::chrono::steady_clock;
// A partial frame with no new byte for this long is closed as it stands; it also bounds the poll
// time-out while a frame is open.
constexpr auto kIdleGap = std::chrono::milliseconds(50);

// Wall-clock milliseconds since the epoch, stored in Frame for display; all timing uses the steady
// clock.
std::int64_t wallMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Unsupported rates map to B0, which makeRaw takes as "keep the current speed": 14400 leaves the
// line's speed unchanged.
speed_t speedOf(int baud) {
    switch (baud) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B0;
    }
}

// Nothing is changed if tcgetattr fails, e.g. on a descriptor that is no terminal. CLOCAL ignores
// modem lines, CREAD enables the receiver. VMIN 1 with VTIME 0 makes a read return as soon as one
// byte is there.
void makeRaw(int fd, speed_t speed) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (speed != B0) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    }
    tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

// The eventfd lets ConnectTcp and request wake the I/O thread out of ppoll.
MonitorSimulator::MonitorSimulator() {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The thread is stopped first so that it no longer uses fd_ while the line is closed and the link
// removed.
MonitorSimulator::~MonitorSimulator() {
    Stop();
    std::lock_guard lk(mu_);
    closeLocked();
    if (!link_.empty()) ::unlink(link_.c_str());
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Opens the master side, which run reads and writes. It also opens the slave by name and keeps it
// in keepFd_. Called with mu_ held.
bool MonitorSimulator::openPtyLocked() {
    error_.clear();
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) {
        error_ = std::string("pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    if (grantpt(m) != 0 || unlockpt(m) != 0) {
        ::close(m);
        return false;
    }
    char name[128];
    if (ptsname_r(m, name, sizeof name) != 0) {
        ::close(m);
        return false;
    }
    int keep = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keep < 0) {
        ::close(m);
        return false;
    }
    // Raw until the receiver sets its own line settings: no echo of the answers.
    makeRaw(keep, B0);
    // Non-blocking, so a read after a stale readiness report returns EAGAIN instead of stalling
    // the thread.
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    fd_ = m;
    keepFd_ = keep;
    isPty_ = true;
    device_ = name;
    // The link is replaced without a moment of absence: a symlink under a temporary name, then
    // rename over the link. A leftover temporary is removed first because symlink fails on an
    // existing name. On failure the new pty is closed as well.
    if (!link_.empty()) {
        std::string tmp = link_ + ".new";
        ::unlink(tmp.c_str());
        if (::symlink(name, tmp.c_str()) != 0 || ::rename(tmp.c_str(), link_.c_str()) != 0) {
            error_ = link_ + ": " + std::strerror(errno);
            ::unlink(tmp.c_str());
            closeLocked();
            return false;
        }
    }
    return true;
}

// Also drops the partial frame and the queued answers, so nothing meant for the old line reaches a
// new one; collected frames_ stay.
void MonitorSimulator::closeLocked() {
    if (fd_ >= 0) ::close(fd_);
    if (keepFd_ >= 0) ::close(keepFd_);
    fd_ = keepFd_ = -1;
    current_.clear();
    due_.clear();
}

// The link path is remembered so a later reopen through openPtyLocked updates the same link.
bool MonitorSimulator::CreatePty(const std::string& linkPath) {
    std::lock_guard lk(mu_);
    closeLocked();
    link_ = linkPath;
    return openPtyLocked();
}

// No keepFd_ here; the speed is set only for rates speedOf knows.
bool MonitorSimulator::OpenDevice(const std::string& path, int baud) {
    std::lock_guard lk(mu_);
    closeLocked();
    error_.clear();
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error_ = path + ": " + std::strerror(errno);
        return false;
    }
    makeRaw(fd, speedOf(baud));
    fd_ = fd;
    isPty_ = false;
    device_ = path;
    return true;
}

// The link, when there is one, stays valid across reopens while the device name changes.
std::string MonitorSimulator::DevicePath() const {
    std::lock_guard lk(mu_);
    return link_.empty() ? device_ : link_;
}

// Tries once right away, blocking the caller up to 2 s per address under the lock, and returns
// true even on failure. Failures go to the callback and the thread keeps retrying; the eventfd
// wakes a running thread so it sees the new target.
bool MonitorSimulator::ConnectTcp(const std::string& host, int port) {
    std::lock_guard lk(mu_);
    closeLocked();
    isTcp_ = true;
    isPty_ = false;
    tcpPaused_ = false;
    tcpHost_ = host;
    tcpPort_ = port;
    device_ = host + ":" + std::to_string(port);
    nextConnect_ = Steady::now();
    tryConnectLocked();
    if (running_) {
        std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
    return true;
}

std::string MonitorSimulator::Error() const {
    std::lock_guard lk(mu_);
    return error_;
}

void MonitorSimulator::SetOnTcpState(std::function<void(bool, const std::string&)> f) {
    std::lock_guard lk(mu_);
    onTcpState_ = std::move(f);
}

// Only a failure whose reason equals the last report is suppressed; a connection resets the last
// report to empty. So "refused", "refused", connected, "refused" gives three calls.
void MonitorSimulator::tcpStateLocked(bool connected, const std::string& why) {
    const std::string report = connected ? std::string() : why;
    if (report == lastTcpReport_ && !connected) return;
    lastTcpReport_ = report;
    if (onTcpState_) onTcpState_(connected, why);
}

bool MonitorSimulator::TcpConnected() const {
    std::lock_guard lk(mu_);
    return isTcp_ && fd_ >= 0;
}

// One connection attempt of at most two seconds; the next one 100 ms later at the earliest.
void MonitorSimulator::tryConnectLocked() {
    // Also the guard for the thread's calls on every loop pass.
    if (!isTcp_ || tcpPaused_ || fd_ >= 0 || Steady::now() < nextConnect_) return;
    // The spacing counts from the start of an attempt, so after a 2 s time-out the next attempt
    // may begin at once.
    nextConnect_ = Steady::now() + std::chrono::milliseconds(100);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as a decimal string, e.g. 9000 as "9000", and must not be looked up as a
    // service name.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (int rc = getaddrinfo(tcpHost_.c_str(), std::to_string(tcpPort_).c_str(), &hints, &list);
        rc != 0) {
        tcpStateLocked(false, device_ + ": " + gai_strerror(rc));
        return;
    }
    std::string why = "sem endere\xC3\xA7o";
    // Addresses are tried in order until one connects; `why` keeps the last failure.
    for (addrinfo* a = list; a && fd_ < 0; a = a->ai_next) {
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        int err = r == 0 ? 0 : errno;
        // The socket is non-blocking, so connect usually reports EINPROGRESS. Writability within
        // 2000 ms means done, and SO_ERROR then gives the outcome. A silent poll becomes
        // ETIMEDOUT.
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            socklen_t len = sizeof err;
            const int ready = ::poll(&p, 1, 2000);
            if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                r = 0;
            else if (ready == 0)
                err = ETIMEDOUT;
        }
        if (r != 0) {
            why = std::strerror(err);
            ::close(fd);
            continue;
        }
        int one = 1;
        // Answers are single bytes; without this they could wait on Nagle's algorithm.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
    }
    // Reported once per attempt, after all addresses were tried.
    tcpStateLocked(fd_ >= 0, fd_ >= 0 ? std::string() : device_ + ": " + why);
    freeaddrinfo(list);
}

// A second Start is ignored.
void MonitorSimulator::Start() {
    std::lock_guard lk(mu_);
    if (running_) return;
    running_ = true;
    pending_ = Request::None;
    thread_ = std::thread([this] { run(); });
}

// With no thread the request acts directly under the lock, and Stop does nothing. With a thread it
// first waits for any earlier request to finish, then posts this one and wakes the thread. It
// returns once the thread marks it done, so the descriptor is only closed by the thread that polls
// it.
void MonitorSimulator::request(Request r) {
    std::unique_lock lk(mu_);
    if (!running_) {
        if (r == Request::Close) {
            closeLocked();
            tcpPaused_ = isTcp_;
        }
        if (r == Request::Reopen) {
            closeLocked();
            tcpPaused_ = false;
            reopenOk_ = isTcp_ || openPtyLocked();
        }
        return;
    }
    cv_.wait(lk, [&] { return requestDone_; });
    pending_ = r;
    requestDone_ = false;
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    cv_.wait(lk, [&] { return requestDone_; });
}

// The lock is released before request and join, since both need the I/O thread to take mu_.
void MonitorSimulator::Stop() {
    {
        std::lock_guard lk(mu_);
        if (!running_) return;
    }
    request(Request::Stop);
    thread_.join();
    std::lock_guard lk(mu_);
    running_ = false;
}

void MonitorSimulator::ClosePty() {
    request(Request::Close);
}

// reopenOk_ is set by whichever side carried out the request; with TCP it is always true.
bool MonitorSimulator::ReopenPty() {
    request(Request::Reopen);
    std::lock_guard lk(mu_);
    return reopenOk_;
}

void MonitorSimulator::SetAnswer(int byte) {
    std::lock_guard lk(mu_);
    answer_ = byte;
}

void MonitorSimulator::SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard lk(mu_);
    delay_ = delay;
}

void MonitorSimulator::SetLineBaud(int baud) {
    std::lock_guard lk(mu_);
    lineBaud_ = baud;
}

void MonitorSimulator::SilenceFor(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    silentUntil_ = Steady::now() + d;
}

// Checked before the answer byte and the silence, so it is sent even while silenced or with kNone.
void MonitorSimulator::AnswerNextWith(std::string bytes) {
    std::lock_guard lk(mu_);
    oneShot_ = std::move(bytes);
    hasOneShot_ = true;
}

std::vector<Frame> MonitorSimulator::Frames() const {
    std::lock_guard lk(mu_);
    return frames_;
}

std::size_t MonitorSimulator::FrameCount() const {
    std::lock_guard lk(mu_);
    return frames_.size();
}

// finishFrame notifies cv_; other notifications just recheck the count.
bool MonitorSimulator::WaitForFrames(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return frames_.size() >= n; });
}

std::size_t MonitorSimulator::AnswersSent() const {
    std::lock_guard lk(mu_);
    return answers_;
}

void MonitorSimulator::ClearFrames() {
    std::lock_guard lk(mu_);
    frames_.clear();
}

void MonitorSimulator::SetOnFrame(std::function<void(const Frame&)> f) {
    std::lock_guard lk(mu_);
    onFrame_ = std::move(f);
}

void MonitorSimulator::SetOnAnswer(std::function<void(const std::string&)> f) {
    std::lock_guard lk(mu_);
    onAnswer_ = std::move(f);
}

// Only adjacent repeats fold: frames A A B A give A B A.
std::vector<std::string> MonitorSimulator::DistinctInOrder(const std::vector<Frame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames)
        if (out.empty() || out.back() != f.bytes) out.push_back(f.bytes);
    return out;
}

// "\n$12\r" prints as "[LF]$12[CR]"; a byte such as 0xC3 prints as "[C3]", which fits the 8-byte
// buffer with its terminator.
std::string MonitorSimulator::Printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == 0x0A)
            out += "[LF]";
        else if (c == 0x0D)
            out += "[CR]";
        else if (c == 0x14)
            out += "[DC4]";
        else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "[%02X]", c);
            out += b;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Called by run with mu_ held. A CR ends a normal frame, but in a frame starting LF "$" only from
// its 20th byte on, and DC4 does not end it. All bytes of one read share one timestamp, taken when
// a frame starts.
void MonitorSimulator::onBytes(const char* data, std::size_t n) {
    auto now = Steady::now();
    for (std::size_t i = 0; i < n; ++i) {
        if (current_.empty()) {
            currentFrame_.firstByte = now;
            currentFrame_.wallMillis = wallMillis();
        }
        char c = data[i];
        current_.push_back(c);
        bool cmplus = current_.size() >= 2 && current_[0] == 0x0A && current_[1] == '$';
        if ((c == 0x0D && (!cmplus || current_.size() >= 20)) || (c == 0x14 && !cmplus)) {
            finishFrame();
        }
    }
    lastByte_ = now;
}

// Reached on a terminator or on the idle gap; called with mu_ held.
void MonitorSimulator::finishFrame() {
    currentFrame_.bytes = std::move(current_);
    current_.clear();
    frames_.push_back(currentFrame_);
    auto now = Steady::now();
    // Example: a 9-byte frame at 9600 baud takes (9 + 1) × 10 = 100 bits, about 10.4 ms from its
    // start; the answer is due no earlier than that plus delay_. lineFreeAt_ carries over, so
    // back-to-back frames queue behind each other.
    if (lineBaud_ > 0) {
        // The frame crossed the line from its first byte on (or once the line was free), and
        // the answer byte crosses back after it.
        auto start = std::max(currentFrame_.firstByte, lineFreeAt_);
        auto bits = static_cast<double>((currentFrame_.bytes.size() + 1) * 10);
        lineFreeAt_ = start + std::chrono::duration_cast<Steady::duration>(
                                  std::chrono::duration<double>(bits / lineBaud_));
        now = std::max(now, lineFreeAt_);
    }
    if (hasOneShot_) {
        due_.emplace_back(now + delay_, oneShot_);
        hasOneShot_ = false;
    } else if (answer_ != kNone && now >= silentUntil_) {
        due_.emplace_back(now + delay_, std::string(1, static_cast<char>(answer_)));
    }
    // Wakes WaitForFrames.
    cv_.notify_all();
}

// Earliest of the first queued answer and the idle deadline of a partial frame. -1 means no
// deadline, 0 means one is already past.
std::chrono::nanoseconds MonitorSimulator::pollTimeout() const {
    auto now = Steady::now();
    Steady::time_point next = Steady::time_point::max();
    if (!due_.empty()) next = due_.front().first;
    if (!current_.empty() && lastByte_ + kIdleGap < next) next = lastByte_ + kIdleGap;
    if (next == Steady::time_point::max()) return std::chrono::nanoseconds(-1);
    if (next <= now) return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
}

// Each pass handles a pending request and a reconnect under the lock, then waits in ppoll without
// it. It then reads and, under the lock again, builds frames, writes due answers and gathers new
// frames. Callbacks run last, unlocked.
void MonitorSimulator::run() {
    std::vector<Frame> newFrames;
    std::vector<std::string> written;
    for (;;) {
        int fd;
        std::chrono::nanoseconds timeout;
        std::size_t seen;
        {
            std::lock_guard lk(mu_);
            if (pending_ != Request::None) {
                Request r = pending_;
                if (r == Request::Close) {
                    closeLocked();
                    tcpPaused_ = isTcp_;
                }
                if (r == Request::Reopen) {
                    closeLocked();
                    tcpPaused_ = false;
                    reopenOk_ = isTcp_ || openPtyLocked();
                }
                pending_ = Request::None;
                requestDone_ = true;
                cv_.notify_all();
                // Returning only after requestDone_ is set lets Stop's join complete.
                if (r == Request::Stop) return;
            }
            tryConnectLocked();
            fd = fd_;
            timeout = pollTimeout();
            // While a TCP connection is down and not paused, the thread wakes at least every 100
            // ms to retry.
            if (isTcp_ && fd < 0 && !tcpPaused_ &&
                (timeout.count() < 0 || timeout > std::chrono::milliseconds(100)))
                timeout = std::chrono::milliseconds(100);
            // Frames appended past this index in this pass are the ones handed to onFrame.
            seen = frames_.size();
        }
        pollfd p[2] = {{wakeFd_, POLLIN, 0}, {fd, POLLIN, 0}};
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
        ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
        // Without a line only the eventfd is watched; a negative time-out becomes a null pointer,
        // meaning wait until woken.
        int r = ::ppoll(p, fd >= 0 ? 2 : 1, timeout.count() < 0 ? nullptr : &ts, nullptr);
        // A short sleep on a real error keeps the loop from spinning.
        if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Reading resets the eventfd counter so it stops reporting readable.
        if (p[0].revents & POLLIN) {
            std::uint64_t v;
            (void)!::read(wakeFd_, &v, sizeof v);
        }
        char buf[4096];
        ssize_t n = 0;
        bool hangup = false;
        if (fd >= 0 && (p[1].revents & POLLIN)) {
            // EAGAIN and EINTR are not errors here; the next pass tries again.
            n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno != EAGAIN && errno != EINTR) hangup = true;
        } else if (fd >= 0 && (p[1].revents & (POLLHUP | POLLERR))) {
            hangup = true;
        }
        // A zero-byte read means the TCP peer closed; on a pty it is not taken as a hang-up.
        if (fd >= 0 && (p[1].revents & POLLIN) && n == 0 && isTcp_) hangup = true;
        if (hangup) {
            std::lock_guard lk(mu_);
            // The descriptor may have been replaced while unlocked; only the current one is
            // closed.
            if (isTcp_ && fd == fd_) {
                // The receiver ended the connection: connect again.
                closeLocked();
                tcpStateLocked(false, device_ + ": conex\xC3\xA3o encerrada pelo receptor");
                hangup = false;
            }
        }
        if (hangup) {
            // A device whose far end is gone reports it on every poll: breathe between polls.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        {
            std::lock_guard lk(mu_);
            // Bytes read from a descriptor that has since been replaced are dropped.
            if (n > 0 && fd == fd_) onBytes(buf, static_cast<std::size_t>(n));
            auto now = Steady::now();
            if (!current_.empty() && now >= lastByte_ + kIdleGap) finishFrame();
            // A failed write drops that answer without counting it.
            while (!due_.empty() && due_.front().first <= now) {
                std::string bytes = std::move(due_.front().second);
                due_.pop_front();
                if (fd_ >= 0 && ::write(fd_, bytes.data(), bytes.size()) > 0) {
                    ++answers_;
                    written.push_back(std::move(bytes));
                }
            }
            for (std::size_t i = seen; i < frames_.size(); ++i) newFrames.push_back(frames_[i]);
        }
        // Called on copies without the lock, so a callback may call the public methods, which take
        // mu_.
        std::function<void(const Frame&)> onFrame;
        std::function<void(const std::string&)> onAnswer;
        {
            std::lock_guard lk(mu_);
            onFrame = onFrame_;
            onAnswer = onAnswer_;
        }
        if (onFrame)
            for (const auto& f : newFrames) onFrame(f);
        if (onAnswer)
            for (const auto& a : written) onAnswer(a);
        newFrames.clear();
        written.clear();
    }
}

}  // namespace korvex::monsim
