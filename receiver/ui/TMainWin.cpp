/*
 * Builds the receiver's main window around a ReceiverCore. The constructor routes log lines into
 * the memo, creates the core with an operator wrapper, then builds the menu, the grid, the status
 * bar and the child windows. A one-second timer drives the core's Tick and repaints the panels and
 * the grid, and the first show binds the core to the configuration and event windows. Module
 * changes go through an edit panel in New or Edit mode and are applied with ModuleEdits on the
 * table and the sync link. Without a tray, stopping the server is the only way to close.
 */
#include "receiver/ui/TMainWin.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTimer>
#include <algorithm>

#include "common/widgets/GridColumns.h"
#include "receiver/config/Configuracao.h"
#include "receiver/config/SegCfg.h"
#include "receiver/intake/TSepServer.h"
#include "receiver/output/MonitoringSinks.h"
#include "receiver/output/SimReceiver.h"
#include "receiver/table/ModuleEdits.h"
#include "receiver/table/TabelaKorvex.h"
#include "receiver/ui/Advertising.h"
#include "receiver/ui/Dialogs.h"
#include "receiver/ui/ModuleGridModel.h"
#include "receiver/ui/TEventosWin.h"
#include "receiver/ui/TRemoteWin.h"
#include "receiver/ui/TSegurancaWin.h"
#include "receiver/ui/TStartupWin.h"
#include "receiver/ui/TWarnWin.h"
#include "receiver/ui/Tconfigwin.h"
#include "receiver/ui/UiText.h"
#include "ui_TMainWin.h"

namespace korvex::ui {

namespace {

// The question asked before stopping the server, whether from the menu or from closing the window
// without a tray.
const char* const kQuit =
    "Ao sair do programa, n\xE3o ser\xE1 \nposs\xEDvel receber eventos!\nDeseja realmente sair?";

// Parses the text in base 10; text that is not a number gives the fallback.
int decimalOr(const QString& text, int fallback) {
    bool ok = false;
    int v = text.toInt(&ok, 10);
    return ok ? v : fallback;
}

}  // namespace

// What the receiver object asks goes to the operator; the on-line warning is this program's
// own window.
class TMainWin::CoreOperator final : public Operator {
  public:
    CoreOperator(Operator& outer, TMainWin& win) : outer_(outer), win_(win) {}
    void MessageBox(const std::string& t, const std::string& c) override {
        outer_.MessageBox(t, c);
    }
    bool Ask(const std::string& t, bool safe) override { return outer_.Ask(t, safe); }
    // The window's own warning is shown first, if it exists yet, and the call then passes on to
    // the outer operator. warn_ is created after the core, so earlier calls skip the window.
    void ShowOnlineWarning(int online) override {
        if (win_.warn_) win_.warn_->ShowWarning();
        outer_.ShowOnlineWarning(online);
    }

