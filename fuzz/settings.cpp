// The settings scanner and the settings record: read any file, save it, read it again; the
// second reading gives the same values, so a second save writes the same file.
#include <string>
#include <string_view>
#include <vector>

#include "common/settings/LineScanner.h"
#include "common/util/Files.h"
#include "fuzz/FuzzSupport.h"
#include "receiver/config/Configuracao.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The scanner alone, in both flavours.
    for (const auto* rules : {&settings::receiverRules(), &settings::toolRules()}) {
        auto lines = settings::splitLines(text);
        std::size_t seen = 0;
        settings::scanLines(lines, *rules,
                            [&](std::string_view, std::string_view k, std::string_view v,
                                std::size_t) { seen += k.size() + v.size(); });
        int n = 0;
        (void)settings::parseInteger(text.substr(0, 16), n);
    }

    const std::string file = fuzz::workFolder() + "/Configuracao.ini";
    writeFileAtomic(file, text);
    std::string saved;
    {
        Configuracao first(file);
        first.salvar();
        fuzz::check(readWholeFile(file, saved), "the saved file reads back");
    }
    Configuracao second(file);
    second.salvar();
    std::string again;
    fuzz::check(readWholeFile(file, again), "the saved file reads back");
    fuzz::check(again == saved, "a saved file reads back to the same values");
    return 0;
}
