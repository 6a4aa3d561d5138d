#include "receiver/ui/Tconfigwin.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <system_error>

#include "common/util/Files.h"
#include "common/widgets/GridColumns.h"
#include "receiver/config/Configuracao.h"
#include "receiver/config/SegCfg.h"
#include "receiver/core/Operator.h"
#include "receiver/core/ReceiverCore.h"
#include "receiver/table/TabelaKorvex.h"
#include "receiver/ui/Dialogs.h"
#include "receiver/ui/UiText.h"

namespace korvex::ui {

namespace {

// An optionally signed decimal integer, blanks allowed before it and nothing after it.
bool toInt(const QString& text, int& out) {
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
    int v = fallback;
    return toInt(text, v) ? v : fallback;
}

// One tab: a form of labelled rows. Each row's label is named after its control ("lbl" + name)
// so that a rule can hide both.
class Form {
  public:
    explicit Form(QWidget* page) : form_(new QFormLayout(page)) {
        form_->setLabelAlignment(Qt::AlignRight);
    }
    explicit Form(QFormLayout* form) : form_(form) {}
    template <class W>
    W* add(const QString& label, W* w, const char* name, const QString& hint = {}) {
        w->setObjectName(name);
        if (!hint.isEmpty()) w->setToolTip(hint);
        if (label.isEmpty()) {
            form_->addRow(w);
        } else {
            auto* l = new QLabel(label);
            l->setObjectName(QString("lbl") + name);
            if (!hint.isEmpty()) l->setToolTip(hint);
            form_->addRow(l, w);
        }
        return w;
    }
    QLineEdit* edit(const QString& label, const char* name, int maxLength = 0,
                    const QString& hint = {}) {
        auto* e = new QLineEdit;
        if (maxLength > 0) e->setMaxLength(maxLength);
        return add(label, e, name, hint);
    }
    QCheckBox* check(const QString& text, const char* name, const QString& hint = {}) {
        return add(QString(), new QCheckBox(text), name, hint);
    }
    QComboBox* list(const QString& label, const char* name, const QStringList& items) {
        auto* c = new QComboBox;
        c->addItems(items);
        return add(label, c, name);
    }
    QFormLayout* layout() const { return form_; }

