#pragma once

// The headless station's delegate: prints the engine's reports to standard
// output, one line each, with the local time. The supervision reports every
// remote every 2 s; of those, a remote's status is printed when it changes
// and its statistics at most once a minute, so a station with many remotes
// that nobody answers prints a few lines, not hundreds a second.

#include "engine/AudioDelegateProtocol.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>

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

private:
    static constexpr std::chrono::seconds kStatisticsInterval { 60 };
    // Forgotten whole past this many remotes (names come and go with edits).
    static constexpr size_t kMaxRemembered = 4096;

    std::mutex mutex;   // guards the maps
    std::map<std::string, std::pair<bool, int32_t>> printedStatus;   // enabled, status
    std::map<std::string, std::chrono::steady_clock::time_point> printedStatistics;
};

} // namespace sorvel
