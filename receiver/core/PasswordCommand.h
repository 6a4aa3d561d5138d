#pragma once
// korvex --set-password: writes the receiver's protection password without the windows.

#include <string>

namespace korvex {

// Reads the protection password and writes it to `file` (SEG.CFG), readable by its owner only,
// keeping an operator password the file holds. From a terminal the password is typed twice
// without echo (prompts on `out`); otherwise it is the first line of `in`. An empty password,
// one longer than 15 bytes in Windows-1252, one with characters Windows-1252 lacks, or two
// typings that differ are refused and nothing is written. Run as root, the file gets the
// owner and group of its folder (the receiver's account). The exit code: 0 written, 1 not.
int RunSetPassword(int in, int out, const std::string& file);

}  // namespace korvex
