/*
 * Sets up each window test. prepare() creates a receiver folder from module rows and saves
 * settings that point at two free loopback ports and at a serial line file inside the folder.
 * make() then builds the main window over the engine library with the tray and timer off, so tests
 * drive time through Tick(). RecordingOperator and RecordingSync stand in for the user and the
 * sync service, keeping what the windows tell them as text for comparison. TearDown destroys the
 * window before the folder, and child() and expectHeadersWhole() are lookups and layout checks
 * shared by the test files.
 */
#pragma once
// A receiver folder with free ports and the program's pictures, an operator that records what
// the windows say, and the main window over the real engine.

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QStyle>
#include <QTableView>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/util/Cp1252.h"
#include "receiver/config/Configuracao.h"
#include "receiver/core/Operator.h"
#include "receiver/output/MonitoringSinks.h"
#include "receiver/ui/TMainWin.h"
#include "receiver/ui/UiText.h"
#include "tests/support/Loopback.h"
#include "tests/support/ReceiverFixture.h"

namespace korvex::test {

// Message boxes are recorded (caption ignored); questions take `answer`.
class RecordingOperator : public Operator {
  public:
    // Texts arrive in code page 1252 and are kept as UTF-8 so tests compare them with plain
    // literals; the caption is dropped.
    void MessageBox(const std::string& text, const std::string&) override {
        boxes.push_back(cp1252ToUtf8(text));
    }
    bool Ask(const std::string& text, bool) override {
        questions.push_back(cp1252ToUtf8(text));
        // Every question gets the same answer, true unless a test sets it before the window asks.
        return answer;
    }
    void ShowOnlineWarning(int online) override { warnings.push_back(online); }
    // Gives an empty string when no box has been shown yet, so tests may compare without checking
    // the size first.
    std::string lastBox() const { return boxes.empty() ? std::string() : boxes.back(); }

    std::vector<std::string> boxes;
    std::vector<std::string> questions;
    std::vector<int> warnings;
    bool answer = true;
};

// A sync service that records the module-table changes the windows report.
class RecordingSync : public NoSyncService {
  public:
    std::string StatusLine() const override { return "Sincronismo desativado."; }
    void ForwardEdit(const ModuleEdit& e) override {
        // Indexed by kind minus 4, so this table expects the four kinds numbered consecutively
        // from 4 in the order reset, add, delete, change.
        static const char* const kNames[] = {"reset", "add", "delete", "change"};
        // Ids print in decimal: an Add of id 161 with timeout 3600 reads "add 161 3600", a Change
        // from 1 to 2 with timeout 0 reads "change 1 2 0", and a Delete of 7 reads just "delete
        // 7".
        std::string note = kNames[static_cast<int>(e.kind) - 4] + (" " + std::to_string(e.id));
        if (e.kind == ModuleEdit::Kind::Change) note += " " + std::to_string(e.newId);
        if (e.kind == ModuleEdit::Kind::Add || e.kind == ModuleEdit::Kind::Change)
            note += " " + std::to_string(e.timeout);
        notes.push_back(note);
    }
    void StatusNotice(std::uint16_t id, std::uint8_t status) override {
        // Notices go into the same list as edits, so their order relative to each other is kept.
        notes.push_back("status " + std::to_string(id) + " " + std::to_string(status));
    }
    std::vector<std::string> notes;
};

class UiTest : public ::testing::Test {
  protected:
    void SetUp() override { prepare({{"0001", 0, "1234", 3600}, {"00A1", 0, "1234", 0}}); }

    void prepare(const std::vector<ModuleRow>& rows) {
        folder = std::make_unique<ReceiverFolder>(rows);
        const std::vector<int> ports = freeListenPorts(2);
        // The module listener takes the first port and the relay listener the second.
        modulePort = ports[0];
        relayPort = ports[1];
        Configuracao c;
        c.servidor.Porta.set(std::to_string(modulePort));
        c.servidor.FarlinkPort.set(std::to_string(relayPort));
        c.serial.Porta.set((folder->dir() / "linha").string());
        c.salvar();
    }
    // Changes settings in the file before the window is made.
    template <class F>
    void settings(F&& change) {
        Configuracao c;
        change(c);
        c.salvar();
    }
    ui::TMainWin& make(bool show = true) {
        ui::TMainWin::Options o;
        o.core.enginePath = std::string(KORVEX_BIN_DIR) + "/libKorvexDll.so";
        o.useTray = false;
        o.runTimer = false;
        // Called when the core builds its sync service; the returned object goes to the core and
        // `sync` only borrows it, staying null until this runs.
        o.core.syncFactory = [this](Configuracao&, Clock&) {
            auto s = std::make_unique<RecordingSync>();
            sync = s.get();
            return s;
        };
        win = std::make_unique<ui::TMainWin>(op, o);
        if (show) win->show();
        return *win;
    }
    void TearDown() override {
        // The window, and the engine inside it, goes before the folder it was configured with.
        win.reset();
        folder.reset();
    }
    template <class T>
    T* child(QObject* parent, const char* name) {
        T* w = parent->findChild<T*>(name);
        // A missing child is a non-fatal failure naming it; the caller still receives null.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    template <class T>
    T* child(const char* name) {
        return child<T>(win.get(), name);
    }

    RecordingOperator op;
    RecordingSync* sync = nullptr;
    int modulePort = 0, relayPort = 0;
    std::unique_ptr<ReceiverFolder> folder;
    std::unique_ptr<ui::TMainWin> win;
};

inline std::string u8(const QString& s) {
    return s.toStdString();
}

// Every header of a grid shows its text whole: measured in the header's font, with the
// style's margins on both sides and the sort indicator where one is shown.
inline void expectHeadersWhole(QTableView* g) {
    QHeaderView* h = g->horizontalHeader();
    const int margin = h->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h);
    const int mark = h->isSortIndicatorShown()
                         ? h->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, h)
                         : 0;
    const QFontMetrics fm(h->font());
    for (int c = 0; c < g->model()->columnCount(); ++c) {
        const QString text = g->model()->headerData(c, Qt::Horizontal).toString();
        // A column with an empty header, like the first events column, needs no width.
        if (text.isEmpty()) continue;
        // With a margin of 3, a sort mark of 8 and text 50 pixels wide, a section must be at least
        // 50 + 6 + 8 = 64 wide.
        EXPECT_GE(h->sectionSize(c), fm.horizontalAdvance(text) + 2 * margin + mark) << u8(text);
    }
}

}  // namespace korvex::test
