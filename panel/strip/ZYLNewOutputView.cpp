/*
 * Controls the gain and mute of two outputs with a pair of decibel faders. A fader move aligns the
 * other fader if the two are linked, writes the gain to the mixers and reads it back for the
 * decibel texts. The outputs are looked up by number in the shared list at every use, so a missing
 * one is skipped. Link and mute are stored under the strip's title, so the numbers and the title
 * must be set before the strip can reach a mixer or restore those choices.
 */
#include "panel/strip/ZYLNewOutputView.h"

#include "panel/audio/AudioStatus.h"
#include "panel/audio/Output.h"
#include "panel/controls/AssetImages.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/ZYLSlider.h"
#include "panel/device/K7DefaultsKeys.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/strip/MeterTrack.h"
#include "panel/strip/StripButton.h"
#include "panel/strip/StripGeometry.h"
#include "platform/audio/AudioUnitTypes.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/EventMapping.h"

#include <QResizeEvent>
#include <QSignalBlocker>

#include <charconv>
#include <cmath>

namespace {

const QColor kBackground(40, 41, 49);
const QColor kHeaderBackground(28, 29, 35);
const QColor kLineColor(53, 57, 61);
const QColor kButtonBackground(42, 44, 51);

void styleHeader(KZLabel *label, const QString &text)
{
    label->setStringValue(text);
    label->setTextColor(Qt::white);
    label->setAlignment(Qt::AlignHCenter);
    label->setWantsLayer(true);
    label->setLayerBackgroundColor(kHeaderBackground);
}

void styleReadout(KZLabel *label)
{
    label->setTextColor(Qt::white);
    label->setAlignment(Qt::AlignHCenter);
    label->setWantsLayer(true);
    label->setFont(ui::systemFont(10));
}

void styleSlider(ZYLSlider *slider)
{
    slider->setOrientation(Qt::Vertical);
    slider->setMaximum(ZYLNewOutputView::kMaximumGain);
    slider->setMinimum(ZYLNewOutputView::kMinimumGain);
    slider->setKnobImage(assetImage(QStringLiteral("voice")));
}

LayerView *line(QWidget *parent)
{
    auto *v = new LayerView(parent);
    v->setWantsLayer(true);
    v->setLayerBackgroundColor(kLineColor);
    return v;
}

// Rounds to whole decibels for display only: -6.02 reads "-6".
QString gainText(float db)
{
    return QString::asprintf("%.0f", double(db));
}

} // namespace

