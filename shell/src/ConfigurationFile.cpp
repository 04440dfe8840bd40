/*
 * Turns a configuration dictionary into a file and back, and screens loaded data before it is
 * used. Writing archives the dictionary, fills a temporary file beside the target and renames it
 * into place. Both ways of reading share one size-limited reader: read() then just decodes, while
 * readChecked() keeps the reason for a failure and hands the dictionary to check(), which
 * test-decodes the contents but applies nothing. Values out of range inside decoded preferences do
 * not fail the check; keepValidValues() is a separate step that replaces them with the current
 * ones.
 */
#include "shell/ConfigurationFile.h"

#include "engine/IncomingSource.h"
#include "engine/OutgoingDestination.h"
#include "engine/Remote.h"
#include "engine/SharedTextList.h"
#include "platform/HostResolution.h"
#include "platform/SystemLog.h"
#include "shell/GeneralView.h"
#include "tables/StoredRecordChecks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <vector>

namespace sorvel::ConfigurationFile {

namespace {

using StoredRecordChecks::quotedForLog;

// The file's bytes, or the reason it cannot be read. The size is read first
// so an oversized file costs nothing.
std::optional<platform::Bytes> readBounded(const std::string& path, std::string& error)
{
    // Close-on-exec keeps the descriptor from leaking into a program started while the file is
    // being read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("it cannot be opened (") + std::strerror(errno) + ")";
        return std::nullopt;
    }
    struct stat status {};
    std::optional<platform::Bytes> bytes;
    // The tests run on the open descriptor, so they describe the very file that is read, even if
    // the path is replaced meanwhile. Each refusal sets the reason, leaves bytes unset and still
    // reaches the close below.
    if (::fstat(fd, &status) != 0) {
        error = std::string("it cannot be read (") + std::strerror(errno) + ")";
    } else if (!S_ISREG(status.st_mode)) {
        error = "it is not a regular file";
    } else if (static_cast<uint64_t>(status.st_size) > kMaxConfigurationBytes) {
        error = "it is " + std::to_string(status.st_size) + " bytes long, more than the "
            + std::to_string(kMaxConfigurationBytes) + " a configuration can be";
    } else {
        // Set before the first read, so a file of zero bytes gives an empty vector rather than no
        // value. readChecked() relies on this to tell an empty file from an unreadable one.
        bytes.emplace();
        // The reported size serves just to avoid reallocation; the loop ends at end of file, not
        // at this count.
        bytes->reserve(static_cast<size_t>(status.st_size));
        uint8_t chunk[65536];
        while (true) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            // A signal can interrupt a read before it delivers data; that is not a failure, so the
            // read is repeated.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = std::string("it cannot be read (") + std::strerror(errno) + ")";
                bytes.reset();
                break;
            }
            if (n == 0)
                break;
            // The limit is tested again because the file can grow after its size was taken. With
            // 10 bytes of room left, a chunk of 10 is still accepted and one of 11 discards the
            // whole result.
            if (bytes->size() + static_cast<size_t>(n) > kMaxConfigurationBytes) {
                error = "it grew beyond " + std::to_string(kMaxConfigurationBytes) + " bytes while it was read";
                bytes.reset();
                break;
            }
            bytes->insert(bytes->end(), chunk, chunk + n);
        }
    }
    ::close(fd);
    return bytes;
}

// The entry under `key` when it holds bytes: an empty entry says nothing and
// goes to its table's import as it is, like a missing one.
std::optional<platform::Bytes> listEntry(const ConfigurationDictionary& dictionary, const char* key)
{
    auto bytes = entry(dictionary, key);
    return bytes && !bytes->empty() ? bytes : std::nullopt;
}

// Every list must decode within its record count; the values inside the
// records are the tables' to check when they import them, field by field.
// Channel labels of another count than the table's are padded or cut there.
void checkLists(const ConfigurationDictionary& dictionary)
{
    // The decoded records are thrown away; what counts is that a broken list raises an
    // ArchiveError, which check() turns into a message. A list that is missing or empty is
    // skipped.
    if (const auto remotes = listEntry(dictionary, kRemotesKey))
        (void)platform::unarchiveRecords<Remote>(*remotes);
    if (const auto sources = listEntry(dictionary, kSourcesKey))
        (void)platform::unarchiveRecords<IncomingSource>(*sources);
    if (const auto destinations = listEntry(dictionary, kDestinationsKey))
        (void)platform::unarchiveRecords<OutgoingDestination>(*destinations);
    if (const auto labels = listEntry(dictionary, kChannelDescriptionsKey))
        (void)platform::unarchiveStringArray(*labels);
}

