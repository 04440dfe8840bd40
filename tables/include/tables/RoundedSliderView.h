#pragma once

// The slider box of the routing matrix: a light-grey rounded rectangle
// (corner radii 10) holding the level slider, shown beside the cell it edits.
// Its own background is fully transparent. The slider ("mixSlider") offers
// the eleven level steps 0..10 and reports every move. It can fade out over
// 0.5 s instead of vanishing; hiding or showing it again ends a fade.
//
// Thread safety: a widget of the main thread.

#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

#include <functional>

class QSlider;

namespace sorvel {

class RoundedSliderView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSteps = 10;
    static constexpr qreal kCornerRadius = 10.0;
    static constexpr int kFadeMilliseconds = 500;

    explicit RoundedSliderView(QWidget* parent = nullptr);

    QSlider* slider() const { return levelSlider; }

    // Fades the shown box out over kFadeMilliseconds, then runs `faded`,
    // which is expected to hide it. Nothing while hidden or already fading.
    void fadeOut(std::function<void()> faded);
    bool isFading() const { return fade != nullptr; }
    // Ends a fade at once: the box is fully opaque again and `faded` does
    // not run.
    void stopFading();

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QSlider* levelSlider;
    QPointer<QPropertyAnimation> fade;
};

} // namespace sorvel
