// The korvex program with its windows (offscreen) as a real process: one window per folder,
// the orderly stop on SIGTERM, and headless without a display.
#include <QLocalSocket>

#include "receiver/ui/UiMain.h"
#include "tests/receiver/ReceiverProcess.h"
#include "tests/ui/UiFixture.h"

namespace korvex::test {
namespace {

using Mode = ReceiverProcess::Mode;

void freePorts(const std::filesystem::path& dir) {
    const int module = freeListenPort();
    int relay = freeListenPort();
    while (relay == module) relay = freeListenPort();
    editSettings(dir, [&](Configuracao& c) {
        c.servidor.Porta.set(std::to_string(module));
        c.servidor.FarlinkPort.set(std::to_string(relay));
        c.serial.Porta.set((dir / "linha").string());
    });
}

std::string eventFiles(const std::filesystem::path& dir) {
    std::string all;
    for (auto& e : std::filesystem::directory_iterator(dir / "Database/eventos"))
        if (e.path().extension() == ".eve") all += readFile(e.path());
    return all;
}

TEST(WindowsProgram, SecondStartBringsTheFirstForwardAndSigtermStopsInOrder) {
    TempDir dir;
    freePorts(dir.path());
    ReceiverProcess first(dir.path(), Mode::Windows);
    ASSERT_TRUE(first.start());
    const QString name = QString::fromStdString(ui::InstanceName(dir.str()));
    ASSERT_TRUE(waitUntil([&] {
        QLocalSocket s;
        s.connectToServer(name);
        return s.waitForConnected(200);
    })) << first.stderrText();

    ReceiverProcess second(dir.path(), Mode::Windows);
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.wait(), 0);
    EXPECT_NE(first.stderrText().find("brought to the front"), std::string::npos);

    EXPECT_EQ(first.stop(), 0);
    // The start and the stop events wait in the buffer for the monitoring line.
    const std::string events = eventFiles(dir.path());
    EXPECT_NE(events.find("1AA0"), std::string::npos);
    EXPECT_NE(events.find("1AA1"), std::string::npos);
}

TEST(WindowsProgram, WithoutADisplayItRunsHeadless) {
    TempDir dir;
    freePorts(dir.path());
    ReceiverProcess p(dir.path(), Mode::NoDisplay);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(waitUntil([&] {
        return p.stderrText().find("Servidor Ativado.") != std::string::npos;
    })) << p.stderrText();
    EXPECT_EQ(p.stop(), 0);
}

}  // namespace
}  // namespace korvex::test
