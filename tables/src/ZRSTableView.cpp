/*
 * A table whose widget cells stay open as persistent editors instead of opening for an edit.
 * Setting a model, a model reset and inserted rows all lead to openCellWidgets, which has the
 * delegate create the missing widgets; dataChanged then keeps their content current. Columns are
 * found by the identifier in the header data, so callers need not know positions. The view also
 * computes column widths and passes peaks to the signal meters on screen.
 */
#include "tables/ZRSTableView.h"

#include "tables/LabelSignalView.h"
#include "tables/TableCell.h"
#include "tables/TableCellDelegate.h"
#include "tables/ZRSVUMeter.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>

namespace sorvel {

ZRSTableView::ZRSTableView(QWidget* parent, const platform::Clock& clock) : QTableView(parent)
{
    setItemDelegate(new TableCellDelegate(this, clock));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // These triggers serve the painted cells, whose editors open on demand.
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked
                    | QAbstractItemView::EditKeyPressed);
    verticalHeader()->hide();
    // Rows grow with the font but keep at least 26 pixels: a font height of 12 gives 26, one of 20
    // gives 32.
    verticalHeader()->setDefaultSectionSize(qMax(fontMetrics().height() + 12, 26));
    horizontalHeader()->setHighlightSections(false);
}

void ZRSTableView::setModel(QAbstractItemModel* newModel)
{
    // Removes the modelReset connection made below as well; otherwise a reset of the old model
    // would still open widgets here.
    if (model())
        disconnect(model(), nullptr, this, nullptr);
    // A focused cell widget that goes with the old model would pass the focus
    // on through the view, which asks the old model for its next cell; that
    // model may be in its destructor already.
    for (QComboBox* box : viewport()->findChildren<QComboBox*>())
        box->hidePopup();
    if (QWidget* focused = window()->focusWidget(); focused && viewport()->isAncestorOf(focused))
        focused->clearFocus();
    QTableView::setModel(newModel);
    if (!newModel)
        return;
    // After the view's own reset handling, which drops every cell widget.
    connect(newModel, &QAbstractItemModel::modelReset, this, [this] { openCellWidgets(0, model()->rowCount() - 1); });
    // Setting a model emits no modelReset, so the first widgets are opened here. An empty model
    // gives a last row of -1, and the loop does nothing.
    openCellWidgets(0, newModel->rowCount() - 1);
}

int ZRSTableView::columnWithIdentifier(const QString& identifier) const
{
    if (!model())
        return -1;
    for (int column = 0; column < model()->columnCount(); ++column)
        if (identifierOfColumn(column) == identifier)
            return column;
    // Callers must check for -1, which also stands for a view without a model.
    return -1;
}

QString ZRSTableView::identifierOfColumn(int column) const
{
    return model() ? model()->headerData(column, Qt::Horizontal, TableCell::IdentifierRole).toString() : QString();
}

QWidget* ZRSTableView::existingCell(int row, int column) const
{
    if (!model())
        return nullptr;
    const QModelIndex index = model()->index(row, column);
    // Null also for a painted cell with no open editor.
    return index.isValid() ? indexWidget(index) : nullptr;
}

bool ZRSTableView::isCellDisplayed(int row, int column) const
{
    if (!model() || !isVisible())
        return false;
    const QModelIndex index = model()->index(row, column);
    // A row scrolled out of view has its rectangle outside the viewport.
    return index.isValid() && visualRect(index).intersects(viewport()->rect());
}

// The wider of title and content wins. A TwoImage sample 60 pixels wide needs 60 + 12 + 2 * 16 =
// 104, so a title of 80 still gives 104.
int ZRSTableView::fittingWidth(int column, const ColumnFit& fit) const
{
    using TableCell::Kind;
    // The cell widgets' layout margins and spacing, and the painted cells'
    // text margins, with a little air.
    constexpr int kCellPadding = 12;
    constexpr int kImageSide = 16;
    const QFontMetrics metrics = fontMetrics();
    const int text = fit.sample.isEmpty() ? 0 : metrics.horizontalAdvance(fit.sample);
    int content = text + kCellPadding;
    switch (fit.kind) {
    case Kind::ComboBox: {
        QStyleOptionComboBox option;
        option.initFrom(this);
        // The style adds the frame and the arrow to the text's size, which differ between
        // platforms.
        content = style()->sizeFromContents(QStyle::CT_ComboBox, &option, QSize(text, metrics.height()), this).width()
                  + kCellPadding;
        break;
    }
    case Kind::CheckBox:
        content = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) + kCellPadding;
        break;
    case Kind::TwoImage:
        content += 2 * kImageSide;
        break;
    case Kind::LabelSignal:
        // The second padding leaves room for the gaps around the meter.
        content += kImageSide + ZRSVUMeter::kMinimumWidth + kCellPadding;
        break;
    case Kind::Text:
    case Kind::SecureText:
    case Kind::Plain:
        break;
    }
    // Qt leaves room for a sort indicator in every title once one can be
    // shown; only the columns that sort ever show it.
    const QHeaderView* header = horizontalHeader();
    int title = header->sectionSizeHint(column);
    if (!fit.sorts && header->isSortIndicatorShown() && model()) {
        QStyleOptionHeader option;
        option.initFrom(header);
        option.section = column;
        option.text = model()->headerData(column, Qt::Horizontal).toString();
        title = style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), header).width();
    }
    return std::max(title, content);
}

