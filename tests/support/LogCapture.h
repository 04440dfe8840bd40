#pragma once

// Captures the system log lines written while it lives (and keeps them off
// standard error). take() waits until every line logged before it was written.

#include <mutex>
#include <string>
#include <vector>

namespace sorvel::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines captured so far, and forgets them.
    std::vector<std::string> take();
    // How many captured lines contain `fragment` (forgets nothing).
    size_t count(const std::string& fragment);

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

} // namespace sorvel::test
