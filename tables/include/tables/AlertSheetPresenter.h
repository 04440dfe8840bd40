#pragma once

// Alert sheets of the tables: a warning on the table's window with a title,
// an informative text and buttons numbered from 0 in the order given (button
// 0 is the default). The shell supplies the presenter.
//
// Called on: the main thread; completions run there too.

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace sorvel {

struct AlertSheet {
    QString messageText;
    QString informativeText;
    QStringList buttons;
};

class AlertSheetPresenter {
public:
    virtual ~AlertSheetPresenter() = default;
    // Shows `alert` on `window` and returns; `completion` gets the number of
    // the button that ended the sheet, or -1 when it was closed otherwise.
    virtual void beginSheet(QWidget* window, const AlertSheet& alert, std::function<void(int button)> completion) = 0;
};

} // namespace sorvel
