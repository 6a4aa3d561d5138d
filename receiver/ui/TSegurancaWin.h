#pragma once

#include <QDialog>

#include "receiver/config/SegCfg.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace korvex {
class Operator;
}

namespace korvex::ui {

class TMainWin;

// The password window: creates the protection password when SEG.CFG is missing (create mode)
// and checks a typed password otherwise (check mode), locking or unlocking the main window, or
// with the operator password unlocking only the buttons that add, change and delete modules.
class TSegurancaWin : public QDialog {
  public:
    TSegurancaWin(Operator& op, TMainWin& main, QWidget* parent = nullptr);
    bool CreateMode() const { return createMode_; }
    void Confirm();  // the button

  protected:
    void showEvent(QShowEvent* e) override;

  private:
    Operator& op_;
    TMainWin& main_;
    QLineEdit* edit1_;
    QLineEdit* edit2_;
    QLabel* label2_;
    QPushButton* button1_;
    bool createMode_ = false;
    StoredPassword stored_;
};

}  // namespace korvex::ui
