#include "engine/ChannelMatrix.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <tuple>
#include <vector>

namespace sorvel {
namespace {

using Cell = std::tuple<int, int, int32_t>;

ChannelMatrix matrixWith(const std::vector<Cell>& cells)
{
    ChannelMatrix matrix;
    for (const auto& [row, col, level] : cells)
        matrix.setValue(row, col, level);
    return matrix;
}

TEST(ChannelMatrix, TextListsNonZeroCellsInRowMajorOrderAndReadsBack)
{
    struct Case {
        std::vector<Cell> cells;
        std::string text;
    };
    const Case cases[] = {
        { {}, "" },
        { { { 0, 0, 32 }, { 5, 2, -10 } }, "0:0:32;5:2:-10" },
        // Set out of order, written row by row, column by column.
        { { { 63, 63, 1 }, { 1, 5, 16 }, { 1, 0, 8 } }, "1:0:8;1:5:16;63:63:1" },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ChannelMatrix matrix = matrixWith(cases[i].cells);
        EXPECT_EQ(matrix.text(), cases[i].text) << "case " << i;
        EXPECT_EQ(ChannelMatrix::fromText(cases[i].text), matrix) << "case " << i;
    }
}

TEST(ChannelMatrix, ReadingSkipsMalformedEntriesAndTakesLeadingNumbers)
{
    struct Case {
        const char* text;
        std::vector<Cell> expected;
    };
    const Case cases[] = {
        // Only the well-formed, in-range entry is taken.
        { "1:2:3;x;70:1:5;4:4;2:2:7:1", { { 1, 2, 3 } } },
        { ";;", {} },
        { ":::", {} },
        { "-1:0:5;0:-1:5;64:0:5;0:64:5", {} },
        { "63:63:32;0:0:1", { { 63, 63, 32 }, { 0, 0, 1 } } },
        // Leading blanks, a sign and trailing junk are read the leading-number way.
        { " 3: +4:12abc", { { 3, 4, 12 } } },
        { "3x:4y:-5z", { { 3, 4, -5 } } },
        // No digits read as 0: "a" is row 0, and a value with no digits is 0.
        { "a:1:7;2:2:b", { { 0, 1, 7 } } },
        // A later entry for the same cell wins, also when it sets 0.
        { "2:3:4;2:3:9", { { 2, 3, 9 } } },
        { "2:3:4;2:3:0", {} },
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(ChannelMatrix::fromText(cases[i].text), matrixWith(cases[i].expected))
            << "case " << i << ": " << cases[i].text;
}

TEST(ChannelMatrix, LevelsAreKeptWithinTheMutedAndFullRange)
{
    // Whatever the text says, no cell leaves -32..32, so a reader that turns a
    // level into an index (the editor's level-to-step table) stays in bounds.
    struct Case {
        const char* text;
        int32_t level;
    };
    const Case cases[] = {
        { "0:0:32", 32 },   { "0:0:33", 32 },  { "0:0:2147483647", 32 }, { "0:0:99999999999", 32 },
        { "0:0:-32", -32 }, { "0:0:-33", -32 }, { "0:0:-2147483648", -32 }, { "0:0:-1", -1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChannelMatrix::fromText(c.text).value(0, 0), c.level) << c.text;

    ChannelMatrix matrix;
    matrix.setValue(7, 7, INT_MIN);
    EXPECT_EQ(matrix.value(7, 7), -32);
    matrix.setValue(7, 7, INT_MAX);
    EXPECT_EQ(matrix.value(7, 7), 32);
}

TEST(ChannelMatrix, CellsOutsideTheMatrixReadZeroAndIgnoreWrites)
{
    ChannelMatrix matrix;
    for (const auto& [row, col] : { std::pair { -1, 0 }, { 0, -1 }, { 64, 0 }, { 0, 64 }, { INT_MIN, INT_MAX } }) {
        matrix.setValue(row, col, 5);
        EXPECT_EQ(matrix.value(row, col), 0) << row << "," << col;
    }
    EXPECT_EQ(matrix, ChannelMatrix());
}

TEST(ChannelMatrix, OnlyPositiveLevelsRouteARow)
{
    ChannelMatrix matrix = matrixWith({ { 1, 4, -10 }, { 2, 63, 1 }, { 3, 0, -1 }, { 3, 1, 32 } });
    EXPECT_FALSE(matrix.routesRow(0));
    EXPECT_FALSE(matrix.routesRow(1)) << "a muted cell does not route";
    EXPECT_TRUE(matrix.routesRow(2));
    EXPECT_TRUE(matrix.routesRow(3));
    EXPECT_FALSE(matrix.routesRow(-1));
    EXPECT_FALSE(matrix.routesRow(64));

    matrix.clear();
    EXPECT_EQ(matrix, ChannelMatrix());
    EXPECT_EQ(matrix.text(), "");
}

} // namespace
} // namespace sorvel
