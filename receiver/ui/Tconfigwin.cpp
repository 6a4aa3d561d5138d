/*
 * Edits the receiver's saved settings in a form loaded from the layout file. Widgets are found by
 * object name, and three tables tie names to setting fields, so fill (at every showing) and Salvar
 * walk the same lists in opposite directions. applyRules enables or hides controls according to a
 * few check boxes. Salvar writes the record and asks the receiver to save it, staying open if that
 * fails; Exportar writes the module table to a text file. Nothing touches the settings until Bind
 * has given the receiver.
 */
#include "receiver/ui/Tconfigwin.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/util/Files.h"
#include "common/util/Log.h"
#include "common/widgets/GridColumns.h"
#include "receiver/config/Configuracao.h"
#include "receiver/config/SegCfg.h"
#include "receiver/core/Operator.h"
#include "receiver/core/ReceiverCore.h"
#include "receiver/table/TabelaKorvex.h"
#include "receiver/ui/Dialogs.h"
#include "receiver/ui/UiText.h"
#include "ui_Tconfigwin.h"

namespace korvex::ui {

namespace {

// An optionally signed decimal integer, blanks allowed before it and nothing after it.
bool toInt(const QString& text, int& out) {
    // Only leading blanks are stripped, so " 42" gives 42 while "42 ", "4 2" and "" are rejected;
    // out is left as it was on failure.
    QString t = text;
    while (t.startsWith(' ')) t.remove(0, 1);
    if (t.isEmpty() || t.contains(' ')) return false;
    bool ok = false;
    int v = t.toInt(&ok, 10);
    if (ok) out = v;
    return ok;
}

// A serial device as the by-id links name them, for the width of the "Porta Serial" box.
const char* const kTypicalSerialPath = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART-if00-port0";

int toIntOr(const QString& text, int fallback) {
    // For example, "abc" with fallback 1500 gives 1500, and "-7" gives -7.
    int v = fallback;
    return toInt(text, v) ? v : fallback;
}

}  // namespace

Tconfigwin::Tconfigwin(Operator& op, QWidget* parent)
    : QDialog(parent), op_(op), ui_(std::make_unique<Ui::Tconfigwin>()) {
    ui_->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setModal(false);
    tabs_ = ui_->PageControl1;
    lsemAck_ = ui_->lsem_ack;
    auto buttons = [](QWidget* box, int count) {
        auto* group = new QButtonGroup(box);
        // Radio buttons are found as the box's name plus an index (Protocolo0 to Protocolo5,
        // tiposinc0 and tiposinc1). That index is their id, so checkedId and button() use the
        // stored setting's number directly.
        for (int i = 0; i < count; ++i)
            group->addButton(box->findChild<QRadioButton*>(box->objectName() + QString::number(i)),
                             i);
        return group;
    };
    protocolo_ = buttons(ui_->Protocolo, 6);
    tiposinc_ = buttons(ui_->tiposinc, 2);

    // Serial devices here are paths (/dev/ttyS0, /dev/serial/by-id/...): the box takes 255
    // characters, so the setting is never cut at the next save, and shows a typical one whole.
    ui_->portaserial->setMinimumWidth(
        widgets::textWidth(ui_->portaserial->font(), {kTypicalSerialPath}, 16));
    serialOnly_ = {ui_->portaserial, ui_->taxatx,    ui_->bitsdados, ui_->bitsparada,
                   ui_->fluxo,       ui_->Protocolo, ui_->Hora,      ui_->zeptFF,
                   ui_->PartLetra,   ui_->RecNum,    ui_->LineNum,   ui_->edSeguraEventos,
                   ui_->edTimeoutTx};
    tcpOnly_ = {ui_->Edit1, ui_->Edit2};
    // The window starts in serial mode, and each control's label (named "lbl" plus its name)
    // follows the control. applyRules, called from fill, then sets both groups from Sersync.
    for (QWidget* w : tcpOnly_) {
        w->hide();
        if (auto* l = findChild<QLabel*>("lbl" + w->objectName())) l->hide();
    }

    for (QCheckBox* cb : {ui_->Sersync, ui_->AvisoOnline, ui_->ChkAvisoOff, ui_->ChkEventosAntigos,
                          ui_->metricasEnabled})
        connect(cb, &QCheckBox::clicked, this, [this] { applyRules(); });
    connect(ui_->Button4, &QPushButton::clicked, this, [this] { Exportar(); });
    // Auto-recovery goes to the running receiver at once, apart from Salvar; turning it on also
    // hides the window, leaving other edits unsaved.
    connect(ui_->CheckBox1, &QCheckBox::clicked, this, [this](bool on) {
        if (!core_) return;
        core_->SetAutoRecovery(on);
        if (on) {
            op_.MessageBox(
                "Modo de auto recupera\xE7\xE3o ativado.\nNovos m\xF3"
                "dulos KORVEX ser\xE3o\n autom\xE1ticamente cadastrados.",
                "");
            hide();
        }
    });
    connect(ui_->Button1, &QPushButton::clicked, this, [this] { Salvar(); });
    connect(ui_->Button2, &QPushButton::clicked, this, [this] { Cancelar(); });
}

Tconfigwin::~Tconfigwin() = default;

QLineEdit* Tconfigwin::box(const char* name) const {
    // Widgets are looked up by object name, and the tables below rely on every name existing in
    // the layout.
    return findChild<QLineEdit*>(name);
}
QCheckBox* Tconfigwin::chk(const char* name) const {
    return findChild<QCheckBox*>(name);
}

void Tconfigwin::Bind(ReceiverCore* core) {
    core_ = core;
}

void Tconfigwin::SetUnacked(int count) {
    lsemAck_->setText(QString::number(count));
}

void Tconfigwin::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    fill();
}

