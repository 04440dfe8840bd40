/*
 * Tests the archive format from both sides. Records written by KeyedArchiver are serialised and
 * read back through KeyedUnarchiver, and binary plists built byte by byte are given to the readers
 * to see them refused. Four root shapes exist: a record, an array of records, an array of texts
 * and a dictionary of data; archiveRootKind tells them apart and each has its own reader. Bad
 * input must surface as ArchiveError, whether on construction, when a key is decoded, or already
 * when a value is encoded.
 */
#include "platform/KeyedArchive.h"
#include "support/CraftedArchives.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace sorvel::platform;
using namespace std::chrono;

namespace {

// Ten characters long; the hand-built record further down spells the same name out as bytes, so
// the two must change together.
constexpr char kClass[] = "TestRecord";

// 2001-01-01T00:00:00Z, the plist date origin.
const Date kPlistEpoch = Date(seconds(978307200));

// Goes through the serialised bytes, so a check on the result covers the writer and the parser
// together and not just values held in memory.
KeyedUnarchiver reopen(const KeyedArchiver& archiver)
{
    return KeyedUnarchiver(archiver.archivedData(), archiver.className());
}

Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// Assembles a binary plist from encoded objects, with 2-byte offsets and
// references of `referenceSize` bytes, so tests can build hostile structures.
Bytes assemblePlist(const std::vector<Bytes>& objects, uint64_t rootIndex = 0, uint8_t referenceSize = 1)
{
    // The header is 8 bytes long, so the first object gets offset 8. Offsets are taken before each
    // object is appended.
    Bytes out = bytesOf("bplist00");
    std::vector<uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), object.begin(), object.end());
    }
    const uint64_t tableOffset = out.size();
    // Each offset is written big-endian in two bytes, so the objects must end below 65536; a
    // larger offset would lose its upper bits without notice.
    for (uint64_t offset : offsets) {
        out.push_back(static_cast<uint8_t>(offset >> 8));
        out.push_back(static_cast<uint8_t>(offset));
    }
    // Writes the highest byte first: shift runs from 56 down to 0, which gives eight bytes.
    auto put64 = [&](uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(value >> shift));
    };
    // The trailer is 32 bytes: six zeros, the offset size 2, the reference size, then object
    // count, root index and table offset at eight bytes each. The parser finds it by counting back
    // from the end, so nothing may be appended after it.
    out.insert(out.end(), 6, 0);
    out.push_back(2);
    out.push_back(referenceSize);
    put64(objects.size());
    put64(rootIndex);
    put64(tableOffset);
    return out;
}

// Encodes an object index big-endian in the given width: index 300 in two bytes becomes 0x01 0x2C.
// An index too large for the width is cut to its low bytes.
Bytes reference(uint64_t index, uint8_t referenceSize)
{
    Bytes out;
    for (int shift = 8 * (referenceSize - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(index >> shift));
    return out;
}

Bytes arrayOf(const std::vector<uint64_t>& references, uint8_t referenceSize = 1)
{
    // The low half of the marker is the element count, so three references give 0xA3. It holds at
    // most 14 here, because 15 announces a separate count object, which this helper does not
    // write.
    Bytes out { static_cast<uint8_t>(0xA0 | references.size()) };
    for (uint64_t index : references) {
        const Bytes ref = reference(index, referenceSize);
        out.insert(out.end(), ref.begin(), ref.end());
    }
    return out;
}

// A record of every value type, used by several tests.
KeyedArchiver everyTypeRecord()
{
    // The key names matter: a later test pairs them with decoders of the same name. The int64
    // value needs more than 32 bits so that the 32-bit decoder has to refuse it, and the text
    // mixes two-byte and four-byte UTF-8 characters.
    KeyedArchiver archiver(kClass);
    archiver.encodeInt32(-7, "int32");
    archiver.encodeInt64(INT64_MIN + 5, "int64");
    archiver.encodeBool(true, "bool");
    archiver.encodeString("straße 🎵", "text");
    archiver.encodeNull("null");
    // 631152000 seconds are 7305 days, so the date is the start of 2021 plus a fraction that needs
    // all six microsecond digits.
    archiver.encodeDate(kPlistEpoch + seconds(631152000) + microseconds(123457), "date");
    archiver.encodeStringArray({ "a", "", "ü" }, "array");
    archiver.encodeData(Bytes { 0, 1, 2, 0xFF }, "data");
    return archiver;
}

} // namespace

