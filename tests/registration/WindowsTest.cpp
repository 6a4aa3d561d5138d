// The registration tool's windows, off screen, against the receiver program on loopback.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "registration/Configuracao.h"
#include "registration/ConfiguracaoCfg.h"
#include "registration/SincClient.h"
#include "registration/ui/GradeModulos.h"
#include "registration/ui/Mensagens.h"
#include "registration/ui/TForm1.h"
#include "registration/ui/TForm2.h"
#include "registration/ui/TInfoWin.h"
#include "registration/ui/Tconfigwin.h"
#include "registration/ui/TfrmLogin.h"
#include "tests/registration/ReceiverSetup.h"
#include "tests/support/Loopback.h"

namespace korvex::cadastro {
namespace {

using namespace std::chrono_literals;

// Waits while the windows run.
bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    // Qt events are processed before each check, so timers, sockets and widget updates run while
    // the test waits.
    return test::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return pred();
        },
        limit);
}

bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// The tool's folder as its working directory, its settings pointing at a receiver, the message
// boxes answered by the test.
class ToolFolder {
  public:
    // Members are built in order: the temporary folder, then the working directory change into it,
    // so the settings saved here land in that folder. The message-box hooks are swapped for
    // recorders after the current set is saved. A protection password is written only when one is
    // given.
    ToolFolder(int syncPort, int relayPort, const std::string& password) : cwd_(dir_.path()) {
        Configuracao cfg;
        cfg.sincronismo.Endereco = "127.0.0.1";
        cfg.sincronismo.Porta = std::to_string(syncPort);
        cfg.servidor.Porta = std::to_string(relayPort);
        cfg.salvar();
        if (!password.empty()) ConfiguracaoCfg().setProtectionPassword(password);
        auto& m = Mensagens::atual();
        saved_ = m;
        // Error texts are recorded in order, so tests address them by position with value(i).
        m.erro = [this](QWidget*, const QString& t) { errors.push_back(t); };
        // Every question is recorded and answered with answerYes, so no modal box ever appears.
        m.confirma = [this](QWidget*, const QString& t) {
            questions.push_back(t);
            return answerYes;
        };
    }
    // Members are destroyed in reverse order: the previous hooks come back first, then the working
    // directory is restored, then the folder is removed.
    ~ToolFolder() { Mensagens::atual() = saved_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    QStringList errors, questions;
    bool answerYes = true;

  private:
    test::TempDir dir_;
    test::ScopedCwd cwd_;
    Mensagens saved_;
};

// Row 0 of the grid model is the header row, and data rows start at 1.
QString cell(TForm1& w, int row, int col) {
    return w.StringGrid1->model()->index(row, col).data().toString();
}

// Fills the dialog and presses OK.
void submit(TForm1& w, const QString& antigo, const QString& novo, const QString& timeout) {
    // Edit3 holds the old identifier, Edit1 the new one, Edit2 the time-out, and BitBtn1 is the OK
    // button.
    TForm2& d = w.form2();
    d.Edit3->setText(antigo);
    d.Edit1->setText(novo);
    d.Edit2->setText(timeout);
    QTest::mouseClick(d.BitBtn1, Qt::LeftButton);
}

TEST(CadastroWindows, MainWindowListsSortsSearchesAndChangesTheReceiversTable) {
    test::LiveReceiver rx({{"00A1", 60}, {"00B2", 120}});
    ASSERT_TRUE(rx.start());
    ToolFolder tool(rx.syncPort, rx.relayPort, "segredo");
    TForm1 w;
    w.show();
    EXPECT_EQ(w.windowTitle(), QString::fromUtf8("Korvex System - Módulo de Cadastro V1.20"));
    EXPECT_EQ(w.StatusBar1->currentMessage(), "Inicializando...");
    // Three rows means the header row plus the two table entries, so the table has loaded.
    ASSERT_TRUE(until([&] { return w.StringGrid1->model()->rowCount() == 3; })) << rx.log();
    // The status timer's handler is called directly so the status bar is current without waiting
    // for the timer.
    w.Timer1Timer();
    EXPECT_EQ(w.StatusBar1->currentMessage(), "Conectado KORVEX - Total: 2 On line: 0.");
    EXPECT_EQ(cell(w, 0, 0), "ID ZEPT");
    EXPECT_EQ(cell(w, 1, 0), "00A1");
    EXPECT_EQ(cell(w, 1, 1), "off line");
    EXPECT_EQ(cell(w, 2, 2), "120");
    // Every header and cell text whole in the grid's own font (the one of every other window,
    // not bold), beside the sort triangle, and all three columns inside the frame.
    EXPECT_FALSE(w.StringGrid1->font().bold());
    EXPECT_EQ(w.StringGrid1->font(), QApplication::font(w.StringGrid1));
    const QFontMetrics fm(w.StringGrid1->font());
    const QStringList widest[3] = {
        {"ID ZEPT", "DDDD"}, {"Status", "off line"}, {"Timeout", "65535"}};
    int columns = 0;
    for (int c = 0; c < 3; ++c) {
        // Each column must be at least half the margin, plus the text's advance, plus the triangle
        // width for its widest header or cell text.
        for (const QString& t : widest[c])
            EXPECT_GE(w.StringGrid1->columnWidth(c),
                      PintorGrade::kMargem / 2 + fm.horizontalAdvance(t) + PintorGrade::kTriangulo)
                << t.toStdString();
        columns += w.StringGrid1->columnWidth(c);
    }
    EXPECT_LE(columns, w.StringGrid1->viewport()->width());
    EXPECT_FALSE(w.StringGrid1->horizontalScrollBar()->isVisible());

    // Sorting: the header cell twice reverses; the time-out column sorts by time-out.
    auto clickCell = [&](int row, int col) {
        QRect r = w.StringGrid1->visualRect(w.StringGrid1->model()->index(row, col));
        QTest::mouseClick(w.StringGrid1->viewport(), Qt::LeftButton, {}, r.center());
    };
    clickCell(0, 2);
    EXPECT_EQ(w.lista().SortColumn(), 2);
    EXPECT_TRUE(w.lista().Ascending());
    // The second click on the same column flips to descending, which puts the 120 time-out of 00B2
    // first.
    clickCell(0, 2);
    EXPECT_FALSE(w.lista().Ascending());
    EXPECT_EQ(cell(w, 1, 0), "00B2");
    // Another column starts ascending, so 00A1 comes first again.
    clickCell(0, 0);
    EXPECT_EQ(cell(w, 1, 0), "00A1");
    clickCell(1, 0);  // a data cell only selects
    EXPECT_EQ(w.lista().SortColumn(), 0);

    // Search: three characters do nothing; the fourth selects the row.
    w.StringGrid1->setCurrentIndex(w.StringGrid1->model()->index(1, 0));
    QTest::keyClicks(w.Edit1, "00b");
    EXPECT_EQ(w.StringGrid1->currentIndex().row(), 1);
    QTest::keyClicks(w.Edit1, "2");
    EXPECT_EQ(w.StringGrid1->currentIndex().row(), 2);
    // A text that matches no identifier is left selected in the search field.
    w.Edit1->setText("ZZZZ");
    EXPECT_EQ(w.Edit1->selectedText(), "ZZZZ");

    // Register from the dialog: the receiver stores it and confirms.
    QTest::mouseClick(w.btnCadastrar, Qt::LeftButton);
    TForm2& d = w.form2();
    ASSERT_TRUE(d.isVisible());
    EXPECT_EQ(d.windowTitle(), "Cadastrando novo ID ZEPT...");
    // Registering hides the old-identifier field; changing shows it.
    EXPECT_FALSE(d.Edit3->isVisible());
    EXPECT_TRUE(d.Edit2->isVisible());
    submit(w, "", "00C3", "30");
    // OK stays disabled while the request is unanswered.
    EXPECT_FALSE(d.BitBtn1->isEnabled());
    ASSERT_TRUE(until([&] { return w.stxGridStatus->text() == "00C3 Cadastrado com Sucesso"; }))
        << w.stxGridStatus->text().toStdString();
    EXPECT_FALSE(d.isVisible());
    EXPECT_TRUE(d.Edit1->text().isEmpty());
    EXPECT_TRUE(until([&] { return contains(rx.tableFile(), "00C3"); }));
    // This is a list index, without the header row: after 00A1 and 00B2 in identifier order, 00C3
    // sits at index 2.
    EXPECT_EQ(w.lista().IndexOfId(0xC3), 2);

    // Registering a known identifier, changing onto another one's: refused, nothing sent.
    QTest::mouseClick(w.btnCadastrar, Qt::LeftButton);
    // The lower-case 00a1 is still recognised as the known 00A1, so the error comes before
    // anything is sent.
    submit(w, "", "00a1", "5");
    EXPECT_EQ(tool.errors.value(0), QString::fromUtf8("ID ZEPT já está cadastrado."));
    EXPECT_TRUE(d.BitBtn1->isEnabled());
    d.close();
    QTest::mouseClick(w.btnAlterar, Qt::LeftButton);
    EXPECT_EQ(d.windowTitle(), "Alterando ID ZEPT...");
    EXPECT_TRUE(d.Edit3->isVisible());
    submit(w, "00A1", "00B2", "5");
    EXPECT_TRUE(tool.errors.value(1).startsWith("Ocorreu um erro ao alterar ID ZEPT:\n"));
    // An old identifier that cannot be parsed gives no error box at all, so the error count stays
    // at 2.
    submit(w, "XYZ", "00B2", "5");  // not an identifier: nothing happens
    EXPECT_EQ(tool.errors.size(), 2);

    // Change.
    // Change, with a time-out of five digits beyond what travels: list and receiver agree.
    submit(w, "00A1", "00A5", "99999");
    ASSERT_TRUE(until([&] { return w.stxGridStatus->text() == "00A1  Alterado para 00A5"; }));
    EXPECT_TRUE(until([&] {
        std::string f = rx.tableFile();
        return contains(f, "00A5") && !contains(f, "00A1") && contains(f, "65535");
    })) << rx.tableFile();
    EXPECT_EQ(w.lista().EntryAt(w.lista().IndexOfId(0xA5))->timeout, 65535);

    // Delete: an unknown identifier, then a known one after the question.
    QTest::mouseClick(w.btnExcluir, Qt::LeftButton);
    EXPECT_EQ(d.windowTitle(), "Excluindo ID ZEPT...");
    EXPECT_FALSE(d.Edit2->isVisible());
    // Delete takes the identifier from Edit1, with the time-out field hidden.
    submit(w, "", "0FFF", "");
    EXPECT_EQ(tool.errors.value(2), QString::fromUtf8("ID ZEPT 0FFF não existe."));
    // answerYes is still true, so the confirmation question lets the delete go ahead.
    submit(w, "", "00B2", "");
    EXPECT_EQ(tool.questions.value(0), QString::fromUtf8("Confirma a exclusão do ID ZEPT 00B2 ?"));
    ASSERT_TRUE(until([&] {
        return w.stxGridStatus->text() == QString::fromUtf8("00B2  Excluído com Sucesso");
    }));
    EXPECT_TRUE(until([&] { return !contains(rx.tableFile(), "00B2"); }));
    EXPECT_EQ(w.lista().IndexOfId(0xB2), -1);
    w.Timer1Timer();
    // The total is 2 after these steps: 00A5 and 00C3.
    EXPECT_EQ(w.StatusBar1->currentMessage(), "Conectado KORVEX - Total: 2 On line: 0.");

    // The module information window over the receiver's relay: the module is not on line.
    w.StringGrid1->setCurrentIndex(w.StringGrid1->model()->index(1, 0));
    // The information window's relay session must be open before its button is pressed.
    ASSERT_TRUE(until([&] { return w.infoWin().conectado(); })) << rx.log();
    QTest::mouseClick(w.btnInformacoes, Qt::LeftButton);
    TInfoWin& info = w.infoWin();
    EXPECT_TRUE(info.isVisible());
    EXPECT_EQ(info.windowTitle(), QString::fromUtf8("Informações do ID ZEPT: 00A5"));
    EXPECT_EQ(info.StatusBar1->currentMessage(), "Conectado ao KORVEX receiver");
    EXPECT_TRUE(until([&] { return info.Label2->text() == QString::fromUtf8("Módulo OFFLINE"); }));
    // The memo's exact text is compared.
    EXPECT_EQ(info.Memo1->toPlainText().toStdString(), "0009000000A501FF01");
}

struct StateCase {
    const char* name;
    bool reachable;
    const char* password;
    const char* statusBar;
};

void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.name;
}

