#pragma once

#include <QMainWindow>
#include <QString>
#include <QTemporaryDir>
#include <array>
#include <memory>

#include "receiver/core/Operator.h"
#include "receiver/core/ReceiverCore.h"
#include "receiver/table/KorvexEqto.h"

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QTableView;
class QTimer;

namespace Ui {
class TMainWin;
}

namespace korvex::ui {

class Advertising;
class ModuleGridModel;
class TEventosWin;
class TRemoteWin;
class TSegurancaWin;
class TWarnWin;
class Tconfigwin;

// The receiver's main window (its layout in TMainWin.ui): owns the receiver object and the other
// windows, calls the one-second duties from its timer and shows what the receiver exposes. Closing
// it only hides it while the notification-area icon exists; without one (a desktop without a tray)
// closing asks the "Parar Servidor" question, so the receiver is never left running without a
// window.
class TMainWin : public QMainWindow {
  public:
    struct Options {
        ReceiverCore::Options core;
        bool useTray = true;    // add the notification-area icon when the desktop has a tray
        bool runTimer = true;   // tests call Tick themselves
        QString versionServer;  // host[:port] of the new-version check; empty: no check
    };

    // Throws what the receiver object throws (EngineBindingError, std::system_error).
    TMainWin(Operator& op, Options options);
    ~TMainWin() override;

    ReceiverCore& Core() { return *core_; }
    // The one-second duty (the timer calls it).
    void Tick();
    // The minute's refresh of the column "IP address": the engine writes its connection list,
    // which is read as "Listar IPs..." reads its file (without a word in the status bar).
    void RefreshIpColumn();

    // The protected state: menu entries, memo and buttons.
    void SetProtected(bool on);
    bool IsProtected() const;
    // The operator password unlocks only "Novo", "Alterar" and "Excluir".
    void UnlockOperatorButtons();

    // "Parar Servidor" after its question was answered Yes: the orderly stop, then the end of
    // the event loop (exit code 0).
    void StopServer();
    // Shows the window and brings it to the front (a second start on the same folder).
    void BringToFront();
    bool HasTray() const { return tray_ != nullptr; }

    Tconfigwin* ConfigWin() const { return config_; }
    TEventosWin* EventosWin() const { return eventos_; }
    TSegurancaWin* SegurancaWin() const { return seg_; }
    TRemoteWin* RemoteWin() const { return remote_; }
    TWarnWin* WarnWin() const { return warn_; }
    Advertising* Notice() const { return notice_.get(); }

  protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* obj, QEvent* e) override;

  private:
    class CoreOperator;
    enum class EditMode { None, New, Edit };

    void buildMenu();
    void buildBody();
    void fitTitle();
    void refreshPanels();
    void refreshGridHint();
    void refreshFarlink();
    int selectedRow() const;

    void onHeaderClicked(int column);
    void onDoubleClick(const QModelIndex& index);
    void onFind(const QString& text);
    void onNovo();
    void onAlterar();
    void onExcluir();
    void onRedefinir();
    void onCancelar();
    void onOk();
    void closePanel();
    void onParar();
    void onProteger();
    void onListarIps();
    // Reads a connection list into the column "IP address" once the engine has written it;
    // `announce`: the menu command's, said in the status bar.
    void readIpList(const QString& path, int attempts, bool announce);
    void onEmergencia();

    Operator& op_;
    Options opt_;
    std::unique_ptr<CoreOperator> coreOp_;
    std::unique_ptr<Ui::TMainWin> ui_;  // the layout, from TMainWin.ui
    std::unique_ptr<ReceiverCore> core_;
    std::unique_ptr<Advertising> notice_;

    QLabel* title_ = nullptr;
    QTableView* grid_ = nullptr;
    ModuleGridModel* model_ = nullptr;
    QLabel* gridHint_ = nullptr;
    QFrame* editPanel_ = nullptr;
    QLineEdit* edit1_ = nullptr;
    QLineEdit* edit2_ = nullptr;
    QPushButton* btOk_ = nullptr;
    QPushButton* btRedefinir_ = nullptr;
    QPushButton* btCancelar_ = nullptr;
    QPushButton* btBanir_ = nullptr;
    QCheckBox* ckUpdateAll_ = nullptr;
    QPushButton* btNovo_ = nullptr;
    QPushButton* btAlterar_ = nullptr;
    QPushButton* btExcluir_ = nullptr;
    QLineEdit* efind_ = nullptr;
    QLabel* receiverstatus_ = nullptr;
    QLabel* sepstatus_ = nullptr;
    QLabel* redunstatus_ = nullptr;
    QLabel* farlinklabel_ = nullptr;
    QLabel* bkLabel_ = nullptr;
    QPlainTextEdit* memo_ = nullptr;
    std::array<QLabel*, 4> panels_{};
    QLabel* backlog_ = nullptr;  // pending events and the line, beside the last message
    QLabel* cluster_ = nullptr;  // the cluster's state ([cluster] Enabled only)

    QAction* actParar_ = nullptr;
    QAction* actProteger_ = nullptr;
    QAction* actConfigurar_ = nullptr;
    QAction* actEventos_ = nullptr;
    QAction* actFarlink_ = nullptr;
    QAction* actListar_ = nullptr;
    QAction* actEmergencia_ = nullptr;
    QAction* actAvisoTabela_ = nullptr;  // shown while a damaged table waits to be acknowledged

    Tconfigwin* config_ = nullptr;
    TEventosWin* eventos_ = nullptr;
    TSegurancaWin* seg_ = nullptr;
    TRemoteWin* remote_ = nullptr;
    TWarnWin* warn_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QTimer* timer_ = nullptr;

    EditMode mode_ = EditMode::None;
    KorvexEqtoPtr current_;
    bool resetPassword_ = false;
    bool firstShown_ = false;
    bool stopping_ = false;
    QString ipListPath_;
    QTemporaryDir ipDir_;  // where the minute's connection list is written
    int ipTicks_ = 0;
};

}  // namespace korvex::ui
