/*
 * Turns editing shortcuts into calls of the matching method on the widget that got the key or on
 * one of its parents. notify checks key presses delivered to a widget against the table, and
 * sendAction walks up from that widget until a method runs. A handled key press is consumed;
 * others go through Qt's normal delivery.
 */
#include "shell/ZRSApplication.h"

#include <QKeyEvent>
#include <QMetaMethod>
#include <QWidget>

#include <array>

namespace sorvel {

namespace {

struct EditShortcut {
    int key;
    Qt::KeyboardModifiers modifiers;
    const char* action;
};

const std::array<EditShortcut, 6> kEditShortcuts{{
    {Qt::Key_X, Qt::ControlModifier, "cut()"},
    {Qt::Key_C, Qt::ControlModifier, "copy()"},
    {Qt::Key_V, Qt::ControlModifier, "paste()"},
    {Qt::Key_Z, Qt::ControlModifier, "undo()"},
    {Qt::Key_A, Qt::ControlModifier, "selectAll()"},
    {Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, "redo()"},
}};

} // namespace

ZRSApplication::ZRSApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// Modifiers must match exactly, so Ctrl+Shift+Z gives redo and not undo, and Ctrl+Alt+C gives
// null.
const char* ZRSApplication::editActionForKey(int key, Qt::KeyboardModifiers modifiers)
{
    for (const auto& shortcut : kEditShortcuts)
        if (shortcut.key == key && shortcut.modifiers == modifiers)
            return shortcut.action;
    return nullptr;
}

bool ZRSApplication::sendAction(const char* action, QObject* firstResponder)
{
    for (QObject* responder = firstResponder; responder; responder = responder->parent()) {
        // The lookup is by signature and includes inherited methods; the table's strings must be
        // in Qt's normalized form, such as "selectAll()".
        const int index = responder->metaObject()->indexOfMethod(action);
        if (index < 0)
            continue;
        const QMetaMethod method = responder->metaObject()->method(index);
        // Success says that the method was called, not that it changed anything; a failed call
        // lets the search go on with the parent.
        if (method.parameterCount() == 0 && method.invoke(responder, Qt::DirectConnection))
            return true;
    }
    return false;
}

bool ZRSApplication::notify(QObject* receiver, QEvent* event)
{
    // Key events reach the window object first and the focused widget next;
    // the widget delivery is the one with a responder chain.
    if (event->type() == QEvent::KeyPress && receiver->isWidgetType()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (const char* action = editActionForKey(key->key(), key->modifiers()))
            if (sendAction(action, receiver))
                return true;
    }
    return QApplication::notify(receiver, event);
}

} // namespace sorvel
