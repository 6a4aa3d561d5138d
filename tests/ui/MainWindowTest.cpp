// The main window: captions, the module grid following the table, the edit panel, the menu.
#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>

#include "receiver/config/SegCfg.h"
#include "receiver/table/TabelaKorvex.h"
#include "receiver/ui/Dialogs.h"
#include "receiver/ui/TSegurancaWin.h"
#include "tests/cluster/NatsServer.h"
#include "tests/support/TempDir.h"
#include "tests/ui/UiFixture.h"

namespace korvex::test {
namespace {

using namespace std::chrono_literals;

// Reads the model's display-role value as text, so the check does not depend on what the view
// currently shows on screen.
QString cell(QTableView* g, int row, int col) {
    return g->model()->data(g->model()->index(row, col)).toString();
}

// The fixture's table holds two modules, 0001 with time-out 3600 and 00A1 with 0, and both are off
// line.
TEST_F(UiTest, MainWindowShowsCaptionsMenuGridAndStatus) {
    make();
    EXPECT_EQ(u8(win->windowTitle()), "KORVEX - Receiver Versão 4.22");
    std::vector<std::string> menu;
    // Only visible actions are counted, so entries that show only in certain states, such as
    // mnEmergencia on a backup or mnAvisoTabela after a damaged table, stay out of this list.
    for (QAction* a : win->menuBar()->actions())
        if (a->isVisible()) menu.push_back(u8(a->text()));
    EXPECT_EQ(menu, (std::vector<std::string>{"Parar Servidor", "Proteger Servidor", "Configurar",
                                              "Eventos", "Habilitar Farlink", "Listar IPs..."}));
    EXPECT_EQ(u8(child<QLabel>("Titulo")->text()), "KORVEX");

    auto* g = child<QTableView>("StringGrid1");
    std::vector<std::string> headers;
    // Five columns: the first header is empty and the last one holds the IP address.
    for (int c = 0; c < 5; ++c)
        headers.push_back(u8(g->model()->headerData(c, Qt::Horizontal).toString()));
    EXPECT_EQ(headers,
              (std::vector<std::string>{"", "ID ZEPT", "Status", "Timeout", "IP address"}));
    // The classic widths at least, wider where the font needs it; the last column fills the
    // frame.
    const int widths[] = {12, 65, 60, 120};
    // These are lower bounds, because the real widths depend on the font in use.
    for (int c = 0; c < 4; ++c) EXPECT_GE(g->columnWidth(c), widths[c]);
    expectHeadersWhole(g);
    EXPECT_TRUE(g->horizontalHeader()->stretchLastSection());
    // Column 3 must fit the widest time-out text: 359999 s is 99·3600 + 59·60 + 59, which is shown
    // as "99:59:59 (359999)".
    EXPECT_GE(g->columnWidth(3), QFontMetrics(g->font()).horizontalAdvance("99:59:59 (359999)"));
    EXPECT_FALSE(child<QLabel>("GridHint")->isVisible());  // a table with modules
    // One row for each record in the fixture's table.
    ASSERT_EQ(g->model()->rowCount(), 2);
    EXPECT_EQ(u8(cell(g, 0, 1)), "0001");
    EXPECT_EQ(u8(cell(g, 0, 2)), "off line");
    // The time-out text is hh:mm:ss followed by the seconds: 3600 gives "01:00:00 (3600)". A
    // time-out of 0, as on row 1 (00A1), is shown as "padrão".
    EXPECT_EQ(u8(cell(g, 0, 3)), "01:00:00 (3600)");
    EXPECT_EQ(u8(cell(g, 1, 3)), "padrão");
    // The off-line status is painted red through the foreground role, not through a style sheet.
    EXPECT_EQ(g->model()->data(g->model()->index(0, 2), Qt::ForegroundRole).value<QColor>(),
              QColor(Qt::red));
    // The edit panel opens only through Novo or Alterar.
    EXPECT_FALSE(child<QFrame>("EditPanel")->isVisible());
    EXPECT_TRUE(child<QPushButton>("BANIR")->isHidden());

    // The status labels are read only after Tick, which refreshes them.
    win->Tick();
    EXPECT_EQ(u8(child<QLabel>("Panel0")->text()), "Servidor DLL Versão 9.10");
    // The total counts the records in the table, here 2.
    EXPECT_EQ(u8(child<QLabel>("Panel1")->text()), "Total: 2");
    EXPECT_EQ(u8(child<QLabel>("sepstatus")->text()), "Servidor Ativado.");
    EXPECT_EQ(u8(child<QLabel>("farlinklabel")->text()), "Farlink Desabilitado");
    EXPECT_EQ(u8(child<QLabel>("redunstatus")->text()), "Sincronismo desativado.");
    // The status names the device and the reason after the fixed text.
    EXPECT_EQ(u8(child<QLabel>("receiverstatus")->text()).rfind("Erro ao abrir porta serial. (", 0),
              0u);
    // The backlog beside it: the receiver's start event waits, the line is down.
    EXPECT_EQ(u8(child<QLabel>("PanelPendentes")->text()), "Pendentes: 1  |  Linha: inativa");
    EXPECT_TRUE(child<QLabel>("PanelPendentes")->isVisible());
    // clusterstatus stays hidden unless a [cluster] section is enabled in the settings.
    EXPECT_FALSE(child<QLabel>("clusterstatus")->isVisible());  // a receiver alone
    EXPECT_FALSE(win->IsProtected());
}

// A receiver of a cluster: the window says NATS reachable, the events the stream has not
// acknowledged, the table bucket's revision and the receivers seen; in red when NATS is gone.
// Alone, no such panel.
TEST_F(UiTest, TheClusterPanelSaysTheClustersState) {
    // An empty path means no server binary was found, and the test is skipped.
    const std::string bin = natsServerBinary();
    if (bin.empty())
        GTEST_SKIP() << "nats-server is not installed (scripts/deps.sh installs it): the cluster "
                        "panel cannot be shown";
    TempDir natsDir;
    NatsServer nats(bin, natsDir.path());
    ASSERT_TRUE(nats.start());
    const auto ini = folder->dir() / "Configuracao.ini";
    std::string text = readFile(ini);
    // The section goes just before the "#End of File" marker, with the file's CRLF line ends. If
    // the marker were absent, find would return npos and std::string::insert would throw
    // out_of_range. Nome=recUi is the name the panel must later list among the receivers.
    text.insert(text.find("#End of File"), "[cluster]\r\nEnabled=true\r\nServidores=" + nats.url() +
                                               "\r\nNome=recUi\r\nReplicas=1\r\n");
    writeFile(ini, text);
    // The window is built only after the file is written, so the receiver starts with the cluster
    // section in place.
    make();
    QLabel* panel = child<QLabel>("clusterstatus");
    // Each poll calls Tick to refresh the panel. Only the prefix and the receivers list are
    // matched, because the bucket revision number after "rev. " varies.
    ASSERT_TRUE(waitUntil([&] {
        win->Tick();
        return u8(panel->text()).rfind("Cluster: NATS ligado | a confirmar: 0 | rev. ", 0) == 0 &&
               u8(panel->text()).find(" | receptores: recUi") != std::string::npos;
    })) << u8(panel->text());
    EXPECT_TRUE(panel->isVisible());
    // An empty style sheet means the normal colour; red comes only with a lost connection.
    EXPECT_EQ(panel->styleSheet(), "");
    // The server is killed without a clean shutdown, so the receiver has to detect the loss by
    // itself.
    nats.kill9();
    ASSERT_TRUE(waitUntil([&] {
        win->Tick();
        return u8(panel->text()).rfind("Cluster: sem NATS (tabela, presença, fluxo)", 0) == 0;
    })) << u8(panel->text());
    EXPECT_EQ(panel->styleSheet(), "color: red;");
}

// A first start: the empty grid says how to add a module, and stops saying it once there is
// one.
TEST_F(UiTest, EmptyTableShowsHowToAddAModule) {
    // An empty module file gives an empty table.
    writeFile("Database/modulos.xml", "");
    make();
    auto* hint = child<QLabel>("GridHint");
    ASSERT_TRUE(hint->isVisible());
    EXPECT_NE(u8(hint->text()).find("\"Novo\""), std::string::npos);
    EXPECT_NE(u8(hint->text()).find("ferramenta de cadastro"), std::string::npos);
    // The hint is placed inside the grid's viewport, over the empty rows.
    EXPECT_TRUE(child<QTableView>("StringGrid1")->viewport()->rect().contains(hint->geometry()));
    // The module is added through the edit panel: Novo, then the ID, then OK.
    child<QPushButton>("btNovo")->click();
    child<QLineEdit>("Edit1")->setText("00C3");
    child<QPushButton>("btOK")->click();
    EXPECT_FALSE(hint->isVisible());
    // The record is removed straight from the table, bypassing the UI, so the hint comes back only
    // after Tick re-syncs the grid.
    win->Core().Table().DeleteAt(0);
    win->Tick();
    EXPECT_TRUE(hint->isVisible());
}

TEST_F(UiTest, EmergencyEntryOnlyOnABackupAndItsCaptionToggles) {
    // Tipo=true puts the receiver in backup mode, the only mode in which the emergency entry
    // shows.
    settings([](Configuracao& c) { c.sincronismo.Tipo = true; });
    make();
    auto* a = child<QAction>("mnEmergencia");
    EXPECT_TRUE(a->isVisible());
    // Each trigger flips the emergency flag and the caption together.
    a->trigger();
    EXPECT_TRUE(win->Core().Settings().emergencia.load());
    EXPECT_EQ(u8(a->text()), "Desativar EMERGÊNCIA");
    a->trigger();
    EXPECT_EQ(u8(a->text()), "ATIVAR EMERGÊNCIA");
}

// A damaged module table is said in red in the backup label until the operator acknowledges it
// with the menu entry that shows while it stands.
TEST_F(UiTest, DamagedTableIsShownUntilAcknowledged) {
    const std::string table = moduleTable({{"0001", 0, "1234", 3600}, {"00A1", 0, "1234", 0}});
    // Cutting the XML to its first 150 characters damages the file but leaves the first record
    // whole.
    writeFile(folder->dir() / "Database/modulos.xml", table.substr(0, 150));
    make();
    // Tick is what moves the table warning into BkLabel and shows the menu entry.
    win->Tick();
    auto* a = child<QAction>("mnAvisoTabela");
    auto* label = child<QLabel>("BkLabel");
    EXPECT_TRUE(a->isVisible());
    EXPECT_NE(u8(label->text()).find("Tabela de módulos danificada"), std::string::npos)
        << u8(label->text());
    EXPECT_EQ(win->Core().Table().Count(), 1);  // the one complete record
    // Acknowledging hides the entry, clears the label and leaves no modulos_alerta.txt in the
    // Database folder.
    a->trigger();
    EXPECT_FALSE(a->isVisible());
    EXPECT_EQ(u8(label->text()), "");
    EXPECT_FALSE(std::filesystem::exists(folder->dir() / "Database/modulos_alerta.txt"));
}

TEST_F(UiTest, GridFollowsTheTableThroughTheEditPanel) {
    make();
    auto* g = child<QTableView>("StringGrid1");
    auto* edit1 = child<QLineEdit>("Edit1");
    auto* edit2 = child<QLineEdit>("Edit2");
    auto* ok = child<QPushButton>("btOK");
    TabelaKorvex& t = win->Core().Table();

    // New: short identifiers are completed, bad and existing ones refused.
    struct Case {
        const char* typed;
        const char* box;  // "" when stored
    };
    // "b2" is zero-padded and uppercased to 00B2 and stored. "00G1" is refused because G is not a
    // hex digit. "1" pads to 0001, which already exists.
    for (Case c :
         {Case{"b2", ""}, Case{"00G1", "Falha ao inserir KORVEX.\nID ZEPT com formato inválido."},
          Case{"1", "Falha ao inserir KORVEX.\nID ZEPT já existe."}}) {
        // The boxes are cleared each round, so lastBox reports only this attempt, and "" for a
        // stored record.
        op.boxes.clear();
        child<QPushButton>("btNovo")->click();
        EXPECT_TRUE(child<QFrame>("EditPanel")->isVisible());
        // Password reset and "update all" belong only to the change mode.
        EXPECT_FALSE(child<QPushButton>("btRedefinirSenha")->isEnabled());
        EXPECT_TRUE(child<QCheckBox>("ckUpdateAll")->isHidden());
        edit1->setText(c.typed);
        edit2->setText("90");
        ok->click();
        EXPECT_EQ(op.lastBox(), c.box) << c.typed;
        // A refused insert leaves the panel open, so it is closed before the next Novo.
        if (*c.box) child<QPushButton>("btCancelar")->click();
    }
    ASSERT_NE(t.FindById("00B2"), nullptr);
    EXPECT_EQ(t.FindById("00B2")->TIMEOUT, 90);
    // A new record gets the password 0000.
    EXPECT_EQ(t.FindById("00B2")->PASSWORD, "0000");
    // 2 fixture records plus 00B2.
    EXPECT_EQ(g->model()->rowCount(), 3);
    EXPECT_EQ(u8(child<QLabel>("Panel1")->text()), "Total: 3");

    // Change: the selected record's time-out and a new password.
    g->selectRow(t.IndexOfId("0001"));
    child<QPushButton>("btAlterar")->click();
    // The ID cannot be edited when changing a record.
    EXPECT_FALSE(edit1->isEnabled());
    EXPECT_EQ(u8(edit2->text()), "3600");
    // Resetting sets the password back to 0000, as checked two steps below.
    child<QPushButton>("btRedefinirSenha")->click();
    edit2->setText("3725");
    ok->click();
    // 3725 s = 3600 + 2·60 + 5, shown as 01:02:05.
    EXPECT_EQ(u8(cell(g, t.IndexOfId("0001"), 3)), "01:02:05 (3725)");
    EXPECT_EQ(t.FindById("0001")->PASSWORD, "0000");
    // The change is written to modulos.xml at once.
    EXPECT_NE(readFile("Database/modulos.xml").find("3725"), std::string::npos);

    // "Alterar todos com mesmo Timeout": every record with 90 gets 100.
    g->selectRow(t.IndexOfId("00B2"));
    child<QPushButton>("btAlterar")->click();
    // Every record whose time-out equals the selected one's, here 90, gets the typed value. Only
    // 00B2 has 90.
    child<QCheckBox>("ckUpdateAll")->setChecked(true);
    edit2->setText("100");
    ok->click();
    EXPECT_EQ(t.FindById("00B2")->TIMEOUT, 100);

    // Sort by header click: first ascending (mode 1), then descending (129).
    g->horizontalHeader()->sectionClicked(3);
    EXPECT_EQ(t.SortMode(), 2);
    g->horizontalHeader()->sectionClicked(3);
    EXPECT_EQ(t.SortMode(), 130);
    // In descending time-out order the rows are 0001 (3725), 00B2 (100), 00A1 (0).
    EXPECT_EQ(u8(cell(g, 0, 1)), "0001");  // 3725 is the largest
    g->horizontalHeader()->sectionClicked(2);
    EXPECT_EQ(t.SortMode(), 1);

    // Search.
    child<QLineEdit>("Efind")->setText("00b2");
    EXPECT_EQ(g->currentIndex().row(), t.IndexOfId("00B2"));

    // Delete: asked, and only on OK.
    op.answer = false;
    child<QPushButton>("btExcluir")->click();
    EXPECT_EQ(op.questions.back(), "Confirmar a exclusão do ID 00B2?");
    EXPECT_NE(t.FindById("00B2"), nullptr);
    op.answer = true;
    child<QPushButton>("btExcluir")->click();
    EXPECT_EQ(t.FindById("00B2"), nullptr);
    EXPECT_EQ(g->model()->rowCount(), 2);
    // What the peers are told (0xB2 = 178), the time-out change of all records included.
    EXPECT_EQ(sync->notes,
              (std::vector<std::string>{"add 178 90", "reset 1", "status 1 0", "change 1 1 3725",
                                        "change 178 178 100", "delete 178"}));
}

TEST_F(UiTest, IpListFillsTheLastColumn) {
    make();
    const std::string list = (folder->dir() / "lista.csv").string();
    // The chooser is global, so the original is kept here and restored at the end.
    const ui::SaveFileChooser saved = ui::saveFileChooser();
    // The stub checks the suggested file name and answers with a path inside the test folder.
    ui::saveFileChooser() = [&](QWidget*, const ui::SaveFileRequest& r) {
        EXPECT_EQ(r.fileName.toStdString(), "KorvexIP.csv");
        return QString::fromStdString(list);
    };
    child<QAction>("mnListarIPs")->trigger();
    // Nothing is on line: the engine writes an empty list. Put one of ours there instead.
    ASSERT_TRUE(waitUntil([&] {
        QApplication::processEvents();
        return u8(child<QLabel>("Panel3")->text()).rfind("IPs atualizados ", 0) == 0;
    }));
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(list); }));
    // Fields are tab-separated: ID in hex, IP and an optional port. 0x00A1 matches row 1, 0xFFFF
    // matches no module, and that line has no port.
    writeFile(list, "0x00A1\t127.0.0.1\t5000\r\n0xFFFF\t10.0.0.1\r\n");
    // An empty QString is a cancelled dialog.
    ui::saveFileChooser() = [](QWidget*, const ui::SaveFileRequest&) { return QString(); };
    child<QAction>("mnListarIPs")->trigger();  // cancelled: the last file is read again
    auto* g = child<QTableView>("StringGrid1");
    ASSERT_TRUE(waitUntil([&] {
        QApplication::processEvents();
        return !cell(g, 1, 4).isEmpty();
    }));
    // IP and port are shown as "ip : port". 0001 is not in the list, so its cell stays empty.
    EXPECT_EQ(u8(cell(g, 1, 4)), "127.0.0.1 : 5000");
    EXPECT_EQ(u8(cell(g, 0, 4)), "");
    ui::saveFileChooser() = saved;
}

