/*
 * Keeps one relay session logged in, driven by a worker thread. run connects, starts the client
 * with onFrame as its frame callback, and waits on cv_ until the session ends or stop clears
 * running_. It then closes the client, hands the handler the frame from quadroDesconectado and
 * retries after kRetry. onFrame answers the greeting with a login and forwards every other frame.
 * sendFrame reaches the client only through current_ under mu_, which run clears before closing.
 */
#include "registration/KorvexClient.h"

#include "common/net/relay/RelayClient.h"
#include "registration/InfoDecoder.h"

namespace korvex::cadastro {

using namespace std::chrono_literals;

KorvexClient::KorvexClient(std::function<std::string()> host, std::function<int()> port,
                           std::function<std::string()> password, FrameHandler onFrame)
    : host_(std::move(host)),
      port_(std::move(port)),
      password_(std::move(password)),
      handler_(std::move(onFrame)) {
    // The thread starts after every member it uses has been initialised.
    thread_ = std::thread([this] { run(); });
}

KorvexClient::~KorvexClient() {
    stop();
}

void KorvexClient::stop() {
    {
        std::lock_guard lk(mu_);
        // running_ is cleared under mu_, so the waiter in run cannot check its predicate and then
        // miss this notify.
        running_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool KorvexClient::sendFrame(std::span<const std::uint8_t> frame) {
    std::lock_guard lk(mu_);
    if (!loggedIn_ || !current_) return false;
    return current_->sendFrame(frame);
}

void KorvexClient::onFrame(relay::RelayClient& rc, const std::vector<std::uint8_t>& frame) {
    if (!loggedIn_) {
        // Before login only a control record's byte 8 counts; any other frame reads as code 0 and
        // ends the session below.
        const std::uint8_t code = frame.size() > 8 && frame[7] == relay::kControl ? frame[8] : 0;
        if (code == relay::kGreeting) {
            const std::string pw = password_ ? password_() : std::string();
            // An empty password in the plain form would begin with its NUL and read as an
            // option frame that the engine leaves unanswered; the option form gets an answer.
            rc.sendFrame(pw.empty() ? relay::optionLoginFrame(pw, false, 0)
                                    : relay::plainLoginFrame(pw));
            return;
        }
        if (code == relay::kLoginAccepted) {
            loggedIn_ = true;
            if (handler_) handler_(frame);
            return;
        }
        // Refused, or not a relay at all.
        if (handler_) handler_(frame);
        // Setting ended_ wakes run, which closes this client and reconnects after kRetry.
        std::lock_guard lk(mu_);
        ended_ = true;
        cv_.notify_all();
        return;
    }
    if (handler_) handler_(frame);
}

void KorvexClient::run() {
    while (running_) {
        relay::RelayClient rc;
        std::string error;
        const bool ok =
            rc.connect(host_ ? host_() : "127.0.0.1", port_ ? port_() : 1800, 5s, error);
        if (ok) {
            {
                std::lock_guard lk(mu_);
                // rc lives only for this loop pass, so current_ points at it only until it is
                // cleared under the lock below.
                current_ = &rc;
                ended_ = false;
            }
            rc.start([this, &rc](const relay::Bytes& f) { onFrame(rc, f); },
                     [this](const std::string&) {
                         std::lock_guard lk(mu_);
                         ended_ = true;
                         cv_.notify_all();
                     });
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return ended_ || !running_; });
                current_ = nullptr;
                loggedIn_ = false;
            }
            rc.close();
            // Sent after every session that connected, so the window always sees the link go down.
            if (handler_) handler_(quadroDesconectado());
        }
        std::unique_lock lk(mu_);
        // Pauses kRetry between attempts, waking early when stop clears running_.
        cv_.wait_for(lk, kRetry, [&] { return !running_.load(); });
    }
}

}  // namespace korvex::cadastro
