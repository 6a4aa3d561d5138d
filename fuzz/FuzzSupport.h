#pragma once
// Helpers of the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace korvex::fuzz {

// A private folder for the whole run (under /dev/shm when there is one), made the working
// directory on the first call; its path.
const std::string& workFolder();

// Stops the run with a message when a property does not hold (the fuzzer reports the input).
void check(bool holds, const char* what);

}  // namespace korvex::fuzz
