#pragma once

#include <string>

#include "common/util/Log.h"
#include "receiver/core/Operator.h"

namespace korvex {

// The operator of an unattended receiver: every text goes to standard error as one UTF-8 line
// (with a time stamp, or with its priority when the journal takes standard error); questions
// take their safe answer.
class HeadlessOperator final : public Operator {
  public:
    void MessageBox(const std::string& text, const std::string& caption) override;
    bool Ask(const std::string& text, bool safeAnswer) override;
    void ShowOnlineWarning(int online) override;

    // Writes one line (Windows-1252) to standard error.
    static void Line(const std::string& text, Severity severity = Severity::Info);
};

}  // namespace korvex
