/*
 * Reads the legacy Paradox module table Module_List from a folder into rows of text, and can
 * delete its two files. findFile locates each file, first by its exact name and then by a
 * case-insensitive scan of the folder; both read() and removeFiles() go through it. read() clears
 * rows_ and error_, stores its outcome in state_, and puts the reason for an unreadable table in
 * error_.
 */
#include "receiver/table/LegacyModuleList.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "receiver/table/ParadoxTable.h"

namespace korvex {

namespace {

// Folds only ASCII lower-case letters to upper case and compares all other bytes as they are;
// names of different length never match.
bool sameNameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

LegacyModuleList::LegacyModuleList(const std::string& folder)
    : folder_(folder.empty() ? "." : folder) {}

std::string LegacyModuleList::findFile(const std::string& name) const {
    std::error_code ec;
    std::filesystem::path exact = std::filesystem::path(folder_) / name;
    // The exact name is tried first, so the usual case needs no directory scan. Filesystem errors
    // go into ec, so a missing folder yields an empty result instead of an exception.
    if (std::filesystem::is_regular_file(exact, ec)) return exact.string();
    for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (sameNameNoCase(it->path().filename().string(), name) && it->is_regular_file(ec))
            return it->path().string();
    }
    return {};
}

LegacyModuleList::State LegacyModuleList::read() {
    rows_.clear();
    error_.clear();
    std::string db = findFile("Module_List.DB");
    // Each return in read() also stores the outcome in state_.
    if (db.empty()) return state_ = State::Absent;

    ParadoxTable table;
    if (!table.open(db)) {
        error_ = table.error();
        return state_ = State::Unreadable;
    }
    const char* names[4] = {"ID_ZEPT", "ESTADO", "PW_ZEPT", "DELAY"};
    int col[4];
    for (int i = 0; i < 4; ++i) {
        col[i] = table.fieldIndex(names[i]);
        // All four columns must be present; the first missing one is named in error_, and no rows
        // are kept.
        if (col[i] < 0) {
            error_ = std::string("no column ") + names[i];
            return state_ = State::Unreadable;
        }
    }
    rows_.reserve(table.rowCount());
    for (std::size_t r = 0; r < table.rowCount(); ++r) {
        auto at = [&](int i) { return table.text(r, static_cast<std::size_t>(col[i])); };
        rows_.push_back(Row{at(0), at(1), at(2), at(3)});
    }
    return state_ = State::Read;
}

void LegacyModuleList::removeFiles() {
    for (const char* name : {"Module_List.DB", "Module_List.PX"}) {
        std::string path = findFile(name);
        // Each file is removed under the name it was found with, whatever its case.
        if (!path.empty()) ::unlink(path.c_str());
    }
}

}  // namespace korvex
