#pragma once

// Alerts of the shell: a modal question (quit) and sheets on the main window
// (engine failures, microphone access, the service pages). Buttons are
// numbered from 0 in the order given; the completion gets the number of the
// button that ended the alert, or -1 when it was closed otherwise. An
// accessory view (a field or a list the sheet asks for) is shown below the
// informative text; the presenter takes ownership of it and keeps it alive
// until the completion has returned. The alert record (Alert) is shared with
// the service pages.
//
// Called on: the main thread.

#include "servicepages/Alert.h"

#include <functional>

class QWidget;

namespace sorvel {

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Runs the alert and returns the button pressed.
    virtual int runModal(const Alert& alert) = 0;
    // Shows the alert on `window` and returns; `completion` runs when it ends.
    virtual void beginSheet(QWidget* window, const Alert& alert, std::function<void(int button)> completion) = 0;
};

// The alerts of the window system (message boxes).
class MessageBoxAlertPresenter final : public AlertPresenter {
public:
    int runModal(const Alert& alert) override;
    void beginSheet(QWidget* window, const Alert& alert, std::function<void(int button)> completion) override;
};

} // namespace sorvel
