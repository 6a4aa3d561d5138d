#pragma once

#include <QDialog>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "receiver/core/RemoteAccess.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;
class QToolButton;

namespace korvex {
class Operator;
class TSepServer;
}  // namespace korvex

namespace korvex::ui {

// Remote access to one module and the panel behind it: commands go to the engine's Execute
// through the binding; answers arrive on the engine's thread, are copied there and processed
// on the window's thread.
class TRemoteWin : public QDialog {
  public:
    TRemoteWin(Operator& op, QWidget* parent = nullptr);
    ~TRemoteWin() override;

    // Registers the answer handler with a binding it has not been registered with, and binds
    // the module.
    void Bind(TSepServer& binding, int module);
    int Module() const { return module_.load(); }

    // The engine's command answer callback (any thread): answers for the bound module are
    // copied (at most 48 bytes) and processed on the window's thread; a newer answer replaces
    // one not processed yet.
    static std::int32_t OnAnswer(const std::uint8_t* record, std::int32_t module);
    // Processes the last answer copied (the window's thread).
    void ProcessAnswer();

    int PhoneState() const { return phoneState_; }
    int Kind() const { return kind_; }
    // The pending indicator's tick (every 2 seconds while the window is open).
    void PendingTick();

  protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void hideEvent(QHideEvent* e) override;

  private:
    int send(const remote::Record& record, const std::string& pendingText);
    void resetDisplay();
    void showStatus(std::span<const std::uint8_t> payload);
    void onArm(bool arm);
    void onPhone();
    void onPgmPicture();

    Operator& op_;
    TSepServer* binding_ = nullptr;
    std::atomic<int> module_{0};
    std::mutex answerMu_;
    std::vector<std::uint8_t> answer_;  // guarded by answerMu_
    bool answerQueued_ = false;         // guarded by answerMu_
    int kind_ = 0;
    bool closeAfterError_ = false;
    int phoneState_ = 0;
    int pgmState_ = 0;

    QLabel* status_;
    QProgressBar* progress_;
    QTabWidget* tabs_;
    QGroupBox* pgmGroup_;
    QToolButton* pgmPicture_;
    QLabel* pgmname_;
    QLabel* sectorPicture_;
    QLabel* label2_;
    QPlainTextEdit* memo_;
    QLabel* label3_;
    QLabel* label4_;
    QLabel* label5_;
    QCheckBox* autoUpdate_;
    std::array<QCheckBox*, 8> partitions_{};
    std::array<QLabel*, 8> partInd_{};
    std::array<QLabel*, 8> problems_{};
    std::array<QLabel*, 32> zoneInd_{};
    std::array<QLabel*, 32> zoneLbl_{};
    std::array<QLineEdit*, 10> sectors_{};
    QLineEdit* password_;
    QLineEdit* pgmBox_;
    QPushButton* phone_;
    QTimer* fruFru_;
};

}  // namespace korvex::ui
