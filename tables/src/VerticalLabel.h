#pragma once

// A caption drawn turned by 90 degrees (reading upwards), for the side of
// the routing matrix.

#include <QLabel>

namespace sorvel {

class VerticalLabel : public QLabel {
    Q_OBJECT

public:
    explicit VerticalLabel(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace sorvel
