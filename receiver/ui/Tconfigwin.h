#pragma once

#include <QDialog>
#include <memory>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QTabWidget;
class QWidget;

namespace Ui {
class Tconfigwin;
}

namespace korvex {
class Operator;
class ReceiverCore;
}  // namespace korvex

namespace korvex::ui {

// The settings window (its layout in Tconfigwin.ui): tabs over the saved settings, the operator
// password and the auto-recovery mode, and the export of the module list. Modeless; filled from the
// saved settings at every showing; "Salvar" writes them through the receiver, which keeps running
// with the settings it started with until the restart the dialog announces; "Cancelar" only
// hides it. Auto-recovery acts on the running receiver at once.
class Tconfigwin : public QDialog {
  public:
    Tconfigwin(Operator& op, QWidget* parent = nullptr);
    ~Tconfigwin() override;

    // The main window binds the receiver (its settings, and its table for the export) at its
    // first showing.
    void Bind(ReceiverCore* core);
    // The count of acknowledgement failures, written every second by the main window.
    void SetUnacked(int count);

    void Salvar();
    void Cancelar();
    void Exportar();

  protected:
    void showEvent(QShowEvent* e) override;

  private:
    QLineEdit* box(const char* name) const;
    QCheckBox* chk(const char* name) const;
    void fill();
    void applyRules();

    Operator& op_;
    std::unique_ptr<Ui::Tconfigwin> ui_;  // the layout, from Tconfigwin.ui
    ReceiverCore* core_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QLabel* lsemAck_ = nullptr;
    QButtonGroup* protocolo_ = nullptr;
    QButtonGroup* tiposinc_ = nullptr;
    // Controls hidden while events go to another receiver instead of the serial line.
    std::vector<QWidget*> serialOnly_;
    std::vector<QWidget*> tcpOnly_;
};

}  // namespace korvex::ui
