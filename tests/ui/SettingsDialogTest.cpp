// The settings window: tabs, labels, the round trip through the file, the rules.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include "receiver/config/SegCfg.h"
#include "receiver/output/SimReceiver.h"
#include "receiver/ui/Dialogs.h"
#include "receiver/ui/Tconfigwin.h"
#include "tests/ui/UiFixture.h"

namespace korvex::test {
namespace {

// Adds helpers that open the settings dialog and look up its controls by object name.
class SettingsTest : public UiTest {
  protected:
    // The window is released first, because a protected window disables mnConfigurar. Tick runs
    // before the dialog opens.
    ui::Tconfigwin& open() {
        make();
        win->Tick();
        auto* d = win->ConfigWin();
        win->SetProtected(false);
        child<QAction>("mnConfigurar")->trigger();
        EXPECT_TRUE(d->isVisible());
        return *d;
    }
    QLineEdit* box(const char* name) { return child<QLineEdit>(win->ConfigWin(), name); }
    QCheckBox* chk(const char* name) { return child<QCheckBox>(win->ConfigWin(), name); }
    // The label of a control is named "lbl" plus the control's name. "(none)" makes a missing
    // label fail with a readable value.
    std::string label(const char* control) {
        auto* l = win->ConfigWin()->findChild<QLabel*>(QString("lbl") + control);
        return l ? u8(l->text()) : std::string("(none)");
    }
    // The file is stored in Windows-1252, so it is converted before UTF-8 text is compared.
    std::string file() { return cp1252ToUtf8(readFile("Configuracao.ini")); }
    // Appending CRLF makes the value match to the end of the line: "HeartBeat=" matches only an
    // empty value, not "HeartBeat=@".
    bool fileHas(const std::string& line) {
        return file().find(line + "\r\n") != std::string::npos;
    }
};

TEST_F(SettingsTest, TabsLabelsAndFilledValues) {
    auto& d = open();
    EXPECT_EQ(u8(d.windowTitle()), "Configurações");
    auto* tabs = child<QTabWidget>(&d, "PageControl1");
    std::vector<std::string> names;
    for (int i = 0; i < tabs->count(); ++i) names.push_back(u8(tabs->tabText(i)));
    EXPECT_EQ(names, (std::vector<std::string>{"Servidor", "Serial", "Arquivo LOG", "Eventos",
                                               "Avançado", "Sincronismo", "Avisos", "Serviço"}));
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(label("MaxConn"), "Limite máximo de conexões no Servidor:");
    EXPECT_EQ(label("TimeMax"), "Tempo máximo sem comunicação (em minutos):");
    EXPECT_EQ(label("edTimeoutTx"),
              "Timeout de comunicação com o soft. de monitoramento (milisegundos):");
    EXPECT_EQ(label("lsem_ack"), "Falhas na confirmação (ACK do soft. de Monitoramento):");
    EXPECT_EQ(u8(chk("CheckBox1")->text()), "Ativar Auto Recuperação");
    EXPECT_EQ(u8(box("AckTxt")->toolTip()), "Programe ACK com \"0\" para desabilitá-lo");
    EXPECT_EQ(u8(child<QGroupBox>(&d, "tiposinc")->title()), " Modo de operação ");
    EXPECT_EQ(u8(child<QPushButton>(&d, "Button1")->text()), "Salvar");
    // Five characters are enough for any TCP port up to 65535.
    EXPECT_EQ(box("PortaTCPServer")->maxLength(), 5);
    EXPECT_EQ(box("senha")->echoMode(), QLineEdit::Password);
    // The serial port box shows a device path as the by-id links name them, whole.
    EXPECT_GE(box("portaserial")->minimumWidth(),
              QFontMetrics(box("portaserial")->font())
                  .horizontalAdvance("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART-if00-port0"));

    EXPECT_EQ(u8(box("PortaTCPServer")->text()), std::to_string(modulePort));
    EXPECT_EQ(u8(box("HeartBeat")->text()), "@");
    EXPECT_EQ(u8(box("RecNum")->text()), "01");
    EXPECT_EQ(u8(box("MaxConn")->text()), "0");
    EXPECT_EQ(child<QComboBox>(&d, "bitsdados")->currentText().toStdString(), "8 bits");
    EXPECT_TRUE(child<QRadioButton>(&d, "Protocolo1")->isChecked());  // MCDI
    // lsem_ack is itself a label showing the ACK failure count; its caption is lbllsem_ack.
    EXPECT_EQ(u8(child<QLabel>(&d, "lsem_ack")->text()), "0");
    // Rules of the warning boxes and of the serial line.
    EXPECT_FALSE(box("MaxModOnline")->isEnabled());
    chk("AvisoOnline")->click();
    EXPECT_TRUE(box("MaxModOnline")->isEnabled());
    EXPECT_TRUE(box("AvisoTempOnline")->isEnabled());
    EXPECT_TRUE(box("Edit1")->isHidden());
    // Sersync shows Edit1 and its label, and hides the serial fields, their labels and the
    // protocol group.
    chk("Sersync")->click();
    EXPECT_FALSE(box("Edit1")->isHidden());
    EXPECT_FALSE(win->ConfigWin()->findChild<QLabel*>("lblEdit1")->isHidden());
    for (const char* n : {"portaserial", "taxatx", "RecNum", "LineNum", "edTimeoutTx"})
        EXPECT_TRUE(box(n)->isHidden()) << n;
    EXPECT_TRUE(child<QGroupBox>(&d, "Protocolo")->isHidden());
    EXPECT_TRUE(win->ConfigWin()->findChild<QLabel*>("lblportaserial")->isHidden());
}

TEST_F(SettingsTest, SaveWritesOneValuePerTabAndCancelKeepsTheFile) {
    // A protection password exists, so the operator password typed in "senha" is stored in SegCfg,
    // as checked below.
    ASSERT_TRUE(SegCfg().createProtectionPassword(""));
    auto& d = open();
    box("MaxConn")->setText("250");                           // Servidor
    box("HeartBeat")->clear();                                //   empty: 0
    box("RecNum")->setText("5");                              // Serial
    // The rate is not a number, so Taxa keeps its previous value, 57600.
    box("taxatx")->setText("abc");                            //   letters keep the rate
    child<QRadioButton>(&d, "Protocolo3")->setChecked(true);  //   Sur-Gard
    box("logfilename")->setText("Log/eventos.log");           // Arquivo LOG
    box("novocli")->setText("1BB7");                          // Eventos
    // A value with a space or # is written in quotes.
    box("application_name")->setText("CENTRAL #1");           // Avançado
    // The folder path is written with a trailing backslash, "Copias\".
    box("path")->setText("Copias");
    box("senha")->setText("operador");
    child<QRadioButton>(&d, "tiposinc1")->setChecked(true);  // Sincronismo: backup
    box("MaxModOnline")->setText("x");                       // Avisos: not a number gives 0
    child<QPushButton>(&d, "Button1")->click();
    // Saving closes the dialog and announces that a restart is needed.
    EXPECT_EQ(op.lastBox(),
              "Para que as configurações tenham efeito, deve-se reiniciar o programa.");
    EXPECT_FALSE(d.isVisible());
    for (const char* line :
         {"Max_Connections=250", "HeartBeat=", "NumRec=5", "Taxa=57600", "Protocolo=3",
          "path=Log/eventos.log", "Cod_Novo_Cliente=1BB7", "application_name=\"CENTRAL #1\"",
          "path=Copias\\", "Tipo=true", "qtdmax_online=0"})
        EXPECT_TRUE(fileHas(line)) << line;
    EXPECT_EQ(SegCfg().operatorPassword(), "operador");
    // Shown again as it was typed; read back from the file without the quotes.
    child<QAction>("mnConfigurar")->trigger();
    EXPECT_EQ(u8(box("application_name")->text()), "CENTRAL #1");
    // The receiver number is shown with two digits, 5 as "05".
    EXPECT_EQ(u8(box("RecNum")->text()), "05");
    EXPECT_EQ(u8(box("path")->text()), "Copias\\");
    // A fresh Configuracao reads the file again and drops the quotes.
    EXPECT_EQ(Configuracao().avancado.application_name.get(), "CENTRAL #1");

    // Cancelar: nothing written, and the next showing refills the boxes.
    const std::string before = file();
    box("MaxConn")->setText("999");
    child<QPushButton>(&d, "Button2")->click();
    EXPECT_FALSE(d.isVisible());
    // Cancelar writes nothing, so the file stays byte for byte the same.
    EXPECT_EQ(file(), before);
    child<QAction>("mnConfigurar")->trigger();
    // Reopening refills the boxes from the file: 250, not the 999 that was cancelled.
    EXPECT_EQ(u8(box("MaxConn")->text()), "250");
}

// What "Salvar" writes waits for the restart it announces: the running receiver keeps the
// values it started with, the file and the dialog have the new ones.
TEST_F(SettingsTest, SavedValuesWaitForTheRestartAndTheRunningOnesStay) {
    auto& d = open();
    // A reference to the running settings, kept to compare against the file after saving.
    const Configuracao& live = win->Core().Settings();
    child<QRadioButton>(&d, "Protocolo3")->setChecked(true);
    box("novocli")->setText("1BB7");
    box("edTimeoutTx")->setText("900");
    child<QPushButton>(&d, "Button1")->click();
    // The running values keep what the receiver started with: protocol 1, 1AA7 and 4000 ms.
    EXPECT_EQ(live.serial.Protocolo.load(), 1);
    EXPECT_EQ(live.licenca.Cod_Novo_Cliente.get(), "1AA7");
    EXPECT_EQ(live.serial.timeouttx.load(), 4000);
    EXPECT_TRUE(win->Core().RestartPending());
    for (const char* line : {"Protocolo=3", "Cod_Novo_Cliente=1BB7", "timeouttx=900"})
        EXPECT_TRUE(fileHas(line)) << line;
    child<QAction>("mnConfigurar")->trigger();
    EXPECT_TRUE(child<QRadioButton>(&d, "Protocolo3")->isChecked());
    EXPECT_EQ(u8(box("edTimeoutTx")->text()), "900");
    // The monitoring line reopened (every retry reads the settings again) keeps them too.
    win->Core().Output().OpenPort();
    EXPECT_EQ(live.serial.Protocolo.load(), 1);
    // The message log says where the change waits.
    win->Tick();
    EXPECT_NE(u8(child<QPlainTextEdit>("Memo1")->toPlainText()).find("ao reiniciar o programa"),
              std::string::npos);
}

// The settings the template leaves out have a tab of their own; each key reaches the file only
// once it is set, and an empty box gives it back to the receiver's own choice.
TEST_F(SettingsTest, ServiceTabWritesItsKeysOnlyWhenSet) {
    auto& d = open();
    auto* salvar = child<QPushButton>(&d, "Button1");
    // Unset keys show as empty boxes. The metrics port shows 9733, and the address stays disabled
    // until metrics are enabled.
    EXPECT_EQ(u8(box("MaxPorEndereco")->text()), "");
    EXPECT_EQ(u8(box("ReservaDisco")->text()), "");
    EXPECT_EQ(u8(box("metricasPorta")->text()), "9733");
    EXPECT_FALSE(box("metricasEndereco")->isEnabled());
    // Saving without touching anything writes none of these keys.
    salvar->click();
    for (const char* key : {"[metricas]", "[seguranca]", "ReservaDisco", "MaxPorEndereco"})
        EXPECT_EQ(file().find(key), std::string::npos) << key;

    child<QAction>("mnConfigurar")->trigger();
    chk("metricasEnabled")->click();
    EXPECT_TRUE(box("metricasEndereco")->isEnabled());
    box("ReservaDisco")->setText("250");
    // "x" is not a number, so MaxPorEndereco is not written and [seguranca] stays out of the file.
    box("MaxPorEndereco")->setText("x");  // not a number: the receiver's own bound
    salvar->click();
    EXPECT_TRUE(fileHas("[metricas]\r\nEnabled=true"));
    // Enabling metrics writes Enabled but not the default address.
    EXPECT_EQ(file().find("Endereco=127.0.0.1"), std::string::npos);
    EXPECT_EQ(file().find("[seguranca]"), std::string::npos);
    EXPECT_TRUE(fileHas("[avancado]\r\nReservaDisco=250"));
    EXPECT_TRUE(Configuracao().metricas.Enabled.load());
    EXPECT_EQ(Configuracao().avancado.ReservaDisco.load(), 250);

    child<QAction>("mnConfigurar")->trigger();
    EXPECT_EQ(u8(box("ReservaDisco")->text()), "250");
    box("MaxPorEndereco")->setText("16");
    box("MaxPendentesPorEndereco")->setText("8");
    box("Cod_Outro_Endereco")->setText("1AB0");
    chk("RecusarModoAberto")->click();
    // Clearing the box removes ReservaDisco, which then reads as -1.
    box("ReservaDisco")->clear();
    salvar->click();
    // The [seguranca] keys are written in this order, each on its own CRLF line.
    EXPECT_TRUE(
        fileHas("[seguranca]\r\nMaxPorEndereco=16\r\nMaxPendentesPorEndereco=8\r\n"
                "RecusarModoAberto=true\r\nCod_Outro_Endereco=1AB0"));
    // A fresh Configuracao reads the file, so the saved values are checked as the receiver would
    // load them.
    Configuracao again;
    EXPECT_EQ(again.seguranca.MaxPorEndereco.load(), 16);
    EXPECT_EQ(again.seguranca.MaxPendentesPorEndereco.load(), 8);
    EXPECT_EQ(again.seguranca.Cod_Outro_Endereco.get(), "1AB0");
    EXPECT_TRUE(again.seguranca.RecusarModoAberto.load());
    child<QAction>("mnConfigurar")->trigger();
    EXPECT_EQ(u8(box("MaxPendentesPorEndereco")->text()), "8");
    EXPECT_EQ(u8(box("Cod_Outro_Endereco")->text()), "1AB0");
    EXPECT_EQ(again.avancado.ReservaDisco.load(), -1);  // automatic again
}

TEST_F(SettingsTest, AutoRecoveryActsAtOnceAndClosesWithoutSaving) {
    auto& d = open();
    const std::string before = file();
    box("MaxConn")->setText("77");
    // The checkbox acts on the running settings at once and closes the dialog. The MaxConn value
    // typed before it is never saved.
    chk("CheckBox1")->click();
    EXPECT_TRUE(win->Core().Settings().autoRecuperacao.load());
    EXPECT_EQ(op.lastBox(),
              "Modo de auto recuperação ativado.\nNovos módulos KORVEX serão\n "
              "automáticamente cadastrados.");
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(file(), before);
    child<QAction>("mnConfigurar")->trigger();
    // The file was not written, so MaxConn is back to 0 while the checkbox shows the state that is
    // in force.
    EXPECT_EQ(u8(box("MaxConn")->text()), "0");
    EXPECT_TRUE(chk("CheckBox1")->isChecked());
    chk("CheckBox1")->click();
    // A second click turns auto recovery off again.
    EXPECT_FALSE(win->Core().Settings().autoRecuperacao.load());
}

TEST_F(SettingsTest, ExportOfTheModuleList) {
    auto& d = open();
    const std::string out = (folder->dir() / "ListaIDs.txt").string();
    const ui::SaveFileChooser saved = ui::saveFileChooser();
    // The export suggests "ListaIDs" as the file name, and the stub answers with a path in the
    // test folder.
    ui::saveFileChooser() = [&](QWidget*, const ui::SaveFileRequest& r) {
        EXPECT_EQ(r.fileName.toStdString(), "ListaIDs");
        return QString::fromStdString(out);
    };
    child<QPushButton>(&d, "Button4")->click();
    // The chooser is restored before the check, so a failed check does not leave the stub in
    // place.
    ui::saveFileChooser() = saved;
    // One header line, then one line per record with ID, status and time-out in seconds, separated
    // by "; " and ended with CRLF.
    EXPECT_EQ(readFile(out),
              "ID ZEPT; STATUS; TIMEOUT;\r\n0001; OFFLINE; 3600;\r\n00A1; OFFLINE; 0;\r\n");
}

}  // namespace
}  // namespace korvex::test
