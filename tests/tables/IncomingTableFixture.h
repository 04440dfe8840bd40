#pragma once

// A wired Incoming controller on a temporary store, shown in a window with
// its three views (the sources table, the matrix and the channel list).

#include "tables/ChannelListModel.h"
#include "tables/IncomingTableController.h"
#include "tables/IncomingTableInterface.h"
#include "tables/MatrixTableModel.h"
#include "tables/MatrixTableView.h"
#include "tables/RoundedSliderView.h"

#include "RecordTableFixture.h"

namespace sorvel::test {

class IncomingTableFixture : public RecordTableFixture<IncomingTableController, IncomingTableInterface> {
protected:
    using SourceList = IncomingTableController::SourceList;

    static std::shared_ptr<IncomingSource> makeSource(const std::string& stream, bool enabled = false)
    {
        auto source = std::make_shared<IncomingSource>();
        source->setStreamName(stream);
        source->setIsEnabled(enabled);
        return source;
    }

    void store(const SourceList& sources)
    {
        store_.defaults.setData(platform::archiveRecords<IncomingSource>(sources), IncomingTableController::kSourcesKey);
    }

    // Makes, connects and wires the controller with `remotes`, and shows it.
    void start(RemoteList remotes = {})
    {
        controller = std::make_unique<IncomingTableController>(store_.defaults, alerts, clock);
        const auto pane = panes({3, 2, 3});
        ui = IncomingTableInterface::load(pane[0], pane[1], pane[2], clock);
        wireAndShow(ui.incomingAudioTable, remotes, {controller.get(), controller->matrixModel()}, QSize(1400, 700));
    }

    // "Sources" as stored now; none when absent.
    std::optional<SourceList> stored() const
    {
        return storedRecords<IncomingSource>(IncomingTableController::kSourcesKey);
    }
    std::vector<std::string> storedNames() const
    {
        std::vector<std::string> names;
        for (const auto& source : stored().value_or(SourceList()))
            names.push_back(source->streamName().value_or("<none>"));
        return names;
    }

    IncomingSource& source(int row) const { return *controller->incomingSources().at(static_cast<size_t>(row)); }

    // The level a matrix cell shows (none when it is disabled).
    QVariant shownLevel(int row, int column) const
    {
        return controller->matrixModel()->index(row, column).data(MatrixTableModel::LevelRole);
    }
    MatrixTableView& matrix() const { return *ui.channelMatrixTable; }
};

} // namespace sorvel::test
