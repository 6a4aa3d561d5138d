#pragma once
// A receiver folder in a temporary directory for in-process tests: settings from the template,
// a module table written by the test, the working directory moved there.

#include <memory>
#include <string>
#include <vector>

#include "receiver/config/Configuracao.h"
#include "receiver/output/EventLogLine.h"
#include "receiver/output/SimReceiver.h"
#include "receiver/table/TabelaKorvex.h"
#include "tests/support/ModuleRows.h"
#include "tests/support/TempDir.h"

namespace korvex::test {

class ReceiverFolder {
  public:
    explicit ReceiverFolder(const std::vector<ModuleRow>& rows = {}) : cwd_(dir_.path()) {
        std::filesystem::create_directories(dir_ / "Database");
        writeFile(dir_ / "Database/modulos.xml", moduleTable(rows));
        TabelaKorvex::InitStatics();
    }
    const TempDir& dir() const { return dir_; }

  private:
    TempDir dir_;
    ScopedCwd cwd_;
};

// Account and code ("00A11AA6") of every event the output holds, in order.
inline std::vector<std::string> accountsAndCodes(SimReceiver& out) {
    std::vector<OneEvent> all;
    out.Buffer().Snapshot(all);
    std::vector<std::string> r;
    for (const auto& e : all)
        r.push_back(
            e.text.substr(eventlog::kAccountPos, eventlog::kAccountLen + eventlog::kCodeLen));
    return r;
}

}  // namespace korvex::test
