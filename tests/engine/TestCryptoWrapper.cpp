// sorvel-test-labels: tsan

#include "engine/CryptoWrapper.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/SystemLog.h"
#include "support/AllocationTrap.h"
#include "support/FakeClock.h"

namespace sorvel {
namespace {

using Bytes = std::vector<uint8_t>;
using Backend = CryptoWrapper::Backend;

// Turns pairs of hex digits into bytes, so "cafe" gives 0xca, 0xfe. An empty string gives no
// bytes, and an odd last digit is dropped because the loop needs two digits per step. std::stoi
// throws when a pair does not start with a hex digit, which fails the calling test.
Bytes fromHex(std::string_view hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// Precondition: at most 32 bytes, since the length of the copy comes from the source and not from
// the array. A shorter input leaves the rest of the key zero.
std::array<uint8_t, 32> keyFrom(const Bytes& bytes)
{
    std::array<uint8_t, 32> key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// The same rule as keyFrom with 12 bytes, the 96-bit nonce size that the sealing calls take.
std::array<uint8_t, 12> nonceFrom(const Bytes& bytes)
{
    std::array<uint8_t, 12> nonce{};
    std::copy(bytes.begin(), bytes.end(), nonce.begin());
    return nonce;
}

// Joins the parts in the order given. The known-answer test uses it to build the combined layout:
// nonce, then ciphertext, then tag.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Backends to run on this processor: OpenSSL's always, libsodium's when the
// processor has what it needs.
std::vector<Backend> backends()
{
    // OpenSSL goes in unconditionally, so the list is never empty. The thread test relies on this
    // when it takes an index modulo the size.
    std::vector<Backend> list{Backend::OpenSSL};
    if (CryptoWrapper::isBackendAvailable(Backend::Sodium))
        list.push_back(Backend::Sodium);
    return list;
}

// Labels a backend in failure traces. The default branch covers Backend::Automatic.
const char* name(Backend backend)
{
    switch (backend) {
    case Backend::OpenSSL: return "OpenSSL";
    case Backend::Sodium: return "libsodium";
    default: return "automatic";
    }
}

// Collects the lines written to the system log while it lives (and keeps
// them off standard error).
class LogCapture {
public:
    LogCapture()
    {
        // Flushing before the observer is installed keeps lines written earlier, for instance by a
        // previous test, out of this capture.
        platform::flushLog();
        platform::setLogToStandardError(false);
        platform::setLogObserver([this](const std::string& line) {
            // The lock lets lines arrive from another thread while the test thread is in take().
            std::lock_guard lock(mutex);
            lines.push_back(line);
        });
    }
    ~LogCapture()
    {
        // The order matters: pending lines are flushed while the observer is still in place, then
        // the observer goes, because its lambda holds a pointer to this object. Standard error is
        // switched on again whatever its setting was before the capture.
        platform::flushLog();
        platform::setLogObserver({});
        platform::setLogToStandardError(true);
    }

    // Returns the lines gathered since the last call and leaves the list empty, so a test can
    // count the lines of one operation by calling this right after it.
    std::vector<std::string> take()
    {
        // The flush has to come before the lock: the observer takes the same mutex, so flushing
        // with it held could deadlock.
        platform::flushLog();
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

// One vector, with everything but the source label written as hex. An empty string stands for a
// field of zero length. Keys must have 64 digits, nonces 24 and tags 32 to fill the fixed sizes
// that the wrapper works with.
struct KnownAnswer {
    const char* source;
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* additionalData;
    const char* ciphertext;
    const char* tag;
};

// AES-256-GCM known answers with 96-bit nonces and 128-bit tags.
//  - "GCM paper TC n": McGrew and Viega, "The Galois/Counter Mode of Operation
//    (GCM)", revised 2005, appendix B, test cases 13 to 16 (256-bit keys).
//  - "CAVP PTlen/AADlen": NIST CAVP GCM test vectors, gcmEncryptExtIV256.rsp
//    (CAVS 14.0), groups [IVlen = 96] [Taglen = 128], Count = 0 of each group.
const KnownAnswer kKnownAnswers[] = {
    {"GCM paper TC 13", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"GCM paper TC 14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"GCM paper TC 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"GCM paper TC 16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"CAVP 0/0", "b52c505a37d78eda5dd34f20c22540ea1b58963cf8e5bf8ffa85f9f2492505b4",
     "516c33929df5a3284ff463d7", "", "", "", "bdc1ac884d332457a1d2664f168c76f0"},
    {"CAVP 0/128", "78dc4e0aaf52d935c3c01eea57428f00ca1fd475f5da86a49c8dd73d68c8e223",
     "d79cf22d504cc793c3fb6c8a", "", "b96baa8c1c75a671bfb2d08d06be5f36", "",
     "3e5d486aa2e30b22e040b85723a06e76"},
    {"CAVP 128/0", "31bdadd96698c204aa9ce1448ea94ae1fb4a9a0b3c9d773b51bb1822666b8f22",
     "0d18e06c7c725ac9e362e1ce", "2db5168e932556f8089a0622981d017d", "",
     "fa4362189661d163fcd6a56d8bf0405a", "d636ac1bbedd5cc3ee727dc2ab4a9489"},
    {"CAVP 128/128", "92e11dcdaa866f5ce790fd24501f92509aacf4cb8b1339d50c9c1240935dd08b",
     "ac93a1a6145299bde902f21a", "2d71bcfa914e4ac045b2aa60955fad24",
     "1e0889016f67601c8ebea4943bc23ad6", "8995ae2e6df3dbf96fac7b7137bae67f",
     "eca5aa77d51d4a0a14d9c51e1da474ab"},
    {"CAVP 408/160", "24501ad384e473963d476edcfe08205237acfd49b5b8f33857f8114e863fec7f",
     "9ff18563b978ec281b3f2794",
     "27f348f9cdc0c5bd5e66b1ccb63ad920ff2219d14e8d631b3872265cf117ee86757accb158bd9abb3868fdc0d0b074b5f01b2c",
     "adb5ec720ccf9898500028bf34afccbcaca126ef",
     "eb7cb754c824e8d96f7c6d9b76c7d26fb874ffbf1d65c6f64a698d839b0b06145dae82057ad55994cf59ad7f67c0fa5e85fab8",
     "bc95c532fecc594c36d1550286a7a3f0"},
    {"CAVP 408/720", "148579a3cbca86d5520d66c0ec71ca5f7e41ba78e56dc6eebd566fed547fe691",
     "b08a5ea1927499c6ecbfd4e0",
     "9d0b15fdf1bd595f91f8b3abc0f7dec927dfd4799935a1795d9ce00c9b879434420fe42c275a7cd7b39d638fb81ca52b49dc41",
     "e4f963f015ffbb99ee3349bbaf7e8e8e6c2a71c230a48f9d59860a29091d2747e01a5ca572347e247d25f56ba7ae8e05cde2be3c97931292c02370208ecd097ef692687fecf2f419d3200162a6480a57dad408a0dfeb492e2c5d",
     "2097e372950a5e9383c675e89eea1c314f999159f5611344b298cda45e62843716f215f82ee663919c64002a5c198d7878fd3f",
     "adbecdb0d5c2224d804d2886ff9a5760"},
};

// Sealing and opening are each compared with the published bytes and not just with one another, so
// a mistake made the same way in both directions would still show.
TEST(CryptoWrapper, KnownAnswersSealAndOpenInTheCombinedLayout)
{
    for (const auto backend : backends()) {
        for (const auto& vector : kKnownAnswers) {
            SCOPED_TRACE(std::string(vector.source) + " with " + name(backend));
            const auto key = keyFrom(fromHex(vector.key));
            const auto nonce = nonceFrom(fromHex(vector.nonce));
            const Bytes plaintext = fromHex(vector.plaintext);
            const Bytes additionalData = fromHex(vector.additionalData);
            // The combined layout is 12 bytes of nonce, the ciphertext, then 16 bytes of tag. The
            // 51-byte plaintext of "CAVP 408/160" therefore becomes 12 + 51 + 16 = 79 bytes.
            const Bytes expected = concat({fromHex(vector.nonce), fromHex(vector.ciphertext),
                                           fromHex(vector.tag)});

            const Bytes sealed = CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key(
                plaintext, additionalData, nonce, key, backend);
            EXPECT_EQ(sealed, expected);
            EXPECT_EQ(sealed.size(), plaintext.size() + 28);

            const auto opened = CryptoWrapper::aes256GCMDecrypt_additionalData_key(
                expected, additionalData, key, backend);
            ASSERT_TRUE(opened.has_value());
            EXPECT_EQ(*opened, plaintext);

            // The per-packet forms give the same bytes.
            Bytes buffer(expected.size() + 5, 0xEE);
            // The buffer is 5 bytes longer than the message, so the returned length has to be the
            // bytes written and not the size of the buffer. The 0xEE filling makes a write to the
            // last spare byte visible.
            ASSERT_EQ(CryptoWrapper::sealInto(plaintext, additionalData, nonce, key, buffer, backend),
                      expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
            EXPECT_EQ(buffer.back(), 0xEE) << "wrote past the combined length";

            // Works on a copy because openInPlace overwrites its input.
            Bytes message = expected;
            const auto length = CryptoWrapper::openInPlace(message, additionalData, key, backend);
            // The result is an optional, and an empty one never equals a number, so this checks
            // success and length together.
            ASSERT_EQ(length, plaintext.size());
            // The plaintext ends up at the very start of the message, where the nonce was, and not
            // at offset 12.
            EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), message.begin()));
        }
    }
}

// With nothing to encrypt, the message is just 12 + 0 + 16 = 28 bytes, the shortest that can open.
// The additional data is still authenticated by the tag.
TEST(CryptoWrapper, EmptyPlaintextSealsToNonceAndTagAndOpensToEmpty)
{
    const std::array<uint8_t, 32> key{1, 2, 3};
    const std::array<uint8_t, 12> nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12};
    const Bytes additionalData(16, 0x5A);
    for (const auto backend : backends()) {
        SCOPED_TRACE(name(backend));
        const Bytes sealed = CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key(
            {}, additionalData, nonce, key, backend);
        ASSERT_EQ(sealed.size(), 28u);
        EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), sealed.begin()));

