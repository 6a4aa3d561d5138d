#pragma once

#include <atomic>
#include <string>

#include "common/util/Log.h"

namespace korvex {

// Says in the message log, once, that a file the receiver keeps (a log, a counter) cannot be
// written, and once more when it can again, so that a log nobody can read is never a silent one.
// Any thread.
class WriteWatch {
  public:
    // `what`: the file's kind as the operator knows it ("Log de eventos").
    WriteWatch(Area area, std::string what) : area_(area), what_(std::move(what)) {}

    // The outcome of one write of `file`; `error` is the errno of a failed one (0: the file was
    // locked by another program).
    void Result(bool written, const std::string& file, int error);
    bool Failing() const { return failing_.load(); }

  private:
    Area area_;
    std::string what_;
    std::atomic<bool> failing_{false};
};

}  // namespace korvex
