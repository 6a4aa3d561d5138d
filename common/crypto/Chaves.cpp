/*
 * Supplies one process-wide set of keys: built-in values, each replaceable by a hex entry in a
 * settings file. lerChaves starts from the built-in set and parses only five known names from the
 * file; a missing file is silent, while an unreadable file or a malformed value keeps the built-in
 * value and adds a message. The shared set loads lazily from chaves.ini in the working directory
 * on the first chaves() call, and carregarChaves replaces it from another path.
 */
#include "common/crypto/Chaves.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/settings/LineScanner.h"
#include "common/util/Files.h"

namespace korvex::crypto {
namespace {

// Turns a literal of exactly 2N hex digits into N bytes at compile time. Letters of either case
// map by setting bit 0x20, so "B7" gives 0xB7. Nothing is validated, so it suits literals only.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> fromHex(const char (&hex)[2 * N + 1]) {
    std::array<std::uint8_t, N> out{};
    auto nib = [](char c) -> std::uint8_t {
        return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    };
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<std::uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
    return out;
}

// Skips spaces and tabs anywhere, then requires exactly 2N hex digits. Every check runs before the
// first write, so when it returns false, out still holds its previous value.
template <std::size_t N>
bool parseHex(std::string_view text, std::array<std::uint8_t, N>& out) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        digits.push_back(c);
    }
    if (digits.size() != 2 * N) return false;
    for (char c : digits)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
    return true;
}

const settings::ScannerRules& chavesRules() {
    static const settings::ScannerRules rules{512, 511, 512, false, {"[chaves]"}};
    return rules;
}

// Initialized once on first use, which C++ makes thread-safe for function-local statics; the load
// messages are printed only then.
Chaves& current() {
    static Chaves keys = [] {
        std::string messages;
        Chaves k = lerChaves("chaves.ini", messages);
        if (!messages.empty()) std::cerr << messages;
        return k;
    }();
    return keys;
}

}  // namespace

Chaves chavesPadrao() {
    Chaves k;
    k.modulo = fromHex<16>("48ad66ec1c16ba66785ba1f0dceb771f");
    k.modulo256 = fromHex<32>("c608fa02534270e26f4c5fad279036cc8b4c5e00c329df296e1c9e0a01962787");
    k.moduloiv = fromHex<16>("6de3080aaef3695d6a232ee1f2f2436a");
    k.farlink = fromHex<16>("c8348fb53789313cd8ab580296a305a3");
    k.sincronismo = fromHex<16>("525de410b6d4b0db9f3dbe4ed1f33290");
    return k;
}

Chaves lerChaves(const std::string& path, std::string& messages) {
    Chaves k = chavesPadrao();
    std::string text;
    if (!readWholeFile(path, text)) {
        // A missing file is not reported; the built-in keys are returned unchanged.
        if (errno != ENOENT)
            messages += "chaves: cannot read " + path + " (" + std::strerror(errno) +
                        "); using the built-in keys\n";
        return k;
    }
    std::vector<std::string> lines = settings::splitLines(text);
    // The expected digit count comes from the field size: 32 for a 16-byte key, 64 for modulo256.
    auto take = [&](std::string_view name, std::string_view value, auto& field) {
        if (!parseHex(value, field))
            messages += "chaves: " + path + ": value of '" + std::string(name) + "' is not " +
                        std::to_string(field.size() * 2) + " hex digits; using the built-in key\n";
    };
    settings::scanLines(
        lines, chavesRules(),
        [&](std::string_view, std::string_view key, std::string_view value, std::size_t) {
            // Names match exactly and are case-sensitive. Other keys are ignored, and a name given
            // twice ends with its last valid value.
            if (key == "modulo")
                take(key, value, k.modulo);
            else if (key == "modulo256")
                take(key, value, k.modulo256);
            else if (key == "moduloiv")
                take(key, value, k.moduloiv);
            else if (key == "farlink")
                take(key, value, k.farlink);
            else if (key == "sincronismo")
                take(key, value, k.sincronismo);
        });
    return k;
}

const Chaves& chaves() {
    return current();
}

void carregarChaves(const std::string& path) {
    std::string messages;
    Chaves k = lerChaves(path, messages);
    if (!messages.empty()) std::cerr << messages;
    // The whole set is replaced, so a path that does not exist restores the built-in keys.
    current() = k;
}

}  // namespace korvex::crypto
