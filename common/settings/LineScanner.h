#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::settings {

// The rules of one flavour of the settings line scanner.
struct ScannerRules {
    std::size_t cutAbove;               // a line longer than this ...
    std::size_t cutTo;                  // ... is replaced by its first cutTo characters
    std::size_t lookLimit;              // the scanner looks at no more than this many characters
    bool valueEndsAtBlank;              // an unquoted value also ends at the first blank
    std::vector<std::string> sections;  // the known section headers, brackets included
};

// The receiver's settings file: 512/511, values run to "#", seven sections, and the optional
// "[metricas]", "[seguranca]" and "[cluster]" that the template does not hold.
const ScannerRules& receiverRules();
// The registration tool's settings file: 80/79, values end at a blank, no "[avisos]".
const ScannerRules& toolRules();

// One key found on a line.
struct ScannedKey {
    std::string_view key;
    std::string_view value;
};

// Splits a text into lines; CR, LF and CR LF all end a line. A last line without an end counts.
std::vector<std::string> splitLines(std::string_view text);
// Joins lines, each followed by CR LF.
std::string joinLines(const std::vector<std::string>& lines);

// Reads the key and value of one line (already cut). Returns false for comment and empty lines.
bool scanLine(std::string_view line, const ScannerRules& rules, ScannedKey& out);

// Walks the lines the way the reader does: cuts long lines in place, follows the section
// headers, and calls fn(section, key, value, lineIndex) for every key inside a known section.
// Keys outside a known section are not reported.
using KeyVisitor = std::function<void(std::string_view section, std::string_view key,
                                      std::string_view value, std::size_t lineIndex)>;
void scanLines(std::vector<std::string>& lines, const ScannerRules& rules, const KeyVisitor& fn);

// Conversions of values as the settings record stores them.
// Optionally signed decimal integer, leading blanks allowed, nothing after the digits,
// within 32 bits. False when the text is not such a number.
bool parseInteger(std::string_view text, int& out);
// True only for exactly "true".
bool parseFlag(std::string_view text);

}  // namespace korvex::settings
