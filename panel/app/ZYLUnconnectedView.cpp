/*
 * Lays out a fixed-size holder, centred in the view, with a picture and a message under it. The
 * holder follows the view's size through an anchor, while the picture is placed once because the
 * holder never changes size. The message depends on its own text, so an event filter on the holder
 * applies its anchor again when a layout is requested or the holder is shown.
 */
#include "panel/app/ZYLUnconnectedView.h"

#include "panel/controls/AssetImages.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/NSColor.h"
#include "platform/ui/Anchor.h"
#include "platform/ui/EventMapping.h"

#include <QEvent>
#include <QLabel>

namespace {

constexpr QSize kHolderSize(500, 300);
constexpr int kPictureSide = 200;
constexpr int kGap = 10;

} // namespace

ZYLUnconnectedView::ZYLUnconnectedView(QWidget *parent)
    : LayerView(parent), label(new KZLabel), m_holder(new QWidget(this)),
      m_picture(new QLabel(m_holder))
{
    setWantsLayer(true);
    setLayerBackgroundColor(QColor(53, 57, 61));

    Anchor::follow(m_holder, &ZYLUnconnectedView::holderGeometry);

    // A missing asset leaves the 200 by 200 area empty; the message keeps its place.
    m_picture->setPixmap(
        assetImage(QStringLiteral("shebeiweilianjie"), QSize(kPictureSide, kPictureSide)));
    m_picture->setAlignment(Qt::AlignCenter);
    m_picture->setGeometry(pictureGeometry());

    label->setStringValue(QStringLiteral("当前设备未连接，请连接设备后使用！"));
    label->setFont(ui::systemFont(20));
    label->setTextColor(NSColor::initWithHex(QStringLiteral("#d81e06")).value_or(Qt::red));
    label->setParent(m_holder);
    m_labelAnchor =
        Anchor::follow(label, [this](const QSize &) { return labelGeometry(label->sizeHint()); });
    // The message keeps its natural size when the controller changes its text: the label
    // asks its parent for a new layout then.
    m_holder->installEventFilter(this);
}

bool ZYLUnconnectedView::eventFilter(QObject *watched, QEvent *event)
{
    // The label's anchor exists by now, since the constructor installs this filter last. The event
    // still goes on to the base class.
    if (watched == m_holder &&
        (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show))
        m_labelAnchor->apply();
    return LayerView::eventFilter(watched, event);
}

QRect ZYLUnconnectedView::holderGeometry(const QSize &size)
{
    // In a 945 by 750 view the holder starts at (222, 225): integer division drops the half pixel
    // of 445 / 2.
    return QRect(QPoint((size.width() - kHolderSize.width()) / 2,
                        (size.height() - kHolderSize.height()) / 2),
                 kHolderSize);
}

QRect ZYLUnconnectedView::pictureGeometry()
{
    return QRect((kHolderSize.width() - kPictureSide) / 2, kGap, kPictureSide, kPictureSide);
}

QRect ZYLUnconnectedView::labelGeometry(const QSize &labelSize)
{
    // QRect::bottom() is the last row inside the picture, 209 here, so the 1 is needed to make the
    // gap a full 10 pixels and start the message at 220.
    return QRect(QPoint((kHolderSize.width() - labelSize.width()) / 2,
                        pictureGeometry().bottom() + 1 + kGap),
                 labelSize);
}
