/*
 * Builds the widgets of the incoming-audio view inside three panes given by the caller, then hands
 * them to a controller. load() fills an IncomingTableInterface with pointers to the source table
 * and its buttons, the channel list, the matrix with its label, and a slider box. connectTo()
 * passes those pointers on and wires the buttons, so it belongs after load().
 */
#include "tables/IncomingTableInterface.h"

#include "tables/IncomingTableController.h"
#include "tables/MatrixTableView.h"
#include "tables/RoundedSliderView.h"
#include "tables/SendMatrixBackground.h"
#include "tables/ZRSTableView.h"

#include "LocalizedText.h"
#include "PaneLayout.h"
#include "VerticalLabel.h"

#include <QHBoxLayout>

namespace sorvel {

IncomingTableInterface IncomingTableInterface::load(QWidget* sourcesPane, QWidget* channelPane, QWidget* matrixPane,
                                                    const platform::Clock& clock)
{
    IncomingTableInterface ui;

    QBoxLayout* sources = paneLayout(sourcesPane);
    ui.incomingAudioTable = new ZRSTableView(sourcesPane, clock);
    ui.incomingAudioTable->setObjectName("incomingAudioTable");
    // Stretch 1 gives the table the spare room in the pane's layout.
    sources->addWidget(ui.incomingAudioTable, 1);
    const TableButtons buttons =
        addTableButtons(sourcesPane, sources, "addSourceButton", localizedText("Add an incoming source"),
                        "deleteSourceButton", localizedText("Delete the selected source"));
    ui.addSourceButton = buttons.add;
    ui.deleteSourceButton = buttons.remove;

    ui.inputChannelTable = new ZRSTableView(channelPane, clock);
    ui.inputChannelTable->setObjectName("inputChannelTable");
    // The list follows the matrix: no vertical scroll bar of its own, and a
    // horizontal one like the matrix's so that both show the same rows.
    ui.inputChannelTable->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ui.inputChannelTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    paneLayout(channelPane)->addWidget(ui.inputChannelTable, 1);

    // The background parents both the label and the matrix, and its own row layout places them
    // side by side, so only the background itself is added to the pane's layout.
    ui.matrixBackground = new SendMatrixBackground(matrixPane);
    auto* matrixRow = new QHBoxLayout(ui.matrixBackground);
    matrixRow->setContentsMargins(0, 0, 0, 0);
    ui.verticalLabel = new VerticalLabel(localizedText("Stream channels \u2192 output channels"), ui.matrixBackground);
    ui.verticalLabel->setObjectName("verticalLabel");
    matrixRow->addWidget(ui.verticalLabel);
    ui.channelMatrixTable = new MatrixTableView(ui.matrixBackground);
    ui.channelMatrixTable->setObjectName("channelMatrixTable");
    ui.channelMatrixTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    matrixRow->addWidget(ui.channelMatrixTable, 1);
    paneLayout(matrixPane)->addWidget(ui.matrixBackground, 1);

    // The slider box is a child of the pane but joins no layout here, so the pane's layout neither
    // positions it nor reserves room for it, and it stays hidden until shown explicitly.
    ui.sliderBox = new RoundedSliderView(matrixPane);
    ui.sliderBox->hide();
    return ui;
}

void IncomingTableInterface::connectTo(IncomingTableController& controller) const
{
    controller.setVerticalLabel(verticalLabel);
    controller.setSliderBox(sliderBox);
    controller.setMixSlider(sliderBox ? sliderBox->slider() : nullptr);
    controller.setChannelMatrixTable(channelMatrixTable);
    controller.setInputChannelTable(inputChannelTable);
    // Each call adds new connections, so calling connectTo() twice with the same controller would
    // make one click run createSource twice. The connections end when the controller or the button
    // is destroyed.
    if (addSourceButton)
        QObject::connect(addSourceButton, &QPushButton::clicked, &controller, &IncomingTableController::createSource);
    if (deleteSourceButton)
        QObject::connect(deleteSourceButton, &QPushButton::clicked, &controller,
                         &IncomingTableController::deleteSource);
}

} // namespace sorvel
