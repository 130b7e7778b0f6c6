/*
 * Recomputes a child widget's geometry from its parent's size, once at the start and then on each
 * resize event that an event filter sees on the parent.
 */
#include "platform/ui/Anchor.h"

#include <QEvent>
#include <QWidget>

Anchor *Anchor::follow(QWidget *child, Placement place)
{
    if (!child || !child->parentWidget())
        return nullptr;
    auto *anchor = new Anchor(child, std::move(place));
    child->parentWidget()->installEventFilter(anchor);
    anchor->apply();
    return anchor;
}

Anchor::Anchor(QWidget *child, Placement place)
    : QObject(child), m_child(child), m_place(std::move(place))
{
}

void Anchor::apply()
{
    if (QWidget *parent = m_child->parentWidget())
        m_child->setGeometry(m_place(parent->size()));
}

bool Anchor::eventFilter(QObject *watched, QEvent *event)
{
    // The parent is looked up afresh, so after reparenting a resize of the former parent is
    // ignored.
    if (event->type() == QEvent::Resize && watched == m_child->parentWidget())
        apply();
    return QObject::eventFilter(watched, event);
}
