/*
 * Turns entries of the panel-model and module-type tables into fixed, zero-padded 20-byte rows
 * through one shared template.
 */
#include "engine/NameTables.h"

#include <cstring>

namespace korvex::engine {

namespace {

// Copies at most 19 characters, so the last byte of every row stays zero and a longer name is cut.
template <std::size_t N>
std::array<std::uint8_t, kNameRowSize> rowOf(const std::array<const char*, N>& table, int row) {
    std::array<std::uint8_t, kNameRowSize> out{};
    if (row < 0 || static_cast<std::size_t>(row) >= N) return out;
    const char* text = table[static_cast<std::size_t>(row)];
    std::size_t n = std::strlen(text);
    if (n > kNameRowSize - 1) n = kNameRowSize - 1;
    std::memcpy(out.data(), text, n);
    return out;
}

}  // namespace

std::array<std::uint8_t, kNameRowSize> panelModelRow(int row) {
    return rowOf(kPanelModels, row);
}
std::array<std::uint8_t, kNameRowSize> moduleTypeRow(int row) {
    return rowOf(kModuleTypes, row);
}

}  // namespace korvex::engine