TEST_F(UiTest, WithoutATrayClosingAsksWhetherToStop) {
    make();
    ASSERT_FALSE(win->HasTray());
    // Refusing the question keeps the window open and the receiver running.
    op.answer = false;
    win->close();
    EXPECT_EQ(op.questions.back(),
              "Ao sair do programa, não será \npossível receber eventos!\nDeseja realmente sair?");
    EXPECT_TRUE(win->isVisible());
    EXPECT_FALSE(win->Core().Stopped());
    op.answer = true;
    child<QAction>("mnParar")->trigger();  // the menu entry asks the same
    // Both the close and the menu entry asked, so there are two questions in all.
    EXPECT_EQ(op.questions.size(), 2u);
    EXPECT_TRUE(win->Core().Stopped());
    EXPECT_FALSE(win->isVisible());
    // -1 means the module port no longer accepts connections after the stop.
    EXPECT_EQ(test::connectTo(modulePort), -1);
}

TEST_F(UiTest, ProtectedStateAndThePasswordWindow) {
    // Two passwords: "segredo" protects and releases the server, and "oper" is the operator
    // password.
    ASSERT_TRUE(SegCfg().createProtectionPassword("segredo"));
    ASSERT_TRUE(SegCfg().setOperatorPassword("oper"));
    make();
    // Nine flags in all: five menu actions, three grid buttons, and whether Memo1 is visible.
    auto locked = [&] {
        std::vector<bool> s;
        for (const char* a : {"mnParar", "mnConfigurar", "mnEventos", "mnFarlink", "mnListarIPs"})
            s.push_back(child<QAction>(a)->isEnabled());
        for (const char* b : {"btNovo", "btAlterar", "btExcluir"})
            s.push_back(child<QPushButton>(b)->isEnabled());
        s.push_back(child<QPlainTextEdit>("Memo1")->isVisible());
        return s;
    };
    const std::vector<bool> allOff(9, false), allOn(9, true);
    EXPECT_TRUE(win->IsProtected());
    EXPECT_EQ(locked(), allOff);
    EXPECT_EQ(u8(child<QAction>("mnProteger")->text()), "Liberar Servidor");
    EXPECT_EQ(u8(child<QLabel>("farlinklabel")->text()), "Farlink Habilitado");

    auto* seg = win->SegurancaWin();
    // Each call opens the password window through mnProteger in check mode (Edit2 hidden), types
    // the password and confirms. The window closes whether the password is right or wrong.
    auto type = [&](const char* pw) {
        child<QAction>("mnProteger")->trigger();
        EXPECT_TRUE(seg->isVisible());
        EXPECT_FALSE(seg->CreateMode());
        EXPECT_TRUE(child<QLineEdit>(seg, "Edit2")->isHidden());
        child<QLineEdit>(seg, "Edit1")->setText(pw);
        child<QPushButton>(seg, "Button1")->click();
        EXPECT_FALSE(seg->isVisible());
    };
    type("errada");
    EXPECT_EQ(op.lastBox(), "Senha Incorreta!");
    // The operator password enables only Novo, Alterar and Excluir. Menus and log stay hidden, and
    // the server stays protected.
    type("oper");  // the operator password: only the three buttons
    EXPECT_EQ(locked(),
              (std::vector<bool>{false, false, false, false, false, true, true, true, false}));
    EXPECT_EQ(u8(child<QAction>("mnProteger")->text()), "Liberar Servidor");
    type("segredo");
    EXPECT_FALSE(win->IsProtected());
    EXPECT_EQ(locked(), allOn);
    EXPECT_EQ(u8(child<QAction>("mnProteger")->text()), "Proteger Servidor");
    // Only the protection password toggles the state. Once released, "oper" counts as a wrong
    // password.
    type("oper");  // unprotected: the operator password is just wrong
    EXPECT_EQ(op.lastBox(), "Senha Incorreta!");
    // The same password protects again and turns everything off.
    type("segredo");
    EXPECT_EQ(locked(), allOff);
}

