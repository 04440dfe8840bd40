#pragma once

// Activity assertion: asks the system not to put the machine to sleep or idle
// it while the station runs.
//
// On Linux the assertion is a systemd-logind "idle:sleep" block inhibitor,
// taken where logind runs (systemd-inhibit is present and /run/systemd/system
// exists) and held by a helper process that lives as long as this process: it
// waits on a pipe that only this process holds open, so the inhibitor goes
// away with the process however it ends. Elsewhere nothing is taken.
//
// Thread safety: callable from any non-real-time thread.

#include <string>

namespace sorvel::platform {

// Takes the assertion once per process with `reason`; later calls do nothing.
// Returns whether an assertion is held.
bool beginActivityAssertion(const std::string& reason);

} // namespace sorvel::platform
