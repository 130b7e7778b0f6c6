#include "panel/controls/ZYLSlider.h"

#include "panel/controls/WheelAcceleration.h"
#include "platform/ui/EventMapping.h"

#include <QPainter>
#include <QStyleOptionSlider>
#include <QWheelEvent>

ZYLSlider::ZYLSlider(QWidget *parent) : QSlider(Qt::Vertical, parent) {}

void ZYLSlider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect groove =
        style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    const QRect handle =
        style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    const double span = maximum() - minimum();
    const double ratio = span > 0 ? (value() - minimum()) / span : 0;
    const qreal usable = height() - 8;
    const QColor accent = palette().color(QPalette::Highlight);
    // The bar is 5 points wide, centred where the style puts its groove.
    const QRectF bar(groove.center().x() - 2.5, groove.top(), 5, groove.height());
    m_cell.drawBar(painter, bar, ratio, usable, accent);
    if (m_cell.knobImage) {
        m_cell.drawKnob(painter, handle, ratio, usable, accent);
    } else {
        opt.subControls = QStyle::SC_SliderHandle;
        style()->drawComplexControl(QStyle::CC_Slider, &opt, &painter, this);
    }
}

void ZYLSlider::wheelEvent(QWheelEvent *event)
{
    event->accept();
    const int next = value() + acceleratedWheelStep(ui::wheelDeltaY(event));
    // setValue keeps the value within the range, as the platform's slider does.
    QSignalBlocker quiet(this);
    setValue(next);
    quiet.unblock();
    update();
    if (wheelCallBack)
        wheelCallBack(this);
}
