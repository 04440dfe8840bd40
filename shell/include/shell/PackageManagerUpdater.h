#pragma once

// Updates on Linux come from the system's package manager: a check at the
// user's request tells the user so, with the running version, in a notice on
// the main window. The window is given once it exists (the updater is made
// before the application delegate that makes the window); until then the
// notice has no parent.
//
// Called on: the main thread.

#include "shell/SoftwareUpdater.h"

class QWidget;

namespace sorvel {

class AlertPresenter;

class PackageManagerUpdater final : public SoftwareUpdater {
public:
    explicit PackageManagerUpdater(AlertPresenter& alerts, QWidget* window = nullptr);
    void setWindow(QWidget* value) { window = value; }
    void start() override {}
    void checkForUpdatesByUser() override;

private:
    AlertPresenter& alerts;
    QWidget* window;
};

} // namespace sorvel
