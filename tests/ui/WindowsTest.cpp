// The events window, the on-line warning, the remote-access window and the new-version notice.
#include <QAction>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTcpServer>
#include <QTcpSocket>
#include <thread>

#include "receiver/output/EventBuffer.h"
#include "receiver/output/SimReceiver.h"
#include "receiver/ui/Advertising.h"
#include "receiver/ui/TEventosWin.h"
#include "receiver/ui/TRemoteWin.h"
#include "receiver/ui/TWarnWin.h"
#include "tests/ui/UiFixture.h"
#include "tools/modsim/ModSim.h"

namespace korvex::test {
namespace {

using namespace std::chrono_literals;

// Polls through waitUntil, running Qt's event loop before each check so socket data, timers and
// queued signals are handled while the test waits; returns what waitUntil returns.
bool pump(const std::function<bool()>& pred) {
    return waitUntil([&] {
        QApplication::processEvents();
        return pred();
    });
}

TEST_F(UiTest, EventsWindowListsTheBufferAndLimparDeliversEverything) {
    make();
    auto* ev = win->EventosWin();
    // The menu action is how the window is opened here, so this also checks the menu wiring.
    child<QAction>("mnEventos")->trigger();
    ASSERT_TRUE(ev->isVisible());
    EXPECT_EQ(u8(ev->windowTitle()), "Eventos Recebidos");
    ui::TEventGrid* g = ev->Grid();
    std::vector<std::string> headers;
    for (int c = 0; c < 8; ++c) headers.push_back(u8(g->horizontalHeaderItem(c)->text()));
    EXPECT_EQ(headers, (std::vector<std::string>{"", "TX", "Data", "ID ZEPT", "Cliente",
                                                 "Código do Evento", "Partição", "User/Sector"}));
    expectHeadersWhole(g);
    // The columns fit inside the window's frame, the last one filling it.
    int columns = 0;
    for (int c = 0; c < 8; ++c) columns += g->columnWidth(c);
    // The eight column widths together must fit the visible area, so no horizontal scrolling is
    // needed.
    EXPECT_LE(columns, g->viewport()->width());
    EXPECT_TRUE(g->horizontalHeader()->stretchLastSection());
    // The start event of the receiver, pending (no monitoring line), and one of module 1234.
    ev->Refresh();
    ASSERT_EQ(g->rowCount(), 1);
    // Laid out as month 12, day 11, 14:05, account 1234, code 1AA6, partition 00, zone 000, which
    // the grid shows as "11/12 14:05", client 1234 and code 1AA6.
    win->Core().Output().AddEvent(
        "!ZEPT121114051234"
        "1AA6"
        "00"
        "000",
        0);
    ev->Refresh();
    ASSERT_EQ(g->rowCount(), 2);
    EXPECT_EQ(u8(g->item(1, 3)->text()), "0000");
    EXPECT_EQ(u8(g->item(1, 4)->text()), "1234");
    EXPECT_EQ(u8(g->item(1, 5)->text()), "1AA6");
    EXPECT_EQ(u8(g->item(1, 2)->text()), "11/12 14:05");
    // The TX cell keeps a delivered flag under Qt::UserRole; a fresh event is not yet delivered
    // but already carries an icon.
    EXPECT_FALSE(g->item(1, 1)->data(Qt::UserRole).toBool());
    EXPECT_FALSE(g->item(1, 1)->icon().isNull());

    // Limpar marks every row delivered, the start event included, and afterwards no .eve file is
    // left in Database/eventos under the working directory.
    child<QPushButton>(ev, "btLimpar")->click();
    for (int r = 0; r < g->rowCount(); ++r) EXPECT_TRUE(g->item(r, 1)->data(Qt::UserRole).toBool());
    bool anyFile = false;
    for (auto& e : std::filesystem::directory_iterator("Database/eventos"))
        anyFile = anyFile || e.path().extension() == ".eve";
    EXPECT_FALSE(anyFile);
}

TEST_F(UiTest, OnlineWarningAtTheLimitAndAgainAfterTheRepeatMinutes) {
    // Warn at one module on line, and repeat every two minutes while the count stays there.
    settings([](Configuracao& c) {
        c.avisos.warning_online = true;
        c.avisos.qtdmax_online = 1;
        c.avisos.repete_online = 2;
    });
    make();
    modsim::RunConfig rc;
    rc.port = modulePort;
    rc.firstModule = 1;
    rc.module.password = 1234;
    modsim::ModSim sim(rc);
    sim.start();
    ASSERT_TRUE(sim.waitLoggedIn(1, 15s));
    // Ticks until the window has counted the logged-in module and told the operator; each warning
    // records the on-line count.
    ASSERT_TRUE(pump([&] {
        win->Tick();
        return !op.warnings.empty();
    }));
    ui::TWarnWin* w = win->WarnWin();
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->Looping());
    EXPECT_EQ(u8(child<QLabel>(w, "Label2")->text()),
              "O número de módulos On line ultrapassou o programado.");
    EXPECT_EQ(u8(child<QLabel>(win.get(), "Panel2")->text()), "On line: 1");
    // OK hides the window and stops the looping sound until the repeat interval gives the warning
    // again.
    child<QPushButton>(w, "btOK")->click();
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->Looping());
    // Within two minutes of ticks it is given again (the module is still on line); the minute
    // count runs from the receiver's start, so the first minute may be short.
    int ticks = 0;
    while (ticks < 200 && op.warnings.size() == 1) {
        win->Tick();
        ++ticks;
    }
    EXPECT_EQ(op.warnings.size(), 2u);
    // Sixty ticks make a minute in these tests, so the repeat after two minutes, with a possibly
    // short first minute, lands between tick 61 and tick 120.
    EXPECT_GT(ticks, 60);
    EXPECT_LE(ticks, 120);
    EXPECT_TRUE(w->isVisible());
    // Stops the loop so the sound does not outlive the test.
    w->Acknowledge();
    sim.stop();
}

