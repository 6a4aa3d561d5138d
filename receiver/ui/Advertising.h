#pragma once

#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace korvex {
class Operator;
}

namespace korvex::ui {

// The new-version notice: asks the maker's web server for "/kxver.php" in the background,
// stores the answer as kxver.txt and tells the operator when its first line is a version above
// this program's (422). Never blocks; fails silently. Without a server address it does nothing.
class Advertising : public QObject {
  public:
    static constexpr int kOwnVersion = 422;

    // `server`: host or host:port; empty: no check. Starts at once.
    Advertising(Operator& op, const QString& server, QObject* parent = nullptr);
    ~Advertising() override;

    bool Finished() const { return finished_; }
    // The message for a version file's content ("" when nothing is to be said).
    static std::string MessageFor(const QByteArray& content, const QString& server);

  private:
    void done();

    Operator& op_;
    QString server_;
    QNetworkAccessManager* net_ = nullptr;
    QNetworkReply* reply_ = nullptr;
    bool finished_ = false;
};

}  // namespace korvex::ui
