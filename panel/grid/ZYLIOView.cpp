/*
 * Paints a corner cell split by one diagonal, with a letter on either side of it. The labels are
 * placed again on each resize and the line is rebuilt on each paint, both from the current size,
 * so the two stay matched.
 */
#include "panel/grid/ZYLIOView.h"

#include "panel/controls/KZLabel.h"
#include "panel/controls/NSBezierPath.h"
#include "panel/grid/ZYLHomeBaseView.h"
#include "platform/ui/EventMapping.h"

#include <QPainter>

namespace {
constexpr int kLabelWidth = 12;

void styleLetter(KZLabel *label, const QString &text)
{
    label->setStringValue(text);
    label->setTextColor(Qt::white);
    label->setFont(ui::systemFont(10));
    label->setAlignment(Qt::AlignHCenter);
}
} // namespace

ZYLIOView::ZYLIOView(QWidget *parent)
    : QWidget(parent), iLabel(new KZLabel(this)), oLabel(new KZLabel(this))
{
    styleLetter(iLabel, QStringLiteral("I"));
    styleLetter(oLabel, QStringLiteral("O"));
    placeLabels();
}

void ZYLIOView::placeLabels()
{
    // "I" hangs from the top-left corner, "O" stands in the bottom-right one.
    const int ih = iLabel->sizeHint().height();
    const int oh = oLabel->sizeHint().height();
    iLabel->setGeometry(1, 0, kLabelWidth, ih);
    // In a view 25 wide the left edge is 25 - 1 - 12 = 12, which leaves one pixel free on the
    // right, as "I" has on the left.
    oLabel->setGeometry(width() - 1 - kLabelWidth, height() - oh, kLabelWidth, oh);
}

void ZYLIOView::resizeEvent(QResizeEvent *)
{
    placeLabels();
}

void ZYLIOView::paintEvent(QPaintEvent *)
{
    // One diagonal, rebuilt for the current size, from the bottom-left to the top-right.
    QPainterPath diagonal;
    // The points are given with y upward and flipped for Qt: at a height of 20, (0, 0) becomes (0,
    // 20).
    const QPointF start = ui::fromBottomLeft(QPointF(0, 0), height());
    diagonal.moveTo(start);
    diagonal.lineTo(ui::fromBottomLeft(QPointF(width(), height()), height()));
    m_path = NSBezierPath::cgPath(diagonal);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(ZYLHomeBaseView::platformGray(), 1);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.drawPath(m_path);
}
