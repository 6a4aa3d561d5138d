/*
 * Builds the registration tool's main window and ties its parts together. The grid's model and
 * painter read the window's list, while the synchronisation client changes that list only through
 * tasks queued onto this window's thread, each followed by a grid refresh. The request dialog
 * edits the list and reports back through listaAlterada, and the client's answer to a request
 * comes back through pedidoRespondido, which reads the dialog's fields and closes it. A one-second
 * timer turns the client's state into the status bar text and tooltip.
 */
#include "registration/ui/TForm1.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "common/widgets/GridColumns.h"
#include "registration/SincClient.h"
#include "registration/ui/GradeModulos.h"
#include "registration/ui/Mensagens.h"
#include "registration/ui/TForm2.h"
#include "registration/ui/TInfoWin.h"
#include "registration/ui/Tconfigwin.h"
#include "registration/ui/Texto.h"
#include "registration/ui/TfrmLogin.h"

namespace korvex::cadastro {

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    setObjectName("Form1");
    setWindowTitle(QStringLiteral("Korvex System - M\u00F3dulo de Cadastro V") +
                   QString::fromLatin1(kVersaoCadastro));

    StringGrid1 = new QTableView;
    StringGrid1->setObjectName("StringGrid1");
    modelo_ = new ModeloGrade(lista_, StringGrid1);
    StringGrid1->setModel(modelo_);
    StringGrid1->setItemDelegate(new PintorGrade(lista_, StringGrid1));
    StringGrid1->horizontalHeader()->hide();
    StringGrid1->verticalHeader()->hide();
    StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    StringGrid1->setShowGrid(true);
    // Each column as wide as its header and its cells need in the grid's font (the sort
    // triangle beside the header text), never narrower than the classic widths; the grid shows
    // them all beside its vertical scroll bar.
    const int pad = PintorGrade::kMargem + PintorGrade::kTriangulo;
    // The padding passed here is 6 + 14 = 20 pixels, room for the text margin and the header's
    // sort triangle; the fixed minimums win when the font is small.
    StringGrid1->setColumnWidth(
        0, std::max(80, widgets::textWidth(StringGrid1->font(), {"ID ZEPT", "DDDD"}, pad)));
    StringGrid1->setColumnWidth(
        1, std::max(64, widgets::textWidth(StringGrid1->font(), {"Status", "off line"}, pad)));
    StringGrid1->setColumnWidth(
        2, std::max(74, widgets::textWidth(StringGrid1->font(), {"Timeout", "65535"}, pad)));
    // Row height follows the font, font height plus 4, but is never under 20 pixels.
    StringGrid1->verticalHeader()->setDefaultSectionSize(
        std::max(20, QFontMetrics(StringGrid1->font()).height() + 4));
    StringGrid1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    StringGrid1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Only the width is computed; the height stays fixed at 340 pixels whatever the row count, the
    // vertical scroll bar taking the rest.
    StringGrid1->setFixedSize(widgets::widthForColumns(StringGrid1), 340);
    connect(StringGrid1, &QTableView::clicked, this,
            [this](const QModelIndex& i) { celulaSelecionada(i.row(), i.column()); });

    stxGridStatus = new QLabel;
    stxGridStatus->setObjectName("stxGridStatus");
    stxGridStatus->setFrameShape(QFrame::Panel);
    stxGridStatus->setFrameShadow(QFrame::Sunken);

    Edit1 = new QLineEdit;
    Edit1->setObjectName("Edit1");
    connect(Edit1, &QLineEdit::textChanged, this, [this](const QString& t) { localizar(t); });

