#include "tables/OutgoingTableInterface.h"

#include "tables/LabelTableView.h"
#include "tables/OutgoingTableController.h"
#include "tables/ZRSTableView.h"

#include "platform/Localization.h"

#include "PaneLayout.h"

#include <QHBoxLayout>

namespace sorvel {

namespace {

QString localized(const char* text)
{
    return QString::fromStdString(platform::localized(text));
}

} // namespace

OutgoingTableInterface OutgoingTableInterface::load(QWidget* destinationsPane, QWidget* channelPane,
                                                    const platform::Clock& clock)
{
    OutgoingTableInterface ui;

    QBoxLayout* destinations = paneLayout(destinationsPane);
    ui.outgoingAudioTable = new ZRSTableView(destinationsPane, clock);
    ui.outgoingAudioTable->setObjectName("outgoingAudioTable");
    destinations->addWidget(ui.outgoingAudioTable, 1);
    auto* buttons = new QHBoxLayout;
    ui.addDestinationButton = makeTableButton(destinationsPane, "addDestinationButton", QStringLiteral("+"),
                                              localized("Add an outgoing destination"));
    ui.deleteDestinationButton = makeTableButton(destinationsPane, "deleteDestinationButton", QStringLiteral("\u2212"),
                                                 localized("Delete the selected destination"));
    buttons->addWidget(ui.addDestinationButton);
    buttons->addWidget(ui.deleteDestinationButton);
    buttons->addStretch(1);
    destinations->addLayout(buttons);

    ui.channelOutputTable = new LabelTableView(channelPane, clock);
    ui.channelOutputTable->setObjectName("channelOutputTable");
    paneLayout(channelPane)->addWidget(ui.channelOutputTable, 1);
    return ui;
}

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
