/*
 * Collects log lines through an observer that stores them under a mutex until a test takes or
 * counts them.
 */
#include "support/LogCapture.h"

#include "platform/SystemLog.h"

#include <utility>

namespace sorvel::test {

LogCapture::LogCapture()
{
    // Keeps lines logged earlier out of the capture.
    platform::flushLog();
    platform::setLogToStandardError(false);
    platform::setLogObserver([this](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
}

LogCapture::~LogCapture()
{
    platform::flushLog();
    platform::setLogObserver({});
    platform::setLogToStandardError(true);
}

std::vector<std::string> LogCapture::take()
{
    // Flushed before locking, because the observer needs the same mutex to store pending lines.
    platform::flushLog();
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
}

size_t LogCapture::count(const std::string& fragment)
{
    platform::flushLog();
    std::lock_guard lock(mutex);
    size_t found = 0;
    for (const auto& line : lines)
        if (line.find(fragment) != std::string::npos)
            ++found;
    return found;
}

} // namespace sorvel::test
