#pragma once

#include "panel/controls/MyCustomSlider.h"

#include <QSlider>

#include <functional>

/** The vertical gain fader of the strip layout. The scroll wheel moves it by whole units
    with the accelerated wheel rule and then tells `wheelCallBack`; values set from code
    call nothing. Main thread. */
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

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    MyCustomSlider m_cell;
};
