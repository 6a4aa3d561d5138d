#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace korvex::ui {

// The file-save dialog the windows use. Tests replace it with a function that answers at once
// (an empty answer: the operator cancelled).
struct SaveFileRequest {
    QString caption;
    QString fileName;       // suggested name
    QString filter;         // "Name (*.ext);;..."
    QString defaultSuffix;  // without the dot
};
using SaveFileChooser = std::function<QString(QWidget* parent, const SaveFileRequest&)>;

// The chooser in force (by default the platform's file dialog).
SaveFileChooser& saveFileChooser();

}  // namespace korvex::ui
