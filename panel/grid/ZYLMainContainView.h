#pragma once

#include <QWidget>

class KZLabel;
struct Notification;

/** The root view of the grid layout, the live content of the mixer window. It keeps the
    routing labels of the destination drop cells in step with the saved routing matrix and
    with the routing grids' clicks. Main thread. */
class ZYLMainContainView : public QWidget {
    Q_OBJECT
public:
    /** Observes "gridViewBtnIsOnName". Main thread. */
    explicit ZYLMainContainView(QWidget *parent = nullptr);

    /** A new routing label for source index `sourceIndex` (0 to 13) and destination index
        `destinationIndex` (0 to 11) at position `position` of `cell`, with its actions; the
        hardware flag picks the look of an interface input. The caller adds it to the cell.
        Main thread. */
    static KZLabel *makeRouteLabel(int sourceIndex, int destinationIndex, bool hardware,
                                   int position, QWidget *cell);

    /** Adds a routing label to the drop cells for every route of the saved matrix. Callers
        run it on empty cells. Main thread. */
    void recoverLastBuildUI();

    /** A grid cell was switched on: adds the route's label to the destination's drop cell.
        The object must be the routing dictionary; anything else is ignored. Main thread. */
    void gridViewBtnIsOn(const Notification &notification);
};
