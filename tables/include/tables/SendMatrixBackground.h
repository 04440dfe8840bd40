#pragma once

// The view behind the routing matrix and its caption: it fills its bounds
// with the system's light grey, so the matrix stands on a grey ground.
//
// Thread safety: a widget of the main thread.

#include <QWidget>

namespace sorvel {

class SendMatrixBackground : public QWidget {
    Q_OBJECT

public:
    explicit SendMatrixBackground(QWidget* parent = nullptr);

    // The grey it fills with.
    static QColor fillColor();

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace sorvel
