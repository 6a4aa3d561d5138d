/*
 * Starts the Qt application for one receiver folder, so that only one receiver with windows runs
 * per folder. When another receiver holds the folder, a "show" request goes to it over a local
 * socket and this start exits. Otherwise the main window is built, listens on that socket itself
 * and runs the event loop. SIGTERM and SIGINT are taken by a helper thread and turned into a stop
 * on the window's thread.
 */
#include "receiver/ui/UiMain.h"

#include <pthread.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <csignal>
#include <cstdio>
#include <thread>

#include "receiver/intake/TSepServer.h"
#include "receiver/ui/QtOperator.h"
#include "receiver/ui/TMainWin.h"
#include "receiver/ui/UiText.h"

namespace korvex::ui {

std::string InstanceName(const std::string& folder) {
    // The name depends on the resolved folder path, so different spellings of the same folder
    // share one socket; 20 hex digits of its SHA-1 follow the prefix.
    QByteArray h =
        QCryptographicHash::hash(QDir(QString::fromStdString(folder)).canonicalPath().toUtf8(),
                                 QCryptographicHash::Sha1)
            .toHex()
            .left(20);
    return "korvex-" + h.toStdString();
}

int RunWindows(int argc, char** argv, const WindowsOptions& options) {
    // The ffmpeg media backend is not dependable here; the siren plays through GStreamer.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "gstreamer");
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName("KORVEX");
    // Hiding or closing windows does not end the event loop; it ends only on an explicit quit.
    QApplication::setQuitOnLastWindowClosed(false);
    const QString name = QString::fromStdString(InstanceName(QDir::currentPath().toStdString()));

    if (!options.folderLocked) {
        QLocalSocket s;
        s.connectToServer(name);
        // A connection means the other receiver listens, which it does only with windows;
        // otherwise this start ends with 1.
        if (s.waitForConnected(2000)) {
            s.write("show\n");
            s.waitForBytesWritten(2000);
            s.disconnectFromServer();
            std::fprintf(stderr,
                         "korvex: a receiver is already running in this folder; its window "
                         "was brought to the front\n");
            return 0;
        }
        std::fprintf(stderr, "korvex: a receiver is already running in this folder\n");
        return 1;
    }

    QtOperator op;
    TMainWin::Options o;
    o.versionServer = QString::fromStdString(options.versionServer);
    o.core = options.core;
    std::unique_ptr<TMainWin> win;
    try {
        win = std::make_unique<TMainWin>(op, std::move(o));
    } catch (const EngineBindingError& e) {
        if (!e.caption.empty()) QMessageBox::critical(nullptr, qs(e.caption), qs(e.text));
        return e.exitCode;
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, "KORVEX", QString::fromLocal8Bit(e.what()));
        return 1;
    }
    op.SetParent(win.get());
    if (options.onReceiver) options.onReceiver(&win->Core());

    // A second start on this folder brings this window to the front.
    QLocalServer server;
    // Clears a socket name left by a receiver that ended without removing it, so that listen can
    // succeed; UserAccessOption lets only the same user connect.
    QLocalServer::removeServer(name);
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (server.listen(name)) {
        QObject::connect(&server, &QLocalServer::newConnection, win.get(), [&] {
            while (QLocalSocket* c = server.nextPendingConnection()) {
                QObject::connect(c, &QLocalSocket::disconnected, c, &QObject::deleteLater);
                win->BringToFront();
            }
        });
    }

    // SIGTERM and SIGINT (blocked in every thread) stop the receiver in order.
    std::thread([w = win.get()] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        int sig = 0;
        if (sigwait(&set, &sig) == 0)
            QMetaObject::invokeMethod(
                w, [w] { w->StopServer(); }, Qt::QueuedConnection);
    }).detach();

    win->show();
    int rc = app.exec();
    // The callback is told null before the window is destroyed.
    if (options.onReceiver) options.onReceiver(nullptr);
    win.reset();
    return rc;
}

}  // namespace korvex::ui

// Under LeakSanitizer: the PulseAudio client library that Qt Multimedia loads keeps its
// context until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpulse.so\n";
}
