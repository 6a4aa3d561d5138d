#pragma once

#include <QDialog>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QTabWidget;
class QWidget;

namespace korvex {
class Configuracao;
class Operator;
class TabelaKorvex;
}  // namespace korvex

namespace korvex::ui {

// The settings window: seven tabs over the settings record, the operator password and the
// auto-recovery mode, and the export of the module list. Modeless; filled from the record at
// every showing; "Salvar" writes the record and the file, "Cancelar" only hides it.
class Tconfigwin : public QDialog {
  public:
    Tconfigwin(Operator& op, QWidget* parent = nullptr);
    ~Tconfigwin() override;

    // The main window binds the record (and the table, for the export) at its first showing.
    void Bind(Configuracao* settings, TabelaKorvex* table);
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
    Configuracao* cfg_ = nullptr;
    TabelaKorvex* table_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QLabel* lsemAck_ = nullptr;
    QButtonGroup* protocolo_ = nullptr;
    QButtonGroup* tiposinc_ = nullptr;
    // Controls hidden while events go to another receiver instead of the serial line.
    std::vector<QWidget*> serialOnly_;
    std::vector<QWidget*> tcpOnly_;
};

}  // namespace korvex::ui
