#pragma once

// Building a tab's widgets into a pane the main window provides.

#include <QBoxLayout>
#include <QHBoxLayout>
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

struct TableButtons {
    QPushButton* add = nullptr;
    QPushButton* remove = nullptr;
};

// A table's add ("+") and delete ("−") buttons, made in `parent` and
// appended to `layout` in a row of their own, to the left.
inline TableButtons addTableButtons(QWidget* parent, QBoxLayout* layout, const char* addName, const QString& addToolTip,
                                    const char* deleteName, const QString& deleteToolTip)
{
    const TableButtons buttons{makeTableButton(parent, addName, QStringLiteral("+"), addToolTip),
                               makeTableButton(parent, deleteName, QStringLiteral("\u2212"), deleteToolTip)};
    auto* row = new QHBoxLayout;
    row->addWidget(buttons.add);
    row->addWidget(buttons.remove);
    row->addStretch(1);
    layout->addLayout(row);
    return buttons;
}

} // namespace sorvel
