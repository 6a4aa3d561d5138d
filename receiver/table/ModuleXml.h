#pragma once

#include <cstddef>
#include <string>

namespace tinyxml2 {
class XMLDocument;
}

namespace korvex {

// The bytes of the module table file for a document: every top-level node on its own line,
// four spaces of indentation per level, an element holding text on one line
// (<STATUS>0</STATUS>), text escaped as XML requires, a byte-order mark only when the loaded
// file had one. Every line ends with a line feed. sizeHint: the expected size, to reserve.
std::string printModuleDocument(const tinyxml2::XMLDocument& doc, std::size_t sizeHint = 0);

}  // namespace korvex