TEST(KeyedArchive, RoundTripsEveryValueType)
{
    // A whole archive stored as the data of another one: it must come back byte for byte to be
    // opened again at the end of this test.
    KeyedArchiver nested("Inner");
    nested.encodeString("inside", "name");

    KeyedArchiver archiver = everyTypeRecord();
    archiver.encodeBool(false, "false");
    archiver.encodeString("", "empty text");
    // An absent optional is written as a null marker and not left out, so the key exists
    // afterwards and isNullForKey is true.
    archiver.encodeOptionalString(std::nullopt, "no text");
    archiver.encodeOptionalString("some", "some text");
    archiver.encodeStringArray({}, "empty array");
    archiver.encodeData({}, "empty data");
    archiver.encodeData(nested.archivedData(), "nested");

    const KeyedUnarchiver unarchiver = reopen(archiver);
    EXPECT_EQ(unarchiver.className(), kClass);
    EXPECT_EQ(unarchiver.decodeInt32ForKey("int32"), -7);
    EXPECT_EQ(unarchiver.decodeInt64ForKey("int64"), INT64_MIN + 5);
    EXPECT_TRUE(unarchiver.decodeBoolForKey("bool"));
    EXPECT_FALSE(unarchiver.decodeBoolForKey("false"));
    // A stored false and a missing key both decode to false; only containsValueForKey tells them
    // apart.
    EXPECT_TRUE(unarchiver.containsValueForKey("false"));
    EXPECT_EQ(unarchiver.decodeStringForKey("text"), "straße 🎵");
    EXPECT_EQ(unarchiver.decodeStringForKey("empty text"), "");
    EXPECT_EQ(unarchiver.decodeStringForKey("some text"), "some");
    EXPECT_EQ(unarchiver.decodeDateForKey("date"), kPlistEpoch + seconds(631152000) + microseconds(123457));
    EXPECT_EQ(unarchiver.decodeStringArrayForKey("array"), (std::vector<std::string> { "a", "", "ü" }));
    EXPECT_EQ(unarchiver.decodeStringArrayForKey("empty array"), std::vector<std::string> {});
    EXPECT_EQ(unarchiver.decodeDataForKey("data"), (Bytes { 0, 1, 2, 0xFF }));
    EXPECT_EQ(unarchiver.decodeDataForKey("empty data"), Bytes {});

    // Both ways of writing null must read alike: the key is present, and the four optional
    // decoders return nothing instead of throwing.
    for (const char* key : { "null", "no text" }) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(unarchiver.containsValueForKey(key));
        EXPECT_TRUE(unarchiver.isNullForKey(key));
        EXPECT_EQ(unarchiver.decodeStringForKey(key), std::nullopt);
        EXPECT_EQ(unarchiver.decodeDateForKey(key), std::nullopt);
        EXPECT_EQ(unarchiver.decodeStringArrayForKey(key), std::nullopt);
        EXPECT_EQ(unarchiver.decodeDataForKey(key), std::nullopt);
    }
    EXPECT_FALSE(unarchiver.isNullForKey("text"));

    const KeyedUnarchiver inner(*unarchiver.decodeDataForKey("nested"), "Inner");
    EXPECT_EQ(inner.decodeStringForKey("name"), "inside");
}

TEST(KeyedArchive, IntegersKeepEverySignedValue)
{
    // Integers travel as plist unsigned integers: negative values and bit 63
    // depend on the two's complement conversion in both directions.
    const int64_t values[] = { 0, 1, -1, INT32_MIN, INT32_MAX, int64_t { INT32_MAX } + 1, int64_t { 1 } << 32,
                               -(int64_t { 1 } << 40), INT64_MAX, INT64_MIN, static_cast<int64_t>(0x8000000000000001ULL),
                               static_cast<int64_t>(0xFFFFFFFF00000000ULL) };
    // As an example, -1 is stored as 18446744073709551615 and must convert back to -1. The two
    // hexadecimal values have bit 63 set with different low halves, so a conversion that cut to 32
    // bits would show.
    for (int64_t value : values) {
        SCOPED_TRACE(value);
        KeyedArchiver archiver(kClass);
        archiver.encodeInt64(value, "v");
        EXPECT_EQ(reopen(archiver).decodeInt64ForKey("v"), value);
    }
    for (int32_t value : { INT32_MIN, -100000, -1, 0, 1, INT32_MAX }) {
        SCOPED_TRACE(value);
        KeyedArchiver archiver(kClass);
        archiver.encodeInt32(value, "v");
        EXPECT_EQ(reopen(archiver).decodeInt32ForKey("v"), value);
    }
}

TEST(KeyedArchive, Int32DecodingRefusesValuesBeyond32Bits)
{
    // The first two values lie one step outside the range, 2147483648 and -2147483649. Cut to 32
    // bits they would turn into plausible numbers of the opposite sign.
    for (int64_t value : { int64_t { INT32_MAX } + 1, int64_t { INT32_MIN } - 1, INT64_MIN }) {
        SCOPED_TRACE(value);
        KeyedArchiver archiver(kClass);
        archiver.encodeInt64(value, "v");
        const KeyedUnarchiver unarchiver = reopen(archiver);
        EXPECT_THROW(unarchiver.decodeInt32ForKey("v"), ArchiveError);
        // The refusal concerns the decoder and not the stored value: the 64-bit decoder still
        // reads it from the same unarchiver.
        EXPECT_EQ(unarchiver.decodeInt64ForKey("v"), value);
    }
}

