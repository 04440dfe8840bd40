#pragma once

// The platform's permission to capture audio, where the platform has one. On
// Linux there is none: the shell then starts without asking.
//
// Called on: the main thread; the request's answer may arrive on any thread.

#include <functional>

namespace sorvel {

class MicrophoneAuthorization {
public:
    enum class Status { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

    virtual ~MicrophoneAuthorization() = default;
    virtual Status authorizationStatus() = 0;
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

} // namespace sorvel