// One text field of the settings record with its limit.
struct TextField {
    const char* name;
    std::string (Preferences::*get)() const;
    void (Preferences::*set)(std::string);
    // Compared with std::string::size(), so the limit counts bytes, not characters; a character
    // stored in several bytes uses up more of it.
    size_t maxBytes;
};

// keepValidValues() walks this table, so a text setting gets its length check by having a row
// here. The name is what appears in the log.
const TextField kTextFields[] = {
    { "ourName", &Preferences::ourName, &Preferences::setOurName, kMaxNameBytes },
    { "audioInputDevice", &Preferences::audioInputDevice, &Preferences::setAudioInputDevice, kMaxNameBytes },
    { "audioOutputDevice", &Preferences::audioOutputDevice, &Preferences::setAudioOutputDevice, kMaxNameBytes },
    { "interface", &Preferences::interface, &Preferences::setInterface, kMaxNameBytes },
    { "halvekSubjectLost", &Preferences::halvekSubjectLost, &Preferences::setHalvekSubjectLost, kMaxMessageBytes },
    { "halvekContentLost", &Preferences::halvekContentLost, &Preferences::setHalvekContentLost, kMaxMessageBytes },
    { "halvekSubjectError", &Preferences::halvekSubjectError, &Preferences::setHalvekSubjectError, kMaxMessageBytes },
    { "halvekContentError", &Preferences::halvekContentError, &Preferences::setHalvekContentError, kMaxMessageBytes },
    { "halvekSubjectRecovered", &Preferences::halvekSubjectRecovered, &Preferences::setHalvekSubjectRecovered,
      kMaxMessageBytes },
    { "halvekContentRecovered", &Preferences::halvekContentRecovered, &Preferences::setHalvekContentRecovered,
      kMaxMessageBytes },
};

// One integer field of the settings record with the values it may take.
struct NumberField {
    const char* name;
    int32_t (Preferences::*get)() const;
    void (Preferences::*set)(int32_t);
    // A std::function lets rows hold either a lambda or a named function such as isOfferedBitRate.
    std::function<bool(int32_t)> isValid;
};

// The General panel's choices: "Automatic" (0) and the listed rates.
bool isOfferedBitRate(int32_t rate)
{
    return rate == 0
        || std::find(std::begin(GeneralView::kOfferedBitRates), std::end(GeneralView::kOfferedBitRates), rate)
        != std::end(GeneralView::kOfferedBitRates);
}

// Both ends of a range matter here: a halvekTextType of 2 passes and 3 is refused, while the
// repeat values have a lower bound of 0 and no upper one.
const NumberField kNumberFields[] = {
    { "udpPort", &Preferences::udpPort, &Preferences::setUdpPort, [](int32_t v) { return platform::isValidPortNumber(v); } },
    { "encoderBitRate", &Preferences::encoderBitRate, &Preferences::setEncoderBitRate, isOfferedBitRate },
    { "halvekTextType", &Preferences::halvekTextType, &Preferences::setHalvekTextType,
      [](int32_t v) { return v >= 0 && v <= 2; } },
    { "halvekRepeat", &Preferences::halvekRepeat, &Preferences::setHalvekRepeat, [](int32_t v) { return v >= 0; } },
    { "halvekRepeatTimes", &Preferences::halvekRepeatTimes, &Preferences::setHalvekRepeatTimes,
      [](int32_t v) { return v >= 0; } },
};

// The rate texts the General panel offers.
bool isOfferedRate(const std::string& text)
{
    // The match is on the exact text, so another spelling of the same rate is refused. The General
    // panel fills its rate boxes from this same list, which keeps the panel and the check in step.
    return std::any_of(std::begin(GeneralView::kOfferedSampleRates), std::end(GeneralView::kOfferedSampleRates),
                       [&](const char* offered) { return text == offered; });
}

