/*
 * Turns each Operator call into a line passed to Log::toStderr.
 */
#include "receiver/core/HeadlessOperator.h"

namespace korvex {

void HeadlessOperator::Line(const std::string& text, Severity severity) {
    Log::toStderr(severity, text);
}

void HeadlessOperator::MessageBox(const std::string& text, const std::string& caption) {
    // A non-empty caption goes in front of the text; every box is logged as an error.
    Line(caption.empty() ? text : caption + ": " + text, Severity::Error);
}

bool HeadlessOperator::Ask(const std::string& text, bool safeAnswer) {
    // The safe answer is shown after the question and is returned without waiting for input.
    Line(text + (safeAnswer ? " [sim]" : " [n\xE3o]"));
    return safeAnswer;
}

void HeadlessOperator::ShowOnlineWarning(int online) {
    Line("Aviso: " + std::to_string(online) +
         " m\xF3"
         "dulos on line.");
}

}  // namespace korvex
