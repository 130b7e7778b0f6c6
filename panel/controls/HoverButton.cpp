/*
 * Runs one crosspoint of the routing grid. The wheel on a checked cell changes the volume, and
 * applyVolume() then sends it to the mixer, updates the label and stores it. The row and column
 * tags identify the crosspoint, so they must be set before a volume can be applied, saved or
 * loaded. Loading only fills the field; applyVolume() has to follow before the mixer hears it.
 * Hover events take a separate path to the observer and the label's opacity.
 */
#include "panel/controls/HoverButton.h"

#include "panel/controls/GridTags.h"
#include "panel/controls/HoverTracking.h"
#include "panel/controls/KZLabel.h"
#include "panel/device/K7DefaultsKeys.h"
#include "platform/audio/AudioUnitTypes.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/EventMapping.h"

#include <QPainter>
#include <QWheelEvent>

#include <cmath>

std::function<AudioUnitParameterTarget *(int)> HoverButton::mixerUnitForOutput;

namespace {

// These limits bound the search for clashing keys in volumeKey(). Changing them can change which
// pairs get the underscore form, and so where stored volumes are found.
constexpr int kSources = 14;
constexpr int kDestinations = 12;
// Where a failed gain call is reported from, as the console line names it.
constexpr const char *kSourcePath = "Panel/Panel/utiles/view/HoverButton";
constexpr int kSourceLine = 93;

QString runTogetherKey(int source, int destination)
{
    return K7DefaultsKey::volumePrefix + QStringLiteral("%1%2").arg(source).arg(destination);
}

} // namespace

HoverButton::HoverButton(QWidget *parent) : QAbstractButton(parent), label(new KZLabel(this))
{
    // The checked state is the cell's "on" state: it lets the wheel work, the label appear and the
    // alternate picture show.
    setCheckable(true);
    HoverTracking::resetTrackingAreas(this);
    attachLabel();
}

QString HoverButton::volumeKey(int source, int destination)
{
    // Source 1 with destination 11 and source 11 with destination 1 both run together as "111", so
    // they become "1_11" and "11_1". Source 2 with destination 3 clashes with no other pair and
    // keeps "23".
    const QString key = runTogetherKey(source, destination);
    for (int s = 1; s <= kSources; ++s) {
        for (int d = 1; d <= kDestinations; ++d) {
            if ((s != source || d != destination) && runTogetherKey(s, d) == key)
                return K7DefaultsKey::volumePrefix +
                       QStringLiteral("%1_%2").arg(source).arg(destination);
        }
    }
    return key;
}

void HoverButton::applyVolume()
{
    const std::optional<int> s = GridTags::gridRow(this);
    const std::optional<int> d = GridTags::gridCol(this);
    if (!s || !d)
        return;
    // Destination tags count from 1 and mixers from 0, so destination 1 asks for index 0.
    AudioUnitParameterTarget *mixer = mixerUnitForOutput ? mixerUnitForOutput(*d - 1) : nullptr;
    // Leaving here also skips the label and the stored value, not just the mixer.
    if (!mixer)
        return;
    for (int k = 0; k < 2; ++k) {
        // Each source owns two neighbouring input elements: source 1 has 0 and 1, source 3 has 4
        // and 5.
        const uint32_t element = uint32_t((*s - 1) * 2 + k);
        // The 0 to 100 volume becomes a gain of 0.0 to 1.0, so 75 is sent as 0.75.
        const OSStatus status =
            mixer->setParameter(0, AudioUnitScope::Input, element, volume / 100.0f, 0);
        // A failure is only printed: the other channel is still set, and the label and stored
        // value still follow.
        if (status != noErr)
            console::print(QStringLiteral("Error: %1 ->  %2:%3\n")
                               .arg(status)
                               .arg(QLatin1String(kSourcePath))
                               .arg(kSourceLine));
    }
    label->setStringValue(QString::number(qint64(std::trunc(volume))));
    saveVolume();
}

void HoverButton::saveVolume()
{
    const std::optional<int> s = GridTags::gridRow(this);
    const std::optional<int> d = GridTags::gridCol(this);
    if (!s || !d)
        return;
    UserDefaults::standard().set(volumeKey(*s, *d), double(volume));
}