        const auto opened = CryptoWrapper::aes256GCMDecrypt_additionalData_key(sealed, additionalData,
                                                                              key, backend);
        // An opened empty message is an optional holding an empty vector, which callers must tell
        // apart from the empty optional that means failure.
        ASSERT_TRUE(opened.has_value());
        EXPECT_TRUE(opened->empty());
    }
}

// Runs each damaged message through all three opening calls. Each must refuse it and write exactly
// one log line. The 26-byte plaintext seals to 54 bytes: nonce at 0 to 11, ciphertext at 12 to 37,
// tag at 38 to 53. The indexes in the cases follow from that.
TEST(CryptoWrapper, MessagesThatDoNotOpenGiveNoResultAndOneLogLine)
{
    const std::array<uint8_t, 32> key{0x42, 0x13};
    std::array<uint8_t, 32> otherKey = key;
    // Flips a single bit in the last key byte, so a key that was only partly used would be
    // noticed.
    otherKey[31] ^= 0x01;
    const std::array<uint8_t, 12> nonce{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    const Bytes additionalData = fromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes otherAdditionalData = fromHex("000102030405060708090a0b0c0d0e0e");
    const Bytes plaintext = fromHex("48656c6c6f2c206d756c74696368616e6e656c20617564696f21");

    // One way to spoil a message: alter changes a fresh copy of the sealed bytes, and the two
    // pointers choose what it is opened with. A null additionalData means opening with none.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> alter;
        const Bytes* additionalData;
        const std::array<uint8_t, 32>* key;
    };
    // Cutting one byte leaves 53, still long enough to be tried, but the last 16 bytes are then no
    // longer the real tag. Cutting to 27 or to nothing falls below the 28-byte minimum, which is a
    // different kind of failure.
    const Case cases[] = {
        {"last (tag) byte flipped", [](Bytes& m) { m.back() ^= 0x01; }, &additionalData, &key},
        {"first tag byte flipped", [&](Bytes& m) { m[12 + plaintext.size()] ^= 0x80; }, &additionalData, &key},
        {"ciphertext byte flipped", [](Bytes& m) { m[12] ^= 0x01; }, &additionalData, &key},
        {"nonce byte flipped", [](Bytes& m) { m[0] ^= 0x01; }, &additionalData, &key},
        {"other additional data", [](Bytes&) {}, &otherAdditionalData, &key},
        {"no additional data", [](Bytes&) {}, nullptr, &key},
        {"other key", [](Bytes&) {}, &additionalData, &otherKey},
        {"one byte cut off the end", [](Bytes& m) { m.pop_back(); }, &additionalData, &key},
        {"cut to 27 bytes", [](Bytes& m) { m.resize(27); }, &additionalData, &key},
        {"empty message", [](Bytes& m) { m.clear(); }, &additionalData, &key},
    };

    LogCapture log;
    for (const auto backend : backends()) {
        const Bytes sealed = CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key(
            plaintext, additionalData, nonce, key, backend);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " with " + name(backend));
            Bytes message = sealed;
            c.alter(message);
            // Must be declared before the reference below, which may bind to it.
            const Bytes noData;
            const Bytes& data = c.additionalData ? *c.additionalData : noData;

            EXPECT_FALSE(CryptoWrapper::aes256GCMDecrypt_additionalData_key(message, data, *c.key, backend));
            // Taken after each call, so the count belongs to that call alone.
            auto lines = log.take();
            ASSERT_EQ(lines.size(), 1u);
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(lines[0].rfind("Weird catch error ", 0), 0u) << lines[0];
            EXPECT_GT(lines[0].size(), std::strlen("Weird catch error ")) << "no description";

            // As large as the whole message, so a refusal cannot come from lack of room.
            Bytes out(message.size(), 0xEE);
            EXPECT_FALSE(CryptoWrapper::openInto(message, data, *c.key, out, backend));
            EXPECT_EQ(log.take().size(), 1u);

            // Comes last of the three because it changes the message, which the two calls before
            // it need as altered.
            EXPECT_FALSE(CryptoWrapper::openInPlace(message, data, *c.key, backend));
            EXPECT_EQ(log.take().size(), 1u);
            // Below 28 bytes there is no ciphertext part, and the unsigned subtraction for its
            // length would wrap around.
            if (message.size() >= 28) {
                // No unauthenticated plaintext is left where the ciphertext was.
                const auto body = std::span(message).subspan(12, message.size() - 28);
                EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](uint8_t b) { return b == 0; }));
            }
        }
    }
    // The unaltered message still opens, silently.
    const Bytes sealed = CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key(
        plaintext, additionalData, nonce, key);
    // Leaves the backend argument out, so the default choice is covered too.
    EXPECT_EQ(CryptoWrapper::aes256GCMDecrypt_additionalData_key(sealed, additionalData, key), plaintext);
    EXPECT_TRUE(log.take().empty());
}

