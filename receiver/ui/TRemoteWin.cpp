/*
 * Runs the remote-access dialog for one module. The constructor lays out a "Módulo" tab (PGM,
 * sector, status memo) and a "Central" tab (partitions, password, sectors to inhibit, 32 zones,
 * problems), then registers the window as the single instance that answers reach. Bind hands the
 * static OnAnswer to the TSepServer. OnAnswer copies each record and queues ProcessAnswer on the
 * window, which decodes the record by its kind byte into the widgets. Every command goes through
 * send, which writes a pending text in the status line; the two-second timer adds a dot to it per
 * tick until an answer clears it or it grows too long.
 */
#include "receiver/ui/TRemoteWin.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "receiver/core/Operator.h"
#include "receiver/intake/TSepServer.h"
#include "receiver/ui/UiText.h"

namespace korvex::ui {

namespace {

// Upper bound on the bytes OnAnswer copies from one answer record, whatever length the record's
// first byte claims.
constexpr std::size_t kResultBuffer = 48;

// The window whose handler is registered (there is one remote-access window per program).
std::mutex gInstanceMu;
// Read by OnAnswer and written by the constructor and destructor, always under gInstanceMu, so a
// callback never sees a window that is half destroyed.
TRemoteWin* gInstance = nullptr;

// Besides the style sheet, the fill colour is stored as the dynamic property "fill", so it can be
// read back without parsing the style sheet.
void paintIndicator(QLabel* l, const char* fill, const char* outline) {
    l->setStyleSheet(
        QString("background:%1; border:1px solid %2; border-radius:4px;").arg(fill, outline));
    l->setProperty("fill", fill);
}

// A 9×9 square with no colour yet; resetDisplay and showStatus paint it through paintIndicator.
QLabel* indicator(const QString& name) {
    auto* l = new QLabel;
    l->setObjectName(name);
    l->setFixedSize(9, 9);
    return l;
}

}  // namespace

TRemoteWin::TRemoteWin(Operator& op, QWidget* parent) : QDialog(parent), op_(op) {
    setObjectName("TRemoteWin");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    auto* v = new QVBoxLayout(this);

    auto* header = new QLabel;
    header->setObjectName("Image1");
    QPixmap pic;
    // QPixmap::load returns false when the file is absent or unreadable; the dialog is then built
    // with the text title instead.
    const bool picture = pic.load(imageFile("cabecalho.jpg"));  // a missing picture is ignored
    if (picture) header->setPixmap(pic);
    // The picture carries the title; without it the title stands alone.
    auto* headerTitle = new QLabel("KORVEX system");
    headerTitle->setVisible(!picture);
    headerTitle->setObjectName("Titulo");
    QFont hf = headerTitle->font();
    hf.setBold(true);
    hf.setPointSize(hf.pointSize() + 4);
    headerTitle->setFont(hf);
    v->addWidget(header);
    v->addWidget(headerTitle);

    auto* top = new QHBoxLayout;
    status_ = new QLabel;
    status_->setObjectName("Status");
    progress_ = new QProgressBar;
    progress_->setObjectName("ProgressBar1");
    // The range 0..120 matches PendingTick, which adds one step per tick and gives up once the
    // status text passes 120 characters, so the bar never fills before the timeout.
    progress_->setRange(0, 120);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    auto* update = new QPushButton("Atualizar");
    update->setObjectName("Button7");
    // As the default button, Enter in the dialog triggers "Atualizar", the status request.
    update->setDefault(true);
    top->addWidget(status_, 1);
    top->addWidget(progress_);
    top->addWidget(update);
    v->addLayout(top);

    tabs_ = new QTabWidget;
    tabs_->setObjectName("PageControl1");
    v->addWidget(tabs_);

    // Tab "Módulo".
    auto* mod = new QWidget;
    mod->setObjectName("TabModulo");
    auto* mg = new QGridLayout(mod);
    pgmGroup_ = new QGroupBox(" PGM ");
    pgmGroup_->setObjectName("GroupPGM");
    auto* pv = new QVBoxLayout(pgmGroup_);
    pgmPicture_ = new QToolButton;
    pgmPicture_->setObjectName("Image2");
    pgmPicture_->setIconSize(QSize(48, 48));
    pgmPicture_->setAutoRaise(true);
    pgmname_ = new QLabel;
    pgmname_->setObjectName("pgmname");
    pv->addWidget(pgmPicture_, 0, Qt::AlignHCenter);
    pv->addWidget(pgmname_, 0, Qt::AlignHCenter);
    auto* setGroup = new QGroupBox(" SET ");
    setGroup->setObjectName("GroupSET");
    auto* sv = new QVBoxLayout(setGroup);
    sectorPicture_ = new QLabel;
    sectorPicture_->setObjectName("Image3");
    sectorPicture_->setFixedSize(48, 48);
    label2_ = new QLabel;
    label2_->setObjectName("Label2");
    sv->addWidget(sectorPicture_, 0, Qt::AlignHCenter);
    sv->addWidget(label2_, 0, Qt::AlignHCenter);
    auto* statusGroup = new QGroupBox(" Status ");
    statusGroup->setObjectName("GroupStatus");
    auto* stv = new QVBoxLayout(statusGroup);
    memo_ = new QPlainTextEdit;
    memo_->setObjectName("Memo1");
    memo_->setReadOnly(true);
    memo_->setMinimumHeight(170);
    stv->addWidget(memo_);
    label5_ = new QLabel;
    label5_->setObjectName("Label5");
    autoUpdate_ = new QCheckBox("Atualizar a cada comando");
    autoUpdate_->setObjectName("CheckBox1");
    mg->addWidget(pgmGroup_, 0, 0);
    mg->addWidget(setGroup, 1, 0);
    mg->addWidget(statusGroup, 0, 1, 2, 1);
    mg->addWidget(label5_, 2, 0);
    mg->addWidget(autoUpdate_, 2, 1);
    // The Latin-1 escapes go through qs to become "Módulo"; the literal is split so the hex escape
    // cannot swallow the letters that follow.
    tabs_->addTab(mod, qs("M\xF3"
                          "dulo"));

    // Tab "Central".
    auto* cen = new QWidget;
    cen->setObjectName("TabCentral");
    auto* cg = new QGridLayout(cen);
    auto* left = new QVBoxLayout;
    left->addWidget(
        new QLabel(qs("Parti\xE7\xF5"
                      "es:")));
    auto* indRow = new QHBoxLayout;
    auto* partRow = new QHBoxLayout;
    auto* list = new QWidget;
    list->setObjectName("CheckListBox12");
    list->setLayout(partRow);
    // Partition i gets its indicator in one row and its check box in the row below; onArm reads
    // the eight boxes in the same order to build the partition mask.
    for (int i = 0; i < 8; ++i) {
        partInd_[static_cast<std::size_t>(i)] = indicator(QString("Particao%1").arg(i + 1));
        indRow->addWidget(partInd_[static_cast<std::size_t>(i)]);
        indRow->addSpacing(15);
        auto* c = new QCheckBox(QString::number(i + 1));
        c->setObjectName(QString::number(i + 1));
        partitions_[static_cast<std::size_t>(i)] = c;
        partRow->addWidget(c);
    }
    indRow->addStretch(1);
    left->addLayout(indRow);
    left->addWidget(list);
    auto* pwRow = new QHBoxLayout;
    pwRow->addWidget(new QLabel("Senha:"));
    password_ = new QLineEdit;
    password_->setObjectName("Edit1");
    // Six characters at most; remote::Arm may still change the password before sending, and onArm
    // writes it back into this box.
    password_->setMaxLength(6);
    password_->setEchoMode(QLineEdit::Password);
    pwRow->addWidget(password_);
    left->addLayout(pwRow);
    left->addWidget(new QLabel("Inibir Setores:"));
    auto* secGrid = new QGridLayout;
    for (int i = 0; i < 10; ++i) {
        auto* e = new QLineEdit;
        e->setObjectName(QString("Setor%1").arg(i + 1));
        e->setMaxLength(3);
        e->setFixedWidth(40);
        sectors_[static_cast<std::size_t>(i)] = e;
        // Ten boxes in two rows of five: sector i goes to row i / 5, column i % 5, so sector 7 (i
        // = 6) lands in row 1, column 1.
        secGrid->addWidget(e, i / 5, i % 5);
    }
    left->addLayout(secGrid);
    auto* armRow = new QHBoxLayout;
    auto* arm = new QPushButton("Ativar");
    arm->setObjectName("btAtivar");
    auto* disarm = new QPushButton("Desativar");
    disarm->setObjectName("btDesativar");
    armRow->addWidget(arm);
    armRow->addWidget(disarm);
    left->addLayout(armRow);
    label3_ = new QLabel;
    label3_->setObjectName("Label3");
    left->addWidget(label3_);
    auto* pgmRow = new QHBoxLayout;
    pgmRow->addWidget(new QLabel("PGM :"));
    pgmBox_ = new QLineEdit;
    pgmBox_->setObjectName("Edit2");
    pgmBox_->setMaxLength(3);
    pgmBox_->setFixedWidth(40);
    auto* pgmOn = new QPushButton("Ativa PGM");
    pgmOn->setObjectName("btAtivaPGM");
    auto* pgmOff = new QPushButton("Desativa PGM");
    pgmOff->setObjectName("btDesativaPGM");
    pgmRow->addWidget(pgmBox_);
    pgmRow->addWidget(pgmOn);
    pgmRow->addWidget(pgmOff);
    left->addLayout(pgmRow);
    label4_ = new QLabel;
    label4_->setObjectName("Label4");
    left->addWidget(label4_);
    auto* bus = new QPushButton("Reinicializar Barramento");
    bus->setObjectName("btBarramento");
    phone_ = new QPushButton("Ligar central e linha");
    phone_->setObjectName("btLinha");
    phone_->setToolTip(qs("Permite fazer download via linha telef\xF4nica"));
    left->addWidget(bus);
    left->addWidget(phone_);
    left->addStretch(1);
    cg->addLayout(left, 0, 0);
    auto* zones = new QGridLayout;
    zones->setVerticalSpacing(2);
    // Zones 1–16 fill the first pair of columns and 17–32 the second: zone 17 (z = 16) goes to row
    // 0, indicator in column 2 and label in column 3.
    for (int z = 0; z < 32; ++z) {
        auto u = static_cast<std::size_t>(z);
        zoneInd_[u] = indicator(QString("ZonaInd%1").arg(z + 1));
        zoneLbl_[u] = new QLabel;
        zoneLbl_[u]->setObjectName(QString("Zona%1").arg(z + 1));
        zones->addWidget(zoneInd_[u], z % 16, (z / 16) * 2);
        zones->addWidget(zoneLbl_[u], z % 16, (z / 16) * 2 + 1);
    }
    cg->addLayout(zones, 0, 1);
    auto* probs = new QVBoxLayout;
    for (int i = 0; i < 8; ++i) {
        auto* l = new QLabel;
        l->setObjectName(QString("Problema%1").arg(i + 1));
        l->setStyleSheet("color: red;");
        problems_[static_cast<std::size_t>(i)] = l;
        probs->addWidget(l);
    }
    probs->addStretch(1);
    cg->addLayout(probs, 0, 2);
    tabs_->addTab(cen, "Central");

    // Only runs while the window is shown: showEvent starts it and hideEvent stops it.
    fruFru_ = new QTimer(this);
    fruFru_->setInterval(2000);
    connect(fruFru_, &QTimer::timeout, this, [this] { PendingTick(); });

    connect(update, &QPushButton::clicked, this,
            [this] { send(remote::StatusRequest(), "Atualizando Status"); });
    connect(pgmOn, &QPushButton::clicked, this, [this] {
        // The PGM number comes from the "PGM :" box, read through remote::BoxNumber.
        send(remote::Pgm(true, static_cast<std::uint8_t>(remote::BoxNumber(cp(pgmBox_->text())))),
             "Ativando PGM");
    });
    connect(pgmOff, &QPushButton::clicked, this, [this] {
        send(remote::Pgm(false, static_cast<std::uint8_t>(remote::BoxNumber(cp(pgmBox_->text())))),
             "Desativando PGM");
    });
    connect(pgmPicture_, &QToolButton::clicked, this, [this] { onPgmPicture(); });
    connect(bus, &QPushButton::clicked, this,
            [this] { send(remote::BusReset(), "Reiniciar Barramento"); });
    connect(phone_, &QPushButton::clicked, this, [this] { onPhone(); });
    connect(arm, &QPushButton::clicked, this, [this] { onArm(true); });
    connect(disarm, &QPushButton::clicked, this, [this] { onArm(false); });

    // Puts every widget in its neutral state before the window is registered and any answer can
    // reach it.
    resetDisplay();
    // The registration comes last so OnAnswer never finds a window whose widgets do not exist yet.
    std::lock_guard lk(gInstanceMu);
    gInstance = this;
}

TRemoteWin::~TRemoteWin() {
    std::lock_guard lk(gInstanceMu);
    // Only clears the slot if it still points here, so destroying an older window cannot
    // unregister a newer one.
    if (gInstance == this) gInstance = nullptr;
}

// The static handler is set only when the binding changes; calling Bind again for the same server
// only switches the module whose answers are accepted.
void TRemoteWin::Bind(TSepServer& binding, int module) {
    if (binding_ != &binding) {
        binding.SetCommandAnswerHandler(&TRemoteWin::OnAnswer);
        binding_ = &binding;
    }
    module_ = module;
}

// Called by the server, possibly off the GUI thread. It keeps gInstanceMu for its whole run, so
// the destructor, which takes the same lock, cannot free the window while it is used here. Answers
// for another module and null records are dropped, and 0 is returned in every case.
std::int32_t TRemoteWin::OnAnswer(const std::uint8_t* record, std::int32_t module) {
    if (!record) return 0;
    std::lock_guard lk(gInstanceMu);
    TRemoteWin* w = gInstance;
    if (!w || module != w->module_.load()) return 0;
    // Copies the length byte plus two bytes, capped: a first byte of 10 copies 12 bytes; a first
    // byte of 60 would give 62 and is cut to 48.
    const std::size_t n = std::min<std::size_t>(record[0] + 2u, kResultBuffer);
    bool queue = false;
    {
        std::lock_guard ak(w->answerMu_);
        w->answer_.assign(record, record + n);
        // Only the first answer since the last ProcessAnswer queues a call; a later answer
        // arriving before that call runs just overwrites the buffer, so only the newest answer is
        // shown.
        queue = !std::exchange(w->answerQueued_, true);
    }
    if (queue)
        QMetaObject::invokeMethod(
            w, [w] { w->ProcessAnswer(); }, Qt::QueuedConnection);
    return 0;
}

int TRemoteWin::send(const remote::Record& record, const std::string& pendingText) {
    // Without a bound server the result is -1, which takes the error branch like any other
    // non-zero result.
    int r = binding_ ? binding_->ExecuteCommand(record.data(), module_.load()) : -1;
    if (r == 0) {
        // The pending text marks a command awaiting its answer: PendingTick extends it while it is
        // non-empty, and ProcessAnswer clears it.
        status_->setText(qs(pendingText));
        progress_->setValue(0);
    } else {
        op_.MessageBox(remote::ExecuteMessage(r), "");
    }
    return r;
}

// Each two-second tick adds a dot and a progress step. Starting from "Atualizando Status" (18
// characters), the text passes 120 after 103 ticks, about 206 seconds; the status is then cleared
// and "Sem resposta" is shown.
void TRemoteWin::PendingTick() {
    if (!status_->text().isEmpty()) {
        status_->setText(status_->text() + ".");
        progress_->setValue(std::min(progress_->value() + 1, 120));
        if (status_->text().size() > 120) {
            status_->clear();
            progress_->setValue(0);
            op_.MessageBox(
                "Sem resposta.\nVerifique se o m\xF3"
                "dulo\nn\xE3o est\xE1 Off Line.",
                "");
        }
    }
    // Set by showEvent when the information request returned 1 or 2; the window then closes on the
    // first tick, after send's message box.
    if (closeAfterError_) close();
}

void TRemoteWin::resetDisplay() {
    tabs_->setTabText(0, qs("M\xF3"
                            "dulo"));
    tabs_->setTabText(1, "Central");
    pgmname_->setText("PGM indefinida");
    label2_->setText("Setor indefinido");
    // Ten lines of a single space, giving the status memo its height before any status arrives.
    memo_->setPlainText(QString(" \n").repeated(9) + " ");
    label3_->clear();
    label4_->clear();
    label5_->clear();
    password_->clear();
    pgmBox_->setText("0");
    for (QLabel* p : partInd_) paintIndicator(p, "#C0DCC0", "black");
    for (QLabel* p : problems_) p->clear();
    for (int z = 0; z < 32; ++z) {
        paintIndicator(zoneInd_[static_cast<std::size_t>(z)], "silver", "gray");
        zoneLbl_[static_cast<std::size_t>(z)]->setText(QString("Zona %1").arg(z + 1));
    }
    for (QLineEdit* s : sectors_) s->clear();
    autoUpdate_->setChecked(false);
    // Also undoes what an information answer changed: the phone sequence is restarted, and the PGM
    // group and phone button hidden for kinds 1 and 3 are shown again.
    phoneState_ = 0;
    phone_->setText("Ligar central e linha");
    pgmGroup_->show();
    phone_->show();
    kind_ = 0;
}

void TRemoteWin::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // The information request goes out before resetDisplay. This is harmless because its answer is
    // queued to this thread and cannot run inside this handler, and because resetDisplay does not
    // touch the status line or the progress bar.
    int r = send(remote::InfoRequest(),
                 "Requisitando Informa\xE7\xF5"
                 "es");
    closeAfterError_ = r == 1 || r == 2;
    fruFru_->start();
    resetDisplay();
}

