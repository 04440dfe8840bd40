#pragma once

// The routing matrix as a table: 64 rows (stream channels) by 64 columns
// (output channels, identifiers "1" to "64"). Each cell is painted from the
// level its owner reports for it (the stored level, or a pending one while a
// drag paints) and whether it is disabled:
//
//   disabled            grey 0.5 at alpha 0.2, no text
//   level < 0 (muted)   blue (0, 0.5, 1.0) at alpha 0, no text
//   level 0..32         blue at alpha step / 10, the step as text except 0 and 10
//
// where step = matrixToSlider[level]. A muted cell so looks unrouted and a
// full-level cell is solid blue without a number.
//
// Thread safety: main thread only.

#include <QAbstractTableModel>
#include <QColor>

#include <array>
#include <cstdint>
#include <functional>

namespace sorvel {

class MatrixTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr int kSize = 64;
    // The level of each of the slider's eleven steps.
    static constexpr std::array<int32_t, 11> sliderToMatrix{0, 1, 2, 3, 4, 6, 8, 11, 16, 23, 32};
    // The step of each level 0..32: the largest step whose level does not exceed it.
    static constexpr std::array<int32_t, 33> matrixToSlider{0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 6, 7, 7, 7, 7, 7, 8,
                                                            8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 10};
    // Data: the level a cell shows (int), or nothing when it is disabled.
    static constexpr int LevelRole = Qt::UserRole + 200;

    struct CellState {
        bool disabled = true;
        int32_t level = 0;
    };
    struct CellContent {
        QColor background;
        QString text;
    };

    // `cellState` reports what cell (row, column) shows.
    explicit MatrixTableModel(std::function<CellState(int row, int column)> cellState, QObject* parent = nullptr);

    // How a cell with `level` is painted (levels outside -32..32 are held to it).
    static CellContent cellContentForValue_disabled(int32_t level, bool disabled);
    // The step of a level (negative counts as 0, above 32 as 32).
    static int32_t stepForLevel(int32_t level);

    // Repaints the cells of rows firstRow..lastRow and columns firstColumn..lastColumn.
    void reloadCells(int firstRow, int lastRow, int firstColumn, int lastColumn);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::function<CellState(int row, int column)> cellState;
};

} // namespace sorvel