  private:
    Operator& outer_;
    TMainWin& win_;
};

TMainWin::TMainWin(Operator& op, Options options)
    : op_(op),
      opt_(std::move(options)),
      coreOp_(std::make_unique<CoreOperator>(op, *this)),
      ui_(std::make_unique<Ui::TMainWin>()) {
    setObjectName("TMainWin");
    // The start-up window covers the loading of the event buffer.
    auto startup = makeStartupWin(QString());
    // The layout first: the message log receives lines from the construction on.
    ui_->setupUi(this);
    memo_ = ui_->Memo1;
    // The memo keeps at most the core's line limit, and older lines drop off the top.
    memo_->setMaximumBlockCount(ReceiverCore::kMemoLines);
    auto userLog = opt_.core.onLogLine;
    // The wrapper is installed in the options before the core is made from them, so every log line
    // from construction on reaches the memo first and then any handler the caller gave.
    opt_.core.onLogLine = [this, userLog](const std::string& line) {
        memo_->appendPlainText(qs(line));
        if (userLog) userLog(line);
    };
    {
        // The caption is known before the receiver exists.
        QString caption = qs("KORVEX - Receiver Vers\xE3o " + std::to_string(ReceiverCore::kMajor) +
                             "." + std::to_string(ReceiverCore::kMinor));
        startup->setWindowTitle(caption);
        setWindowTitle(caption);
    }
    startup->show();
    // Lets the start-up window paint before the core's construction holds up the event loop.
    QApplication::processEvents();
    // The core gets the wrapper, not op_, so its on-line warnings also reach this window.
    core_ = std::make_unique<ReceiverCore>(*coreOp_, opt_.core);

    buildMenu();
    buildBody();
    // The emergency item is offered only when the sync type setting is non-zero.
    actEmergencia_->setVisible(core_->Settings().sincronismo.Tipo.load());

    config_ = new Tconfigwin(op_, this);
    eventos_ = new TEventosWin(this);
    seg_ = new TSegurancaWin(op_, *this, this);
    remote_ = new TRemoteWin(op_, this);
    warn_ = new TWarnWin(this);

    panels_[0]->setText(qs(core_->VersionPanel()));
    panels_[1]->setText(qs(core_->TotalPanel()));
    panels_[2]->setText(qs(core_->OnlinePanel()));

    // The tray is used only if it is requested and available; without it, closing the window asks
    // whether to quit instead of hiding.
    if (opt_.useTray && QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(windowIcon(), this);
        tray_->setToolTip(windowTitle());
        connect(tray_, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason r) {
                    // Only a click or a context request toggles the window: a visible window hides
                    // and a hidden one comes to the front.
                    if (r != QSystemTrayIcon::Trigger && r != QSystemTrayIcon::Context) return;
                    if (isVisible()) {
                        hide();
                    } else {
                        BringToFront();
                    }
                });
        tray_->show();
    }

    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, [this] { Tick(); });
    // The timer is always created but is started only when the options ask, so Tick can still be
    // called directly.
    if (opt_.runTimer) timer_->start();
    resize(760, 520);
    // The start-up window closes only after everything is built.
    startup.reset();
}

// The timer stops first so that no Tick runs during teardown; then the version notice goes, and
// then the core stops.
TMainWin::~TMainWin() {
    if (timer_) timer_->stop();
    notice_.reset();
    if (core_) core_->Stop();
}

void TMainWin::buildMenu() {
    auto add = [this](const char* name, const QString& text) {
        QAction* a = menuBar()->addAction(text);
        a->setObjectName(name);
        return a;
    };
    actParar_ = add("mnParar", "Parar Servidor");
    actProteger_ = add("mnProteger", "Proteger Servidor");
    actConfigurar_ = add("mnConfigurar", "Configurar");
    actEventos_ = add("mnEventos", "Eventos");
    actFarlink_ = add("mnFarlink", "Habilitar download");
    actListar_ = add("mnListarIPs", "Listar IPs...");
    actEmergencia_ = add("mnEmergencia", qs("ATIVAR EMERG\xCANCIA"));
    connect(actParar_, &QAction::triggered, this, [this] { onParar(); });
    connect(actProteger_, &QAction::triggered, this, [this] { onProteger(); });
    connect(actConfigurar_, &QAction::triggered, this, [this] {
        config_->show();
        config_->raise();
        config_->activateWindow();
    });
    connect(actEventos_, &QAction::triggered, this, [this] {
        eventos_->show();
        eventos_->raise();
    });
    // The core toggles first, and then the item's caption and the label are read again from it.
    connect(actFarlink_, &QAction::triggered, this, [this] {
        core_->ToggleFarlink();
        refreshFarlink();
    });
    connect(actListar_, &QAction::triggered, this, [this] { onListarIps(); });
    connect(actEmergencia_, &QAction::triggered, this, [this] { onEmergencia(); });
    actAvisoTabela_ = add("mnAvisoTabela", qs("Reconhecer aviso da tabela"));
    actAvisoTabela_->setVisible(false);
    // Acknowledging clears the alarm in the core; refreshPanels then hides this item again once
    // the alarm text is empty.
    connect(actAvisoTabela_, &QAction::triggered, this, [this] {
        core_->AcknowledgeTableAlarm();
        refreshPanels();
    });
}

