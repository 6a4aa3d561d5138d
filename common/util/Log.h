#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/util/Contained.h"

namespace korvex {

// How much a line matters. The values are the syslog priorities the journal files them under
// (journalctl -p err shows Error and worse).
enum class Severity : int { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// The part of the receiver a line comes from (a label of the line count metric).
enum class Area : int {
    Receiver,  // start, stop, the one-second duties
    Engine,    // the engine binding and what the engine reports
    Intake,    // module events taken in, the control list
    Output,    // the monitoring line, the event buffer, the daily event log
    Table,     // the module table and its file
    Settings,  // Configuracao.ini, SEG.CFG
    Sync,      // the sync service and clients
    Service,   // metrics endpoint, service manager
};
inline constexpr int kAreaCount = 8;

const char* areaName(Area area);           // "receptor", "motor", ...
const char* severityName(Severity level);  // "err", "warning", "notice", "info"

// One line said by the program: Windows-1252 text, one line (no line breaks).
struct LogEntry {
    Severity severity = Severity::Info;
    Area area = Area::Receiver;
    std::string text;
};

// The one way the receiver says things. Every line goes to the message log when one is
// installed (the receiver object installs its own: the window's memo, standard error
// headless), else straight to standard error; every line is counted by severity and area.
class Log {
  public:
    using Sink = std::function<void(const LogEntry&)>;

    static void write(Severity severity, Area area, std::string text);
    static void error(Area area, std::string text) {
        write(Severity::Error, area, std::move(text));
    }
    static void warning(Area area, std::string text) {
        write(Severity::Warning, area, std::move(text));
    }
    static void notice(Area area, std::string text) {
        write(Severity::Notice, area, std::move(text));
    }
    static void info(Area area, std::string text) { write(Severity::Info, area, std::move(text)); }

    // Installs the message log of `owner` (the latest installed one takes every line). A sink
    // is not called any more once removeSink returns; removing a sink that was replaced since
    // does nothing. Any thread.
    static void setSink(const void* owner, Sink sink);
    static void removeSink(const void* owner);

    // Inside a catch block at a boundary (a callback, a thread's pass, a step of a stop): says
    // as an error that `what` ended early, and the exception's reason.
    static void failed(Area area, const std::string& what);

    // Counts a line that the caller puts in a message log of its own.
    static void tally(Severity severity, Area area);

    // Lines said so far with this severity and area.
    static std::uint64_t count(Severity severity, Area area);

    // Writes one line to standard error, UTF-8, in one write(2): "<3>text" when standard error
    // is the journal's stream (JOURNAL_STREAM names it; the journal stamps the time itself),
    // else "YYYY-MM-DD hh:mm:ss text". Line breaks inside the text become blanks.
    static void toStderr(Severity severity, const std::string& cp1252);
    // Whether standard error is connected to the journal (read once).
    static bool stderrIsJournal();
};

// Inside a catch block: the reason of the exception in flight (its what(), or "erro
// desconhecido" for one that is not a std::exception).
std::string currentExceptionText();

// Runs one step at a boundary: what it raises is said (Log::failed) and goes no further. True
// when the step returned. A thread's forced unwind goes on.
template <typename F>
bool containedSaying(Area area, const std::string& what, F&& f) {
    return contained(std::forward<F>(f), [&] { Log::failed(area, what); });
}

// Installs a message log for the life of its owner (a member declared after what the sink uses).
class LogSinkScope {
  public:
    LogSinkScope(const void* owner, Log::Sink sink) : owner_(owner) {
        Log::setSink(owner, std::move(sink));
    }
    ~LogSinkScope() { Log::removeSink(owner_); }
    LogSinkScope(const LogSinkScope&) = delete;
    LogSinkScope& operator=(const LogSinkScope&) = delete;

  private:
    const void* owner_;
};

}  // namespace korvex
