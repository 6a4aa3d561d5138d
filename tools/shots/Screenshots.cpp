// Screenshots of the receiver's windows for the README: a receiver folder with modules that
// come on line (simulated in this process), the main window, the settings dialog, the events
// window and the remote-access window, each saved as a PNG.
//   korvex-screenshots FOLDER OUTPUT-FOLDER      (run it under a display, for example Xvfb)
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTcpServer>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "receiver/config/Configuracao.h"
#include "receiver/core/HeadlessOperator.h"
#include "receiver/intake/TSepServer.h"
#include "receiver/output/SimReceiver.h"
#include "receiver/table/TabelaKorvex.h"
#include "receiver/ui/TEventosWin.h"
#include "receiver/ui/TMainWin.h"
#include "receiver/ui/TRemoteWin.h"
#include "receiver/ui/Tconfigwin.h"
#include "tools/modsim/ModSim.h"
#include "tools/monsim/MonitorSimulator.h"

namespace {

void waitFor(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 50);
}

bool save(QWidget* w, const QString& path) {
    QApplication::processEvents();
    if (w->grab().save(path)) {
        std::printf("%s\n", qPrintable(path));
        return true;
    }
    std::fprintf(stderr, "korvex-screenshots: cannot write %s\n", qPrintable(path));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: korvex-screenshots FOLDER OUTPUT-FOLDER\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "gstreamer");
    QApplication app(argc, argv);
    const QString out = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
    QDir().mkpath(out);
    namespace fs = std::filesystem;
    const fs::path dir = argv[1];
    fs::remove_all(dir);
    fs::create_directories(dir / "Database");
    fs::current_path(dir);

    // Ten modules (0101..010A), seven of which come on line; the monitoring software on a pty
    // acknowledges every event.
    // Free ports: the system picks them.
    auto freePort = [] {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return static_cast<int>(probe.serverPort());
    };
    const int port = freePort();
    const int relayPort = freePort();
    korvex::monsim::MonitorSimulator monitor;
    if (!monitor.CreatePty((fs::current_path() / "linha").string())) {
        std::fprintf(stderr, "korvex-screenshots: no pty\n");
        return 1;
    }
    monitor.Start();
    {
        std::ofstream xml("Database/modulos.xml");
        const int timeouts[] = {3600, 0, 600, 0, 7200, 0, 900, 0, 1800, 0};
        for (int i = 0; i < 10; ++i) {
            char id[8];
            std::snprintf(id, sizeof id, "%04X", 0x0101 + i);
            xml << "<KORVEX>\n    <ID_ZEPT>" << id << "</ID_ZEPT>\n    <STATUS>0</STATUS>\n"
                << "    <PASSWORD>1234</PASSWORD>\n    <TIMEOUT>" << timeouts[i]
                << "</TIMEOUT>\n</KORVEX>\n";
        }
        korvex::Configuracao c;
        c.servidor.Porta.set(std::to_string(port));
        c.servidor.FarlinkPort.set(std::to_string(relayPort));
        c.serial.Porta.set((fs::current_path() / "linha").string());
        c.salvar();
    }
    korvex::TabelaKorvex::InitStatics();

    // Nothing may wait for a person here: what the windows say goes to standard error.
    korvex::HeadlessOperator op;
    korvex::ui::TMainWin::Options o;
    auto win = std::make_unique<korvex::ui::TMainWin>(op, std::move(o));
    win->resize(820, 560);
    win->show();

    korvex::modsim::RunConfig rc;
    rc.port = port;
    rc.modules = 7;
    rc.firstModule = 0x0101;
    rc.module.password = 1234;
    korvex::modsim::ModSim sim(rc);
    sim.start();
    sim.waitLoggedIn(7, std::chrono::seconds(20));
    for (int i = 0; i < 3; ++i) sim.sendEvent(i);
    waitFor(3500);  // a few ticks of the window's timer
    win->RefreshIpColumn();  // what the minute's refresh shows
    waitFor(1500);
    auto* grid = win->findChild<QTableView*>("StringGrid1");
    grid->selectRow(2);
    bool ok = save(win.get(), out + "/main-window.png");

    win->findChild<QAction*>("mnConfigurar")->trigger();
    auto* cfg = win->ConfigWin();
    waitFor(300);
    ok = save(cfg, out + "/settings.png") && ok;
    auto* tabs = cfg->findChild<QTabWidget*>("PageControl1");
    for (int i = 1; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        waitFor(100);
        ok = save(cfg, out + QString("/settings-%1.png").arg(i)) && ok;
    }
    cfg->hide();
    win->findChild<QAction*>("mnEventos")->trigger();
    waitFor(300);
    ok = save(win->EventosWin(), out + "/events.png") && ok;
    win->EventosWin()->hide();

    // Remote access to module 0101: its information, then its panel's status.
    auto* grid2 = win->findChild<QTableView*>("StringGrid1");
    grid2->selectRow(0);
    emit grid2->doubleClicked(grid2->currentIndex());
    auto* rw = win->RemoteWin();
    waitFor(2500);
    rw->findChild<QPushButton*>("Button7")->click();
    waitFor(2500);
    ok = save(rw, out + "/remote.png") && ok;
    rw->findChild<QTabWidget*>("PageControl1")->setCurrentIndex(1);
    waitFor(200);
    ok = save(rw, out + "/remote-central.png") && ok;
    rw->hide();

    sim.stop();
    win->Core().Stop();
    monitor.Stop();
    win.reset();
    return ok ? 0 : 1;
}