  private:
    QFormLayout* form_;
};

QGroupBox* radioGroup(const QString& title, const char* name, const QStringList& items, int columns,
                      QButtonGroup*& group) {
    auto* box = new QGroupBox(title);
    box->setObjectName(name);
    auto* grid = new QGridLayout(box);
    group = new QButtonGroup(box);
    const int rows = (static_cast<int>(items.size()) + columns - 1) / columns;
    for (int i = 0; i < items.size(); ++i) {
        auto* r = new QRadioButton(items[i]);
        r->setObjectName(QString(name) + QString::number(i));
        group->addButton(r, i);
        grid->addWidget(r, i % rows, i / rows);
    }
    return box;
}

}  // namespace

Tconfigwin::Tconfigwin(Operator& op, QWidget* parent) : QDialog(parent), op_(op) {
    setObjectName("Tconfigwin");
    setWindowTitle(
        qs("Configura\xE7\xF5"
           "es"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setModal(false);
    tabs_ = new QTabWidget;
    tabs_->setObjectName("PageControl1");

    // Servidor.
    {
        auto* page = new QWidget;
        Form f(page);
        f.edit("Porta TCP:", "PortaTCPServer", 5);
        f.edit(qs("Limite m\xE1ximo de conex\xF5"
                  "es no Servidor:"),
               "MaxConn");
        f.check("Permitir executar mais de um Servidor", "CBmultInst");
        f.edit("Heart Beat:", "HeartBeat", 1);
        f.edit("Tempo de Heart Beat:", "Theartb");
        f.edit("ACK:", "AckTxt", 0, qs("Programe ACK com \"0\" para desabilit\xE1-lo"));
        f.edit("Porta do Farlink / KORVEX download:", "FarlinkPort", 5);
        f.edit(qs("Tempo m\xE1ximo sem comunica\xE7\xE3o (em minutos):"), "TimeMax", 4);
        tabs_->addTab(page, "Servidor");
    }
    // Serial.
    {
        auto* page = new QWidget;
        Form f(page);
        // Serial devices here are paths (/dev/ttyS0, /dev/serial/by-id/...): a limit of five
        // characters would cut the setting at the next save, and the box shows a typical one
        // whole.
        auto* porta = f.edit("Porta Serial:", "portaserial", 255);
        porta->setMinimumWidth(widgets::textWidth(porta->font(), {kTypicalSerialPath}, 16));
        serialOnly_.push_back(porta);
        serialOnly_.push_back(f.edit("Taxa Tx:", "taxatx"));
        serialOnly_.push_back(f.list("Bits de Dados:", "bitsdados",
                                     {"4 bits", "5 bits", "6 bits", "7 bits", "8 bits"}));
        serialOnly_.push_back(f.list("Bits de Parada:", "bitsparada", {"1", "1,5", "2"}));
        serialOnly_.push_back(
            f.list("Controle de Fluxo:", "fluxo", {"Xon / Xoff", "Hardware", "Nenhum"}));
        serialOnly_.push_back(
            f.add(QString(),
                  radioGroup("Simular receptora: ", "Protocolo",
                             {"CMPLUS", "MCDI", "685", "Sur-Gard", "KORVEX", "MCDI para SAMM"}, 3,
                             protocolo_),
                  "Protocolo"));
        serialOnly_.push_back(f.check(qs("N\xE3o enviar hor\xE1rio"), "Hora"));
        serialOnly_.push_back(f.check(qs("Converter ID ZEPT para parti\xE7\xE3o FF"), "zeptFF"));
        serialOnly_.push_back(f.check(qs("Substituir parti\xE7\xE3o por letra"), "PartLetra",
                                      qs("Substitui parti\xE7\xF5"
                                         "es de 0 a 26 por A a Z")));
        serialOnly_.push_back(f.edit(qs("N\xFAmero do Receptor:"), "RecNum", 2));
        serialOnly_.push_back(f.edit(qs("N\xFAmero da Linha:"), "LineNum", 1));
        auto* sersync = f.check("Enviar eventos para outro KORVEX receiver", "Sersync");
        tcpOnly_.push_back(f.edit(qs("Endere\xE7o IP:"), "Edit1"));
        tcpOnly_.push_back(f.edit("Porta TCP de Sincronismo:", "Edit2"));
        serialOnly_.push_back(f.edit(qs("Intervalo M\xEDnimo entre transmiss\xF5"
                                        "es de eventos (milisegundos):"),
                                     "edSeguraEventos", 5));
        serialOnly_.push_back(
            f.edit(qs("Timeout de comunica\xE7\xE3o com o soft. de monitoramento (milisegundos):"),
                   "edTimeoutTx", 5));
        connect(sersync, &QCheckBox::clicked, this, [this] { applyRules(); });
        tabs_->addTab(page, "Serial");
    }
    // Arquivo LOG.
    {
        auto* page = new QWidget;
        Form f(page);
        f.check("Salvar no arquivo de LOG todos os eventos", "hablog");
        f.edit("Nome do arquivo:", "logfilename");
        lsemAck_ = new QLabel("0");
        f.add(qs("Falhas na confirma\xE7\xE3o (ACK do soft. de Monitoramento):"), lsemAck_,
              "lsem_ack");
        tabs_->addTab(page, "Arquivo LOG");
    }
    // Eventos.
    {
        auto* page = new QWidget;
        auto* v = new QVBoxLayout(page);
        Form top(new QFormLayout);
        top.edit(qs("Cliente de Supervis\xE3o:"), "CliSuper", 4);
        v->addLayout(top.layout());
        auto* group =
            new QGroupBox(qs("C\xF3"
                             "digo dos Eventos Enviados"));
        group->setObjectName("GroupCodigos");
        Form f(new QFormLayout(group));
        f.edit("Iniciar servidor:", "eventostart");
        f.edit("Parar servidor:", "pararserver");
        f.edit("Falha no servidor:", "falhaserver");
        f.edit(qs("Falha de autentica\xE7\xE3o ID ZEPT:"), "cignorado");
        f.edit("Cliente On Line:", "numcliprox");
        f.edit("Cliente Off Line:", "licencafim");
        f.edit("Novo cliente cadastrado:", "novocli");
        v->addWidget(group);
        v->addStretch(1);
        tabs_->addTab(page, "Eventos");
    }
    // Avançado.
    {
        auto* page = new QWidget;
        Form f(page);
        f.edit("Nome do Programa:", "application_name");
        auto* senha = f.edit("Senha do Operador:", "senha", 15,
                             "O operador pode apenas inserir e apagar IDs");
        senha->setEchoMode(QLineEdit::Password);
        f.check(qs("Efetuar Backup Peri\xF3"
                   "dico"),
                "backup_periodico");
        f.edit("Caminho:", "path");
        auto* interval = new QWidget;
        auto* ih = new QHBoxLayout(interval);
        ih->setContentsMargins(0, 0, 0, 0);
        auto* ie = new QLineEdit;
        ie->setObjectName("backup_interval");
        ie->setMaximumWidth(60);
        ih->addWidget(ie);
        ih->addWidget(new QLabel("horas"));
        ih->addStretch(1);
        f.layout()->addRow("Intervalo:", interval);
        f.edit("Tempo de Off Line ao iniciar servidor:", "DelayOffLine", 3,
               qs("Ao reiniciar o Servidor,  esse \xE9 o tempo de espera para que os m\xF3"
                  "dulos voltem online"));
        auto* export_ = new QPushButton("Salvar lista de ID ZEPTs");
        f.add(QString(), export_, "Button4");
        auto* auto_ = f.check(qs("Ativar Auto Recupera\xE7\xE3o"), "CheckBox1");
        connect(export_, &QPushButton::clicked, this, [this] { Exportar(); });
        connect(auto_, &QCheckBox::clicked, this, [this](bool on) {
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
        tabs_->addTab(page, qs("Avan\xE7"
                               "ado"));
    }
    // Sincronismo.
    {
        auto* page = new QWidget;
        Form f(page);
        f.check("Permitir cadastrar ID ZEPTs pelo Farlink", "habfarlinksinc");
        f.check("Ativar Sincronismo com backup", "habsinc");
        f.add(QString(),
              radioGroup(qs(" Modo de opera\xE7\xE3o "), "tiposinc", {"Principal", "Backup"}, 2,
                         tiposinc_),
              "tiposinc");
        f.edit("IP (End.) do outro Receptor KORVEX:", "ipredun");
        f.edit("Porta TCP de Sincronismo:", "portaredun");
        f.edit(qs("C\xF3"
                  "digo de envio em falha:"),
               "codigoredun");
        f.edit(qs("C\xF3"
                  "digo de envio de restauro:"),
               "restaurosync");
        tabs_->addTab(page, "Sincronismo");
    }
    // Avisos.
    {
        auto* page = new QWidget;
        auto* v = new QVBoxLayout(page);
        auto group = [&](const char* name) {
            auto* g = new QGroupBox;
            g->setObjectName(name);
            v->addWidget(g);
            return Form(new QFormLayout(g));
        };
        Form a = group("GroupOnline");
        auto* online = a.check(qs("M\xF3"
                                  "dulos On line"),
                               "AvisoOnline");
        a.edit(qs("Quantidade de m\xF3"
                  "dulos On line superior a:"),
               "MaxModOnline", 5);
        a.edit("Repetir o aviso a cada (minutos):", "AvisoTempOnline", 5);
        Form b = group("GroupOffline");
        auto* off = b.check("Reenviar evento de Cliente Off line", "ChkAvisoOff");
        b.edit("Repetir o evento a cada (horas):", "AvisoOffLine");
        Form c = group("GroupAntigos");
        auto* old = c.check(qs("N\xE3o enviar eventos antigos"), "ChkEventosAntigos");
        c.edit("Descartar eventos gerados a mais de (horas):", "TempEventosAntigos");
        v->addStretch(1);
        for (QCheckBox* cb : {online, off, old})
            connect(cb, &QCheckBox::clicked, this, [this] { applyRules(); });
        tabs_->addTab(page, "Avisos");
    }
    // Serviço: the settings the file template leaves out (written only once they are set).
    {
        auto* page = new QWidget;
        auto* v = new QVBoxLayout(page);
        auto group = [&](const QString& title, const char* name) {
            auto* g = new QGroupBox(title);
            g->setObjectName(name);
            v->addWidget(g);
            return Form(new QFormLayout(g));
        };
        Form m = group(qs("M\xE9tricas do servi\xE7o (Prometheus, /metrics)"), "GroupMetricas");
        auto* metricas = m.check(qs("Publicar as m\xE9tricas por HTTP"), "metricasEnabled");
        m.edit(qs("Endere\xE7o:"), "metricasEndereco", 0,
               qs("Endere\xE7o em que o servidor de m\xE9tricas escuta (127.0.0.1: s\xF3 "
                  "este computador; 0.0.0.0: todos os endere\xE7os)"));
        m.edit("Porta:", "metricasPorta", 5);
        Form g = group(qs("Seguran\xE7"
                          "a da porta dos m\xF3"
                          "dulos"),
                       "GroupSeguranca");
        g.edit(qs("M\xE1ximo de conex\xF5"
                  "es por endere\xE7o IP:"),
               "MaxPorEndereco", 6, qs("Vazio: o limite pr\xF3prio do servidor; 0: sem limite"));
        g.check(qs("Recusar m\xF3"
                   "dulos sem criptografia (modo aberto)"),
                "RecusarModoAberto");
        Form d = group("Disco", "GroupDisco");
        d.edit(qs("Reserva de espa\xE7o livre (MB):"), "ReservaDisco", 7,
               qs("Abaixo dela os eventos dos m\xF3"
                  "dulos n\xE3o s\xE3o confirmados. Vazio: 1% do disco ou 100 MB, o que "
                  "for menor; 0: sem reserva"));
        v->addStretch(1);
        connect(metricas, &QCheckBox::clicked, this, [this] { applyRules(); });
        tabs_->addTab(page, qs("Servi\xE7o"));
    }
    tabs_->setCurrentIndex(0);

    auto* salvar = new QPushButton("Salvar");
    salvar->setObjectName("Button1");
    salvar->setDefault(true);
    auto* cancelar = new QPushButton("Cancelar");
    cancelar->setObjectName("Button2");
    salvar->setAutoDefault(true);
    cancelar->setAutoDefault(false);
    connect(salvar, &QPushButton::clicked, this, [this] { Salvar(); });
    connect(cancelar, &QPushButton::clicked, this, [this] { Cancelar(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(salvar);
    buttons->addWidget(cancelar);
    auto* v = new QVBoxLayout(this);
    v->addWidget(tabs_);
    v->addLayout(buttons);
    for (QWidget* w : tcpOnly_) {
        w->hide();
        if (auto* l = findChild<QLabel*>("lbl" + w->objectName())) l->hide();
    }
}

Tconfigwin::~Tconfigwin() = default;

QLineEdit* Tconfigwin::box(const char* name) const {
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
    box("TempEventosAntigos")->setEnabled(chk("ChkEventosAntigos")->isChecked());
    box("metricasEndereco")->setEnabled(chk("metricasEnabled")->isChecked());
    box("metricasPorta")->setEnabled(chk("metricasEnabled")->isChecked());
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
    settings::SafeText& value;
};
struct NumberBox {
    const char* name;
    std::atomic<int>& value;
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
            {"metricasEndereco", c.metricas.Endereco}};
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
    return {{"MaxPorEndereco", c.seguranca.MaxPorEndereco, -1},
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
    if (!core_) return;
    Configuracao& c = core_->SavedSettings();
    for (const auto& b : textBoxes(c)) box(b.name)->setText(qs(b.value.get()));
    for (const auto& b : numberBoxes(c)) box(b.name)->setText(QString::number(b.value.load()));
    for (const auto& b : flagBoxes(c)) chk(b.name)->setChecked(b.value.load());

    const int hb = c.servidor.HeartBeat.load();
    box("HeartBeat")->setText(hb == 0 ? QString() : qs(std::string(1, static_cast<char>(hb))));
    box("taxatx")->setText(QString::number(c.serial.Taxa.load()));
    if (box("RecNum")->text().size() < 2) box("RecNum")->setText("0" + box("RecNum")->text());
    findChild<QComboBox*>("bitsdados")->setCurrentIndex(c.serial.Dados.load());
    findChild<QComboBox*>("bitsparada")->setCurrentIndex(c.serial.Parada.load());
    findChild<QComboBox*>("fluxo")->setCurrentIndex(c.serial.Fluxo.load());
    if (QAbstractButton* b = protocolo_->button(c.serial.Protocolo.load())) b->setChecked(true);

    QString name = qs(c.avancado.application_name.get());
    if (name.startsWith('"')) name = name.mid(1, name.size() - 2);
    box("application_name")->setText(name);
    box("senha")->setText(qs(SegCfg().operatorPassword()));
    box("path")->setText(qs(c.avancado.path.get()));

    tiposinc_->button(c.sincronismo.Tipo.load() ? 1 : 0)->setChecked(true);
    for (const auto& b : optionalBoxes(c))
        box(b.name)->setText(b.value.load() < 0 ? QString() : QString::number(b.value.load()));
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
    for (const auto& b : numberBoxes(c)) b.value = toIntOr(box(b.name)->text(), b.fallback);
    for (const auto& b : flagBoxes(c)) b.value = chk(b.name)->isChecked();

    std::string hb = cp(box("HeartBeat")->text());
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
    if (!path.isEmpty() && !path.endsWith('\\') && !path.endsWith('/')) {
        path += '\\';
        box("path")->setText(path);
    }
    c.avancado.path.set(cp(path));
    c.sincronismo.Tipo = tiposinc_->checkedId() != 0;
    for (const auto& b : optionalBoxes(c)) b.value = toIntOr(box(b.name)->text(), -1);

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
    if (file.isEmpty() || !core_) return;
    TabelaKorvex* table_ = &core_->Table();
    try {
        std::string out = "ID ZEPT; STATUS; TIMEOUT;\r\n";
        const int n = table_->Count();
        for (int i = 0; i < n; ++i) {
            KorvexEqtoPtr rec = table_->ItemAt(i);
            if (!rec) continue;
            auto lk = TabelaKorvex::Lock();
            out += rec->ID + "; " + (rec->STATUS != 0 ? "ONLINE" : "OFFLINE") + "; " +
                   std::to_string(rec->TIMEOUT) + ";\r\n";
        }
        writeFileAtomic(file.toStdString(), out);
    } catch (...) {
        // Nothing is reported.
    }
}

}  // namespace korvex::ui