// The value arrives as ready text: callers quote strings for the log first and convert numbers
// themselves.
void logRefused(const char* field, const std::string& value)
{
    platform::logFormat("Configuration value refused: %s %s is out of range; the current value is kept", field,
                        value.c_str());
}

bool isValidRecipientList(const SharedTextList* list)
{
    // No list at all is acceptable. This also means that a list reported as invalid is never null,
    // which keepValidValues() relies on when it logs and replaces the entries.
    if (!list)
        return true;
    const auto texts = list->texts();
    if (texts.size() > kMaxRecipients)
        return false;
    for (const auto& text : texts) {
        // One overlong entry condemns the whole list; entries are not dropped one by one.
        if (text.size() > kMaxNameBytes)
            return false;
    }
    return true;
}

} // namespace

// Archive errors are not caught here; write() handles them for its own call, and a direct caller
// must expect them.
platform::Bytes archive(const ConfigurationDictionary& dictionary)
{
    return platform::archiveDataDictionary(dictionary);
}

std::optional<ConfigurationDictionary> unarchive(const platform::Bytes& archive)
{
    try {
        // The root kind is looked at first, so an archive of another kind is turned away before it
        // is decoded as a dictionary. The caller gets the same empty result for that as for
        // damaged data.
        if (platform::archiveRootKind(archive) != platform::ArchiveRootKind::DataDictionary)
            return std::nullopt;
        return platform::unarchiveDataDictionary(archive);
    } catch (const platform::ArchiveError&) {
        return std::nullopt;
    }
}

// Returns false with a reason if a step fails, and error may be null when the caller does not want
// it. The target is not touched before the final rename, so a failed save leaves the earlier file
// as it was.
bool write(const ConfigurationDictionary& dictionary, const std::string& path, std::string* error)
{
    auto fail = [&](const std::string& reason) {
        if (error)
            *error = reason;
        return false;
    };
    platform::Bytes bytes;
    try {
        bytes = archive(dictionary);
    } catch (const platform::ArchiveError& failure) {
        return fail(failure.what());
    }
    // Putting the temporary file in the target's own directory keeps both on one file system,
    // which a plain rename needs.
    const std::string temporaryPath = path + ".saving";
    {
        // The inner scope closes the stream before the file is renamed.
        std::ofstream file(temporaryPath, std::ios::binary | std::ios::trunc);
        if (!file)
            return fail(std::strerror(errno));
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Without the flush, data could still sit in the stream's buffer, and an error such as a
        // full disk would show up after the test below.
        file.flush();
        if (!file) {
            // The reason is copied first because closing and removing the file can change errno.
            const std::string reason = std::strerror(errno);
            file.close();
            std::remove(temporaryPath.c_str());
            return fail(reason);
        }
    }
    std::error_code renameError;
    // The rename replaces an existing file in one step, so a reader finds either the old
    // configuration or the new one, not half of each.
    std::filesystem::rename(temporaryPath, path, renameError);
    if (renameError) {
        std::remove(temporaryPath.c_str());
        return fail(renameError.message());
    }
    return true;
}

std::optional<ConfigurationDictionary> read(const std::string& path)
{
    std::string error;
    // The reason for a failure is dropped here, and the contents are not checked; readChecked()
    // does both jobs.
    const auto bytes = readBounded(path, error);
    if (!bytes)
        return std::nullopt;
    return unarchive(*bytes);
}

// Gives back a copy of the stored bytes. A missing key yields no value, whereas a key with no
// bytes yields an empty vector; listEntry() is what treats the two alike.
std::optional<platform::Bytes> entry(const ConfigurationDictionary& dictionary, const std::string& key)
{
    const auto found = dictionary.find(key);
    if (found == dictionary.end())
        return std::nullopt;
    return found->second;
}

