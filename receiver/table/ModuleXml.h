#pragma once

#include <cstddef>
#include <string>

namespace tinyxml2 {
class XMLDocument;
}

namespace korvex {

// The bytes of the module table file for a document: every top-level node on its own line,
// four spaces of indentation per level, an element holding text on one line
// (<STATUS>0</STATUS>), text escaped as XML requires (a CR as "&#13;", so that it comes back
// as a CR), a byte-order mark only when the loaded file had one; text outside every element is
// left out. Every line ends with a line feed. sizeHint: the expected size, to reserve.
std::string printModuleDocument(const tinyxml2::XMLDocument& doc, std::size_t sizeHint = 0);

// Whether the bytes load as the table's loader loads a file (an empty file, or the byte-order
// mark alone, is an empty table).
bool loadsAsModuleDocument(const std::string& bytes);

}  // namespace korvex