// Shows that the throttle counts separately by sender and by kind of failure. The fake clock
// stands still during the loop, so all 2000 failures fall at the same instant.
TEST(CryptoWrapper, FailuresOfOpeningsFromOutsidePassTheCallersThrottle)
{
    test::FakeClock clock(100.0);
    platform::LogThrottle throttle(clock);
    LogCapture log;
    const std::array<uint8_t, 32> key{};
    // The number tells senders apart within the one throttle that both logs share.
    const CryptoWrapper::FailureLog fromPeer{throttle, 1};
    const CryptoWrapper::FailureLog fromOther{throttle, 2};
    for (int i = 0; i < 1000; ++i) {
        // At 100 bytes this is long enough to reach the tag check, while the 20-byte message below
        // fails on its length. The two therefore count as different kinds.
        Bytes forged(100, static_cast<uint8_t>(i));
        EXPECT_FALSE(CryptoWrapper::openInPlace(forged, {}, key, Backend::Automatic, &fromPeer));
        Bytes shortOne(20);
        EXPECT_FALSE(CryptoWrapper::openInPlace(shortOne, {}, key, Backend::Automatic, &fromPeer));
    }
    Bytes forged(100);
    // The first failure from the second sender is logged at once, although the same kind from the
    // first sender is being held back.
    EXPECT_FALSE(CryptoWrapper::openInPlace(forged, {}, key, Backend::Automatic, &fromOther));
    // One line per kind of failure per sender, in the wrapper's own words.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"Weird catch error authentication failed",
                                                    "Weird catch error message shorter than 28 bytes",
                                                    "Weird catch error authentication failed"}));
    // After the clock moves, the next failure is logged again and carries the number held back:
    // 1000 failed authentications less the one logged makes 999. The short messages held back are
    // not in that number, as they are counted on their own.
    clock.advance(10.0);
    EXPECT_FALSE(CryptoWrapper::openInPlace(forged, {}, key, Backend::Automatic, &fromPeer));
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "Weird catch error authentication failed [999 similar lines suppressed]"}));
}

