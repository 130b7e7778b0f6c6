/*
 * Holds the shared hover rule as a widget attribute and a test of the application's state.
 */
#include "panel/controls/HoverTracking.h"

#include <QGuiApplication>
#include <QWidget>

namespace HoverTracking {

void resetTrackingAreas(QWidget *view)
{
    view->setAttribute(Qt::WA_Hover, true);
}

bool reportsHover()
{
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

} // namespace HoverTracking