void TMainWin::buildBody() {
    title_ = ui_->Titulo;
    title_->setText(qs(core_->Settings().avancado.application_name.get()));

    // Grid.
    grid_ = ui_->StringGrid1;
    // The model reads the core's table directly, and the grid view is its parent.
    model_ = new ModuleGridModel(core_->Table(), grid_);
    grid_->setModel(model_);
    grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid_->verticalHeader()->hide();
    grid_->verticalHeader()->setDefaultSectionSize(20);
    grid_->setStyleSheet(
        "QTableView { selection-background-color: aqua; selection-color: black; }");
    QFont gf = grid_->font();
    gf.setPointSize(10);
    grid_->setFont(gf);
    QHeaderView* h = grid_->horizontalHeader();
    QFont hf = h->font();
    hf.setPointSize(8);
    h->setFont(hf);
    h->setMinimumSectionSize(12);
    h->setSectionsClickable(true);
    h->setSortIndicatorShown(true);
    // The indicator starts on column 1 ascending, which onHeaderClicked maps to sort mode 0.
    h->setSortIndicator(1, Qt::AscendingOrder);
    // The classic widths where the font allows them, wider where a header or a cell would be
    // cut; the last column takes the rest of the frame.
    widgets::fitColumns(
        grid_,
        {12, std::max(65, widgets::textWidth(gf, {"0000"}, 8)),
         std::max(60, widgets::textWidth(gf, {"off line", "upload"}, 8)),
         std::max(120, widgets::textWidth(gf, {ModuleGridModel::timeoutText(359999)}, 8)), 100});
    connect(h, &QHeaderView::sectionClicked, this, [this](int c) { onHeaderClicked(c); });
    connect(grid_, &QTableView::doubleClicked, this,
            [this](const QModelIndex& i) { onDoubleClick(i); });
    // The triangle in column 0 follows the current row, or -1 when there is none.
    connect(grid_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& cur) { model_->setMarked(cur.isValid() ? cur.row() : -1); });
    // The filter turns the Insert key on the grid into "Novo".
    grid_->installEventFilter(this);
    // With no module yet, the grid says how to add one.
    gridHint_ = new QLabel(
        qs("Nenhum m\xF3"
           "dulo cadastrado.\n\nPara incluir um m\xF3"
           "dulo, clique em \"Novo\" e informe o ID ZEPT,\nou cadastre-o por uma ferramenta "
           "de cadastro (Cadastro, Farlink)."),
        grid_->viewport());
    gridHint_->setObjectName("GridHint");
    gridHint_->setAlignment(Qt::AlignCenter);
    gridHint_->setWordWrap(true);
    // The hint lets clicks through to the grid beneath it.
    gridHint_->setAttribute(Qt::WA_TransparentForMouseEvents);
    gridHint_->setStyleSheet("color: palette(mid);");
    // Viewport resizes move the hint through eventFilter, and model resets update whether it is
    // shown.
    grid_->viewport()->installEventFilter(this);
    connect(model_, &QAbstractItemModel::modelReset, this, [this] { refreshGridHint(); });
    refreshGridHint();

    // Edit panel.
    editPanel_ = ui_->EditPanel;
    edit1_ = ui_->Edit1;
    edit2_ = ui_->Edit2;
    btOk_ = ui_->btOK;
    btRedefinir_ = ui_->btRedefinirSenha;
    btCancelar_ = ui_->btCancelar;
    ckUpdateAll_ = ui_->ckUpdateAll;
    btBanir_ = ui_->BANIR;
    btBanir_->hide();
    editPanel_->hide();
    connect(btOk_, &QPushButton::clicked, this, [this] { onOk(); });
    connect(btRedefinir_, &QPushButton::clicked, this, [this] { onRedefinir(); });
    connect(btCancelar_, &QPushButton::clicked, this, [this] { onCancelar(); });
    connect(btBanir_, &QPushButton::clicked, this, [this] {
        editPanel_->hide();
        grid_->setFocus();
    });
    connect(edit1_, &QLineEdit::returnPressed, this, [this] { onOk(); });
    connect(edit2_, &QLineEdit::returnPressed, this, [this] { onOk(); });

    // Bottom panel: buttons, search, status labels on the left; the message memo on the right.
    btNovo_ = ui_->btNovo;
    btAlterar_ = ui_->btAlterar;
    btExcluir_ = ui_->btExcluir;
    efind_ = ui_->Efind;
    receiverstatus_ = ui_->receiverstatus;
    sepstatus_ = ui_->sepstatus;
    redunstatus_ = ui_->redunstatus;
    farlinklabel_ = ui_->farlinklabel;
    bkLabel_ = ui_->BkLabel;
    // The cluster's state, when this receiver is one of a cluster: with the service's other
    // states, where a list of receivers has room to wrap.
    cluster_ = ui_->clusterstatus;
    connect(btNovo_, &QPushButton::clicked, this, [this] { onNovo(); });
    connect(btAlterar_, &QPushButton::clicked, this, [this] { onAlterar(); });
    connect(btExcluir_, &QPushButton::clicked, this, [this] { onExcluir(); });
    connect(efind_, &QLineEdit::textChanged, this, [this](const QString& t) { onFind(t); });

    // Status bar: engine version, total, on line, last message.
    const char* names[] = {"Panel0", "Panel1", "Panel2", "Panel3"};
    for (int i = 0; i < 4; ++i) {
        panels_[i] = new QLabel;
        panels_[i]->setObjectName(names[i]);
        panels_[i]->setFrameShape(QFrame::Panel);
        panels_[i]->setFrameShadow(QFrame::Sunken);
        // Panels 0 to 2 get minimum widths; the backlog label is inserted before panel 3, which
        // stretches and is the one cut when space runs short.
        if (i < 3) {
            panels_[i]->setMinimumWidth(i == 0 ? 160 : 90);
            statusBar()->addWidget(panels_[i]);
        } else {
            // The backlog, where an operator looks first when the line is down.
            backlog_ = new QLabel;
            backlog_->setObjectName("PanelPendentes");
            backlog_->setFrameShape(QFrame::Panel);
            backlog_->setFrameShadow(QFrame::Sunken);
            statusBar()->addWidget(backlog_);
            // The last message takes the room left (the memo has it whole), so the panels
            // before it are never cut.
            panels_[i]->setSizePolicy(QSizePolicy::Ignored,
                                      panels_[i]->sizePolicy().verticalPolicy());
            statusBar()->addWidget(panels_[i], 1);
        }
    }
    setWindowIcon(QIcon(imageFile("korvex.png")));
}

