/*
 * Treats the headphone output as one pair: a dial move or mute click becomes a single worker job
 * that makes the same request for 1 and then for 2. Dial values are shifted by kLevelOffset on the
 * way out and converted back by HardwareValues on the way in. Mute also decides whether the dial
 * accepts the wheel, and both the click and the read-back keep that in step with the button.
 */
#include "panel/strip/ZYLNewHALOutView.h"

#include "panel/controls/GXDashBoardPostionView.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/ZYLButtonView.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/UsbControl.h"
#include "panel/device/UsbRequestWorker.h"
#include "panel/grid/DevicePoll.h"
#include "panel/grid/HardwareValues.h"
#include "panel/strip/ZYLNewHALInView.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/EventMapping.h"

#include <QPointer>
#include <QResizeEvent>

namespace {

// The top dial value; with the offset added it is 127, which still fits the byte that is sent.
constexpr int kMaximumValue = 100;

ZYLButtonView::ButtonState stateOf(uint8_t byte)
{
    return byte == 1 ? ZYLButtonView::ButtonState::on : ZYLButtonView::ButtonState::off;
}

} // namespace

ZYLNewHALOutView::ZYLNewHALOutView(QWidget *parent)
    : LayerView(parent), output12VolumeView(new GXDashBoardPostionView), titleLb(new KZLabel)
{
    setWantsLayer(true);
    setLayerBackgroundColor(QColor(40, 41, 49));

    NotificationCenter::defaultCenter().addObserver(
        this, K7Notification::rawDeviceAdded, [this](const Notification &) { addDeviceFunc(); });

    output12VolumeView->callBack = [](int value) {
        // The range is checked before the offset is added, because the sum is narrowed to a byte:
        // 240 + 27 = 267 would wrap to 11. Valid values run from 0, sent as 27, to 100, sent as
        // 127.
        if (value < 0 || value > kMaximumValue)
            return;
        const auto level = uint8_t(value + kLevelOffset);
        // Through the USB worker, so that a silent device never holds up the window.
        UsbRequestWorker::shared().submit(QStringLiteral("hp-volume"), [level] {
            usbSetVolume(0, 1, level);
            usbSetVolume(0, 2, level);
        });
    };
    output12VolumeView->setParent(this);

    titleLb->setStringValue(QStringLiteral("H P"));
    titleLb->setTextColor(Qt::white);
    titleLb->setFont(ui::systemFont(16));
    titleLb->setParent(this);

    out12butn = new ZYLButtonView(this);
    out12butn->setTitleText(QStringLiteral("M"));
    out12butn->selectHandler = [this](bool on) {
        // The wheel is locked or freed at the click, without waiting for the device's answer; a
        // later read-back sets it again from the device.
        output12VolumeView->canResWheel = !on;
        UsbRequestWorker::shared().submit(QStringLiteral("hp-mute"), [on] {
            usbSetMute(0, 1, on);
            usbSetMute(0, 2, on);
        });
    };

    hiBtn = new ZYLButtonView(this);
    hiBtn->setTitleText(QStringLiteral("Hi"));
    hiBtn->selectHandler = [](bool on) {
        UsbRequestWorker::shared().submit(QStringLiteral("hp-hi"), [on] { usbSetHpHi(1, on); });
    };

    // Needs both buttons to exist, since placement dereferences them.
    placeChildren();
    addDeviceFunc();
}

void ZYLNewHALOutView::addDeviceFunc()
{
    // Guards against the strip being destroyed before the delay ends.
    QPointer<ZYLNewHALOutView> self(this);
    dispatchAfterSeconds(1.0, [self] {
        if (self)
            self->refreshFromDevice();
    });
}

void ZYLNewHALOutView::refreshFromDevice()
{
    // Each value has its own byte and is shown only when the device answered.
    UsbRequestWorker::shared().submit(
        this, QStringLiteral("strip-hp-read-back"), [this]() -> std::function<void()> {
            const DevicePoll::HeadphoneReadings read = DevicePoll::readHeadphone(true);
            return [this, read] {
                if (read.hi)
                    hiBtn->setState(stateOf(*read.hi));
                if (read.mute) {
                    out12butn->setState(stateOf(*read.mute));
                    // The same test as stateOf, so the wheel and the button agree: any byte but 1
                    // shows as not muted and leaves the wheel working.
                    output12VolumeView->canResWheel = *read.mute != 1;
                }
                // There can be no dial value for two reasons: the level was not read, or the
                // conversion gave none. In both cases the dial stays where it is.
                if (const std::optional<int> knob =
                        read.level ? HardwareValues::headphoneKnobValue(*read.level) : std::nullopt)
                    output12VolumeView->progress(*knob);
            };
        });
}

void ZYLNewHALOutView::resizeEvent(QResizeEvent *event)
{
    LayerView::resizeEvent(event);
    placeChildren();
}

void ZYLNewHALOutView::placeChildren()
{
    // The argument order sets the screen order: mute stands next to the dial and "Hi" to the right
    // of it.
    ZYLNewHALInView::placeControls(size(), output12VolumeView, titleLb, out12butn, hiBtn);
}
