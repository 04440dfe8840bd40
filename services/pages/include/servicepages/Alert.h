#pragma once

// An alert of the window (a sheet on the main window or a modal question),
// shared by the shell and the service pages: a style, a title (message text),
// an informative text, buttons numbered from 0 in the order given and, for the
// sheets that ask for a value, an accessory view shown below the text.
// Whoever presents the alert takes ownership of the accessory view; it stays
// alive until the alert's completion has returned, so the completion may read
// it. The shell's AlertPresenter presents them.

#include <QString>
#include <QStringList>

#include <initializer_list>

class QWidget;

namespace sorvel {

struct Alert {
    enum class Style { Informational, Warning, Critical };

    Style style = Style::Warning;
    QString messageText;
    QString informativeText;
    QStringList buttons;
    QWidget* accessoryView = nullptr;
    // The button that Enter presses: the first, unless the alert's work is
    // done by another (a "Test" after "Cancel").
    int defaultButton = 0;

    // An alert whose title and buttons are English texts looked up in the
    // localisation table; the informative text is taken as it is.
    static Alert localized(Style style, const char* messageText, const QString& informativeText,
                           std::initializer_list<const char*> buttons);
};

} // namespace sorvel
