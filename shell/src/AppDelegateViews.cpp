// AppDelegate: switching the main window's views, sizing the window for each
// and remembering the table views' sizes and divider ratios.

#include "shell/AppDelegate.h"

#include "platform/SystemLog.h"
#include "shell/EngineControl.h"
#include "shell/GeneralView.h"
#include "shell/KeyboardHandlerWindow.h"
#include "shell/NamedImages.h"
#include "shell/OutgoingTableControl.h"
#include "shell/RemoteTableControl.h"
#include "shell/SavedGeometry.h"
#include "shell/SplitView.h"
#include "shell/WindowGeometry.h"

#include <QAction>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>

namespace sorvel {

namespace {

constexpr int kDefaultSwitchMilliseconds = 250;
constexpr int kSlowSwitchMilliseconds = 3000;

// Table views are the ones the user may resize; applyResizableState fixes the window's size for
// the others.
bool isTableView(int tag)
{
    return tag == MainInterface::Remotes || tag == MainInterface::Incoming || tag == MainInterface::Outgoing;
}

QSize designedSize(const QWidget* view)
{
    return view->property(MainInterface::kDesignedSizeProperty).toSize();
}

} // namespace

int AppDelegate::switchDurationMilliseconds(bool shiftHeld)
{
    return shiftHeld ? kSlowSwitchMilliseconds : kDefaultSwitchMilliseconds;
}

// The toolbar action carries its view's tag as its data, the same number validateToolbarItem
// compares with viewTag.
void AppDelegate::switchView(QAction* toolbarItem)
{
    switchToWindow(toolbarItem->data().toInt());
}

// Any tag not listed here, not just the log's own, leads to the log view, so the result does not
// depend on the tag being known.
QWidget* AppDelegate::viewForTag(int tag) const
{
    switch (tag) {
    case MainInterface::General:
        return ui.generalView;
    case MainInterface::Remotes:
        return ui.remoteView;
    case MainInterface::Incoming:
        return ui.sourceView;
    case MainInterface::Outgoing:
        return ui.destinationView;
    case MainInterface::Advanced:
        return ui.advancedView;
    case MainInterface::Halvek:
        return ui.halvekView;
    default:
        return ui.logView;
    }
}

// The item of the view on show is disabled, so it cannot be chosen again.
bool AppDelegate::validateToolbarItem(const QAction* toolbarItem) const
{
    return toolbarItem->data().toInt() != viewTag;
}

// The width of the window manager's decoration on each side. QRect's right and bottom are one less
// than left plus width and top plus height, but that offset cancels out in these differences. The
// margins are zero while frame and client rectangles are the same.
QMargins AppDelegate::frameMargins() const
{
    const QRect frame = ui.window->frameGeometry();
    const QRect client = ui.window->geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

// The space in the window that the content view does not get. It is added to a view's own size to
// obtain a window size, both for the target frame and for the minimum sizes.
QSize AppDelegate::chromeSize() const
{
    // Once laid out, what surrounds the content view; before, the toolbar.
    if (ui.window->testAttribute(Qt::WA_WState_Created) && ui.contentView->size().isValid()
        && ui.window->size().height() > ui.contentView->height())
        return ui.window->size() - ui.contentView->size();
    return {0, ui.toolbar->sizeHint().height()};
}

QRect AppDelegate::clientRectForFrame(const QRect& frame) const
{
    return frame.marginsRemoved(frameMargins());
}

// Works in frame coordinates, decoration included, because windowDidEndLiveResize stores frame
// sizes. A view designed at 600 by 400, with a 40 high toolbar and a 30 high title bar, gives a
// natural height of 470. The result must go through clientRectForFrame before it is used with
// setGeometry.
QRect AppDelegate::newFrameForNewContentView_withTag(QWidget* view, int tag) const
{
    const QMargins margins = frameMargins();
    const QSize natural =
        designedSize(view) + chromeSize() + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
    const QSize size = WindowGeometry::sizeForView(natural, SavedGeometry::savedSize(*dependencies.defaults, tag));
    return WindowGeometry::frameKeepingTop(ui.window->frameGeometry(), size);
}

// Uses the available area of each screen, which leaves out panels and taskbars where the platform
// reports them.
void AppDelegate::holdOnScreen(QRect& frame) const
{
    QList<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens())
        screens.append(screen->availableGeometry());
    frame = WindowGeometry::holdFrameOnScreens(frame, screens);
}

void AppDelegate::validateToolbarItems()
{
    for (QAction* item : ui.toolbarItems)
        item->setEnabled(validateToolbarItem(item));
}

// Call this once the window has its final size: for a view without a table, the current size
// becomes the fixed one. For a table view the minimum is meant for the content, so the chrome is
// added to it.
void AppDelegate::applyResizableState(int tag)
{
    KeyboardHandlerWindow* window = ui.window.get();
    if (isTableView(tag)) {
        const QSize minimum = tag == MainInterface::Remotes    ? minRemote
                              : tag == MainInterface::Incoming ? minIncoming
                                                               : minOutgoing;
        window->setMinimumSize(minimum + chromeSize());
        window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        window->setFixedSize(window->size());
    }
}

// Takes the present size as the one set by the program and starts the settling time. While the
// timer runs, windowDidEndLiveResize stores nothing, so late adjustments by the window manager are
// not mistaken for a drag.
void AppDelegate::beginSettling()
{
    settledSize = ui.window->size();
    settleTimer->start();
}

bool AppDelegate::windowSizeStorePending() const
{
    return resizing || settleTimer->isActive() || liveResizeTimer->isActive();
}

// Works out the frame again after the animation, as the decoration margins may differ from those
// known when it began. Only a difference in size moves the window.
void AppDelegate::fitFrameToDecoration(int tag)
{
    QRect frame = newFrameForNewContentView_withTag(viewForTag(tag), tag);
    holdOnScreen(frame);
    const QRect client = clientRectForFrame(frame);
    if (client.size() != ui.window->size())
        ui.window->setGeometry(client);
}

// Switches to a view and animates the window to its size. resizing is raised first and cleared
// only when the animation finishes, so the sizes passed through on the way are not stored as the
// user's choice. viewTag changes before the toolbar is validated, because validation compares
// against it.
void AppDelegate::switchToWindow(int tag)
{
    resizing = true;
    settleTimer->stop();
    liveResizeTimer->stop();
    KeyboardHandlerWindow* window = ui.window.get();
    // The animation moves the frame freely; the new view's limits come after.
    window->setMinimumSize(0, 0);
    // A fixed size left by the previous view would stop the animation from changing the window, so
    // both limits are opened here.
    window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);

