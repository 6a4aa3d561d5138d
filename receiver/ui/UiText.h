#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace korvex::ui {

// Below the windows text is Windows-1252; these convert at the windows' edge.
QString qs(std::string_view cp1252);
std::string cp(const QString& text);

// A file of the folder Imagens: in the working directory (the receiver's folder) when it is
// there, else beside the program, where the build installs them.
QString imageFile(const QString& name);

}  // namespace korvex::ui
