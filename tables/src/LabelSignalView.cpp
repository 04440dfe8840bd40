#include "tables/LabelSignalView.h"

#include "tables/ZRSVUMeter.h"

#include <QHBoxLayout>
#include <QPainter>

namespace sorvel {

namespace {

// The channel's number and label. The meter beside it keeps its width first:
// a label longer than the room left is cut with an ellipsis, down to the
// channel number.
class ChannelTextLabel final : public QLabel {
public:
    explicit ChannelTextLabel(QWidget* parent) : QLabel(parent)
    {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }

    QSize minimumSizeHint() const override
    {
        return {fontMetrics().horizontalAdvance(QStringLiteral("64")), QLabel::minimumSizeHint().height()};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QRect area = contentsRect();
        painter.setPen(palette().color(foregroundRole()));
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

} // namespace

LabelSignalView::LabelSignalView(QWidget* parent, const platform::Clock& clock) : TableCellView(parent)
{
    addImageView();
    addTextField(new ChannelTextLabel(this));
    auto* meter = new ZRSVUMeter(this, clock);
    meter->setFixedHeight(8);
    cellLayout()->addWidget(meter, 1, Qt::AlignVCenter);
    setSignalMeter(meter);
}

} // namespace sorvel