void TRemoteWin::closeEvent(QCloseEvent* e) {
    QDialog::closeEvent(e);
}

void TRemoteWin::hideEvent(QHideEvent* e) {
    // Clearing the pending text means a later show starts without a stale timeout count.
    status_->clear();
    progress_->setValue(0);
    fruFru_->stop();
    QDialog::hideEvent(e);
}

void TRemoteWin::ProcessAnswer() {
    std::vector<std::uint8_t> rec;
    {
        std::lock_guard ak(answerMu_);
        // Swapping under the lock takes the record and empties the buffer in one step; resetting
        // answerQueued_ there lets the next answer queue a new call.
        rec.swap(answer_);
        answerQueued_ = false;
    }
    // A record needs at least its length and kind bytes; rec[1] is the kind that chooses the
    // branch below.
    if (rec.size() < 2) return;
    status_->clear();
    progress_->setValue(0);
    const auto payload = remote::Payload(rec);
    // Reads past the end of the payload give 0, so a short payload cannot be indexed out of range.
    auto byte = [&](std::size_t i) -> std::uint8_t { return i < payload.size() ? payload[i] : 0; };
    switch (rec[1]) {
        case 0:
            op_.MessageBox(byte(0) != 0 ? "Comando n\xE3o suportado pelo m\xF3"
                                          "dulo.\nM\xF3"
                                          "dulo n\xE3o respondeu corretamente."
                                        : "M\xF3"
                                          "dulo n\xE3o respondeu ao comando.",
                           "");
            break;
        case 2: {
            remote::Info info = remote::DecodeInfo(payload);
            tabs_->setTabText(0, qs(info.typeName));
            kind_ = info.kind;
            // Kinds 1 and 3 get neither the PGM group nor the phone-line button, and resetDisplay
            // brings both back on the next show.
            if (kind_ == 1 || kind_ == 3) {
                pgmGroup_->hide();
                phone_->hide();
            }
            if (info.protocolLevel == 0) {
                op_.MessageBox(
                    "Este m\xF3"
                    "dulo n\xE3o possui recursos\nde gerenciamento remoto.",
                    "");
                // A module with protocol level 0 cannot be managed remotely, so the dialog closes
                // right after saying so.
                close();
            }
            break;
        }
        case 3:
            showStatus(payload);
            break;
        case 6:
            // A non-zero first payload byte means the module could not run the command; the phone
            // sequence then stays where it was.
            if (byte(0) != 0) {
                op_.MessageBox(
                    "M\xF3"
                    "dulo retornou que n\xE3o foi\nposs\xEDvel executar o comando.",
                    "");
            } else if (phoneState_ == 1) {
                op_.MessageBox(
                    "A central est\xE1 conectada a linha telef\xF4nica.\nAgora \xE9 poss\xEDvel "
                    "fazer "
                    "download via linha telef\xF4nica.\nDurante esse per\xEDodo, qualquer evento "
                    "gerado "
                    "ser\xE1\ntransmitido pela linha convencional!\nPara retornar a central a "
                    "linha "
                    "telef\xF4nica, clique OK.",
                    "");
                send(remote::PhoneLine(false), "Desligando a central da linha telef\xF4nica");
                phone_->setText("Desligar central e linha");
                phoneState_ = 2;
            } else if (phoneState_ == 2) {
                phone_->setText("Ligar central e linha");
                phoneState_ = 0;
            } else if (autoUpdate_->isChecked()) {
                send(remote::StatusRequest(), "Atualizando Status");
            }
            break;
        default:
            break;
    }
}

