/*
 * Carries knob and switch changes to the device as jobs on the USB worker, and brings the device's
 * values back the other way. Construction and each device arrival start a delayed read; the worker
 * job does the reading and returns a function that updates the controls. The controls themselves
 * are the only record of the shown state. The placement code is static because the headphone strip
 * lays itself out with it too.
 */
#include "panel/strip/ZYLNewHALInView.h"

#include "panel/controls/KZCircularView.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/ZYLButtonView.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/UsbControl.h"
#include "panel/device/UsbRequestWorker.h"
#include "panel/grid/DevicePoll.h"
#include "panel/strip/StripGeometry.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/EventMapping.h"

#include <QPointer>
#include <QResizeEvent>

namespace {

// The top gain step. The knob's scale, the check before sending and the clamp on read-back all use
// it, so they stay in agreement.
constexpr int kGainSteps = 18;

// Only a byte of exactly 1 counts as on; 0 and values such as 2 or 255 show as off.
ZYLButtonView::ButtonState stateOf(uint8_t byte)
{
    return byte == 1 ? ZYLButtonView::ButtonState::on : ZYLButtonView::ButtonState::off;
}

} // namespace

ZYLNewHALInView::ZYLNewHALInView(QWidget *parent)
    : LayerView(parent), inputVolumeView(new KZCircularView(QRect(), {}, {}, kGainSteps)),
      Mic1Lb(new KZLabel)
{
    setWantsLayer(true);
    setLayerBackgroundColor(QColor(40, 41, 49));

    NotificationCenter::defaultCenter().addObserver(
        this, K7Notification::rawDeviceAdded, [this](const Notification &) { addDeviceFunc(); });

    // Requests go through the USB worker: a device that stops answering never holds up the
    // window.
    inputVolumeView->callBack = [](int step) {
        // Both ends are valid, which gives 19 positions, 0 to 18. The check comes before the
        // narrowing to uint8_t, where -1 would turn into 255.
        if (step >= 0 && step <= kGainSteps)
            UsbRequestWorker::shared().submit(QStringLiteral("mic-gain"),
                                              [step] { usbSetVolume(1, 1, uint8_t(step)); });
    };
    inputVolumeView->setParent(this);

    Mic1Lb->setStringValue(QStringLiteral("Mic 1-2"));
    Mic1Lb->setTextColor(Qt::white);
    Mic1Lb->setFont(ui::systemFont(16));
    Mic1Lb->setParent(this);

    btn48V = new ZYLButtonView(this);
    btn48V->setTitleText(QStringLiteral("48v"));
    // The queued job holds a copy of `on` and no pointer to the strip, so it can still run after
    // the strip is gone.
    btn48V->selectHandler = [](bool on) {
        UsbRequestWorker::shared().submit(QStringLiteral("48v"), [on] { usbSet48V(1, on); });
    };

    inbutn = new ZYLButtonView(this);
    inbutn->setTitleText(QStringLiteral("M"));
    inbutn->selectHandler = [](bool on) {
        UsbRequestWorker::shared().submit(QStringLiteral("mic-mute"),
                                          [on] { usbSetMute(1, 1, on); });
    };

    // Must follow the creation of both switches: placeControls dereferences them, and they are
    // null until then.
    placeChildren();
    addDeviceFunc();
}

void ZYLNewHALInView::addDeviceFunc()
{
    // The pointer turns null when the strip is destroyed during the delay, and the call then does
    // nothing.
    QPointer<ZYLNewHALInView> self(this);
    dispatchAfterSeconds(1.0, [self] {
        if (self)
            self->refreshFromDevice();
    });
}

void ZYLNewHALInView::refreshFromDevice()
{
    // Each value has its own byte and is shown only when the device answered, so a failed
    // read never passes another switch's state or a 0 off as the device's.
    UsbRequestWorker::shared().submit(
        this, QStringLiteral("strip-mic-read-back"), [this]() -> std::function<void()> {
            // The waiting for the device happens here, away from the widgets. The readings are
            // copied into the returned function, which alone touches the controls.
            const DevicePoll::MicReadings read = DevicePoll::readMic();
            return [this, read] {
                if (read.phantom)
                    btn48V->setState(stateOf(*read.phantom));
                if (read.mute)
                    inbutn->setState(stateOf(*read.mute));
                // The knob ends at 18, so a higher reading is held there: 25 shows as 18.
                if (read.gain)
                    inputVolumeView->setProgressValue(std::min<int>(*read.gain, kGainSteps));
            };
        });
}

// In a strip of 300 by 120 the centre is (120, 75), so the knob covers 80 to 160 across and 35 to
// 115 down.
QRectF ZYLNewHALInView::knobFrame(const QSizeF &size)
{
    const QPointF centre(size.width() / 2 - 30, size.height() / 2 + 15);
    return QRectF(centre.x() - 40, centre.y() - 40, 80, 80);
}

void ZYLNewHALInView::resizeEvent(QResizeEvent *event)
{
    LayerView::resizeEvent(event);
    placeChildren();
}

void ZYLNewHALInView::placeControls(const QSize &size, QWidget *knob, QWidget *caption,
                                    QWidget *first, QWidget *second)
{
    using StripGeometry::pixelRect;
    const QRectF k = knobFrame(QSizeF(size));
    knob->setGeometry(pixelRect(k));
    const QSizeF text = caption->sizeHint();
    // The size comes from the caption's text, so the text must be set before placement. The
    // caption's lower edge meets the knob's top.
    caption->setGeometry(pixelRect(QRectF(k.center().x() - text.width() / 2,
                                          k.top() - text.height(), text.width(), text.height())));
    // Continuing the 300 by 120 example, the switches start at 175 and 215 and are both centred on
    // 75.
    const QRectF switchFrame(k.right() + 15, k.center().y() - 12.5, 25, 25);
    first->setGeometry(pixelRect(switchFrame));
    second->setGeometry(pixelRect(switchFrame.translated(25 + 15, 0)));
}

void ZYLNewHALInView::placeChildren()
{
    placeControls(size(), inputVolumeView, Mic1Lb, btn48V, inbutn);
}
