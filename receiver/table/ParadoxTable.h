#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// A small reader of Paradox data files (.DB), enough to import the legacy module table: the
// header of versions 3 to 12, the data block chain in table order, and the field types alpha,
// date, short, long, currency, number, logical, time and autoincrement as text. Other types read
// as an empty text. The primary index (.PX) is not needed: the block chain holds the records in
// key order.
class ParadoxTable {
  public:
    struct Field {
        std::string name;
        std::uint8_t type = 0;
        std::uint8_t size = 0;
    };

    // Field type bytes.
    static constexpr std::uint8_t kAlpha = 0x01;
    static constexpr std::uint8_t kDate = 0x02;
    static constexpr std::uint8_t kShort = 0x03;
    static constexpr std::uint8_t kLong = 0x04;
    static constexpr std::uint8_t kCurrency = 0x05;
    static constexpr std::uint8_t kNumber = 0x06;
    static constexpr std::uint8_t kLogical = 0x09;
    static constexpr std::uint8_t kTime = 0x14;
    static constexpr std::uint8_t kAutoInc = 0x16;

    // Reads a whole table. False, with error() telling why, when the file cannot be read or is not
    // a readable Paradox data file; records in damaged blocks are skipped.
    bool open(const std::string& path);
    // The same from the bytes of a file.
    bool parse(std::string_view bytes);

    const std::string& error() const { return error_; }
    int version() const { return version_; }  // the header's version byte (3, 4, ..., 12)
    const std::vector<Field>& fields() const { return fields_; }
    // Position of a field by name, compared without regard to ASCII case; -1 when absent.
    int fieldIndex(std::string_view name) const;
    std::size_t rowCount() const { return rows_.size(); }
    // A field of a row as text; empty for a null value.
    const std::string& text(std::size_t row, std::size_t field) const;
    // Whether the field of a row is null.
    bool isNull(std::size_t row, std::size_t field) const;

    // Decoding of one field value from its bytes (nullopt for a null value).
    static std::optional<std::string> fieldText(std::uint8_t type, std::string_view bytes);

  private:
    std::string error_;
    int version_ = 0;
    std::vector<Field> fields_;
    std::vector<std::vector<std::optional<std::string>>> rows_;
};

}  // namespace korvex
