/*
 * Asks for the protection password kept in SEG.CFG and acts on the main window's protection state.
 * Each showing reads SEG.CFG again to pick the mode, and Confirm acts on the mode that showEvent
 * last chose. In create mode both fields must agree before the password file is written. In check
 * mode the typed text, converted to the stored code page, is compared first with the stored
 * password and then with the operator password.
 */
#include "receiver/ui/TSegurancaWin.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "receiver/core/Operator.h"
#include "receiver/ui/TMainWin.h"
#include "receiver/ui/UiText.h"

namespace korvex::ui {

TSegurancaWin::TSegurancaWin(Operator& op, TMainWin& main, QWidget* parent)
    : QDialog(parent), op_(op), main_(main) {
    setObjectName("TSegurancaWin");
    setWindowTitle("Senha");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    auto* v = new QVBoxLayout(this);
    auto* l1 = new QLabel("Digite a Senha:");
    l1->setObjectName("Label1");
    edit1_ = new QLineEdit;
    edit1_->setObjectName("Edit1");
    label2_ = new QLabel("Digite a Senha Novamente:");
    label2_->setObjectName("Label2");
    edit2_ = new QLineEdit;
    edit2_->setObjectName("Edit2");
    for (QLineEdit* e : {edit1_, edit2_}) {
        // Both fields take at most 15 characters and never echo them.
        e->setMaxLength(15);
        e->setEchoMode(QLineEdit::Password);
    }
    button1_ = new QPushButton("OK");
    button1_->setObjectName("Button1");
    button1_->setDefault(true);
    v->addWidget(l1);
    v->addWidget(edit1_);
    v->addWidget(label2_);
    v->addWidget(edit2_);
    v->addWidget(button1_);
    connect(button1_, &QPushButton::clicked, this, [this] { Confirm(); });
    resize(240, 150);
}

void TSegurancaWin::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    edit1_->clear();
    edit2_->clear();
    edit1_->setFocus();
    SegCfg seg("SEG.CFG", [this](const std::string& notice) { op_.MessageBox(notice, ""); });
    // A file that cannot be opened means no password exists yet, so the second field and its label
    // appear.
    createMode_ = !seg.canOpen();
    if (createMode_) {
        stored_ = {};
        edit2_->show();
        label2_->show();
        button1_->setText("Criar Senha");
    } else {
        stored_ = seg.protectionPassword();
        edit2_->hide();
        label2_->hide();
        button1_->setText("OK");
    }
}

void TSegurancaWin::Confirm() {
    const std::string typed = cp(edit1_->text());
    if (createMode_) {
        // A mismatch leaves the window open with both fields cleared for another try.
        if (edit1_->text() != edit2_->text()) {
            op_.MessageBox("As senhas n\xE3o conferem, tente novamente.", "");
            edit1_->clear();
            edit2_->clear();
            return;
        }
        if (!SegCfg().createProtectionPassword(typed))
            op_.MessageBox("Erro, imposs\xEDvel criar arquivo de senha.", "");
        hide();
        return;
    }
    if (stored_.matches(typed)) {
        // The protection password toggles the state: a locked window is unlocked and an unlocked
        // one is locked.
        main_.SetProtected(!main_.IsProtected());
    } else if (main_.IsProtected()) {
        std::string oper = SegCfg().operatorPassword();
        // An empty operator password never unlocks, so an empty typed text cannot match it.
        if (!typed.empty() && typed == oper) {
            main_.UnlockOperatorButtons();
        } else {
            op_.MessageBox("Senha Incorreta!", "");
        }
    } else {
        op_.MessageBox("Senha Incorreta!", "");
    }
    hide();
}

}  // namespace korvex::ui
