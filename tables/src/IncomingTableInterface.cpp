#include "tables/IncomingTableInterface.h"

#include "tables/IncomingTableController.h"
#include "tables/MatrixTableView.h"
#include "tables/RoundedSliderView.h"
#include "tables/ZRSTableView.h"

#include "platform/Localization.h"

#include "VerticalLabel.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace sorvel {

namespace {

QString localized(const char* text)
{
    return QString::fromStdString(platform::localized(text));
}

QPushButton* makeButton(const char* objectName, const QString& title, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    button->setObjectName(objectName);
    button->setFixedWidth(32);
    return button;
}

} // namespace

IncomingTableInterface IncomingTableInterface::load(const platform::Clock& clock)
{
    IncomingTableInterface ui;

    ui.sourcesView = new QWidget;
    ui.sourcesView->setObjectName("incomingSourcesView");
    auto* sourcesLayout = new QVBoxLayout(ui.sourcesView);
    sourcesLayout->setContentsMargins(0, 0, 0, 0);
    ui.incomingAudioTable = new ZRSTableView(ui.sourcesView, clock);
    ui.incomingAudioTable->setObjectName("incomingAudioTable");
    sourcesLayout->addWidget(ui.incomingAudioTable, 1);
    auto* buttons = new QHBoxLayout;
    ui.addSourceButton = makeButton("addSourceButton", QStringLiteral("+"), ui.sourcesView);
    ui.addSourceButton->setToolTip(localized("Add an incoming source"));
    ui.deleteSourceButton = makeButton("deleteSourceButton", QStringLiteral("\u2212"), ui.sourcesView);
    ui.deleteSourceButton->setToolTip(localized("Delete the selected source"));
    buttons->addWidget(ui.addSourceButton);
    buttons->addWidget(ui.deleteSourceButton);
    buttons->addStretch(1);
    sourcesLayout->addLayout(buttons);

    ui.channelView = new QWidget;
    ui.channelView->setObjectName("incomingChannelView");
    auto* channelLayout = new QVBoxLayout(ui.channelView);
    channelLayout->setContentsMargins(0, 0, 0, 0);
    ui.inputChannelTable = new ZRSTableView(ui.channelView, clock);
    ui.inputChannelTable->setObjectName("inputChannelTable");
    // The list follows the matrix: no scroll bar of its own, and a horizontal
    // one like the matrix so that both show rows of the same height.
    ui.inputChannelTable->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ui.inputChannelTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    channelLayout->addWidget(ui.inputChannelTable);

    ui.matrixView = new QWidget;
    ui.matrixView->setObjectName("incomingMatrixView");
    auto* matrixLayout = new QHBoxLayout(ui.matrixView);
    matrixLayout->setContentsMargins(0, 0, 0, 0);
    ui.verticalLabel = new VerticalLabel(localized("Stream channels \u2192 output channels"), ui.matrixView);
    ui.verticalLabel->setObjectName("verticalLabel");
    matrixLayout->addWidget(ui.verticalLabel);
    ui.channelMatrixTable = new MatrixTableView(ui.matrixView);
    ui.channelMatrixTable->setObjectName("channelMatrixTable");
    ui.channelMatrixTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    matrixLayout->addWidget(ui.channelMatrixTable, 1);

    ui.sliderBox = new RoundedSliderView(ui.matrixView);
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
    if (addSourceButton)
        QObject::connect(addSourceButton, &QPushButton::clicked, &controller,
                         [&controller] { controller.createSource(); });
    if (deleteSourceButton)
        QObject::connect(deleteSourceButton, &QPushButton::clicked, &controller,
                         [&controller] { controller.deleteSource(); });
}

void IncomingTableInterface::deleteUnplaced()
{
    for (QWidget* view : {sourcesView.data(), channelView.data(), matrixView.data()})
        if (view && !view->parentWidget())
            delete view;
}

} // namespace sorvel