TEST(CryptoWrapper, BothBackendsGiveIdenticalBytes)
{
    if (!CryptoWrapper::isBackendAvailable(Backend::Sodium))
        GTEST_SKIP() << "libsodium's AES-256-GCM needs AES-NI and PCLMUL, absent here";
    // When libsodium can run here, the automatic choice must be libsodium.
    EXPECT_EQ(CryptoWrapper::automaticBackend(), Backend::Sodium);

    // The output of std::mt19937 is fixed by the C++ standard, so this seed gives the same data on
    // every platform. The trace prints it with the lengths, to let a failure be repeated.
    const unsigned seed = 20102;
    std::mt19937 random(seed);
    auto randomBytes = [&](size_t length) {
        Bytes bytes(length);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(random());
        return bytes;
    };
    // Lengths around the AES block and the stitched implementations' strides,
    // up to the largest audio payload.
    const size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 95, 96, 97, 127, 128, 129, 255, 256,
                              257, 383, 480, 767, 1024, 1500, 2881, 3999, 4000};
    for (const size_t length : lengths) {
        // No additional data, exactly one 16-byte AES block, and two blocks plus one byte, which
        // needs padding inside GCM.
        for (const size_t additionalLength : {size_t{0}, size_t{16}, size_t{33}}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", length " + std::to_string(length)
                         + ", additional data " + std::to_string(additionalLength));
            const Bytes plaintext = randomBytes(length);
            const Bytes additionalData = randomBytes(additionalLength);
            const auto key = keyFrom(randomBytes(32));
            const auto nonce = nonceFrom(randomBytes(12));

            const Bytes bySsl = CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key(
                plaintext, additionalData, nonce, key, Backend::OpenSSL);
            const Bytes bySodium = CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key(
                plaintext, additionalData, nonce, key, Backend::Sodium);
            // Stops here on a difference, since the crosswise openings below would only fail as a
            // consequence.
            ASSERT_EQ(bySsl, bySodium);

            // Each opens what the other sealed.
            EXPECT_EQ(CryptoWrapper::aes256GCMDecrypt_additionalData_key(bySodium, additionalData, key,
                                                                        Backend::OpenSSL),
                      plaintext);
            EXPECT_EQ(CryptoWrapper::aes256GCMDecrypt_additionalData_key(bySsl, additionalData, key,
                                                                        Backend::Sodium),
                      plaintext);
        }
    }
}

