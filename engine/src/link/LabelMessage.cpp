/*
 * Turns a list of channel labels into one JSON array and publishes it together with an 8-bit
 * change indicator. Loading reads the stored labels from the user defaults and passes them to the
 * rebuild, which composes the text, swaps it in and then advances the indicator. Readers pick up
 * either value through an atomic load, without a lock.
 */
#include "engine/LabelMessage.h"

#include "platform/KeyedArchive.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <cstdio>

namespace sorvel {

namespace {

// Cuts a UTF-8 text to at most `maxBytes`, never inside a character.
std::string_view cutAtCharacter(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    size_t end = maxBytes;
    // text[end] is the first byte cut off; while it is a continuation byte, the cut would split a
    // character. With a limit of 4, "abcé" (5 bytes) steps back from 4 to 3 and gives "abc".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

// Starts with an empty string, so a reader that comes before the first rebuild gets a valid
// pointer.
LabelMessage::LabelMessage() : text(std::make_shared<const std::string>()) {}

std::string LabelMessage::JSONEscape(std::string_view label)
{
    std::string escaped;
    escaped.reserve(label.size() + 8);
    for (const char c : label) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '"': escaped += "\\\""; break;
        case '/': escaped += "\\/"; break;
        case '\n': escaped += "\\n"; break;
        case '\b': escaped += "\\b"; break;
        case '\f': escaped += "\\f"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default:
            // The cast keeps UTF-8 bytes from 0x80 up, negative where char is signed, from being
            // taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                // Raw control characters are not allowed inside a JSON string.
                char unicodeEscape[8];
                std::snprintf(unicodeEscape, sizeof unicodeEscape, "\\u%04x", static_cast<unsigned>(c));
                escaped += unicodeEscape;
            } else {
                escaped += c;
            }
        }
    }
    return escaped;
}

std::string LabelMessage::labelJSON(const std::vector<std::string>& labels,
                                    std::optional<int> captureChannelCount)
{
    // A given channel count decides the number of items, whatever the number of labels; clamping
    // before the cast makes -1 give "[]" and not a huge size.
    size_t itemCount;
    if (captureChannelCount)
        itemCount = static_cast<size_t>(std::clamp(*captureChannelCount, 0, static_cast<int>(kMaxItems)));
    else
        itemCount = labels.empty() ? kMaxItems : std::min(labels.size(), kMaxItems);

    std::string json = "[";
    char number[16];
    for (size_t i = 0; i < itemCount; ++i) {
        if (json.size() > 1)
            json += ',';
        std::snprintf(number, sizeof number, "%zu", i + 1);
        json += "{\"c\":";
        json += number;
        json += ",\"l\":\"";
        // Cutting before escaping means no escape sequence is split, though the escaped text may
        // exceed the limit. Channels without a label keep an empty one.
        if (i < labels.size())
            json += JSONEscape(cutAtCharacter(labels[i], kMaxLabelBytes));
        json += "\"}";
    }
    json += ']';
    return json;
}

std::vector<std::string> LabelMessage::storedLabels(platform::UserDefaults& defaults)
{
    try {
        const auto archive = defaults.dataForKey(kChannelDescriptionsKey);
        if (!archive)
            return {};
        return platform::unarchiveStringArray(*archive);
    } catch (const std::exception& error) {
        platform::logFormat("Can't load channel description defaults, exception %s", error.what());
        return {};
    }
}

uint8_t LabelMessage::nextIndicator(uint8_t current)
{
    // 255 wraps to 0, which is skipped, so the result is 1.
    const auto next = static_cast<uint8_t>(current + 1);
    return next == 0 ? 1 : next;
}

void LabelMessage::loadLabels(platform::UserDefaults& defaults, std::optional<int> captureChannelCount)
{
    rebuild(storedLabels(defaults), captureChannelCount);
}

void LabelMessage::rebuild(const std::vector<std::string>& labels, std::optional<int> captureChannelCount)
{
    // The text goes first: whoever sees the new indicator then loads this text or a later one.
    text.store(std::make_shared<const std::string>(labelJSON(labels, captureChannelCount)));
    indicator.store(nextIndicator(indicator.load()));
}

std::shared_ptr<const std::string> LabelMessage::outgoingLabelJSON() const
{
    return text.load();
}

uint8_t LabelMessage::labelChangeIndicator() const
{
    return indicator.load();
}

} // namespace sorvel
