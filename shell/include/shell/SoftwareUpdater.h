#pragma once

// The software-update service: started once at the end of start-up, asked to
// check when the user chooses "Check for Software Updates...".
//
// Called on: the main thread.

namespace sorvel {

class SoftwareUpdater {
public:
    virtual ~SoftwareUpdater() = default;
    virtual void start() = 0;
    virtual void checkForUpdatesByUser() = 0;
};

} // namespace sorvel
