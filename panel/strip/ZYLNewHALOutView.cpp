#include "panel/strip/ZYLNewHALOutView.h"

#include "panel/controls/GXDashBoardPostionView.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/ZYLButtonView.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/UsbControl.h"
#include "panel/strip/ZYLNewHALInView.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/EventMapping.h"

#include <QPointer>
#include <QResizeEvent>

namespace {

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
        if (value < 0 || value > kMaximumValue)
            return;
        const auto level = uint8_t(value + kLevelOffset);
        usbSetVolume(0, 1, level);
        usbSetVolume(0, 2, level);
    };
    output12VolumeView->setParent(this);

    titleLb->setStringValue(QStringLiteral("H P"));
    titleLb->setTextColor(Qt::white);
    titleLb->setFont(ui::systemFont(16));
    titleLb->setParent(this);

    out12butn = new ZYLButtonView(this);
    out12butn->setTitleText(QStringLiteral("M"));
    out12butn->selectHandler = [this](bool on) {
        output12VolumeView->canResWheel = !on;
        usbSetMute(0, 1, on ? 1 : 0);
        usbSetMute(0, 2, on ? 1 : 0);
    };

    hiBtn = new ZYLButtonView(this);
    hiBtn->setTitleText(QStringLiteral("Hi"));
    hiBtn->selectHandler = [](bool on) { usbSetHpHi(1, on ? 1 : 0); };

    placeChildren();
    addDeviceFunc();
}

void ZYLNewHALOutView::addDeviceFunc()
{
    QPointer<ZYLNewHALOutView> self(this);
    dispatchAfterSeconds(1.0, [self] {
        if (self)
            self->refreshFromDevice();
    });
}

void ZYLNewHALOutView::refreshFromDevice()
{
    // Each value has its own byte and is shown only when the device answered.
    uint8_t hi = 0;
    if (usbGetHpHi(1, &hi))
        hiBtn->setState(stateOf(hi));
    uint8_t mute = 0;
    if (usbGetMute(0, 1, &mute)) {
        out12butn->setState(stateOf(mute));
        output12VolumeView->canResWheel = mute != 1;
    }
    uint8_t level = 0;
    if (usbGetVolume(0, 1, &level) && level >= kLevelOffset &&
        level <= kLevelOffset + kMaximumValue)
        output12VolumeView->progress(level - kLevelOffset);
}

void ZYLNewHALOutView::resizeEvent(QResizeEvent *event)
{
    LayerView::resizeEvent(event);
    placeChildren();
}

void ZYLNewHALOutView::placeChildren()
{
    ZYLNewHALInView::placeControls(size(), output12VolumeView, titleLb, out12butn, hiBtn);
}
