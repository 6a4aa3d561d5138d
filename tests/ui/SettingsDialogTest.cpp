// The settings window: tabs, labels, the round trip through the file, the rules.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include "receiver/config/SegCfg.h"
#include "receiver/ui/Dialogs.h"
#include "receiver/ui/Tconfigwin.h"
#include "tests/ui/UiFixture.h"

namespace korvex::test {
namespace {

class SettingsTest : public UiTest {
  protected:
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
    std::string label(const char* control) {
        auto* l = win->ConfigWin()->findChild<QLabel*>(QString("lbl") + control);
        return l ? u8(l->text()) : std::string("(none)");
    }
    std::string file() { return cp1252ToUtf8(readFile("Configuracao.ini")); }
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
                                               "Avançado", "Sincronismo", "Avisos"}));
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
    EXPECT_EQ(box("PortaTCPServer")->maxLength(), 5);
    EXPECT_EQ(box("senha")->echoMode(), QLineEdit::Password);

    EXPECT_EQ(u8(box("PortaTCPServer")->text()), std::to_string(modulePort));
    EXPECT_EQ(u8(box("HeartBeat")->text()), "@");
    EXPECT_EQ(u8(box("RecNum")->text()), "01");
    EXPECT_EQ(u8(box("MaxConn")->text()), "0");
    EXPECT_EQ(child<QComboBox>(&d, "bitsdados")->currentText().toStdString(), "8 bits");
    EXPECT_TRUE(child<QRadioButton>(&d, "Protocolo1")->isChecked());  // MCDI
    EXPECT_EQ(u8(child<QLabel>(&d, "lsem_ack")->text()), "0");
    // Rules of the warning boxes and of the serial line.
    EXPECT_FALSE(box("MaxModOnline")->isEnabled());
    chk("AvisoOnline")->click();
    EXPECT_TRUE(box("MaxModOnline")->isEnabled());
    EXPECT_TRUE(box("AvisoTempOnline")->isEnabled());
    EXPECT_TRUE(box("Edit1")->isHidden());
    chk("Sersync")->click();
    EXPECT_FALSE(box("Edit1")->isHidden());
    EXPECT_FALSE(win->ConfigWin()->findChild<QLabel*>("lblEdit1")->isHidden());
    for (const char* n : {"portaserial", "taxatx", "RecNum", "LineNum", "edTimeoutTx"})
        EXPECT_TRUE(box(n)->isHidden()) << n;
    EXPECT_TRUE(child<QGroupBox>(&d, "Protocolo")->isHidden());
    EXPECT_TRUE(win->ConfigWin()->findChild<QLabel*>("lblportaserial")->isHidden());
}

TEST_F(SettingsTest, SaveWritesOneValuePerTabAndCancelKeepsTheFile) {
    ASSERT_TRUE(SegCfg().createProtectionPassword(""));
    auto& d = open();
    box("MaxConn")->setText("250");                           // Servidor
    box("HeartBeat")->clear();                                //   empty: 0
    box("RecNum")->setText("5");                              // Serial
    box("taxatx")->setText("abc");                            //   letters keep the rate
    child<QRadioButton>(&d, "Protocolo3")->setChecked(true);  //   Sur-Gard
    box("logfilename")->setText("Log/eventos.log");           // Arquivo LOG
    box("novocli")->setText("1BB7");                          // Eventos
    box("application_name")->setText("CENTRAL #1");           // Avançado
    box("path")->setText("Copias");
    box("senha")->setText("operador");
    child<QRadioButton>(&d, "tiposinc1")->setChecked(true);  // Sincronismo: backup
    box("MaxModOnline")->setText("x");                       // Avisos: not a number gives 0
    child<QPushButton>(&d, "Button1")->click();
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
    EXPECT_EQ(u8(box("RecNum")->text()), "05");
    EXPECT_EQ(u8(box("path")->text()), "Copias\\");
    EXPECT_EQ(Configuracao().avancado.application_name.get(), "CENTRAL #1");

    // Cancelar: nothing written, and the next showing refills the boxes.
    const std::string before = file();
    box("MaxConn")->setText("999");
    child<QPushButton>(&d, "Button2")->click();
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(file(), before);
    child<QAction>("mnConfigurar")->trigger();
    EXPECT_EQ(u8(box("MaxConn")->text()), "250");
}

TEST_F(SettingsTest, AutoRecoveryActsAtOnceAndClosesWithoutSaving) {
    auto& d = open();
    const std::string before = file();
    box("MaxConn")->setText("77");
    chk("CheckBox1")->click();
    EXPECT_TRUE(win->Core().Settings().autoRecuperacao.load());
    EXPECT_EQ(op.lastBox(),
              "Modo de auto recuperação ativado.\nNovos módulos KORVEX serão\n "
              "automáticamente cadastrados.");
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(file(), before);
    child<QAction>("mnConfigurar")->trigger();
    EXPECT_EQ(u8(box("MaxConn")->text()), "0");
    EXPECT_TRUE(chk("CheckBox1")->isChecked());
    chk("CheckBox1")->click();
    EXPECT_FALSE(win->Core().Settings().autoRecuperacao.load());
}

TEST_F(SettingsTest, ExportOfTheModuleList) {
    auto& d = open();
    const std::string out = (folder->dir() / "ListaIDs.txt").string();
    const ui::SaveFileChooser saved = ui::saveFileChooser();
    ui::saveFileChooser() = [&](QWidget*, const ui::SaveFileRequest& r) {
        EXPECT_EQ(r.fileName.toStdString(), "ListaIDs");
        return QString::fromStdString(out);
    };
    child<QPushButton>(&d, "Button4")->click();
    ui::saveFileChooser() = saved;
    EXPECT_EQ(readFile(out),
              "ID ZEPT; STATUS; TIMEOUT;\r\n0001; OFFLINE; 3600;\r\n00A1; OFFLINE; 0;\r\n");
}

}  // namespace
}  // namespace korvex::test