TEST(KeyedArchive, DatesKeepMicroseconds)
{
    // Around the 2001 origin the stored seconds change sign, which is where
    // libplist's own conversion loses the sign of the fraction.
    const Date dates[] = {
        kPlistEpoch,
        kPlistEpoch + microseconds(1),
        kPlistEpoch - microseconds(1),
        kPlistEpoch - milliseconds(500),
        kPlistEpoch - milliseconds(1250),
        kPlistEpoch + seconds(631152000) + microseconds(999999), // 2021
        kPlistEpoch - seconds(86400 * 365) + microseconds(250001), // 1999
        Date(seconds(1700000000) + microseconds(654321)),
        kPlistEpoch + seconds(INT32_MAX) + microseconds(999999),
        kPlistEpoch + seconds(INT32_MIN),
    };
    // The list takes the smallest step to either side of the origin, fractions on negative
    // seconds, and both ends of the 32-bit range of seconds, the upper one with its largest
    // fraction.
    for (const Date& date : dates) {
        SCOPED_TRACE(date.time_since_epoch().count());
        KeyedArchiver archiver(kClass);
        archiver.encodeDate(date, "d");
        EXPECT_EQ(reopen(archiver).decodeDateForKey("d"), date);
    }
    // Every microsecond of one second survives (libplist alone truncates
    // about half of them to the microsecond below).
    KeyedArchiver archiver(kClass);
    // The fraction grows by 997 microseconds a step and ends at 996003, so it sweeps nearly a full
    // second without carrying into the next one.
    for (int i = 0; i < 1000; ++i)
        archiver.encodeDate(kPlistEpoch + seconds(631152000 + i) + microseconds(i * 997), "d" + std::to_string(i));
    const KeyedUnarchiver unarchiver = reopen(archiver);
    // ASSERT stops at the first mismatch, where EXPECT could print a thousand failures.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(unarchiver.decodeDateForKey("d" + std::to_string(i)), kPlistEpoch + seconds(631152000 + i) + microseconds(i * 997));
}

TEST(KeyedArchive, DatesBelowAMicrosecondAreFlooredAndOutOfRangeDatesRefused)
{
    KeyedArchiver archiver(kClass);
    // 1999 nanoseconds floor to 1 microsecond; rounding to the nearest would give 2.
    archiver.encodeDate(kPlistEpoch + nanoseconds(1999), "after");
    // One nanosecond before the origin has to floor to one microsecond before it. Truncation
    // towards zero would move the date forward onto the origin itself.
    archiver.encodeDate(kPlistEpoch - nanoseconds(1), "before");
    const KeyedUnarchiver unarchiver = reopen(archiver);
    EXPECT_EQ(unarchiver.decodeDateForKey("after"), kPlistEpoch + microseconds(1));
    EXPECT_EQ(unarchiver.decodeDateForKey("before"), kPlistEpoch - microseconds(1));

    // One second too many at the top and, in the next line, one microsecond too few at the bottom.
    // The matching last accepted dates are in the test above.
    EXPECT_THROW(archiver.encodeDate(kPlistEpoch + seconds(int64_t { INT32_MAX } + 1), "late"), ArchiveError);
    EXPECT_THROW(archiver.encodeDate(kPlistEpoch + seconds(int64_t { INT32_MIN }) - microseconds(1), "early"), ArchiveError);
    // A refused date must leave the archiver able to serialise what it already holds.
    EXPECT_NO_THROW(archiver.archivedData());
}

TEST(KeyedArchive, MissingKeysReadAsZeroOrNothing)
{
    // The record has a class name and no values, so each lookup below misses. The number and bool
    // decoders fall back to zero and false, the others to an empty optional.
    const KeyedUnarchiver unarchiver = reopen(KeyedArchiver(kClass));
    EXPECT_FALSE(unarchiver.containsValueForKey("x"));
    EXPECT_FALSE(unarchiver.isNullForKey("x"));
    EXPECT_EQ(unarchiver.decodeInt32ForKey("x"), 0);
    EXPECT_EQ(unarchiver.decodeInt64ForKey("x"), 0);
    EXPECT_FALSE(unarchiver.decodeBoolForKey("x"));
    EXPECT_EQ(unarchiver.decodeStringForKey("x"), std::nullopt);
    EXPECT_EQ(unarchiver.decodeDateForKey("x"), std::nullopt);
    EXPECT_EQ(unarchiver.decodeStringArrayForKey("x"), std::nullopt);
    EXPECT_EQ(unarchiver.decodeDataForKey("x"), std::nullopt);
}

