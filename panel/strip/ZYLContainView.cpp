/*
 * Assembles the strip layout and keeps its meters moving. setupUI() starts a timer, adopts the
 * child views, labels the strips from two tables and lets grid clicks set the channel map. From
 * then on timerFired() copies levels from the shared engine and mixer lists into the strips, while
 * resizeEvent() repositions the children. The order returned by inputStrips() and outputStrips()
 * ties tables, frames and audio units together by index, so all of them must change together.
 */
#include "panel/strip/ZYLContainView.h"

#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"
#include "panel/audio/ZYLAudioHelper.h"
#include "panel/controls/KZLabel.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/ZYLBluetoothPoll.h"
#include "panel/grid/ZYLBottomView.h"
#include "panel/strip/StripGeometry.h"
#include "panel/strip/ZYLChannelBusView.h"
#include "panel/strip/ZYLNewHALView.h"
#include "panel/strip/ZYLNewInputView.h"
#include "panel/strip/ZYLNewOutputView.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QResizeEvent>
#include <QTimer>

#include <optional>

namespace {

constexpr int kMeterIntervalMs = 100;

struct InputSetup {
    const char *title;
    // The setup loop tests only subtitle1 before using both, so an entry must give both subtitles
    // or neither.
    const char *subtitle1; // null: the strip's own "1" and "2"
    const char *subtitle2;
};

struct OutputSetup {
    const char *title;
    const char *subtitle1;
    const char *subtitle2;
    uint32_t first; // 1-based output mixer numbers
    uint32_t second;
};

// Entry i labels strip i of inputStrips(), so the two orders must match.
const InputSetup kInputs[] = {
    {"Mic In 1/2", nullptr, nullptr}, {"OTG In 1/2", nullptr, nullptr},
    {"BT In 1/2", nullptr, nullptr},  {"Playback 1/2", nullptr, nullptr},
    {"Playback 3/4", "3", "4"},       {"Playback 5/6", "5", "6"},
    {"Playback 7/8", "7", "8"},
};

// Entry i labels strip i of outputStrips(). Its mixer numbers are 2i + 1 and 2i + 2: entry 3 has 7
// and 8, which timerFired() reads at list positions 6 and 7.
const OutputSetup kOutputs[] = {
    {"HP 1/2", nullptr, nullptr, 1, 2},       {"OTG 3/4", nullptr, nullptr, 3, 4},
    {"loopback 1/2", nullptr, nullptr, 5, 6}, {"loopback 3/4", "3", "4", 7, 8},
    {"loopback 5/6", "5", "6", 9, 10},        {"loopback 7/8", "7", "8", 11, 12},
};

// Position of zylBTIn in inputStrips(); it has to follow if the strips are reordered.
constexpr int kBluetoothStrip = 2;

} // namespace

ZYLContainView::ZYLContainView(const QRect &frame, QWidget *parent)
    : QWidget(parent), zylChannelBusView(new ZYLChannelBusView), zylMicIn(new ZYLNewInputView),
      zylOTGIn(new ZYLNewInputView), zylBTIn(new ZYLNewInputView),
      zylVirtualIn12(new ZYLNewInputView), zylVirtualIn34(new ZYLNewInputView),
      zylVirtualIn56(new ZYLNewInputView), zylVirtualIn78(new ZYLNewInputView),
      zylMicOut(new ZYLNewOutputView), zylOTGOut(new ZYLNewOutputView),
      zylVirtualOut12(new ZYLNewOutputView), zylVirtualOut34(new ZYLNewOutputView),
      zylVirtualOut56(new ZYLNewOutputView), zylVirtualOut78(new ZYLNewOutputView),
      bottomVew(new ZYLBottomView), HALView(new ZYLNewHALView)
{
    // The size is set before setupUI() so that its closing placeChildren() already works with the
    // real frame.
    setGeometry(frame);
    setupUI();
}

ZYLContainView::~ZYLContainView() = default;

std::array<ZYLNewInputView *, 7> ZYLContainView::inputStrips() const
{
    return {zylMicIn,       zylOTGIn,       zylBTIn,       zylVirtualIn12,
            zylVirtualIn34, zylVirtualIn56, zylVirtualIn78};
}

std::array<ZYLNewOutputView *, 6> ZYLContainView::outputStrips() const
{
    return {zylMicOut,       zylOTGOut,       zylVirtualOut12,
            zylVirtualOut34, zylVirtualOut56, zylVirtualOut78};
}

