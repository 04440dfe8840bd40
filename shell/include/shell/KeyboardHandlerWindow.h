#pragma once

// The main window. Ctrl+O (exactly Ctrl, nothing else held) asks the keyboard
// delegate to reset the saved window sizes; every other key goes to the
// window's base handling. Closing the window only hides it (the delegate
// decides, see windowShouldClose).
//
// Thread safety: a widget; main thread only. The keyboard delegate is not
// owned and must outlive the window's key handling.

#include "shell/KeyboardHandlerProtocol.h"

#include <QMainWindow>

#include <functional>

namespace sorvel {

class KeyboardHandlerWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit KeyboardHandlerWindow(QWidget* parent = nullptr);

    KeyboardHandlerProtocol* keyboardDelegate() const { return delegate; }
    void setKeyboardDelegate(KeyboardHandlerProtocol* value) { delegate = value; }

    // Asked when the user closes the window: answers whether it may close.
    void setShouldClose(std::function<bool()> handler) { shouldClose = std::move(handler); }

    // Whether the window has an entry in the taskbar (off: reached through
    // the status item). Given to the window manager as a hint (TaskbarHint),
    // kept across hiding and showing; the window stays where it is.
    void setShownInTaskbar(bool shown);
    bool isShownInTaskbar() const { return inTaskbar; }

    // Whether Ctrl+O is the reset command: the key O with exactly the Ctrl
    // modifier and Caps Lock off.
    static bool isResetKey(int key, Qt::KeyboardModifiers modifiers, bool capsLock);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    KeyboardHandlerProtocol* delegate = nullptr;
    std::function<bool()> shouldClose;
    bool inTaskbar = true;
    // Shown and not yet exposed: the hint is checked once it is mapped.
    bool checkHintOnExpose = false;
};

} // namespace sorvel