void TRemoteWin::showStatus(std::span<const std::uint8_t> payload) {
    // The kind learned from the information answer is passed to DecodeStatus; before any such
    // answer it is 0, as set by resetDisplay.
    remote::PanelStatus s = remote::DecodeStatus(payload, kind_);
    label3_->setText(qs(s.bus));
    label4_->setText(qs(s.siren));
    tabs_->setTabText(1, qs(s.panel));
    for (std::size_t i = 0; i < 8; ++i) problems_[i]->setText(qs(s.problems[i]));
    QStringList lines;
    for (const auto& l : s.memo) lines << qs(l);
    memo_->setPlainText(lines.join('\n'));
    // Armed partitions turn lime with a yellow border; the others keep the neutral colour used by
    // resetDisplay.
    for (std::size_t i = 0; i < 8; ++i)
        paintIndicator(partInd_[i], s.armed[i] ? "lime" : "#C0DCC0",
                       s.armed[i] ? "yellow" : "black");
    for (std::size_t z = 0; z < 32; ++z) {
        paintIndicator(zoneInd_[z], s.zoneOpen[z] ? "red" : "silver", "gray");
        zoneLbl_[z]->setText(qs(s.zoneLabels[z]));
    }
    bool pictures = true;
    QPixmap door, lever;
    // Both pictures must load; because of the &&, the lever is not even loaded when the door
    // fails. On failure, pgmState_ keeps its old value.
    pictures = door.load(imageFile(s.sectorOpen ? "opendoor.jpg" : "closedoor.jpg")) &&
               lever.load(imageFile(s.pgmOn ? "switchon.jpg" : "switch.jpg"));
    if (!pictures) {
        pgmname_->setText(qs("Falha na imagem."));
        label2_->setText(qs("Falha na imagem."));
    } else {
        label2_->setText(s.sectorOpen ? "Setor Aberto" : "Setor Fechado");
        sectorPicture_->setPixmap(door);
        // Keeps onPgmPicture's toggle in step with the state the module reported.
        pgmState_ = s.pgmOn ? 1 : 0;
        pgmname_->setText(s.pgmOn ? "PGM Ativada" : "PGM Desativada");
        pgmPicture_->setIcon(QIcon(lever));
    }
    label5_->setText(qs(s.version));
}

