#pragma once

// Stand-in for the three table controllers until they are part of the
// application: no table views, only the stored lists. Exports hand out the
// stored archives ("Sources", "Destinations", "ChannelDescriptions",
// "Remotes") and imports store them, so configuration save and restore keep
// every list. An import of a missing entry keeps the stored list.
//
// Called on: the main thread.

#include "shell/IncomingTableControl.h"
#include "shell/OutgoingTableControl.h"
#include "shell/RemoteTableControl.h"

#include "platform/UserDefaults.h"

namespace sorvel {

class UserDefaultsTables final : public IncomingTableControl, public OutgoingTableControl, public RemoteTableControl {
public:
    explicit UserDefaultsTables(platform::UserDefaults& defaults) : defaults(defaults) {}

    // Incoming and Outgoing.
    void initializeController_withDelegate_withRemoteList(TableChangeProtocol&, const RemoteList&) override {}
    void updateRemoteList(const RemoteList&) override {}
    void setChannelLimit(int32_t) override {}
    void reloadColumnState() override {}
    // Incoming.
    void audioChannelActivity_withChannelMask_withMismatch(const std::string&, uint64_t, bool) override {}
    void remoteLabels_withData(const std::string&, const std::vector<uint8_t>&) override {}
    void audioBufferInEffect_withMilliseconds(const std::string&, double) override {}
    void updateSignalMeters() override {}
    void reportSelectedRemote() override {}
    void hideSliderBox() override {}
    platform::Bytes getSourcesForExport() override { return stored("Sources"); }
    void importSources(const std::optional<platform::Bytes>& archive) override { store("Sources", archive); }
    // Outgoing.
    void updateSignalMeters(const float*) override {}
    platform::Bytes getDestinationsForExport() override { return stored("Destinations"); }
    platform::Bytes getChannelDescriptionsForExport() override { return stored("ChannelDescriptions"); }
    void importDestinations_withDescriptions(const std::optional<platform::Bytes>& destinations,
                                             const std::optional<platform::Bytes>& descriptions) override
    {
        store("Destinations", destinations);
        store("ChannelDescriptions", descriptions);
    }
    // Remotes.
    void initializeController_withDelegate(TableChangeProtocol&) override {}
    void remoteStatus_withEnabled_withStatus_withLatency(const std::string&, bool, int32_t, double) override {}
    void updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        const std::string&, bool, int32_t, int32_t, int32_t, int32_t, double) override
    {
    }
    void reloadTable() override {}
    platform::Bytes getRemotesForExport() override { return stored("Remotes"); }
    void importRemotes(const std::optional<platform::Bytes>& archive) override { store("Remotes", archive); }

private:
    platform::Bytes stored(const std::string& key) const;
    void store(const std::string& key, const std::optional<platform::Bytes>& archive);

    platform::UserDefaults& defaults;
};

} // namespace sorvel
