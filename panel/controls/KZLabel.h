#pragma once

#include "panel/controls/LMVerticallyCenteredTextFieldCell.h"
#include "panel/controls/LayerView.h"
#include "panel/controls/MouseMoveEvent.h"

#include <QPointer>
#include <QString>

#include <functional>

class ZYLSubDragView;

/** The text label of the mixer window. Besides its text it carries a source and a
    destination index, reports double clicks and hovering, and, when `canDrag` is set, lets
    the user drag a ghost of itself, which it hands to `labelMouseUp` on release so the owner
    can test where it was dropped.

    Every callable is set by the owner and called on the main thread from inside the
    mouse event; setting a value from code never calls one. */
class KZLabel : public LayerView {
    Q_OBJECT
public:
    explicit KZLabel(QWidget *parent = nullptr);
    ~KZLabel() override;

    qint64 actRowIndex = 0;
    qint64 actColIndex = 0;
    std::function<void(KZLabel *)> labelDoubleClick;
    std::function<void(ZYLSubDragView *, KZLabel *)> labelMouseUp;
    bool canDrag = false;
    /** A ghost exists and follows the mouse. */
    bool isDraging = false;
    /** The ghost while a drag runs. */
    QPointer<ZYLSubDragView> dragOneView;
    std::function<void(MouseMoveEvent, KZLabel *)> observer;
    MouseMoveEvent mouseMoveEvent = MouseMoveEvent::exited;

    QString stringValue() const { return m_text; }
    void setStringValue(const QString &text);

    QColor textColor() const { return m_textColor; }
    void setTextColor(const QColor &color);

    /** Horizontal alignment of the text (it is always centred vertically). */
    Qt::Alignment alignment() const { return m_alignment; }
    void setAlignment(Qt::Alignment alignment);

    /** The field's own background colour; also put on the layer when there is one. */
    std::optional<QColor> backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(std::optional<QColor> color);

    /** Stops reporting double clicks (a host that wants them for itself). */
    void removeDoubleClickRecognizer() { m_doubleClickEnabled = false; }

    LMVerticallyCenteredTextFieldCell &cell() { return m_cell; }
    /** Where the text is drawn inside the label. */
    QRectF textRect() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    bool event(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void reportHover(MouseMoveEvent event);
    // Moves arrive through event(): the name mouseMoveEvent is the hover field's.
    void mouseDragged(QMouseEvent *event);

    QString m_text;
    QColor m_textColor = Qt::black;
    Qt::Alignment m_alignment = Qt::AlignLeft;
    std::optional<QColor> m_backgroundColor;
    bool m_doubleClickEnabled = true;
    LMVerticallyCenteredTextFieldCell m_cell;
};