class CadastroStates : public ::testing::TestWithParam<StateCase> {};

TEST_P(CadastroStates, StatusBarAndOperationsRefused) {
    const auto& c = GetParam();
    test::LiveReceiver rx;
    if (c.reachable) {
        ASSERT_TRUE(rx.start());
    }
    // In the unreachable case the receiver is never started and the tool points at a free port;
    // its relay port is taken from the unstarted receiver.
    ToolFolder tool(c.reachable ? rx.syncPort : test::freeListenPort(), rx.relayPort, c.password);
    TForm1 w;
    ASSERT_TRUE(until([&] {
        // The timer handler runs on every poll, so the status bar follows the client's state as it
        // changes.
        w.Timer1Timer();
        return w.StatusBar1->currentMessage() == QString::fromUtf8(c.statusBar);
    })) << w.StatusBar1->currentMessage().toStdString();
    EXPECT_FALSE(w.StatusBar1->toolTip().isEmpty());  // the reason
    // Any operation button shows the communication error instead of opening the dialog.
    QTest::mouseClick(w.btnExcluir, Qt::LeftButton);
    EXPECT_EQ(tool.errors.value(0),
              QString::fromUtf8("Erro:\nFalha na comunicação com o Servidor."));
    EXPECT_FALSE(w.form2().isVisible());
    // The information window has no session either.
    w.infoWin().mostrar(0xA1);
    EXPECT_EQ(w.infoWin().StatusBar1->currentMessage(), "DESCONECTADO");
}

