/*
 * Lets a source label be dragged onto destination cells to create routes. Leaving the label with
 * the left button down makes a ghost, single or paired depending on linkedBtn; each move
 * repositions it, and the release hands it to dropSingle or dropPair. These look for the target in
 * the lists of ZYLShareHelper, where the position gives the destination number, and add routes
 * through RouteLabels. A drop, hiding and destruction all delete the ghost, while isDraging and
 * m_pairDrag carry the drag from one event to the next.
 */
#include "panel/grid/ZYLDragView.h"

#include "panel/controls/HoverView.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/ZYLSubDragView.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/RouteLabels.h"
#include "panel/grid/ZYLDestinationView.h"
#include "platform/foundation/Console.h"
#include "platform/ui/EventMapping.h"

#include <QAbstractButton>
#include <QMouseEvent>

namespace {
// The pointer sits this far right of and above the ghost's lower-left corner.
constexpr qreal kGhostOffsetX = 9;
constexpr qreal kSingleOffsetY = -9;
// A pair ghost keeps the pointer over the label of the dragged channel.
constexpr qreal kPairOddOffsetY = -30;
constexpr qreal kPairEvenOffsetY = -9;

QColor alpha(QColor c, qreal a)
{
    c.setAlphaF(a);
    return c;
}
} // namespace

ZYLDragView::ZYLDragView(QWidget *parent) : LayerView(parent), label(new KZLabel(this))
{
    setWantsLayer(true);
    setLayerBorderWidth(1);
    label->setFont(ui::systemFont(10));
    label->setAlignment(Qt::AlignHCenter);
    label->setWantsLayer(true);
    label->setTextColor(Qt::white);
    label->setLayerBackgroundColor(alpha(ZYLSubDragView::ghostGreen(), 0.5));
    setLayerBorderColor(ZYLSubDragView::ghostGreen());
    // Every mouse event belongs to the drag source.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setGeometry(rect());
}

ZYLDragView::~ZYLDragView()
{
    // Ghosts live in the window, not in this view: never leave one behind.
    delete dragOneView.data();
    delete dragTwoView.data();
}

void ZYLDragView::resizeEvent(QResizeEvent *)
{
    label->setGeometry(rect());
}

void ZYLDragView::setLabelColor(std::optional<QColor> color)
{
    // Remembered for ghosts made later; one already on screen keeps its colour. Passing no colour
    // clears fill and border alike and leaves new ghosts with their own.
    m_labelColor = color;
    label->setLayerBackgroundColor(color ? std::optional<QColor>(alpha(*color, 0.5))
                                         : std::nullopt);
    setLayerBorderColor(color);
}

void ZYLDragView::mousePressEvent(QMouseEvent *event)
{
    // Accepting the press makes this view the receiver of the moves and the release; an ignored
    // press would pass to the parent.
    event->accept();
}

ZYLSubDragView *ZYLDragView::makeGhost(bool pair)
{
    auto *ghost = new ZYLSubDragView();
    if (pair) {
        ghost->setupDouble();
        // A pair is an odd number and the even one after it, so dragging 7 or 8 gives 7 over 8.
        // The partner's text comes from titleText and its route from actRowIndex, so the two have
        // to agree on odd and even.
        const int n = titleText.toInt();
        if (n % 2 != 0) {
            ghost->toplabel->setStringValue(label->stringValue());
            ghost->botlabel->setStringValue(QString::number(n + 1));
            ghost->toplabel->actRowIndex = actRowIndex;
            ghost->botlabel->actRowIndex = actRowIndex + 1;
        } else {
            ghost->toplabel->setStringValue(QString::number(n - 1));
            ghost->botlabel->setStringValue(label->stringValue());
            ghost->toplabel->actRowIndex = actRowIndex - 1;
            ghost->botlabel->actRowIndex = actRowIndex;
        }
    } else {
        ghost->setupSingle();
        ghost->toplabel->actRowIndex = actRowIndex;
        ghost->toplabel->setStringValue(label->stringValue());
    }
    if (m_labelColor)
        ghost->setLabelColor(m_labelColor);
    // As a child of the window the ghost can leave this view's bounds; setParent hides a widget,
    // hence show. When this view is itself the window, the ghost stays without a parent and is not
    // shown.
    if (QWidget *content = window(); content != this) {
        ghost->setParent(content);
        ghost->show();
        ghost->raise();
    }
    return ghost;
}