void Tconfigwin::applyRules() {
    box("MaxModOnline")->setEnabled(chk("AvisoOnline")->isChecked());
    box("AvisoTempOnline")->setEnabled(chk("AvisoOnline")->isChecked());
    box("AvisoOffLine")->setEnabled(chk("ChkAvisoOff")->isChecked());
    // Each of these boxes is enabled only while its check box is on; a disabled box still keeps
    // its value, and Salvar still saves it.
    box("TempEventosAntigos")->setEnabled(chk("ChkEventosAntigos")->isChecked());
    box("metricasEndereco")->setEnabled(chk("metricasEnabled")->isChecked());
    box("metricasPorta")->setEnabled(chk("metricasEnabled")->isChecked());
    // With Sersync checked, the address and port of the other receiver are shown and every serial
    // control is hidden; unchecked gives the reverse.
    const bool tcp = chk("Sersync")->isChecked();
    auto show = [this](QWidget* w, bool on) {
        w->setVisible(on);
        if (auto* l = findChild<QLabel*>("lbl" + w->objectName())) l->setVisible(on);
    };
    for (QWidget* w : tcpOnly_) show(w, tcp);
    for (QWidget* w : serialOnly_) show(w, !tcp);
}

namespace {

// The boxes that show a setting as it stands, both ways: texts, numbers (with what a box that
// holds no number saves) and flags. The others are handled one by one below.
struct TextBox {
    const char* name;
    // These are references into the settings record, so reading and writing through them changes
    // the record itself.
    settings::SafeText& value;
};
struct NumberBox {
    const char* name;
    std::atomic<int>& value;
    // This is what Salvar stores when the box holds no number; for example, an empty MaxConn saves
    // 1500.
    int fallback;
};
struct FlagBox {
    const char* name;
    std::atomic<bool>& value;
};

std::vector<TextBox> textBoxes(Configuracao& c) {
    return {{"PortaTCPServer", c.servidor.Porta},
            {"FarlinkPort", c.servidor.FarlinkPort},
            {"portaserial", c.serial.Porta},
            {"Edit1", c.serial.serialIP},
            {"Edit2", c.serial.serialTCPPort},
            {"logfilename", c.arquivolog.path},
            {"CliSuper", c.servidor.Cliente},
            {"eventostart", c.servidor.Codigo_Inicio},
            {"pararserver", c.servidor.Codigo_Parar},
            {"falhaserver", c.servidor.Codigo_Falha},
            {"cignorado", c.licenca.Cod_Cliente_Perdido},
            {"numcliprox", c.licenca.Cod_Cliente_Online},
            {"licencafim", c.licenca.Cod_Cliente_Offline},
            {"novocli", c.licenca.Cod_Novo_Cliente},
            {"ipredun", c.sincronismo.Endereco},
            {"portaredun", c.sincronismo.Porta},
            {"codigoredun", c.sincronismo.Codigo},
            {"restaurosync", c.sincronismo.Restauro},
            {"metricasEndereco", c.metricas.Endereco},
            {"Cod_Outro_Endereco", c.seguranca.Cod_Outro_Endereco}};
}

std::vector<NumberBox> numberBoxes(Configuracao& c) {
    return {{"MaxConn", c.servidor.Max_Connections, 1500},
            {"Theartb", c.servidor.TempHeartBeat, 5},
            {"AckTxt", c.servidor.ACK, 0},
            {"TimeMax", c.licenca.Tempo_Silencio, 0},
            {"RecNum", c.serial.NumRec, 1},
            {"LineNum", c.serial.NumLine, 1},
            {"edSeguraEventos", c.serial.seguraeventos, 0},
            {"edTimeoutTx", c.serial.timeouttx, 4000},
            {"backup_interval", c.avancado.backup_interval, 0},
            {"DelayOffLine", c.avancado.DelayOffLine, 6},
            {"MaxModOnline", c.avisos.qtdmax_online, 0},
            {"AvisoTempOnline", c.avisos.repete_online, 0},
            {"AvisoOffLine", c.avisos.AvisoOffLine, 0},
            {"TempEventosAntigos", c.avisos.TempEventosAntigos, 0},
            {"metricasPorta", c.metricas.Porta, 9733}};
}

// Numbers that an empty box leaves to the receiver (-1, as when the file lacks the key).
std::vector<NumberBox> optionalBoxes(Configuracao& c) {
    // The box is shown empty while the value is negative, and an empty or non-numeric box saves
    // -1.
    return {{"MaxPorEndereco", c.seguranca.MaxPorEndereco, -1},
            {"MaxPendentesPorEndereco", c.seguranca.MaxPendentesPorEndereco, -1},
            {"ReservaDisco", c.avancado.ReservaDisco, -1}};
}

std::vector<FlagBox> flagBoxes(Configuracao& c) {
    return {{"CBmultInst", c.servidor.multInst},
            {"Hora", c.serial.Horario},
            {"zeptFF", c.serial.ZeptFF},
            {"PartLetra", c.serial.PartLetra},
            {"Sersync", c.serial.sersync},
            {"hablog", c.arquivolog.Enabled},
            {"backup_periodico", c.avancado.backup_periodico},
            {"habfarlinksinc", c.sincronismo.Farlink_Acess},
            {"habsinc", c.sincronismo.Enabled},
            {"AvisoOnline", c.avisos.warning_online},
            {"ChkAvisoOff", c.avisos.ChkAvisoOff},
            {"ChkEventosAntigos", c.avisos.ChkEventosAntigos},
            {"metricasEnabled", c.metricas.Enabled},
            {"RecusarModoAberto", c.seguranca.RecusarModoAberto}};
}

}  // namespace

