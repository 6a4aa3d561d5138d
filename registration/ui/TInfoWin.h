#pragma once
// The module information window: asks a module, through the engine's download relay, for its
// panel model, module type and communication means, and shows the answers.

#include <QDialog>
#include <cstdint>
#include <memory>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;

namespace korvex::cadastro {

class Configuracao;
class ConfiguracaoCfg;
class KorvexClient;

class TInfoWin : public QDialog {
  public:
    // Starts the relay client with the receiver's address, the relay port (1800 when the
    // setting is not a number) and the protection password.
    TInfoWin(const Configuracao& cfg, const ConfiguracaoCfg& senha, QWidget* parent = nullptr);
    ~TInfoWin() override;

    // Shows the window for a module and sends the information request when connected.
    void mostrar(std::int32_t module);
    // A frame from the relay client (on the user-interface thread).
    void quadroRecebido(const std::vector<std::uint8_t>& frame);
    bool conectado() const { return conectado_; }
    KorvexClient& client() { return *client_; }

    QLabel* Label1;  // equipment (kept hidden)
    QLabel* Label2;  // status of the request
    QPlainTextEdit* Memo1;
    QStatusBar* StatusBar1;
    QPushButton* Button1;

  private:
    std::int32_t module_ = 0;
    bool conectado_ = false;
    std::unique_ptr<KorvexClient> client_;
};

}  // namespace korvex::cadastro
