#pragma once

#include "panel/controls/MyCustomSlider.h"

#include <QSlider>
#include <QStyle>

#include <functional>

/** The vertical gain fader of the strip layout. A click on the track puts the knob at the
    click point and drags it from there. The scroll wheel moves it by whole units with the
    accelerated wheel rule and then tells `wheelCallBack`; values set from code call nothing.
    Main thread. */
class ZYLSlider : public QSlider {
    Q_OBJECT
public:
    explicit ZYLSlider(QWidget *parent = nullptr);

    std::function<void(ZYLSlider *)> wheelCallBack;

    void setKnobImage(const QPixmap &image)
    {
        m_cell.knobImage = image;
        update();
    }
    void setWheelCallBack(std::function<void(ZYLSlider *)> callBack)
    {
        wheelCallBack = std::move(callBack);
    }
    MyCustomSlider &cell() { return m_cell; }

    /** The value whose knob is centred at `point` along the track, clamped to the range. */
    int valueAt(const QPoint &point) const;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    /** Where the style puts `control` (groove or handle) now. */
    QRect part(QStyle::SubControl control) const;

    MyCustomSlider m_cell;
};
