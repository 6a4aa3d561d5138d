#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace korvex::ui {

// Below the windows text is Windows-1252; these convert at the windows' edge.
QString qs(std::string_view cp1252);
std::string cp(const QString& text);

}  // namespace korvex::ui
