// The legacy Paradox table reader over any bytes.
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "receiver/table/ParadoxTable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvex::ParadoxTable table;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // A refused parse must leave the table empty, so no rows or fields of a partial read survive.
    if (!table.parse(bytes)) {
        korvex::fuzz::check(table.rowCount() == 0 && table.fields().empty(),
                            "a refused table keeps no rows");
        return 0;
    }
    // Rows times fields must stay within the input size, which also bounds the loop below.
    korvex::fuzz::check(table.rowCount() * table.fields().size() <= size,
                        "no more values than the file has bytes");
    std::size_t total = 0;
    // Every cell's text is read once; the total only keeps those reads in use.
    for (std::size_t r = 0; r < table.rowCount(); ++r)
        for (std::size_t f = 0; f < table.fields().size(); ++f) total += table.text(r, f).size();
    (void)table.fieldIndex("ID_ZEPT");
    (void)total;
    return 0;
}
