/*
 * Builds the settings dialog and moves values between its four fields and the two objects bound by
 * vincular. Each showing fills the fields from those objects, converting from Windows-1252. Salvar
 * writes the fields back, converting to Windows-1252, saves the settings and hides the window. A
 * null pointer skips its fields both ways.
 */
#include "registration/ui/Tconfigwin.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "registration/Configuracao.h"
#include "registration/ConfiguracaoCfg.h"
#include "registration/ui/Texto.h"

namespace korvex::cadastro {

Tconfigwin::Tconfigwin(QWidget* parent) : QDialog(parent) {
    setObjectName("configwin");
    setWindowTitle(QStringLiteral("Configura\u00E7\u00F5es"));
    setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    auto edit = [](const char* name) {
        auto* e = new QLineEdit;
        e->setObjectName(name);
        return e;
    };
    ipredun = edit("ipredun");
    portaredun = edit("portaredun");
    senha = edit("senha");
    // The 15-character limit applies only to typing here; salvar hands the text on without
    // checking it again.
    senha->setMaxLength(15);
    senha->setEchoMode(QLineEdit::Password);
    senha->setToolTip(QStringLiteral("O operador pode apenas inserir e apagar IDs"));
    portaFarlink = edit("portaFarlink");
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("IP (End.) do  Receptor KORVEX:"), ipredun);
    form->addRow(QStringLiteral("Porta TCP de Sincronismo:"), portaredun);
    form->addRow(QStringLiteral("Senha de Prote\u00E7\u00E3o:"), senha);
    form->addRow(QStringLiteral("Porta TCP:"), portaFarlink);
    btnSalvar = new QPushButton(QStringLiteral("Salvar"));
    btnSalvar->setObjectName("btnSalvar");
    btnSalvar->setDefault(true);
    btnCancelar = new QPushButton(QStringLiteral("Cancelar"));
    btnCancelar->setObjectName("btnCancelar");
    auto* b = new QHBoxLayout;
    b->addStretch();
    b->addWidget(btnSalvar);
    b->addWidget(btnCancelar);
    auto* v = new QVBoxLayout(this);
    v->addLayout(form);
    v->addLayout(b);
    connect(btnSalvar, &QPushButton::clicked, this, [this] { salvar(); });
    // Cancelar only hides the window, so edits are dropped and the stored values return on the
    // next showing.
    connect(btnCancelar, &QPushButton::clicked, this, [this] { hide(); });
}

void Tconfigwin::vincular(Configuracao* cfg, ConfiguracaoCfg* senhaArquivo) {
    cfg_ = cfg;
    senhaArquivo_ = senhaArquivo;
}

// The fields are refilled on every showing rather than once at construction, so values left
// unsaved after Cancelar are replaced by the stored ones.
void Tconfigwin::showEvent(QShowEvent* e) {
    if (cfg_) {
        ipredun->setText(fromCp(cfg_->sincronismo.Endereco.get()));
        portaredun->setText(fromCp(cfg_->sincronismo.Porta.get()));
        portaFarlink->setText(fromCp(cfg_->servidor.Porta.get()));
    }
    if (senhaArquivo_) senha->setText(fromCp(senhaArquivo_->protectionPassword()));
    QDialog::showEvent(e);
}

void Tconfigwin::salvar() {
    if (cfg_) {
        // Only the three settings fields are saved through Configuracao; the password goes
        // separately to ConfiguracaoCfg afterwards.
        cfg_->sincronismo.Endereco = toCp(ipredun->text());
        cfg_->sincronismo.Porta = toCp(portaredun->text());
        cfg_->servidor.Porta = toCp(portaFarlink->text());
        cfg_->salvar();
    }
    if (senhaArquivo_) senhaArquivo_->setProtectionPassword(toCp(senha->text()));
    hide();
}

}  // namespace korvex::cadastro
