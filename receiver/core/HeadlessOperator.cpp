#include "receiver/core/HeadlessOperator.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/util/Clock.h"
#include "common/util/Cp1252.h"

namespace korvex {

void HeadlessOperator::Line(const std::string& text) {
    LocalTime t = Clock::system().local();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    std::string flat;
    flat.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') continue;
        flat += c == '\n' ? ' ' : c;
    }
    std::string out = stamp + cp1252ToUtf8(flat) + "\n";
    // One write per line, so lines of several threads never mix.
    (void)!::write(STDERR_FILENO, out.data(), out.size());
}

void HeadlessOperator::MessageBox(const std::string& text, const std::string& caption) {
    Line(caption.empty() ? text : caption + ": " + text);
}

bool HeadlessOperator::Ask(const std::string& text, bool safeAnswer) {
    Line(text + (safeAnswer ? " [sim]" : " [n\xE3o]"));
    return safeAnswer;
}

void HeadlessOperator::ShowOnlineWarning(int online) {
    Line("Aviso: " + std::to_string(online) +
         " m\xF3"
         "dulos on line.");
}

}  // namespace korvex
