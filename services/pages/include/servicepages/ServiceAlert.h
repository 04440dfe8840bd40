#pragma once

// An alert sheet of the service pages: a title (message text), an informative
// text, buttons numbered from 0 in the order given and, for the sheets that
// ask for a value, an accessory view shown below the text. Whoever presents
// the alert takes ownership of the accessory view; it stays alive until the
// alert's completion has returned, so the completion may read it.

#include <QString>
#include <QStringList>

#include <initializer_list>

class QWidget;

namespace sorvel {

struct ServiceAlert {
    enum class Style { Informational, Warning, Critical };

    Style style = Style::Warning;
    QString messageText;
    QString informativeText;
    QStringList buttons;
    QWidget* accessoryView = nullptr;

    // An alert whose title and buttons are English texts looked up in the
    // localisation table; the informative text is taken as it is.
    static ServiceAlert localized(Style style, const char* messageText, const QString& informativeText,
                                  std::initializer_list<const char*> buttons);
};

} // namespace sorvel
