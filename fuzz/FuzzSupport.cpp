/*
 * Gives the fuzz targets a scratch directory that lasts for the whole run and a property check
 * that stops the run.
 */
#include "fuzz/FuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace korvex::fuzz {

const std::string& workFolder() {
    // The lambda runs once, on the first call. mkdtemp fills in the XXXXXX of pattern in place,
    // which is why it gets the writable buffer.
    static const std::string folder = [] {
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/korvex-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        if (::chdir(pattern.c_str()) != 0) {
            std::perror("chdir");
            std::abort();
        }
        // Removed at the end of the run.
        static struct Remover {
            std::string path;
            // Runs at normal program exit. An abort skips static destructors, so a crashed run
            // leaves its folder behind.
            ~Remover() {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        } remover{pattern};
        return pattern;
    }();
    return folder;
}

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

}  // namespace korvex::fuzz
