#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvex::monsim {

// One frame as the monitoring software received it.
struct Frame {
    std::string bytes;
    std::int64_t wallMillis = 0;                      // wall clock at the first byte
    std::chrono::steady_clock::time_point firstByte;  // monotonic time of the first byte
};

// Plays the monitoring software on a serial line: collects the frames the receiver writes and
// answers each with a chosen byte after a chosen delay. Runs one I/O thread that sleeps in
// poll() while nothing happens.
//
// Frames end at CR or DC4 (a CMPLUS frame, which begins with LF "$", at the CR of its 20th
// byte or later), or when the line has been idle for 50 ms.
class MonitorSimulator {
  public:
    static constexpr int kAck = 0x06;
    static constexpr int kNak = 0x15;
    static constexpr int kNone = -1;

    MonitorSimulator();
    ~MonitorSimulator();
    MonitorSimulator(const MonitorSimulator&) = delete;
    MonitorSimulator& operator=(const MonitorSimulator&) = delete;

    // Creates a pseudo-terminal; the receiver opens DevicePath(). With a link path, a symbolic
    // link of that name points at the current device (kept up to date by ReopenPty).
    bool CreatePty(const std::string& linkPath = "");
    // Uses a real serial device at the given baud rate (8 data bits, no parity, one stop bit).
    bool OpenDevice(const std::string& path, int baud);
    std::string DevicePath() const;
    // Connects to a receiver's TCP monitoring port instead (host name or address, port), and
    // connects again whenever the connection ends, until ClosePty; ReopenPty resumes.
    bool ConnectTcp(const std::string& host, int port);
    // The TCP connection is up.
    bool TcpConnected() const;
    // Why the last CreatePty, OpenDevice or link failed (the path and the reason).
    std::string Error() const;
    // Called (on the simulator's thread or in ConnectTcp) when the TCP connection comes up
    // (empty reason) or an attempt fails or the connection ends (the reason); a reason that
    // repeats is not told again.
    void SetOnTcpState(std::function<void(bool connected, const std::string& why)> f);

    void Start();
    void Stop();

    // The byte answered to every frame (kNone: no answer), and the delay before it.
    void SetAnswer(int byte);
    void SetDelay(std::chrono::milliseconds delay);
    // Plays a serial line of `baud` bits per second (10 bits a byte; 0: no limit): a frame is
    // answered only once it would have crossed such a line and the answer byte crossed back.
    void SetLineBaud(int baud);
    // No answers until the given time has passed (frames are still collected).
    void SilenceFor(std::chrono::milliseconds d);
    // Answers the given bytes once, at the next frame, instead of the answer byte.
    void AnswerNextWith(std::string bytes);

    // The line goes away (the pty is closed), and comes back as a new pty (with TCP: the
    // connection is closed, and made again).
    void ClosePty();
    bool ReopenPty();

    std::vector<Frame> Frames() const;
    std::size_t FrameCount() const;
    // Waits until at least n frames have arrived; false on time-out.
    bool WaitForFrames(std::size_t n, std::chrono::milliseconds timeout) const;
    // Number of answer bytes written so far.
    std::size_t AnswersSent() const;
    void ClearFrames();

    // Called on the I/O thread for every frame (after it was stored).
    void SetOnFrame(std::function<void(const Frame&)> f);
    // Called on the I/O thread for every answer written.
    void SetOnAnswer(std::function<void(const std::string&)> f);

    // Readable form of a frame: control bytes as [LF], [CR], [DC4] or [xx].
    static std::string Printable(const std::string& bytes);
    // The frames' bytes with consecutive repeats (a frame sent again after a missing
    // acknowledgement) folded.
    static std::vector<std::string> DistinctInOrder(const std::vector<Frame>& frames);

  private:
    enum class Request { None, Close, Reopen, Stop };
    void run();
    void request(Request r);
    bool openPtyLocked();
    void closeLocked();
    void tryConnectLocked();
    void onBytes(const char* data, std::size_t n);
    void finishFrame();
    // How long the I/O thread may wait; negative: no limit.
    std::chrono::nanoseconds pollTimeout() const;
    void sendDueAnswers();

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int fd_ = -1;
    int keepFd_ = -1;  // our own handle on the pty's far end, so the line never hangs up
    int wakeFd_ = -1;
    bool isPty_ = false;
    bool isTcp_ = false;
    bool tcpPaused_ = false;
    std::string tcpHost_;
    int tcpPort_ = 0;
    std::chrono::steady_clock::time_point nextConnect_{};
    std::string device_;
    std::string link_;
    std::string error_;
    std::string lastTcpReport_;
    std::function<void(bool, const std::string&)> onTcpState_;
    void tcpStateLocked(bool connected, const std::string& why);
    std::thread thread_;
    bool running_ = false;
    Request pending_ = Request::None;
    bool requestDone_ = true;
    bool reopenOk_ = false;

    int answer_ = kAck;
    std::chrono::milliseconds delay_{0};
    int lineBaud_ = 0;
    std::chrono::steady_clock::time_point lineFreeAt_{};
    std::chrono::steady_clock::time_point silentUntil_{};
    std::string oneShot_;
    bool hasOneShot_ = false;

    std::string current_;
    Frame currentFrame_;
    std::chrono::steady_clock::time_point lastByte_{};
    std::vector<Frame> frames_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> due_;
    std::size_t answers_ = 0;
    std::function<void(const Frame&)> onFrame_;
    std::function<void(const std::string&)> onAnswer_;
};

}  // namespace korvex::monsim