// The column "IP address" follows the engine's connection list every minute, without the menu.
TEST_F(UiTest, IpColumnFollowsTheConnectionsEveryMinute) {
    make();
    modsim::RunConfig rc;
    rc.port = modulePort;
    // Module 0xA1 is the "00A1" row from SetUp, so its line in the grid can be found by id.
    rc.firstModule = 0xA1;
    rc.module.password = 1234;
    modsim::ModSim sim(rc);
    sim.start();
    ASSERT_TRUE(sim.waitLoggedIn(1, 15s));
    auto* g = child<QTableView>("StringGrid1");
    const int row = win->Core().Table().IndexOfId("00A1");
    // Column 4 of the module grid holds the address.
    auto ip = [&] { return u8(g->model()->data(g->model()->index(row, 4)).toString()); };
    EXPECT_EQ(ip(), "");
    // Sixty ticks complete a minute, when the window reads the engine's connection list; pump then
    // waits for the update to reach the grid.
    for (int i = 0; i < 60; ++i) win->Tick();
    ASSERT_TRUE(pump([&] { return !ip().empty(); })) << "no address after a minute";
    // Only the start is checked, so the address may carry a port after it.
    EXPECT_EQ(ip().rfind("127.0.0.1", 0), 0u) << ip();
    // The automatic refresh writes no "IPs atualizados" note in the status panel.
    EXPECT_EQ(u8(child<QLabel>("Panel3")->text()).find("IPs atualizados"), std::string::npos);
}

TEST_F(UiTest, WarningWithoutSoundFileStillShowsAndLoops) {
    make();
    ui::TWarnWin* w = win->WarnWin();
    // A file name in the folder that is never created.
    w->SetSound(QString::fromStdString((folder->dir() / "nenhum.wav").string()));
    w->ShowWarning();
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->Looping());
    // Plays() counts attempts, so it reaches 1 even with nothing to play, and the window stays up
    // and looping.
    ASSERT_TRUE(pump([&] { return w->Plays() >= 1; }));
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->Looping());
    w->Acknowledge();
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->Looping());
}