TEST_F(UiTest, PasswordWindowCreatesThePasswordAndReadsAShortFile) {
    make();
    auto* seg = win->SegurancaWin();
    // With no password stored, mnProteger first offers to create one. Answering no shows no
    // window.
    op.answer = false;
    child<QAction>("mnProteger")->trigger();
    EXPECT_EQ(op.questions.back(), "Deseja criar uma senha para \nproteger o Servidor KORVEX?");
    EXPECT_FALSE(seg->isVisible());
    op.answer = true;
    child<QAction>("mnProteger")->trigger();
    ASSERT_TRUE(seg->isVisible());
    EXPECT_TRUE(seg->CreateMode());
    EXPECT_EQ(u8(child<QPushButton>(seg, "Button1")->text()), "Criar Senha");
    child<QLineEdit>(seg, "Edit1")->setText("abc");
    child<QLineEdit>(seg, "Edit2")->setText("abd");
    child<QPushButton>(seg, "Button1")->click();
    // A mismatch keeps the window open for another try.
    EXPECT_EQ(op.lastBox(), "As senhas não conferem, tente novamente.");
    EXPECT_TRUE(seg->isVisible());
    child<QLineEdit>(seg, "Edit1")->setText("abc");
    child<QLineEdit>(seg, "Edit2")->setText("abc");
    child<QPushButton>(seg, "Button1")->click();
    EXPECT_FALSE(seg->isVisible());
    EXPECT_EQ(SegCfg().protectionPassword().text, "abc");
    // After creation the server stays released until the password is typed in check mode.
    EXPECT_FALSE(win->IsProtected());  // creating does not protect

    // A 10-byte SEG.CFG is shorter than the stored format. Opening reports it in a box, and an
    // empty password typed afterwards is still refused.
    writeFile("SEG.CFG", std::string(10, 'x'));
    child<QAction>("mnProteger")->trigger();
    EXPECT_EQ(op.lastBox(), "dif 16, reading");
    child<QLineEdit>(seg, "Edit1")->setText("");
    child<QPushButton>(seg, "Button1")->click();
    EXPECT_EQ(op.lastBox(), "Senha Incorreta!");
}

}  // namespace
}  // namespace korvex::test
