/*
 * Controls the headphone level over USB and the OTG level as a gain on the output mixers, and lays
 * out the switches and strips around the two knobs. A knob turn carries its value to the device or
 * mixers, the shared state and the user defaults; the restore and the import start from stored or
 * shared values and bring the controls into line. USB writes are queued on the worker with copied
 * values, so they do not depend on later changes. OTG values reach the mixers only when at least
 * four outputs exist; until then m_otgVolume holds them.
 */
#include "panel/grid/ZYLHardwareOutView.h"

#include "panel/audio/Output.h"
#include "panel/controls/KZCircularView.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/NSColor.h"
#include "panel/controls/ZYLButtonView.h"
#include "panel/device/K7DefaultsKeys.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/UsbControl.h"
#include "panel/device/UsbRequestWorker.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/DevicePoll.h"
#include "panel/grid/HardwarePanelParts.h"
#include "panel/grid/HardwareValues.h"
#include "panel/grid/ZYLOutProgressView.h"
#include "platform/audio/AudioUnitTypes.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Anchor.h"
#include "platform/ui/EventMapping.h"

#include <QLabel>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kRestoreDelayMs = 1000;
constexpr int kKnob = 55;
constexpr int kButton = 23;
constexpr int kKnobTop = 25;   // in the image view
constexpr int kCaptionTop = 5; // in the image view
constexpr int kStripsTop = 145;
constexpr int kStripGap = 3;
// Zero-based positions of outputs 3 and 4 in outputUnits, which is why the callers ask for a count
// of at least 4.
constexpr int kOtgIndexes[] = {2, 3};
constexpr int kOtgDefault = 100;

std::optional<ZYLButtonView::ButtonState> buttonState(uint8_t byte)
{
    return byte == 1 ? ZYLButtonView::ButtonState::on : ZYLButtonView::ButtonState::off;
}

int outputCount()
{
    const auto &outputs = ZYLShareHelper::shared().outputUnits;
    return outputs ? int(outputs->size()) : 0;
}

} // namespace

// The image view is declared before the captions, so it exists when they are created inside it.
// The knobs start without a parent and are moved into the image view by setupUI.
ZYLHardwareOutView::ZYLHardwareOutView(QWidget *parent)
    : ZYLHomeBaseView(parent),
      output12VolumeView(new KZCircularView(QRect(), std::nullopt, accentColor(), 100)),
      output34VolumeView(new KZCircularView(QRect(), std::nullopt, accentColor(), 100)),
      imaegView(HardwarePanelParts::backgroundImage(this)),
      hpNameLb(HardwarePanelParts::caption(imaegView, QStringLiteral("HP"))),
      otgNameLb(HardwarePanelParts::caption(imaegView, QStringLiteral("OTG Out"))),
      micOut(new ZYLOutProgressView(this)), otgOut(new ZYLOutProgressView(this))
{
    NotificationCenter::defaultCenter().addObserver(
        this, K7Notification::rawDeviceAdded, [this](const Notification &) { addDeviceFunc(); });
    setupUI();
    addDeviceFunc();
}

