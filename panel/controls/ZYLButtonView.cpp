/*
 * Draws a checkable title box over a coloured layer and keeps that colour in step with the toggle.
 * A click goes from the inner toggle to buttonClick(), which recolours the view and informs
 * selectHandler. setState() changes the same toggle from code without reaching the handler,
 * because only the clicked signal is connected. Hovering recolours the view only while the toggle
 * is unchecked.
 */
#include "panel/controls/ZYLButtonView.h"

#include "panel/controls/HoverTracking.h"
#include "panel/controls/NSColor.h"
#include "platform/ui/Anchor.h"
#include "platform/ui/EventMapping.h"

#include <QAbstractButton>
#include <QPainter>

namespace {

// The inner toggle: a 1-point border around its title, no fill of its own.
class TitledToggle : public QAbstractButton {
public:
    explicit TitledToggle(QWidget *parent) : QAbstractButton(parent)
    {
        setCheckable(true);
        setFont(ui::systemFont(10));
    }

    QColor titleColor = labelTextColor();

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(QPen(buttonBorderColor(), 1.0));
        // Moving in by half the pen width keeps the whole stroke inside the widget.
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        painter.setPen(titleColor);
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

ZYLButtonView::ZYLButtonView(QWidget *parent) : LayerView(parent), button(new TitledToggle(this))
{
    button->setChecked(false);
    connect(button, &QAbstractButton::clicked, this, &ZYLButtonView::buttonClick);
    Anchor::follow(button, [](const QSize &size) { return QRect(QPoint(0, 0), size); });
    // The layer has to exist before it is coloured, since the setter ignores a view without one.
    setWantsLayer(true);
    setLayerBackgroundColor(offColor());
    HoverTracking::resetTrackingAreas(this);
}

QColor ZYLButtonView::onColor()
{
    QColor c(Qt::red);
    c.setAlphaF(0.6);
    return c;
}

QColor ZYLButtonView::hoverColor()
{
    QColor c(230, 150, 162);
    c.setAlphaF(0.7);
    return c;
}

void ZYLButtonView::setTitleText(const QString &text)
{
    m_titleText = text;
    // The cast holds because the constructor puts a TitledToggle in button and the pointer is
    // const.
    static_cast<TitledToggle *>(button)->titleColor = labelTextColor();
    button->setText(text);
    button->update();
}

void ZYLButtonView::setState(std::optional<ButtonState> state)
{
    m_state = state;
    if (state)
        button->setChecked(*state == ButtonState::on);
    // Reads the toggle rather than the argument, so an absent state gives the colour of whatever
    // the toggle shows now.
    setLayerBackgroundColor(button->isChecked() ? onColor() : offColor());
}

void ZYLButtonView::buttonClick(bool on)
{
    // After a click that switches off, the mouse is normally still over the view, hence the hover
    // tint instead of offColor().
    if (wantsLayer())
        setLayerBackgroundColor(on ? onColor() : hoverColor());
    if (selectHandler)
        selectHandler(on);
}

void ZYLButtonView::applyHoverColor(const QColor &color)
{
    if (!button->isChecked() && wantsLayer())
        setLayerBackgroundColor(color);
}

void ZYLButtonView::enterEvent(QEnterEvent *)
{
    if (HoverTracking::reportsHover())
        applyHoverColor(hoverColor());
}

void ZYLButtonView::leaveEvent(QEvent *)
{
    if (HoverTracking::reportsHover())
        applyHoverColor(offColor());
}
