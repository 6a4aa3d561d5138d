#pragma once

#include <string>

#include "receiver/core/Operator.h"

class QWidget;

namespace korvex::ui {

// The operator in front of the windows: message boxes and questions as modal boxes. The
// on-line warning is the main window's own window, so it is not shown here.
class QtOperator final : public Operator {
  public:
    explicit QtOperator(QWidget* parent = nullptr) : parent_(parent) {}
    void SetParent(QWidget* parent) { parent_ = parent; }
    void MessageBox(const std::string& text, const std::string& caption) override;
    bool Ask(const std::string& text, bool safeAnswer) override;
    void ShowOnlineWarning(int) override {}

  private:
    QWidget* parent_;
};

}  // namespace korvex::ui