// Starts at 24 pt and steps down one point at a time until the text plus 30 pixels is narrower
// than the window. It stops at 8 pt even if the text is still too wide.
void TMainWin::fitTitle() {
    QFont f = title_->font();
    f.setPointSize(24);
    QFontMetrics fm(f);
    while (fm.horizontalAdvance(title_->text()) + 30 >= width() && f.pointSize() > 8) {
        f.setPointSize(f.pointSize() - 1);
        fm = QFontMetrics(f);
    }
    title_->setFont(f);
}

void TMainWin::resizeEvent(QResizeEvent* e) {
    QMainWindow::resizeEvent(e);
    fitTitle();
}

void TMainWin::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    // Each show recreates the version notice, so the check runs again whenever the window
    // reappears; the old notice is destroyed first.
    notice_.reset();
    notice_ = std::make_unique<Advertising>(op_, opt_.versionServer);
    // Everything after this runs only on the first show.
    if (firstShown_) return;
    firstShown_ = true;
    core_->FirstShow();
    SetProtected(core_->Protected());
    refreshFarlink();
    config_->Bind(core_.get());
    eventos_->SetBuffer(&core_->Output().Buffer());
    refreshPanels();
}

void TMainWin::closeEvent(QCloseEvent* e) {
    // The window closes for real only while stopping or once the core has stopped; otherwise the
    // event is refused.
    if (stopping_ || core_->Stopped()) {
        e->accept();
        return;
    }
    e->ignore();
    if (tray_) {
        hide();
        return;
    }
    // No notification area: the window is the only way back to the receiver.
    if (op_.Ask(kQuit, false)) StopServer();
}

