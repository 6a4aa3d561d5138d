/*
 * Reads and rewrites settings text that is organised in bracketed sections. splitLines breaks the
 * text on CR, LF or CRLF, and joinLines puts it back together with CRLF after every line.
 * scanLines cuts overlong lines in place and splits each line into a key and a value with
 * scanLine. It follows the current section through the known headers of a rule set and calls the
 * visitor with the section, the key, the value and the line's index. There are two rule sets: one
 * with ten sections and one with six sections and smaller limits. parseInteger and parseFlag read
 * values.
 */
#include "common/settings/LineScanner.h"

#include <charconv>
#include <limits>

namespace korvex::settings {

const ScannerRules& receiverRules() {
    static const ScannerRules rules{
        512,
        511,
        512,
        false,
        {"[servidor]", "[serial]", "[sincronismo]", "[licenca]", "[avancado]", "[arquivolog]",
         "[avisos]", "[metricas]", "[seguranca]", "[cluster]"}};
    return rules;
}

const ScannerRules& toolRules() {
    static const ScannerRules rules{
        80,
        79,
        80,
        true,
        {"[servidor]", "[serial]", "[sincronismo]", "[licenca]", "[avancado]", "[arquivolog]"}};
    return rules;
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            // A CRLF pair ends a single line. For example, "a\r\nb\n" gives {"a","b"} and "a\r\rb"
            // gives {"a","","b"}.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            ++i;
            start = i;
        } else {
            ++i;
        }
    }
    // A final line without a terminator is kept, while a trailing terminator adds no empty line.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::size_t total = 0;
    for (const auto& l : lines) total += l.size() + 2;
    std::string out;
    out.reserve(total);
    for (const auto& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

bool scanLine(std::string_view line, const ScannerRules& rules, ScannedKey& out) {
    if (line.size() > rules.lookLimit) line = line.substr(0, rules.lookLimit);
    // Only a '#' in the first column makes the whole line a comment.
    if (line.empty() || line[0] == '#') return false;
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t keyStart = i;
    while (i < line.size() && line[i] != '=' && line[i] != ' ' && line[i] != '#') ++i;
    out.key = line.substr(keyStart, i - keyStart);
    while (i < line.size() && (line[i] == ' ' || line[i] == '=')) ++i;
    std::string_view rest = line.substr(i);
    if (!rest.empty() && rest[0] == '"') {
        auto close = rest.find('"', 1);
        if (close != std::string_view::npos)
            out.value = rest.substr(1, close - 1);
        else
            out.value = rest;  // no closing quote: to the end of the line, quote included
        return true;
    }
    std::size_t end = rest.find('#');
    if (rules.valueEndsAtBlank) {
        std::size_t blank = rest.find(' ');
        // npos is the largest value, so this comparison also works when there is no '#'. For
        // example, "port = 80 # x" gives "80 " when values do not end at blanks and "80" when they
        // do.
        if (blank < end) end = blank;
    }
    out.value = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
    return true;
}

void scanLines(std::vector<std::string>& lines, const ScannerRules& rules, const KeyVisitor& fn) {
    std::string section;  // empty: no known section
    for (std::size_t n = 0; n < lines.size(); ++n) {
        // The lines are cut in the caller's vector, so a later joinLines writes out the shortened
        // lines.
        if (lines[n].size() > rules.cutAbove) lines[n].resize(rules.cutTo);
        ScannedKey k;
        if (!scanLine(lines[n], rules, k)) continue;
        bool header = false;
        for (const auto& s : rules.sections) {
            if (k.key == s) {
                section = s;
                header = true;
                break;
            }
        }
        if (header) continue;
        // An unknown header such as "[outro]" leaves no section set, so its keys are skipped until
        // a known header appears.
        if (!k.key.empty() && k.key[0] == '[' && k.key.find('[', 1) == std::string_view::npos) {
            section.clear();
            continue;
        }
        // The line's index lets the visitor find and rewrite that line.
        if (!section.empty() && !k.key.empty()) fn(section, k.key, k.value, n);
    }
}

bool parseInteger(std::string_view text, int& out) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    text = text.substr(i);
    // from_chars rejects a leading '+', so the sign is removed here first and "+-5" is refused.
    // Trailing blanks make the parse fail.
    if (!text.empty() && text[0] == '+') {
        text = text.substr(1);
        if (!text.empty() && text[0] == '-') return false;
    }
    if (text.empty()) return false;
    long long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return false;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(v);
    return true;
}

bool parseFlag(std::string_view text) {
    // Only the exact text "true" counts; "True" and "1" give false.
    return text == "true";
}

}  // namespace korvex::settings
