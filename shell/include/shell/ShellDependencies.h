#pragma once

// What the application delegate is given by the composition root: the stores,
// the engine and service factories, the table controllers and the platform
// services it uses. Tests hand in fakes. Pointers are not owned and must
// outlive the delegate; absent (null or empty) services are skipped as the
// delegate's rules say.

#include "platform/Clock.h"
#include "platform/NetworkInterfaces.h"
#include "platform/UserDefaults.h"

#include <QUrl>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {

class AlertPresenter;
class AudioDelegateProtocol;
class AudioDeviceQuery;
class EngineControl;
class HalvekServices;
class IncomingTableControl;
class LoginItems;
class MicrophoneAuthorization;
class OutgoingTableControl;
class RemoteTableControl;
class SoftwareUpdater;

struct ShellDependencies {
    platform::UserDefaults* defaults = nullptr;           // required
    const platform::Clock* clock = &platform::MonotonicClock::shared();

    // Makes the engine with its delegate (at the end of start-up).
    std::function<std::unique_ptr<EngineControl>(AudioDelegateProtocol& delegate)> makeEngine;
    // Makes the service clients (deferred start-up step).
    std::function<std::unique_ptr<HalvekServices>()> makeServices;

    AudioDeviceQuery* audioDevices = nullptr;
    std::function<std::vector<platform::NetworkInterface>()> listNetworkInterfaces;
    LoginItems* loginItems = nullptr;
    AlertPresenter* alerts = nullptr;                     // required
    SoftwareUpdater* updater = nullptr;
    MicrophoneAuthorization* microphone = nullptr;        // none on Linux

    IncomingTableControl* incomingTable = nullptr;
    OutgoingTableControl* outgoingTable = nullptr;
    RemoteTableControl* remoteTable = nullptr;

    // Whether the desktop shows status items; empty: ask the window system.
    // Without one the main window keeps its taskbar entry whatever the
    // setting says, so the user can always reach it.
    std::function<bool()> statusItemAvailable;
    // Ends the process's event loop (the platform's termination).
    std::function<void()> terminate;
    // Opens a URL with the desktop's default handler; false when none took it.
    std::function<bool(const QUrl&)> openUrl;
};

} // namespace sorvel
