#pragma once

// Building a tab's widgets into a pane the main window provides.

#include <QBoxLayout>
#include <QPushButton>
#include <QWidget>

namespace sorvel {

// The pane's box layout, or a new vertical one without margins.
inline QBoxLayout* paneLayout(QWidget* pane)
{
    if (auto* layout = qobject_cast<QBoxLayout*>(pane->layout()))
        return layout;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

// A small "+" or "-" button below a table.
inline QPushButton* makeTableButton(QWidget* parent, const char* objectName, const QString& title,
                                    const QString& toolTip)
{
    auto* button = new QPushButton(title, parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setToolTip(toolTip);
    button->setFixedWidth(button->fontMetrics().horizontalAdvance(QStringLiteral("MM")) + 16);
    return button;
}

} // namespace sorvel