void ZYLDragView::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
    if (!(event->buttons() & Qt::LeftButton))
        return;
    if (QRectF(rect()).contains(event->position()) && !isDraging)
        return; // a drag starts only once the pointer has left the label
    if (!isDraging) {
        // The mode is decided once: toggling the link during the drag changes nothing.
        m_pairDrag = linkedBtn && linkedBtn->isChecked();
        isDraging = true;
        if (m_pairDrag)
            dragTwoView = makeGhost(true);
        else
            dragOneView = makeGhost(false);
    }
    ZYLSubDragView *ghost = m_pairDrag ? dragTwoView.data() : dragOneView.data();
    if (!ghost)
        return;
    QWidget *content = window() != this ? window() : nullptr;
    // The ghost's position counts in its parent, the window, so the pointer is mapped there first.
    const QPointF p = content ? mapTo(content, event->position()) : event->position();
    const qreal height = content ? content->height() : 0;
    qreal dy = kSingleOffsetY;
    if (m_pairDrag)
        dy = titleText.toInt() % 2 != 0 ? kPairOddOffsetY : kPairEvenOffsetY;
    // The pointer's place and the ghost's corner are taken with the upward y axis.
    const QPointF upwardPointer = ui::fromBottomLeft(p, height);
    // With the pointer at (200, 500) upward, the lower-left corner is (191, 491), or (191, 470)
    // for a pair dragged by its odd, upper channel.
    const QRectF upward(upwardPointer.x() - kGhostOffsetX, upwardPointer.y() + dy, ghost->width(),
                        ghost->height());
    // move takes the top-left corner, so the whole rectangle is turned back, its height included.
    ghost->move(ui::fromBottomLeft(upward, height).topLeft().toPoint());
}

void ZYLDragView::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    isDraging = false;
    // A click that never left the label made no ghost, so there is nothing to drop.
    if (!dragOneView && !dragTwoView)
        return;
    // Each drop removes its ghost, whatever it hits.
    if (m_pairDrag)
        dropPair();
    else
        dropSingle();
}

void ZYLDragView::hideEvent(QHideEvent *)
{
    // Hidden during a drag, the view gets no release: end the drag without a drop.
    isDraging = false;
    removeGhosts();
}

void ZYLDragView::removeGhosts()
{
    for (ZYLSubDragView *ghost : {dragOneView.data(), dragTwoView.data()}) {
        if (!ghost)
            continue;
        // Not in an event of its own: it can go at once.
        delete ghost;
    }
    dragOneView = nullptr;
    dragTwoView = nullptr;
}

void ZYLDragView::dropSingle()
{
    ZYLSubDragView *ghost = dragOneView;
    const auto &cells = ZYLShareHelper::shared().channelViewArray;
    if (ghost && cells) {
        for (int i = 0; i < cells->size(); ++i) {
            QWidget *cell = cells->at(i);
            if (!RouteLabels::isInsideDropZone(cell, ghost, false, ghost->parentWidget()))
                continue;
            // Cells are listed in destination order from 1, so index 4 is destination 5.
            const int d = i + 1;
            const qint64 s = ghost->toplabel->actRowIndex;
            // A source already routed to this cell is not added twice; the search still ends at
            // this cell.
            if (!RouteLabels::findSource(cell, int(s))) {
                console::print(QStringLiteral("actRowIndex = %1  actColIndex = %2").arg(s).arg(d));
                RouteLabels::addRouteLabel(cell, ghost->toplabel, d);
            }
            break;
        }
    }
    // Comes last, because the route label is added from the ghost's own label.
    removeGhosts();
}

void ZYLDragView::dropPair()
{
    ZYLSubDragView *ghost = dragTwoView;
    const auto &columns = ZYLShareHelper::shared().detiNationViewArray;
    if (ghost && columns) {
        for (int k = 0; k < columns->size(); ++k) {
            ZYLDestinationView *column = columns->at(k);
            if (!RouteLabels::isInsideDropZone(column, ghost, true, ghost->parentWidget()))
                continue;
            const qint64 top = ghost->toplabel->actRowIndex;
            // The halves are checked separately, so when the upper source is already routed the
            // lower one can still be added. Column k covers destinations 2k + 1 and 2k + 2: index
            // 2 gives 5 and 6.
            if (!RouteLabels::findSource(column->channelTop, int(top))) {
                console::print(QStringLiteral("actTopRowIndex = %1  actTopColIndex = %2")
                                   .arg(top)
                                   .arg(2 * k + 1));
                RouteLabels::addRouteLabel(column->channelTop, ghost->toplabel, 2 * k + 1);
            }
            const qint64 bot = ghost->botlabel->actRowIndex;
            if (!RouteLabels::findSource(column->channelBot, int(bot))) {
                console::print(QStringLiteral("actBotRowIndex = %1  actBotColIndex = %2")
                                   .arg(bot)
                                   .arg(2 * k + 2));
                RouteLabels::addRouteLabel(column->channelBot, ghost->botlabel, 2 * k + 2);
            }
            break;
        }
    }
    removeGhosts();
}