void ZYLHardwareOutView::setupUI()
{
    titleLb->setStringValue(tr("硬件输出"));
    titleLb->setBackgroundColor(accentColor());

    output12VolumeView->setParent(imaegView);
    output12VolumeView->callBack = [this](int v) { setHeadphoneVolume(v); };
    output34VolumeView->setParent(imaegView);
    output34VolumeView->callBack = [this](int v) { setOTGVolume(v); };

    out12butn = new ZYLButtonView(imaegView);
    out12butn->setTitleText(QStringLiteral("M"));
    out12butn->setLayerBackgroundColor(QColor(34, 34, 34));
    out12butn->selectHandler = [](bool on) {
        UsbRequestWorker::shared().submit(QStringLiteral("hp-mute"), [on] {
            usbSetMute(0, 1, on);
            usbSetMute(0, 2, on);
        });
    };
    hiBtn = new ZYLButtonView(imaegView);
    hiBtn->setTitleText(QStringLiteral("Hi"));
    hiBtn->selectHandler = [](bool on) {
        UsbRequestWorker::shared().submit(QStringLiteral("hp-hi"), [on] { usbSetHpHi(1, on); });
    };

    // Knobs centred at a quarter and three quarters of the width; captions and buttons follow.
    auto knobLeft = [](const QSize &s, double share) {
        // Centres the knob on its share of the width: at 210 wide and a share of 0.25, 52.5 - 27.5
        // puts the left edge at 25.
        return qRound(s.width() * share - kKnob / 2.0);
    };
    Anchor::follow(output12VolumeView, [=](const QSize &s) {
        return QRect(knobLeft(s, 0.25), kKnobTop, kKnob, kKnob);
    });
    Anchor::follow(output34VolumeView, [=](const QSize &s) {
        return QRect(knobLeft(s, 0.75), kKnobTop, kKnob, kKnob);
    });
    auto captionAt = [](KZLabel *label, double share) {
        Anchor::follow(label, [label, share](const QSize &s) {
            const QSize hint = label->sizeHint();
            return QRect(qRound(s.width() * share - hint.width() / 2.0), kCaptionTop, hint.width(),
                         hint.height());
        });
    };
    captionAt(hpNameLb, 0.25);
    captionAt(otgNameLb, 0.75);
    // The offset is measured from the headphone knob's centre to the button's centre. At 210 wide,
    // offsets of -25 and 25 give left edges of 16 and 66, and the top is 25 + 55 + 5 = 85.
    auto buttonAt = [](ZYLButtonView *button, int offset) {
        Anchor::follow(button, [offset](const QSize &s) {
            return QRect(qRound(s.width() * 0.25 + offset - kButton / 2.0), kKnobTop + kKnob + 5,
                         kButton, kButton);
        });
    };
    buttonAt(out12butn, -25);
    buttonAt(hiBtn, 25);

    micOut->topL->setStringValue(QStringLiteral("HP"));
    micOut->nameText = QStringLiteral("HP");
    micOut->setActTopChannelIndex(1);
    otgOut->topL->setStringValue(QStringLiteral("OTG Out"));
    otgOut->nameText = QStringLiteral("OTG Out");
    otgOut->setActTopChannelIndex(3);
    auto stripHeight = [](const QSize &s) { return s.height() / 4.0 - 30; };
    Anchor::follow(micOut, [=](const QSize &s) {
        return QRect(0, kStripsTop, s.width(), qRound(stripHeight(s)));
    });
    Anchor::follow(otgOut, [=](const QSize &s) {
        // At a height of 602 a strip is 120.5 high and this one starts at 268.5. Its height is the
        // difference of the rounded edges, 389 - 269 = 120; rounding 120.5 by itself would give
        // 121 and push the bottom edge down by a pixel.
        const double top = kStripsTop + stripHeight(s) + kStripGap;
        return QRect(0, qRound(top), s.width(), qRound(top + stripHeight(s)) - qRound(top));
    });
}

// The panel may be destroyed during the delay, so the closure holds a guarded pointer and does
// nothing once that is null. Each call schedules a restore of its own and cancels no earlier one.
void ZYLHardwareOutView::addDeviceFunc()
{
    QPointer<ZYLHardwareOutView> self(this);
    dispatchAfterMilliseconds(kRestoreDelayMs, [self] {
        if (self)
            self->restoreFromDevice();
    });
}

void ZYLHardwareOutView::restoreFromDevice()
{
    ZYLShareHelper &share = ZYLShareHelper::shared();
    // Only a missing value means full volume: a knob turned to 0 comes back at 0.
    const int otg = HardwareValues::storedKnobValue(K7DefaultsKey::otgOutVolume, kOtgDefault);
    showOTGVolume(otg);
    if (outputCount() >= 4) {
        applyOTGGain(otg);
        share.micOTGOutVolume = otg;
    }

    const int hp = HardwareValues::storedKnobValue(K7DefaultsKey::hpVolume, 0);
    // A stored 0 is treated like a missing value: the level stays empty and the device is asked
    // instead. A stored 40 is sent as level 67.
    const std::optional<uint8_t> level =
        hp >= 1 ? HardwareValues::headphoneLevelByte(hp) : std::nullopt;
    if (level) {
        output12VolumeView->setProgressValue(hp);
        share.micOutVolume = hp;
    }

    // The first closure makes the device calls and the closure it returns makes the widget
    // updates, so the part that may wait for the device touches no widget.
    UsbRequestWorker::shared().submit(
        this, QStringLiteral("hp-restore"), [this, level]() -> std::function<void()> {
            // The stored level is sent instead of reading the device's.
            const DevicePoll::HeadphoneReadings read = DevicePoll::readHeadphone(!level);
            if (level) {
                usbSetVolume(0, 1, *level);
                usbSetVolume(0, 2, *level);
            }
            return [this, read] {
                if (read.hi)
                    hiBtn->setState(buttonState(*read.hi));
                if (read.mute)
                    out12butn->setState(buttonState(*read.mute));
                if (const std::optional<int> knob =
                        read.level ? HardwareValues::headphoneKnobValue(*read.level)
                                   : std::nullopt) {
                    output12VolumeView->setProgressValue(*knob);
                    ZYLShareHelper::shared().micOutVolume = *knob;
                }
            };
        });
}

