#pragma once
// The receiver program (korvex --headless) for the registration tool's tests: the receiver
// fixture with the table rows in the tool's terms and the protection password set.

#include <string>
#include <vector>

#include "tests/support/ReceiverProcess.h"

namespace korvex::test {

struct TableRow {
    std::string id;
    int timeout = 0;
    std::string password = "0000";
};

class LiveReceiver : public TestReceiver {
  public:
    // The module table from the rows, SEG.CFG with `password` when not empty.
    explicit LiveReceiver(const std::vector<TableRow>& rows = {},
                          const std::string& password = "segredo");

    std::string log() const { return stderrText(); }
    std::string tableFile() const;
};

}  // namespace korvex::test
