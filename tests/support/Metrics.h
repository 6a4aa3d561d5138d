#pragma once
// The receiver's /metrics as the tests read it (the test needs cpp-httplib).

#include <httplib.h>

#include <cstdlib>
#include <string>

namespace korvex::test {

// The metrics text of the receiver serving them on 127.0.0.1:port; empty when it does not answer.
inline std::string scrapeMetrics(int port) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(5, 0);
    auto res = cli.Get("/metrics");
    return res && res->status == 200 ? res->body : std::string();
}

// The value of one sample (its name and labels as written) of a metrics text; -1 when absent.
inline double metricSample(const std::string& text, const std::string& name) {
    for (std::size_t p = text.find(name + " "); p != std::string::npos;
         p = text.find(name + " ", p + name.size())) {
        if (p == 0 || text[p - 1] == '\n')
            return std::strtod(text.c_str() + p + name.size() + 1, nullptr);
    }
    return -1;
}

// One sample read from the receiver at once.
inline double metric(int port, const std::string& name) {
    return metricSample(scrapeMetrics(port), name);
}

}  // namespace korvex::test
