/*
 * Displays an input pair and makes no audio changes of its own: levels handed to it go straight to
 * the two meter tracks, and a poll tick goes to the Bluetooth poll if one is installed. The
 * constructor builds the children once, including a Bluetooth button that stays hidden at first.
 * Their geometry is worked out in one place, at the end of construction and again on every resize.
 */
#include "panel/strip/ZYLNewInputView.h"

#include "panel/controls/KZLabel.h"
#include "panel/grid/ZYLBluetoothPoll.h"
#include "panel/strip/MeterTrack.h"
#include "panel/strip/StripGeometry.h"
#include "platform/ui/EventMapping.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QResizeEvent>

namespace {

const QColor kBackground(40, 41, 49);
const QColor kNumberBackground(28, 29, 35);
const QColor kLineColor(53, 57, 61);

void styleNumber(KZLabel *label, const QString &text)
{
    label->setStringValue(text);
    label->setTextColor(Qt::white);
    label->setAlignment(Qt::AlignHCenter);
    label->setWantsLayer(true);
    label->setLayerBackgroundColor(kNumberBackground);
}

// The view belongs to `parent`; the caller has only to place it.
LayerView *line(QWidget *parent)
{
    auto *v = new LayerView(parent);
    v->setWantsLayer(true);
    v->setLayerBackgroundColor(kLineColor);
    return v;
}

} // namespace

ZYLNewInputView::ZYLNewInputView(QWidget *parent)
    : LayerView(parent), nameTf(new QLineEdit), channelOneView(new MeterTrack(Qt::Horizontal)),
      channelTwoView(new MeterTrack(Qt::Horizontal)), BTMute(ZYLBluetoothPoll::makeButton(nullptr)),
      toplabel(new KZLabel), botlabel(new KZLabel)
{
    setWantsLayer(true);
    setLayerBackgroundColor(kBackground);

    nameTf->setParent(this);
    nameTf->setFrame(false);
    nameTf->setReadOnly(true);
    // Read-only alone would still let a click put the keyboard focus in the box; without a focus
    // policy it cannot take it.
    nameTf->setFocusPolicy(Qt::NoFocus);
    nameTf->setFont(ui::systemFont(10));
    QPalette pal = nameTf->palette();
    // The box is filled with the strip's own colour, so that it looks like a plain label.
    pal.setColor(QPalette::Base, kBackground);
    pal.setColor(QPalette::Text, Qt::white);
    nameTf->setPalette(pal);

    toplabel->setParent(this);
    // Starting texts, shown until the container writes its own.
    styleNumber(toplabel, QStringLiteral("1"));
    botlabel->setParent(this);
    styleNumber(botlabel, QStringLiteral("2"));

    channelOneView->setParent(this);
    channelOneView->setWantsLayer(true);
    channelOneView->setLayerBackgroundColor(Qt::black);
    channelOneView->setLayerCornerRadius(4);
    channelOneView->setLayerBorderWidth(0.5);
    channelOneView->setLayerBorderColor(QColor(255, 255, 255, 26));
    channelTwoView->setParent(this);
    channelTwoView->setWantsLayer(true);
    channelTwoView->setLayerBackgroundColor(Qt::black);
    channelTwoView->setLayerCornerRadius(4);

    // Hidden and off, its clicks handled by the poll's button action.
    BTMute->setParent(this);
    // The explicit hide matters: Qt would otherwise show the button together with the strip.
    BTMute->hide();

    m_bottomLine = line(this);
    m_topLine = line(this);
    m_middleMark = line(this);

    placeChildren();
}

void ZYLNewInputView::timeRpeat()
{
    // `timer` is null on a strip without a poll, so the tick may be called on any strip.
    if (timer)
        timer->timeRpeat();
}

// The level is passed on unchanged; no clamping to 0 to 1 happens here.
void ZYLNewInputView::setChannelOneLevel(double level)
{
    channelOneView->showLevel(level);
}

void ZYLNewInputView::setChannelTwoLevel(double level)
{
    channelTwoView->showLevel(level);
}

void ZYLNewInputView::resizeEvent(QResizeEvent *event)
{
    LayerView::resizeEvent(event);
    placeChildren();
}

// In a strip of 400 by 60 the name box ends at 85, the meters run from 95 to 375 and the number
// column starts at 385. The meters are centred on the number boxes, at 15 and 45 down.
// QRectF::right() is the true edge, x plus width, unlike QRect::right(), which is one less.
void ZYLNewInputView::placeChildren()
{
    using StripGeometry::pixelRect;
    const qreal w = width();
    const qreal h = height();
    const QRectF name(10, h / 2 - 22.5, 75, 45);
    nameTf->setGeometry(pixelRect(name));
    const QRectF top(w - 15, 0, 15, h / 2);
    const QRectF bottom(w - 15, h - h / 2, 15, h / 2);
    toplabel->setGeometry(pixelRect(top));
    botlabel->setGeometry(pixelRect(bottom));
    // The meters run from 10 right of the name box to 25 short of the strip's right edge.
    const qreal left = name.right() + 10;
    // Below a width of 120 the difference is negative; the meters then shrink to nothing instead
    // of getting an inverted rectangle.
    const qreal meterWidth = std::max<qreal>(0, w - 25 - left);
    const QRectF one(left, top.center().y() - 4, meterWidth, 8);
    const QRectF two(left, bottom.center().y() - 4, meterWidth, 8);
    channelOneView->setGeometry(pixelRect(one));
    channelTwoView->setGeometry(pixelRect(two));
    // The button ends where the meters begin and overlaps the last 15 of the name box. It was
    // given its parent after the box, so it lies on top.
    BTMute->setGeometry(pixelRect(QRectF(two.left() - 25, h / 2 - 12.5, 25, 25)));
    m_bottomLine->setGeometry(pixelRect(QRectF(0, h - 1, w, 1)));
    m_topLine->setGeometry(pixelRect(QRectF(0, 0, w, 1)));
    // Straddles the border between the two number boxes. It was created after them and so draws
    // over both.
    m_middleMark->setGeometry(pixelRect(QRectF(w - 15, h / 2 - 0.5, 15, 1)));
}
