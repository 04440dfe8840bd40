#pragma once

// An AudioDelegateProtocol that keeps every report it receives, for tests.
// Thread-safe: reports may arrive on any thread.

#include "engine/AudioDelegateProtocol.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sorvel::test {

class RecordingAudioDelegate final : public AudioDelegateProtocol {
public:
    struct Labels {
        std::string remoteStream;
        std::vector<uint8_t> json;
    };

    void genericErrorMessage_withContent(const std::string& title, const std::string& content) override
    {
        std::lock_guard lock(mutex);
        errors.emplace_back(title, content);
    }
    void audioMessage_withContent(const std::string& title, const std::string& content) override
    {
        std::lock_guard lock(mutex);
        messages.emplace_back(title, content);
    }
    void audioWorkingFine() override
    {
        std::lock_guard lock(mutex);
        ++workingFine;
    }
    void audioLog(const std::string& line) override
    {
        std::lock_guard lock(mutex);
        logLines.push_back(line);
    }
    void audioChannelActivity_withChannelMask_withMismatch(const std::string&, uint64_t, bool) override {}
    void remoteStatus_withEnabled_withStatus_withLatency(const std::string&, bool, int32_t, double) override {}
    void remoteLabels_withData(const std::string& remoteStream, const std::vector<uint8_t>& json) override
    {
        std::lock_guard lock(mutex);
        labels.push_back({ remoteStream, json });
    }
    void updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        const std::string&, bool, int32_t, int32_t, int32_t, int32_t, double) override
    {
    }

    // The audioLog lines so far, and forgets them.
    std::vector<std::string> takeLogLines()
    {
        std::lock_guard lock(mutex);
        return std::exchange(logLines, {});
    }
    std::vector<Labels> takeLabels()
    {
        std::lock_guard lock(mutex);
        return std::exchange(labels, {});
    }
    size_t labelCount() const
    {
        std::lock_guard lock(mutex);
        return labels.size();
    }

private:
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> errors;
    std::vector<std::pair<std::string, std::string>> messages;
    int workingFine = 0;
    std::vector<std::string> logLines;
    std::vector<Labels> labels;
};

} // namespace sorvel::test
