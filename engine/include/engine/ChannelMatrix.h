#pragma once

// ChannelMatrix: the 64 x 64 routing matrix of one incoming source, from
// stream channels (rows) to local output channels (columns).
//
// A cell holds a level: above 0 routes the stream channel to that output with
// gain level / 32 (32 is a gain of 1); 0 is not routed; below 0 is a muted
// cell whose level the editor keeps (-level) and which is not played. Levels
// are kept within -32 .. 32 (kLowestLevel .. kFullLevel): whatever a stored
// text or a caller gives is clamped into that range, so every reader of a cell
// (the mix's gain, the editor's level-to-step table) can rely on it.
//
// Stored form ("channel-matrix text"): one entry "row:col:level" per cell that
// is not 0, in row-major order, joined by ";"; all zeros is the empty text.
//
// Thread safety: a plain value. The engine reads and writes the live matrix
// under its incoming lock; the playback mix reads it on the audio thread
// (value(), routesRow() and levels are allocation-free).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvel {

class ChannelMatrix {
public:
    static constexpr int kSize = 64;
    // The level of a gain of 1.
    static constexpr int32_t kFullLevel = 32;
    // The most muted level a cell keeps.
    static constexpr int32_t kLowestLevel = -kFullLevel;

    // A matrix of zeros: nothing routed.
    ChannelMatrix() = default;

    // The level of a cell, or 0 when row or col lies outside 0..63.
    int32_t value(int row, int col) const;
    // Sets a cell (clamped to kLowestLevel .. kFullLevel); ignored outside 0..63.
    void setValue(int row, int col, int32_t level);
    // All cells 0.
    void clear();
    // Whether the row lies within 0..63 and routes to some output (a cell above 0).
    bool routesRow(int row) const;

    // The channel-matrix text.
    std::string text() const;
    // Reads a channel-matrix text: starts from zeros; takes each entry of
    // exactly three ":"-separated parts whose row and column lie within 0..63,
    // each part read as a leading decimal integer (leading blanks, optional
    // sign, digits; no digits give 0). Other entries are skipped; a later entry
    // for the same cell wins.
    static ChannelMatrix fromText(std::string_view text);

    // A level brought into kLowestLevel .. kFullLevel.
    static int32_t clampLevel(int64_t level);

    friend bool operator==(const ChannelMatrix&, const ChannelMatrix&) = default;

private:
    std::array<std::array<int32_t, kSize>, kSize> cells{};
};

} // namespace sorvel
