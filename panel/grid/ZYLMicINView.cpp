/*
 * Builds the microphone controls and three input strips, and keeps the widgets, the shared state
 * and the device in step. User actions and imported settings go out as requests on the USB worker,
 * so the main thread does not wait for a transfer. Readings come the other way: a delayed
 * read-back runs on the same worker and hands its results back to update the widgets. The gain
 * passes through the shared state in both directions, which is where an import leaves its value.
 */
#include "panel/grid/ZYLMicINView.h"

#include "panel/controls/KZCircularView.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/NSColor.h"
#include "panel/controls/ZYLButtonView.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/UsbControl.h"
#include "panel/device/UsbRequestWorker.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/DevicePoll.h"
#include "panel/grid/HardwarePanelParts.h"
#include "panel/grid/HardwareValues.h"
#include "panel/grid/ZYLBluetoothPoll.h"
#include "panel/grid/ZYLInputProgressView.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Anchor.h"
#include "platform/ui/EventMapping.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>

namespace {

constexpr int kReadBackDelayMs = 1000;
constexpr int kKnob = 55;
constexpr int kButton = 23;
constexpr int kImageTop = 35; // 15 below the 20-point title
constexpr int kKnobLeft = 30;
constexpr int kKnobTop = 30; // in the image view
constexpr int kStripGap = 3;

// Only byte 1 means on; 0 and any other value, such as 2, give off. The result is never empty.
std::optional<ZYLButtonView::ButtonState> buttonState(uint8_t byte)
{
    return byte == 1 ? ZYLButtonView::ButtonState::on : ZYLButtonView::ButtonState::off;
}

} // namespace

ZYLMicINView::ZYLMicINView(QWidget *parent)
    : ZYLHomeBaseView(parent),
      inputVolumeView(new KZCircularView(QRect(), std::nullopt, std::nullopt, 18)),
      imaegView(HardwarePanelParts::backgroundImage(this)),
      micNameLb(HardwarePanelParts::caption(imaegView, QStringLiteral("Mic In 1-2"))),
      micIn(new ZYLInputProgressView(this)), otgIn(new ZYLInputProgressView(this)),
      BTIn(new ZYLInputProgressView(this)),
      micVolumeLabel(HardwarePanelParts::caption(imaegView, HardwareValues::micReadout(0)))
{
    // Read back after every arrival too: a device plugged in later would
    // otherwise show the gain and switches of the one before.
    NotificationCenter::defaultCenter().addObserver(
        this, K7Notification::rawDeviceAdded, [this](const Notification &) { addDeviceFunc(); });
    // Creates the two buttons that the read-back later writes to, so it has to run before any
    // read-back is applied. The call after it covers a device that is already connected.
    setupUI();
    addDeviceFunc();
}

void ZYLMicINView::setupUI()
{
    titleLb->setStringValue(tr("硬件输入"));

    // The knob was constructed without a parent. From here the image view owns it, and its
    // position counts from that view's corner.
    inputVolumeView->setParent(imaegView);
    inputVolumeView->callBack = [this](int step) { setMicGain(step); };
    Anchor::follow(inputVolumeView,
                   [](const QSize &) { return QRect(kKnobLeft, kKnobTop, kKnob, kKnob); });
    // Centres the caption over the knob. A caption wider than the knob sticks out evenly on both
    // sides: at 65 wide it starts at 30 + (55 - 65) / 2 = 25.
    Anchor::follow(micNameLb, [this](const QSize &) {
        const QSize hint = micNameLb->sizeHint();
        return QRect(kKnobLeft + (kKnob - hint.width()) / 2, 5, hint.width(), hint.height());
    });

    btn48V = new ZYLButtonView(imaegView);
    btn48V->setTitleText(QStringLiteral("48v"));
    // The handler captures nothing of the panel and the job copies only the flag, so a queued
    // request does not depend on the panel still existing. An import submits under the same name.
    btn48V->selectHandler = [](bool on) {
        UsbRequestWorker::shared().submit(QStringLiteral("48v"), [on] { usbSet48V(1, on); });
    };
    const int buttonLeft = kKnobLeft + kKnob + 10;
    const int buttonTop = kKnobTop + 5;
    Anchor::follow(btn48V,
                   [=](const QSize &) { return QRect(buttonLeft, buttonTop, kButton, kButton); });

    Anchor::follow(micVolumeLabel, [=, this](const QSize &) {
        const QSize hint = micVolumeLabel->sizeHint();
        // Room for the widest readout, so a longer text is never clipped.
        const int width = std::max(
            hint.width(),
            micVolumeLabel->fontMetrics().horizontalAdvance(HardwareValues::micReadout(18)) + 4);
        return QRect(buttonLeft, buttonTop + kButton + 10, width, hint.height());
    });

    inbutn = new ZYLButtonView(imaegView);
    inbutn->setTitleText(QStringLiteral("M"));
    inbutn->selectHandler = [](bool on) {
        UsbRequestWorker::shared().submit(QStringLiteral("mic-mute"),
                                          [on] { usbSetMute(1, 1, on); });
    };
    Anchor::follow(inbutn, [=](const QSize &) {
        return QRect(buttonLeft + kButton + 10, buttonTop, kButton, kButton);
    });

    const QList<ZYLInputProgressView *> strips = {micIn, otgIn, BTIn};
    const QStringList titles = {QStringLiteral("Mic In 1-2"), QStringLiteral("OTG In 3-4"),
                                QStringLiteral("BT In 5-6")};
    // Comes to 35 + 30 + 55 + 25 = 145, which leaves 25 points below the knob.
    const double stripsTop = kImageTop + kKnobTop + kKnob + 25;
    for (int i = 0; i < strips.size(); ++i) {
        ZYLInputProgressView *strip = strips[i];
        strip->topL->setStringValue(titles[i]);
        strip->nameText = titles[i];
        // The pairs start at 1, 3 and 5. Here the number shown and the source carried are the
        // same, and the second call also loads the pair's stored name.
        strip->setIndexTitle(2 * i + 1);
        strip->setActTopChannelIndex(2 * i + 1);
        strip->setType(layoutType::TL);
        Anchor::follow(strip, [i, stripsTop](const QSize &s) {
            const double height = s.height() / 4.0 - 30;
            const double top = stripsTop + i * (height + kStripGap);
            // Both edges are rounded and the height is their difference, so rounding errors do not
            // add up down the column. In a panel 347 high each strip is 56.75: the first runs from
            // 145 to 202, the second from 205 to 262 and the third from 265 to 321.
            return QRect(0, qRound(top), s.width(), qRound(top + height) - qRound(top));
        });
    }
    // Only this strip gets a poll, so only its Bluetooth button is shown.
    BTIn->timer = new ZYLBluetoothPoll(BTIn->BTMute);
    BTIn->BTMute->show();
    BTIn->isShow = true;
}

