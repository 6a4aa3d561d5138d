#pragma once

#include <string>
#include <string_view>

namespace korvex {

// Text below the windows is Windows-1252 bytes; these convert at the edges (windows, terminals).
std::string cp1252ToUtf8(std::string_view cp1252);
// Characters that Windows-1252 cannot hold become '?'. Malformed UTF-8 bytes become '?'.
std::string utf8ToCp1252(std::string_view utf8);

}  // namespace korvex
