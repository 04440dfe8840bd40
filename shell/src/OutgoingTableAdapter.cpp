/*
 * Forwards the shell's calls for the outgoing tables to a table controller and returns its results
 * as they are. The initialization is the exception, as it connects the controls in ui to the
 * controller first and remembers having done so.
 */
#include "shell/OutgoingTableAdapter.h"

#include "tables/OutgoingTableController.h"

namespace sorvel {

void OutgoingTableAdapter::initializeController_withDelegate_withRemoteList(TableChangeProtocol& delegate,
                                                                             const RemoteList& remotes)
{
    // Without a table nothing is connected and the flag stays clear, so a later call can still do
    // it. With the flag set, connectTo is not repeated.
    if (ui.outgoingAudioTable && !outletsConnected) {
        ui.connectTo(controller);
        outletsConnected = true;
    }
    controller.initializeController_withDelegate_withRemoteList(ui.outgoingAudioTable, &delegate, remotes);
}

void OutgoingTableAdapter::setRemoteListReadable(bool readable)
{
    controller.setRemoteListReadable(readable);
}

void OutgoingTableAdapter::updateRemoteList(const RemoteList& remotes)
{
    controller.updateRemoteList(remotes);
}

void OutgoingTableAdapter::setChannelLimit(int32_t channels)
{
    controller.setChannelLimit(channels);
}

void OutgoingTableAdapter::updateSignalMeters(const float* peaks)
{
    // Only the pointer is passed, with no length, so nothing here checks it for null or size.
    controller.updateSignalMeters(peaks);
}

void OutgoingTableAdapter::reloadColumnState()
{
    controller.reloadColumnState();
}

platform::Bytes OutgoingTableAdapter::getDestinationsForExport()
{
    return controller.getDestinationsForExport();
}

platform::Bytes OutgoingTableAdapter::getChannelDescriptionsForExport()
{
    return controller.getChannelDescriptionsForExport();
}

void OutgoingTableAdapter::importDestinations_withDescriptions(const std::optional<platform::Bytes>& destinations,
                                                               const std::optional<platform::Bytes>& descriptions)
{
    controller.importDestinations_withDescriptions(destinations, descriptions);
}

} // namespace sorvel
