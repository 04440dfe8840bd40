#pragma once

// Runs a tool of the tests in a process of its own and talks to it: commands
// on its standard input, one a line, its output lines collected by a reader
// thread. The tool says a line starting with a ready word once it has started
// and ends on "quit".
//
// Thread safety: one test thread drives a CommandProcess; the reader thread
// only appends lines.

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::test {

class CommandProcess {
public:
    // Starts `arguments[0]` with the rest as its arguments and the test's
    // environment, and waits up to `readySeconds` for a line starting with
    // `readyPrefix`; throws std::runtime_error when it cannot start or does
    // not get ready.
    CommandProcess(std::vector<std::string> arguments, const std::string& readyPrefix, double readySeconds = 20.0);
    // Sends "quit" and waits for the process; kills it (by its pid) when it
    // does not end within a few seconds.
    virtual ~CommandProcess();
    CommandProcess(const CommandProcess&) = delete;
    CommandProcess& operator=(const CommandProcess&) = delete;

    void send(const std::string& command);
    // Waits for the first line, from `from` on, that `match` accepts; returns its index.
    std::optional<size_t> waitForLine(const std::function<bool(const std::string&)>& match, double timeoutSeconds,
                                      size_t from = 0);
    // Sends a command and waits for the reply line that starts with `replyPrefix`.
    std::optional<std::string> ask(const std::string& command, const std::string& replyPrefix,
                                   double timeoutSeconds = 10.0);
    // A copy of every line so far; the lines from `from` on.
    std::vector<std::string> lines(size_t from = 0) const;
    size_t lineCount() const;
    size_t countLines(const std::function<bool(const std::string&)>& match, size_t from = 0) const;

    // Suspends or resumes the process (a peer that stops answering).
    void pause(bool paused);
    pid_t pid() const { return child; }
    bool running() const;

private:
    void readLoop(int fd);

    pid_t child = -1;
    int input = -1;
    std::thread reader;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> output;
    bool ended = false;
};

} // namespace sorvel::test
