#pragma once
// One way for every program to read its options (CLI11): --help prints the options on standard
// output and ends with 0; a bad option or value prints the program's name, what was wrong (the
// option and the value) and a pointer to --help on standard error, in the program's language,
// and ends with the program's usage exit code.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

namespace korvex::cli {

// The language of a program's help and errors: the receiver's command line is in English, the
// tools (korvex-cadastro, korvex-modsim, korvex-monsim, korvex-relay) speak Portuguese, as the
// operators' windows do.
enum class Language { English, Portuguese };

namespace detail {

inline std::string after(const std::string& text, const std::string& marker) {
    auto p = text.find(marker);
    return p == std::string::npos ? std::string() : text.substr(p + marker.size());
}
inline std::string before(const std::string& text, const std::string& marker) {
    auto p = text.find(marker);
    return p == std::string::npos ? text : text.substr(0, p);
}

// CLI11's reasons, said in Portuguese. The checks of the Portuguese programs give their own
// texts (ValidationError carries them after the option's name).
inline std::string portuguese(const CLI::ParseError& e) {
    const std::string what = e.what();
    auto starts = [&](const char* p) { return what.rfind(p, 0) == 0; };
    auto has = [&](const char* p) { return what.find(p) != std::string::npos; };
    if (starts("The following argument"))
        return "argumento inesperado: " + after(what, "expected: ");
    if (has(" is required")) return "falta " + before(what, " is required");
    if (has("arguments to "))
        return "falta o valor de " + before(after(what, "arguments to "), ",");
    if (has(" required ") && has(" missing")) return "falta o valor de " + before(what, ":");
    if (has(" excludes "))
        return before(what, " excludes ") + " e " + after(what, " excludes ") +
               " n\xC3\xA3o v\xC3\xA3o juntos";
    if (has(" requires "))
        return before(what, " requires ") + " precisa de " + after(what, " requires ");
    if (starts("The value "))
        return after(what, " for ") + ": valor inv\xC3\xA1lido \"" +
               before(after(what, "The value "), " is not") + "\"";
    if (starts("Could not convert: ")) return "valor inv\xC3\xA1lido: " + after(what, "convert: ");
    return what;
}

}  // namespace detail

// -1: go on; otherwise the exit code to end with.
inline int parse(CLI::App& app, int argc, char** argv, int usageExit,
                 Language language = Language::Portuguese) {
    if (language == Language::Portuguese) {
        // The help's own words too.
        app.set_help_flag("-h,--help", "mostra esta ajuda e sai");
        auto f = app.get_formatter();
        for (auto [en, pt] : {std::pair{"Usage", "Uso"},
                              {"Options",
                               "Op\xC3\xA7\xC3\xB5"
                               "es"},
                              {"Positionals", "Argumentos"},
                              {"REQUIRED", "obrigat\xC3\xB3rio"},
                              {"TEXT", "TEXTO"},
                              {"INT", "N\xC3\x9A" "MERO"},
                              {"UINT", "N\xC3\x9A" "MERO"},
                              {"FLOAT", "N\xC3\x9A" "MERO"},
                              {"Excludes", "Exclui"},
                              {"Needs", "Precisa de"}})
            f->label(en, pt);
    }
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        if (language == Language::English) {
            std::cerr << app.get_name() << ": " << e.what() << "\n"
                      << "Use --help to see the options.\n";
        } else {
            std::cerr << app.get_name() << ": " << detail::portuguese(e) << "\n"
                      << "Use --help para ver as op\xC3\xA7\xC3\xB5"
                         "es.\n";
        }
        return usageExit;
    }
}

// A bad value found after the options were read, said as parse says a bad option.
inline int usageError(const CLI::App& app, const std::string& reason, int usageExit,
                      Language language = Language::Portuguese) {
    std::cerr << app.get_name() << ": " << reason << "\n"
              << (language == Language::English ? "Use --help to see the options.\n"
                                                : "Use --help para ver as op\xC3\xA7\xC3\xB5"
                                                  "es.\n");
    return usageExit;
}

// Checks in Portuguese that name the value. Whole decimal numbers from `low` to `high`.
inline std::function<std::string(const std::string&)> number(long low, long high) {
    return [low, high](const std::string& v) -> std::string {
        char* end = nullptr;
        errno = 0;
        long n = v.empty() ? 0 : std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || errno != 0 || n < low || n > high)
            return "\"" + v + "\" n\xC3\xA3o \xC3\xA9 um n\xC3\xBAmero de " + std::to_string(low) +
                   " a " + std::to_string(high);
        return {};
    };
}

// A module identifier: one to four hexadecimal digits.
inline std::string hexIdProblem(const std::string& v) {
    if (v.empty() || v.size() > 4 ||
        v.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return "\"" + v + "\" n\xC3\xA3o \xC3\xA9 um ID (1 a 4 d\xC3\xADgitos hexadecimais)";
    return {};
}

}  // namespace korvex::cli