TEST(KeyedArchive, EveryDecoderRefusesEveryOtherType)
{
    // Each key of the record holds one type; each decoder accepts only its
    // own (and, for the optional ones, the null marker).
    const KeyedUnarchiver unarchiver = reopen(everyTypeRecord());
    // Each name is also the key in the record whose type the decoder accepts; the comparison in
    // the loop relies on that. The lambdas hold the unarchiver by reference and must not outlive
    // it.
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> decoders = {
        { "int32", [&](const std::string& key) { unarchiver.decodeInt32ForKey(key); } },
        { "int64", [&](const std::string& key) { unarchiver.decodeInt64ForKey(key); } },
        { "bool", [&](const std::string& key) { unarchiver.decodeBoolForKey(key); } },
        { "text", [&](const std::string& key) { unarchiver.decodeStringForKey(key); } },
        { "date", [&](const std::string& key) { unarchiver.decodeDateForKey(key); } },
        { "array", [&](const std::string& key) { unarchiver.decodeStringArrayForKey(key); } },
        { "data", [&](const std::string& key) { unarchiver.decodeDataForKey(key); } },
    };
    const std::vector<std::string> keys = { "int32", "int64", "bool", "text", "null", "date", "array", "data" };
    // Seven decoders on eight keys make 56 pairs. Twelve are accepted: seven on their own type,
    // int64 on the int32 key, and four optional decoders on the null key. The other 44 must throw.
    for (const auto& [decoderName, decode] : decoders) {
        for (const auto& key : keys) {
            SCOPED_TRACE(decoderName + " on " + key);
            // The int64 value needs more than 32 bits, so only int64 reads both.
            const bool sameType = key == decoderName || (decoderName == "int64" && key == "int32");
            // The number and bool decoders have no way to return nothing, so for them a null
            // marker is an error and does not read as zero.
            const bool optionalOnNull = key == "null" && decoderName != "int32" && decoderName != "int64" && decoderName != "bool";
            if (sameType || optionalOnNull)
                EXPECT_NO_THROW(decode(key));
            else
                EXPECT_THROW(decode(key), ArchiveError);
        }
    }
}

TEST(KeyedArchive, ClassNameMustMatchAndNothingIsMadeFromIt)
{
    const Bytes archive = everyTypeRecord().archivedData();
    EXPECT_NO_THROW(KeyedUnarchiver(archive, kClass));
    try {
        KeyedUnarchiver(archive, "Preferences");
        FAIL() << "a record of another class was accepted";
    } catch (const ArchiveError& error) {
        // The message has to name the class found in the archive, so that a mismatch can be
        // understood from the error alone.
        EXPECT_NE(std::string(error.what()).find("TestRecord"), std::string::npos) << error.what();
    }
    // An empty expected name is compared like another name and is no wildcard.
    EXPECT_THROW(KeyedUnarchiver(archive, ""), ArchiveError);

    // The first record matches and the second does not: one foreign record makes the reader refuse
    // the whole array.
    std::vector<KeyedArchiver> mixed;
    mixed.emplace_back(kClass);
    mixed.emplace_back("Other");
    EXPECT_THROW(unarchiveRecordArray(archiveRecordArray(mixed), kClass), ArchiveError);
}

TEST(KeyedArchive, ReservedKeyAndRepeatedKeys)
{
    KeyedArchiver archiver(kClass);
    // The class name is stored under $class in the same dictionary as the values, so letting a
    // caller write that key could change which class the record claims to be.
    EXPECT_THROW(archiver.encodeString("Other", "$class"), ArchiveError);
    archiver.encodeInt32(1, "k");
    // The later value replaces the earlier one even though its type differs; duplicate keys in the
    // archive would be refused on reading.
    archiver.encodeString("later", "k");
    const KeyedUnarchiver unarchiver = reopen(archiver);
    EXPECT_EQ(unarchiver.className(), kClass);
    EXPECT_EQ(unarchiver.decodeStringForKey("k"), "later");
}

TEST(KeyedArchive, TextsAreStoredAsValidUtf8)
{
    // libplist would turn these into other characters or cut them short.
    KeyedArchiver archiver(kClass);
    // The literal is split because the b would otherwise be read as a further digit of the
    // hexadecimal escape.
    archiver.encodeString(std::string("a\xFF" "b", 3), "invalid");
    archiver.encodeString(std::string("a\0b", 3), "nul");
    // The first two bytes of a three-byte sequence. Together they become one replacement
    // character, not two.
    archiver.encodeString(std::string("\xE2\x82", 2), "truncated");
    // These bytes would encode U+D800, a surrogate, which UTF-8 does not allow although the byte
    // pattern looks regular.
    archiver.encodeString("\xED\xA0\x80", "surrogate");
    const KeyedUnarchiver unarchiver = reopen(archiver);
    EXPECT_EQ(unarchiver.decodeStringForKey("invalid"), "a\uFFFDb");
    EXPECT_EQ(unarchiver.decodeStringForKey("nul"), "a\uFFFDb");
    EXPECT_EQ(unarchiver.decodeStringForKey("truncated"), "\uFFFD");
    // Checks just that the lead byte is gone and leaves open how many replacement characters are
    // written; U+FFFD itself is EF BF BD and holds no ED. If the text were missing, value() would
    // throw and fail the test.
    EXPECT_EQ(unarchiver.decodeStringForKey("surrogate").value().find('\xED'), std::string::npos);
}

