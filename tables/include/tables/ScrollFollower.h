#pragma once

// Keeps one scroll view at the vertical offset of another: the routing matrix
// and the Incoming channel list beside it (whose rows are the matrix rows'
// titles) each follow the other, so they scroll together vertically while the
// matrix keeps its own horizontal offset. Both views must use pixel scrolling
// and equal row heights for the offsets to line up.
//
// Thread safety: a QObject of the main thread.

#include <QObject>
#include <QPointer>

class QAbstractScrollArea;

namespace sorvel {

class ScrollFollower : public QObject {
    Q_OBJECT

public:
    // Makes `own` follow the view given to setSynchronizedScrollView.
    explicit ScrollFollower(QAbstractScrollArea* own, QObject* parent = nullptr);

    // Stops following the previous view and follows `other` (none: nothing).
    void setSynchronizedScrollView(QAbstractScrollArea* other);
    void stopSynchronizing();
    // The followed view scrolled: takes its vertical offset, keeping the own
    // horizontal one; nothing when the own offset is already that.
    void synchronizedViewContentBoundsDidChange();

    QAbstractScrollArea* synchronizedScrollView() const { return followed; }

private:
    QPointer<QAbstractScrollArea> own;
    QPointer<QAbstractScrollArea> followed;
    QMetaObject::Connection subscription;
};

} // namespace sorvel