    QWidget* newView = viewForTag(tag);
    viewTag = tag;

    if (tag == MainInterface::Incoming) {
        if (dependencies.incomingTable)
            dependencies.incomingTable->reportSelectedRemote();
    } else if (tag == MainInterface::Remotes) {
        if (dependencies.remoteTable)
            dependencies.remoteTable->reloadTable();
    } else if (engine) {
        engine->setIncomingGuidSelected(std::nullopt);
    }

    ui.logButton->setIcon(NamedImages::imageNamed("logNormal"));
    ui.logButton->setProperty("imageName", QStringLiteral("logNormal"));
    if (dependencies.incomingTable)
        dependencies.incomingTable->hideSliderBox();
    validateToolbarItems();

    // Computed before the view is exchanged and after the limits are lifted; the animation then
    // runs towards this frame.
    QRect frame = newFrameForNewContentView_withTag(newView, tag);
    holdOnScreen(frame);
    ui.contentView->setCurrentWidget(newView);

    if (switchAnimation)
        switchAnimation->stop();
    auto* animation = new QPropertyAnimation(window, "geometry", this);
    const bool shiftHeld = QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
    animation->setDuration(switchDurationMilliseconds(shiftHeld));
    // Starts from where the window is now, so a switch made during another one continues from the
    // point reached.
    animation->setStartValue(window->geometry());
    animation->setEndValue(clientRectForFrame(frame));
    // The comparison lets only the current animation complete the switch; one that has been
    // replaced must not apply its old tag's limits. The limits come before the fit, and settling
    // begins last so that it records the final size.
    connect(animation, &QPropertyAnimation::finished, this, [this, tag, animation] {
        if (switchAnimation != animation)
            return;
        applyResizableState(tag);
        if (isTableView(tag))
            fitFrameToDecoration(tag);
        liveResizeTimer->stop();
        resizing = false;
        beginSettling();
    });
    switchAnimation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Stores a size only if the user caused it: not during a switch, not while settling, and not if it
// equals the last settled size. The comparison uses the client size, while the stored value is the
// frame size that newFrameForNewContentView_withTag expects.
void AppDelegate::windowDidEndLiveResize()
{
    if (resizing || settleTimer->isActive() || ui.window->size() == settledSize)
        return;
    settledSize = ui.window->size();
    const QSize size = ui.window->frameGeometry().size();
    platform::logFormat("Dragged size to w=%f h=%f", double(size.width()), double(size.height()));
    SavedGeometry::storeSize(*dependencies.defaults, viewTag, size);
}

// Ignores divider moves during start-up, when the layout is still being set up. No ratio comes
// back when nothing was stored, and then nothing is logged.
void AppDelegate::splitViewDidResizeSubviews(SplitView* splitView)
{
    if (!initCompleted || !splitView)
        return;
    const QString identifier = splitView->objectName();
    const auto ratio = SavedGeometry::storeRatio(*dependencies.defaults, identifier, splitView->leftView()->width(),
                                                 splitView->rightView()->width());
    if (!ratio)
        return;
    if (identifier == QLatin1String(SavedGeometry::kIncomingSplitView))
        platform::logFormat("i Percentage is %f", *ratio);
    else if (identifier == QLatin1String(SavedGeometry::kIncomingSplitMatrixView))
        platform::logFormat("M Percentage is %f", *ratio);
}

void AppDelegate::restoreSplitPositions()
{
    // A divider without a usable stored ratio keeps its present position.
    for (SplitView* split : {ui.outgoingSplitView, ui.incomingSplitView, ui.incomingSplitMatrixView}) {
        if (const auto ratio = SavedGeometry::ratioToRestore(*dependencies.defaults, split->objectName()))
            split->restoreDividerRatio(*ratio);
    }
}

// Clears the stored sizes and ratios first, then has the tables reload their column state. The
// window and dividers on show are not moved here.
void AppDelegate::resetWindowSizes()
{
    SavedGeometry::resetSizesAndRatios(*dependencies.defaults);
    if (dependencies.incomingTable)
        dependencies.incomingTable->reloadColumnState();
    if (dependencies.outgoingTable)
        dependencies.outgoingTable->reloadColumnState();
    if (dependencies.remoteTable)
        dependencies.remoteTable->reloadColumnState();
    dependencies.defaults->synchronize();
}

} // namespace sorvel