TEST(KeyedArchive, RootShapesRoundTripAndAreTold)
{
    std::vector<KeyedArchiver> records;
    for (int i = 0; i < 3; ++i) {
        records.emplace_back(kClass);
        records.back().encodeInt32(i, "index");
    }
    const Bytes recordArray = archiveRecordArray(records);
    const std::vector<KeyedUnarchiver> decoded = unarchiveRecordArray(recordArray, kClass);
    ASSERT_EQ(decoded.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(decoded[static_cast<size_t>(i)].decodeInt32ForKey("index"), i);

    // The repeated label and the empty one must keep their places, even if equal texts are stored
    // once and shared.
    const std::vector<std::string> texts = { "Ch 1", "", "Kanal ü", "Ch 1" };
    const Bytes stringArray = archiveStringArray(texts);
    EXPECT_EQ(unarchiveStringArray(stringArray), texts);

    // The values are opaque bytes to this layer: archives of two different shapes and an empty
    // value all come back unchanged, without being parsed.
    const std::map<std::string, Bytes> entries = { { "Preferences", everyTypeRecord().archivedData() },
                                                   { "Remotes", recordArray },
                                                   { "Empty", {} } };
    const Bytes dictionary = archiveDataDictionary(entries);
    EXPECT_EQ(unarchiveDataDictionary(dictionary), entries);

    const Bytes record = everyTypeRecord().archivedData();
    EXPECT_EQ(archiveRootKind(record), ArchiveRootKind::Record);
    EXPECT_EQ(archiveRootKind(recordArray), ArchiveRootKind::RecordArray);
    EXPECT_EQ(archiveRootKind(stringArray), ArchiveRootKind::StringArray);
    EXPECT_EQ(archiveRootKind(dictionary), ArchiveRootKind::DataDictionary);
    // An empty dictionary has no entries to judge by and still must be told as a data dictionary,
    // not as a record.
    EXPECT_EQ(archiveRootKind(archiveDataDictionary({})), ArchiveRootKind::DataDictionary);
    // Empty arrays are readable by both array readers.
    EXPECT_TRUE(unarchiveRecordArray(archiveStringArray({}), kClass).empty());
    // With no elements the two array shapes cannot be told apart, so the readers must accept
    // either.
    EXPECT_TRUE(unarchiveStringArray(archiveRecordArray({})).empty());

    // Each shape given to a reader of another shape is refused.
    EXPECT_THROW(KeyedUnarchiver(recordArray, kClass), ArchiveError);
    EXPECT_THROW(KeyedUnarchiver(dictionary, kClass), ArchiveError);
    EXPECT_THROW(unarchiveRecordArray(stringArray, kClass), ArchiveError);
    EXPECT_THROW(unarchiveRecordArray(record, kClass), ArchiveError);
    EXPECT_THROW(unarchiveStringArray(recordArray), ArchiveError);
    EXPECT_THROW(unarchiveStringArray(dictionary), ArchiveError);
    // A record is a dictionary at the root too, so its reader and the data dictionary reader have
    // to tell the two apart in both directions.
    EXPECT_THROW(unarchiveDataDictionary(record), ArchiveError);
    EXPECT_THROW(unarchiveDataDictionary(stringArray), ArchiveError);
}

TEST(KeyedArchive, LargeArchivesUseWiderOffsets)
{
    // 200000 bytes push the archive past 65535, beyond what a two-byte offset can express.
    Bytes big(200000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 131);
    std::vector<std::string> many;
    // 5000 different labels also bring the object count above 256, so one-byte references no
    // longer suffice.
    for (int i = 0; i < 5000; ++i)
        many.push_back("label " + std::to_string(i));
    KeyedArchiver archiver(kClass);
    archiver.encodeData(big, "big");
    archiver.encodeStringArray(many, "many");
    const KeyedUnarchiver unarchiver = reopen(archiver);
    EXPECT_EQ(unarchiver.decodeDataForKey("big"), big);
    EXPECT_EQ(unarchiver.decodeStringArrayForKey("many"), many);
}

TEST(KeyedArchive, EveryTruncationIsRefused)
{
    for (const Bytes& archive : { everyTypeRecord().archivedData(), archiveStringArray({ "a", "b" }),
                                  archiveDataDictionary({ { "k", { 1, 2 } } }) }) {
        // Runs from the empty prefix to one byte short of the whole. A plist is read from its
        // trailer, so in a shortened file other bytes land in the place where the trailer is
        // expected.
        for (size_t length = 0; length < archive.size(); ++length) {
            const Bytes prefix(archive.begin(), archive.begin() + static_cast<long>(length));
            SCOPED_TRACE(length);
            // archiveRootKind takes all four shapes, so a throw here means the bytes themselves
            // were refused. The other readers may throw for the shape alone, but still must raise
            // ArchiveError and nothing else.
            EXPECT_THROW(archiveRootKind(prefix), ArchiveError);
            EXPECT_THROW(KeyedUnarchiver(prefix, kClass), ArchiveError);
            EXPECT_THROW(unarchiveRecordArray(prefix, kClass), ArchiveError);
            EXPECT_THROW(unarchiveStringArray(prefix), ArchiveError);
            EXPECT_THROW(unarchiveDataDictionary(prefix), ArchiveError);
        }
    }
}

TEST(KeyedArchive, EverySingleBitFlipDecodesOrThrowsArchiveError)
{
    // A flipped bit inside a text may leave a valid archive; anything else
    // must be refused with ArchiveError, never another failure.
    const Bytes archive = everyTypeRecord().archivedData();
    int refused = 0;
    for (size_t i = 0; i < archive.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            // Works on a fresh copy, so one flip at a time is tested and damage does not add up.
            Bytes corrupted = archive;
            corrupted[i] ^= static_cast<uint8_t>(1u << bit);
            try {
                const KeyedUnarchiver unarchiver(corrupted, kClass);
                for (const char* key : { "int32", "int64", "bool", "text", "null", "date", "array", "data" }) {
                    // An ArchiveError ends the work on this key and the loop goes on with the
                    // next. An exception of another type passes both handlers and fails the test.
                    try {
                        unarchiver.decodeInt64ForKey(key);
                        unarchiver.decodeStringForKey(key);
                        unarchiver.decodeDataForKey(key);
                    } catch (const ArchiveError&) {
                    }
                }
            } catch (const ArchiveError&) {
                // Counts archives that could not be opened; a refusal while decoding a key is
                // caught further in and does not count.
                ++refused;
            }
        }
    }
    // Guards the test itself: if no flip were ever refused, the loop would have shown nothing.
    EXPECT_GT(refused, 0);
}

