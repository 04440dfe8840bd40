/*
 * Checks how a machine ID file is turned into a 32-digit identifier, and which file contents give
 * none. Fixed inputs are written to a temporary folder and passed to the file-based function, so
 * their results do not depend on the computer. The function without a path is then run on the real
 * computer, where only general properties can be checked.
 */
#include "platform/MachineIdentifier.h"
#include "platform/Text.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace sorvel::platform;

namespace {

// The stream is a temporary that closes at the end of its statement, so the contents are on file
// before the path is returned. Binary mode keeps the bytes exactly as given.
std::string writeFile(const sorvel::test::TempDir& dir, const std::string& name, const std::string& contents)
{
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

} // namespace

TEST(MachineIdentifier, DerivesTheApplicationSpecificIdFromTheMachineId)
{
    // Known answer: the same derivation as `systemd-id128 machine-id
    // --app-specific=af7a4dbb352f472eb08446fd207151f9` on a machine whose ID
    // is 0123456789abcdef0123456789abcdef.
    const std::string expected = "C6B0F6F3477D46148BA01103B239BA4E";
    sorvel::test::TempDir dir;
    struct Case {
        const char* contents;
        std::optional<std::string> identifier;
    };
    // Upper or lower case digits and one final newline make no difference, so the first three
    // cases share one result; a second newline is already refused.
    const Case cases[] = {
        { "0123456789abcdef0123456789abcdef\n", expected },
        { "0123456789abcdef0123456789abcdef", expected },
        { "0123456789ABCDEF0123456789ABCDEF\n", expected },
        { "", std::nullopt },
        { "0123456789abcdef0123456789abcde\n", std::nullopt },    // one digit short
        { "0123456789abcdef0123456789abcdefa\n", std::nullopt },  // one digit long
        { "0123456789abcdef0123456789abcdeg\n", std::nullopt },   // not hexadecimal
        { "0123456789abcdef0123456789abcdef\n\n", std::nullopt }, // trailing garbage
        { "00000000000000000000000000000000\n", std::nullopt },   // not set up yet
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = writeFile(dir, "machine-id-" + std::to_string(i), cases[i].contents);
        EXPECT_EQ(machineIdentifierFromFile(path), cases[i].identifier) << "i = " << i;
    }
    EXPECT_EQ(machineIdentifierFromFile(dir.file("missing")), std::nullopt);
}

TEST(MachineIdentifier, ThisComputersIdentifierIsStableAndHidesTheMachineId)
{
    const auto identifier = machineIdentifier();
    if (!identifier)
        GTEST_SKIP() << "this computer has no machine ID";
    ASSERT_EQ(identifier->size(), 32u);
    for (char c : *identifier)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *identifier;
    EXPECT_EQ(machineIdentifier(), identifier);
    std::ifstream file("/etc/machine-id");
    std::string raw;
    // Extraction stops at whitespace, so raw holds the ID without its newline. The comparison is
    // skipped if the file is missing or empty.
    if (file >> raw) {
        // The identifier uses upper-case digits, so raw is converted first; otherwise a difference
        // in case alone would let the check pass.
        EXPECT_NE(uppercaseFull(raw), *identifier);
    }
}
