#pragma once

// The slider box of the routing matrix: a light-grey rounded rectangle
// (corner radii 10) holding the level slider, shown beside the cell it edits.
// Its own background is fully transparent. The slider ("mixSlider") offers
// the eleven level steps 0..10 and reports every move.
//
// Thread safety: a widget of the main thread.

#include <QWidget>

class QSlider;

namespace sorvel {

class RoundedSliderView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSteps = 10;
    static constexpr qreal kCornerRadius = 10.0;

    explicit RoundedSliderView(QWidget* parent = nullptr);

    QSlider* slider() const { return levelSlider; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSlider* levelSlider;
};

} // namespace sorvel
