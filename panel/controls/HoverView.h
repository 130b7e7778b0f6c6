#pragma once

#include "panel/controls/LayerView.h"
#include "panel/controls/MouseMoveEvent.h"

#include <functional>
#include <optional>

/** A plain cell view that reports the mouse entering and leaving it to `observer`
    (set by the owner, called on the main thread inside the event). */
class HoverView : public LayerView {
    Q_OBJECT
public:
    explicit HoverView(QWidget *parent = nullptr);

    qint64 actColIndex = 0;
    /** A colour the owner keeps while the cell is highlighted. */
    std::optional<QColor> tempColor;
    std::function<void(MouseMoveEvent, HoverView *)> observer;
    MouseMoveEvent mouseMoveEvent = MouseMoveEvent::exited;

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void report(MouseMoveEvent event);
};
