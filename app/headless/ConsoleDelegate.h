#pragma once

// The headless station's delegate: prints every engine report to standard
// output, one line each, with the local time.

#include "engine/AudioDelegateProtocol.h"

namespace sorvel {

class ConsoleDelegate final : public AudioDelegateProtocol {
public:
    void genericErrorMessage_withContent(const std::string& title, const std::string& content) override;
    void audioMessage_withContent(const std::string& title, const std::string& content) override;
    void audioWorkingFine() override;
    void audioLog(const std::string& line) override;
    void audioChannelActivity_withChannelMask_withMismatch(const std::string& sourceGuid, uint64_t channelMask,
                                                           bool mismatch) override;
    void remoteStatus_withEnabled_withStatus_withLatency(const std::string& remoteStream, bool enabled,
                                                         int32_t status, double latencyMilliseconds) override;
    void remoteLabels_withData(const std::string& remoteStream, const std::vector<uint8_t>& labelJson) override;
    void audioBufferInEffect_withMilliseconds(const std::string& sourceGuid, double milliseconds) override;
    void updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        const std::string& remoteStream, bool enabled, int32_t transmitBytes, int32_t receiveBytes,
        int32_t incomingPackets, int32_t incomingLost, double incomingJitterSeconds) override;
};

} // namespace sorvel
