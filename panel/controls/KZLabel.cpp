/*
 * Draws one line of text over an optional backing layer and turns mouse input into calls to the
 * owner's callables. While canDrag is set, event() diverts moves to mouseDragged(), which creates
 * a single ghost once the pointer leaves the label and then keeps repositioning it.
 * mouseReleaseEvent() offers that ghost to labelMouseUp and then disposes of it. Hovering takes a
 * separate path, through reportHover(), to observer.
 */
#include "panel/controls/KZLabel.h"

#include "panel/controls/HoverTracking.h"
#include "panel/controls/ZYLSubDragView.h"
#include "platform/ui/EventMapping.h"

#include <QMouseEvent>
#include <QPainter>

namespace {
// Horizontal inset of the text inside the field, as a borderless text field has.
constexpr int kTextInset = 2;
// The ghost sits under the mouse: its corner is this far left of and below the pointer.
constexpr qreal kGhostOffset = 9;
} // namespace

KZLabel::KZLabel(QWidget *parent) : LayerView(parent)
{
    HoverTracking::resetTrackingAreas(this);
}

KZLabel::~KZLabel()
{
    // A ghost parented to the window may already have been destroyed with it; the QPointer is then
    // null and the delete does nothing.
    delete dragOneView.data();
}

void KZLabel::setStringValue(const QString &text)
{
    m_text = text;
    updateGeometry();
    update();
}

void KZLabel::setTextColor(const QColor &color)
{
    m_textColor = color;
    update();
}

void KZLabel::setAlignment(Qt::Alignment alignment)
{
    // Vertical flags are dropped because paintEvent() adds AlignVCenter itself.
    m_alignment = alignment & Qt::AlignHorizontal_Mask;
    update();
}

void KZLabel::setBackgroundColor(std::optional<QColor> color)
{
    m_backgroundColor = color;
    if (wantsLayer())
        setLayerBackgroundColor(color);
    update();
}

QRectF KZLabel::textRect() const
{
    const QRectF platformRect = QRectF(rect()).adjusted(kTextInset, 0, -kTextInset, 0);
    return m_cell.drawingRectForBounds(platformRect, fontMetrics().height());
}

QSize KZLabel::sizeHint() const
{
    const QFontMetrics fm = fontMetrics();
    return QSize(fm.horizontalAdvance(m_text) + 2 * kTextInset, fm.height());
}

void KZLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintLayer(painter);
    painter.setPen(m_textColor);
    painter.setFont(font());
    painter.drawText(textRect(), int(m_alignment | Qt::AlignVCenter) | Qt::TextSingleLine, m_text);
}

void KZLabel::mousePressEvent(QMouseEvent *event)
{
    // Accepting the press makes this label the mouse grabber, so the moves and the release still
    // arrive after the pointer has left it.
    if (canDrag)
        event->accept();
    else
        LayerView::mousePressEvent(event);
}

void KZLabel::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (!m_doubleClickEnabled) {
        LayerView::mouseDoubleClickEvent(event);
        return;
    }
    if (labelDoubleClick)
        labelDoubleClick(this);
}

bool KZLabel::event(QEvent *event)
{
    if (event->type() == QEvent::MouseMove && canDrag) {
        mouseDragged(static_cast<QMouseEvent *>(event));
        return true;
    }
    return LayerView::event(event);
}

void KZLabel::mouseDragged(QMouseEvent *event)
{
    event->accept();
    // Once isDraging is set, coming back inside the label goes on moving the ghost.
    if (rect().contains(event->position().toPoint()) && !isDraging)
        return; // the drag starts only once the mouse leaves the label
    // A label that is itself the top-level window has no content to hold a ghost, so the ghost
    // stays without a parent and is not shown.
    QWidget *content = window() != this ? window() : nullptr;
    if (!dragOneView) {
        auto *ghost = new ZYLSubDragView();
        ghost->setupSingle();
        dragOneView = ghost;
        isDraging = true;
        // setupSingle() has to run first: it gives toplabel the layer without which these setters
        // do nothing. Its default colours are then replaced by this label's own, or by none.
        const ViewLayer *own = layer();
        ghost->toplabel->setLayerBorderColor(own ? own->borderColor : std::nullopt);
        ghost->toplabel->setLayerBackgroundColor(own ? own->backgroundColor : std::nullopt);
        ghost->toplabel->setStringValue(m_text);
        if (content) {
            ghost->setParent(content);
            // setParent() hides a widget, so the ghost has to be shown after it is moved into the
            // window.
            ghost->show();
            ghost->raise();
        }
    }
    // With content 300 high and the pointer at (100, 200), the ghost's lower-left corner is (91,
    // 91) in upward coordinates.
    const QPointF p = content ? mapTo(content, event->position()) : event->position();
    const qreal height = content ? content->height() : 0;
    // The ghost's corner is given with the upward y axis of the window's content.
    const QRectF upward(p.x() - kGhostOffset, height - p.y() - kGhostOffset, dragOneView->width(),
                        dragOneView->height());
    dragOneView->move(ui::fromBottomLeft(upward, height).topLeft().toPoint());
}

void KZLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (!canDrag) {
        LayerView::mouseReleaseEvent(event);
        return;
    }
    isDraging = false;
    if (ZYLSubDragView *ghost = dragOneView) {
        // The callback runs before the ghost is hidden and detached, while its position in the
        // window can still be compared with drop targets.
        if (labelMouseUp)
            labelMouseUp(ghost, this);
        dragOneView = nullptr;
        ghost->hide();
        ghost->setParent(nullptr);
        ghost->deleteLater();
    }
}

void KZLabel::enterEvent(QEnterEvent *)
{
    reportHover(MouseMoveEvent::entered);
}

void KZLabel::leaveEvent(QEvent *)
{
    reportHover(MouseMoveEvent::exited);
}

void KZLabel::reportHover(MouseMoveEvent event)
{
    // While hover reporting is off, mouseMoveEvent keeps its last value as well.
    if (!HoverTracking::reportsHover())
        return;
    mouseMoveEvent = event;
    if (observer)
        observer(event, this);
}