// The range check comes before the level is dereferenced. Knob value 0 becomes level 27 and 100
// becomes 127. The value is shared and stored at once, without waiting for the outcome of the
// device write.
void ZYLHardwareOutView::setHeadphoneVolume(int value)
{
    if (value < 0 || value > HardwareValues::kMaxKnobValue)
        return;
    const uint8_t level = *HardwareValues::headphoneLevelByte(value);
    UsbRequestWorker::shared().submit(QStringLiteral("hp-volume"), [level] {
        usbSetVolume(0, 1, level);
        usbSetVolume(0, 2, level);
    });
    ZYLShareHelper::shared().micOutVolume = value;
    UserDefaults::standard().set(K7DefaultsKey::hpVolume, value);
}

void ZYLHardwareOutView::setOTGVolume(int value)
{
    // What the knob shows is what the mixers get once they exist.
    m_otgVolume = value;
    // With fewer than four outputs the turn is kept in the panel alone: otgVolume returns it, but
    // neither the defaults nor the shared state change.
    if (outputCount() < 4)
        return;
    UserDefaults::standard().set(K7DefaultsKey::otgOutVolume, value);
    applyOTGGain(value);
    ZYLShareHelper::shared().micOTGOutVolume = value;
}

void ZYLHardwareOutView::applyImportedLevels()
{
    const ZYLShareHelper &share = ZYLShareHelper::shared();
    // Both values are stored as a turn of their knob stores them, so the restore after the next
    // arrival or start brings back what was imported, not what the knob had before.
    if (const std::optional<uint8_t> level =
            HardwareValues::headphoneLevelByte(share.micOutVolume)) {
        UsbRequestWorker::shared().submit(QStringLiteral("hp-volume"), [l = *level] {
            usbSetVolume(0, 1, l);
            usbSetVolume(0, 2, l);
        });
        // Taking the offset off the level gives the knob the clamped value: an imported 150
        // becomes level 127 and knob value 100, and 100 is what gets stored.
        const int knob = *level - HardwareValues::kHeadphoneLevelOffset;
        output12VolumeView->setProgressValue(knob);
        UserDefaults::standard().set(K7DefaultsKey::hpVolume, knob);
    } else {
        console::print(
            QStringLiteral("The imported headphone level is not a number; it is not applied."));
    }

    if (outputCount() < 4)
        return;
    const double otg = share.micOTGOutVolume;
    // This test has to precede the clamp and the conversion to int: std::clamp lets NaN through,
    // and converting NaN to int is undefined behaviour.
    if (std::isnan(otg)) {
        console::print(
            QStringLiteral("The imported OTG volume is not a number; it is not applied."));
        return;
    }
    applyOTGGain(otg);
    const double knob = std::clamp(otg, 0.0, double(HardwareValues::kMaxKnobValue));
    showOTGVolume(knob);
    // The conversion drops the fraction: an imported 62.7 stays 62.7 in m_otgVolume but is stored
    // as 62.
    UserDefaults::standard().set(K7DefaultsKey::otgOutVolume, int(knob));
}

// The shared states are reduced to bools here, so the queued writes carry the values of this
// moment even if the shared state changes before they run.
void ZYLHardwareOutView::applyImportedSwitches()
{
    const ZYLShareHelper &share = ZYLShareHelper::shared();
    const bool mute = share.hpMuteState == 1;
    const bool hi = share.hpHiState == 1;
    out12butn->setState(mute ? ZYLButtonView::ButtonState::on : ZYLButtonView::ButtonState::off);
    UsbRequestWorker::shared().submit(QStringLiteral("hp-mute"), [mute] {
        usbSetMute(0, 1, mute);
        usbSetMute(0, 2, mute);
    });
    hiBtn->setState(hi ? ZYLButtonView::ButtonState::on : ZYLButtonView::ButtonState::off);
    UsbRequestWorker::shared().submit(QStringLiteral("hp-hi"), [hi] { usbSetHpHi(1, hi); });
}

double ZYLHardwareOutView::otgVolume() const
{
    if (m_otgVolume)
        return *m_otgVolume;
    return HardwareValues::storedKnobValue(K7DefaultsKey::otgOutVolume, kOtgDefault);
}

// Applying the gain and storing the value are left to the callers, which do so only when enough
// outputs exist.
void ZYLHardwareOutView::showOTGVolume(double value)
{
    m_otgVolume = value;
    output34VolumeView->setProgressValue(value);
}

// Each index is checked against the list size and for an empty slot or mixer, so a missing output
// 3 does not keep output 4 from getting its gain. The gain goes to the master element in the
// global scope, so it scales the whole mixer and not a single channel.
void ZYLHardwareOutView::applyOTGGain(double value)
{
    const auto &outputs = ZYLShareHelper::shared().outputUnits;
    if (!outputs)
        return;
    const float gain = HardwareValues::otgGain(value);
    for (int index : kOtgIndexes) {
        if (index >= int(outputs->size()) || !(*outputs)[size_t(index)])
            continue;
        if (MatrixMixerUnit *mixer = (*outputs)[size_t(index)]->mixerUnit.get())
            mixer->setParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global,
                                kMatrixMixerMasterElement, gain, 0);
    }
}
