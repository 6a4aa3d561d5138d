#pragma once

#include <string>

namespace korvex {

// What the receiver asks of the person in front of it. The windows show boxes; headless, the
// texts go to standard error and questions take their safe answer. Texts are Windows-1252.
class Operator {
  public:
    virtual ~Operator() = default;
    // A message box: text (line breaks inside) and caption.
    virtual void MessageBox(const std::string& text, const std::string& caption) = 0;
    // A yes/no question; `safeAnswer` is what an unattended receiver takes.
    virtual bool Ask(const std::string& text, bool safeAnswer) = 0;
    // The on-line warning (the count of modules on line reached the set limit).
    virtual void ShowOnlineWarning(int online) = 0;
};

}  // namespace korvex
