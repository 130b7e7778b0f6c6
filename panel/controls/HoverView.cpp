/*
 * Passes enter and leave events to the observer through report(), which drops them while the
 * application is inactive.
 */
#include "panel/controls/HoverView.h"

#include "panel/controls/HoverTracking.h"

HoverView::HoverView(QWidget *parent) : LayerView(parent)
{
    HoverTracking::resetTrackingAreas(this);
}

void HoverView::enterEvent(QEnterEvent *)
{
    report(MouseMoveEvent::entered);
}

void HoverView::leaveEvent(QEvent *)
{
    report(MouseMoveEvent::exited);
}

void HoverView::report(MouseMoveEvent event)
{
    if (!HoverTracking::reportsHover())
        return;
    // Stored first, so the observer can already read it.
    mouseMoveEvent = event;
    if (observer)
        observer(event, this);
}
