#pragma once

// Reports the edits of one line edit to the controller of its table: the focus
// gained (editorStarted), the first change (begin) and the end of the edit.
// Used by ZRSTextField (and so by ZRSSecureTextField).

#include <QObject>

class QLineEdit;

namespace sorvel {

class TextEditReporter {
public:
    explicit TextEditReporter(QLineEdit& field);
    ~TextEditReporter();
    TextEditReporter(const TextEditReporter&) = delete;
    TextEditReporter& operator=(const TextEditReporter&) = delete;

    void focusGained();
    // Ends a begun edit; nothing when none began.
    void endEditing();

private:
    QLineEdit& field;
    bool editing = false;
    QMetaObject::Connection edited;
    QMetaObject::Connection finished;
};

} // namespace sorvel
