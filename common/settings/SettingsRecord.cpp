/*
 * Keeps a settings file as an image of lines and ties keys to shared fields through KeyBinding
 * records made by the bind helpers. carregar fills the image from disk or writes the template;
 * lerCampos resets every bound field to its absent value, then stores each value the scanner
 * reports for a bound section and key, noting values it cannot convert. salvar rebuilds the image
 * from the template, brings back kept sections and hand-written known keys, adds keys that are set
 * but missing, rewrites each bound key's line with the field's current value and writes the file.
 * Fields change only through SafeText or atomics, so other threads read whole values.
 */
#include "common/settings/SettingsRecord.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "common/util/Files.h"

namespace korvex::settings {

// Only the text pointer and absentText are filled; the number and flag members keep their defaults
// and are read only in the other switch cases.
KeyBinding bindText(const char* section, const char* key, SafeText& field, const char* absent) {
    KeyBinding k;
    k.section = section;
    k.key = key;
    k.type = KeyType::Text;
    k.text = &field;
    k.absentText = absent;
    return k;
}

// When `invalid` is empty, a bad number leaves what the field held: the absent value from the
// reset in lerCampos, or the value an earlier line for the same key stored.
KeyBinding bindInteger(const char* section, const char* key, std::atomic<int>& field, int absent,
                       std::optional<int> invalid) {
    KeyBinding k;
    k.section = section;
    k.key = key;
    k.type = KeyType::Integer;
    k.number = &field;
    k.absentNumber = absent;
    k.invalidNumber = invalid;
    return k;
}

// No absent value is taken: absentFlag keeps its default false, so a flag key missing from the
// file reads as false.
KeyBinding bindFlag(const char* section, const char* key, std::atomic<bool>& field) {
    KeyBinding k;
    k.section = section;
    k.key = key;
    k.type = KeyType::Flag;
    k.flag = &field;
    return k;
}

// Stores into an atomic<int> like an integer, but any text converts (its first character), so
// there is no invalid value.
KeyBinding bindCharacter(const char* section, const char* key, std::atomic<int>& field,
                         int absent) {
    KeyBinding k;
    k.section = section;
    k.key = key;
    k.type = KeyType::Character;
    k.number = &field;
    k.absentNumber = absent;
    return k;
}

SettingsRecord::SettingsRecord(std::string fileName, const ScannerRules& rules,
                               std::vector<std::string> templateLines)
    : fileName_(std::move(fileName)), rules_(rules), template_(std::move(templateLines)) {}

// Fields are not touched here; lerCampos reads them from the image. When the file can't be read,
// the template is written at once, and a write failure escapes as std::system_error from escrever.
void SettingsRecord::carregar() {
    std::string text;
    if (readWholeFile(fileName_, text))
        lines_ = splitLines(text);
    else
        gravarPadrao();
}

// Linear search where the first match wins: if keys_ holds one section and key twice, the second
// binding is never used.
const KeyBinding* SettingsRecord::find(std::string_view section, std::string_view key) const {
    for (const auto& k : keys_)
        if (k.key == key && k.section == section) return &k;
    return nullptr;
}

void SettingsRecord::notUnderstood(std::string_view section, std::string_view key,
                                   std::string_view value, const std::string& instead) {
    // The value as written, short and on one line.
    std::string shown;
    // Control bytes become '?' so the note stays on one line, and only the first 40 bytes are
    // shown: a 50-byte value gives its first 40 bytes followed by "...".
    for (char c : value.substr(0, 40)) shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    if (value.size() > 40) shown += "...";
    notUnderstood_.push_back(fileName_ + " " + std::string(section) + " " + std::string(key) +
                             "=\"" + shown + "\": " + instead);
}

void SettingsRecord::lerCampos() {
    // Notes describe only the latest read.
    notUnderstood_.clear();
    bool anyKnown = false;
    // Every field is reset first, so a key missing from the file gets its absent value and not the
    // one from a previous read.
    for (auto& k : keys_) {
        switch (k.type) {
            case KeyType::Text:
                k.text->set(k.absentText);
                break;
            case KeyType::Integer:
            case KeyType::Character:
                k.number->store(k.absentNumber);
                break;
            case KeyType::Flag:
                k.flag->store(k.absentFlag);
                break;
        }
    }
    // scanLines cuts over-long lines of lines_ in place, so the image itself can change here; a
    // section and key without a binding are skipped.
    scanLines(lines_, rules_,
              [this, &anyKnown](std::string_view section, std::string_view key,
                                std::string_view value, std::size_t) {
                  const KeyBinding* k = find(section, key);
                  if (!k) return;
                  // Set for any bound key, even one whose value is then not understood.
                  anyKnown = true;
                  switch (k->type) {
                      case KeyType::Text:
                          k->text->set(std::string(value));
                          break;
                      case KeyType::Integer: {
                          int v = 0;
                          if (parseInteger(value, v)) {
                              k->number->store(v);
                          } else {
                              // The note reports the value loaded after this store. For example,
                              // "12a" with invalid 0 leaves 0 in the field and the note says 0;
                              // with no invalid value it reports the value kept.
                              if (k->invalidNumber) k->number->store(*k->invalidNumber);
                              notUnderstood(section, key, value,
                                            "n\xE3o \xE9 um n\xFAmero; usado " +
                                                std::to_string(k->number->load()) + ".");
                          }
                          break;
                      }
                      case KeyType::Flag:
                          // parseFlag gives true only for "true", so any other text stores false;
                          // only texts other than "false" are noted.
                          k->flag->store(parseFlag(value));
                          if (value != "true" && value != "false")
                              notUnderstood(section, key, value,
                                            "n\xE3o \xE9 \"true\" nem \"false\"; lido como false.");
                          break;
                      case KeyType::Character:
                          // An empty value gives 0. The signed char cast turns a byte above 0x7F
                          // negative (0xE9 becomes -23); salvar casts back to char, which writes
                          // the same byte.
                          k->number->store(value.empty() ? 0 : static_cast<signed char>(value[0]));
                          break;
                  }
              });
    // An empty image gives no note: the note is only for a file that has lines but no bound key.
    if (!anyKnown && !lines_.empty())
        notUnderstood_.push_back(fileName_ +
                                 ": nenhuma chave conhecida; usados os valores padr\xE3o.");
}

void SettingsRecord::escrever() {
    // When this throws, lines_ already holds whatever the caller put there; only the file is left
    // as it was.
    if (!writeFileAtomic(fileName_, joinLines(lines_), Durability::DataSync))
        throw std::system_error(errno, std::generic_category(), "cannot write " + fileName_);
}

void SettingsRecord::gravarPadrao() {
    // Field values are not reset; a later salvar writes them into this template.
    lines_ = template_;
    escrever();
}

// Collects each kept section from its header line up to the next header or the closing comment.
// The header itself is included, because inside is set before the line is tested.
std::vector<std::string> SettingsRecord::keptLines() const {
    std::vector<std::string> kept;
    if (keptSections_.empty()) return kept;
    bool inside = false;
    for (const std::string& line : lines_) {
        ScannedKey k;
        bool hasKey = scanLine(line, rules_, k);
        // Any header ends the current run; the run restarts only if the header is one of
        // keptSections_.
        if (hasKey && !k.key.empty() && k.key[0] == '[') {
            inside = false;
            for (const auto& s : keptSections_)
                if (k.key == s) inside = true;
        } else if (line.rfind("#End of File", 0) == 0) {
            inside = false;
        }
        if (inside) kept.push_back(line);
    }
    // A blank line closes the last kept run so the template line that follows is not joined to it.
    if (!kept.empty() && !kept.back().empty()) kept.emplace_back();
    return kept;
}

namespace {
// A text as it goes behind its key's "=": as it stands, unless the reader would then take
// less than the whole text (a "#" starts a comment, blanks and "=" right after the key are
// skipped, a blank may end a value); then between double quotes, which the reader removes.
// A text that begins with a double quote is written as it stands (the dialog stores some
// values quoted), and one holding a double quote cannot be quoted.
std::string textAsWritten(const std::string& text, const settings::ScannerRules& rules) {
    // For example, "a#b" becomes "\"a#b\""; "a b" is quoted under rules whose values end at a
    // blank and left as it is otherwise.
    if (text.empty() || text[0] == '"' || text.find('"') != std::string::npos) return text;
    const bool cut = text.find('#') != std::string::npos || text[0] == ' ' || text[0] == '=' ||
                     (rules.valueEndsAtBlank && text.find(' ') != std::string::npos);
    return cut ? '"' + text + '"' : text;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> SettingsRecord::extraKeyLines() const {
    std::set<std::pair<std::string, std::string>> inTemplate;
    // A copy, because scanLines cuts lines in place and this method is const.
    std::vector<std::string> image = template_;
    scanLines(image, rules_,
              [&](std::string_view section, std::string_view key, std::string_view, std::size_t) {
                  inTemplate.emplace(section, key);
              });
    std::vector<std::pair<std::string, std::string>> extra;
    std::set<std::pair<std::string, std::string>> seen;
    // The line stored for an extra key is taken from this copy, after any cut.
    image = lines_;
    scanLines(
        image, rules_,
        [&](std::string_view section, std::string_view key, std::string_view, std::size_t index) {
            const std::pair<std::string, std::string> id{section, key};
            // Only bound keys absent from the template are kept, and `seen` keeps only the first
            // line of a key written twice.
            if (!find(section, key) || inTemplate.count(id) || !seen.insert(id).second) return;
            for (const auto& s : keptSections_)
                if (section == s) return;  // the whole section is kept already
            extra.emplace_back(section, image[index]);
        });
    return extra;
}

namespace {

// Whether a field holds something else than what an absent key gives.
bool isSet(const KeyBinding& k) {
    switch (k.type) {
        case KeyType::Text:
            // A field set to exactly its absent value counts as not set, so addSetKeys does not
            // add it.
            return k.text->get() != k.absentText;
        case KeyType::Integer:
        case KeyType::Character:
            return k.number->load() != k.absentNumber;
        case KeyType::Flag:
            return k.flag->load() != k.absentFlag;
    }
    return false;
}

// Known keys the image lacks whose value is set: added after their section's header, the
// section before the closing comment when the image has none. Optional settings (those the
// template leaves out) thus reach the file once they are set, and only then.
void addSetKeys(std::vector<std::string>& lines, const std::vector<KeyBinding>& keys,
                const ScannerRules& rules) {
    std::set<std::pair<std::string, std::string>> present;
    scanLines(lines, rules,
              [&](std::string_view section, std::string_view key, std::string_view, std::size_t) {
                  present.emplace(section, key);
              });
    // Section by section, in the order of the bindings.
    std::vector<std::pair<std::string, std::vector<std::string>>> missing;
    for (const auto& k : keys) {
        // Keys already in the image (from the template, a kept section or an extra line) are never
        // added twice.
        if (present.count({k.section, k.key}) || !isSet(k)) continue;
        auto it = std::find_if(missing.begin(), missing.end(),
                               [&](const auto& m) { return m.first == k.section; });
        if (it == missing.end()) it = missing.insert(missing.end(), {k.section, {}});
        it->second.push_back(k.key + "=");  // the value follows with the others
    }
    for (auto& [section, keyLines] : missing) {
        // The first line whose scanned key equals the header text; lines.size() means no header
        // was found.
        std::size_t header = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            ScannedKey k;
            if (scanLine(lines[i], rules, k) && k.key == section) {
                header = i;
                break;
            }
        }
        if (header < lines.size()) {
            // The missing keys go right after the header, in binding order.
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(header) + 1, keyLines.begin(),
                         keyLines.end());
            continue;
        }
        auto end = lines.end();
        // A new section goes before the closing comment when the last line starts with it, else at
        // the end; it is made of the header, its keys and a blank line.
        if (!lines.empty() && lines.back().rfind("#End of File", 0) == 0) --end;
        keyLines.insert(keyLines.begin(), section);
        keyLines.emplace_back();
        lines.insert(end, keyLines.begin(), keyLines.end());
    }
}

}  // namespace

void SettingsRecord::salvar() {
    // Both readings of the file must happen before lines_ is replaced by the template just below.
    std::vector<std::string> kept = keptLines();
    const auto extra = extraKeyLines();
    lines_ = template_;
    if (!kept.empty()) {
        auto end = lines_.end();
        if (!lines_.empty() && lines_.back().rfind("#End of File", 0) == 0) --end;
        lines_.insert(end, kept.begin(), kept.end());
    }
    // Each right after its section's header, in the file's order.
    for (std::size_t e = extra.size(); e-- > 0;) {
        // Going backwards and inserting each line right after its header puts earlier lines first:
        // for extras A then B of one section, B goes in first, then A above it, giving header, A,
        // B. An extra whose header is not in the new image is not inserted.
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            ScannedKey k;
            if (scanLine(lines_[i], rules_, k) && k.key == extra[e].first) {
                lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(i) + 1, extra[e].second);
                break;
            }
        }
    }
    // Runs after the kept and extra lines are in, so it adds only keys found nowhere in the image.
    addSetKeys(lines_, keys_, rules_);
    // Changes are gathered and applied after the scan, so lines_ is not modified while scanLines
    // walks it.
    std::vector<std::pair<std::size_t, std::string>> replaced;
    scanLines(
        lines_, rules_,
        [&](std::string_view section, std::string_view key, std::string_view, std::size_t index) {
            const KeyBinding* k = find(section, key);
            if (!k) return;
            std::string value;
            switch (k->type) {
                case KeyType::Text:
                    value = textAsWritten(k->text->get(), rules_);
                    break;
                case KeyType::Integer:
                    value = std::to_string(k->number->load());
                    break;
                case KeyType::Flag:
                    value = k->flag->load() ? "true" : "false";
                    break;
                case KeyType::Character: {
                    int c = k->number->load();
                    // A zero character writes an empty value, which lerCampos reads back as 0.
                    if (c != 0) value.push_back(static_cast<char>(c));
                    break;
                }
            }
            // The whole line is rewritten from the binding's key, so every occurrence of a key
            // gets the current value and anything after the old value is dropped.
            replaced.emplace_back(index, k->key + "=" + value);
        });
    for (auto& [index, line] : replaced) lines_[index] = std::move(line);
    escrever();
}

}  // namespace korvex::settings
