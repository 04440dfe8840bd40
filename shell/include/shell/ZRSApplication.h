#pragma once

// The application object. Key presses of the edit shortcuts go first to the
// focused widget and its parents as actions (Ctrl+X cut, Ctrl+C copy, Ctrl+V
// paste, Ctrl+Z undo, Ctrl+A select all, Ctrl+Shift+Z redo): the first widget
// with that slot carries it out and the key is finished; when none has it, the
// key takes the usual way.
//
// Thread safety: the application object; main thread only.

#include <QApplication>

namespace sorvel {

class ZRSApplication : public QApplication {
    Q_OBJECT

public:
    ZRSApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The action a key press stands for ("cut()", "copy()", ...), or nullptr.
    static const char* editActionForKey(int key, Qt::KeyboardModifiers modifiers);
    // Invokes `action` on `firstResponder` or the nearest parent that has it.
    // Returns whether one did.
    static bool sendAction(const char* action, QObject* firstResponder);
};

} // namespace sorvel