void Tconfigwin::fill() {
    // Without a receiver, the boxes keep whatever they showed before.
    if (!core_) return;
    Configuracao& c = core_->SavedSettings();
    for (const auto& b : textBoxes(c)) box(b.name)->setText(qs(b.value.get()));
    for (const auto& b : numberBoxes(c)) box(b.name)->setText(QString::number(b.value.load()));
    for (const auto& b : flagBoxes(c)) chk(b.name)->setChecked(b.value.load());

    const int hb = c.servidor.HeartBeat.load();
    // The heartbeat is stored as one character's code: 65 shows "A", and 0 shows an empty box.
    box("HeartBeat")->setText(hb == 0 ? QString() : qs(std::string(1, static_cast<char>(hb))));
    box("taxatx")->setText(QString::number(c.serial.Taxa.load()));
    // Pads the receiver number to two digits: 5 shows "05", and 12 stays "12".
    if (box("RecNum")->text().size() < 2) box("RecNum")->setText("0" + box("RecNum")->text());
    // The combo indices are the stored values themselves.
    findChild<QComboBox*>("bitsdados")->setCurrentIndex(c.serial.Dados.load());
    findChild<QComboBox*>("bitsparada")->setCurrentIndex(c.serial.Parada.load());
    findChild<QComboBox*>("fluxo")->setCurrentIndex(c.serial.Fluxo.load());
    if (QAbstractButton* b = protocolo_->button(c.serial.Protocolo.load())) b->setChecked(true);

    QString name = qs(c.avancado.application_name.get());
    // The name is stored between quotes and shown without them, so the stored text "abc" with its
    // quotes shows as abc.
    if (name.startsWith('"')) name = name.mid(1, name.size() - 2);
    box("application_name")->setText(name);
    // The operator password comes from SEG.CFG, not from the settings record, and is read again at
    // each showing.
    box("senha")->setText(qs(SegCfg().operatorPassword()));
    box("path")->setText(qs(c.avancado.path.get()));

    tiposinc_->button(c.sincronismo.Tipo.load() ? 1 : 0)->setChecked(true);
    for (const auto& b : optionalBoxes(c))
        box(b.name)->setText(b.value.load() < 0 ? QString() : QString::number(b.value.load()));
    // Shows the running receiver's mode, not the saved one, because this check box acts at once.
    chk("CheckBox1")->setChecked(core_->Settings().autoRecuperacao.load());
    applyRules();
}

