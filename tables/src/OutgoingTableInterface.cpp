/*
 * Builds the widgets of the outgoing tab in two panes and hands them to a controller. load() puts
 * the destinations table and its button row in one pane and the channel output table in the other,
 * and returns pointers to them. connectTo() then uses those pointers, so load() has to run first.
 * The layouts make each pane the Qt parent of its widgets, so the returned value owns nothing.
 */
#include "tables/OutgoingTableInterface.h"

#include "tables/LabelTableView.h"
#include "tables/OutgoingTableController.h"
#include "tables/ZRSTableView.h"

#include "LocalizedText.h"
#include "PaneLayout.h"

#include <QHBoxLayout>

namespace sorvel {

OutgoingTableInterface OutgoingTableInterface::load(QWidget* destinationsPane, QWidget* channelPane,
                                                    const platform::Clock& clock)
{
    OutgoingTableInterface ui;

    QBoxLayout* destinations = paneLayout(destinationsPane);
    ui.outgoingAudioTable = new ZRSTableView(destinationsPane, clock);
    ui.outgoingAudioTable->setObjectName("outgoingAudioTable");
    destinations->addWidget(ui.outgoingAudioTable, 1);
    const TableButtons buttons = addTableButtons(
        destinationsPane, destinations, "addDestinationButton", localizedText("Add an outgoing destination"),
        "deleteDestinationButton", localizedText("Delete the selected destination"));
    ui.addDestinationButton = buttons.add;
    ui.deleteDestinationButton = buttons.remove;

    ui.channelOutputTable = new LabelTableView(channelPane, clock);
    ui.channelOutputTable->setObjectName("channelOutputTable");
    paneLayout(channelPane)->addWidget(ui.channelOutputTable, 1);
    return ui;
}

// The controller is the context object of both connections, so Qt drops them when it is destroyed.
// A button that is null is left unconnected.
void OutgoingTableInterface::connectTo(OutgoingTableController& controller) const
{
    controller.setChannelOutputTable(channelOutputTable);
    if (addDestinationButton)
        QObject::connect(addDestinationButton, &QPushButton::clicked, &controller,
                         &OutgoingTableController::createDestination);
    if (deleteDestinationButton)
        QObject::connect(deleteDestinationButton, &QPushButton::clicked, &controller,
                         &OutgoingTableController::deleteDestination);
}

} // namespace sorvel
