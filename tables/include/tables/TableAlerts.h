#pragma once

// The alerts of the table controllers: warning-style sheets on the window of
// the table that raised them, with a title, an informative text and buttons
// numbered from 0 in the order given (the first is the default). The shell
// shows them with its alert presenter and brings the application to the
// front before the completion runs; tests answer them from a script.
//
// Called on: the main thread.

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace sorvel {

struct TableAlert {
    QString messageText;
    QString informativeText;
    QStringList buttons;
};

class TableAlertPresenter {
public:
    virtual ~TableAlertPresenter() = default;
    // Shows `alert` as a sheet on `window` and returns at once; `completion`
    // gets the number of the button that ended it, or -1 when it was closed
    // otherwise.
    virtual void beginSheet(QWidget* window, const TableAlert& alert, std::function<void(int button)> completion) = 0;
};

// The title, the text and the one button "OK", each looked up in the
// localisation table.
TableAlert makeTableAlert(const char* title, const char* informativeText);
// The same with the buttons "No" (the default) and "Yes".
TableAlert makeTableQuestion(const char* title, const char* informativeText);

} // namespace sorvel
