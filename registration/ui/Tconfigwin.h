#pragma once
// The tool's settings window: the receiver's address, its sync port, the protection password
// and the relay port.

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace korvex::cadastro {

class Configuracao;
class ConfiguracaoCfg;

class Tconfigwin : public QDialog {
  public:
    explicit Tconfigwin(QWidget* parent = nullptr);

    // Binds the settings and the password file (before each showing).
    void vincular(Configuracao* cfg, ConfiguracaoCfg* senha);

    QLineEdit* ipredun;
    QLineEdit* portaredun;
    QLineEdit* senha;
    QLineEdit* portaFarlink;
    QPushButton* btnSalvar;
    QPushButton* btnCancelar;

  protected:
    void showEvent(QShowEvent* e) override;

  private:
    void salvar();
    Configuracao* cfg_ = nullptr;
    ConfiguracaoCfg* senhaArquivo_ = nullptr;
};

}  // namespace korvex::cadastro