void ZYLContainView::setupUI()
{
    // Qt timers keep running while a menu is open or the window is resized.
    timer = new QTimer(this);
    timer->setInterval(kMeterIntervalMs);
    connect(timer, &QTimer::timeout, this, &ZYLContainView::timerFired);
    // Ticks are delivered by the event loop, so none can arrive before the rest of this setup has
    // finished.
    timer->start();

    zylChannelBusView->setParent(this);
    // The callback hands on 0-based positions and turns the state 1 or 0 into a boolean. With no
    // audio object set, the click changes no routing.
    zylChannelBusView->btnClickCallBack = [this](int row, int column, int state) {
        if (audio)
            audio->setChannelMap(row, column, state == 1);
    };

    const auto inputs = inputStrips();
    for (size_t i = 0; i < inputs.size(); ++i) {
        ZYLNewInputView *strip = inputs[i];
        strip->setParent(this);
        if (i == kBluetoothStrip) {
            // Only this strip gets a poll, which is given its BTMute, and only here is BTMute
            // shown and isShow set.
            strip->timer = new ZYLBluetoothPoll(strip->BTMute);
            strip->BTMute->show();
            strip->isShow = true;
        }
        strip->title = QString::fromUtf8(kInputs[i].title);
        strip->nameTf->setText(*strip->title);
        if (kInputs[i].subtitle1) {
            strip->subtitle1 = QString::fromUtf8(kInputs[i].subtitle1);
            strip->toplabel->setStringValue(*strip->subtitle1);
            strip->subtitle2 = QString::fromUtf8(kInputs[i].subtitle2);
            strip->botlabel->setStringValue(*strip->subtitle2);
        }
    }

    const auto outputs = outputStrips();
    for (size_t i = 0; i < outputs.size(); ++i) {
        ZYLNewOutputView *strip = outputs[i];
        strip->setParent(this);
        strip->setTitle(QString::fromUtf8(kOutputs[i].title));
        if (kOutputs[i].subtitle1) {
            strip->subtitle1 = QString::fromUtf8(kOutputs[i].subtitle1);
            strip->leftlabel->setStringValue(*strip->subtitle1);
            strip->subtitle2 = QString::fromUtf8(kOutputs[i].subtitle2);
            strip->rightlabel->setStringValue(*strip->subtitle2);
        }
        // These numbers count from 1, unlike the list positions used in timerFired().
        strip->setMuteindex1(kOutputs[i].first);
        strip->setMuteindex2(kOutputs[i].second);
    }

    HALView->setParent(this);
    bottomVew->setParent(this);
    // This lays the children out at once instead of waiting for the first resize event.
    placeChildren();
}

void ZYLContainView::timerFired()
{
    const ZYLShareHelper &share = ZYLShareHelper::shared();
    // Fewer than 14 engines ends the whole tick, so the output meters are skipped too. If there is
    // no list at all, only the input part is skipped.
    if (share.inputUnits) {
        const auto &engines = *share.inputUnits;
        // A partial list means the units are being rebuilt: show nothing this tick.
        if (engines.size() < 14)
            return;
        const auto inputs = inputStrips();
        for (size_t j = 0; j < inputs.size(); ++j) {
            // Each strip shows two neighbouring engines: strip 3 reads positions 6 and 7. A null
            // entry leaves its meter untouched.
            const Engine *even = engines[2 * j].get();
            const Engine *odd = engines[2 * j + 1].get();
            // Relaxed loads are enough because each level is used by itself and orders no other
            // data.
            if (even)
                inputs[j]->setChannelOneLevel(
                    even->volumeIntensity.load(std::memory_order_relaxed));
            if (odd)
                inputs[j]->setChannelTwoLevel(odd->volumeIntensity.load(std::memory_order_relaxed));
        }
    }
    // Here the size test guards only the output part; with a short list these meters are simply
    // not updated.
    if (share.outputUnits && share.outputUnits->size() >= 12) {
        const auto &mixers = *share.outputUnits;
        const auto outputs = outputStrips();
        for (size_t j = 0; j < outputs.size(); ++j) {
            const Output *even = mixers[2 * j].get();
            const Output *odd = mixers[2 * j + 1].get();
            if (even)
                outputs[j]->setLeftLevel(even->volumeIntensity.load(std::memory_order_relaxed));
            if (odd)
                outputs[j]->setRightLevel(odd->volumeIntensity.load(std::memory_order_relaxed));
        }
    }
}

void ZYLContainView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeChildren();
}

void ZYLContainView::placeChildren()
{
    using StripGeometry::pixelRect;
    // A container of 1000 by 1000 gives a grid 700 by 580 starting at x 298, output strips 298
    // tall below it, and a status bar from 878 down. Input strips are about 82.86 tall, so the
    // first ends and the second starts at pixel 83, with no gap.
    const StripGeometry::Frames f = StripGeometry::containerFrames(QSizeF(size()));
    zylChannelBusView->setGeometry(pixelRect(f.grid));
    const auto inputs = inputStrips();
    for (size_t i = 0; i < inputs.size(); ++i)
        inputs[i]->setGeometry(pixelRect(f.inputs[i]));
    const auto outputs = outputStrips();
    for (size_t i = 0; i < outputs.size(); ++i)
        outputs[i]->setGeometry(pixelRect(f.outputs[i]));
    HALView->setGeometry(pixelRect(f.hardware));
    // At 1000 by 600 the output strips already reach 646, past the bottom edge, so the status bar
    // gets height 0.
    bottomVew->setGeometry(pixelRect(f.statusBar));
}
