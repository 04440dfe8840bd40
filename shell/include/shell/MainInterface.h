#pragma once

// The main interface: the main window with its toolbar and the views it
// switches between, built once at start-up. The Remotes, Incoming and
// Outgoing views hold their tables (the latter two in the panes of their
// split views); the service views are placeholders with the object names
// that the Halvek page fills in.
//
// View tags (the toolbar actions carry them as data): 0 General, 1 Remotes,
// 2 Incoming, 3 Outgoing, 5 Advanced, 7 Halvek, 9 Log.
//
// Ownership: `window` owns every widget here; the caller owns the window.
// Thread safety: main thread only.

#include "tables/IncomingTableInterface.h"
#include "tables/OutgoingTableInterface.h"
#include "tables/RemoteTableInterface.h"

#include <QList>
#include <memory>

class QAction;
class QProgressBar;
class QStackedWidget;
class QToolBar;
class QToolButton;
class QWidget;

namespace sorvel {

class GeneralView;
class KeyboardHandlerWindow;
class LogPane;
class SplitView;

struct MainInterface {
    // Each view's size as designed, its natural size (a QSize property).
    static constexpr const char* kDesignedSizeProperty = "designedSize";

    enum Tag { General = 0, Remotes = 1, Incoming = 2, Outgoing = 3, Advanced = 5, Halvek = 7, Log = 9 };

    static MainInterface load();

    std::unique_ptr<KeyboardHandlerWindow> window;
    QToolBar* toolbar = nullptr;
    QList<QAction*> toolbarItems;     // in toolbar order, each with its tag as data
    QAction* logButton = nullptr;
    QAction* toolbarHalvek = nullptr;
    QWidget* flexibleSpace = nullptr;
    QProgressBar* initializationProgress = nullptr;
    QAction* initializationProgressItem = nullptr;   // shows the indicator in the toolbar
    // The status menu in the window, for desktops without a tray; the
    // delegate gives it the menu and shows it while no tray is there.
    QToolButton* statusMenuButton = nullptr;
    QAction* statusMenuButtonItem = nullptr;   // shows the button in the toolbar
    QStackedWidget* contentView = nullptr;

    GeneralView* generalView = nullptr;
    QWidget* remoteView = nullptr;
    RemoteTableInterface remoteTables;   // the widgets of remoteView
    QWidget* sourceView = nullptr;
    IncomingTableInterface incomingTables;   // the widgets of sourceView's panes
    QWidget* destinationView = nullptr;
    OutgoingTableInterface outgoingTables;   // the widgets of destinationView's panes
    QWidget* advancedView = nullptr;
    QWidget* halvekView = nullptr;
    QWidget* logView = nullptr;
    LogPane* logTextView = nullptr;

    SplitView* outgoingSplitView = nullptr;
    SplitView* incomingSplitView = nullptr;
    SplitView* incomingSplitMatrixView = nullptr;
};

} // namespace sorvel
