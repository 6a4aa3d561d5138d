#pragma once
// The registration tool's main window: the receiver's modules with their on-line state and
// time-out, search, and the buttons that register, change and delete identifiers, open the
// settings and the module information window.

#include <QWidget>
#include <memory>

#include "registration/Configuracao.h"
#include "registration/ConfiguracaoCfg.h"
#include "registration/ListaKorvex.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
class QTableView;
class QTimer;

namespace korvex::cadastro {

class KorvexClient;
class ModeloGrade;
class SincClient;
class TForm2;
class TInfoWin;
class Tconfigwin;

inline constexpr const char* kVersaoCadastro = "1.20";

class TForm1 : public QWidget {
  public:
    // Reads the settings and the password file of the working directory and starts the
    // registration client and the information client.
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    ListaKorvex& lista() { return lista_; }
    SincClient& client() { return *client_; }
    TForm2& form2() { return *form2_; }
    Tconfigwin& configwin() { return *configwin_; }
    TInfoWin& infoWin() { return *infoWin_; }
    // Repaints the grid (its row count follows the list).
    void atualizarGrade();
    // One tick of Timer1: the status bar by the client's state.
    void Timer1Timer();

    QTableView* StringGrid1;
    QLabel* stxGridStatus;
    QLineEdit* Edit1;
    QStatusBar* StatusBar1;
    QPushButton* btnCadastrar;
    QPushButton* btnAlterar;
    QPushButton* btnExcluir;
    QPushButton* btnConfigurar;
    QPushButton* btnInformacoes;
    QTimer* Timer1;

  private:
    void abrirDialogo(int modo);
    void configurar();
    void informacoes();
    void localizar(const QString& text);
    void celulaSelecionada(int row, int column);
    void pedidoRespondido(int answerKind);

    ListaKorvex lista_;
    Configuracao cfg_;
    ConfiguracaoCfg senha_;
    ModeloGrade* modelo_ = nullptr;
    std::unique_ptr<TForm2> form2_;
    std::unique_ptr<Tconfigwin> configwin_;
    std::unique_ptr<TInfoWin> infoWin_;
    std::unique_ptr<SincClient> client_;
};

}  // namespace korvex::cadastro
