#pragma once
// The dialog that takes the identifiers to register, change or delete.

#include <QDialog>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace korvex::cadastro {

class ListaKorvex;
class SincClient;

class TForm2 : public QDialog {
  public:
    enum Modo { Cadastrar = 0, Alterar = 1, Excluir = 2 };

    TForm2(ListaKorvex& lista, QWidget* parent = nullptr);

    // Set before each showing.
    void preparar(int modo, SincClient* client);
    int modo() const { return modo_; }

    QLineEdit* Edit1;  // the new (or only) identifier
    QLineEdit* Edit2;  // the time-out
    QLineEdit* Edit3;  // the old identifier
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QPushButton* BitBtn1;  // OK
    QPushButton* BitBtn2;  // Cancelar
    // Called after the dialog changed the list (the grid repaints).
    std::function<void()> listaAlterada;

  protected:
    void showEvent(QShowEvent* e) override;
    void done(int r) override;

  private:
    void ok();
    void avisar();

    ListaKorvex& lista_;
    SincClient* client_ = nullptr;
    int modo_ = Cadastrar;
};

}  // namespace korvex::cadastro
