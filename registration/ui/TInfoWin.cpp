/*
 * Shows information about one module through its own connection to the receiver. Its client reads
 * the address from the sync settings, the port from the server setting and the protection password
 * at each use, and hands each received frame to this window's thread through a queued call. Each
 * frame is decoded into log lines, label and status texts, the connection flag and possibly a
 * request for the module's means, which is sent back for the module last shown. mostrar sends an
 * information request only once a decoded frame has marked the link connected.
 */
#include "registration/ui/TInfoWin.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

#include "registration/Configuracao.h"
#include "registration/ConfiguracaoCfg.h"
#include "registration/InfoDecoder.h"
#include "registration/KorvexClient.h"
#include "registration/ui/Texto.h"

namespace korvex::cadastro {

namespace {
int portaRelay(const std::string& text) {
    bool ok = false;
    int p = QString::fromStdString(text).toInt(&ok);
    // Unreadable text, zero, negatives and values above 65535 all give 1800; "70000" and an empty
    // string both give 1800.
    return ok && p > 0 && p <= 65535 ? p : 1800;
}
}  // namespace

TInfoWin::TInfoWin(const Configuracao& cfg, const ConfiguracaoCfg& senha, QWidget* parent)
    : QDialog(parent) {
    setObjectName("InfoWin");
    Label1 = new QLabel(QStringLiteral("Equipamento: "));
    Label1->setObjectName("Label1");
    Label1->hide();
    Label2 = new QLabel(QStringLiteral("Requisitando informa\u00E7\u00F5es..."));
    Label2->setObjectName("Label2");
    Memo1 = new QPlainTextEdit;
    Memo1->setObjectName("Memo1");
    Memo1->setReadOnly(true);
    Memo1->setMinimumSize(460, 220);
    StatusBar1 = new QStatusBar;
    StatusBar1->setObjectName("StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    Button1 = new QPushButton(QStringLiteral("OK"));
    Button1->setObjectName("Button1");
    auto* v = new QVBoxLayout(this);
    v->addWidget(Label1);
    v->addWidget(Label2);
    v->addWidget(Button1, 0, Qt::AlignRight);
    v->addWidget(Memo1, 1);
    v->addWidget(StatusBar1);
    connect(Button1, &QPushButton::clicked, this, [this] { close(); });

    // Frames arrive on the client's thread; the controls change on this window's thread.
    client_ = std::make_unique<KorvexClient>(
        [&cfg] { return cfg.sincronismo.Endereco.get(); },
        [&cfg] { return portaRelay(cfg.servidor.Porta.get()); },
        [&senha] { return senha.protectionPassword(); },
        [this](const std::vector<std::uint8_t>& f) {
            QMetaObject::invokeMethod(
                this, [this, f] { quadroRecebido(f); }, Qt::QueuedConnection);
        });
}

TInfoWin::~TInfoWin() {
    // Stopped first, because the client's callback posts tasks to this window.
    client_->stop();
}

void TInfoWin::mostrar(std::int32_t module) {
    // Kept so a later request for means from quadroRecebido targets this same module.
    module_ = module;
    Memo1->clear();
    setWindowTitle(QStringLiteral("Informa\u00E7\u00F5es do ID ZEPT: ") +
                   QString::asprintf("%04X", static_cast<unsigned>(module) & 0xFFFFu));
    show();
    raise();
    // Until a decoded frame sets conectado_ to true, the window only says it is disconnected and
    // sends nothing.
    if (!conectado_) {
        StatusBar1->showMessage(QStringLiteral("DESCONECTADO"));
        return;
    }
    StatusBar1->showMessage(QStringLiteral("Conectado ao KORVEX receiver"));
    client_->sendFrame(pedidoInformacao(static_cast<std::uint32_t>(module_)));
}

void TInfoWin::quadroRecebido(const std::vector<std::uint8_t>& frame) {
    // Each part of the result is optional; only the parts present change anything.
    InfoResultado r = decodificarInfo(frame);
    for (const auto& l : r.log) Memo1->appendPlainText(fromCp(l));
    if (r.status) Label2->setText(fromCp(*r.status));
    if (r.barra) StatusBar1->showMessage(fromCp(*r.barra));
    if (r.equipamento) Label1->setText(fromCp(*r.equipamento));
    if (r.conectado) conectado_ = *r.conectado;
    if (r.pedirMeios) client_->sendFrame(pedidoMeios(static_cast<std::uint32_t>(module_)));
}

}  // namespace korvex::cadastro