// Handles a turn of the knob. The range check comes first because the converted byte is
// dereferenced without a test; a step outside the range changes neither the device, the shared
// state nor the readout.
void ZYLMicINView::setMicGain(int step)
{
    if (step < 0 || step > HardwareValues::kMaxGainStep)
        return;
    const uint8_t byte = *HardwareValues::gainStepByte(step);
    UsbRequestWorker::shared().submit(QStringLiteral("mic-gain"),
                                      [byte] { usbSetVolume(1, 1, byte); });
    ZYLShareHelper::shared().micIn1Volume = step;
    micVolumeLabel->setStringValue(HardwareValues::micReadout(step));
}

// The import has already put its value in the shared state, so this only passes it on. Device,
// knob and readout all take the converted byte rather than the imported number, so they agree with
// each other. A value that cannot be converted leaves all three as they were.
void ZYLMicINView::applyImportedGain()
{
    const double imported = ZYLShareHelper::shared().micIn1Volume;
    const std::optional<uint8_t> byte = HardwareValues::gainStepByte(imported);
    if (!byte) {
        console::print(
            QStringLiteral("The imported microphone gain is not a number; it is not applied."));
        return;
    }
    UsbRequestWorker::shared().submit(QStringLiteral("mic-gain"),
                                      [b = *byte] { usbSetVolume(1, 1, b); });
    inputVolumeView->setProgressValue(*byte);
    micVolumeLabel->setStringValue(HardwareValues::micReadout(*byte));
}

// Only a stored value of 1 switches on. Each switch is set on its button and sent to the device,
// since the imported state may differ from both.
void ZYLMicINView::applyImportedSwitches()
{
    const ZYLShareHelper &share = ZYLShareHelper::shared();
    const bool phantom = share.mic48VState == 1;
    const bool mute = share.micMuteState == 1;
    btn48V->setState(phantom ? ZYLButtonView::ButtonState::on : ZYLButtonView::ButtonState::off);
    UsbRequestWorker::shared().submit(QStringLiteral("48v"), [phantom] { usbSet48V(1, phantom); });
    inbutn->setState(mute ? ZYLButtonView::ButtonState::on : ZYLButtonView::ButtonState::off);
    UsbRequestWorker::shared().submit(QStringLiteral("mic-mute"),
                                      [mute] { usbSetMute(1, 1, mute); });
}

// The panel may be destroyed during the one-second wait; the guarded pointer is then null and the
// callback does nothing. Each call schedules its own read-back.
void ZYLMicINView::addDeviceFunc()
{
    QPointer<ZYLMicINView> self(this);
    dispatchAfterMilliseconds(kReadBackDelayMs, [self] {
        if (self)
            self->refreshFromDevice();
    });
}

// Works in two steps: the outer function runs on the worker and only talks to the device, and the
// function it returns applies the readings to the widgets on the main thread. Widget calls must
// stay in the inner one.
void ZYLMicINView::refreshFromDevice()
{
    UsbRequestWorker::shared().submit(
        this, QStringLiteral("mic-read-back"), [this]() -> std::function<void()> {
            const DevicePoll::MicReadings read = DevicePoll::readMic();
            return [this, read] {
                // Each reading is optional, so one that is absent leaves its control unchanged
                // while the others still apply.
                if (read.phantom)
                    btn48V->setState(buttonState(*read.phantom));
                if (read.mute)
                    inbutn->setState(buttonState(*read.mute));
                if (read.gain) {
                    // A byte above the top step is capped before use, so the knob, the shared gain
                    // and the readout all get the same value within range.
                    const int g = std::min<int>(*read.gain, HardwareValues::kMaxGainStep);
                    inputVolumeView->setProgressValue(g);
                    ZYLShareHelper::shared().micIn1Volume = g;
                    micVolumeLabel->setStringValue(HardwareValues::micReadout(g, true));
                }
            };
        });
}
