#pragma once
// The password prompt before the settings window.

#include <QDialog>
#include <string>

class QLineEdit;
class QPushButton;

namespace korvex::cadastro {

class TfrmLogin : public QDialog {
  public:
    // `senha`: the protection password (Windows-1252) the typed text must equal.
    TfrmLogin(std::string senha, QWidget* parent = nullptr);

    QLineEdit* edtSenha;
    QPushButton* btnOK;
    QPushButton* btnCancelar;

  protected:
    void showEvent(QShowEvent* e) override;

  private:
    void conferir();
    std::string senha_;
};

}  // namespace korvex::cadastro
