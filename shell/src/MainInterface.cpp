/*
 * Builds the main window and its contents in one pass and returns the pointers to them in a
 * MainInterface. The toolbar and its items come first, then the seven views, with the table
 * interfaces loaded into panes made for them. Only then is the toolbar measured, each view widened
 * to fit it, and the views stacked as the window's central widget. That order matters: the
 * measuring needs the complete toolbar, and the designed size noted on a view has to be the
 * widened one.
 */
#include "shell/MainInterface.h"

#include "servicepages/ServiceImages.h"
#include "shell/GeneralView.h"
#include "shell/KeyboardHandlerWindow.h"
#include "shell/LogPane.h"
#include "shell/NamedImages.h"
#include "shell/ShellText.h"
#include "shell/SplitView.h"

#include <QAction>
#include <QProgressBar>
#include <QStackedWidget>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace sorvel {

namespace {

// The designed sizes of the views; the table views can grow from there. A
// table view's first size shows every column of its tables whole at the
// split views' first ratios, with the columns' first widths.
constexpr QSize kRemoteViewSize(920, 360);
constexpr QSize kSourceViewSize(1180, 460);
constexpr QSize kDestinationViewSize(980, 420);
constexpr QSize kAdvancedViewSize(480, 240);
constexpr QSize kHalvekViewSize(640, 480);
constexpr QSize kLogViewSize(680, 400);

// The view has no parent yet; the stacked widget at the end of load takes it over. The size given
// here is the starting point for the widening there.
QWidget* makeView(const char* objectName, QSize size)
{
    auto* view = new QWidget;
    view->setObjectName(objectName);
    view->resize(size);
    return view;
}

// The layout has no margins, so content reaches the pane's edges. load also relies on the layout
// being there when it adds the inner split view through layout().
QWidget* makePane(const char* objectName)
{
    auto* pane = new QWidget;
    pane->setObjectName(objectName);
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    return pane;
}

// The new layout installs itself on the view, so the view must not have one already. Adding the
// content makes it a child of the view, which then owns it.
void fillWith(QWidget* view, QWidget* content)
{
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(content);
}

} // namespace

