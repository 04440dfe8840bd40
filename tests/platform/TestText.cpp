/*
 * Checks the text helpers against fixed tables: digests, message authentication codes and Base64
 * against published vectors, and trimming, case mapping, comparison, number reading and log
 * escaping against chosen inputs. Most tests walk a table and name the failing row through
 * SCOPED_TRACE or a message. The helpers hex() and bytesOf() convert between raw bytes and the
 * text in the tables. Source strings are taken as UTF-8, and several rows hold invalid or
 * multi-byte sequences on purpose. The tests share no state and can run in any order.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace sorvel::platform;

namespace {

std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        // The high half comes first, so 0x4F becomes "4f". The digits are lower case, as in the
        // expected values.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

std::vector<uint8_t> bytesOf(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace

TEST(Text, UuidStringsAreUpperCaseRandomVersion4)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string uuid = uuidString();
        ASSERT_EQ(uuid.size(), 36u);
        // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at these offsets and
        // the version digit at 14.
        for (size_t position : { 8u, 13u, 18u, 23u })
            EXPECT_EQ(uuid[position], '-') << uuid;
        // isdigit() is undefined for negative values other than EOF, and char may be signed, hence
        // the cast. Lower-case hex digits fail here.
        for (char c : uuid)
            EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << uuid;
        EXPECT_EQ(uuid[14], '4') << uuid; // random UUID
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Text, Md5MatchesTheReferenceVectors)
{
    // RFC 1321, appendix A.5.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        { "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "a", "0cc175b9c0f1b6a831c399e269772661" },
        { "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
        { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
        { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
          "57edf4a22be3c955ac49da2e2107b67a" },
    };
    for (const auto& [input, digest] : vectors) {
        SCOPED_TRACE(input);
        EXPECT_EQ(hex(md5(input)), digest);
        // The overload taking a pointer and a length must agree with the one taking a string, also
        // for the empty input.
        EXPECT_EQ(md5(reinterpret_cast<const uint8_t*>(input.data()), input.size()), md5(input));
    }
}

TEST(Text, HmacSha256MatchesTheRfc4231Vectors)
{
    // RFC 4231, section 4: test cases 1-4, 6 and 7 (5 checks a truncated
    // output, which is not offered). 6 and 7 use a key longer than the
    // 64-byte block, which must be hashed first.
    struct Vector {
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        const char* mac;
    };
    // The key of RFC test case 4: the bytes 0x01 to 0x19.
    std::vector<uint8_t> counting(25);
    for (size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<uint8_t>(i + 1);
    const std::vector<Vector> vectors = {
        { std::vector<uint8_t>(20, 0x0b), bytesOf("Hi There"),
          "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" },
        { bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
          "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" },
        { std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
          "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe" },
        { counting, std::vector<uint8_t>(50, 0xcd),
          "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b" },
        { std::vector<uint8_t>(131, 0xaa), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
          "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" },
        { std::vector<uint8_t>(131, 0xaa),
          bytesOf("This is a test using a larger than block-size key and a larger than block-size data. The key "
                  "needs to be hashed before being used by the HMAC algorithm."),
          "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2" },
    };
    for (size_t i = 0; i < vectors.size(); ++i) {
        const auto& v = vectors[i];
        EXPECT_EQ(hex(hmacSha256(v.key.data(), v.key.size(), v.data.data(), v.data.size())), v.mac) << "i = " << i;
    }
    // Empty key and empty data are defined too (and must not read a null pointer).
    EXPECT_EQ(hex(hmacSha256(nullptr, 0, nullptr, 0)),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Text, Base64EncodesTheRfc4648Vectors)
{
    // RFC 4648, section 10.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        { "", "" },         { "f", "Zg==" },         { "fo", "Zm8=" },         { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" },
    };
    // The inputs grow from 0 to 6 bytes, so each remainder of a division by three occurs: one byte
    // left over gives "==", two give "=", none gives no padding.
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64Encode(bytesOf(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), bytesOf(plain));
    }
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>(i);
    // Every byte value survives the round trip, including zero and those above 0x7F.
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
    // 32 bytes make 11 groups of up to three, the last one short, and each group becomes four
    // characters: 11 * 4 = 44.
    EXPECT_EQ(base64Encode(std::vector<uint8_t>(32, 0xFF)).size(), 44u);
}

TEST(Text, Base64DecodingIsStrict)
{
    // Nothing is skipped or repaired: line ends, blanks, missing or surplus padding and the URL
    // alphabet's "-" and "_" are all refused. "Zh==" has the right shape, but "h" is 33, binary
    // 100001, and its low four bits belong to no byte. They must be zero, as in "Zg==".
    for (const char* text : { "Zm9v\n", "Zm9v\r\nYmFy", " Zm9v", "Zm9v YmFy", "Zm9", "Zg", "Zg=", "Zg===", "Z===",
                              "Zm9vYmFy=", "Zm-v", "Zm_v", "Zm9v*", "Zh==", "=Zm9" }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64Decode(text), std::nullopt);
    }
    // The explicit length keeps the zero byte in the input. Passed as a plain C string, it would
    // end at "Zm9v" and decode without complaint.
    EXPECT_EQ(base64Decode(std::string_view("Zm9v\0", 5)), std::nullopt);
    // "+" is 62 and "/" is 63, so the bits 111110 111111 111110 111111 regroup into FB FF BF.
    EXPECT_EQ(base64Decode("+/+/"), (std::vector<uint8_t> { 0xFB, 0xFF, 0xBF }));
}

TEST(Text, Base64IsSafeFromManyThreadsAtOnce)
{
    // The first use initialises libsodium; several first uses may race.
    std::vector<std::thread> threads;
    // Each thread writes its own element without a lock, which is allowed for int. A
    // std::vector<bool> packs its elements into shared words, and the same writes would race.
    std::vector<int> ok(8, 0);
    // `t` is captured by value, because the loop changes it while the threads are running.
    for (size_t t = 0; t < ok.size(); ++t)
        threads.emplace_back([&, t] { ok[t] = base64Decode(base64Encode(bytesOf("thread"))) == bytesOf("thread"); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(ok, std::vector<int>(8, 1));
}

TEST(Text, TrimsUnicodeWhiteSpaceAndLineEnds)
{
    // Only the ends are trimmed; the two blanks inside "Studio  A" stay. Many of the white-space
    // characters take two or three bytes in UTF-8, so a byte-by-byte trim would miss them or cut
    // into other characters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "", "" },
        { "   ", "" },
        { " \t\r\n Studio A \n", "Studio A" },
        { "Studio  A", "Studio  A" },
        { "\u00A0Name\u3000", "Name" },                 // no-break space, ideographic space
        { "\u2028\u2029\u0085\u000B\u000CName\u2003", "Name" }, // line/paragraph separators, NEL, VT, FF, em space
        { "\u200BName", "\u200BName" },                 // zero-width space is not white space
        { " straße ", "straße" },
        { " \xFF ", "\xFF" },                           // an invalid byte is kept as content
    };
    for (const auto& [input, trimmed] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(trimWhitespaceAndNewlines(input), trimmed);
    }
}

TEST(Text, TrimsOnlySpacesAndTabs)
{
    EXPECT_EQ(trimSpacesAndTabs(" \t key \t "), "key");
    // Line ends and the no-break space below stay, which is where this differs from
    // trimWhitespaceAndNewlines().
    EXPECT_EQ(trimSpacesAndTabs("\nkey\n"), "\nkey\n");
    EXPECT_EQ(trimSpacesAndTabs("\u00A0key"), "\u00A0key");
    EXPECT_EQ(trimSpacesAndTabs(" \t "), "");
    EXPECT_EQ(trimSpacesAndTabs(""), "");
}

TEST(Text, UppercasesWithFullMappingsAndNoLocale)
{
    // The result may have another length than the input: "ŉ" grows from two bytes to three, while
    // the ligature "ﬁ" shrinks from three to two. Mapping in place, character for character, would
    // not do.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "straße", "STRASSE" },
        { "studio a", "STUDIO A" },
        { "ﬁle", "FILE" },         // ligature expands
        { "istanbul", "ISTANBUL" }, // no Turkish dotted capital I
        { "ŉ", "ʼN" },
        { "éàü", "ÉÀÜ" },
        { "123 !?", "123 !?" },
        { "", "" },
    };
    for (const auto& [input, upper] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(uppercaseFull(input), upper);
    }
}

TEST(Text, ComparesIgnoringCaseByFolding)
{
    // Only the sign of an unequal result is checked, so callers should not rely on a particular
    // value.
    EXPECT_EQ(caseInsensitiveCompare("Studio", "sTUDIO"), 0);
    // Folding turns "ß" into "ss", so strings of seven and six characters compare equal.
    // Lower-casing both sides would not achieve this.
    EXPECT_EQ(caseInsensitiveCompare("STRASSE", "straße"), 0);
    EXPECT_EQ(caseInsensitiveCompare("any", "Any"), 0);
    EXPECT_TRUE(equalsIgnoringCase("ÉCOLE", "école"));
    // By plain byte values "BETA" would come first, as "B" is 0x42 and "a" is 0x61. Folding has to
    // come before ordering, not just before the test for equality.
    EXPECT_LT(caseInsensitiveCompare("alpha", "BETA"), 0);
    EXPECT_GT(caseInsensitiveCompare("Beta", "alpha"), 0);
    EXPECT_LT(caseInsensitiveCompare("", "a"), 0);
    EXPECT_LT(caseInsensitiveCompare("a", "ab"), 0);
    EXPECT_FALSE(equalsIgnoringCase("studio", "studio "));
    // Code point order: a supplementary character sorts after U+FFxx.
    EXPECT_LT(caseInsensitiveCompare("\uFF21", "\U0001F3B5"), 0);
}

TEST(Text, LeadingIntReadsBlanksSignAndDigits)
{
    // Reading stops at the first character that is not a digit, so "44.1 kHz" gives 44. Without a
    // digit directly after the optional single sign the result is 0, which a caller cannot tell
    // from a real zero. Values out of range are held at the nearest limit: 2147483648, one too
    // many, gives INT32_MAX.
    const std::vector<std::pair<std::string, int32_t>> cases = {
        { "48 kHz", 48 },
        { "44.1 kHz", 44 },
        { "  \t-12abc", -12 },
        { "+7", 7 },
        { "\u00A012", 12 },     // Unicode blanks count
        { "\n12", 0 },          // a line end is not a blank
        { "kHz 48", 0 },
        { "", 0 },
        { "-", 0 },
        { "+-3", 0 },
        { "- 3", 0 },
        { "0048", 48 },
        { "2147483647", INT32_MAX },
        { "2147483648", INT32_MAX },
        { "99999999999999999999", INT32_MAX },
        { "-2147483648", INT32_MIN },
        { "-99999999999999999999", INT32_MIN },
    };
    for (const auto& [input, value] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(leadingInt(input), value);
    }
}

TEST(Text, EscapesControlCharactersForTheLog)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    // Every expected text is printable and on one line, so a logged name cannot start a line of
    // its own. The zero byte needs std::string with a length of 9: three letters, the zero, four
    // letters and the bell. "\xE2\x82" is a three-byte character without its last byte, so both
    // bytes are escaped; the complete "\xE2\x82\xAC" above passes unchanged.
    const Case cases[] = {
        { "20240131_2359", "20240131_2359" },
        { "name\nFake line: all stored", "name\\nFake line: all stored" },
        { "a\rb\tc", "a\\rb\\tc" },
        { std::string("nul\0bell\a", 9), "nul\\x00bell\\x07" },
        { "\x1b[31mred\x7f", "\\x1b[31mred\\x7f" },
        { "back\\nslash", "back\\\\nslash" },   // a literal backslash cannot fake an escape
        { "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5" },
        // Bytes that are not well-formed UTF-8 are escaped one by one.
        { "\xff\xfe", "\\xff\\xfe" },
        { "cut \xE2\x82", "cut \\xe2\\x82" },
        { "overlong \xC0\xAF", "overlong \\xc0\\xaf" },
        { "surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80" },
        { "stray \x80 continuation", "stray \\x80 continuation" },
    };
    // The escaped form labels a failure, since the raw text holds control characters that would
    // disturb the test output.
    for (const auto& c : cases)
        EXPECT_EQ(escapedForLog(c.text), c.expected) << c.expected;
}
