#pragma once

#include <QString>
#include <QWidget>
#include <memory>

namespace korvex::ui {

// The start-up window: shown while the main window builds its services and the event buffer
// loads; no behaviour of its own.
std::unique_ptr<QWidget> makeStartupWin(const QString& caption);

}  // namespace korvex::ui
