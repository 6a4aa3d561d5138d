#pragma once

#include <string>
#include <vector>

namespace korvex {

// One module record read out of a damaged table file: the four fields as text.
struct SalvagedRecord {
    std::string id, status, password, timeout;
};

// Every complete record a module table file still holds when it no longer loads as a whole
// (cut short, garbage appended, a broken element in the middle): each <KORVEX> element that is
// closed, parses on its own and has all four fields, in file order. A record whose identifier
// was taken before is passed over, as the loader does. `incomplete` counts the elements that
// were begun but could not be read.
std::vector<SalvagedRecord> salvageRecords(const std::string& bytes, int& incomplete);

// The newest periodic backup copy of the table under `backupRoot` (each backup is a folder of
// its own holding a file named `fileName`) that loads and holds at least one record; empty when
// there is none.
std::string newestBackupCopy(const std::string& backupRoot, const std::string& fileName);

}  // namespace korvex
