#include "tables/RemoteTableInterface.h"

#include "tables/RemoteTableController.h"
#include "tables/ZRSTableView.h"

#include "platform/Localization.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QVBoxLayout>

namespace sorvel {

namespace {

QPushButton* makeButton(QWidget* parent, const char* objectName, const char* title, const char* toolTip)
{
    auto* button = new QPushButton(QString::fromUtf8(title), parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setToolTip(QString::fromStdString(platform::localized(toolTip)));
    button->setFixedWidth(button->fontMetrics().horizontalAdvance(QStringLiteral("MM")) + 16);
    return button;
}

} // namespace

RemoteTableInterface RemoteTableInterface::load(QWidget* view, const platform::Clock& clock)
{
    RemoteTableInterface ui;
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(8, 8, 8, 8);
    ui.remoteTable = new ZRSTableView(view, clock);
    ui.remoteTable->setObjectName(QStringLiteral("remoteTable"));
    ui.remoteTable->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(ui.remoteTable, 1);

    auto* buttons = new QHBoxLayout;
    ui.addRemoteButton = makeButton(view, "addRemoteButton", "+", "Add a remote");
    ui.deleteRemoteButton = makeButton(view, "deleteRemoteButton", "\u2212", "Delete the selected remote");
    buttons->addWidget(ui.addRemoteButton);
    buttons->addWidget(ui.deleteRemoteButton);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    return ui;
}

void RemoteTableInterface::connectTo(RemoteTableController& controller) const
{
    QObject::connect(addRemoteButton, &QPushButton::clicked, &controller, &RemoteTableController::createRemote);
    QObject::connect(deleteRemoteButton, &QPushButton::clicked, &controller, &RemoteTableController::deleteRemote);
}

} // namespace sorvel
