#pragma once

#include <array>
#include <cstdint>

namespace korvex::engine {

// Rows of the engine's name tables: 20 bytes of NUL-terminated text each.
inline constexpr int kNameRowSize = 20;

// Panel models. A session starts at row 2 ("Desconhecido").
inline constexpr std::array<const char*, 5> kPanelModels = {"Caldernet", "Brava Bra-10",
                                                            "Desconhecido", "KX16Z", "Backup"};
inline constexpr int kPanelModelInitialRow = 2;

// Module types. A session starts at row 0; row 5 is the backup path.
inline constexpr std::array<const char*, 6> kModuleTypes = {
    "KORVEX plus", "KORVEX wireless", "KORVEX ethernet", "KORVEX light", "KX16Z", "Backup"};
inline constexpr int kModuleTypeBackupRow = 5;

// The 20-byte zero-padded row of a table (an out-of-range row gives 20 zero bytes).
std::array<std::uint8_t, kNameRowSize> panelModelRow(int row);
std::array<std::uint8_t, kNameRowSize> moduleTypeRow(int row);

}  // namespace korvex::engine
