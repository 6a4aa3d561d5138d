#pragma once

#include <functional>
#include <string>

#include "receiver/core/ReceiverCore.h"

namespace korvex::ui {

struct WindowsOptions {
    bool folderLocked = false;   // false: another receiver holds this folder
    std::string versionServer;   // host[:port] of the new-version check; empty: none
    ReceiverCore::Options core;  // the receiver object's options (the sync service's factory)
    // Told the receiver object once it exists, and null before it goes.
    std::function<void(ReceiverCore*)> onReceiver;
};

// Runs the receiver with its windows in the working directory (its folder). When another
// receiver holds the folder, its window is brought to the front through a local socket named
// after the folder and this one ends (0), or ends with 1 when that receiver has no windows.
int RunWindows(int argc, char** argv, const WindowsOptions& options);

// The local socket name of a receiver folder.
std::string InstanceName(const std::string& folder);

}  // namespace korvex::ui
