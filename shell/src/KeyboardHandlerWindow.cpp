#include "shell/KeyboardHandlerWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>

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
    if (shown == isShownInTaskbar())
        return;
    const bool wasVisible = isVisible();
    // Changing the window type re-creates the native window, which hides it.
    setWindowFlag(Qt::Tool, !shown);
    if (wasVisible)
        show();
}

bool KeyboardHandlerWindow::isShownInTaskbar() const
{
    return !windowFlags().testFlag(Qt::Tool);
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
