/*
 * Starts the receiver program for the registration tool's tests from rows given in the tool's
 * terms, converting each TableRow into a TestReceiver::Setup row with zero in its second field,
 * and reads the module table file back from the receiver's folder.
 */
#include "tests/registration/ReceiverSetup.h"

namespace korvex::test {

namespace {

TestReceiver::Setup setupOf(const std::vector<TableRow>& rows, const std::string& password) {
    TestReceiver::Setup s;
    for (const auto& r : rows) s.rows.push_back({r.id, 0, r.password, r.timeout});
    s.protectionPassword = password;
    return s;
}

}  // namespace

LiveReceiver::LiveReceiver(const std::vector<TableRow>& rows, const std::string& password)
    : TestReceiver(setupOf(rows, password)) {}

std::string LiveReceiver::tableFile() const {
    return readFile(dir() / "Database/modulos.xml");
}

}  // namespace korvex::test
