/*
 * Starts a program with pipes on its standard input and output, then talks to it in lines.
 * Commands go out through send() on the test's thread, while a reader thread cuts the program's
 * output into lines and appends them to one list. That list, the end flag and the condition
 * variable are shared under one mutex, and the waiting and counting methods look at the list by
 * index. Lines are not removed, so an index stays valid and can mark where a later search begins.
 */
#include "support/CommandProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace sorvel::test {

CommandProcess::CommandProcess(std::vector<std::string> arguments, const std::string& readyPrefix,
                               double readySeconds)
{
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the original pipe ends out of the child; the duplicates made below on
    // standard input and output lack the flag and survive. Without it the child would hold the
    // write end of its own input and see no end of file there.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    const int result = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    // The parent must drop its copy of the write end, or read() in the reader thread would not
    // report end of file after the child exits.
    close(fromChild[1]);
    if (result != 0)
        throw std::runtime_error("cannot start " + arguments[0]);
    input = toChild[1];
    reader = std::thread([this, fd = fromChild[0]] { readLoop(fd); });
    if (!waitForLine([&](const std::string& line) { return line.rfind(readyPrefix, 0) == 0; }, readySeconds))
        throw std::runtime_error(arguments[0] + " did not start");
}

CommandProcess::~CommandProcess()
{
    // A process stopped by pause(true) could not read the quit command, so it is resumed first.
    pause(false);
    send("quit");
    close(input);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reader.join();
}

void CommandProcess::readLoop(int fd)
{
    // Holds an unfinished line between reads: "rea" followed by "dy\nok\n" gives the lines "ready"
    // and "ok".
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t length = read(fd, buffer, sizeof buffer);
        if (length <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(length));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex);
            output.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            changed.notify_all();
        }
    }
    close(fd);
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
}

void CommandProcess::send(const std::string& command)
{
    const std::string line = command + "\n";
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = write(input, line.data() + written, line.size() - written);
        if (n <= 0)
            return;
        written += static_cast<size_t>(n);
    }
}

std::optional<size_t> CommandProcess::waitForLine(const std::function<bool(const std::string&)>& match,
                                                  double timeoutSeconds, size_t from)
{
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    size_t next = from;
    for (;;) {
        for (; next < output.size(); ++next)
            if (match(output[next]))
                return next;
        if (ended || changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            // New lines may have arrived between the timeout and getting the lock back, so the
            // rest is checked once more. `match` runs with the mutex held and must not call this
            // object's locking methods.
            for (; next < output.size(); ++next)
                if (match(output[next]))
                    return next;
            return std::nullopt;
        }
    }
}

std::optional<std::string> CommandProcess::ask(const std::string& command, const std::string& replyPrefix,
                                               double timeoutSeconds)
{
    // Taken before sending, so an older line with the same prefix is not mistaken for the reply
    // and a quick reply is not missed.
    const size_t from = lineCount();
    send(command);
    const auto index = waitForLine([&](const std::string& line) { return line.rfind(replyPrefix, 0) == 0; },
                                   timeoutSeconds, from);
    if (!index)
        return std::nullopt;
    std::lock_guard lock(mutex);
    return output[*index];
}

std::vector<std::string> CommandProcess::lines(size_t from) const
{
    std::lock_guard lock(mutex);
    return from < output.size() ? std::vector<std::string>(output.begin() + static_cast<std::ptrdiff_t>(from), output.end())
                                : std::vector<std::string> {};
}

size_t CommandProcess::lineCount() const
{
    std::lock_guard lock(mutex);
    return output.size();
}

size_t CommandProcess::countLines(const std::function<bool(const std::string&)>& match, size_t from) const
{
    std::lock_guard lock(mutex);
    size_t count = 0;
    for (size_t i = from; i < output.size(); ++i)
        count += match(output[i]);
    return count;
}

void CommandProcess::pause(bool paused)
{
    // With the initial pid of -1, kill() would signal every process the user may signal.
    if (child > 0)
        kill(child, paused ? SIGSTOP : SIGCONT);
}

bool CommandProcess::running() const
{
    return child > 0 && kill(child, 0) == 0;
}

} // namespace sorvel::test
