#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvex::test {

// Builds Paradox data files (.DB) for the tests, laid out as Paradox writes them: the header of
// the given version byte, the field table with names, and data blocks chained by number.
struct PxField {
    std::string name;
    std::uint8_t type;  // 0x01 alpha, 0x03 short, 0x04 long, 0x06 number, 0x16 autoincrement
    std::uint8_t size;
};

// A value: text for alpha fields, an integer or a double for numeric ones; nullopt is null.
using PxValue = std::optional<std::variant<std::string, long long, double>>;

struct PxOptions {
    int version = 0x0C;       // header version byte: 3, 4 (3.5), 5..9 (4.x), 10/11 (5.x), 12 (7.x)
    int blockKb = 2;          // block size in kilobytes
    int recordsPerBlock = 0;  // 0: as many as fit
    bool reverseBlocks = false;  // store the blocks in the file in reverse order of the chain
    bool encrypted = false;
};

std::string buildParadoxTable(const std::vector<PxField>& fields,
                              const std::vector<std::vector<PxValue>>& rows,
                              const PxOptions& options = {});

}  // namespace korvex::test
