#pragma once

// The application delegate's view of the Incoming table controller: forwards
// each IncomingTableControl call to the controller, and on
// initializeController_withDelegate_withRemoteList hands it the Incoming
// tab's widgets.
//
// Called on: the main thread. Ownership: borrows the controller, which must
// outlive the adapter.

#include "shell/IncomingTableControl.h"

#include "tables/IncomingTableInterface.h"

namespace sorvel {

class IncomingTableController;

class IncomingTableAdapter final : public IncomingTableControl {
public:
    explicit IncomingTableAdapter(IncomingTableController& controller) : controller(controller) {}

    // The widgets of the Incoming tab, from the main interface. Needed before
    // the controller is wired; without them its tables stay unwired.
    void setInterface(const IncomingTableInterface& interface) { ui = interface; }

    void initializeController_withDelegate_withRemoteList(TableChangeProtocol& delegate,
                                                          const RemoteList& remotes) override;
    void updateRemoteList(const RemoteList& remotes) override;
    void setRemoteListReadable(bool readable) override;
    void audioChannelActivity_withChannelMask_withMismatch(const std::string& sourceGuid, uint64_t channelMask,
                                                           bool mismatch) override;
    void remoteLabels_withData(const std::string& remoteStream, const std::vector<uint8_t>& labelJson) override;
    void audioBufferInEffect_withMilliseconds(const std::string& sourceGuid, double milliseconds) override;
    void setChannelLimit(int32_t channels) override;
    void updateSignalMeters() override;
    void reportSelectedRemote() override;
    void hideSliderBox() override;
    void reloadColumnState() override;
    platform::Bytes getSourcesForExport() override;
    void importSources(const std::optional<platform::Bytes>& archive) override;

private:
    IncomingTableController& controller;
    IncomingTableInterface ui;
    bool outletsConnected = false;
};

} // namespace sorvel
