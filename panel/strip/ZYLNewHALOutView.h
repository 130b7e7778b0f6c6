#pragma once

#include "panel/controls/LayerView.h"

class GXDashBoardPostionView;
class KZLabel;
class ZYLButtonView;

/** The strip layout's control strip for the headphone output: the amber dial of the
    headphone level (0 to 100, the device's level less 27), the caption "H P" and the "M"
    mute and "Hi" switches. Every change goes straight to the device; the values are read
    back 1.0 s after the strip is built and after every device arrival. A read that fails
    leaves its control as it was. While the output is muted the dial ignores the wheel.
    The requests run on the USB worker (UsbRequestWorker). Main thread. */
class ZYLNewHALOutView : public LayerView {
    Q_OBJECT
public:
    /** The device's headphone level for dial value 0; the top is 27 + 100. */
    static constexpr int kLevelOffset = 27;

    explicit ZYLNewHALOutView(QWidget *parent = nullptr);

    GXDashBoardPostionView *const output12VolumeView;
    KZLabel *const titleLb;
    ZYLButtonView *out12butn = nullptr;
    ZYLButtonView *hiBtn = nullptr;

    /** Schedules refreshFromDevice 1.0 s from now. */
    void addDeviceFunc();
    /** Reads "Hi", mute and level from the device on the USB worker and shows them on the
        controls once read, writing nothing back. */
    void refreshFromDevice();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeChildren();
};
