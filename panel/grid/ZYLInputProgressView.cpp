/*
 * Lays out the strip for a pair of adjacent sources and links its controls to the rest of the
 * panel. The constructor creates the child widgets and registers the notification handlers, then
 * setupUI() gives each child a geometry callback that works from the strip's current size. The
 * pair's first source, set through setActTopChannelIndex(), is the state the rest hangs on: the
 * drag labels carry it and its successor, the stored name is found through it, and incoming
 * notifications are matched against it. Levels take a separate path, straight through to the two
 * meters.
 */
#include "panel/grid/ZYLInputProgressView.h"

#include "panel/controls/AssetImages.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/KZTextField.h"
#include "panel/controls/NSColor.h"
#include "panel/device/K7DefaultsKeys.h"
#include "panel/device/K7Notifications.h"
#include "panel/grid/StripNameField.h"
#include "panel/grid/StripNotifications.h"
#include "panel/grid/ZYLBluetoothPoll.h"
#include "panel/grid/ZYLDragView.h"
#include "panel/grid/ZYLLevelMeter.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Anchor.h"

#include <QIcon>
#include <QToolButton>

namespace {

constexpr int kLabelWidth = 80;
constexpr int kLabelLeft = 10;
constexpr int kDragSize = 17;
constexpr int kDragRight = 30; // drag labels' right edge from the strip's right edge
constexpr int kRowOffset = 12; // row centres above and below the strip's centre
constexpr int kLinkWidth = 20;
constexpr int kMeterHeight = 7;
constexpr int kMeterLeftGap = 35;
constexpr int kMeterRightGap = 20;
constexpr int kBluetoothSize = 25;
constexpr int kBluetoothGap = 5;

// The checked state alone picks the pixmap, so the picture follows the toggle without a slot of
// its own. The button starts unchecked.
QAbstractButton *makeLinkButton(QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setCheckable(true);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    const QSize size(15, 35);
    QIcon icon;
    icon.addPixmap(assetImage(QStringLiteral("group_off"), size), QIcon::Normal, QIcon::Off);
    icon.addPixmap(assetImage(QStringLiteral("group_on"), size), QIcon::Normal, QIcon::On);
    button->setIcon(icon);
    button->setIconSize(size);
    button->setChecked(false);
    return button;
}

} // namespace

ZYLInputProgressView::ZYLInputProgressView(QWidget *parent)
    : QWidget(parent), BTMute(ZYLBluetoothPoll::makeButton(this)), topL(new KZLabel(this)),
      topView(new ZYLLevelMeter(false, this)), topBtn(new ZYLDragView(this)),
      botL(new KZTextField(this)), botView(new ZYLLevelMeter(false, this)),
      botBtn(new ZYLDragView(this)), linkBtn(makeLinkButton(this))
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    center.addObserver(this, K7Notification::mouseEnteredChannelLabel,
                       [this](const Notification &n) { mouseEnttedNoti(n); });
    center.addObserver(this, K7Notification::mouseExitedChannelLabel,
                       [this](const Notification &n) { mouseExitedNoti(n); });
    center.addObserver(this, K7Notification::indexQuoteAdditionName,
                       [this](const Notification &n) { indexQuoteAddition(n); });
    center.addObserver(this, K7Notification::indexQuoteSubtractionName,
                       [this](const Notification &n) { indexQuoteSubtraction(n); });
    center.addObserver(this, K7Notification::entranceFileSuccesName,
                       [this](const Notification &) { entranceFileSucces(); });
    setupUI();
}

