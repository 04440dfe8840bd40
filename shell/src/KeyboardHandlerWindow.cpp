#include "shell/KeyboardHandlerWindow.h"

#include "shell/TaskbarHint.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>

namespace sorvel {

namespace {

// The X11 state bit of Caps Lock; Qt reports Caps Lock only through the
// native modifiers.
constexpr quint32 kX11LockMask = 0x2;

bool capsLockHeld(const QKeyEvent* event)
{
    return QGuiApplication::platformName() == QLatin1String("xcb") && (event->nativeModifiers() & kX11LockMask);
}

} // namespace

KeyboardHandlerWindow::KeyboardHandlerWindow(QWidget* parent) : QMainWindow(parent)
{
    setObjectName("mainWindow");
}

void KeyboardHandlerWindow::setShownInTaskbar(bool shown)
{
    if (shown == inTaskbar)
        return;
    inTaskbar = shown;
    TaskbarHint::setSkipTaskbar(windowHandle(), !inTaskbar);
}

void KeyboardHandlerWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Not mapped yet: the hint goes into the window's state, which the window
    // manager reads when it maps the window (and drops when it is hidden).
    TaskbarHint::setSkipTaskbar(windowHandle(), !inTaskbar);
    if (QWindow* native = windowHandle(); native && !checkHintOnExpose) {
        checkHintOnExpose = true;
        native->installEventFilter(this);
    }
}

bool KeyboardHandlerWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Once mapped, the window's state may have been written over on the way:
    // the window manager is asked again when it does not carry the hint.
    if (checkHintOnExpose && event->type() == QEvent::Expose && watched == windowHandle()
        && windowHandle()->isExposed()) {
        checkHintOnExpose = false;
        windowHandle()->removeEventFilter(this);
        const auto skips = TaskbarHint::skipsTaskbar(windowHandle());
        if (skips && *skips == inTaskbar)
            TaskbarHint::setSkipTaskbar(windowHandle(), !inTaskbar);
    }
    return QMainWindow::eventFilter(watched, event);
}

bool KeyboardHandlerWindow::isResetKey(int key, Qt::KeyboardModifiers modifiers, bool capsLock)
{
    return key == Qt::Key_O && modifiers == Qt::ControlModifier && !capsLock;
}

void KeyboardHandlerWindow::keyPressEvent(QKeyEvent* event)
{
    if (isResetKey(event->key(), event->modifiers(), capsLockHeld(event))) {
        if (delegate)
            delegate->resetWindowSizes();
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void KeyboardHandlerWindow::closeEvent(QCloseEvent* event)
{
    if (shouldClose && !shouldClose()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

} // namespace sorvel
