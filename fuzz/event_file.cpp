// The event-file loader: an event folder holding files of any content (the input, split at
// "\n--\n" into several files) loads, and every loaded event can be delivered.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/util/Files.h"
#include "fuzz/FuzzSupport.h"
#include "receiver/output/EventBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    korvex::fuzz::workFolder();
    const std::string folder = korvex::EventBuffer::FolderOf("fuzz");
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);

    std::string_view rest(reinterpret_cast<const char*>(data), size);
    int files = 0;
    for (;;) {
        auto cut = rest.find("\n--\n");
        std::string_view part = rest.substr(0, cut);
        // The first line of a part names its file (numbers, odd names, temporary names alike).
        auto nl = part.find('\n');
        std::string name(part.substr(0, std::min<std::size_t>(nl, 40)));
        for (char& c : name)
            if (c == '/' || c == '\0') c = '_';
        if (name.empty() || name == "." || name == "..") name = std::to_string(files) + ".eve";
        korvex::writeFileAtomic(folder + "/" + name,
                                nl == std::string_view::npos ? "" : part.substr(nl + 1));
        ++files;
        if (cut == std::string_view::npos || files > 64) break;
        rest.remove_prefix(cut + 4);
    }

    korvex::EventBuffer buffer("fuzz", korvex::Durability::None);
    std::size_t delivered = 0;
    while (auto e = buffer.NextPending()) {
        buffer.MarkDelivered(*e);
        korvex::fuzz::check(++delivered <= static_cast<std::size_t>(files),
                            "no more events than files");
    }
    korvex::fuzz::check(!buffer.NextPending(), "every event delivered");
    return 0;
}