void Tconfigwin::Salvar() {
    if (!core_) {
        hide();
        return;
    }
    Configuracao& c = core_->SavedSettings();
    for (const auto& b : textBoxes(c)) b.value.set(cp(box(b.name)->text()));
    // A box that holds no number takes its fallback, not the previous value.
    for (const auto& b : numberBoxes(c)) b.value = toIntOr(box(b.name)->text(), b.fallback);
    for (const auto& b : flagBoxes(c)) b.value = chk(b.name)->isChecked();

    std::string hb = cp(box("HeartBeat")->text());
    // The first character's code is kept as a signed char: "A" saves 65, and an empty box saves 0.
    c.servidor.HeartBeat = hb.empty() ? 0 : static_cast<signed char>(hb[0]);
    int taxa = 0;
    if (toInt(box("taxatx")->text(), taxa)) c.serial.Taxa = taxa;  // unchanged otherwise
    c.serial.Dados = findChild<QComboBox*>("bitsdados")->currentIndex();
    c.serial.Parada = findChild<QComboBox*>("bitsparada")->currentIndex();
    c.serial.Fluxo = findChild<QComboBox*>("fluxo")->currentIndex();
    c.serial.Protocolo = protocolo_->checkedId();

    c.avancado.application_name.set("\"" + cp(box("application_name")->text()) + "\"");
    // The backup folder ends with a separator (either kind: the folder is used on this system).
    QString path = box("path")->text();
    // When there is no trailing separator, a backslash is added and shown in the box: "backup"
    // becomes "backup\".
    if (!path.isEmpty() && !path.endsWith('\\') && !path.endsWith('/')) {
        path += '\\';
        box("path")->setText(path);
    }
    c.avancado.path.set(cp(path));
    c.sincronismo.Tipo = tiposinc_->checkedId() != 0;
    for (const auto& b : optionalBoxes(c)) b.value = toIntOr(box(b.name)->text(), -1);

    // The operator password goes to SEG.CFG before the record is saved, and the restart notice
    // appears before the save, so both happen even when saving fails.
    SegCfg().setOperatorPassword(cp(box("senha")->text()));
    op_.MessageBox(
        "Para que as configura\xE7\xF5"
        "es tenham efeito, deve-se reiniciar o programa.",
        "");
    try {
        core_->SaveSettings();
    } catch (const std::exception& e) {
        // The record keeps the new values; the window stays open.
        op_.MessageBox(std::string("Configuracao.ini: ") + e.what(), "Erro");
        return;
    }
    hide();
}

void Tconfigwin::Cancelar() {
    hide();
}

void Tconfigwin::Exportar() {
    SaveFileRequest r;
    r.caption = "Salvar lista de ID ZEPTs";
    r.fileName = "ListaIDs";
    r.filter = "Arquivo de texto (*.txt);;Todos os arquivos (*)";
    r.defaultSuffix = "txt";
    QString file = saveFileChooser()(this, r);
    // A cancelled dialog gives an empty name, and nothing is written.
    if (file.isEmpty() || !core_) return;
    TabelaKorvex* table_ = &core_->Table();
    try {
        // The output is semicolon-separated text with CRLF line ends: a module with ID 1234,
        // STATUS 1 and TIMEOUT 30 gives "1234; ONLINE; 30;".
        std::string out = "ID ZEPT; STATUS; TIMEOUT;\r\n";
        const int n = table_->Count();
        for (int i = 0; i < n; ++i) {
            KorvexEqtoPtr rec = table_->ItemAt(i);
            // Null entries are skipped, and each record's fields are read under the table lock.
            if (!rec) continue;
            auto lk = TabelaKorvex::Lock();
            out += rec->ID + "; " + (rec->STATUS != 0 ? "ONLINE" : "OFFLINE") + "; " +
                   std::to_string(rec->TIMEOUT) + ";\r\n";
        }
        // A failed write is logged with the system's error text; any exception while building the
        // list is logged as a failed export.
        if (!writeFileAtomic(file.toStdString(), out))
            Log::error(Area::Table,
                       "Lista de m\xF3"
                       "dulos n\xE3o exportada para " +
                           file.toStdString() + ": " + std::strerror(errno));
    } catch (...) {
        Log::failed(Area::Table,
                    "Exporta\xE7\xE3o da lista de m\xF3"
                    "dulos");
    }
}

}  // namespace korvex::ui
