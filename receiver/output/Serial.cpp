#include "receiver/output/Serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace korvex {
namespace {

bool baudConstant(int rate, speed_t& out) {
    static const struct {
        int rate;
        speed_t constant;
    } table[] = {{50, B50},         {75, B75},         {110, B110},        {134, B134},
                 {150, B150},       {200, B200},       {300, B300},        {600, B600},
                 {1200, B1200},     {1800, B1800},     {2400, B2400},      {4800, B4800},
                 {9600, B9600},     {19200, B19200},   {38400, B38400},    {57600, B57600},
                 {115200, B115200}, {230400, B230400}, {460800, B460800},  {500000, B500000},
                 {576000, B576000}, {921600, B921600}, {1000000, B1000000}};
    for (const auto& e : table) {
        if (e.rate == rate) {
            out = e.constant;
            return true;
        }
    }
    return false;
}

bool isDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "step: reason" of a failed call.
std::string stepText(const char* step, int err) {
    return std::string(step) + ": " + std::strerror(err);
}

// Leaves exclusive mode and closes: the flag belongs to the device, not to the descriptor.
void releaseAndClose(int fd) {
    (void)ioctl(fd, TIOCNXCL);
    ::close(fd);
}

// Sets or clears modem lines; a pty has none, which is harmless here.
void modemLines(int fd, int bits, bool on) {
    (void)ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}

}  // namespace

Serial::~Serial() {
    Close();
}

std::string Serial::DevicePath(const std::string& name) {
    if (name.size() > 3 && name.compare(0, 3, "COM") == 0 && isDigits(name.substr(3))) {
        long n = std::strtol(name.c_str() + 3, nullptr, 10);
        if (n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
    }
    return name;
}

bool Serial::Open(const std::string& name, int taxa, int fluxo, int parada, int dados) {
    Close();
    lost_ = false;
    error_.clear();
    std::string path = DevicePath(name);
    speed_t speed;
    if (!baudConstant(taxa, speed))
        return fail(path, "taxa " + std::to_string(taxa) + " inv\xE1lida");
    // 4 data bits is not a termios size
    if (dados < 1 || dados > 4) return fail(path, "bits de dados inv\xE1lidos");
    // Neither is one and a half stop bits: termios has one or two (a UART may turn two into
    // one and a half with 5 data bits, but that is the driver's choice, not a setting).
    if (parada != 0 && parada != 2) return fail(path, "bits de parada inv\xE1lidos");

    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        // EBUSY: another user holds the device in exclusive mode.
        return fail(path, err == EBUSY ? stepText("open", err) + " - outro processo usa a porta"
                                       : stepText("open", err));
    }
    // Exclusive, as the line has one user: a second receiver's lock fails while it is held.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        return fail(path, err == EWOULDBLOCK
                              ? stepText("flock", err) + " - outro processo mant\xE9m a porta"
                              : stepText("flock", err));
    }
    if (!isatty(fd)) {
        int err = errno;
        ::close(fd);
        return fail(path, stepText("isatty", err));
    }
    // Other opens of the device fail while it is held. Cleared again on Close: on a pty or a
    // virtual port whose far end stays open the flag outlives the descriptor, and only a
    // privileged process could open the line again.
    if (ioctl(fd, TIOCEXCL) != 0) {
        int err = errno;
        ::close(fd);
        return fail(path, stepText("TIOCEXCL", err));
    }

    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        int err = errno;
        releaseAndClose(fd);
        return fail(path, stepText("tcgetattr", err));
    }
    // Binary line: no parity, no character translation, no error replacement or null stripping.
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                   IXANY | INPCK | IGNPAR);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    static const tcflag_t sizes[] = {0, CS5, CS6, CS7, CS8};
    t.c_cflag |= sizes[dados] | CREAD | CLOCAL | HUPCL;
    if (parada == 2) t.c_cflag |= CSTOPB;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VMIN] = 1;  // with O_NONBLOCK an empty queue reads as EAGAIN, a hang-up as 0
    t.c_cc[VTIME] = 0;
    if (fluxo == 0) {
        t.c_iflag |= IXON | IXOFF;
    } else if (fluxo == 1) {
        t.c_cflag |= CRTSCTS;
    }
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        int err = errno;
        releaseAndClose(fd);
        return fail(path, stepText("tcsetattr", err));
    }
    // DTR on while open; RTS on unless the hardware handshake drives it.
    modemLines(fd, TIOCM_DTR, true);
    if (fluxo != 1) modemLines(fd, TIOCM_RTS, true);
    tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    ++opens_;
    return true;
}

bool Serial::fail(const std::string& path, const std::string& why) {
    error_ = path + ": " + why;
    return false;
}

void Serial::noteError(int err) {
    if (err == EIO || err == ENXIO || err == EBADF || err == ENODEV) lost_ = true;
}

bool Serial::Write(std::string_view text) {
    if (fd_ < 0) return false;
    std::size_t done = 0;
    for (std::size_t calls = 0; done < text.size() && calls < text.size(); ++calls) {
        ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            noteError(errno);
            return false;
        }
        // The line does not take more now: wait for room, at most 2000 ms.
        pollfd p{fd_, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, kWaitMs);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            lost_ = true;
            return false;
        }
    }
    return done == text.size();
}

bool Serial::ReadByte(unsigned char& byte, int waitMs) {
    if (fd_ < 0) return false;
    if (waitMs > kWaitMs) waitMs = kWaitMs;
    if (waitMs < 0) waitMs = 0;
    for (;;) {
        ssize_t n = ::read(fd_, &byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            // End of file or an error: the other side is gone.
            if (n < 0)
                noteError(errno);
            else
                lost_ = true;
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, waitMs);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
        if (!(p.revents & POLLIN) && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            lost_ = true;
            return false;
        }
        waitMs = 0;  // the byte is there (or the read reports why not)
    }
}

void Serial::PurgeInput() {
    if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}

void Serial::Close() {
    if (fd_ < 0) return;
    if (!lost_) {
        // Let what was written leave the driver before the purge, so a frame counted as sent
        // is not thrown away.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        int queued = 0;
        while (ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    modemLines(fd_, TIOCM_DTR, false);
    tcflush(fd_, TCIOFLUSH);
    releaseAndClose(fd_);
    fd_ = -1;
}

}  // namespace korvex
