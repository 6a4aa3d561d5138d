#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace korvex::crypto {

// The fixed secrets shared with the modules' firmware and the other programs.
// They come from the optional file "chaves.ini" of the working folder (section [chaves],
// keys modulo, modulo256, moduloiv, farlink, sincronismo, values in hex); a key that is
// missing or malformed keeps its built-in default.
struct Chaves {
    std::array<std::uint8_t, 16> modulo{};       // module link key (mode 1), default cipher key
    std::array<std::uint8_t, 32> modulo256{};    // module link long key (mode 2)
    std::array<std::uint8_t, 16> moduloiv{};     // initial chaining value (mode 2)
    std::array<std::uint8_t, 16> farlink{};      // relay key
    std::array<std::uint8_t, 16> sincronismo{};  // sync link key
};

// The built-in defaults.
Chaves chavesPadrao();

// The keys in force: loaded from "chaves.ini" of the working folder on first use.
const Chaves& chaves();

// Reads a keys file into `out` (starting from the defaults). Problems are appended to
// `messages` (one line each): an unreadable file, a malformed value. A missing file is no problem.
Chaves lerChaves(const std::string& path, std::string& messages);

// Replaces the keys in force with those of the file (messages go to standard error).
// For start-up and tests; call before any session uses the keys.
void carregarChaves(const std::string& path);

}  // namespace korvex::crypto
