#pragma once

#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

/** Events sent straight to a control, the way the window system would deliver them. */
namespace ControlEvents {

/** A vertical wheel event of `notches` (one notch = angle delta 120). */
inline void wheel(QWidget *w, double notches, QPointF pos = {5, 5})
{
    QWheelEvent e(pos, w->mapToGlobal(pos), QPoint(), QPoint(0, qRound(notches * 120)),
                  Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

inline void mouse(QWidget *w, QEvent::Type type, QPointF pos,
                  Qt::MouseButton button = Qt::LeftButton)
{
    const Qt::MouseButtons held =
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
    QMouseEvent e(type, pos, w->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : button,
                  held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

inline void drag(QWidget *w, QPointF pos)
{
    mouse(w, QEvent::MouseMove, pos);
}

/** Shows the control's window and makes it active: hovering is reported only while the
    application is active. */
inline bool activate(QWidget *w)
{
    w->window()->show();
    w->window()->activateWindow();
    return QTest::qWaitForWindowActive(w->window());
}

inline void enter(QWidget *w)
{
    const QPointF pos(1, 1);
    QEnterEvent e(pos, pos, w->mapToGlobal(pos));
    QApplication::sendEvent(w, &e);
}

inline void leave(QWidget *w)
{
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}

} // namespace ControlEvents