void ZYLInputProgressView::setupUI()
{
    setFocusPolicy(Qt::ClickFocus);
    // Both drag labels point at the same button, so a drag from either one sees the same link
    // state.
    topBtn->linkedBtn = linkBtn;
    botBtn->linkedBtn = linkBtn;

    topL->setTextColor(labelTextColor());
    topL->setAlignment(Qt::AlignHCenter);
    // The key is handed over as a function because the pair's source is not known yet while the
    // constructor runs; a string taken here would name the wrong entry once
    // setActTopChannelIndex() is called.
    StripNameField::setUp(botL, [this] { return nameKey(); });
    // Pressing Return ends the edit but does not move the focus by itself, so the strip takes it
    // and the cursor leaves the name field.
    connect(botL, &QLineEdit::editingFinished, this, [this] { setFocus(); });

    // Top edge of a drag label, with sign -1 for the upper row and +1 for the lower. In a strip 57
    // high the centre is 28.5, so the labels start at 28.5 - 12 - 8.5 = 8 and 28.5 + 12 - 8.5 =
    // 32.
    auto dragTop = [](const QSize &s, int sign) {
        return qRound(s.height() / 2.0 + sign * kRowOffset - kDragSize / 2.0);
    };
    auto dragLeft = [](const QSize &s) { return s.width() - kDragRight - kDragSize; };
    Anchor::follow(topBtn, [=](const QSize &s) {
        return QRect(dragLeft(s), dragTop(s, -1), kDragSize, kDragSize);
    });
    Anchor::follow(botBtn, [=](const QSize &s) {
        return QRect(dragLeft(s), dragTop(s, +1), kDragSize, kDragSize);
    });
    // The link button starts at the drag labels' right edge and spans both rows, from the top of
    // the upper label to the bottom of the lower one. With tops at 8 and 32 its height is 32 + 17
    // - 8 = 41.
    Anchor::follow(linkBtn, [=](const QSize &s) {
        const int top = dragTop(s, -1);
        return QRect(s.width() - kDragRight, top, kLinkWidth, dragTop(s, +1) + kDragSize - top);
    });
    // Labels, meters and the Bluetooth button are centred on the drag labels'
    // rows.
    auto rowTop = [](const QSize &s, int sign, int height) {
        return qRound(s.height() / 2.0 + sign * kRowOffset - height / 2.0);
    };
    // The height is asked for whenever the callback runs, so the label stays centred on its row if
    // its size hint has changed by then.
    Anchor::follow(topL, [this, rowTop](const QSize &s) {
        const int h = topL->sizeHint().height();
        return QRect(kLabelLeft, rowTop(s, -1, h), kLabelWidth, h);
    });
    Anchor::follow(botL, [this, rowTop](const QSize &s) {
        const int h = botL->sizeHint().height();
        return QRect(kLabelLeft, rowTop(s, +1, h), kLabelWidth, h);
    });
    const int meterLeft = kLabelLeft + kLabelWidth + kMeterLeftGap;
    // The meters take the width left between the name column and the drag labels. In a strip 345
    // wide the drag labels start at 298, so the width is 298 - 20 - 125 = 153. Below a width of
    // 192 the result would be negative, hence the floor of 0.
    auto meterWidth = [=](const QSize &s) {
        return std::max(0, dragLeft(s) - kMeterRightGap - meterLeft);
    };
    Anchor::follow(topView, [=](const QSize &s) {
        return QRect(meterLeft, rowTop(s, -1, kMeterHeight), meterWidth(s), kMeterHeight);
    });
    Anchor::follow(botView, [=](const QSize &s) {
        return QRect(meterLeft, rowTop(s, +1, kMeterHeight), meterWidth(s), kMeterHeight);
    });
    // Sits in the 35-point gap between labels and meters: the labels end at 90, the button covers
    // 95 to 120 and the meters start at 125. It is centred on the whole strip, not on a row.
    Anchor::follow(BTMute, [=](const QSize &s) {
        return QRect(meterLeft - kBluetoothGap - kBluetoothSize,
                     qRound((s.height() - kBluetoothSize) / 2.0), kBluetoothSize, kBluetoothSize);
    });
}

// Changes only the numbers shown. The sources that a drag carries are set apart from this, in
// setActTopChannelIndex(), so a caller has to set both.
void ZYLInputProgressView::setIndexTitle(int index)
{
    m_indexTitle = index;
    topBtn->titleText = QString::number(index);
    topBtn->label->setStringValue(topBtn->titleText);
    botBtn->titleText = QString::number(index + 1);
    botBtn->label->setStringValue(botBtn->titleText);
}

void ZYLInputProgressView::setActTopChannelIndex(int index)
{
    m_actTopChannelIndex = index;
    topBtn->actRowIndex = index;
    botBtn->actRowIndex = index + 1;
    // Must come after the drag labels are updated, because nameKey() reads the second label's
    // index; loading earlier would fetch the previous pair's name.
    loadName();
}

void ZYLInputProgressView::setType(std::optional<layoutType> type)
{
    m_type = type;
    // An empty type compares unequal to TL, so it is stored without touching the colours. Moving
    // from TL to another type also leaves the labels as they are.
    if (type == layoutType::TL) {
        topBtn->setLabelColor(hardwareColor());
        botBtn->setLabelColor(hardwareColor());
    }
}

// One name serves the pair, filed under its second source: for sources 3 and 4 the key is built
// from 4. Changing which index is used would lose touch with names already saved.
QString ZYLInputProgressView::nameKey() const
{
    return K7DefaultsKey::channelRowName(int(botBtn->actRowIndex));
}

void ZYLInputProgressView::loadName()
{
    StripNameField::load(botL, nameKey());
}

// The meters are created without a bar, so levels that arrive before their first paint are dropped
// and the next one has to fill them.
void ZYLInputProgressView::setTopLevel(double level)
{
    topView->setLevel(level);
}

void ZYLInputProgressView::setBottomLevel(double level)
{
    botView->setLevel(level);
}

void ZYLInputProgressView::entranceFileSucces()
{
    loadName();
}

void ZYLInputProgressView::mouseEnttedNoti(const Notification &notification)
{
    highlightMeter(notification, Qt::white);
}

void ZYLInputProgressView::mouseExitedNoti(const Notification &notification)
{
    highlightMeter(notification, Qt::transparent);
}

// Entering and leaving share this path and differ only in colour. Transparent has alpha 0, for
// which the meter draws no border at all.
void ZYLInputProgressView::highlightMeter(const Notification &notification, const QColor &color)
{
    StripNotifications::outlineMeter(notification.object, K7Notification::rowKey,
                                     m_actTopChannelIndex, topView, botView, color);
}

void ZYLInputProgressView::indexQuoteAddition(const Notification &notification)
{
    outlineDragLabel(notification, Qt::white);
}

void ZYLInputProgressView::indexQuoteSubtraction(const Notification &notification)
{
    outlineDragLabel(notification, Qt::transparent);
}

void ZYLInputProgressView::outlineDragLabel(const Notification &notification, const QColor &color)
{
    const std::optional<int> source = StripNotifications::sourceNumber(notification.object);
    if (!source)
        return;
    // Notifications are not addressed to one strip, so each picks out its own sources. With a
    // first source of 3, number 3 outlines the upper label, 4 the lower one, and others are
    // ignored.
    if (*source == m_actTopChannelIndex)
        topBtn->setLayerBorderColor(color);
    else if (*source == m_actTopChannelIndex + 1)
        botBtn->setLayerBorderColor(color);
}
