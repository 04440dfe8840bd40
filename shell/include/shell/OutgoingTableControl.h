#pragma once

// What the application delegate asks of the Outgoing (destinations) table
// controller and its send-channel list. See IncomingTableControl.
//
// Called on: the main thread.

#include "shell/IncomingTableControl.h"

namespace sorvel {

class OutgoingTableControl {
public:
    virtual ~OutgoingTableControl() = default;

    virtual void initializeController_withDelegate_withRemoteList(TableChangeProtocol& delegate,
                                                                  const RemoteList& remotes) = 0;
    virtual void updateRemoteList(const RemoteList& remotes) = 0;
    // False while the stored remote list cannot be decoded: the list handed
    // in then says nothing about which streams exist, so no enabled record is
    // disabled (and stored) for naming a stream it lacks.
    virtual void setRemoteListReadable(bool readable) { (void)readable; }
    // Capture channels of the chosen capture device.
    virtual void setChannelLimit(int32_t channels) = 0;
    // The 64 capture peaks just read from the engine.
    virtual void updateSignalMeters(const float* peaks) = 0;
    virtual void reloadColumnState() = 0;

    virtual platform::Bytes getDestinationsForExport() = 0;
    virtual platform::Bytes getChannelDescriptionsForExport() = 0;
    virtual void importDestinations_withDescriptions(const std::optional<platform::Bytes>& destinations,
                                                     const std::optional<platform::Bytes>& descriptions) = 0;
};

} // namespace sorvel
