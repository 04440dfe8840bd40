/*
 * Reads a process's short name from the first line of its /proc comm entry, giving nothing on
 * failure.
 */
#include "platform/ProcessInfo.h"

#include <fstream>

namespace sorvel::platform {

std::optional<std::string> processNameForPid(pid_t pid)
{
    if (pid <= 0) return std::nullopt;
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!file || !std::getline(file, name) || name.empty()) return std::nullopt;
    return name;
}

} // namespace sorvel::platform
