/*
 * Brings lists of stored records back within what the tables accept. Each keepValid function walks
 * its list, replaces the values that fail their checks and returns how many it replaced. Records
 * are changed in place, so none is removed or reordered. Every replacement in a call is reported
 * to one local Refusals object, which logs the first ones singly and the remainder as a count when
 * the function returns.
 */
#include "tables/StoredRecordChecks.h"

#include "tables/IncomingTableController.h"
#include "tables/OutgoingTableController.h"
#include "tables/RoundedSliderView.h"   // completes IncomingTableController's pointer to it

#include "engine/IncomingSource.h"
#include "engine/OutgoingDestination.h"
#include "engine/Remote.h"

#include "platform/HostResolution.h"
#include "platform/SystemLog.h"
#include "platform/Text.h"

#include <optional>

namespace sorvel::StoredRecordChecks {

namespace {

constexpr size_t kMaxQuotedBytes = 64;

// Writes the log lines of one list's refusals, the first kMaxLoggedRefusals
// of them one by one and the rest as one count.
class Refusals {
public:
    explicit Refusals(const char* list) : list(list) {}
    // Runs as the keepValid function returns, so the count follows the single lines. If the limit
    // were 10 and 13 values were refused, it would report 3 more.
    ~Refusals()
    {
        if (count > kMaxLoggedRefusals)
            platform::logLine("Configuration values refused: " + std::to_string(count - kMaxLoggedRefusals)
                              + " more in " + list);
    }
    // A copy would write the closing count a second time.
    Refusals(const Refusals&) = delete;
    Refusals& operator=(const Refusals&) = delete;

    // Record `index` (0-based) named `name`: `field` held `value` (as the log
    // shows it), refused because `why`; it now holds `replacement`.
    void refuse(size_t index, const std::string& name, const char* field, const std::string& value,
                const std::string& why, const std::string& replacement)
    {
        refuseIn("record " + std::to_string(index + 1) + " " + quotedForLog(name), field, value, why, replacement);
    }
    // The same for the element named `which` ("channel 3").
    void refuseIn(const std::string& which, const char* field, const std::string& value, const std::string& why,
                  const std::string& replacement)
    {
        // Counts before testing the limit, so total() includes the refusals that get no line of
        // their own.
        if (++count > kMaxLoggedRefusals)
            return;
        platform::logLine(std::string("Configuration value refused: ") + list + " " + which + ": " + field + " "
                          + value + " " + why + "; it takes " + replacement);
    }

