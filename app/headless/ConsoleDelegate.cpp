/*
 * Turns each engine report into one line of text and hands it to a shared print helper, which adds
 * the local time and the kind of line. Alerts, audio messages, log lines, channel activity and
 * buffer changes go straight through. Status and statistics first pass a filter that looks up what
 * was last printed for that remote, in maps guarded by one mutex; labels pass a throttle instead.
 * The filters decide under the lock, and the line is formatted and printed after its release, so
 * slow output never holds up another report's filter.
 */
#include "ConsoleDelegate.h"

#include "platform/LogThrottle.h"
#include "platform/Text.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace sorvel {

namespace {

void print(const char* kind, const std::string& text)
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    // localtime_r fills this local struct, where plain localtime would share one static buffer
    // between threads.
    std::tm local {};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::printf("%s - [%s] %s\n", stamp, kind, text.c_str());
    // Into a pipe or a file stdout is fully buffered, so without the flush lines would show up
    // late.
    std::fflush(stdout);
}

} // namespace

void ConsoleDelegate::genericErrorMessage_withContent(const std::string& title, const std::string& content)
{
    print("alert", title + ": " + content);
}

void ConsoleDelegate::audioMessage_withContent(const std::string& title, const std::string& content)
{
    print("audio", title + ": " + content);
}

void ConsoleDelegate::audioWorkingFine()
{
    print("audio", "Audio is working");
}

void ConsoleDelegate::audioLog(const std::string& line)
{
    print("log", line);
}

void ConsoleDelegate::audioChannelActivity_withChannelMask_withMismatch(const std::string& sourceGuid,
                                                                        uint64_t channelMask, bool mismatch)
{
    char text[160];
    // The mask is padded to 16 hex digits: channels 0 and 2 give 0000000000000005. snprintf cuts
    // the text at 159 characters, so a very long source name loses the end of the line, not
    // memory.
    std::snprintf(text, sizeof text, "source %s channels %016" PRIx64 "%s", sourceGuid.c_str(), channelMask,
                  mismatch ? " (sample-rate mismatch)" : "");
    print("activity", text);
}

void ConsoleDelegate::audioBufferInEffect_withMilliseconds(const std::string& sourceGuid, double milliseconds)
{
    char text[160];
    // Zero and negative values take the other branch and print no figure.
    if (milliseconds > 0.0)
        std::snprintf(text, sizeof text, "source %s buffer raised to %.1f ms", sourceGuid.c_str(), milliseconds);
    else
        std::snprintf(text, sizeof text, "source %s buffer as set", sourceGuid.c_str());
    print("buffer", text);
}

void ConsoleDelegate::remoteStatus_withEnabled_withStatus_withLatency(const std::string& remoteStream,
                                                                      bool enabled, int32_t status,
                                                                      double latencyMilliseconds)
{
    {
        std::lock_guard lock(mutex);
        // After a clear, the next report of each remote counts as new and is printed again.
        if (printedStatus.size() >= kMaxRemembered)
            printedStatus.clear();
        // try_emplace leaves an existing entry alone. A first (true, 0) is added and printed, a
        // second (true, 0) returns below, and (true, 2) replaces the entry and is printed. Latency
        // is not compared, so a change in it alone prints nothing.
        const auto [entry, added] = printedStatus.try_emplace(remoteStream, enabled, status);
        if (!added && entry->second == std::make_pair(enabled, status))
            return;
        entry->second = { enabled, status };
    }
    char text[256];
    std::snprintf(text, sizeof text, "remote '%s'%s status %d latency %.3f ms", remoteStream.c_str(),
                  enabled ? "" : " (disabled)", status, latencyMilliseconds);
    print("status", text);
}

void ConsoleDelegate::remoteLabels_withData(const std::string& remoteStream, const std::vector<uint8_t>& labelJson)
{
    // The text comes from the wire: escaped, so that it stays one readable
    // line, and at most one line per remote per 10 s.
    static platform::LogThrottle labelLines;
    const auto admission = labelLines.admit(0, platform::LogThrottle::sourceOf(remoteStream));
    if (!admission.log)
        return;
    // The bytes carry no terminating null, so the view takes its length from the vector.
    std::string line = "remote '" + remoteStream + "': "
        + platform::escapedForLog(std::string_view(reinterpret_cast<const char*>(labelJson.data()), labelJson.size()));
    if (admission.suppressed > 0)
        line += " [" + std::to_string(admission.suppressed) + " similar lines suppressed]";
    print("labels", line);
}

void ConsoleDelegate::updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
    const std::string& remoteStream, bool, int32_t transmitBytes, int32_t receiveBytes, int32_t incomingPackets,
    int32_t incomingLost, double incomingJitterSeconds)
{
    {
        std::lock_guard lock(mutex);
        if (printedStatistics.size() >= kMaxRemembered)
            printedStatistics.clear();
        const auto now = std::chrono::steady_clock::now();
        const auto [entry, added] = printedStatistics.try_emplace(remoteStream, now);
        if (!added) {
            // The stored time is that of the last printed line and stays put when a report is
            // dropped. With reports at 0, 30 and 60 s, the first and last are printed; moving it
            // on every report would silence a remote that reports often.
            if (now - entry->second < kStatisticsInterval)
                return;
            entry->second = now;
        }
    }
    char text[256];
    std::snprintf(text, sizeof text, "remote '%s' sent %d B received %d B packets %d lost %d jitter %.3f ms",
                  remoteStream.c_str(), transmitBytes, receiveBytes, incomingPackets, incomingLost,
                  incomingJitterSeconds * 1000.0);
    print("stats", text);
}

} // namespace sorvel
