/*
 * Keeps one process-wide save-file chooser, a modal platform dialog by default, which callers may
 * replace through the returned reference.
 */
#include "receiver/ui/Dialogs.h"

#include <QFileDialog>

namespace korvex::ui {

SaveFileChooser& saveFileChooser() {
    static SaveFileChooser chooser = [](QWidget* parent, const SaveFileRequest& r) {
        QFileDialog dlg(parent, r.caption);
        dlg.setAcceptMode(QFileDialog::AcceptSave);
        dlg.setNameFilter(r.filter);
        dlg.setDefaultSuffix(r.defaultSuffix);
        dlg.selectFile(r.fileName);
        // Cancelling, or accepting with no file selected, yields the empty string that callers
        // read as a cancel.
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return QString();
        return dlg.selectedFiles().first();
    };
    return chooser;
}

}  // namespace korvex::ui
