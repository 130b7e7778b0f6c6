/*
 * Paints a button in layers: background, then picture, then title. The setters store a value and
 * ask for a repaint, and paintEvent() chooses the picture from the button's current state through
 * showsAlternate().
 */
#include "panel/strip/StripButton.h"

#include "panel/controls/NSColor.h"

#include <QPainter>

StripButton::StripButton(QWidget *parent) : QAbstractButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

void StripButton::setImage(const QPixmap &image)
{
    m_image = image;
    update();
}

void StripButton::setAlternateImage(const QPixmap &image)
{
    m_alternateImage = image;
    update();
}

void StripButton::setCellBackgroundColor(std::optional<QColor> color)
{
    m_background = color;
    update();
}

bool StripButton::showsAlternate() const
{
    // A checkable button ignores being held down, so its picture changes only when its checked
    // state does.
    return isCheckable() ? isChecked() : isDown();
}

void StripButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (m_background)
        painter.fillRect(rect(), *m_background);
    // Without an alternate image the normal one stays in both states.
    const QPixmap &picture =
        showsAlternate() && !m_alternateImage.isNull() ? m_alternateImage : m_image;
    if (!picture.isNull()) {
        // Fitted and centred: never stretched out of its proportions.
        const QSizeF own = picture.deviceIndependentSize();
        const QSizeF fitted = own.scaled(QSizeF(size()), Qt::KeepAspectRatio);
        // A picture that already fits keeps its own size and is not enlarged. One of 40 by 20 in a
        // 20 by 20 button shrinks to 20 by 10, placed 5 from the top.
        const QSizeF drawn = own.width() <= width() && own.height() <= height() ? own : fitted;
        const QRectF box(QPointF((width() - drawn.width()) / 2, (height() - drawn.height()) / 2),
                         drawn);
        painter.drawPixmap(box, picture, QRectF(picture.rect()));
    }
    if (!text().isEmpty()) {
        painter.setFont(font());
        painter.setPen(labelTextColor());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
}
