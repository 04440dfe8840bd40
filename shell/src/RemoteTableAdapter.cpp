/*
 * Connects the shell to the controller of the remotes table. Status, link problems and statistics
 * go through to it unchanged, as do the export and import of remotes, and nothing is cached on the
 * way. The initialization also wires the buttons in ui to the controller, once.
 */
#include "shell/RemoteTableAdapter.h"

#include "tables/RemoteTableController.h"

namespace sorvel {

void RemoteTableAdapter::initializeController_withDelegate(TableChangeProtocol& delegate)
{
    // Both conditions matter: a null table postpones the wiring to a later call, and the flag
    // keeps a repeated initialization from connecting the buttons a second time.
    if (ui.remoteTable && !buttonsConnected) {
        ui.connectTo(controller);
        buttonsConnected = true;
    }
    // Runs after the wiring and on each call, with or without a table. The delegate goes in as the
    // address of the caller's object, not as a copy.
    controller.initializeController_withDelegate(ui.remoteTable, &delegate);
}

void RemoteTableAdapter::remoteStatus_withEnabled_withStatus_withLatency(const std::string& remoteStream,
                                                                         bool enabled, int32_t status,
                                                                         double latencyMilliseconds)
{
    controller.remoteStatus_withEnabled_withStatus_withLatency(remoteStream, enabled, status, latencyMilliseconds);
}

void RemoteTableAdapter::remoteLinkProblem_withEnabled_withProblem(const std::string& remoteStream, bool enabled,
                                                                   LinkProblem problem)
{
    controller.remoteLinkProblem_withEnabled_withProblem(remoteStream, enabled, problem);
}

void RemoteTableAdapter::updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
    const std::string& remoteStream, bool enabled, int32_t transmitBytes, int32_t receiveBytes, int32_t incomingPackets,
    int32_t incomingLost, double incomingJitterSeconds)
{
    controller.updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        remoteStream, enabled, transmitBytes, receiveBytes, incomingPackets, incomingLost, incomingJitterSeconds);
}

void RemoteTableAdapter::reloadTable()
{
    controller.reloadTable();
}

void RemoteTableAdapter::reloadColumnState()
{
    controller.reloadColumnState();
}

platform::Bytes RemoteTableAdapter::getRemotesForExport()
{
    return controller.getRemotesForExport();
}

void RemoteTableAdapter::importRemotes(const std::optional<platform::Bytes>& archive)
{
    controller.importRemotes(archive);
}

} // namespace sorvel
