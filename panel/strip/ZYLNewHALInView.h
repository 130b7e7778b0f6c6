#pragma once

#include "panel/controls/LayerView.h"

#include <QSizeF>

class KZCircularView;
class KZLabel;
class ZYLButtonView;

/** The strip layout's control strip for the microphone input: the 18-step gain knob, the
    caption "Mic 1-2" and the "48v" phantom-power and "M" mute switches. Every change goes
    straight to the device; the three values are read back from the device 1.0 s after the
    strip is built and after every device arrival. A read that fails leaves its control as
    it was. The requests run on the USB worker (UsbRequestWorker). Main thread. */
class ZYLNewHALInView : public LayerView {
    Q_OBJECT
public:
    explicit ZYLNewHALInView(QWidget *parent = nullptr);

    KZCircularView *const inputVolumeView;
    KZLabel *const Mic1Lb;
    ZYLButtonView *btn48V = nullptr;
    ZYLButtonView *inbutn = nullptr;

    /** Schedules refreshFromDevice 1.0 s from now. */
    void addDeviceFunc();
    /** Reads phantom power, mute and gain from the device on the USB worker and shows them
        on the controls once read, writing nothing back. */
    void refreshFromDevice();

    /** The knob's frame in a strip of `size`: 80 by 80, centred 30 left of the middle and
        15 below it. Pure. */
    static QRectF knobFrame(const QSizeF &size);
    /** Places a hardware strip's controls in a strip of `size`: the knob (knobFrame), its
        caption centred on it right above it, and two 25-point switches 15 apart to its
        right, centred on it. Both hardware strips look alike. */
    static void placeControls(const QSize &size, QWidget *knob, QWidget *caption, QWidget *first,
                              QWidget *second);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeChildren();
};
