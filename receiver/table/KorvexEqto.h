#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace korvex {

// One registered module as the module table keeps it.
struct KorvexEqto {
    std::string ID;           // module identifier, four upper-case hex digits ("00A1")
    std::int32_t STATUS = 0;  // 0 off line, 1 on line, 2 upload; other values kept as they are
    std::string PASSWORD = "0000";  // the module's password as stored
    std::int32_t TIMEOUT = 0;       // supervision time-out in seconds, 0 none
    std::string SERIAL;             // held in memory only, never read from or written to the file
};

// Records are shared: the table holds one reference per list slot, and every caller that got a
// record from the table holds another. A record removed or replaced in the table stays valid for
// as long as someone still holds it and is freed with its last holder.
using KorvexEqtoPtr = std::shared_ptr<KorvexEqto>;

}  // namespace korvex
