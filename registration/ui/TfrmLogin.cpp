/*
 * Password prompt that accepts only when the typed text equals the password given at construction.
 * A mismatch shows an error and leaves the dialog open for another try, and Cancelar rejects.
 */
#include "registration/ui/TfrmLogin.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "registration/ui/Mensagens.h"
#include "registration/ui/Texto.h"

namespace korvex::cadastro {

TfrmLogin::TfrmLogin(std::string senha, QWidget* parent)
    : QDialog(parent), senha_(std::move(senha)) {
    setObjectName("frmLogin");
    setWindowTitle(QStringLiteral("Autentica\u00E7\u00E3o"));
    auto* label = new QLabel(QStringLiteral("Digite a senha:"));
    edtSenha = new QLineEdit;
    edtSenha->setObjectName("edtSenha");
    edtSenha->setEchoMode(QLineEdit::Password);
    btnOK = new QPushButton(QStringLiteral("OK"));
    btnOK->setObjectName("btnOK");
    btnOK->setDefault(true);
    btnCancelar = new QPushButton(QStringLiteral("Cancelar"));
    btnCancelar->setObjectName("btnCancelar");
    auto* b = new QHBoxLayout;
    b->addStretch();
    b->addWidget(btnOK);
    b->addWidget(btnCancelar);
    auto* v = new QVBoxLayout(this);
    v->addWidget(label);
    v->addWidget(edtSenha);
    v->addLayout(b);
    connect(btnOK, &QPushButton::clicked, this, [this] { conferir(); });
    connect(btnCancelar, &QPushButton::clicked, this, [this] { reject(); });
}

void TfrmLogin::showEvent(QShowEvent* e) {
    // Cleared on each showing so a previously typed password does not stay in the field between
    // prompts.
    edtSenha->clear();
    edtSenha->setFocus();
    QDialog::showEvent(e);
}

void TfrmLogin::conferir() {
    // The typed text is converted to Windows-1252 before the byte comparison, the same encoding
    // senha_ is held in.
    if (toCp(edtSenha->text()) != senha_) {
        Mensagens::atual().erro(this, QStringLiteral("Senha Incorreta."));
        return;
    }
    accept();
}

}  // namespace korvex::cadastro
