/*
 * Checks once, at construction, whether the server offers a newer version than kOwnVersion. The
 * answer is saved to kxver.txt in the working directory, and when it names a newer version, the
 * operator is shown a message. finished_ turns true when the check is over, or at once when no
 * usable server is given.
 */
#include "receiver/ui/Advertising.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "receiver/core/Operator.h"

namespace korvex::ui {

namespace {
constexpr const char* kFile = "kxver.txt";
}

Advertising::Advertising(Operator& op, const QString& server, QObject* parent)
    : QObject(parent), op_(op), server_(server) {
    if (server_.isEmpty()) {
        finished_ = true;
        return;
    }
    QUrl url("http://" + server_ + "/kxver.php");
    if (!url.isValid() || url.host().isEmpty()) {
        finished_ = true;
        return;
    }
    net_ = new QNetworkAccessManager(this);
    QNetworkRequest req(url);
    // The download gives up after 5000 ms, and done() then writes an empty file.
    req.setTransferTimeout(5000);
    reply_ = net_->get(req);
    connect(reply_, &QNetworkReply::finished, this, [this] { done(); });
}

Advertising::~Advertising() {
    // Disconnecting before abort keeps done() from running on a destroyed object.
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
    }
}

std::string Advertising::MessageFor(const QByteArray& content, const QString& server) {
    // Only the first line counts, read as a decimal integer.
    QByteArray first = content.split('\n').value(0).trimmed();
    bool ok = false;
    const int v = first.toInt(&ok, 10);
    if (!ok || v <= kOwnVersion) return {};
    // The version is shown as hundreds.remainder, so 312 becomes "3.12". section(':', 0, 0) drops
    // a port, so "host:8080" links to "host".
    return "A nova vers\xE3o " + std::to_string(v / 100) + "." + std::to_string(v % 100) +
           " est\xE1 dispon\xEDvel no site:\n\thttp://" + server.section(':', 0, 0).toStdString() +
           "/";
}

void Advertising::done() {
    // reply_ is cleared first, so the destructor no longer aborts a finished reply.
    QNetworkReply* r = reply_;
    reply_ = nullptr;
    QByteArray body;
    if (r->error() == QNetworkReply::NoError) body = r->readAll();
    r->deleteLater();
    // A failed download leaves the file empty.
    QFile f(kFile);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        f.write(body);
        f.close();
    }
    finished_ = true;
    QByteArray content;
    if (f.open(QIODevice::ReadOnly)) content = f.readAll();
    std::string msg = MessageFor(content, server_);
    if (!msg.empty()) op_.MessageBox(msg, "");
}

}  // namespace korvex::ui
