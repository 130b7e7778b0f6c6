#pragma once

#include <QObject>
#include <QRect>
#include <QSize>

#include <functional>

class QWidget;

/** Keeps a child widget placed relative to its parent, the way a set of layout
    constraints would: `place` is given the parent's size and returns the child's
    geometry; it runs at once and again whenever the parent is resized.
    Main thread. The anchor lives as long as the child. */
class Anchor : public QObject {
    Q_OBJECT
public:
    using Placement = std::function<QRect(const QSize &parentSize)>;

    /** Places `child` inside its current parent with `place`. Returns the anchor (owned by
        the child), or null when the child has no parent. */
    static Anchor *follow(QWidget *child, Placement place);

    /** Places the child again (after a change `place` depends on). */
    void apply();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Anchor(QWidget *child, Placement place);
    QWidget *m_child;
    Placement m_place;
};