// Takes the dictionary by value, so a caller can move it in and get it back inside the result.
// Success is a result with a value and an empty message; a failure has no value and says why.
CheckResult check(ConfigurationDictionary dictionary)
{
    const char* const keys[] = { kPreferencesKey, kSourcesKey, kDestinationsKey, kChannelDescriptionsKey, kRemotesKey };
    bool holdsAny = false;
    // One known key is enough: a dictionary holding nothing but remotes passes, and so does one
    // that also has unknown keys.
    for (const char* key : keys)
        holdsAny = holdsAny || dictionary.count(key) != 0;
    if (!holdsAny)
        return { std::nullopt, "it holds no configuration" };

    CheckedConfiguration checked;
    // A missing Preferences entry is no error and leaves checked.preferences unset, so users of
    // the result must test it. An entry that exists but is empty still goes to the decoder, unlike
    // an empty list.
    if (const auto preferences = entry(dictionary, kPreferencesKey)) {
        try {
            checked.preferences = platform::unarchiveRecord<Preferences>(*preferences);
        } catch (const platform::ArchiveError& failure) {
            return { std::nullopt, std::string("its Preferences entry cannot be read (") + failure.what() + ")" };
        }
    }
    try {
        checkLists(dictionary);
    } catch (const platform::ArchiveError& failure) {
        return { std::nullopt, std::string("one of its lists cannot be used: ") + failure.what() };
    }
    // Moved last, because the steps above still read the dictionary.
    checked.dictionary = std::move(dictionary);
    return { std::move(checked), "" };
}

CheckResult readChecked(const std::string& path)
{
    std::string error;
    const auto bytes = readBounded(path, error);
    if (!bytes)
        return { std::nullopt, error };
    // Caught before decoding so that the user reads a plain reason instead of a decoder error.
    if (bytes->empty())
        return { std::nullopt, "it is empty" };
    ConfigurationDictionary dictionary;
    try {
        if (platform::archiveRootKind(*bytes) != platform::ArchiveRootKind::DataDictionary)
            return { std::nullopt, "it holds another kind of archive, not a configuration" };
        dictionary = platform::unarchiveDataDictionary(*bytes);
    } catch (const platform::ArchiveError& failure) {
        return { std::nullopt, std::string("it is not a configuration file (") + failure.what() + ")" };
    }
    return check(std::move(dictionary));
}

// Repairs loaded in place and returns how many settings were replaced, with 0 meaning that nothing
// was refused. A rate text and its number count as one. The fallback values come from current and
// are not tested themselves.
int keepValidValues(Preferences& loaded, const Preferences& current)
{
    int kept = 0;
    for (const TextField& field : kTextFields) {
        const std::string value = (loaded.*field.get)();
        // The limit itself is allowed: a text of exactly maxBytes bytes passes and one byte more
        // is refused.
        if (value.size() > field.maxBytes) {
            logRefused(field.name, quotedForLog(value));
            (loaded.*field.set)((current.*field.get)());
            ++kept;
        }
    }
    for (const NumberField& field : kNumberFields) {
        const int32_t value = (loaded.*field.get)();
        if (!field.isValid(value)) {
            logRefused(field.name, std::to_string(value));
            (loaded.*field.set)((current.*field.get)());
            ++kept;
        }
    }
    // The text is what gets tested, but text and number are replaced together; otherwise a current
    // text could end up beside a loaded number for another rate.
    if (!isOfferedRate(loaded.playbackSampleRateString())) {
        logRefused("playbackSampleRateString", quotedForLog(loaded.playbackSampleRateString()));
        loaded.setPlaybackSampleRateString(current.playbackSampleRateString());
        loaded.setPlaybackSampleRateInt(current.playbackSampleRateInt());
        ++kept;
    }
    if (!isOfferedRate(loaded.captureSampleRateString())) {
        logRefused("captureSampleRateString", quotedForLog(loaded.captureSampleRateString()));
        loaded.setCaptureSampleRateString(current.captureSampleRateString());
        loaded.setCaptureSampleRateInt(current.captureSampleRateInt());
        ++kept;
    }
    struct ListField {
        const char* name;
        std::shared_ptr<SharedTextList> (Preferences::*get)() const;
    };
    for (const ListField field : { ListField { "emailArray", &Preferences::emailArray },
                                   ListField { "phoneArray", &Preferences::phoneArray } }) {
        const auto list = (loaded.*field.get)();
        if (!isValidRecipientList(list.get())) {
            logRefused(field.name, "(" + std::to_string(list->texts().size()) + " entries)");
            const auto currentList = (current.*field.get)();
            // The entries are replaced inside the existing list object, so other holders of the
            // same shared pointer see the change. If current has no list, the refused one becomes
            // empty.
            list->replaceAll(currentList ? currentList->texts() : std::vector<std::string> {});
            ++kept;
        }
    }
    return kept;
}

} // namespace sorvel::ConfigurationFile