// Covers the overlaps that the per-packet forms must support, and one they must refuse. Here the
// buffer is 12 + 301 + 16 = 329 bytes.
TEST(CryptoWrapper, BuffersMayAliasAsDocumented)
{
    std::mt19937 random(7);
    const std::array<uint8_t, 32> key{0xA5, 0x5A};
    const std::array<uint8_t, 12> nonce{1};
    const Bytes additionalData(16, 0x11);
    Bytes plaintext(301);
    for (auto& b : plaintext)
        b = static_cast<uint8_t>(random());

    for (const auto backend : backends()) {
        SCOPED_TRACE(name(backend));
        const Bytes expected = CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key(
            plaintext, additionalData, nonce, key, backend);

        // Plaintext already where the ciphertext goes (in place behind the nonce).
        Bytes buffer(expected.size());
        std::copy(plaintext.begin(), plaintext.end(), buffer.begin() + 12);
        ASSERT_EQ(CryptoWrapper::sealInto(std::span(buffer).subspan(12, plaintext.size()),
                                          additionalData, nonce, key, buffer, backend),
                  expected.size());
        EXPECT_EQ(buffer, expected);

        // Plaintext at the start of the output buffer (overlapping the nonce's slot).
        std::fill(buffer.begin(), buffer.end(), 0);
        // The plaintext now lies at 0 to 300 while its ciphertext belongs at 12 to 312. Writing
        // the nonce first would destroy the first 12 plaintext bytes, so sealInto has to deal with
        // the overlap before that.
        std::copy(plaintext.begin(), plaintext.end(), buffer.begin());
        ASSERT_EQ(CryptoWrapper::sealInto(std::span(buffer).first(plaintext.size()), additionalData,
                                          nonce, key, buffer, backend),
                  expected.size());
        EXPECT_EQ(buffer, expected);

        // Opening into the ciphertext's own place.
        buffer = expected;
        // The output starts at offset 12, exactly where the ciphertext starts, and so each
        // plaintext byte replaces its own ciphertext byte.
        const auto length = CryptoWrapper::openInto(buffer, additionalData, key,
                                                    std::span(buffer).subspan(12), backend);
        ASSERT_EQ(length, plaintext.size());
        EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), buffer.begin() + 12));

        // Any other overlap is refused with a log line rather than corrupting.
        LogCapture log;
        buffer = expected;
        // The output would begin 12 bytes ahead of the ciphertext. openInto refuses this shift;
        // openInPlace is the call that leaves the plaintext at the start of the message.
        EXPECT_FALSE(CryptoWrapper::openInto(buffer, additionalData, key, buffer, backend));
        EXPECT_EQ(log.take().size(), 1u);
    }
}

