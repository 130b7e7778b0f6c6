#pragma once

class QWidget;

/** The one hover rule every hovering control follows: a control reports the mouse
    entering and leaving its whole visible area, and only while this application is the
    active one. Qt keeps the area in step with the widget's geometry and visibility, so
    there is never more than one. Main thread. */
namespace HoverTracking {

/** Makes `view` receive enter and leave events for its visible area. */
void resetTrackingAreas(QWidget *view);

/** Whether an enter or leave event is to be reported now (the application is active). */
bool reportsHover();

} // namespace HoverTracking
