// modulos.xml: open any file, save it, open it again; the saved table loads with the same records,
// also after a deletion.
#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "common/util/Files.h"
#include "fuzz/FuzzSupport.h"
#include "receiver/table/TabelaKorvex.h"

namespace {

using Record = std::tuple<std::string, int, std::string, int>;

std::vector<Record> records(korvex::TabelaKorvex& t) {
    std::vector<Record> out;
    for (int i = 0; i < t.Count(); ++i) {
        auto r = t.ItemAt(i);
        out.emplace_back(r->ID, r->STATUS, r->PASSWORD, r->TIMEOUT);
    }
    // A new record is appended to the list; a reopened table is sorted.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    const std::string folder = korvex::fuzz::workFolder() + "/Database";
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    const std::string file = folder + "/modulos.xml";
    korvex::writeFileAtomic(file, std::string_view(reinterpret_cast<const char*>(data), size));

    std::vector<Record> first;
    {
        korvex::TabelaKorvex::InitStatics();
        korvex::TabelaKorvex t(file);
        first = records(t);
        // A change is saved: the first record stored again as it is, or a new one.
        if (t.Count() > 0) {
            t.StoreItem(t.ItemAt(0), 1);
        } else {
            auto r = std::make_shared<korvex::KorvexEqto>();
            r->ID = "00A1";
            t.StoreItem(r, 1);
            first = records(t);
        }
    }
    std::vector<Record> left;
    {
        korvex::TabelaKorvex::InitStatics();
        korvex::TabelaKorvex again(file);
        korvex::fuzz::check(records(again) == first, "a saved table loads with the same records");
        // A deletion is saved too: the module deleted does not come back.
        again.DeleteAt(0);
        left = records(again);
    }
    korvex::TabelaKorvex::InitStatics();
    korvex::TabelaKorvex last(file);
    korvex::fuzz::check(records(last) == left, "a table saved after a deletion loads the same");
    return 0;
}
