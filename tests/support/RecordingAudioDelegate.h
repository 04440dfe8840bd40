/*
 * Stores each callback's arguments in a list for its kind, so that a test can inspect them later
 * from another thread. A single mutex guards all the lists and the counter. The take methods hand
 * over a list and leave it empty, so successive calls see separate reports, while the counting and
 * so-far methods change nothing. Order is kept within one kind of report but not between kinds.
 */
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
    // The structs from here on are filled by position with braced lists in the callbacks, so their
    // field order must match the order used there. Swapping two fields of the same type would
    // still compile and silently mix up the values.
    struct Labels {
        std::string remoteStream;
        std::vector<uint8_t> json;
    };
    struct Activity {
        std::string sourceGuid;
        uint64_t channelMask = 0;
        bool mismatch = false;
    };
    // The value is kept as the callback passes it, with no rounding, so a test may need a
    // tolerance when comparing.
    struct BufferInEffect {
        std::string sourceGuid;
        double milliseconds = 0.0;
    };
    // The stream name and the enabled flag are stored side by side as reported. Repeated reports
    // for one stream are not merged, so the last matching entry is the newest.
    struct Status {
        std::string remoteStream;
        bool enabled = false;
        int32_t status = 0;
        double latencyMilliseconds = 0;
    };
    // Transmit comes before receive, and both are int32_t, so the compiler cannot catch a mix-up
    // with the callback's argument order.
    struct Statistics {
        std::string remoteStream;
        bool enabled = false;
        int32_t transmitBytes = 0;
        int32_t receiveBytes = 0;
        int32_t incomingPackets = 0;
        int32_t incomingLost = 0;
        double jitterSeconds = 0;
    };
    struct Problem {
        std::string remoteStream;
        bool enabled = false;
        LinkProblem problem = LinkProblem::None;
    };
    // Read through socketStatesSoFar(), which copies, so the whole sequence of states stays
    // available to later checks.
    struct SocketState {
        int32_t port = 0;
        std::string problem;
    };
    using TitledText = std::pair<std::string, std::string>;

    // Each callback holds the lock just long enough to append. The mutex is not recursive, so no
    // method here may call another one of this class while holding it.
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
    // Carries no data, so a counter is enough. Unlike the lists it is never reset, and a test that
    // wants new reports must compare with an earlier count.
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
    // The mask is stored whole, one entry per call, even when it equals the previous one.
    void audioChannelActivity_withChannelMask_withMismatch(const std::string& guid, uint64_t mask,
                                                           bool mismatch) override
    {
        std::lock_guard lock(mutex);
        activity.push_back({ guid, mask, mismatch });
    }
    void audioBufferInEffect_withMilliseconds(const std::string& guid, double milliseconds) override
    {
        std::lock_guard lock(mutex);
        buffersInEffect.push_back({ guid, milliseconds });
    }
    // Latency goes into latencyMilliseconds without conversion.
    void remoteStatus_withEnabled_withStatus_withLatency(const std::string& remoteStream, bool enabled,
                                                         int32_t status, double latency) override
    {
        std::lock_guard lock(mutex);
        statuses.push_back({ remoteStream, enabled, status, latency });
    }
    void remoteLinkProblem_withEnabled_withProblem(const std::string& remoteStream, bool enabled,
                                                   LinkProblem problem) override
    {
        std::lock_guard lock(mutex);
        problems.push_back({ remoteStream, enabled, problem });
    }
    void udpSocketState_withPort_withProblem(int32_t port, const std::string& problem) override
    {
        std::lock_guard lock(mutex);
        socketStates.push_back({ port, problem });
    }
    // Copies the bytes, so the entry does not depend on the caller's buffer after the call
    // returns.
    void remoteLabels_withData(const std::string& remoteStream, const std::vector<uint8_t>& json) override
    {
        std::lock_guard lock(mutex);
        labels.push_back({ remoteStream, json });
    }
    // Jitter goes into jitterSeconds without conversion.
    void updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        const std::string& remoteStream, bool enabled, int32_t transmit, int32_t receive, int32_t packets,
        int32_t lost, double jitter) override
    {
        std::lock_guard lock(mutex);
        statistics.push_back({ remoteStream, enabled, transmit, receive, packets, lost, jitter });
    }

    // The audioLog lines so far, and forgets them.
    std::vector<std::string> takeLogLines()
    {
        std::lock_guard lock(mutex);
        // Exchanging under the lock means that a line arriving at the same moment lands either in
        // this result or in the next, never in both and never lost. The other take methods work
        // the same way.
        return std::exchange(logLines, {});
    }
    std::vector<Labels> takeLabels()
    {
        std::lock_guard lock(mutex);
        return std::exchange(labels, {});
    }
    // Counts the labels not yet taken, so it falls back to 0 after takeLabels().
    size_t labelCount() const
    {
        std::lock_guard lock(mutex);
        return labels.size();
    }
    std::vector<TitledText> takeErrors()
    {
        std::lock_guard lock(mutex);
        return std::exchange(errors, {});
    }
    std::vector<TitledText> takeMessages()
    {
        std::lock_guard lock(mutex);
        return std::exchange(messages, {});
    }
    // Total since construction.
    int workingFineCount() const
    {
        std::lock_guard lock(mutex);
        return workingFine;
    }
    std::vector<Activity> takeActivity()
    {
        std::lock_guard lock(mutex);
        return std::exchange(activity, {});
    }
    std::vector<BufferInEffect> takeBuffersInEffect()
    {
        std::lock_guard lock(mutex);
        return std::exchange(buffersInEffect, {});
    }
    std::vector<Status> takeStatuses()
    {
        std::lock_guard lock(mutex);
        return std::exchange(statuses, {});
    }
    std::vector<Statistics> takeStatistics()
    {
        std::lock_guard lock(mutex);
        return std::exchange(statistics, {});
    }
    std::vector<Problem> takeProblems()
    {
        std::lock_guard lock(mutex);
        return std::exchange(problems, {});
    }
    // Returns a copy made under the lock, so the caller can walk through it while new states
    // arrive.
    std::vector<SocketState> socketStatesSoFar() const
    {
        std::lock_guard lock(mutex);
        return socketStates;
    }
    // How many log lines so far contain `fragment` (forgets nothing).
    size_t logLinesContaining(const std::string& fragment) const
    {
        std::lock_guard lock(mutex);
        size_t count = 0;
        // A line counts once however often it contains the fragment, and an empty fragment matches
        // every line. Lines already removed by takeLogLines() are not seen.
        for (const auto& line : logLines)
            count += line.find(fragment) != std::string::npos;
        return count;
    }
    std::vector<std::string> logLinesSoFar() const
    {
        std::lock_guard lock(mutex);
        return logLines;
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> errors;
    std::vector<std::pair<std::string, std::string>> messages;
    int workingFine = 0;
    std::vector<std::string> logLines;
    std::vector<Labels> labels;
    std::vector<Activity> activity;
    std::vector<BufferInEffect> buffersInEffect;
    std::vector<Status> statuses;
    std::vector<Statistics> statistics;
    std::vector<Problem> problems;
    std::vector<SocketState> socketStates;
};

} // namespace sorvel::test
