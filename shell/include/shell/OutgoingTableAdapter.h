#pragma once

// The application delegate's view of the Outgoing table controller: forwards
// each OutgoingTableControl call to the controller, and on
// initializeController_withDelegate_withRemoteList hands it the Outgoing
// tab's widgets.
//
// Called on: the main thread. Ownership: borrows the controller, which must
// outlive the adapter.

#include "shell/OutgoingTableControl.h"

#include "tables/OutgoingTableInterface.h"

namespace sorvel {

class OutgoingTableController;

class OutgoingTableAdapter final : public OutgoingTableControl {
public:
    explicit OutgoingTableAdapter(OutgoingTableController& controller) : controller(controller) {}

    // The widgets of the Outgoing tab, from the main interface. Needed before
    // the controller is wired; without them its tables stay unwired.
    void setInterface(const OutgoingTableInterface& interface) { ui = interface; }

    void initializeController_withDelegate_withRemoteList(TableChangeProtocol& delegate,
                                                          const RemoteList& remotes) override;
    void updateRemoteList(const RemoteList& remotes) override;
    void setRemoteListReadable(bool readable) override;
    void setChannelLimit(int32_t channels) override;
    void updateSignalMeters(const float* peaks) override;
    void reloadColumnState() override;
    platform::Bytes getDestinationsForExport() override;
    platform::Bytes getChannelDescriptionsForExport() override;
    void importDestinations_withDescriptions(const std::optional<platform::Bytes>& destinations,
                                             const std::optional<platform::Bytes>& descriptions) override;

private:
    OutgoingTableController& controller;
    OutgoingTableInterface ui;
    bool outletsConnected = false;
};

} // namespace sorvel