TEST(KeyedArchive, DamagedStructuresAreRefused)
{
    const Bytes valid = archiveStringArray({ "x" });
    // The trailer is the last 32 bytes. Within it, byte 6 is the offset size, byte 7 the reference
    // size, byte 23 the low byte of the root index and byte 31 the low byte of the table offset;
    // the byte before the trailer ends the offset table.
    const size_t trailer = valid.size() - 32;
    // Returns a changed copy, so each case differs from a valid archive in exactly one byte.
    auto patched = [&](size_t at, uint8_t value) {
        Bytes bytes = valid;
        bytes[at] = value;
        return bytes;
    };
    // The patched cases damage the frame, the assembled ones a single object in an intact frame.
    // For instance, 0x4F 0x10 0xFF announces 255 data bytes and supplies two, and the date
    // starting 0x42 0x00 is 2 to the power of 33, or 8589934592 seconds, four times what 32-bit
    // seconds reach. The last two cases are cycles, which a parser that simply follows references
    // would never finish.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        { "empty", {} },
        { "xml plist", bytesOf("<?xml version=\"1.0\"?><plist><array><string>x</string></array></plist>") },
        { "wrong version", patched(7, '1') },
        { "offset size 9", patched(trailer + 6, 9) },
        { "offsets wider than the table", patched(trailer + 6, 3) },
        { "reference size 0", patched(trailer + 7, 0) },
        { "root out of range", patched(trailer + 23, 9) },
        { "offset table past the end", patched(trailer + 31, 0xF0) },
        { "object offset in the trailer", patched(trailer - 1, 0xFE) },
        { "reference out of range", assemblePlist({ arrayOf({ 5 }) }) },
        { "null object", assemblePlist({ Bytes { 0x00 } }) },
        { "set object", assemblePlist({ Bytes { 0xC0 } }) },
        { "16-byte integer", assemblePlist({ Bytes { 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } }) },
        { "data longer than the file", assemblePlist({ Bytes { 0x4F, 0x10, 0xFF, 1, 2 } }) },
        { "count with a bad marker", assemblePlist({ Bytes { 0x4F, 0x55, 1 } }) },
        { "non-ASCII byte in an ASCII string", assemblePlist({ Bytes { 0x51, 0xE9 } }) },
        { "NUL in an ASCII string", assemblePlist({ Bytes { 0x52, 'a', 0 } }) },
        { "NUL in a UTF-16 string", assemblePlist({ Bytes { 0x62, 0, 0xE9, 0, 0 } }) },
        { "lone high surrogate", assemblePlist({ Bytes { 0x61, 0xD8, 0x3C } }) },
        { "lone low surrogate", assemblePlist({ Bytes { 0x62, 0xDF, 0xB5, 0x00, 0x41 } }) },
        { "NaN date", assemblePlist({ Bytes { 0x33, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0 } }) },
        { "date beyond 32-bit seconds", assemblePlist({ Bytes { 0x33, 0x42, 0x00, 0, 0, 0, 0, 0, 0 } }) },
        { "dictionary key that is not a text", assemblePlist({ Bytes { 0xD1, 1, 1 }, Bytes { 0x10, 1 } }) },
        { "array that contains itself", assemblePlist({ arrayOf({ 0 }) }) },
        { "two arrays that contain each other", assemblePlist({ arrayOf({ 1 }), arrayOf({ 0 }) }) },
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // Asked first because it has no expected shape: its throw shows the damage was noticed and
        // not merely that the root is no text array.
        EXPECT_THROW(archiveRootKind(bytes), ArchiveError);
        EXPECT_THROW(unarchiveStringArray(bytes), ArchiveError);
    }
}

