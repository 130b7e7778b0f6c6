/*
 * Shows one pair of output destinations as two rows, a title above and an editable name below,
 * each with a level meter to its right. Callers choose the pair with setActTopChannelIndex and
 * feed the meters through the level setters, while three notifications reload the name or recolour
 * a meter's outline. The pair's index is the shared state: both the storage key of the name and
 * the hover match derive from it, so it has to be set before either means anything.
 */
#include "panel/grid/ZYLOutProgressView.h"

#include "panel/controls/KZLabel.h"
#include "panel/controls/KZTextField.h"
#include "panel/controls/NSColor.h"
#include "panel/device/K7DefaultsKeys.h"
#include "panel/device/K7Notifications.h"
#include "panel/grid/StripNameField.h"
#include "panel/grid/StripNotifications.h"
#include "panel/grid/ZYLLevelMeter.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Anchor.h"

namespace {

constexpr int kLabelWidth = 90;
constexpr int kLabelLeft = 20;
constexpr int kRowOffset = 12; // row centres above and below the strip's centre
constexpr int kMeterHeight = 7;
constexpr int kMeterGap = 20;
constexpr int kMeterRight = 25;

} // namespace

ZYLOutProgressView::ZYLOutProgressView(QWidget *parent)
    : QWidget(parent), topL(new KZLabel(this)), topView(new ZYLLevelMeter(true, this)),
      botL(new KZTextField(this)), botView(new ZYLLevelMeter(true, this))
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    center.addObserver(this, K7Notification::mouseExitedChannelLabel,
                       [this](const Notification &n) { mouseExitedNoti(n); });
    center.addObserver(this, K7Notification::mouseEnteredChannelLabel,
                       [this](const Notification &n) { mouseEnttedNoti(n); });
    center.addObserver(this, K7Notification::entranceFileSuccesName,
                       [this](const Notification &) { entranceFileSucces(); });

    setFocusPolicy(Qt::ClickFocus);
    topL->setTextColor(labelTextColor());
    topL->setAlignment(Qt::AlignHCenter);
    // The key goes in as a function because the index is still 0 here; a string built now would
    // stay at channelName(1) after the pair is chosen.
    StripNameField::setUp(botL, [this] { return nameKey(); });
    // The name field gives up the keyboard when editing ends.
    connect(botL, &QLineEdit::editingFinished, this, [this] { setFocus(); });
    place();
}

void ZYLOutProgressView::place()
{
    // Centres an item of the given height on its row. In a strip 50 high, a meter of 7 gets 25 -
    // 12 - 3.5 = 9.5, rounded to 10, above and 33.5, rounded to 34, below.
    auto rowTop = [](const QSize &s, int sign, int height) {
        return qRound(s.height() / 2.0 + sign * kRowOffset - height / 2.0);
    };
    Anchor::follow(topL, [this, rowTop](const QSize &s) {
        const int h = topL->sizeHint().height();
        return QRect(kLabelLeft, rowTop(s, -1, h), kLabelWidth, h);
    });
    Anchor::follow(botL, [this, rowTop](const QSize &s) {
        const int h = botL->sizeHint().height();
        return QRect(kLabelLeft, rowTop(s, +1, h), kLabelWidth, h);
    });
    // Both meters start at 20 + 90 + 20 = 130. A strip 300 wide leaves them 300 - 25 - 130 = 145;
    // below 155 the width is held at 0 instead of going negative.
    constexpr int meterLeft = kLabelLeft + kLabelWidth + kMeterGap;
    Anchor::follow(topView, [rowTop](const QSize &s) {
        return QRect(meterLeft, rowTop(s, -1, kMeterHeight),
                     std::max(0, s.width() - kMeterRight - meterLeft), kMeterHeight);
    });
    Anchor::follow(botView, [rowTop](const QSize &s) {
        return QRect(meterLeft, rowTop(s, +1, kMeterHeight),
                     std::max(0, s.width() - kMeterRight - meterLeft), kMeterHeight);
    });
}

QString ZYLOutProgressView::nameKey() const
{
    return K7DefaultsKey::channelName(m_actTopChannelIndex + 1);
}

void ZYLOutProgressView::setActTopChannelIndex(int index)
{
    // Stored before the load, since nameKey() reads it: index 3 loads channelName(4).
    m_actTopChannelIndex = index;
    StripNameField::load(botL, nameKey());
}

void ZYLOutProgressView::setTopLevel(double level)
{
    topView->setLevel(level);
}

void ZYLOutProgressView::setBottomLevel(double level)
{
    botView->setLevel(level);
}

void ZYLOutProgressView::entranceFileSucces()
{
    StripNameField::load(botL, nameKey());
}

void ZYLOutProgressView::mouseEnttedNoti(const Notification &notification)
{
    highlight(notification, Qt::white);
}

void ZYLOutProgressView::mouseExitedNoti(const Notification &notification)
{
    // Leaving takes the same path as entering; drawing the outline transparent is what clears it.
    highlight(notification, Qt::transparent);
}

void ZYLOutProgressView::highlight(const Notification &notification, const QColor &color)
{
    StripNotifications::outlineMeter(notification.object, K7Notification::colKey,
                                     m_actTopChannelIndex, topView, botView, color);
}
