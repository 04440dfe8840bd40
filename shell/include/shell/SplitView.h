#pragma once

// A two-pane split view whose divider position can be read and set the way
// the saved-geometry rules need: position of divider 0 between its smallest
// and largest possible positions. Its object name is its identifier.
//
// Thread safety: a widget; main thread only.

#include <QSplitter>

namespace sorvel {

class SplitView : public QSplitter {
    Q_OBJECT

public:
    SplitView(const QString& identifier, QWidget* leftView, QWidget* rightView, QWidget* parent = nullptr);

    QWidget* leftView() const { return widget(0); }
    QWidget* rightView() const { return widget(1); }

    int minPossiblePositionOfDividerAtIndex(int index) const;
    int maxPossiblePositionOfDividerAtIndex(int index) const;
    void setPosition_ofDividerAtIndex(int position, int index);

    // Puts divider 0 at `ratio` of its range now and again whenever the view
    // is resized, until the user moves the divider. Sends no splitterMoved.
    void restoreDividerRatio(double ratio);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyRatio(double ratio);

    double pendingRatio = -1;   // below 0: none, or the user moved the divider
};

} // namespace sorvel