TEST(KeyedArchive, NestingAndSharedObjectsAreBounded)
{
    // 2000 arrays nested in one another would overflow the parser's stack.
    std::vector<Bytes> deep;
    // Array i references array i + 1. Indexes go up to 1999, so references need two bytes, and the
    // loop makes 1999 arrays with the empty one after it as the last.
    for (uint64_t i = 0; i + 1 < 2000; ++i)
        deep.push_back(arrayOf({ i + 1 }, 2));
    deep.push_back(arrayOf({}));
    EXPECT_THROW(unarchiveStringArray(assemblePlist(deep, 0, 2)), ArchiveError);

    // Fifteen levels of arrays that each reference the next level fourteen
    // times: about 300 bytes asking for 14^15 nodes.
    std::vector<Bytes> wide;
    // Fourteen is the largest count arrayOf can write. Each level names the next one, and the last
    // level names the text added below at index 15.
    for (uint64_t level = 0; level < 15; ++level)
        wide.push_back(arrayOf(std::vector<uint64_t>(14, level + 1)));
    wide.push_back(Bytes { 0x51, 'x' });
    EXPECT_THROW(archiveRootKind(assemblePlist(wide)), ArchiveError);

    // A dictionary over a chain of arrays whose last one names one text
    // twice: sixteen levels in all are accepted, seventeen refused, whether
    // the text is reached the first or the second time.
    auto chain = [](uint64_t arrays) {
        // Object 0 is a dictionary with one entry, whose key is object 1 and whose value is object
        // 2, the first array of the chain.
        std::vector<Bytes> objects = { Bytes { 0xD1, 1, 2 }, Bytes { 0x51, 'k' } };
        // The index of the array being added is objects.size(), so size() + 1 names the object
        // that will follow it. The first array is object 2 and references object 3.
        for (uint64_t i = 0; i + 1 < arrays; ++i)
            objects.push_back(arrayOf({ objects.size() + 1 }));
        objects.push_back(arrayOf({ objects.size() + 1, objects.size() + 1 }));
        objects.push_back(Bytes { 0x51, 'x' });
        return assemblePlist(objects);
    };
    // Fourteen arrays plus the dictionary above and the text below make sixteen levels. The value
    // is an array and not data, yet the kind is told, so this call looks at the root shape only.
    EXPECT_EQ(archiveRootKind(chain(14)), ArchiveRootKind::DataDictionary);
    EXPECT_THROW(archiveRootKind(chain(15)), ArchiveError);

    // Shared objects within those bounds are normal (libplist writes equal
    // values once): an array naming one text twice.
    EXPECT_EQ(unarchiveStringArray(assemblePlist({ arrayOf({ 1, 1 }), Bytes { 0x51, 'x' } })),
              (std::vector<std::string> { "x", "x" }));
}

// The tree an archive expands to is bounded while it is parsed: in nodes
// (shared objects counted every time they are referenced, as the parser
// copies them), in distinct objects, and in the text and data bytes copied.
TEST(KeyedArchive, ExpansionIsBoundedInNodesObjectsAndCopiedBytes)
{
    using sorvel::test::PlistCrafter;
    // An array referencing one text `times` times.
    auto sharedText = [](size_t times, size_t textBytes) {
        PlistCrafter plist(2);
        const uint32_t text = plist.string(std::string(textBytes, 'x'));
        // The tree has times + 1 nodes, since the array counts as well. That is why
        // kMaxArchiveNodes - 1 references are the most that pass.
        return plist.finish(plist.array(std::vector<uint32_t>(times, text)));
    };
    auto distinctTexts = [](size_t count) {
        PlistCrafter plist(4);
        std::vector<uint32_t> texts;
        // The texts are equal but are meant as objects of their own, in contrast to sharedText,
        // where a single object is referenced many times.
        for (size_t i = 0; i < count; ++i)
            texts.push_back(plist.string("x"));
        return plist.finish(plist.array(texts));
    };
    const size_t copies = 100;   // of a 64 KiB text: 6.4 MB, within the payload bound; twice that is not
    const struct {
        const char* name;
        Bytes archive;
        size_t accepted;   // texts decoded, 0 when refused
    } cases[] = {
        { "as many nodes as allowed", sharedText(kMaxArchiveNodes - 1, 1), kMaxArchiveNodes - 1 },
        { "one node more", sharedText(kMaxArchiveNodes, 1), 0 },
        { "more distinct objects than nodes allowed", distinctTexts(kMaxArchiveNodes + 1), 0 },
        { "copies within the payload bound", sharedText(copies, 64 * 1024), copies },
        { "copies beyond it", sharedText(2 * copies, 64 * 1024), 0 },
    };
    // Together the two assertions hold the payload limit between 6553700 and 12976328 bytes. If it
    // is moved outside that span the build stops here, instead of the two copy rows testing
    // something other than their names say.
    static_assert(copies * (64 * 1024 + 1) < kMaxArchivePayloadBytes);
    static_assert(2 * copies * (64 * 1024 + 1) > kMaxArchivePayloadBytes + 128 * 1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted == 0) {
            EXPECT_THROW(unarchiveStringArray(c.archive), ArchiveError);
        } else {
            // Comparing the count also shows that shared texts are expanded in full and not
            // merged.
            EXPECT_EQ(unarchiveStringArray(c.archive).size(), c.accepted);
        }
    }
}

