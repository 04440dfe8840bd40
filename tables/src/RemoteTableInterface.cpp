/*
 * Builds a table with an add and a delete button inside a given view and returns the widget
 * pointers by value, so that connectTo can later route the two clicks to a controller.
 */
#include "tables/RemoteTableInterface.h"

#include "tables/RemoteTableController.h"
#include "tables/ZRSTableView.h"

#include "LocalizedText.h"
#include "PaneLayout.h"

#include <QHeaderView>
#include <QVBoxLayout>

namespace sorvel {

RemoteTableInterface RemoteTableInterface::load(QWidget* view, const platform::Clock& clock)
{
    RemoteTableInterface ui;
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(8, 8, 8, 8);
    ui.remoteTable = new ZRSTableView(view, clock);
    ui.remoteTable->setObjectName(QStringLiteral("remoteTable"));
    ui.remoteTable->horizontalHeader()->setStretchLastSection(true);
    // Stretch factor 1 gives the table the spare height ahead of anything added with the default
    // factor of 0.
    layout->addWidget(ui.remoteTable, 1);

    const TableButtons buttons = addTableButtons(view, layout, "addRemoteButton", localizedText("Add a remote"),
                                                 "deleteRemoteButton", localizedText("Delete the selected remote"));
    ui.addRemoteButton = buttons.add;
    ui.deleteRemoteButton = buttons.remove;
    return ui;
}

void RemoteTableInterface::connectTo(RemoteTableController& controller) const
{
    // Needs the buttons that load filled in. The controller is the receiver, so each connection
    // ends when it or the button is destroyed.
    QObject::connect(addRemoteButton, &QPushButton::clicked, &controller, &RemoteTableController::createRemote);
    QObject::connect(deleteRemoteButton, &QPushButton::clicked, &controller, &RemoteTableController::deleteRemote);
}

} // namespace sorvel
