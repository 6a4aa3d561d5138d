/*
 * Connects with a time-out and then runs a reader thread that decrypts the stream and passes each
 * complete frame to a handler or to a queue. The owner's threads encrypt and send frames. The
 * descriptor and the send cipher are guarded by sockMu_; the reader's results (frames_, closed_)
 * are guarded by mu_ and signalled through cv_. The expected order is connect, then start, then
 * sends or nextFrame, and close last. close wakes the reader by shutting the socket down, then
 * either joins the reader or leaves it to close the descriptor itself.
 */
#include "common/net/relay/RelayClient.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/crypto/Chaves.h"
#include "common/net/TcpConnect.h"
#include "common/util/Log.h"

namespace korvex::relay {

namespace {
// Set when close() runs on a reader thread (from a handler): nobody can wait for that thread,
// so it closes its descriptor itself as it ends, after its last look at the client.
thread_local bool tReaderClosesFd = false;
}  // namespace

// The reader builds its own decoder from the same key, so sending and receiving keep separate
// cipher objects.
RelayClient::RelayClient() : sendCipher_(korvex::crypto::chaves().farlink.data()) {}

RelayClient::~RelayClient() {
    close();
}

bool RelayClient::connect(const std::string& host, int port, std::chrono::milliseconds timeout,
                          std::string& error) {
    // Reusing a client first drops its previous socket and reader thread.
    close();
    // The port is checked before it is narrowed to 16 bits, so an out-of-range value such as 70000
    // cannot wrap to another port.
    if (port <= 0 || port > 65535) {
        error = "Porta inv\xE1lida";
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string why;
    if (!korvex::net::resolveIpv4(host, addr.sin_addr, why)) {
        error = "Endere\xE7o n\xE3o encontrado: " + host;
        return false;
    }
    // The socket starts non-blocking so that connectWithin can bound the wait.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (int e = korvex::net::connectWithin(fd, addr, timeout); e != 0) {
        error = std::strerror(e);
        ::close(fd);
        return false;
    }
    // From here recv in the reader and send in sendFrame block.
    korvex::net::makeBlockingNoDelay(fd);
    {
        std::lock_guard lk(sockMu_);
        // fd_ is published only once the connection exists, so sendFrame never writes to a
        // half-open socket.
        fd_ = fd;
    }
    std::lock_guard lk(mu_);
    closed_ = false;
    // Frames left from an earlier connection are dropped so that nextFrame cannot return them.
    frames_.clear();
    return true;
}

void RelayClient::start(FrameHandler onFrame, ClosedHandler onClosed) {
    if (reader_.joinable()) return;
    int fd;
    {
        std::lock_guard lk(sockMu_);
        fd = fd_;
    }
    if (fd < 0) return;
    // The handlers are assigned only here, before the thread exists, and the thread reads them
    // without a lock.
    onFrame_ = std::move(onFrame);
    onClosed_ = std::move(onClosed);
    reader_ = std::thread([this, fd] {
        tReaderClosesFd = false;
        // On the normal path readLoop calls finish itself. The second lambda ends the connection
        // with a fixed reason.
        contained([&] { readLoop(fd); }, [&] { finish("Falha interna do cliente"); });
        // The client may be gone by now: only the thread's own state is looked at.
        if (tReaderClosesFd) ::close(fd);
    });
}

void RelayClient::readLoop(int fd) {
    FrameDecoder decoder(korvex::crypto::chaves().farlink.data());
    std::uint8_t buf[4096];
    std::string reason;
    for (;;) {
        // close() wakes this blocking call with shutdown, which makes recv return 0 or an error.
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) {
            reason = "Conex\xE3o encerrada pelo servidor";
            break;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            reason = std::strerror(errno);
            break;
        }
        std::vector<Bytes> frames;
        // Frames completed before a broken length are still delivered, and only then does the loop
        // stop.
        const bool ok = decoder.feed(buf, static_cast<std::size_t>(n), frames);
        for (auto& f : frames) {
            if (onFrame_) {
                containedSaying(Area::Engine, "RelayClient: tratamento de um quadro",
                                [&] { onFrame_(f); });
            } else {
                std::lock_guard lk(mu_);
                frames_.push_back(std::move(f));
                cv_.notify_all();
            }
        }
        if (!ok) {
            reason = "Quadro inv\xE1lido recebido";
            ::shutdown(fd, SHUT_RDWR);
            break;
        }
    }
    finish(reason);
}

void RelayClient::finish(const std::string& reason) {
    {
        std::lock_guard lk(mu_);
        // closed_ is set before onClosed_ runs, so the handler already sees connected() as false.
        closed_ = true;
        cv_.notify_all();
    }
    if (onClosed_) {
        containedSaying(Area::Engine, "RelayClient: aviso de fim da conex\xE3o",
                        [&] { onClosed_(reason); });
    }
}

std::optional<Bytes> RelayClient::nextFrame(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // Frames still queued are returned after the close, until the queue is empty.
    cv_.wait_for(lk, timeout, [&] { return !frames_.empty() || closed_; });
    if (frames_.empty()) return std::nullopt;
    Bytes f = std::move(frames_.front());
    frames_.pop_front();
    return f;
}

bool RelayClient::sendFrame(std::span<const std::uint8_t> frame) {
    // The lock covers encryption and the whole send loop, so frames from different threads never
    // interleave on the stream.
    std::lock_guard lk(sockMu_);
    if (fd_ < 0) return false;
    Bytes b = encryptFrame(sendCipher_, frame);
    std::size_t off = 0;
    while (off < b.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. Partial sends
        // are resumed from off.
        ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool RelayClient::connected() const {
    std::lock_guard lk(mu_);
    return !closed_;
}

void RelayClient::close() {
    // A thread cannot join itself, so the caller's thread is checked first.
    const bool onReader = reader_.joinable() && reader_.get_id() == std::this_thread::get_id();
    {
        std::lock_guard lk(sockMu_);
        // Wakes the reader; the descriptor stays open (and its number taken) until the reader
        // is done with it.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (onReader) {
            // The reader closes the descriptor itself as it ends. Clearing fd_ keeps the block
            // below from closing the same number.
            tReaderClosesFd = true;
            fd_ = -1;
        }
    }
    if (onReader) {
        reader_.detach();
    } else if (reader_.joinable()) {
        reader_.join();
    }
    {
        std::lock_guard lk(sockMu_);
        // The reader has ended by this point, or it was never started.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::lock_guard lk(mu_);
    // closed_ is also set here when no reader ever ran, so connected() reports false.
    closed_ = true;
    cv_.notify_all();
}

}  // namespace korvex::relay