MainInterface MainInterface::load()
{
    using ShellText::localized;
    MainInterface ui;
    ui.window = std::make_unique<KeyboardHandlerWindow>();
    ui.window->setWindowTitle(QStringLiteral("Sorvel"));

    ui.toolbar = new QToolBar(ui.window.get());
    ui.toolbar->setObjectName("toolbar");
    ui.toolbar->setMovable(false);
    ui.toolbar->setFloatable(false);
    ui.toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    ui.window->addToolBar(Qt::TopToolBarArea, ui.toolbar);

    struct Item {
        const char* objectName;
        const char* title;
        Tag tag;
    };
    // The order carries meaning: it sets the toolbar order and the shortcut digits, and
    // toolbarHalvek and logButton are picked below by their positions 5 and 6. An item inserted
    // before them shifts both.
    const Item items[] = {
        {"generalToolbarAction", "General", General},    {"remotesToolbarAction", "Remotes", Remotes},
        {"incomingToolbarAction", "Incoming", Incoming}, {"outgoingToolbarAction", "Outgoing", Outgoing},
        {"advancedToolbarAction", "Advanced", Advanced}, {"toolbarHalvek", "Halvek", Halvek},
        {"logButton", "Log", Log},
    };
    int number = 1;
    for (const Item& item : items) {
        QAction* action = ui.toolbar->addAction(localized(item.title));
        action->setObjectName(item.objectName);
        // The tag travels with the action as an int, so a handler can tell from the action alone
        // which item was triggered.
        action->setData(int(item.tag));
        // Ctrl+1..7 in toolbar order, and the buttons are in the Tab chain.
        action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_0 + number++)));
        // Reads the shortcut back, so it has to come after setShortcut. The first item's tip reads
        // like "General (Ctrl+1)".
        action->setToolTip(ShellText::format(QStringLiteral("%@ (%@)"),
                                             {action->text(), action->shortcut().toString(QKeySequence::NativeText)}));
        if (QWidget* button = ui.toolbar->widgetForAction(action))
            button->setFocusPolicy(Qt::StrongFocus);
        ui.toolbarItems.append(action);
    }
    ui.toolbarHalvek = ui.toolbarItems[5];
    ui.logButton = ui.toolbarItems[6];
    ui.logButton->setIcon(NamedImages::imageNamed("logNormal"));
    // The drawn icon does not carry its name, so the name is kept beside it as a property.
    ui.logButton->setProperty("imageName", QStringLiteral("logNormal"));
    // The Halvek page puts this image on its item again; it is there from the
    // start so that the views are sized for the toolbar as it will be.
    ServiceImages::show(ui.toolbarHalvek, QStringLiteral("halvek_tab"));
    ui.toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    // An empty widget that takes up the spare width, which pushes the widgets added after it to
    // the far end of the toolbar.
    ui.flexibleSpace = new QWidget(ui.toolbar);
    ui.flexibleSpace->setObjectName("flexibleSpace");
    ui.flexibleSpace->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    ui.toolbar->addWidget(ui.flexibleSpace);
    ui.initializationProgress = new QProgressBar(ui.toolbar);
    ui.initializationProgress->setObjectName("initializationProgress");
    // A range of 0 to 0 would make Qt show a busy indicator instead of a plain bar.
    ui.initializationProgress->setRange(0, 1);
    ui.initializationProgress->setMaximumWidth(80);
    ui.initializationProgress->setTextVisible(false);
    // For a widget placed in a toolbar, visibility is governed by the action that addWidget
    // returns, so that action is kept and hidden rather than the widget.
    ui.initializationProgressItem = ui.toolbar->addWidget(ui.initializationProgress);
    ui.initializationProgressItem->setVisible(false);
    ui.statusMenuButton = new QToolButton(ui.toolbar);
    ui.statusMenuButton->setObjectName("statusMenuButton");
    ui.statusMenuButton->setText(localized("Sorvel"));
    ui.statusMenuButton->setToolTip(localized("Sorvel"));
    ui.statusMenuButton->setIcon(NamedImages::imageNamed("statusIcon"));
    ui.statusMenuButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    ui.statusMenuButton->setPopupMode(QToolButton::InstantPopup);
    ui.statusMenuButtonItem = ui.toolbar->addWidget(ui.statusMenuButton);
    ui.statusMenuButtonItem->setVisible(false);

    ui.generalView = new GeneralView;
    ui.generalView->resize(ui.generalView->sizeHint());
    ui.remoteView = makeView("remoteView", kRemoteViewSize);
    ui.remoteTables = RemoteTableInterface::load(ui.remoteView);

    ui.sourceView = makeView("sourceView", kSourceViewSize);
    QWidget* incomingRightView = makePane("incomingRightView");
    // The incoming view nests two split views: the outer one has a left pane and a right pane, and
    // the right pane holds this inner one. That gives the three panes into which the incoming
    // tables are loaded below.
    ui.incomingSplitMatrixView = new SplitView(QStringLiteral("incomingSplitMatrixView"),
                                               makePane("incomingMatrixLeftView"), makePane("incomingMatrixRightView"));
    incomingRightView->layout()->addWidget(ui.incomingSplitMatrixView);
    ui.incomingSplitView =
        new SplitView(QStringLiteral("incomingSplitView"), makePane("incomingLeftView"), incomingRightView);
    fillWith(ui.sourceView, ui.incomingSplitView);
    ui.incomingTables = IncomingTableInterface::load(ui.incomingSplitView->leftView(),
                                                     ui.incomingSplitMatrixView->leftView(),
                                                     ui.incomingSplitMatrixView->rightView());

    ui.destinationView = makeView("destinationView", kDestinationViewSize);
    ui.outgoingSplitView =
        new SplitView(QStringLiteral("outgoingSplitView"), makePane("outgoingLeftView"), makePane("outgoingRightView"));
    fillWith(ui.destinationView, ui.outgoingSplitView);
    ui.outgoingTables =
        OutgoingTableInterface::load(ui.outgoingSplitView->leftView(), ui.outgoingSplitView->rightView());

    ui.advancedView = makeView("advancedView", kAdvancedViewSize);
    ui.halvekView = makeView("halvekView", kHalvekViewSize);
    ui.logView = makeView("logView", kLogViewSize);
    ui.logTextView = new LogPane;
    fillWith(ui.logView, ui.logTextView);

    // Every view is at least as wide as the toolbar, so that no toolbar item
    // is pushed into an overflow menu.
    ui.window->ensurePolished();
    // Adds up size hints, as the window has not been shown and the buttons have no final widths.
    // The polishing above comes first because style and font affect the hints. A button with a
    // hint of 90 and a spacing of 4 adds 94.
    int toolbarWidth = 0;
    for (QAction* item : ui.toolbarItems)
        if (QWidget* button = ui.toolbar->widgetForAction(item))
            toolbarWidth += button->sizeHint().width() + ui.toolbar->layout()->spacing();
    // Room for the menu button too, which appears when there is no tray.
    toolbarWidth += ui.statusMenuButton->sizeHint().width() + ui.toolbar->layout()->spacing();
    const QMargins margins = ui.toolbar->contentsMargins() + ui.toolbar->layout()->contentsMargins();
    toolbarWidth += margins.left() + margins.right() + 2 * ui.toolbar->style()->pixelMetric(QStyle::PM_ToolBarHandleExtent);
    // Takes the larger value in each dimension, and a height of 0 never wins. With a toolbar width
    // of 700, the 480 by 240 view becomes 700 by 240, while the 920 by 360 view stays as it is.
    for (QWidget* view : {static_cast<QWidget*>(ui.generalView), ui.remoteView, ui.sourceView, ui.destinationView,
                          ui.advancedView, ui.halvekView, ui.logView})
        view->resize(view->size().expandedTo(QSize(toolbarWidth, 0)));

    ui.contentView = new QStackedWidget;
    ui.contentView->setObjectName("contentView");
    for (QWidget* view : {static_cast<QWidget*>(ui.generalView), ui.remoteView, ui.sourceView, ui.destinationView,
                          ui.advancedView, ui.halvekView, ui.logView}) {
        // The window is sized per view; a page never holds the window larger
        // than the shown view needs.
        view->setProperty(kDesignedSizeProperty, view->size());
        view->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        // The pages go in toolbar order, from General at index 0 to Log at 6. From here on the
        // stack owns the page and sets its geometry, which is why its size was noted before.
        ui.contentView->addWidget(view);
    }
    ui.window->setCentralWidget(ui.contentView);
    return ui;
}

} // namespace sorvel
