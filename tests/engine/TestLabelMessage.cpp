/*
 * Checks how a list of channel labels becomes the JSON text sent to peers, and how a one-byte
 * indicator tells them that the text has changed. The static functions, for escaping, the item
 * count and the cut of long labels, are tested by calling them directly. The stateful side goes
 * through rebuild and loadLabels, which replace the stored text and move the indicator on. Most
 * generated texts are also parsed with nlohmann::json, so a label has to survive the round trip as
 * well as match the expected bytes.
 */
#include "engine/LabelMessage.h"

#include "platform/KeyedArchive.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace sorvel {
namespace {

TEST(LabelMessage, KickAndSlashExampleIsExact)
{
    EXPECT_EQ(LabelMessage::labelJSON({ "Kick", "A/B" }, 2), R"([{"c":1,"l":"Kick"},{"c":2,"l":"A\/B"}])");
}

TEST(LabelMessage, EscapesEachSpecialCharacterOnce)
{
    // Both forms are given because a parser would accept a plain slash too: only the comparison
    // with the escaped text pins the \/ form. Byte 0x7f and multi-byte UTF-8 pass through
    // unescaped.
    struct Case {
        std::string label;
        std::string escaped;
    };
    const Case cases[] = {
        { "plain", "plain" },
        { "say \"hi\"", R"(say \"hi\")" },
        { "a\\b", R"(a\\b)" },
        { "A/B", R"(A\/B)" },
        // The backslashes added for later characters are not doubled.
        { "\\\"/", R"(\\\"\/)" },
        { "l1\nl2\rl3\tl4\bl5\fl6", R"(l1\nl2\rl3\tl4\bl5\fl6)" },
        // Other control characters would make invalid JSON; they get \u escapes.
        { std::string("a\x01") + '\0' + "\x1f", R"(a\u0001\u0000\u001f)" },
        { "Grüße \xF0\x9F\x8E\xB8 \x7f", "Grüße \xF0\x9F\x8E\xB8 \x7f" },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(LabelMessage::JSONEscape(cases[i].label), cases[i].escaped) << "case " << i;
        // Whatever the label, a reader gets it back unchanged.
        const auto parsed = nlohmann::json::parse(LabelMessage::labelJSON({ cases[i].label }, 1));
        EXPECT_EQ(parsed.at(0).at("l").get<std::string>(), cases[i].label) << "case " << i;
    }
}

// With a device the count is its channel number held to 0..64, so 70 gives 64 and -3 gives 0.
// Without one it is the number of labels up to 64, and an empty list counts as 64.
TEST(LabelMessage, ItemCountFollowsTheCaptureDeviceOrTheStoredLabels)
{
    const std::vector<std::string> three = { "a", "b", "c" };
    const std::vector<std::string> hundred(100, "x");
    struct Case {
        const std::vector<std::string>* labels;
        std::optional<int> captureChannels;
        size_t items;
    };
    // The cases hold pointers to these vectors, so the vectors must outlive the table.
    const std::vector<std::string> none;
    const Case cases[] = {
        { &none, std::nullopt, 64 },   // nothing stored, no device: 64 empty labels
        { &three, std::nullopt, 3 },   // no device: one item per label
        { &hundred, std::nullopt, 64 },
        { &three, 2, 2 },              // device: its channel count
        { &three, 8, 8 },              // channels without a label are empty
        { &none, 8, 8 },
        { &three, 70, 64 },
        { &three, 0, 0 },
        { &three, -3, 0 },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string text = LabelMessage::labelJSON(*cases[i].labels, cases[i].captureChannels);
        const auto parsed = nlohmann::json::parse(text);
        ASSERT_EQ(parsed.size(), cases[i].items) << "case " << i << ": " << text;
        for (size_t item = 0; item < parsed.size(); ++item) {
            EXPECT_EQ(parsed[item].at("c").get<size_t>(), item + 1);
            const std::string expected = item < cases[i].labels->size() ? (*cases[i].labels)[item] : "";
            EXPECT_EQ(parsed[item].at("l").get<std::string>(), expected) << "case " << i << " item " << item;
        }
    }
    // A device with zero channels gives an empty array, unlike no device at all, which gives 64
    // items.
    EXPECT_EQ(LabelMessage::labelJSON({}, 0), "[]");
}

TEST(LabelMessage, SixtyFourEmptyItemsBeforeADeviceIsInitialised)
{
    std::string expected = "[";
    for (int c = 1; c <= 64; ++c)
        expected += (c > 1 ? "," : "") + std::string("{\"c\":") + std::to_string(c) + ",\"l\":\"\"}";
    expected += "]";
    EXPECT_EQ(LabelMessage::labelJSON({}, std::nullopt), expected);
}

TEST(LabelMessage, LongLabelsAreCutSoEveryMessageFitsTheSegmentCount)
{
    // 64 labels of quotation marks (each doubles when escaped) would need more
    // than 255 segments of 500 bytes uncut.
    const std::vector<std::string> worst(64, std::string(5000, '"'));
    // Each label is cut to 960 bytes before escaping and then doubles to 1920. 64 labels make
    // 122880 bytes, and the JSON around them adds 1016, so 123896 bytes stay below the limit of
    // 127500.
    const std::string text = LabelMessage::labelJSON(worst, 64);
    EXPECT_LE(text.size(), 255u * 500u);
    EXPECT_EQ(nlohmann::json::parse(text).at(0).at("l").get<std::string>().size(), LabelMessage::kMaxLabelBytes);

    // The cut never splits a character: 959 bytes then a 2-byte "é" keeps 959.
    const std::string label = std::string(LabelMessage::kMaxLabelBytes - 1, 'a') + "\xC3\xA9" + "tail";
    // Half a character would be invalid UTF-8, on which the parser throws, so parsing already
    // tests the cut.
    const auto parsed = nlohmann::json::parse(LabelMessage::labelJSON({ label }, 1));
    EXPECT_EQ(parsed.at(0).at("l").get<std::string>(), std::string(LabelMessage::kMaxLabelBytes - 1, 'a'));
}

TEST(LabelMessage, IndicatorRunsOneToTwoFiftyFiveAndSkipsZero)
{
    LabelMessage message;
    // Before the first rebuild the indicator is 0 and the text is empty, not even "[]".
    EXPECT_EQ(message.labelChangeIndicator(), 0);
    EXPECT_EQ(*message.outgoingLabelJSON(), "");

    message.rebuild({}, std::nullopt);
    EXPECT_EQ(message.labelChangeIndicator(), 1);
    // The first rebuild gave 1, so 254 more reach 255 and the last one wraps to 1. The value 0
    // stays reserved for a message that was never built.
    for (int rebuild = 0; rebuild < 255; ++rebuild) {
        message.rebuild({}, std::nullopt);
        ASSERT_NE(message.labelChangeIndicator(), 0) << "after rebuild " << rebuild + 2;
    }
    EXPECT_EQ(message.labelChangeIndicator(), 1);
    EXPECT_EQ(LabelMessage::nextIndicator(255), 1);
    EXPECT_EQ(LabelMessage::nextIndicator(0), 1);
    EXPECT_EQ(LabelMessage::nextIndicator(41), 42);
}

TEST(LabelMessage, LoadsStoredLabelsAndFallsBackOnUnreadableOnes)
{
    test::TempDir directory;
    platform::UserDefaults defaults(directory.file("defaults.plist"));
    LabelMessage message;

    // Nothing stored: 64 empty items.
    message.loadLabels(defaults, std::nullopt);
    EXPECT_EQ(*message.outgoingLabelJSON(), LabelMessage::labelJSON({}, std::nullopt));

    // All 64 labels are stored, but the device below has two channels, so only the first two
    // appear in the text.
    std::vector<std::string> stored(64);
    stored[0] = "Kick";
    stored[1] = "A/B";
    ASSERT_TRUE(defaults.setData(platform::archiveStringArray(stored), LabelMessage::kChannelDescriptionsKey));
    message.loadLabels(defaults, 2);
    EXPECT_EQ(*message.outgoingLabelJSON(), R"([{"c":1,"l":"Kick"},{"c":2,"l":"A\/B"}])");
    // The first load, with nothing stored, already counted as a change.
    EXPECT_EQ(message.labelChangeIndicator(), 2);

    // An entry that is not an archive of texts: one log line, 64 empty labels.
    test::LogCapture log;
    ASSERT_TRUE(defaults.setData({ 'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e' },
                                 LabelMessage::kChannelDescriptionsKey));
    message.loadLabels(defaults, std::nullopt);
    EXPECT_EQ(*message.outgoingLabelJSON(), LabelMessage::labelJSON({}, std::nullopt));
    EXPECT_EQ(log.count("Can't load channel description defaults, exception "), 1u);
    // A failed load still replaces the text, so the indicator must move here too, or peers would
    // keep the old labels.
    EXPECT_EQ(message.labelChangeIndicator(), 3);
}

} // namespace
} // namespace sorvel
