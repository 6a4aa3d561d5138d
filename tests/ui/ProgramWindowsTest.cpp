// The korvex program with its windows (offscreen) as a real process: one window per folder,
// the orderly stop on SIGTERM, and headless without a display.
#include <QLocalSocket>

#include "receiver/ui/UiMain.h"
#include "tests/support/ReceiverProcess.h"
#include "tests/ui/UiFixture.h"

namespace korvex::test {
namespace {

using Mode = ReceiverProcess::Mode;

// A receiver folder with ports of its own and the monitoring line on a file that is not there.
std::unique_ptr<TestReceiver> windowsReceiver(Mode mode) {
    TestReceiver::Setup setup;
    setup.mode = mode;
    auto r = std::make_unique<TestReceiver>(setup);
    r->editSettings([&](Configuracao& c) { c.serial.Porta.set((r->dir() / "linha").string()); });
    return r;
}

std::string eventFiles(const std::filesystem::path& dir) {
    std::string all;
    for (auto& e : std::filesystem::directory_iterator(dir / "Database/eventos"))
        if (e.path().extension() == ".eve") all += readFile(e.path());
    return all;
}

TEST(WindowsProgram, SecondStartBringsTheFirstForwardAndSigtermStopsInOrder) {
    auto receiver = windowsReceiver(Mode::Windows);
    TestReceiver& first = *receiver;
    ASSERT_TRUE(first.start());
    const QString name = QString::fromStdString(ui::InstanceName(first.folder().str()));
    ASSERT_TRUE(waitUntil([&] {
        QLocalSocket s;
        s.connectToServer(name);
        return s.waitForConnected(200);
    })) << first.stderrText();

    ReceiverProcess second(first.dir(), Mode::Windows);
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.wait(), 0);
    EXPECT_NE(first.stderrText().find("brought to the front"), std::string::npos);

    EXPECT_EQ(first.stop(), 0);
    // The start and the stop events wait in the buffer for the monitoring line.
    const std::string events = eventFiles(first.dir());
    EXPECT_NE(events.find("1AA0"), std::string::npos);
    EXPECT_NE(events.find("1AA1"), std::string::npos);
}

TEST(WindowsProgram, WithoutADisplayItRunsHeadless) {
    auto receiver = windowsReceiver(Mode::NoDisplay);
    TestReceiver& p = *receiver;
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.waitForLog("Servidor Ativado.", 1, std::chrono::seconds(15))) << p.stderrText();
    EXPECT_EQ(p.stop(), 0);
}

}  // namespace
}  // namespace korvex::test