TEST(CryptoWrapper, SmallBuffersAreRefusedWithoutWriting)
{
    const std::array<uint8_t, 32> key{};
    const std::array<uint8_t, 12> nonce{};
    const Bytes plaintext(10, 0x33);
    // 37 bytes, one less than the 10 + 28 that the sealed message needs.
    Bytes tooSmall(plaintext.size() + 27, 0xEE);
    // Zero can only mean refusal, as even an empty plaintext seals to 28 bytes.
    EXPECT_EQ(CryptoWrapper::sealInto(plaintext, {}, nonce, key, tooSmall), 0u);
    EXPECT_TRUE(std::all_of(tooSmall.begin(), tooSmall.end(), [](uint8_t b) { return b == 0xEE; }));

    const Bytes sealed = CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key(plaintext, {}, nonce, key);
    // One byte less than the plaintext, so the message is valid and only the room is lacking.
    Bytes out(plaintext.size() - 1);
    LogCapture log;
    EXPECT_FALSE(CryptoWrapper::openInto(sealed, {}, key, out));
    EXPECT_EQ(log.take().size(), 1u);
}

// Runs one complete packet cycle untrapped, then counts the allocations of 100 more cycles on the
// same thread. The count must be zero for each backend.
TEST(CryptoWrapper, PerPacketFormsDoNotAllocateAfterAThreadsFirstCall)
{
    if (!test::AllocationTrap::seesCLibraries)
        GTEST_SKIP() << "OpenSSL's allocations are seen only with the system allocator";
    const std::array<uint8_t, 32> key{0x10, 0x20};
    std::array<uint8_t, 32> otherKey = key;
    otherKey[0] ^= 1;
    const std::array<uint8_t, 12> nonce{5};
    const Bytes additionalData(16, 0x01);
    const Bytes plaintext(960, 0x42);
    Bytes packet(plaintext.size() + 28);
    Bytes opened(plaintext.size());

    LogCapture log;
    for (const auto backend : backends()) {
        SCOPED_TRACE(name(backend));
        // The steps depend on their order. The opening with the wrong key puts the failure path
        // under the same no-allocation rule and must leave the packet intact for the last step.
        // openInPlace then overwrites the packet, which the next cycle seals afresh.
        auto onePacket = [&] {
            bool ok = CryptoWrapper::sealInto(plaintext, additionalData, nonce, key, packet, backend)
                == packet.size();
            ok = ok && CryptoWrapper::openInto(packet, additionalData, key, opened, backend).has_value();
            ok = ok && !CryptoWrapper::openInto(packet, additionalData, otherKey, opened, backend);
            ok = ok && CryptoWrapper::openInPlace(packet, additionalData, key, backend).has_value();
            return ok;
        };
        ASSERT_TRUE(onePacket());   // the thread's first call makes its contexts

        bool allOpened = true;
        size_t allocations = 0;
        {
            test::AllocationTrap trap;
            // onePacket() stands on the left so that it runs in every round; the other way round,
            // one failure would skip the remaining work and make the count meaningless.
            for (int i = 0; i < 100; ++i)
                allOpened = onePacket() && allOpened;
            // Read while the trap is alive, but checked only after it is gone, so that nothing the
            // test macros allocate is counted.
            allocations = trap.allocations();
        }
        EXPECT_TRUE(allOpened);
        EXPECT_EQ(allocations, 0u);
    }
    // Discards the lines from the openings with the wrong key.
    log.take();
}

