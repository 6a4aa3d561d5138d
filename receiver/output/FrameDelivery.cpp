#include "receiver/output/FrameDelivery.h"

#include <chrono>

#include "receiver/config/Configuracao.h"
#include "receiver/output/Serial.h"

namespace korvex {
namespace {

std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

FrameDelivery::FrameDelivery(Configuracao& settings, Clock& clock, Hooks hooks)
    : cfg_(settings), clock_(clock), hooks_(std::move(hooks)) {
    lastAckMs_ = steadyMs();
}

FrameSettings FrameDelivery::SettingsOf(const Configuracao& c) {
    FrameSettings s;
    s.protocolo = c.serial.Protocolo.load();
    s.numRec = c.serial.NumRec.load();
    s.numLine = c.serial.NumLine.load();
    s.horario = c.serial.Horario.load();
    s.zeptFF = c.serial.ZeptFF.load();
    s.partLetra = c.serial.PartLetra.load();
    s.cliente = c.servidor.Cliente.get();
    s.heartBeat = c.servidor.HeartBeat.load();
    return s;
}

void FrameDelivery::Forget() {
    awaited_.reset();
    noResponse_ = false;
}

void FrameDelivery::Acknowledged() {
    lastAckMs_ = steadyMs();
}

void FrameDelivery::delivered() {
    lastAckMs_ = steadyMs();
}

double FrameDelivery::SecondsSinceAck() const {
    return static_cast<double>(steadyMs() - lastAckMs_.load()) / 1000.0;
}

bool FrameDelivery::AckOverdue() const {
    const std::int64_t since = ackAwaitedSinceMs_.load();
    return since != 0 && steadyMs() - since > cfg_.serial.timeouttx.load();
}

void FrameDelivery::Heartbeat(MonitorLine& line) {
    FrameSettings fs = SettingsOf(cfg_);
    auto beat = frames::buildHeartbeat(fs);
    if (!beat) return;
    line.Settle();
    int ack = cfg_.servidor.ACK.load();
    if (frames::heartbeatAwaitsAck(fs.protocolo) && ack != 0) {
        line.PurgeInput();
        if (line.Write(*beat)) noResponse_ = !awaitAcknowledgement(line, ack);
    } else {
        noResponse_ = false;
        line.Write(*beat);
    }
}

bool FrameDelivery::Deliver(MonitorLine& line, std::uint64_t number, const std::string& text) {
    line.Settle();
    if (!line.Connected()) {
        // A TCP line without its monitoring program: the event waits, like one that a serial
        // line did not take, until a program connects (which ends the pause through a command)
        // or a second has passed.
        hooks_.pause(kRetryPauseMs, true);
        return false;
    }
    FrameSettings fs = SettingsOf(cfg_);
    int ack = cfg_.servidor.ACK.load();
    bool awaitAck = fs.protocolo != frames::CMPLUS && ack != 0;
    // A retry only on the same far end: a new connection holds no answer to the last frame.
    const bool retry = awaited_ && awaited_->number == number && awaited_->text == text &&
                       awaited_->session == line.Session();
    awaited_.reset();
    if (awaitAck) {
        if (!retry) {
            // Answers left over from earlier events or heartbeats must not acknowledge a new one.
            line.PurgeInput();
        } else if (ackWaiting(line, ack)) {
            // The answer to the last attempt came after its wait (during the hold, say): it
            // acknowledges this same event, which must not be sent again.
            --unacked_;
            noResponse_ = false;
            delivered();
            return true;
        }
    }
    std::string frame = frames::buildFrame(text, fs, clock_.local());
    bool wrote = line.Write(frame);

    bool done = false;
    if (fs.protocolo == frames::CMPLUS) {
        done = wrote;
    } else {
        ++unacked_;
        if (ack == 0) {
            --unacked_;
            done = wrote;
        } else if (wrote) {
            if (awaitAcknowledgement(line, ack)) {
                --unacked_;
                done = true;
                noResponse_ = false;
            } else {
                noResponse_ = true;
                ++ackFailures_;
            }
        }
    }
    if (done) {
        delivered();
    } else {
        if (awaitAck) awaited_ = Awaited{number, text, line.Session()};
        // A write that failed at once would otherwise be retried in a tight loop.
        if (!wrote && !line.Lost()) hooks_.pause(kRetryPauseMs, true);
    }
    int hold = cfg_.serial.seguraeventos.load();
    if (hold > 0 && fs.protocolo != frames::CMPLUS) hooks_.pause(hold, false);
    return done;
}

// Reads answer bytes until the acknowledgement byte comes: at most timeouttx / 10 polls, each
// a one-byte read that waits up to kAckReadMs, followed by kAckPollSleepMs of sleep when no
// byte came; other bytes are ignored and the next poll follows at once. On a silent line the
// wait lasts about 12 x timeouttx, which monitoring software installations are tuned to.
bool FrameDelivery::waitForAck(MonitorLine& line, int ackByte) {
    const int polls = cfg_.serial.timeouttx.load() / 10;
    for (int i = 0; i < polls && hooks_.running(); ++i) {
        if (hooks_.waiting) hooks_.waiting();
        unsigned char b = 0;
        if (line.ReadByte(b, kAckReadMs)) {
            if (static_cast<int>(b) == ackByte) return true;
            continue;
        }
        if (!line.Connected()) return false;
        hooks_.pause(kAckPollSleepMs, false);
    }
    return false;
}

bool FrameDelivery::awaitAcknowledgement(MonitorLine& line, int ackByte) {
    ackAwaitedSinceMs_ = steadyMs();
    const bool acked = waitForAck(line, ackByte);
    ackAwaitedSinceMs_ = 0;
    if (acked) lastAckMs_ = steadyMs();
    return acked;
}

bool FrameDelivery::ackWaiting(MonitorLine& line, int ackByte) {
    bool found = false;
    unsigned char b = 0;
    for (int i = 0; i < Serial::kQueueSize && line.ReadByte(b, 0); ++i) {
        if (static_cast<int>(b) == ackByte) found = true;
    }
    return found;
}

}  // namespace korvex
