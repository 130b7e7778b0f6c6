/*
 * Builds a small drag ghost from one or two coloured labels. Both labels exist from construction
 * but have no parent until setupSingle() or setupDouble() places them and gives them a layer. A
 * label can move to another parent during a drop, so the destructor decides what to delete from
 * QPointer copies and the current parent.
 */
#include "panel/controls/ZYLSubDragView.h"

#include "panel/controls/KZLabel.h"
#include "platform/ui/EventMapping.h"

namespace {
constexpr int kSide = 17;
constexpr int kDoubleHeight = 41;
constexpr int kUpperLabelY = 24;
} // namespace

ZYLSubDragView::ZYLSubDragView(QWidget *parent)
    : QWidget(parent), toplabel(new KZLabel()), botlabel(new KZLabel()), m_top(toplabel),
      m_bottom(botlabel)
{
    // Lets the widgets beneath receive the mouse events, although the ghost sits near the pointer.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

ZYLSubDragView::~ZYLSubDragView()
{
    // Labels that were never set up have no parent yet and are ours to delete; a label that
    // was dropped into a drop cell belongs to the cell now, and may be gone already.
    for (const QPointer<KZLabel> &label : {m_top, m_bottom}) {
        // A label still parented here is left to QWidget's destructor, which deletes children.
        if (label && !label->parent())
            delete label.data();
    }
}

void ZYLSubDragView::setupSingle()
{
    // The size must be set before setupLabel(), which uses height() to convert the upward frame.
    resize(kSide, kSide);
    setupLabel(toplabel, QRectF(0, 0, kSide, kSide));
}

void ZYLSubDragView::setupDouble()
{
    resize(kSide, kDoubleHeight);
    // 24 + 17 reaches the full height of 41, so toplabel touches the upper edge, with a gap of 7
    // above botlabel.
    setupLabel(toplabel, QRectF(0, kUpperLabelY, kSide, kSide));
    setupLabel(botlabel, QRectF(0, 0, kSide, kSide));
}

void ZYLSubDragView::setupLabel(KZLabel *label, const QRectF &upwardFrame)
{
    label->setParent(this);
    label->setGeometry(ui::fromBottomLeft(upwardFrame, height()).toRect());
    // Has to precede the layer setters below, which do nothing without a layer.
    label->setWantsLayer(true);
    label->setLayerBorderColor(ghostGreen());
    QColor fill = ghostGreen();
    fill.setAlphaF(0.5);
    label->setLayerBackgroundColor(fill);
    label->setFont(ui::systemFont(10));
    label->setTextColor(Qt::white);
    label->setAlignment(Qt::AlignHCenter);
    label->setLayerBorderWidth(1.0);
    label->show();
}

void ZYLSubDragView::setLabelColor(std::optional<QColor> color)
{
    m_labelColor = color;
    for (KZLabel *label : {toplabel, botlabel}) {
        // A label not yet set up is skipped here, and setupLabel() later gives it ghostGreen()
        // whatever m_labelColor holds.
        if (!label->wantsLayer())
            continue;
        if (color) {
            QColor fill = *color;
            // The alpha of the given colour is not used: the fill is half transparent and the
            // border opaque.
            fill.setAlphaF(0.5);
            QColor border = *color;
            border.setAlphaF(1.0);
            label->setLayerBackgroundColor(fill);
            label->setLayerBorderColor(border);
        } else {
            label->setLayerBackgroundColor(std::nullopt);
            label->setLayerBorderColor(std::nullopt);
        }
    }
}
