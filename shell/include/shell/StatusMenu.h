#pragma once

// The status-bar (tray) menu, in its fixed order and groups:
// "About Sorvel", "Settings..." | "Documentation" | "Save configuration",
// "Restore configuration from file", "Restore configuration from Halvek" |
// "Check for Software Updates..." | "Check Port Forwarding/External Client
// Access..." | "Quit Sorvel". Each action's object name is its command plus
// "Action" ("aboutAction", "showWindowAction", ..., "killOurselfAction").
//
// Thread safety: main thread only.

#include <QMenu>

namespace sorvel {

struct StatusMenu {
    static std::unique_ptr<QMenu> build();

    // The action of a command ("about", "importConfig", ...) in a built menu.
    static QAction* action(const QMenu& menu, const char* command);
};

} // namespace sorvel
