#pragma once

// Updates on Linux come from the system's package manager: a check at the
// user's request tells the user so, with the running version.
//
// Called on: the main thread.

#include "shell/SoftwareUpdater.h"

class QWidget;

namespace sorvel {

class AlertPresenter;

class PackageManagerUpdater final : public SoftwareUpdater {
public:
    PackageManagerUpdater(AlertPresenter& alerts, QWidget* window);
    void start() override {}
    void checkForUpdatesByUser() override;

private:
    AlertPresenter& alerts;
    QWidget* window;
};

} // namespace sorvel
