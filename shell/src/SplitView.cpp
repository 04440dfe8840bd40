#include "shell/SplitView.h"

#include <QSignalBlocker>

namespace sorvel {

SplitView::SplitView(const QString& identifier, QWidget* leftView, QWidget* rightView, QWidget* parent)
    : QSplitter(Qt::Horizontal, parent)
{
    setObjectName(identifier);
    setChildrenCollapsible(false);
    addWidget(leftView);
    addWidget(rightView);
    // A divider the user moved keeps its place from then on.
    connect(this, &QSplitter::splitterMoved, this, [this] { pendingRatio = -1; });
}

int SplitView::minPossiblePositionOfDividerAtIndex(int index) const
{
    int minimum = 0;
    int maximum = 0;
    // Divider i of the view sits before widget i + 1.
    getRange(index + 1, &minimum, &maximum);
    return minimum;
}

int SplitView::maxPossiblePositionOfDividerAtIndex(int index) const
{
    int minimum = 0;
    int maximum = 0;
    getRange(index + 1, &minimum, &maximum);
    return maximum;
}

void SplitView::setPosition_ofDividerAtIndex(int position, int index)
{
    moveSplitter(position, index + 1);
}

void SplitView::restoreDividerRatio(double ratio)
{
    pendingRatio = ratio;
    applyRatio(ratio);
}

void SplitView::applyRatio(double ratio)
{
    const QSignalBlocker blocker(this);
    const int position = static_cast<int>(
        (minPossiblePositionOfDividerAtIndex(0) + maxPossiblePositionOfDividerAtIndex(0)) * ratio);
    setPosition_ofDividerAtIndex(position, 0);
}

void SplitView::resizeEvent(QResizeEvent* event)
{
    QSplitter::resizeEvent(event);
    // The view may first be shown at an in-between size while the window
    // grows to fit it; panes with minimum widths would then not keep the
    // ratio when the window grows, so it is applied again at every size.
    if (pendingRatio >= 0 && width() > 0)
        applyRatio(pendingRatio);
}

} // namespace sorvel