// Frames an answer as payload length, then kind 0x03 for a status answer, then the 17 payload
// bytes.
std::vector<std::uint8_t> statusAnswer() {
    std::vector<std::uint8_t> p(17, 0);
    p[0] = 0x01 | 0x04;  // bus present, siren quiet, Brava
    p[1] = 0x81;         // battery and telephone line problems
    p[2] = 0x08;         // sector open
    p[3] = 0x02;         // PGM on
    p[4] = 0x81;         // partitions 1 and 8 armed
    p[5] = 0x01;         // zone 1 open
    p[12] = 0x80;        // zone 32 triggered
    p[15] = 0x01;
    p[16] = 0x04;  // 260: 2.60
    std::vector<std::uint8_t> r{static_cast<std::uint8_t>(p.size()), 0x03};
    r.insert(r.end(), p.begin(), p.end());
    return r;
}

TEST_F(UiTest, RemoteAccessWindowDecodesAnswersOfItsModuleOnly) {
    make();
    ui::TRemoteWin* rw = win->RemoteWin();
    // Only answers tagged with module 0x1234 are to reach this window.
    rw->Bind(win->Core().Binding(), 0x1234);
    rw->show();  // the information request is refused: the module is off line
    EXPECT_EQ(op.lastBox(), "Módulo Off Line.\nNão é possível conectar.");
    auto deliver = [&](std::vector<std::uint8_t> rec, int module) {
        // OnAnswer is static and runs on a second thread, as an engine callback would; after the
        // join, processEvents lets whatever it queued for the window land before the checks.
        std::thread t([&] { ui::TRemoteWin::OnAnswer(rec.data(), module); });
        t.join();
        QApplication::processEvents();
    };
    // Information: a light module hides the PGM group and the telephone button.
    std::vector<std::uint8_t> info(41, 0);
    const std::string type = "KORVEX light";
    // The module's type name starts at offset 20 of the 41-byte information payload and becomes
    // the first tab's title.
    std::copy(type.begin(), type.end(), info.begin() + 20);
    info[40] = 3;
    std::vector<std::uint8_t> rec{static_cast<std::uint8_t>(info.size()), 0x02};
    rec.insert(rec.end(), info.begin(), info.end());
    deliver(rec, 0x1234);
    auto* tabs = child<QTabWidget>(rw, "PageControl1");
    EXPECT_EQ(u8(tabs->tabText(0)), "KORVEX light");
    EXPECT_TRUE(child<QWidget>(rw, "GroupPGM")->isHidden());
    EXPECT_TRUE(child<QWidget>(rw, "btLinha")->isHidden());

    deliver(statusAnswer(), 0x4321);  // another module: nothing changes
    EXPECT_EQ(u8(child<QLabel>(rw, "Label5")->text()), "");
    deliver(statusAnswer(), 0x1234);
    EXPECT_EQ(u8(child<QLabel>(rw, "Label3")->text()), "Central com barramento presente.");
    EXPECT_EQ(u8(child<QLabel>(rw, "Label4")->text()), "Sirene em repouso.");
    EXPECT_EQ(u8(tabs->tabText(1)), "Brava Bra-10");
    EXPECT_EQ(u8(child<QLabel>(rw, "Problema1")->text()), "Falha de Bateria");
    EXPECT_EQ(u8(child<QLabel>(rw, "Problema2")->text()), "");
    EXPECT_EQ(u8(child<QLabel>(rw, "Problema8")->text()), "Falha de linha telefônica");
    EXPECT_EQ(child<QLabel>(rw, "Particao1")->property("fill").toString().toStdString(), "lime");
    EXPECT_EQ(child<QLabel>(rw, "Particao2")->property("fill").toString().toStdString(), "#C0DCC0");
    EXPECT_EQ(child<QLabel>(rw, "ZonaInd1")->property("fill").toString().toStdString(), "red");
    EXPECT_EQ(child<QLabel>(rw, "ZonaInd2")->property("fill").toString().toStdString(), "silver");
    EXPECT_EQ(u8(child<QLabel>(rw, "Zona32")->text()), "Zona 32 disparada");
    EXPECT_EQ(u8(child<QLabel>(rw, "Zona31")->text()), "Zona 31");
    EXPECT_EQ(u8(child<QLabel>(rw, "Label2")->text()), "Setor Aberto");
    EXPECT_EQ(u8(child<QLabel>(rw, "pgmname")->text()), "PGM Ativada");
    EXPECT_EQ(u8(child<QLabel>(rw, "Label5")->text()), "Versão U10: 2.60");
    // The memo always has ten lines; those a light module does not show are left empty rather than
    // removed.
    const QStringList memo = child<QPlainTextEdit>(rw, "Memo1")->toPlainText().split('\n');
    ASSERT_EQ(memo.size(), 10);
    // A light module shows neither lines 1, 2, 7 nor 4, 8, 9.
    EXPECT_EQ(u8(memo[0]), "Buffer 1 OK");
    EXPECT_EQ(u8(memo[3]), "Setor aberto");
    for (int i : {1, 2, 4, 7, 8, 9}) EXPECT_EQ(u8(memo[i]), "") << i;

    // A failure answer.
    deliver({1, 0, 0}, 0x1234);
    EXPECT_EQ(op.lastBox(), "Módulo não respondeu ao comando.");
    rw->close();
}

