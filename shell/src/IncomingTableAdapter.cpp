/*
 * Passes the shell's calls for the incoming tables on to a table controller, with arguments and
 * results unchanged. Only the initialization adds a step of its own: it wires the controls in ui
 * to the controller before handing over the table, the delegate and the remotes. The one piece of
 * state written here is the flag that says the wiring is done.
 */
#include "shell/IncomingTableAdapter.h"

#include "tables/IncomingTableController.h"

namespace sorvel {

void IncomingTableAdapter::initializeController_withDelegate_withRemoteList(TableChangeProtocol& delegate,
                                                                             const RemoteList& remotes)
{
    // The flag is set inside the branch, so a call made while the table is still null leaves it
    // clear and a later call can connect. Once it is set, further calls skip connectTo, which
    // would otherwise run again on the same controls.
    if (ui.incomingAudioTable && !outletsConnected) {
        ui.connectTo(controller);
        outletsConnected = true;
    }
    // Outside the branch on purpose: each call initializes the controller anew, even with a null
    // table.
    controller.initializeController_withDelegate_withRemoteList(ui.incomingAudioTable, &delegate, remotes);
}

void IncomingTableAdapter::setRemoteListReadable(bool readable)
{
    controller.setRemoteListReadable(readable);
}

void IncomingTableAdapter::updateRemoteList(const RemoteList& remotes)
{
    controller.updateRemoteList(remotes);
}

void IncomingTableAdapter::audioBufferInEffect_withMilliseconds(const std::string& sourceGuid, double milliseconds)
{
    controller.audioBufferInEffect_withMilliseconds(sourceGuid, milliseconds);
}

void IncomingTableAdapter::audioChannelActivity_withChannelMask_withMismatch(const std::string& sourceGuid,
                                                                             uint64_t channelMask, bool mismatch)
{
    controller.audioChannelActivity_withChannelMask_withMismatch(sourceGuid, channelMask, mismatch);
}

void IncomingTableAdapter::remoteLabels_withData(const std::string& remoteStream,
                                                 const std::vector<uint8_t>& labelJson)
{
    controller.remoteLabels_withData(remoteStream, labelJson);
}

void IncomingTableAdapter::setChannelLimit(int32_t channels)
{
    controller.setChannelLimit(channels);
}

void IncomingTableAdapter::updateSignalMeters()
{
    controller.updateSignalMeters();
}

void IncomingTableAdapter::reportSelectedRemote()
{
    controller.reportSelectedRemote();
}

void IncomingTableAdapter::hideSliderBox()
{
    controller.hideSliderBox();
}

void IncomingTableAdapter::reloadColumnState()
{
    controller.reloadColumnState();
}

platform::Bytes IncomingTableAdapter::getSourcesForExport()
{
    return controller.getSourcesForExport();
}

void IncomingTableAdapter::importSources(const std::optional<platform::Bytes>& archive)
{
    controller.importSources(archive);
}

} // namespace sorvel
