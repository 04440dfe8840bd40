#pragma once

// LabelMessage: this station's channel-label message, the JSON text it sends
// to peers that ask for its labels, and the label-change indicator that its
// probes carry so that peers know when to ask again.
//
// The text is "[" + one item {"c":N,"l":"TEXT"} per capture channel, joined by
// "," + "]", with no spaces; N counts from 1 and TEXT is the channel's label
// escaped with JSONEscape. The indicator is 0 until the first build and then
// runs 1..255, raised by every build (also when the text did not change), so
// peers ask again after every audio start.
//
// One engine owns one LabelMessage (it is process-wide in the engine's design).
//
// Thread safety: loadLabels runs on the engine's background queue (or the
// constructing thread); the receive dispatcher and the supervision read the
// text and the indicator from other threads without a lock. The text is
// replaced as a whole (a reader holds the old or the new one); the indicator
// is a single atomic byte.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

namespace platform {
class UserDefaults;
}

class LabelMessage {
public:
    // The user-defaults key of the stored labels (a keyed archive of texts).
    static constexpr const char* kChannelDescriptionsKey = "ChannelDescriptions";
    // Items in a message at most (stream channels 1..64).
    static constexpr size_t kMaxItems = 64;
    // A label is cut to this many UTF-8 bytes (at a character boundary) before
    // escaping, so that 64 items, each escaped to twice its size at worst,
    // still fit in the 255 segments of 500 bytes a label transfer can number.
    static constexpr size_t kMaxLabelBytes = 960;

    LabelMessage();

    // Rebuilds the text from the labels stored under "ChannelDescriptions"
    // and raises the indicator. `captureChannelCount` is the capture format's
    // channel count when the capture device is initialised, else nullopt (the
    // stored labels then decide the item count). An unreadable entry logs
    // "Can't load channel description defaults, exception %@" and counts as
    // no labels; no labels means 64 empty ones.
    void loadLabels(platform::UserDefaults& defaults, std::optional<int> captureChannelCount);

    // The same from labels already read (loadLabels' second half).
    void rebuild(const std::vector<std::string>& labels, std::optional<int> captureChannelCount);

    // The current text; the empty text before the first build.
    std::shared_ptr<const std::string> outgoingLabelJSON() const;
    // The current indicator: 0 before the first build, then 1..255.
    uint8_t labelChangeIndicator() const;

    // The labels stored under "ChannelDescriptions"; empty when the key is
    // missing or cannot be decoded (logged as above).
    static std::vector<std::string> storedLabels(platform::UserDefaults& defaults);

    // The label JSON for `labels`: with a capture channel count, that many
    // items (at most 64), channels without a label empty; without one, one
    // item per label (at most 64), or 64 empty items when there are none.
    static std::string labelJSON(const std::vector<std::string>& labels,
                                 std::optional<int> captureChannelCount);

    // Escapes a label for the inside of a JSON string: backslash, quotation
    // mark and solidus get a backslash; line feed, backspace, form feed,
    // carriage return and tab become \n \b \f \r \t; every other control
    // character (below 0x20) becomes \u00XX, so the text stays valid JSON.
    // Everything else passes unchanged.
    static std::string JSONEscape(std::string_view text);

    // The indicator that follows `indicator`: one more modulo 256, skipping 0.
    static uint8_t nextIndicator(uint8_t indicator);

private:
    std::atomic<std::shared_ptr<const std::string>> text;
    std::atomic<uint8_t> indicator{0};
};

} // namespace sorvel