    auto botao = [this](const QString& text, const char* name) {
        auto* b = new QPushButton(text);
        b->setObjectName(name);
        b->setMinimumWidth(150);
        return b;
    };
    btnCadastrar = botao(QStringLiteral("Cadastrar ID ZEPT"), "btnCadastrar");
    btnAlterar = botao(QStringLiteral("Alterar ID ZEPT"), "btnAlterar");
    btnExcluir = botao(QStringLiteral("Excluir ID ZEPT"), "btnExcluir");
    btnConfigurar = botao(QStringLiteral("Configurar ..."), "btnConfigurar");
    btnInformacoes = botao(QStringLiteral("Informa\u00E7\u00F5es..."), "btnInformacoes");
    connect(btnCadastrar, &QPushButton::clicked, this, [this] { abrirDialogo(TForm2::Cadastrar); });
    connect(btnAlterar, &QPushButton::clicked, this, [this] { abrirDialogo(TForm2::Alterar); });
    connect(btnExcluir, &QPushButton::clicked, this, [this] { abrirDialogo(TForm2::Excluir); });
    connect(btnConfigurar, &QPushButton::clicked, this, [this] { configurar(); });
    connect(btnInformacoes, &QPushButton::clicked, this, [this] { informacoes(); });

    StatusBar1 = new QStatusBar;
    StatusBar1->setObjectName("StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1->showMessage(QStringLiteral("Inicializando..."));

    auto* left = new QVBoxLayout;
    left->addWidget(StringGrid1);
    left->addWidget(stxGridStatus);
    auto* right = new QVBoxLayout;
    auto* busca = new QHBoxLayout;
    busca->addWidget(new QLabel(QStringLiteral("Localizar:")));
    busca->addWidget(Edit1);
    right->addLayout(busca);
    right->addSpacing(12);
    right->addWidget(btnCadastrar);
    right->addWidget(btnAlterar);
    right->addWidget(btnExcluir);
    right->addStretch();
    right->addWidget(btnInformacoes);
    right->addWidget(btnConfigurar);
    auto* top = new QHBoxLayout;
    top->addLayout(left);
    top->addLayout(right);
    auto* all = new QVBoxLayout(this);
    all->addLayout(top);
    all->addWidget(StatusBar1);
    all->setSizeConstraint(QLayout::SetFixedSize);

    // The dialogs are made before the client, whose hooks reach the dialog and the grid.
    form2_ = std::make_unique<TForm2>(lista_, this);
    form2_->setWindowFlag(Qt::Dialog);
    form2_->listaAlterada = [this] { atualizarGrade(); };
    configwin_ = std::make_unique<Tconfigwin>(this);
    infoWin_ = std::make_unique<TInfoWin>(cfg_, senha_, this);

    SincClient::Hooks h;
    h.post = [this](SincClient::Task t) {
        // Queued, so the task runs later on this window's thread in posting order, and the
        // client's thread never waits for it.
        QMetaObject::invokeMethod(this, std::move(t), Qt::QueuedConnection);
    };
    h.refresh = [this] { atualizarGrade(); };
    h.requestAnswered = [this](int kind) { pedidoRespondido(kind); };
    // Read at each call, so a password changed in the settings window is used at the next login.
    h.password = [this] { return senha_.protectionPassword(); };
    client_ = std::make_unique<SincClient>(cfg_, lista_, std::move(h));

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    Timer1->start();
}

TForm1::~TForm1() {
    // The clients' threads end before the list and the windows they report to.
    client_->stop();
    // The information window, whose own client reads cfg_ and senha_ through captured references,
    // is destroyed here while those members still exist.
    infoWin_.reset();
    // The grid's model and painter read the list, which goes before the window's children.
    delete StringGrid1;
}

// A model reset drops the current cell, so it is saved and put back when its row still exists;
// with current row 5 and a list shrunk to three entries (four rows) the selection is lost.
void TForm1::atualizarGrade() {
    const QModelIndex atual = StringGrid1->currentIndex();
    modelo_->recarregar();
    if (atual.isValid() && atual.row() < modelo_->rowCount())
        StringGrid1->setCurrentIndex(modelo_->index(atual.row(), atual.column()));
    StringGrid1->viewport()->update();
}

void TForm1::Timer1Timer() {
    QString text;
    // Any state outside the five known values falls to the generic failure text.
    switch (client_->state()) {
        case SincClient::Synced:
            text = QStringLiteral("Conectado KORVEX - Total: %1 On line: %2.")
                       .arg(lista_.Count())
                       .arg(lista_.CountOnline());
            break;
        case SincClient::WrongPassword:
            text = QStringLiteral("Sinc.: Senha errada.");
            break;
        case SincClient::NoConnection:
            text = QStringLiteral("Sinc.: Sem Conex\u00E3o.");
            break;
        case SincClient::Synchronising:
            text = QStringLiteral("Sincronizando...");
            break;
        case SincClient::KeysDiffer:
            text = QStringLiteral("Sinc.: chave de sincronismo diferente da do receptor?");
            break;
        default:
            text = QStringLiteral("Falha de sincronismo.");
            break;
    }
    StatusBar1->showMessage(text);
    // Why the link is down, when it is (the connection's error, a refused password).
    StatusBar1->setToolTip(client_->state() == SincClient::Synced ? QString()
                                                                  : fromCp(client_->lastError()));
}

void TForm1::celulaSelecionada(int row, int column) {
    // Only a click on the header row sorts, by the clicked column; clicks on module rows just
    // select.
    if (row != 0) return;
    lista_.SortByColumn(column);
    atualizarGrade();
}

void TForm1::localizar(const QString& text) {
    // Nothing happens until four characters are typed, the length of an identifier.
    if (text.size() < 4) return;
    const int id = hexOrMinusOne(text);
    // A negative parse result counts as no match; the text is then selected so the next keystroke
    // replaces it, for example a typed "00AZ".
    const int i = id < 0 ? -1 : lista_.IndexOfId(id);
    if (i < 0) {
        Edit1->selectAll();
        return;
    }
    // Grid row is list index + 1 because row 0 is the header.
    StringGrid1->setCurrentIndex(modelo_->index(i + 1, 0));
    StringGrid1->scrollTo(modelo_->index(i + 1, 0));
    StringGrid1->setFocus();
}

void TForm1::abrirDialogo(int modo) {
    // Requests need a logged-in link, so the dialog opens only while the client reports Synced.
    if (client_->state() != SincClient::Synced) {
        Mensagens::atual().erro(
            this, QStringLiteral("Erro:\nFalha na comunica\u00E7\u00E3o com o Servidor."));
        return;
    }
    // The mode is set before show, since the dialog's showEvent lays itself out by it, and OK is
    // re-enabled because the dialog disables it after each request it sends.
    form2_->preparar(modo, client_.get());
    form2_->BitBtn1->setEnabled(true);
    form2_->show();
    form2_->raise();
}

void TForm1::configurar() {
    configwin_->vincular(&cfg_, &senha_);
    // An empty protection password opens the settings directly; otherwise the login dialog must be
    // accepted first.
    const std::string senha = senha_.protectionPassword();
    if (!senha.empty()) {
        TfrmLogin login(senha, this);
        if (login.exec() != QDialog::Accepted) return;
    }
    configwin_->show();
    configwin_->raise();
}

void TForm1::informacoes() {
    const int row = StringGrid1->currentIndex().row();
    // Row 0 is the header and -1 means no current cell; in both cases no window opens.
    const EntradaKorvex* e = row >= 1 ? lista_.EntryAt(row - 1) : nullptr;
    if (!e) return;
    infoWin_->mostrar(e->id);
}

void TForm1::pedidoRespondido(int answerKind) {
    // Read before close(), because closing ends in the dialog's done(), which clears these fields.
    const QString novo = form2_->Edit1->text();
    const QString antigo = form2_->Edit3->text();
    switch (answerKind) {
        case SincClient::AnswerRegister:
            stxGridStatus->setText(novo + QStringLiteral(" Cadastrado com Sucesso"));
            break;
        case SincClient::AnswerDelete:
            stxGridStatus->setText(novo + QStringLiteral("  Exclu\u00EDdo com Sucesso"));
            break;
        case SincClient::AnswerChange:
            // An unchanged identifier (only the time-out changed) gets the plain success text.
            if (antigo != novo)
                stxGridStatus->setText(antigo + QStringLiteral("  Alterado para ") + novo);
            else
                stxGridStatus->setText(antigo + QStringLiteral("  Alterado com Sucesso"));
            break;
        // AnswerNone and unknown kinds leave the label as it is, but the dialog still closes and
        // the grid still refreshes.
        default:
            break;
    }
    form2_->close();
    atualizarGrade();
}

}  // namespace korvex::cadastro