void TRemoteWin::onArm(bool arm) {
    std::array<bool, 8> checked{};
    for (std::size_t i = 0; i < 8; ++i) checked[i] = partitions_[i]->isChecked();
    // The mask is built from the eight partition boxes in order, as laid out on the "Central" tab.
    const std::uint8_t mask = remote::PartitionMask(checked);
    std::string pw = cp(password_->text());
    if (arm) {
        std::vector<int> secs;
        // Every one of the ten sector boxes is passed, empty ones included, each converted by
        // remote::BoxNumber.
        for (QLineEdit* s : sectors_) secs.push_back(remote::BoxNumber(cp(s->text())));
        remote::Record r = remote::Arm(mask, pw, secs);
        password_->setText(qs(pw));  // an odd password got its "0"
        send(r, "Ativando Central");
    } else {
        send(remote::Disarm(mask, pw), "Desativando Central");
    }
}

// In state 0 this asks to connect the panel to the phone line; in state 1 or 2 it asks to
// disconnect. The new state is set even when send fails.
void TRemoteWin::onPhone() {
    if (phoneState_ == 0) {
        send(remote::PhoneLine(true), "Conectando central a linha telef\xF4nica");
        phoneState_ = 1;
    } else {
        send(remote::PhoneLine(false), "Desligando a central da linha telef\xF4nica");
        phoneState_ = 2;
    }
}

void TRemoteWin::onPgmPicture() {
    // The toggle works from pgmState_, which showStatus sets from the module's report, rather than
    // from the icon shown.
    const bool turnOn = pgmState_ == 0;
    QPixmap lever;
    const QString file = imageFile(turnOn ? "switchon.jpg" : "switch.jpg");
    if (!lever.load(file)) {
        // The message shows the path of the picture that failed to load; nothing is sent and
        // pgmState_ is unchanged.
        op_.MessageBox(cp(file), "Erro");
        return;
    }
    pgmState_ = turnOn ? 1 : 0;
    pgmPicture_->setIcon(QIcon(lever));
    // This command always uses PGM number 0, unlike the "Ativa PGM" and "Desativa PGM" buttons,
    // which read the "PGM :" box.
    send(remote::Pgm(turnOn, 0), turnOn ? "Ativando PGM" : "Desativando PGM");
}

}  // namespace korvex::ui