// A web server on loopback answering every request with one body, or 404 without a body.
class VersionServer {
  public:
    explicit VersionServer(QByteArray body, int status = 200) {
        // Port 0 lets the system choose a free port; address() reports it.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this, body, status] {
            // The socket is a child of the server, so it goes with the server at the end of each
            // case.
            QTcpSocket* s = server_.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, s, [s, body, status] {
                // A read without the request line is ignored, so the answer only goes out once a
                // chunk containing it has arrived.
                if (!s->readAll().contains("GET /kxver.php")) return;
                QByteArray head = "HTTP/1.0 " + QByteArray::number(status) +
                                  (status == 200 ? " OK" : " Not Found") + "\r\nContent-Length: " +
                                  QByteArray::number(status == 200 ? body.size() : 0) + "\r\n\r\n";
                s->write(head + (status == 200 ? body : QByteArray()));
                s->disconnectFromHost();
            });
        });
    }
    QString address() const { return QString("127.0.0.1:%1").arg(server_.serverPort()); }

  private:
    QTcpServer server_;
};

TEST(VersionNotice, AnswersOfTheServer) {
    TempDir dir;
    // kxver.txt is written to the working directory, here a fresh folder for this test.
    ScopedCwd cwd(dir.path());
    struct Case {
        QByteArray body;
        int status;
        std::string message;
    };
    const std::string site = "está disponível no site:\n\thttp://127.0.0.1/";
    // Only 423 and 501 announce a version; as 501 shows, the first digit is the major number and
    // the rest is read as a number, 01 giving 5.1. A body that is not a number, an empty body and
    // a 404 announce nothing.
    for (const Case& c :
         {Case{"422\r\n", 200, ""}, Case{"423\r\nnotas\r\n", 200, "A nova versão 4.23 " + site},
          Case{"501", 200, "A nova versão 5.1 " + site}, Case{"versao nova", 200, ""},
          Case{"", 200, ""}, Case{"999", 404, ""}}) {
        RecordingOperator op;
        VersionServer server(c.body, c.status);
        ui::Advertising notice(op, server.address());
        ASSERT_TRUE(pump([&] { return notice.Finished(); })) << c.body.toStdString();
        EXPECT_EQ(op.lastBox(), c.message) << c.body.toStdString();
        // A 200 answer's body is saved whole, notes included; otherwise the file reads empty.
        EXPECT_EQ(readFile("kxver.txt"), c.status == 200 ? c.body.toStdString() : "");
    }
    // No address: no check at all.
    RecordingOperator op;
    // An empty address finishes at once, with no request made.
    ui::Advertising none(op, QString());
    EXPECT_TRUE(none.Finished());
}

}  // namespace
}  // namespace korvex::test