INSTANTIATE_TEST_SUITE_P(
    Cadastro, CadastroStates,
    ::testing::Values(StateCase{"Unreachable", false, "segredo", "Sinc.: Sem Conexão."},
                      StateCase{"WrongPassword", true, "errada", "Sinc.: Senha errada."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CadastroWindows, SettingsOpenAfterThePasswordAndAreSaved) {
    ToolFolder tool(test::freeListenPort(), test::freeListenPort(), "segredo");
    TForm1 w;
    bool sawWrong = false;
    // The prompt is modal: the test types into it from the event loop.
    QTimer::singleShot(0, [&] {
        auto* login = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(login, nullptr);
        EXPECT_EQ(login->windowTitle(), QString::fromUtf8("Autenticação"));
        auto* edt = login->findChild<QLineEdit*>("edtSenha");
        auto* ok = login->findChild<QPushButton*>("btnOK");
        QTest::keyClicks(edt, "errada");
        QTest::mouseClick(ok, Qt::LeftButton);
        sawWrong = tool.errors.value(0) == "Senha Incorreta." && login->isVisible();
        edt->setText("segredo");
        QTest::mouseClick(ok, Qt::LeftButton);
    });
    // This click returns only after the modal prompt has closed.
    QTest::mouseClick(w.btnConfigurar, Qt::LeftButton);
    EXPECT_TRUE(sawWrong);
    Tconfigwin& c = w.configwin();
    ASSERT_TRUE(c.isVisible());
    EXPECT_EQ(c.windowTitle(), QString::fromUtf8("Configurações"));
    EXPECT_EQ(c.ipredun->text(), "127.0.0.1");
    EXPECT_EQ(c.senha->text(), "segredo");
    c.ipredun->setText("10.0.0.9");
    c.senha->setText("");
    QTest::mouseClick(c.btnSalvar, Qt::LeftButton);
    EXPECT_FALSE(c.isVisible());
    // A fresh Configuracao reads the saved file from the working directory, which proves that Save
    // wrote it.
    EXPECT_EQ(Configuracao().sincronismo.Endereco.get(), "10.0.0.9");
    EXPECT_EQ(ConfiguracaoCfg().protectionPassword(), "");
    // An empty password opens the settings without the prompt.
    QTest::mouseClick(w.btnConfigurar, Qt::LeftButton);
    EXPECT_TRUE(c.isVisible());
    EXPECT_EQ(tool.errors.size(), 1);
}

}  // namespace
}  // namespace korvex::cadastro

int main(int argc, char** argv) {
    // The last argument of 0 leaves any QT_QPA_PLATFORM already set in the environment in place.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The QApplication has to exist before any test builds a widget, and it lives until every test
    // has run.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