void TMainWin::refreshGridHint() {
    // The hint covers the viewport less an 8-pixel margin and is shown only when there are no
    // rows.
    gridHint_->setGeometry(grid_->viewport()->rect().adjusted(8, 8, -8, -8));
    gridHint_->setVisible(model_->rowCount() == 0);
}

bool TMainWin::eventFilter(QObject* obj, QEvent* e) {
    // Resizes of the viewport move the hint, and the event still goes on to normal handling.
    if (grid_ && obj == grid_->viewport() && e->type() == QEvent::Resize) refreshGridHint();
    // Insert is consumed even when "Novo" is disabled, so it never reaches the view.
    if (obj == grid_ && e->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(e)->key() == Qt::Key_Insert) {
        if (btNovo_->isEnabled()) onNovo();
        return true;
    }
    return QMainWindow::eventFilter(obj, e);
}

void TMainWin::refreshFarlink() {
    actFarlink_->setText(qs(core_->FarlinkCaption()));
    farlinklabel_->setText(qs(core_->FarlinkLabel()));
}

void TMainWin::refreshPanels() {
    receiverstatus_->setText(qs(core_->ReceiverStatus()));
    receiverstatus_->setToolTip(receiverstatus_->text());
    sepstatus_->setText(qs(core_->EngineStatus()));
    redunstatus_->setText(qs(core_->SyncStatus()));
    // A damaged module table is said in the backup label, in red, until acknowledged.
    const std::string& tableAlarm = core_->TableAlarm();
    bkLabel_->setText(qs(tableAlarm.empty() ? core_->BackupLabel() : tableAlarm));
    bkLabel_->setStyleSheet(tableAlarm.empty() ? "" : "color: red;");
    actAvisoTabela_->setVisible(!tableAlarm.empty());
    actAvisoTabela_->setToolTip(qs(tableAlarm));
    // The last message is shown on a single line, with CRLF pairs replaced by spaces.
    panels_[3]->setText(qs(core_->LastMessage()).replace("\r\n", " "));
    backlog_->setText(qs(core_->BacklogPanel()));
    // Events waiting while the line is down: in red, with the line's own words as the hint.
    const bool stuck = !core_->LineUp() && core_->Output().Buffer().PendingCount() > 0;
    backlog_->setStyleSheet(stuck ? "color: red;" : "");
    backlog_->setToolTip(receiverstatus_->text());
    const std::string cluster = core_->ClusterPanel();
    cluster_->setVisible(!cluster.empty());
    cluster_->setText(qs(cluster));
    cluster_->setStyleSheet(core_->ClusterUp() ? "" : "color: red;");
}

void TMainWin::Tick() {
    // Nothing runs before the core exists or after it has stopped.
    if (!core_ || core_->Stopped()) return;
    core_->Tick();
    refreshPanels();
    // The total and on-line panels are rewritten only when the core reports a grid change.
    if (core_->TakeGridChanged()) {
        panels_[1]->setText(qs(core_->TotalPanel()));
        panels_[2]->setText(qs(core_->OnlinePanel()));
    }
    // The model refreshes on every tick and resets the view only when the record count has
    // changed.
    model_->refresh();
    // The column "IP address" follows the engine's connection list once a minute.
    if (++ipTicks_ >= 60) {
        ipTicks_ = 0;
        RefreshIpColumn();
    }
    // The event window jumps to its last row only while it is visible and the output reports a
    // change.
    if (eventos_->isVisible() && core_->Output().TakeChanged()) eventos_->SelectLast();
    config_->SetUnacked(core_->UnackedLabel());
}

bool TMainWin::IsProtected() const {
    return core_->Protected();
}

