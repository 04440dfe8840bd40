/*
 * Takes frames and messages through each stage of the codec: splitting off the kind letter and the
 * ';' terminator, decoding the base64 body, opening a sealed body with its key and additional
 * data, and parsing the JSON inside. The stages are called one by one, and a stage that drops its
 * input returns nothing and writes the cause into a reason string. No state is carried from call
 * to call, but a split frame points into its input, so that buffer has to outlive it. The last
 * test encodes bodies and runs them back through splitting and decoding.
 */
#include "services/HalvekFrameCodec.h"

#include "engine/CryptoWrapper.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

using namespace sorvel;
using Codec = HalvekFrameCodec;

namespace {

// Takes the length from the view, so a `std::string` with zero bytes or 0xFF inside is copied
// whole.
std::vector<uint8_t> bytes(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string base64(std::string_view text)
{
    return platform::base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

} // namespace

TEST(HalvekFrameCodec, SplitsFramesAndNamesWhyOthersAreDropped)
{
    // The length limit counts the letter and the terminator. With 8192 - 2 = 8190 body characters
    // the frame is exactly 8192 bytes and passes; one more character makes 8193 and it is dropped.
    // At the short end "A;" has 2 bytes, one below the minimum of 3.
    const struct {
        std::string frame;
        std::optional<Codec::FrameKind> kind;   // none: dropped
        std::string bodyOrReason;
    } cases[] = {
        { "AeyJ0eXBlIjoiY28ifQ==;", Codec::FrameKind::Plain, "eyJ0eXBlIjoiY28ifQ==" },
        { "BAAAA;", Codec::FrameKind::Sealed, "AAAA" },
        { "A;;", Codec::FrameKind::Plain, ";" },   // the body is checked by decodeBody
        { "A;", std::nullopt, "frame shorter than 3 bytes" },
        { "AAAA", std::nullopt, "frame not ended by ';'" },
        { "CAAAA;", std::nullopt, "unknown frame letter" },
        { "aAAAA;", std::nullopt, "unknown frame letter" },
        { "A" + std::string(Codec::kMaxFrameLength - 2, 'A') + ";", Codec::FrameKind::Plain,
          std::string(Codec::kMaxFrameLength - 2, 'A') },
        { "A" + std::string(Codec::kMaxFrameLength - 1, 'A') + ";", std::nullopt, "frame longer than 8192 bytes" },
    };
    for (const auto& row : cases) {
        // The trace shows just the first characters, since two rows are about 8 KB long.
        SCOPED_TRACE(row.frame.substr(0, 24));
        std::string reason;
        const auto input = bytes(row.frame);   // the split frame points into it
        const auto frame = Codec::splitFrame(input, reason);
        // Fatal, because the branch below reads the expected kind, which must not be done for a
        // row that expects a drop.
        ASSERT_EQ(frame.has_value(), row.kind.has_value()) << reason;
        if (frame) {
            EXPECT_EQ(frame->kind, *row.kind);
            EXPECT_EQ(frame->base64Body, row.bodyOrReason);
        } else {
            EXPECT_EQ(reason, row.bodyOrReason);
        }
    }
}

TEST(HalvekFrameCodec, BodiesMustBeStrictBase64)
{
    // In order: padding left out, a newline at the end, a character outside the alphabet, and the
    // lone ';' that `splitFrame` lets through for the frame "A;;".
    for (const char* text : { "eyJ0eXBlIjoiY28ifQ", "eyJ0eXBlIjoiY28ifQ==\n", "eyJ0eX!lIjoiY28ifQ==", ";" }) {
        std::string reason;
        EXPECT_FALSE(Codec::decodeBody(text, reason)) << text;
        EXPECT_EQ(reason, "frame body is not base64");
    }
    std::string reason;
    // No characters decode to no bytes. That is a valid result and differs from the empty optional
    // that stands for a refusal.
    EXPECT_EQ(Codec::decodeBody("", reason), std::vector<uint8_t>());
}

TEST(HalvekFrameCodec, ParsesTheServiceMessagesAndDropsEverythingElse)
{
    using Type = Codec::ServiceMessageType;
    const std::string key32 = platform::base64Encode(std::vector<uint8_t>(32, 9));
    // Unknown members are ignored and the order of members is free, but the type is matched by
    // case, so "SO" is dropped. A key is measured after decoding: 31 and 33 bytes are refused
    // alike. The last row nests 100000 arrays; it is valid JSON and must come back with a reason
    // instead of exhausting the stack.
    const struct {
        std::string json;
        std::optional<Type> type;   // none: dropped
        std::string reason;
    } cases[] = {
        { R"({"type":"kr"})", Type::KeyRequest, "" },
        { R"({"type":"co","extra":[1,2]})", Type::ConfigurationAccepted, "" },
        { R"({"type":"cr"})", Type::ConfigurationRequested, "" },
        { R"({"type":"so"})", Type::StatusAccepted, "" },
        { R"({"type":"to"})", Type::TestDone, "" },
        { R"({"key":")" + key32 + R"(","type":"pk"})", Type::PublicKey, "" },
        { "", std::nullopt, "message is not JSON" },
        { R"({"type":"so")", std::nullopt, "message is not JSON" },
        { "{\"type\":\"s\xFF\"}", std::nullopt, "message is not JSON" },   // not UTF-8
        { R"(["type","so"])", std::nullopt, "message is not a JSON object" },
        { R"("so")", std::nullopt, "message is not a JSON object" },
        { R"({})", std::nullopt, "message has no text \"type\"" },
        { R"({"type":null})", std::nullopt, "message has no text \"type\"" },
        { R"({"type":["so"]})", std::nullopt, "message has no text \"type\"" },
        { R"({"type":"st"})", std::nullopt, "message of a type the client does not take" },
        { R"({"type":"SO"})", std::nullopt, "message of a type the client does not take" },
        { R"({"type":"pk"})", std::nullopt, "\"pk\" without a text \"key\"" },
        { R"({"type":"pk","key":7})", std::nullopt, "\"pk\" without a text \"key\"" },
        { R"({"type":"pk","key":"!!"})", std::nullopt, "\"pk\" whose \"key\" is not 32 bytes in base64" },
        { R"({"type":"pk","key":")" + platform::base64Encode(std::vector<uint8_t>(31, 9)) + R"("})", std::nullopt,
          "\"pk\" whose \"key\" is not 32 bytes in base64" },
        { R"({"type":"pk","key":")" + platform::base64Encode(std::vector<uint8_t>(33, 9)) + R"("})", std::nullopt,
          "\"pk\" whose \"key\" is not 32 bytes in base64" },
        { std::string(100000, '[') + std::string(100000, ']'), std::nullopt, "message is not a JSON object" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.json.substr(0, 40));
        std::string reason;
        const auto message = Codec::parseServiceMessage(bytes(row.json), reason);
        ASSERT_EQ(message.has_value(), row.type.has_value()) << reason;
        if (message) {
            EXPECT_EQ(message->type, *row.type);
        } else {
            EXPECT_EQ(reason, row.reason);
        }
    }
    std::string reason;
    // The table compares types only, so the decoded key is checked here byte for byte. The key
    // follows the type this time, while the table row has it in front.
    const auto publicKey = Codec::parseServiceMessage(bytes(R"({"type":"pk","key":")" + key32 + R"("})"), reason);
    ASSERT_TRUE(publicKey);
    EXPECT_EQ(publicKey->publicKey, (std::array<uint8_t, 32> { 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                                                9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9 }));
}

TEST(HalvekFrameCodec, SealedBodiesOpenOnlyWithTheirKeyAndAdditionalData)
{
    // Elements not listed are zero, so this is 1, 2, 3 and then 29 zero bytes.
    const std::array<uint8_t, 32> key { 1, 2, 3 };
    const std::array<uint8_t, 32> otherKey { 3, 2, 1 };
    const std::array<uint8_t, 12> nonce { 5 };
    const auto additionalData = bytes("Sorvel monitor 1");
    const auto sealed = CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key(bytes(R"({"type":"so"})"),
                                                                                 additionalData, nonce, key);
    // The last byte of a sealed body belongs to what is authenticated, so losing it must fail
    // although the body is still longer than the 28-byte minimum.
    const std::vector<uint8_t> truncated(sealed.begin(), sealed.end() - 1);
    auto altered = sealed;
    // The body starts with the 12-byte nonce, so index 14 is the third byte of the ciphertext.
    // Flipping a single bit there has to be enough for a refusal.
    altered[14] ^= 1;

    // The minimum of 28 bytes is a 12-byte nonce plus a 16-byte tag. Sealing an empty plaintext
    // gives just that length and opens, while 27 bytes are refused before the cipher is tried.
    // Both additional data texts are 16 bytes long, so they differ in content alone.
    const struct {
        const char* name;
        std::vector<uint8_t> body;
        const std::array<uint8_t, 32>& key;
        std::vector<uint8_t> additionalData;
        const char* reason;   // empty: opens
    } cases[] = {
        { "intact", sealed, key, additionalData, "" },
        { "empty plaintext", CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key({}, additionalData, nonce, key), key,
          additionalData, "" },
        { "27 bytes", std::vector<uint8_t>(27, 0), key, additionalData, "sealed body shorter than 28 bytes" },
        { "one byte short", truncated, key, additionalData, "sealed body does not authenticate" },
        { "altered ciphertext", altered, key, additionalData, "sealed body does not authenticate" },
        { "other key", sealed, otherKey, additionalData, "sealed body does not authenticate" },
        { "other additional data", sealed, key, bytes("Sorvel link AAD\x01"), "sealed body does not authenticate" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::string reason;
        const auto opened = Codec::openSealedBody(row.body, row.key, row.additionalData, reason);
        EXPECT_EQ(opened.has_value(), std::string(row.reason).empty());
        // Also covers success: the reason must stay empty when the body opens.
        EXPECT_EQ(reason, row.reason);
    }
}

TEST(HalvekFrameCodec, EncodedFramesSplitBackToTheirBody)
{
    for (const auto kind : { Codec::FrameKind::Plain, Codec::FrameKind::Sealed }) {
        // The 500 zero bytes show that lengths are carried along and no text function stops at the
        // first zero. They make 668 base64 characters, well below the frame limit.
        for (const std::string& body : { std::string(), std::string("{\"type\":\"co\"}"), std::string(500, '\0') }) {
            const auto frame = Codec::encodeFrame(kind, bytes(body));
            std::string reason;
            const auto split = Codec::splitFrame(frame, reason);
            if (body.empty()) {
                EXPECT_FALSE(split) << "a frame of letter and terminator only is too short";
                continue;
            }
            ASSERT_TRUE(split) << reason;
            EXPECT_EQ(split->kind, kind);
            EXPECT_EQ(split->base64Body, base64(body));
            // The optional is compared directly with the bytes, so a refused body fails the
            // expectation without being read.
            EXPECT_EQ(Codec::decodeBody(split->base64Body, reason), bytes(body));
        }
    }
}