TEST(CryptoWrapper, ThreadsSealAndOpenAtTheSameTime)
{
    // Each thread uses its own key; every result must match what one thread
    // computes alone, so per-thread cipher state never leaks between threads.
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    const Bytes additionalData(16, 0x77);
    std::vector<std::array<uint8_t, 32>> keys(kThreads);
    std::vector<Bytes> expected(kThreads);
    const Bytes plaintext(333, 0x61);
    const std::array<uint8_t, 12> nonce{3};
    for (int t = 0; t < kThreads; ++t) {
        // Thread t gets a key filled with t + 1, so no two keys are equal and state taken from
        // another thread would give different bytes.
        keys[t].fill(static_cast<uint8_t>(t + 1));
        // Computed before any thread starts and with the default backend. Comparing it with either
        // backend's output relies on both giving identical bytes.
        expected[t] = CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key(plaintext, additionalData,
                                                                              nonce, keys[t]);
    }

    // Each thread writes its own element, so no lock is needed, and the main thread reads them
    // only after the joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            // With two backends, even threads use OpenSSL and odd ones libsodium, so both run side
            // by side. With one, all threads use OpenSSL.
            const Backend backend = backends()[t % backends().size()];
            Bytes buffer(plaintext.size() + 28);
            for (int round = 0; round < kRounds; ++round) {
                // Sealing again in every round is needed because openInPlace below replaces the
                // buffer's contents. Key, nonce and plaintext stay the same, so the result must
                // equal the expected bytes each time.
                if (CryptoWrapper::sealInto(plaintext, additionalData, nonce, keys[t], buffer, backend)
                        != buffer.size()
                    || buffer != expected[t])
                    ++mismatches[t];
                const auto length = CryptoWrapper::openInPlace(buffer, additionalData, keys[t], backend);
                // The length is tested first, as the buffer holds no plaintext to compare when
                // opening failed.
                if (!length || !std::equal(plaintext.begin(), plaintext.end(), buffer.begin()))
                    ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

} // namespace
} // namespace sorvel