void ZRSTableView::fitColumns(const std::vector<ColumnFit>& fits)
{
    for (const ColumnFit& fit : fits) {
        const int column = columnWithIdentifier(QString::fromLatin1(fit.identifier));
        // An identifier the model does not have is skipped.
        if (column >= 0)
            horizontalHeader()->resizeSection(column, fittingWidth(column, fit));
    }
}

void ZRSTableView::reserveWidthForColumns()
{
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
    // The columns, the scroll bar and the frame on both sides fit without scrolling sideways.
    // length() is read once, so call this after fitColumns.
    setMinimumWidth(horizontalHeader()->length() + scrollBar + 2 * frameWidth());
    // The room a divider gives beyond that goes to the last column, which
    // the scroll bar then takes from again, never below its own width.
    horizontalHeader()->setStretchLastSection(true);
}

// Opens a painted cell's editor, or moves the focus into a cell's widget.
void ZRSTableView::editCell(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    // Scrolls first, so that the editor or popup opens at a place on screen.
    scrollTo(index);
    setCurrentIndex(index);
    QWidget* cell = indexWidget(index);
    if (!cell) {
        edit(index);
        return;
    }
    // A cell widget is always open: the view's own edit() would refuse it.
    if (auto* box = cell->findChild<QComboBox*>()) {
        box->setFocus(Qt::OtherFocusReason);
        // A read-only cell's box is disabled and must not offer its choices.
        if (box->isEnabled())
            box->showPopup();
    } else if (auto* button = cell->findChild<QAbstractButton*>()) {
        button->setFocus(Qt::OtherFocusReason);
    }
}

void ZRSTableView::feedSignalMeters(int column, const float* peaks, int count) const
{
    if (!model() || column < 0)
        return;
    // `peaks` holds `count` values, one per row. The minimum keeps both sides in range: 8 peaks
    // for 5 rows feed 5, and 3 peaks leave the last two rows alone.
    const int rows = std::min(count, model()->rowCount());
    for (int row = 0; row < rows; ++row) {
        auto* cell = qobject_cast<LabelSignalView*>(existingCell(row, column));
        // isHidden tells whether the meter itself was hidden, which the delegate does by
        // MeterVisibleRole; cells out of view are skipped to save work.
        if (!cell || !cell->signalMeter() || cell->signalMeter()->isHidden() || !isCellDisplayed(row, column))
            continue;
        cell->signalMeter()->newLevel(peaks[row]);
    }
}

void ZRSTableView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles)
{
    QTableView::dataChanged(topLeft, bottomRight, roles);
    if (!topLeft.isValid() || !bottomRight.isValid() || topLeft == bottomRight)
        return;   // the view refreshes the cell widget of a single index itself
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
        for (int column = topLeft.column(); column <= bottomRight.column(); ++column) {
            const QModelIndex index = model()->index(row, column, topLeft.parent());
            // Painted cells have no widget and need only the repaint from the base class.
            if (QWidget* cell = indexWidget(index))
                itemDelegateForIndex(index)->setEditorData(cell, index);
        }
    }
}

void ZRSTableView::rowsInserted(const QModelIndex& parent, int start, int end)
{
    QTableView::rowsInserted(parent, start, end);
    // Only top-level rows get widgets, since openCellWidgets builds its indexes without a parent.
    if (!parent.isValid())
        openCellWidgets(start, end);
}

// Needs a model. Both rows are included, and a last row before the first opens nothing.
void ZRSTableView::openCellWidgets(int firstRow, int lastRow)
{
    for (int row = firstRow; row <= lastRow; ++row) {
        for (int column = 0; column < model()->columnCount(); ++column) {
            const QModelIndex index = model()->index(row, column);
            const auto kind = static_cast<TableCell::Kind>(index.data(TableCell::KindRole).toInt());
            // The check for an open editor lets this run again over rows that already have their
            // widgets.
            if (TableCell::isWidgetKind(kind) && !isPersistentEditorOpen(index))
                openPersistentEditor(index);
        }
    }
}

} // namespace sorvel
