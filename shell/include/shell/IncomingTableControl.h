#pragma once

// What the application delegate asks of the Incoming (sources) table
// controller. The table controllers are adapted to these three interfaces
// (IncomingTableControl, OutgoingTableControl, RemoteTableControl) in the
// shell (IncomingTableAdapter and the like).
//
// Called on: the main thread.

#include "platform/KeyedArchive.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvel {

class Remote;
class TableChangeProtocol;

using RemoteList = std::vector<std::shared_ptr<Remote>>;

class IncomingTableControl {
public:
    virtual ~IncomingTableControl() = default;

    virtual void initializeController_withDelegate_withRemoteList(TableChangeProtocol& delegate,
                                                                  const RemoteList& remotes) = 0;
    virtual void updateRemoteList(const RemoteList& remotes) = 0;
    // False while the stored remote list cannot be decoded: the list handed
    // in then says nothing about which streams exist, so no enabled record is
    // disabled (and stored) for naming a stream it lacks.
    virtual void setRemoteListReadable(bool readable) { (void)readable; }
    virtual void audioChannelActivity_withChannelMask_withMismatch(const std::string& sourceGuid,
                                                                   uint64_t channelMask, bool mismatch) = 0;
    virtual void remoteLabels_withData(const std::string& remoteStream, const std::vector<uint8_t>& labelJson) = 0;
    // The receive buffer a source plays at, in milliseconds, when the engine
    // raised it above the stored size (0: not raised).
    virtual void audioBufferInEffect_withMilliseconds(const std::string& sourceGuid, double milliseconds) = 0;
    // Playback channels of the chosen playback device.
    virtual void setChannelLimit(int32_t channels) = 0;
    // Pulls the shown source's meters (the 0.05-second tick, Incoming view shown).
    virtual void updateSignalMeters() = 0;
    virtual void reportSelectedRemote() = 0;
    virtual void hideSliderBox() = 0;
    // Re-reads the stored column state of its tables (window-size reset).
    virtual void reloadColumnState() = 0;

    // Configuration save and restore: the keyed archive of the list; the
    // import replaces and saves the list without notifying. nullopt: the
    // configuration has no such entry.
    virtual platform::Bytes getSourcesForExport() = 0;
    virtual void importSources(const std::optional<platform::Bytes>& archive) = 0;
};

} // namespace sorvel
