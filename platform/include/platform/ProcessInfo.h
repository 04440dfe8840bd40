#pragma once

// Information about other processes.
//
// Thread safety: safe from any non-real-time thread (reads /proc).

#include <optional>
#include <string>
#include <sys/types.h>

namespace sorvel::platform {

// The name of process `pid` (its command name, /proc/<pid>/comm), or nullopt
// when there is no such process or the name cannot be read or is empty.
std::optional<std::string> processNameForPid(pid_t pid);

} // namespace sorvel::platform
