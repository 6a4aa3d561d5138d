#pragma once
// A receiver program (korvex --headless) on a folder of its own, for the registration tool's
// tests: its sync port, module port and relay port on loopback, its protection password set.
// Kept apart from the tests so that they see only the tool's headers (both programs name their
// settings header Configuracao.h).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/receiver/ReceiverProcess.h"
#include "tests/support/TempDir.h"

namespace korvex::test {

struct TableRow {
    std::string id;
    int timeout = 0;
    std::string password = "0000";
};

class LiveReceiver {
  public:
    // Writes the settings, SEG.CFG (with `password` when not empty) and the module table.
    explicit LiveReceiver(const std::vector<TableRow>& rows = {},
                          const std::string& password = "segredo");
    ~LiveReceiver();

    bool start();
    int stop();
    void kill9();
    std::string log() const;
    std::string tableFile() const;

    const std::filesystem::path& dir() const { return dir_.path(); }
    int syncPort = 0, modulePort = 0, relayPort = 0;

  private:
    TempDir dir_;
    std::unique_ptr<ReceiverProcess> proc_;
};

}  // namespace korvex::test
