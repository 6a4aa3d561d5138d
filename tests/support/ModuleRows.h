/*
 * Builds the XML text of a module table from rows, one KORVEX element per row.
 */
#pragma once
// Rows of a module table (Database/modulos.xml) written by a test.

#include <string>
#include <vector>

namespace korvex::test {

struct ModuleRow {
    std::string id;
    int status = 0;
    std::string password = "1234";
    int timeout = 0;
};

inline std::string moduleTable(const std::vector<ModuleRow>& rows) {
    std::string xml;
    for (const auto& r : rows) {
        // Rows are concatenated with no enclosing root element; no rows gives an empty text.
        xml += "<KORVEX>\n    <ID_ZEPT>" + r.id + "</ID_ZEPT>\n    <STATUS>" +
               std::to_string(r.status) + "</STATUS>\n    <PASSWORD>" + r.password +
               "</PASSWORD>\n    <TIMEOUT>" + std::to_string(r.timeout) + "</TIMEOUT>\n</KORVEX>\n";
    }
    return xml;
}

}  // namespace korvex::test
