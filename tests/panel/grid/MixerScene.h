#pragma once

#include "GridFixture.h"
#include "panel/controls/HoverView.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/ZYLSubDragView.h"
#include "panel/grid/ZYLBMidView.h"
#include "panel/grid/ZYLDestinationView.h"
#include "panel/grid/ZYLDragView.h"
#include "panel/grid/ZYLGridView.h"
#include "panel/grid/ZYLMainContainView.h"
#include "panel/grid/ZYLTMidView.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QTest>

/** The mixer window as far as routing goes: the root view with both middle panels where
    the root view places them (945 by 750), a drag source and a link toggle of a strip.
    Mouse events go through the window system to the real widgets. */
struct MixerScene {
    ZYLMainContainView root;
    ZYLTMidView *top = nullptr;
    ZYLBMidView *bottom = nullptr;
    ZYLDragView *source = nullptr;
    QCheckBox *link = nullptr;

    MixerScene()
    {
        root.resize(945, 750);
        top = root.findChild<ZYLTMidView *>();
        bottom = root.findChild<ZYLBMidView *>();
        if (!top) {
            // The middle panels where the root view puts them: 3 right of the 345-wide input
            // panel, upper row from 10 below the top, lower row 4 below it.
            const int h = 750 / 2 - 28;
            top = new ZYLTMidView(&root);
            top->setGeometry(351, 10, 243, h);
            bottom = new ZYLBMidView(&root);
            bottom->setGeometry(351, 10 + h + 4, 243, h);
        }
        link = new QCheckBox(&root);
        link->setGeometry(100, 700, 20, 20);
        source = new ZYLDragView(&root);
        source->setGeometry(60, 650, 17, 17);
        source->linkedBtn = link;
        source->raise();
        root.show();
        if (!QTest::qWaitForWindowExposed(&root))
            qWarning("the mixer window was not exposed");
    }

    /** Makes the drag source stand for source `row`, showing pair number `title`. */
    void setSource(int row, int title, std::optional<QColor> color = std::nullopt)
    {
        source->actRowIndex = row;
        source->titleText = QString::number(title);
        source->label->setStringValue(QString::number(title));
        source->setLabelColor(color);
    }

    /** The drop cell of destination d. */
    static HoverView *cell(int d) { return qobject_cast<HoverView *>(RouteLabels::dropCell(d)); }

    /** A point of `w` in the drag source's coordinates. */
    QPoint inSource(QWidget *w, QPoint p) const
    {
        return source->mapFrom(&root, w->mapTo(&root, p));
    }

    /** Presses on the drag source, drags out of it and on to `to` (source coordinates), and
        releases there. */
    void dragSourceTo(QPoint to)
    {
        QTest::mousePress(source, Qt::LeftButton, {}, QPoint(8, 8));
        QTest::mouseMove(source, QPoint(8, -40));
        QTest::mouseMove(source, to);
        QTest::mouseRelease(source, Qt::LeftButton, {}, to);
    }

    /** Ghosts on screen in the window. */
    int ghostsShown() const
    {
        int n = 0;
        for (ZYLSubDragView *g : root.findChildren<ZYLSubDragView *>())
            n += g->isVisible() ? 1 : 0;
        return n;
    }

    ~MixerScene()
    {
        root.hide();
        resetSharedState();
    }
};
