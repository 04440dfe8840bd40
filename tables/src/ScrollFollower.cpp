/*
 * Keeps one scroll area's vertical position equal to another's by copying the other's scroll bar
 * value whenever it changes.
 */
#include "tables/ScrollFollower.h"

#include <QAbstractScrollArea>
#include <QScrollBar>

namespace sorvel {

ScrollFollower::ScrollFollower(QAbstractScrollArea* own, QObject* parent) : QObject(parent), own(own) {}

void ScrollFollower::setSynchronizedScrollView(QAbstractScrollArea* other)
{
    // Ends the old subscription first, or a previously followed view would go on driving this one.
    // Passing null just stops following.
    stopSynchronizing();
    followed = other;
    if (!other)
        return;
    subscription = connect(other->verticalScrollBar(), &QScrollBar::valueChanged, this,
                           &ScrollFollower::synchronizedViewContentBoundsDidChange);
}

void ScrollFollower::stopSynchronizing()
{
    disconnect(subscription);
    followed = nullptr;
}

void ScrollFollower::synchronizedViewContentBoundsDidChange()
{
    if (!own || !followed)
        return;
    const int target = followed->verticalScrollBar()->value();
    QScrollBar* bar = own->verticalScrollBar();
    // Skipping equal values lets two views that follow each other settle. setValue clamps a target
    // beyond this view's own range.
    if (bar->value() != target)
        bar->setValue(target);
}

} // namespace sorvel
