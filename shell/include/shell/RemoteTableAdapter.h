#pragma once

// The application delegate's view of the Remotes table controller: forwards
// each RemoteTableControl call to the controller, and on
// initializeController_withDelegate hands it the Remotes tab's widgets.
//
// Called on: the main thread. Ownership: borrows the controller, which must
// outlive the adapter.

#include "shell/RemoteTableControl.h"

#include "tables/RemoteTableInterface.h"

namespace sorvel {

class RemoteTableController;

class RemoteTableAdapter final : public RemoteTableControl {
public:
    explicit RemoteTableAdapter(RemoteTableController& controller) : controller(controller) {}

    // The widgets of the Remotes tab, from the main interface. Needed before
    // initializeController_withDelegate; without them the table stays unwired.
    void setInterface(const RemoteTableInterface& interface) { ui = interface; }

    void initializeController_withDelegate(TableChangeProtocol& delegate) override;
    void remoteLinkProblem_withEnabled_withProblem(const std::string& remoteStream, bool enabled,
                                                   LinkProblem problem) override;
    void remoteStatus_withEnabled_withStatus_withLatency(const std::string& remoteStream, bool enabled,
                                                         int32_t status, double latencyMilliseconds) override;
    void updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        const std::string& remoteStream, bool enabled, int32_t transmitBytes, int32_t receiveBytes,
        int32_t incomingPackets, int32_t incomingLost, double incomingJitterSeconds) override;
    void reloadTable() override;
    void reloadColumnState() override;
    platform::Bytes getRemotesForExport() override;
    void importRemotes(const std::optional<platform::Bytes>& archive) override;

private:
    RemoteTableController& controller;
    RemoteTableInterface ui;
    bool buttonsConnected = false;
};

} // namespace sorvel
