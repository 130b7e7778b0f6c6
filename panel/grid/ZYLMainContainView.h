#pragma once

#include <QList>
#include <QRect>
#include <QWidget>

class KZLabel;
class QTimer;
class ZYLBLView;
class ZYLBRView;
class ZYLBottomView;
class ZYLHardwareOutView;
class ZYLMicINView;
struct Notification;

/** The root view of the grid layout, the live content of the mixer window (945 by 750): the
    hardware input and output panels above, the software playback and loopback panels below,
    the two middle panels with the routing between them and the status bar along the bottom.

    Its 0.1 s tick, never stopped, reads the interface's OTG link and four switch states into
    the status bar and the shared state, and copies the level of every capture engine and
    output mixer into the 26 meters. It keeps the routing labels of the destination drop cells
    in step with the saved routing matrix and with the routing grids' clicks, applies imported
    settings to the device, the audio engine and the panels ("entranceFileSuccesName"), and
    puts the gains the layout keeps back on every output mixer that starts.

    Use: create it once with the window as parent (or none) and make it the window's content;
    the window holds it at 945 by 750. Everything it needs comes from the shared state, which
    may be filled before or after. Main thread. */
class ZYLMainContainView : public QWidget {
    Q_OBJECT
public:
    /** Builds the seven panels, starts the tick and observes "gridViewBtnIsOnName" and
        "entranceFileSuccesName". Main thread. */
    explicit ZYLMainContainView(QWidget *parent = nullptr);
    ~ZYLMainContainView() override;

    /** The 0.1 s tick. */
    QTimer *const timer;
    ZYLMicINView *const micInView;
    ZYLHardwareOutView *const outputView;
    ZYLBLView *const botL;
    ZYLBRView *const botR;
    ZYLBottomView *const bottomVew;

    /** One tick: queues the five switch reads and copies the levels into the meters. */
    void timerFired();
    /** Makes the device, the output mixers and the panels follow imported settings. */
    void entranceFileSucces();

    /** Where the panels lie in a container of `size`, as (x, y, width, height) in order:
        micInView, outputView, top middle, botL, botR, bottom middle, bottomVew. Pure. */
    static QList<QRect> panelGeometry(const QSize &size);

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

private:
    void setupUI();
    void showLevels();
};
