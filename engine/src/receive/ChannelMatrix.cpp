/*
 * Keeps a square grid of levels and converts it to and from a compact text form. Levels enter
 * through setValue(), which clamps them, and an index outside the grid reads as 0 or is ignored.
 * text() writes the nonzero cells as row:col:level joined by semicolons, and fromText() stores
 * what it parses through setValue(), so loaded levels keep the same limits.
 */
#include "engine/ChannelMatrix.h"

#include "platform/Text.h"

#include <algorithm>
#include <cstdio>

namespace sorvel {

namespace {

bool isIndex(int index)
{
    return index >= 0 && index < ChannelMatrix::kSize;
}

} // namespace

int32_t ChannelMatrix::clampLevel(int64_t level)
{
    // Clamping in 64 bits comes before the narrowing, so a level beyond the 32-bit range saturates
    // instead of wrapping.
    return static_cast<int32_t>(std::clamp<int64_t>(level, kLowestLevel, kFullLevel));
}

int32_t ChannelMatrix::value(int row, int col) const
{
    if (!isIndex(row) || !isIndex(col))
        return 0;
    return cells[row][col];
}

void ChannelMatrix::setValue(int row, int col, int32_t level)
{
    if (!isIndex(row) || !isIndex(col))
        return;
    cells[row][col] = clampLevel(level);
}

void ChannelMatrix::clear()
{
    for (auto& row : cells)
        row.fill(0);
}

bool ChannelMatrix::routesRow(int row) const
{
    if (!isIndex(row))
        return false;
    // A negative level does not count as routed, though text() would still write it.
    return std::any_of(cells[row].begin(), cells[row].end(), [](int32_t level) { return level > 0; });
}

std::string ChannelMatrix::text() const
{
    std::string text;
    // Three 32-bit numbers of up to 11 characters, two colons and the terminator need 36 bytes.
    char entry[40];
    for (int row = 0; row < kSize; ++row) {
        for (int col = 0; col < kSize; ++col) {
            if (cells[row][col] == 0)
                continue;
            std::snprintf(entry, sizeof entry, "%d:%d:%d", row, col, cells[row][col]);
            if (!text.empty())
                text += ';';
            text += entry;
        }
    }
    return text;
}

ChannelMatrix ChannelMatrix::fromText(std::string_view text)
{
    ChannelMatrix matrix;
    size_t entryStart = 0;
    while (entryStart <= text.size()) {
        size_t entryEnd = text.find(';', entryStart);
        if (entryEnd == std::string_view::npos)
            entryEnd = text.size();
        const std::string_view entry = text.substr(entryStart, entryEnd - entryStart);
        // For "0:1:32;5" this moves from 0 to 7, then to 9, past the size of 8, which ends the
        // loop before substr() could throw.
        entryStart = entryEnd + 1;

        if (std::count(entry.begin(), entry.end(), ':') != 2)
            continue;
        const size_t firstColon = entry.find(':');
        const size_t secondColon = entry.find(':', firstColon + 1);
        const std::string_view parts[3] = {
            entry.substr(0, firstColon),
            entry.substr(firstColon + 1, secondColon - firstColon - 1),
            entry.substr(secondColon + 1),
        };
        const int32_t row = platform::leadingInt(parts[0]);
        const int32_t col = platform::leadingInt(parts[1]);
        if (!isIndex(row) || !isIndex(col))
            continue;
        // If a cell appears twice, the later entry wins.
        matrix.setValue(row, col, platform::leadingInt(parts[2]));
    }
    return matrix;
}

} // namespace sorvel