TEST(KeyedArchive, RecordsRefuseValuesOfOtherKinds)
{
    // A record whose value is a real, a dictionary other than the null
    // marker, or an array holding a non-text.
    const Bytes classKey { 0x56, '$', 'c', 'l', 'a', 's', 's' };
    // The marker 0x5A is an ASCII string of length 10, matching kClass.
    const Bytes className { 0x5A, 'T', 'e', 's', 't', 'R', 'e', 'c', 'o', 'r', 'd' };
    const Bytes valueKey { 0x51, 'v' };
    auto recordWith = [&](std::vector<Bytes> valueObjects) {
        // The root has two entries: key 1 with value 3 names the class, and key 2 with value 4 is
        // the value under test. The value objects are appended from index 4, so the children of a
        // compound value start at 5.
        std::vector<Bytes> objects = { Bytes { 0xD2, 1, 2, 3, 4 }, classKey, valueKey, className };
        objects.insert(objects.end(), valueObjects.begin(), valueObjects.end());
        return assemblePlist(objects);
    };
    // The control case: the same skeleton with a plain text is accepted, so the refusals below
    // come from the value and not from the frame.
    EXPECT_NO_THROW(KeyedUnarchiver(recordWith({ Bytes { 0x51, 'x' } }), kClass));
    // A dictionary passes as a value only in the exact form of the null marker, so a second entry
    // beside $null or the value false, 0x08, is refused. In the duplicate case both v keys point
    // to the same value, and the repetition alone must be enough.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        { "real", recordWith({ Bytes { 0x23, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0 } }) },
        { "dictionary", recordWith({ Bytes { 0xD1, 2, 3 } }) },
        { "null marker with an extra entry", recordWith({ Bytes { 0xD2, 5, 2, 6, 6 }, Bytes { 0x55, '$', 'n', 'u', 'l', 'l' }, Bytes { 0x09 } }) },
        { "null marker set to false", recordWith({ Bytes { 0xD1, 5, 6 }, Bytes { 0x55, '$', 'n', 'u', 'l', 'l' }, Bytes { 0x08 } }) },
        { "array of integers", recordWith({ arrayOf({ 5 }), Bytes { 0x10, 3 } }) },
        { "class name that is not a text", assemblePlist({ Bytes { 0xD1, 1, 2 }, classKey, Bytes { 0x10, 1 } }) },
        { "duplicate key", assemblePlist({ Bytes { 0xD3, 1, 2, 2, 3, 4, 4 }, classKey, valueKey, className, Bytes { 0x09 } }) },
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // Thrown by the constructor, before any key is asked for: a record with a value of a
        // foreign kind cannot be opened at all.
        EXPECT_THROW(KeyedUnarchiver(bytes, kClass), ArchiveError);
    }
}

namespace {

// The smallest type the record helpers accept here: a class name constant, an encoder, and a
// static factory that returns a shared pointer.
struct Sample {
    static constexpr const char* kArchiveClassName = "Sample";
    std::string name;
    int32_t port = 0;

    void encodeWithCoder(KeyedArchiver& coder) const
    {
        coder.encodeString(name, "name");
        coder.encodeInt32(port, "port");
    }
    // Missing keys give an empty name and port 0 instead of an error, while a value of the wrong
    // type still throws from the decoder.
    static std::shared_ptr<Sample> initWithCoder(const KeyedUnarchiver& coder)
    {
        auto sample = std::make_shared<Sample>();
        sample->name = coder.decodeStringForKey("name").value_or("");
        sample->port = coder.decodeInt32ForKey("port");
        return sample;
    }
};

} // namespace

TEST(KeyedArchive, RecordHelpersRoundTrip)
{
    const Sample one { "Studio A", 20102 };
    EXPECT_EQ(unarchiveRecord<Sample>(archiveRecord(one))->name, "Studio A");

    // The port -1 checks that negative numbers survive the helpers, and the two different records
    // make a swapped order visible.
    std::vector<std::shared_ptr<Sample>> list = { std::make_shared<Sample>(one), std::make_shared<Sample>(Sample { "B", -1 }) };
    const auto decoded = unarchiveRecords<Sample>(archiveRecords<Sample>(list));
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0]->port, 20102);
    EXPECT_EQ(decoded[1]->name, "B");
    EXPECT_EQ(decoded[1]->port, -1);
    // The text inside equals the class name, but an array of texts must not pass for a record.
    EXPECT_THROW(unarchiveRecord<Sample>(archiveStringArray({ "Sample" })), ArchiveError);
}

TEST(KeyedArchive, ArraysLongerThanTheLimitAreRefusedWhole)
{
    std::vector<KeyedArchiver> records;
    for (int i = 0; i < 3; ++i) {
        records.emplace_back("Item");
        records.back().encodeInt32(i, "index");
    }
    const Bytes recordArchive = archiveRecordArray(records);
    const Bytes textArchive = archiveStringArray({ "a", "b", "c" });

    // A limit of 0 means no elements at all, not no limit, and 2 is one short of the three stored.
    // In both cases the reader throws and does not return a shortened list.
    for (const size_t limit : { size_t { 0 }, size_t { 2 } }) {
        SCOPED_TRACE(limit);
        EXPECT_THROW(unarchiveRecordArray(recordArchive, "Item", limit), ArchiveError);
        EXPECT_THROW(unarchiveStringArray(textArchive, limit), ArchiveError);
    }
    // The limit is inclusive: three elements pass with a limit of 3.
    const auto decoded = unarchiveRecordArray(recordArchive, "Item", 3);
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded[2].decodeInt32ForKey("index"), 2) << "order kept by the iterating reader";
    EXPECT_EQ(unarchiveStringArray(textArchive, 3), (std::vector<std::string> { "a", "b", "c" }));
}