ZYLNewOutputView::ZYLNewOutputView(QWidget *parent)
    : LayerView(parent), leftSlider(new ZYLSlider), rightSlider(new ZYLSlider),
      leftlabel(new KZLabel), leftDBLabel(new KZLabel), rightlabel(new KZLabel),
      rightDBLabel(new KZLabel), linkBtn(new StripButton), muteBtn(new StripButton),
      zeroBtn(new StripButton), nameLabel(new KZLabel),
      channelLeftView(new MeterTrack(Qt::Vertical)), channelRightView(new MeterTrack(Qt::Vertical))
{
    setWantsLayer(true);
    setLayerBackgroundColor(kBackground);

    for (KZLabel *header : {leftlabel, rightlabel})
        header->setParent(this);
    styleHeader(leftlabel, QStringLiteral("1"));
    styleHeader(rightlabel, QStringLiteral("2"));

    channelLeftView->setParent(this);
    channelLeftView->setWantsLayer(true);
    channelLeftView->setLayerBackgroundColor(Qt::black);
    channelLeftView->setLayerCornerRadius(4);
    channelLeftView->setLayerBorderWidth(0.5);
    channelLeftView->setLayerBorderColor(QColor(255, 255, 255, 26));
    channelRightView->setParent(this);
    channelRightView->setWantsLayer(true);
    channelRightView->setLayerBackgroundColor(Qt::black);
    channelRightView->setLayerCornerRadius(4);

    for (KZLabel *readout : {leftDBLabel, rightDBLabel}) {
        readout->setParent(this);
        styleReadout(readout);
    }

    m_leftEdge = line(this);
    m_rightEdge = line(this);
    m_headerDivider = line(this);

    leftSlider->setParent(this);
    rightSlider->setParent(this);
    // Done before the signals are connected: setting a range can move the slider's value, which
    // would otherwise run sliderChanged during construction.
    styleSlider(leftSlider);
    styleSlider(rightSlider);
    // User moves only: values set from code are set with the signals blocked.
    connect(leftSlider, &QSlider::valueChanged, this,
            [this] { sliderChanged(leftSlider, Side::first); });
    connect(rightSlider, &QSlider::valueChanged, this,
            [this] { sliderChanged(rightSlider, Side::second); });
    // The wheel reports through its own callback but ends in the same handler. sliderChanged works
    // from the slider's absolute value, so running twice for one move gives the same result.
    leftSlider->setWheelCallBack([this](ZYLSlider *s) { sliderChanged(s, Side::first); });
    rightSlider->setWheelCallBack([this](ZYLSlider *s) { sliderChanged(s, Side::second); });

    linkBtn->setParent(this);
    linkBtn->setCheckable(true);
    linkBtn->setImage(assetImage(QStringLiteral("link")));
    linkBtn->setAlternateImage(assetImage(QStringLiteral("link_act")));
    linkBtn->setChecked(true);
    // `clicked` follows user action only. The setChecked calls in reloadState therefore restore
    // the link and mute buttons without running linkChanged or muteChanged.
    connect(linkBtn, &QAbstractButton::clicked, this, &ZYLNewOutputView::linkChanged);

    zeroBtn->setParent(this);
    zeroBtn->setAlternateImage(assetImage(QStringLiteral("zero_act")));
    zeroBtn->setImage(assetImage(QStringLiteral("zero")));
    zeroBtn->setCellBackgroundColor(kButtonBackground);
    zeroBtn->setFont(ui::systemFont(16));
    connect(zeroBtn, &QAbstractButton::clicked, this, &ZYLNewOutputView::zeroGains);

    muteBtn->setParent(this);
    muteBtn->setCheckable(true);
    muteBtn->setText(QStringLiteral("M"));
    muteBtn->setAlternateImage(assetImage(QStringLiteral("mute_act")));
    muteBtn->setImage(assetImage(QStringLiteral("mute")));
    muteBtn->setCellBackgroundColor(kButtonBackground);
    muteBtn->setFont(ui::systemFont(16));
    muteBtn->setChecked(false);
    connect(muteBtn, &QAbstractButton::clicked, this, &ZYLNewOutputView::muteChanged);

    nameLabel->setParent(this);
    nameLabel->setFont(ui::systemFont(10));
    nameLabel->setTextColor(Qt::white);
    nameLabel->setAlignment(Qt::AlignHCenter);

    placeChildren();
}

// Numbers count from 1, so number 3 means outputUnits[2]. Taking a number also moves the faders to
// the gain the mixer already has, without writing anything to it.
void ZYLNewOutputView::setMuteindex1(std::optional<uint32_t> n)
{
    m_muteindex1 = n;
    refreshGainReadout(true);
}

// Refreshes both sides, not just the second; a side whose number is still empty is passed over.
void ZYLNewOutputView::setMuteindex2(std::optional<uint32_t> n)
{
    m_muteindex2 = n;
    refreshGainReadout(true);
}

// The title is both the visible name and part of the storage keys, so a new title means loading
// the stored choices again.
void ZYLNewOutputView::setTitle(std::optional<QString> title)
{
    m_title = std::move(title);
    reloadState();
}

void ZYLNewOutputView::reloadState()
{
    nameLabel->setStringValue(m_title.value_or(QString()));
    // Without a title there are no keys: the buttons keep what they show.
    if (!m_title)
        return;
    const UserDefaults &defaults = UserDefaults::standard();
    // linkChanged stores 2 for separate and 1 for linked. Anything other than 2 counts as linked,
    // which matches the button's state at construction.
    linkBtn->setChecked(defaults.integerForKey(K7DefaultsKey::voice(*m_title)) != 2);
    // Restores the button alone; the outputs' isMute flags are not touched here.
    muteBtn->setChecked(defaults.boolForKey(K7DefaultsKey::enableMute(*m_title)));
}

