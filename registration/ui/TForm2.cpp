/*
 * Runs the non-modal dialog that registers, changes or deletes one identifier. The main window
 * calls preparar with the mode and the client before each showing, showEvent shows only the fields
 * that mode needs, and ok checks the input, updates the local list, sends the request and reports
 * the change through listaAlterada. Register and change edit the list before sending and undo the
 * edit when the client refuses; delete sends first and removes the entry only once the request
 * went out. A sent request disables OK until the main window, told of the receiver's answer,
 * closes the dialog.
 */
#include "registration/ui/TForm2.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "registration/ListaKorvex.h"
#include "registration/SincClient.h"
#include "registration/ui/Mensagens.h"
#include "registration/ui/Texto.h"

namespace korvex::cadastro {

namespace {
const QString kFalha = QStringLiteral("Falha na comunica\u00E7\u00E3o com o Servidor.");
}

TForm2::TForm2(ListaKorvex& lista, QWidget* parent) : QDialog(parent), lista_(lista) {
    setObjectName("Form2");
    // Non-modal, so the main window keeps working and can close this dialog when the answer
    // arrives.
    setModal(false);
    auto* grid = new QGridLayout;
    Label3 = new QLabel(QStringLiteral("Antigo ID ZEPT:"));
    Label3->setObjectName("Label3");
    Edit3 = new QLineEdit;
    Edit3->setObjectName("Edit3");
    // Identifiers are at most four hex digits, the time-out at most five decimal digits.
    Edit3->setMaxLength(4);
    Label1 = new QLabel(QStringLiteral("Novo ID ZEPT:"));
    Label1->setObjectName("Label1");
    Edit1 = new QLineEdit;
    Edit1->setObjectName("Edit1");
    Edit1->setMaxLength(4);
    Label2 = new QLabel(QStringLiteral("Timeout:"));
    Label2->setObjectName("Label2");
    Edit2 = new QLineEdit;
    Edit2->setObjectName("Edit2");
    Edit2->setMaxLength(5);
    grid->addWidget(Label3, 0, 0);
    grid->addWidget(Edit3, 0, 1);
    grid->addWidget(Label1, 1, 0);
    grid->addWidget(Edit1, 1, 1);
    grid->addWidget(Label2, 2, 0);
    grid->addWidget(Edit2, 2, 1);
    BitBtn1 = new QPushButton(QStringLiteral("OK"));
    BitBtn1->setObjectName("BitBtn1");
    BitBtn1->setDefault(true);
    BitBtn2 = new QPushButton(QStringLiteral("Cancelar"));
    BitBtn2->setObjectName("BitBtn2");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(BitBtn1);
    buttons->addWidget(BitBtn2);
    auto* v = new QVBoxLayout(this);
    v->addLayout(grid);
    v->addLayout(buttons);
    connect(BitBtn1, &QPushButton::clicked, this, [this] { ok(); });
    connect(BitBtn2, &QPushButton::clicked, this, [this] { reject(); });
}

void TForm2::preparar(int modo, SincClient* client) {
    modo_ = modo;
    client_ = client;
}

void TForm2::showEvent(QShowEvent* e) {
    const bool alterar = modo_ == Alterar;
    Label3->setVisible(alterar);
    Edit3->setVisible(alterar);
    // Delete needs only the identifier, so the time-out row is hidden in that mode.
    Label2->setVisible(modo_ != Excluir);
    Edit2->setVisible(modo_ != Excluir);
    switch (modo_) {
        case Cadastrar:
            Label1->setText(QStringLiteral("Novo ID ZEPT:"));
            setWindowTitle(QStringLiteral("Cadastrando novo ID ZEPT..."));
            Edit1->setFocus();
            break;
        case Alterar:
            Label1->setText(QStringLiteral("Novo ID ZEPT:"));
            setWindowTitle(QStringLiteral("Alterando ID ZEPT..."));
            Edit3->setFocus();
            break;
        default:
            Label1->setText(QStringLiteral("Excluir ID ZEPT:"));
            setWindowTitle(QStringLiteral("Excluindo ID ZEPT..."));
            Edit1->setFocus();
            break;
    }
    QDialog::showEvent(e);
}

// Every way out (OK, Cancelar, closing) passes here, so each showing starts with empty fields.
void TForm2::done(int r) {
    Edit1->clear();
    Edit2->clear();
    Edit3->clear();
    QDialog::done(r);
}

void TForm2::avisar() {
    if (listaAlterada) listaAlterada();
}

void TForm2::ok() {
    const int antigo = hexOrMinusOne(Edit3->text());
    const int novo = hexOrMinusOne(Edit1->text());
    bool okTimeout = false;
    int timeout = Edit2->text().toInt(&okTimeout, 10);
    // Unreadable or negative input becomes 0.
    if (!okTimeout || timeout < 0) timeout = 0;
    // Five digits are accepted, but a time-out travels as 16 bits: the list and the receiver
    // keep the same value, the largest one that travels.
    if (timeout > 0xFFFF) timeout = 0xFFFF;
    auto& msg = Mensagens::atual();
    switch (modo_) {
        case Cadastrar: {
            // Text that does not read as an identifier is ignored without a message.
            if (novo == -1) return;
            // The new entry starts off line; AddEntry refuses an identifier already in the list.
            if (!lista_.AddEntry({novo, timeout, false})) {
                msg.erro(this, QStringLiteral("ID ZEPT j\u00E1 est\u00E1 cadastrado."));
                return;
            }
            if (!client_ || client_->Register(novo, timeout) != 0) {
                msg.erro(this, QStringLiteral("Erro ao cadastrar ID ZEPT:\n") + kFalha);
                // The entry added above is taken out again so the list matches the receiver.
                lista_.RemoveId(novo);
                avisar();
                return;
            }
            // Disabled so the same request cannot be sent twice while its answer is awaited.
            BitBtn1->setEnabled(false);
            avisar();
            return;
        }
        case Alterar: {
            if (novo == -1 || antigo == -1) return;
            // ChangeId fails in the two cases the message names: the old identifier is missing or
            // the new one is taken.
            if (!lista_.ChangeId(antigo, novo, timeout)) {
                msg.erro(this, QStringLiteral("Ocorreu um erro ao alterar ID ZEPT:\n"
                                              "Verifique as poss\u00EDveis causas:\n"
                                              "  -ID ZEPT antigo n\u00E3o existe.\n"
                                              "  -ID ZEPT novo j\u00E1 existe."));
                return;
            }
            if (!client_ || client_->Change(antigo, novo, timeout) != 0) {
                msg.erro(this, QStringLiteral("Erro ao alterar ID ZEPT:\n") + kFalha);
                // Undoes the change by changing back, keeping the time-out just entered.
                lista_.ChangeId(novo, antigo, timeout);
                avisar();
                return;
            }
            BitBtn1->setEnabled(false);
            avisar();
            return;
        }
        default: {
            if (novo == -1) return;
            // Delete checks existence and asks for confirmation before anything is sent.
            if (lista_.IndexOfId(novo) < 0) {
                msg.erro(this, QStringLiteral("ID ZEPT ") + Edit1->text() +
                                   QStringLiteral(" n\u00E3o existe."));
                return;
            }
            if (!msg.confirma(this, QStringLiteral("Confirma a exclus\u00E3o do ID ZEPT ") +
                                        Edit1->text() + QStringLiteral(" ?")))
                return;
            if (!client_ || client_->Delete(novo) != 0) {
                msg.erro(this, QStringLiteral("Erro ao excluir ID ZEPT:\n") + kFalha);
                return;
            }
            // Removed only after the request went out, so a refusal leaves the list untouched.
            lista_.RemoveId(novo);
            BitBtn1->setEnabled(false);
            avisar();
            return;
        }
    }
}

}  // namespace korvex::cadastro
