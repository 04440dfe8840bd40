#include "tables/OutgoingTableInterface.h"

#include "tables/LabelTableView.h"
#include "tables/OutgoingTableController.h"
#include "tables/SendChannelModel.h"
#include "tables/ZRSTableView.h"

#include "platform/Localization.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace sorvel {

namespace {

QString localized(const char* text)
{
    return QString::fromStdString(platform::localized(text));
}

} // namespace

OutgoingTableInterface OutgoingTableInterface::load(const platform::Clock& clock)
{
    OutgoingTableInterface ui;

    ui.destinationsView = new QWidget;
    ui.destinationsView->setObjectName("outgoingDestinationsView");
    auto* layout = new QVBoxLayout(ui.destinationsView);
    layout->setContentsMargins(0, 0, 0, 0);
    ui.outgoingAudioTable = new ZRSTableView(ui.destinationsView, clock);
    ui.outgoingAudioTable->setObjectName("outgoingAudioTable");
    layout->addWidget(ui.outgoingAudioTable, 1);
    auto* buttons = new QHBoxLayout;
    ui.addDestinationButton = new QPushButton(QStringLiteral("+"), ui.destinationsView);
    ui.addDestinationButton->setObjectName("addDestinationButton");
    ui.addDestinationButton->setToolTip(localized("Add an outgoing destination"));
    ui.deleteDestinationButton = new QPushButton(QStringLiteral("\u2212"), ui.destinationsView);
    ui.deleteDestinationButton->setObjectName("deleteDestinationButton");
    ui.deleteDestinationButton->setToolTip(localized("Delete the selected destination"));
    for (QPushButton* button : {ui.addDestinationButton.data(), ui.deleteDestinationButton.data()}) {
        button->setFixedWidth(32);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);

    ui.channelView = new QWidget;
    ui.channelView->setObjectName("outgoingChannelView");
    auto* channelLayout = new QVBoxLayout(ui.channelView);
    channelLayout->setContentsMargins(0, 0, 0, 0);
    ui.channelOutputTable = new LabelTableView(ui.channelView, clock);
    ui.channelOutputTable->setObjectName("channelOutputTable");
    channelLayout->addWidget(ui.channelOutputTable);
    return ui;
}

void OutgoingTableInterface::connectTo(OutgoingTableController& controller) const
{
    controller.setChannelOutputTable(channelOutputTable);
    if (channelOutputTable) {
        QHeaderView* header = channelOutputTable->horizontalHeader();
        header->setSectionResizeMode(SendChannelModel::InputChannel, QHeaderView::Interactive);
        header->resizeSection(SendChannelModel::InputChannel, 140);
        header->resizeSection(SendChannelModel::SendInput, 48);
        header->setStretchLastSection(true);
    }
    if (addDestinationButton)
        QObject::connect(addDestinationButton, &QPushButton::clicked, &controller,
                         [&controller] { controller.createDestination(); });
    if (deleteDestinationButton)
        QObject::connect(deleteDestinationButton, &QPushButton::clicked, &controller,
                         [&controller] { controller.deleteDestination(); });
}

void OutgoingTableInterface::deleteUnplaced()
{
    for (QWidget* view : {destinationsView.data(), channelView.data()})
        if (view && !view->parentWidget())
            delete view;
}

} // namespace sorvel