void HoverButton::loadVolume()
{
    const std::optional<int> s = GridTags::gridRow(this);
    const std::optional<int> d = GridTags::gridCol(this);
    if (!s || !d)
        return;
    // Only a missing (or unreadable) value means full volume; a stored 0 stays 0.
    volume = storedVolume(*s, *d).value_or(100.0f);
}

std::optional<float> HoverButton::storedVolume(int source, int destination)
{
    const QVariant stored = UserDefaults::standard().object(volumeKey(source, destination));
    bool ok = false;
    const double v = stored.toDouble(&ok);
    // NaN has to be caught before the clamp below, whose comparisons cannot place it in the range.
    // Numbers outside the range are kept but cut, so a stored 150 reads as 100.
    if (!stored.isValid() || !ok || std::isnan(v))
        return std::nullopt;
    return float(qBound(0.0, v, 100.0));
}

void HoverButton::setImage(const QPixmap &image)
{
    m_image = image;
    update();
}

void HoverButton::setAlternateImage(const QPixmap &image)
{
    m_alternateImage = image;
    update();
}

bool HoverButton::event(QEvent *event)
{
    // The base class handles the event first, and its result is returned whether or not the label
    // is set up again.
    const bool handled = QAbstractButton::event(event);
    // Set up again whenever the cell gets a parent, keeping the label above its other children.
    if (event->type() == QEvent::ParentChange && parentWidget())
        attachLabel();
    return handled;
}

// Runs from the constructor and again after a parent change, so each step must bear repeating. A
// repeat also hides the label until the next reported enter.
void HoverButton::attachLabel()
{
    label->setParent(this);
    label->raise();
    label->setFont(ui::systemFont(8));
    label->setTextColor(Qt::white);
    label->setAlignment(Qt::AlignHCenter);
    label->setWantsLayer(true);
    // The label is hidden by opacity alone; report() raises it to 1 when the mouse enters a cell
    // that is on.
    label->setLayerOpacity(0);
    label->setGeometry(0, 0, 25, 20);
    // Double clicks and every other mouse event belong to the cell.
    label->removeDoubleClickRecognizer();
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->show();
}

void HoverButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // A checked cell without an alternate picture falls back to the normal one.
    const QPixmap &picture = isChecked() && !m_alternateImage.isNull() ? m_alternateImage : m_image;
    if (!picture.isNull())
        painter.drawPixmap(rect(), picture);
    if (!text().isEmpty()) {
        painter.setPen(palette().buttonText().color());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
}

void HoverButton::wheelEvent(QWheelEvent *event)
{
    // Accepted even when the cell is off, so turning the wheel over the grid cell does not reach
    // its parents.
    event->accept();
    if (!isChecked())
        return;
    const double dy = ui::wheelDeltaY(event);
    int change;
    // The size of the turn picks the step: 12 gives +2, 10 gives +1, -10 gives -1 and -11 gives
    // -2.
    if (dy > 10)
        change = 2;
    else if (dy > 0)
        change = 1;
    else if (dy >= -10)
        change = -1;
    else
        change = -2;
    volume += float(change);
    if (volume <= 0)
        volume = 0;
    else if (volume >= 100)
        volume = 100;
    applyVolume();
}

void HoverButton::enterEvent(QEnterEvent *)
{
    report(MouseMoveEvent::entered);
}

void HoverButton::leaveEvent(QEvent *)
{
    report(MouseMoveEvent::exited);
}

void HoverButton::report(MouseMoveEvent event)
{
    // While the application is inactive nothing changes here, neither the remembered state nor the
    // label.
    if (!HoverTracking::reportsHover())
        return;
    mouseMoveEvent = event;
    // The observer runs before the label is updated, so if it toggles the cell on entering, the
    // label follows the new state.
    if (observer)
        observer(event, this);
    if (event == MouseMoveEvent::entered) {
        if (isChecked())
            label->setLayerOpacity(1);
    } else {
        // Hides the label whatever the checked state, which covers a cell switched off while
        // hovered.
        label->setLayerOpacity(0);
    }
}