// Takes an index from 0 and returns null for a missing list, an index out of range, an empty slot
// or an output without a mixer, so one null test is enough for callers. The returned pointer keeps
// the output alive while they use it.
std::shared_ptr<Output> ZYLNewOutputView::mixerAt(int64_t index)
{
    const auto &units = ZYLShareHelper::shared().outputUnits;
    if (!units || index < 0 || index >= int64_t(units->size()))
        return nullptr;
    std::shared_ptr<Output> output = (*units)[size_t(index)];
    return output && output->mixerUnit ? output : nullptr;
}

float ZYLNewOutputView::gainToDb(float linear, float lowest)
{
    // Written as a negated comparison so that NaN is caught along with zero and negative factors,
    // none of which has a finite decibel value.
    if (!(linear > 0))
        return lowest;
    // The inverse of the conversion in setGain: a factor of 1 gives 0 dB and 0.5 gives about -6.02
    // dB.
    return 20.0f * std::log10(linear);
}

// Writes the shortest digits that read back as the same float, whatever the locale. Ordinary sizes
// are written plainly and others with an exponent: 0.5 gives "0.5" and 0.00001 gives "1e-05".
QString ZYLNewOutputView::floatText(float value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // Long enough for any float in either form, which is why the conversion's error code is not
    // tested.
    char buffer[64];
    const float magnitude = std::fabs(value);
    // Plain notation covers zero and magnitudes from 0.0001 up to 2^24 = 16777216, beyond which a
    // float can no longer hold every whole number.
    const bool plain = magnitude == 0 || (magnitude >= 1e-4f && magnitude < 16777216.0f);
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value,
                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    QString text = QString::fromLatin1(buffer, int(result.ptr - buffer));
    // Whole numbers come out without a point; this turns "1" into "1.0".
    if (plain && !text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

void ZYLNewOutputView::setGain(int index, float gain)
{
    // Without a mixer the call ends here, so no gain is stored for it either.
    const std::shared_ptr<Output> output = mixerAt(index);
    if (!output)
        return;
    // Decibels to a linear factor: 0 gives 1, -20 gives 0.1 and -6 gives about 0.501. The factor,
    // not the decibel value, is what the mixer receives and what is stored.
    const float linear = std::pow(10.0f, gain / 20.0f);
    // The render thread reads the master volume as an atomic: no lock, no allocation.
    K7_CHECK_AUDIO_STATUS(output->mixerUnit->setParameter(
        kMatrixMixerParam_Volume, AudioUnitScope::Global, kMatrixMixerMasterElement, linear, 0));
    UserDefaults::standard().set(K7DefaultsKey::linear(index), floatText(linear));
}

// The texts come from the mixers, not the faders, so they show what is really in force. A side
// with no number, no mixer or a failed read keeps its old text. Callers pass false for
// `moveSliders` when the faders are already where they should be.
void ZYLNewOutputView::refreshGainReadout(bool moveSliders)
{
    auto readBack = [&](std::optional<uint32_t> number, ZYLSlider *slider, KZLabel *readout) {
        if (!number)
            return;
        // Widened before the subtraction, so that a number of 0 becomes -1, which mixerAt rejects,
        // and not 4294967295.
        const std::shared_ptr<Output> output = mixerAt(int64_t(*number) - 1);
        if (!output)
            return;
        float linear = 0;
        if (!K7_CHECK_AUDIO_STATUS(
                output->mixerUnit->getParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global,
                                                kMatrixMixerMasterElement, linear)))
            return;
        // A silent mixer has no finite decibel value and is shown at the fader's lowest position.
        const float db = gainToDb(linear, float(slider->minimum()));
        if (moveSliders) {
            // With signals on, setValue would run sliderChanged and write the rounded value back:
            // a mixer at -6.4 dB would be changed to -6 just by being displayed.
            const QSignalBlocker quiet(slider);
            slider->setValue(int(std::lround(db)));
        }
        readout->setStringValue(gainText(db));
        // The readouts are sized to their text, so going from "-6" to "-12" needs a new layout to
        // stay centred over the meter.
        placeChildren();
    };
    readBack(m_muteindex1, leftSlider, leftDBLabel);
    readBack(m_muteindex2, rightSlider, rightDBLabel);
}

// Moves the faders only. With the signals blocked no gain is written, so each caller must apply
// the gain and refresh the readouts itself.
void ZYLNewOutputView::setBothSliders(int value)
{
    for (ZYLSlider *s : {leftSlider, rightSlider}) {
        const QSignalBlocker quiet(s);
        s->setValue(value);
    }
}

void ZYLNewOutputView::applySliderGain(ZYLSlider *moved, Side side)
{
    const float gain = float(moved->value());
    auto apply = [&](std::optional<uint32_t> number) {
        if (number)
            setGain(int(int64_t(*number) - 1), gain);
    };
    // When linked, the moved fader's value goes to both outputs; otherwise only the output on its
    // own side is written and the other keeps its gain.
    if (linkBtn->isChecked()) {
        apply(m_muteindex1);
        apply(m_muteindex2);
    } else {
        apply(side == Side::first ? m_muteindex1 : m_muteindex2);
    }
}

// The order matters: the readouts come from the mixers, so reading before the write would show the
// previous gain.
void ZYLNewOutputView::sliderChanged(ZYLSlider *slider, Side side)
{
    if (linkBtn->isChecked())
        setBothSliders(slider->value());
    applySliderGain(slider, side);
    refreshGainReadout(false);
}

void ZYLNewOutputView::linkChanged()
{
    // Qt has already switched the button when `clicked` arrives, so this is the new state.
    // Unlinking leaves both gains as they are.
    if (!linkBtn->isChecked()) {
        if (m_title)
            UserDefaults::standard().set(K7DefaultsKey::voice(*m_title), 2);
        return;
    }
    // Integer division truncates toward zero: -10 and -25 meet at -17.
    const int average = (leftSlider->value() + rightSlider->value()) / 2;
    setBothSliders(average);
    // The button is already checked, so this one call writes both outputs although it names the
    // first side.
    applySliderGain(leftSlider, Side::first);
    refreshGainReadout(false);
    if (m_title)
        UserDefaults::standard().set(K7DefaultsKey::voice(*m_title), 1);
}

// The choice is stored twice: under the title, from which reloadState restores the button, and
// under each output's number. The running outputs are told through their isMute flags.
void ZYLNewOutputView::muteChanged()
{
    const bool on = muteBtn->isChecked();
    UserDefaults &defaults = UserDefaults::standard();
    if (m_title)
        defaults.set(K7DefaultsKey::enableMute(*m_title), on);
    const auto &units = ZYLShareHelper::shared().outputUnits;
    for (std::optional<uint32_t> number : {m_muteindex1, m_muteindex2}) {
        if (!number)
            continue;
        if (units) {
            // The list is checked here instead of through mixerAt, because that also turns away
            // outputs without a mixer, and the mute flag does not need one.
            const int64_t index = int64_t(*number) - 1;
            if (index >= 0 && index < int64_t(units->size()) && (*units)[size_t(index)])
                (*units)[size_t(index)]->isMute.store(on, std::memory_order_relaxed);
        }
    }
    // Stored whether or not the output exists at the moment. This key takes the number counted
    // from 1, while the gain key in setGain takes the index counted from 0.
    for (std::optional<uint32_t> number : {m_muteindex1, m_muteindex2})
        if (number)
            defaults.set(K7DefaultsKey::output(int(*number)), on);
}

// Zero means 0 dB, a factor of 1, not silence. Both outputs are set whether or not the faders are
// linked.
void ZYLNewOutputView::zeroGains()
{
    setBothSliders(0);
    for (std::optional<uint32_t> number : {m_muteindex1, m_muteindex2})
        if (number)
            setGain(int(int64_t(*number) - 1), 0);
    refreshGainReadout(false);
}

void ZYLNewOutputView::setLeftLevel(double level)
{
    channelLeftView->showLevel(level);
}

void ZYLNewOutputView::setRightLevel(double level)
{
    channelRightView->showLevel(level);
}

void ZYLNewOutputView::resizeEvent(QResizeEvent *event)
{
    LayerView::resizeEvent(event);
    placeChildren();
}

// In a strip of 120 by 300 the meters cover 22 to 30 and 90 to 98 across and 35 to 220 down, each
// 22 from its edge. The faders stand between them, at 33 to 48 and 72 to 87.
void ZYLNewOutputView::placeChildren()
{
    using StripGeometry::pixelRect;
    const qreal w = width();
    const qreal h = height();

    const QRectF left(0, 0, w / 2, 15);
    const QRectF right(w - w / 2, 0, w / 2, 15);
    leftlabel->setGeometry(pixelRect(left));
    rightlabel->setGeometry(pixelRect(right));

    // The meters hang from the middle of their headers, 35 below the top (given up first)
    // down to 80 above the bottom.
    const qreal meterBottom = h - 80;
    // Below a height of 115 the top follows the bottom up: at 100 both are 20, so the meter's
    // height is zero and not negative.
    const qreal meterTop = std::min<qreal>(35, meterBottom);
    const QRectF leftMeter(left.center().x() - 8, meterTop, 8, meterBottom - meterTop);
    const QRectF rightMeter(right.center().x(), meterTop, 8, meterBottom - meterTop);
    channelLeftView->setGeometry(pixelRect(leftMeter));
    channelRightView->setGeometry(pixelRect(rightMeter));

    auto above = [](const QRectF &meter, KZLabel *label) {
        const QSizeF s = label->sizeHint();
        return QRectF(meter.center().x() - s.width() / 2, meter.top() - s.height(), s.width(),
                      s.height());
    };
    leftDBLabel->setGeometry(pixelRect(above(leftMeter, leftDBLabel)));
    rightDBLabel->setGeometry(pixelRect(above(rightMeter, rightDBLabel)));

    // The half-point edge lines take one whole pixel each.
    m_leftEdge->setGeometry(pixelRect(QRectF(0, 0, 1, h)));
    m_rightEdge->setGeometry(pixelRect(QRectF(w - 1, 0, 1, h)));
    m_headerDivider->setGeometry(pixelRect(QRectF(w / 2 - 0.5, 0, 1, 15)));

    // A tenth shorter than the meter and centred on it, so 185 gives 166.5, with 9.25 free at each
    // end.
    const qreal sliderHeight = 0.9 * leftMeter.height();
    const QRectF leftFader(leftMeter.right() + 3, leftMeter.center().y() - sliderHeight / 2, 15,
                           sliderHeight);
    const QRectF rightFader(rightMeter.left() - 3 - 15, leftFader.top(), 15, sliderHeight);
    leftSlider->setGeometry(pixelRect(leftFader));
    rightSlider->setGeometry(pixelRect(rightFader));

    // Ends 45 above the strip's bottom, exactly where the zero and mute buttons begin. At a height
    // of 300 it runs from 225 to 255, the buttons from 255 to 280 and the name from there down.
    linkBtn->setGeometry(
        pixelRect(QRectF(QPointF(leftMeter.left() - 12, leftMeter.bottom() + 5),
                         QPointF(rightMeter.right() + 12, leftMeter.bottom() + 35))));
    zeroBtn->setGeometry(pixelRect(QRectF(leftMeter.left() - 12, h - 20 - 25, 40, 25)));
    muteBtn->setGeometry(pixelRect(QRectF(rightMeter.right() + 12 - 40, h - 20 - 25, 40, 25)));
    nameLabel->setGeometry(pixelRect(QRectF(0, h - 20, w, 20)));
}
