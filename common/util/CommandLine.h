#pragma once
// One way for every program to read its options (CLI11): --help prints the options on standard
// output and ends with 0; a bad option prints the program's name, the reason and a pointer to
// --help on standard error and ends with the program's usage exit code.

#include <CLI/CLI.hpp>
#include <iostream>

namespace korvex::cli {

// -1: go on; otherwise the exit code to end with.
inline int parse(CLI::App& app, int argc, char** argv, int usageExit) {
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        std::cerr << app.get_name() << ": " << e.what() << "\n"
                  << "Use --help para ver as op\xC3\xA7\xC3\xB5"
                     "es.\n";
        return usageExit;
    }
}

}  // namespace korvex::cli
