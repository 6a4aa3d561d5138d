#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "common/settings/LineScanner.h"
#include "common/settings/SafeText.h"

namespace korvex::settings {

enum class KeyType { Text, Integer, Flag, Character };

// Binds one key of one section to a field of a settings record.
struct KeyBinding {
    std::string section;  // with brackets: "[servidor]"
    std::string key;
    KeyType type = KeyType::Text;
    SafeText* text = nullptr;            // Text
    std::atomic<int>* number = nullptr;  // Integer and Character
    std::atomic<bool>* flag = nullptr;   // Flag
    std::string absentText;
    int absentNumber = 0;
    bool absentFlag = false;
    std::optional<int> invalidNumber;  // empty: a bad value leaves the field unchanged
};

// Builders of bindings. For bindInteger, `invalid` is the value a bad number gives; an empty
// optional leaves the field unchanged.
KeyBinding bindText(const char* section, const char* key, SafeText& field, const char* absent);
KeyBinding bindInteger(const char* section, const char* key, std::atomic<int>& field, int absent,
                       std::optional<int> invalid);
KeyBinding bindFlag(const char* section, const char* key, std::atomic<bool>& field);
KeyBinding bindCharacter(const char* section, const char* key, std::atomic<int>& field, int absent);

// A settings file read by the line scanner and saved by regenerating a fixed template.
// The file image (its lines) is touched by one thread only (the one that owns the record);
// the fields may be read from any thread.
class SettingsRecord {
  public:
    SettingsRecord(std::string fileName, const ScannerRules& rules,
                   std::vector<std::string> templateLines);
    virtual ~SettingsRecord() = default;
    SettingsRecord(const SettingsRecord&) = delete;
    SettingsRecord& operator=(const SettingsRecord&) = delete;

    // Writes the record's current values to the file (template first, then the values).
    // Throws std::system_error when the file cannot be written; the record keeps its values.
    void salvar();
    // Replaces the file image with the template and writes it.
    // Throws std::system_error when the file cannot be written.
    void gravarPadrao();

    const std::vector<std::string>& linhas() const { return lines_; }
    // What the last read did not understand, one text per value (Windows-1252): the file, the
    // section, the key, the value as written and what is used instead. A file of which no key
    // is known gives one text of its own.
    const std::vector<std::string>& NotUnderstood() const { return notUnderstood_; }
    const std::vector<std::string>& modelo() const { return template_; }
    const std::string& arquivo() const { return fileName_; }

  protected:
    // Loads the file into the image, or writes the template when it cannot be loaded.
    void carregar();
    // Sets every field to its absent value, then reads the image.
    void lerCampos();
    // Notes a value the record's own checks do not understand (see NotUnderstood).
    void notUnderstood(std::string_view section, std::string_view key, std::string_view value,
                       const std::string& instead);

    std::vector<KeyBinding> keys_;
    // Sections that the template does not hold but a file may: salvar keeps such a section
    // where the file has one (its lines as written, its known keys with the current values),
    // placed before the template's closing comment; a file without one gets none.
    std::vector<std::string> keptSections_;

  private:
    void escrever();
    std::vector<std::string> keptLines() const;
    // Lines of the file with a known key that the template lacks in a section it has (an
    // optional setting written by hand, such as a disk reserve): salvar keeps them after their
    // section's header, with the current values. Pairs of section header and line.
    std::vector<std::pair<std::string, std::string>> extraKeyLines() const;
    const KeyBinding* find(std::string_view section, std::string_view key) const;

    std::string fileName_;
    const ScannerRules& rules_;
    std::vector<std::string> template_;
    std::vector<std::string> lines_;
    std::vector<std::string> notUnderstood_;
};

}  // namespace korvex::settings
