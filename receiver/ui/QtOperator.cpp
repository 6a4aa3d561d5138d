/*
 * Turns the core's operator calls into modal Qt boxes parented to the stored widget.
 */
#include "receiver/ui/QtOperator.h"

#include <QApplication>
#include <QMessageBox>

#include "receiver/ui/UiText.h"

namespace korvex::ui {

void QtOperator::MessageBox(const std::string& text, const std::string& caption) {
    // An empty caption falls back to the application's display name.
    QString title = caption.empty() ? QApplication::applicationDisplayName() : qs(caption);
    QMessageBox::information(parent_, title, qs(text));
}

// The safe-answer hint is ignored; only the Yes button returns true.
bool QtOperator::Ask(const std::string& text, bool) {
    return QMessageBox::question(parent_, QApplication::applicationDisplayName(), qs(text),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace korvex::ui