    int total() const { return count; }

private:
    // Only the pointer is kept, so the text must outlive this object.
    const char* list;
    int count = 0;
};

// Absent text is never too long, so optional fields that are unset pass unchanged.
bool tooLong(const std::optional<std::string>& text)
{
    return text && !fitsTextBound(*text);
}

} // namespace

std::string quotedForLog(std::string_view value)
{
    if (value.size() <= kMaxQuotedBytes)
        return "\"" + platform::escapedForLog(value) + "\"";
    // The cut comes before the escaping, so no escape sequence is split, and the size given is
    // that of the whole value. A 100-byte value shows its first 64 bytes, then the dots and "(100
    // bytes)".
    return "\"" + platform::escapedForLog(value.substr(0, kMaxQuotedBytes)) + "...\" (" + std::to_string(value.size())
        + " bytes)";
}

// `row` is 0-based and logged from 1. The log gets the size of the text, not the text itself.
void logTypedTextRefused(const char* list, int row, const char* field, size_t bytes)
{
    platform::logLine(std::string("Text refused: ") + list + " row " + std::to_string(row + 1) + " " + field + " of "
                      + std::to_string(bytes) + " bytes is longer than the " + std::to_string(kMaxTextBytes)
                      + " a table stores");
}

int keepValidRemotes(const std::vector<std::shared_ptr<Remote>>& records, const char* list)
{
    Refusals refusals(list);
    for (size_t i = 0; i < records.size(); ++i) {
        // Expects every pointer in the list to be set.
        Remote& remote = *records[i];
        const std::string name = remote.remoteStream();
        if (!fitsTextBound(name)) {
            refusals.refuse(i, name, "remoteStream", quotedForLog(name), "is too long", "\"\"");
            remote.setRemoteStream(std::string());
        }
        if (const auto host = remote.hostName(); tooLong(host)) {
            // The stream name is read again here, so a record whose name was just replaced is
            // logged with an empty one.
            refusals.refuse(i, remote.remoteStream(), "hostName", quotedForLog(*host), "is too long", "none");
            remote.setHostName(std::nullopt);
        }
        if (tooLong(remote.password())) {
            // The password itself stays out of the log.
            refusals.refuse(i, remote.remoteStream(), "password", "of " + std::to_string(remote.password()->size())
                            + " bytes", "is too long", "none");
            remote.setPassword(std::nullopt);
        }
        // A record stored without a port reads 0, which the port cell takes
        // for the default port as well.
        if (!platform::isValidPortNumber(remote.portNumber())) {
            refusals.refuse(i, remote.remoteStream(), "portNumber", std::to_string(remote.portNumber()),
                            "is out of range", std::to_string(Remote::kDefaultPortNumber));
            remote.setPortNumber(Remote::kDefaultPortNumber);
        }
    }
    // Counts values, not records: one remote with an overlong host name and an invalid port adds
    // 2.
    return refusals.total();
}

int keepValidSources(const std::vector<std::shared_ptr<IncomingSource>>& records, const char* list)
{
    Refusals refusals(list);
    for (size_t i = 0; i < records.size(); ++i) {
        IncomingSource& source = *records[i];
        // Reads the name at each call, so refusals that follow a replaced stream name show it as
        // empty. An absent name is shown the same way.
        auto name = [&] { return source.streamName().value_or(std::string()); };
        if (const auto stream = source.streamName(); tooLong(stream)) {
            refusals.refuse(i, *stream, "streamName", quotedForLog(*stream), "is too long", "none");
            source.setStreamName(std::nullopt);
        }
        if (tooLong(source.password())) {
            refusals.refuse(i, name(), "password", "of " + std::to_string(source.password()->size()) + " bytes",
                            "is too long", "none");
            source.setPassword(std::nullopt);
        }
        if (const std::string guid = source.privateGuid(); !fitsTextBound(guid)) {
            // The replacement is generated, so it is set first and then read back for the log
            // line. `guid` is a copy and still holds the refused text.
            source.setPrivateGuid(IncomingSource::UUIDString());
            refusals.refuse(i, name(), "privateGuid", quotedForLog(guid), "is too long", source.privateGuid());
        }
        if (!IncomingTableController::isOfferedBuffer(source.bufferSize())) {
            // Logged before the default is set, because the refused number is read from the record
            // itself.
            refusals.refuse(i, name(), "bufferSize", std::to_string(source.bufferSize()), "is not offered",
                            std::to_string(IncomingSource::kDefaultBufferSize));
            source.setBufferSize(IncomingSource::kDefaultBufferSize);
        }
    }
    return refusals.total();
}

int keepValidDestinations(const std::vector<std::shared_ptr<OutgoingDestination>>& records, const char* list)
{
    Refusals refusals(list);
    // A default-constructed destination supplies the fallback audio mode, so the fallback follows
    // that class's own default.
    const OutgoingDestination fresh;
    for (size_t i = 0; i < records.size(); ++i) {
        OutgoingDestination& destination = *records[i];
        if (const std::string stream = destination.remoteStream(); !fitsTextBound(stream)) {
            refusals.refuse(i, stream, "remoteStream", quotedForLog(stream), "is too long", "\"\"");
            destination.setRemoteStream(std::string());
        }
        // Read after the check above, so the later refusals name the record by the stream name it
        // now holds.
        const std::string name = destination.remoteStream();
        if (const std::string guid = destination.privateGuid(); !fitsTextBound(guid)) {
            destination.setPrivateGuid(OutgoingDestination::UUIDString());
            refusals.refuse(i, name, "privateGuid", quotedForLog(guid), "is too long", destination.privateGuid());
        }
        if (const std::string mode = destination.audioMode(); !OutgoingTableController::isOfferedMode(mode)) {
            refusals.refuse(i, name, "audioMode", quotedForLog(mode), "is not offered", quotedForLog(fresh.audioMode()));
            destination.setAudioMode(fresh.audioMode());
            // The Opus application is derived from the mode and has to change with it; otherwise
            // the record would pair the new mode with the application of the refused one.
            destination.setOpusApplication(OutgoingDestination::opusApplicationForAudioMode(fresh.audioMode()));
        }
        // A record stored without a latency reads 0; its frames were sent as
        // 20-ms frames, which the default gives as well. Voice under 20 ms is
        // left alone: the encoder sends it as Audio.
        if (!OutgoingTableController::isOfferedLatency(destination.encoderLatency())) {
            // This check looks at the latency alone, whatever mode the record holds, including one
            // replaced just above.
            refusals.refuse(i, name, "encoderLatency", std::to_string(destination.encoderLatency()), "is not offered",
                            std::to_string(OutgoingDestination::kDefaultEncoderLatency));
            destination.setEncoderLatency(OutgoingDestination::kDefaultEncoderLatency);
        }
    }
    return refusals.total();
}

int keepValidLabels(std::vector<std::string>& labels, const char* list)
{
    Refusals refusals(list);
    for (size_t i = 0; i < labels.size(); ++i) {
        if (!fitsTextBound(labels[i])) {
            refusals.refuseIn("channel " + std::to_string(i + 1), "label", quotedForLog(labels[i]), "is too long",
                              "\"\"");
            // The label is emptied and not erased, because its position is its channel. Erasing
            // index 2 would move the label of channel 4 to channel 3.
            labels[i].clear();
        }
    }
    return refusals.total();
}

} // namespace sorvel::StoredRecordChecks