void TMainWin::SetProtected(bool on) {
    core_->SetProtected(on);
    // Protection disables every menu item except Proteger, the emergency item and the table-alarm
    // item. It also hides the memo and disables the three edit buttons.
    actProteger_->setText(on ? "Liberar Servidor" : "Proteger Servidor");
    for (QAction* a : {actParar_, actConfigurar_, actEventos_, actFarlink_, actListar_})
        a->setEnabled(!on);
    memo_->setVisible(!on);
    for (QPushButton* b : {btNovo_, btAlterar_, btExcluir_}) b->setEnabled(!on);
}

void TMainWin::UnlockOperatorButtons() {
    for (QPushButton* b : {btNovo_, btAlterar_, btExcluir_}) b->setEnabled(true);
}

void TMainWin::BringToFront() {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

int TMainWin::selectedRow() const {
    QModelIndex cur = grid_->selectionModel()->currentIndex();
    // A current index that is not also selected counts as no selection, and so does a row past the
    // model's count.
    if (!cur.isValid() || !grid_->selectionModel()->isRowSelected(cur.row(), {})) return -1;
    return cur.row() < model_->rowCount() ? cur.row() : -1;
}

void TMainWin::onHeaderClicked(int column) {
    if (column < 1 || column > 4) return;
    TabelaKorvex& t = core_->Table();
    int mode = t.SortMode();
    // The low seven bits of the mode hold the column minus 1, and bit 128 marks descending order.
    // Example: mode 1 sorts column 2 ascending; clicking column 2 again gives 1 ^ 128 = 129, which
    // is descending, while clicking column 3 gives mode 2, ascending.
    mode = column == mode % 128 + 1 ? mode ^ 128 : column - 1;
    t.SortBy(mode);
    grid_->horizontalHeader()->setSortIndicator(
        column, mode & 128 ? Qt::DescendingOrder : Qt::AscendingOrder);
    model_->refresh();
}

void TMainWin::onDoubleClick(const QModelIndex& index) {
    // Remote access is offered only while Parar is enabled, and SetProtected turns it off while
    // the server is protected.
    if (!index.isValid() || !actParar_->isEnabled()) return;
    int row = selectedRow();
    if (row < 0) return;
    bool ok = false;
    // The identifier is read as hexadecimal; a field that does not parse ends the call here.
    int id = qs(core_->Table().FieldText(row, "ID_ZEPT")).toInt(&ok, 16);
    if (!ok) return;
    remote_->Bind(core_->Binding(), id);
    remote_->setWindowTitle(qs("Acesso Remoto ao M\xF3"
                               "dulo ") +
                            QString::asprintf("%04X", static_cast<unsigned>(id)));
    remote_->show();
    remote_->raise();
}

void TMainWin::onFind(const QString& text) {
    // The search starts at four characters; a miss selects the typed text so that the next
    // keystroke replaces it.
    if (text.size() < 4) return;
    int idx = core_->Table().IndexOfId(cp(text.toUpper()));
    if (idx >= 0) {
        grid_->selectRow(idx);
        grid_->setFocus();
    } else {
        efind_->selectAll();
    }
}

void TMainWin::onNovo() {
    // New mode: no current record, an editable identifier, a time-out of 0, no password reset and
    // no update-all box.
    mode_ = EditMode::New;
    current_.reset();
    resetPassword_ = false;
    edit1_->clear();
    edit1_->setEnabled(true);
    edit2_->setText("0");
    btRedefinir_->setEnabled(false);
    ckUpdateAll_->hide();
    editPanel_->show();
    edit1_->setFocus();
}

void TMainWin::onAlterar() {
    int row = selectedRow();
    if (row < 0) return;
    // The record pointer is kept so that OK works on this record rather than on a row index that
    // sorting could move.
    KorvexEqtoPtr rec = core_->Table().ItemAt(row);
    if (!rec) return;
    mode_ = EditMode::Edit;
    current_ = rec;
    resetPassword_ = false;
    edit1_->setText(qs(core_->Table().FieldText(row, "ID_ZEPT")));
    edit1_->setEnabled(false);
    edit2_->setText(qs(core_->Table().FieldText(row, "TIMEOUT")));
    btRedefinir_->setEnabled(true);
    ckUpdateAll_->setChecked(false);
    ckUpdateAll_->show();
    editPanel_->show();
    edit2_->setFocus();
}

void TMainWin::onRedefinir() {
    if (!current_) return;
    btRedefinir_->setEnabled(false);
    resetPassword_ = true;  // stored with the record by "OK"
}

void TMainWin::onCancelar() {
    current_.reset();
    mode_ = EditMode::None;
    editPanel_->hide();
}

// Unlike Cancelar, this also refreshes the grid and gives the focus back to it.
void TMainWin::closePanel() {
    current_.reset();
    mode_ = EditMode::None;
    model_->refresh();
    editPanel_->hide();
    grid_->setFocus();
}

void TMainWin::onOk() {
    TabelaKorvex& t = core_->Table();
    // The sync link carries time-outs in 16 bits: a backup could not follow a longer one.
    const auto timeout =
        static_cast<std::uint16_t>(std::clamp(decimalOr(edit2_->text(), 0), 0, 0xFFFF));
    ModuleEdits edits(t, &core_->Sync());
    if (mode_ == EditMode::New) {
        QString id = edit1_->text();
        // Any length other than four is zero-padded and cut to its last four characters: "1a"
        // becomes "001A" and "12345" becomes "2345".
        if (id.size() != 4) id = ("0000" + id).right(4);
        id = id.toUpper();
        bool hex = id.size() == 4;
        // Only 0 to 9 and A to F pass, after upper-casing.
        for (QChar c : id) hex = hex && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
        if (!hex) {
            op_.MessageBox("Falha ao inserir KORVEX.\nID ZEPT com formato inv\xE1lido.", "");
            edit1_->setFocus();
            return;
        }
        // A duplicate identifier is refused before anything changes.
        if (t.FindById(cp(id))) {
            op_.MessageBox("Falha ao inserir KORVEX.\nID ZEPT j\xE1 existe.", "");
            edit1_->setFocus();
            return;
        }
        mode_ = EditMode::None;
        // The four hex digits become the 16-bit identifier; for example, "001A" gives 26.
        edits.Add(static_cast<std::uint16_t>(id.toUInt(nullptr, 16)), timeout);
        closePanel();
        panels_[1]->setText(qs(core_->TotalPanel()));
        panels_[2]->setText(qs(core_->OnlinePanel()));
        return;
    }
    if (mode_ != EditMode::Edit || !current_) return;
    std::string id;
    std::int32_t old;
    {
        // ID and TIMEOUT are copied while the table's lock is held, and the edits below run after
        // it is released.
        auto lk = TabelaKorvex::Lock();
        id = current_->ID;
        old = current_->TIMEOUT;
    }
    const auto n = sync::idNumber(id);
    // A password reset asked for with Redefinir is applied first, and then the time-out.
    if (resetPassword_) edits.ResetPassword(n);
    // With the box checked, the change goes by the old time-out value through ReplaceTimeout;
    // otherwise Change gets this identifier as both of its bounds.
    if (ckUpdateAll_->isChecked())
        edits.ReplaceTimeout(old, timeout);
    else
        edits.Change(n, n, timeout);
    closePanel();
}

void TMainWin::onExcluir() {
    int row = selectedRow();
    if (row < 0) return;
    std::string id = core_->Table().FieldText(row, "ID_ZEPT");
    if (!op_.Ask("Confirmar a exclus\xE3o do ID " + id + "?", false)) return;
    // By identifier: the table may have been sorted or changed while the question was open.
    ModuleEdits(core_->Table(), &core_->Sync()).Delete(sync::idNumber(id));
    model_->refresh();
    panels_[1]->setText(qs(core_->TotalPanel()));
}

void TMainWin::onParar() {
    if (op_.Ask(kQuit, false)) StopServer();
}

void TMainWin::StopServer() {
    // stopping_ lets the final close() through closeEvent; the timer and the tray go first so that
    // nothing reacts during the stop.
    stopping_ = true;
    if (timer_) timer_->stop();
    if (tray_) tray_->hide();
    core_->Stop();
    close();
    // Ends the event loop with code 0 once the window has closed.
    QApplication::exit(0);
}

void TMainWin::onProteger() {
    // When SegCfg can open, the security window opens directly. Otherwise the operator is asked
    // whether to create a password, and a refusal leaves the server unprotected.
    if (SegCfg().canOpen()) {
        seg_->show();
        seg_->raise();
        return;
    }
    if (op_.Ask("Deseja criar uma senha para \nproteger o Servidor KORVEX?", false)) {
        seg_->show();
        seg_->raise();
    } else {
        SetProtected(false);
    }
}

void TMainWin::onListarIps() {
    SaveFileRequest r;
    r.caption = "Listar IPs";
    r.fileName = "KorvexIP.csv";
    r.filter = "Arquivos CSV (*.csv);;Arquivos de Texto (*.txt);;Todos os arquivos (*)";
    r.defaultSuffix = "csv";
    QString chosen = saveFileChooser()(this, r);
    if (!chosen.isEmpty()) {
        ipListPath_ = chosen;
        // The old file is removed first so that readIpList waits for the engine's new file rather
        // than reading the old one.
        QFile::remove(chosen);
        core_->Binding().GenerateIpList(cp(QDir::toNativeSeparators(chosen)));
    }
    // Without any earlier choice, the path defaults to KorvexIP.csv in the working directory.
    // After a cancel, the last path is read at once; a new file gets 3 tries 100 ms apart.
    if (ipListPath_.isEmpty()) ipListPath_ = QDir::current().filePath("KorvexIP.csv");
    // The engine writes the list on its own thread: look for it without blocking the window.
    readIpList(ipListPath_, chosen.isEmpty() ? 0 : 3, true);
}

void TMainWin::RefreshIpColumn() {
    // Skipped while the engine is not running or while ipDir_ is not valid.
    if (!core_->Binding().IsRunning() || !ipDir_.isValid()) return;
    const QString path = ipDir_.filePath("conexoes.csv");
    QFile::remove(path);
    core_->Binding().GenerateIpList(cp(path));
    // 30 tries 100 ms apart give the engine about 3 seconds to write the file.
    readIpList(path, 30, false);
}

void TMainWin::readIpList(const QString& path, int attempts, bool announce) {
    // Polls every 100 ms without blocking, until the file exists or the attempts run out; with 0
    // attempts it reads at once.
    if (attempts > 0 && !QFile::exists(path)) {
        QTimer::singleShot(100, this, [this, path, attempts, announce] {
            readIpList(path, attempts - 1, announce);
        });
        return;
    }
    // The minute's refresh keeps the column as it was when the engine wrote no list.
    if (!announce && !QFile::exists(path)) return;
    // When announced, a missing file still reaches this point and clears the column with an empty
    // map.
    QHash<QString, QString> ips;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (QByteArray line : lines) {
            if (line.endsWith('\r')) line.chop(1);
            // A usable line is longer than six bytes: bytes 2 to 5 are the identifier, byte 6 is
            // skipped, and the rest from byte 7 is the text for column 4, with tabs shown as " :
            // ".
            if (line.size() <= 6) continue;
            std::string l(line.constData(), static_cast<std::size_t>(line.size()));
            std::string id = l.substr(2, 4);
            // Identifiers that are not in the table are dropped.
            if (core_->Table().IndexOfId(id) < 0) continue;
            QString rest = l.size() > 7 ? qs(l.substr(7)) : QString();
            ips.insert(qs(id), rest.replace("\t", " : "));
        }
    }
    model_->setIps(std::move(ips));
    if (!announce) return;
    // Only the operator's own list request reports on the last-message panel.
    panels_[3]->setText(qs("IPs atualizados ") +
                        QDateTime::currentDateTime().toString("hh:mm dd/MMM"));
}

void TMainWin::onEmergencia() {
    core_->ToggleEmergency();
    // The caption follows the core's emergency flag after the toggle.
    actEmergencia_->setText(core_->Settings().emergencia.load() ? qs("Desativar EMERG\xCANCIA")
                                                                : qs("ATIVAR EMERG\xCANCIA"));
}

}  // namespace korvex::ui
