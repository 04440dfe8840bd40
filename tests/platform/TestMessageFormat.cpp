/*
 * Runs a table of formats and arguments through formatMessage and compares the resulting text.
 * Placeholders take arguments from left to right.
 */
#include "platform/MessageFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvel::platform {
namespace {

struct FormatCase {
    const char* name;
    std::string format;
    // The views point at string literals, which live for the whole program, so the table can hold
    // them without copies.
    std::vector<std::string_view> arguments;
    std::string expected;
};

TEST(MessageFormat, FillsPlaceholdersInOrder)
{
    // A sequence that is no placeholder uses up no argument: in "%x %@" the "y" goes to %@.
    // Inserted text is not scanned again, so an argument "%@" stays as it is.
    const FormatCase cases[] = {
        {"text and number", "Port %d of %@", {"5004", "studio"}, "Port 5004 of studio"},
        {"long and C text", "%ld frames (%s)", {"480", "late"}, "480 frames (late)"},
        {"missing arguments stay", "%@ and %@ and %d", {"one"}, "one and %@ and %d"},
        {"extra arguments ignored", "only %@", {"a", "b"}, "only a"},
        {"argument not searched", "%@ then %@", {"%@", "x"}, "%@ then x"},
        {"escaped percent", "100%% of %@", {"it"}, "100%% of it"},
        {"other percent kept", "%x %@", {"y"}, "%x y"},
        {"trailing percent", "50 %", {"a"}, "50 %"},
        {"empty format", "", {"a"}, ""},
        {"no placeholders", "Socket is closed", {}, "Socket is closed"},
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(formatMessage(c.format, c.arguments), c.expected) << c.name;
}

} // namespace
} // namespace sorvel::platform
