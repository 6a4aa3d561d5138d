#include "tests/registration/ReceiverSetup.h"

#include "receiver/config/Configuracao.h"
#include "receiver/config/SegCfg.h"
#include "tests/support/Loopback.h"

namespace korvex::test {

namespace fs = std::filesystem;

LiveReceiver::LiveReceiver(const std::vector<TableRow>& rows, const std::string& password) {
    syncPort = freeListenPort();
    do modulePort = freeListenPort();
    while (modulePort == syncPort);
    do relayPort = freeListenPort();
    while (relayPort == syncPort || relayPort == modulePort);
    fs::create_directories(dir() / "Database");
    std::string xml;
    for (const auto& r : rows)
        xml += "<KORVEX>\n    <ID_ZEPT>" + r.id + "</ID_ZEPT>\n    <STATUS>0</STATUS>\n" +
               "    <PASSWORD>" + r.password + "</PASSWORD>\n    <TIMEOUT>" +
               std::to_string(r.timeout) + "</TIMEOUT>\n</KORVEX>\n";
    writeFile(dir() / "Database/modulos.xml", xml);
    editSettings(dir(), [&](Configuracao& c) {
        c.sincronismo.Porta = std::to_string(syncPort);
        c.servidor.Porta = std::to_string(modulePort);
        c.servidor.FarlinkPort = std::to_string(relayPort);
    });
    if (!password.empty()) SegCfg((dir() / "SEG.CFG").string()).createProtectionPassword(password);
    proc_ = std::make_unique<ReceiverProcess>(dir());
}

LiveReceiver::~LiveReceiver() = default;

bool LiveReceiver::start() {
    return proc_->start();
}
int LiveReceiver::stop() {
    return proc_->stop();
}
void LiveReceiver::kill9() {
    proc_->kill9();
}
std::string LiveReceiver::log() const {
    return proc_->stderrText();
}
std::string LiveReceiver::tableFile() const {
    return readFile(dir() / "Database/modulos.xml");
}

}  // namespace korvex::test
