/*
 * Drives the whole routing gesture with synthetic mouse events: a press on a label, a move out of
 * it that creates a ghost, and a release that is tested against the drop cells. A hit leads to a
 * label in the cell, a higher count for the source, posted notifications and a route call, and
 * removing a label undoes these. Most tests build a scene, attach a recorder for route calls and a
 * spy for notifications, act, and compare all of these results. Recorders and spies hear only what
 * happens after they are created, so where they stand among the set-up steps matters.
 */
#include "MixerScene.h"
#include "panel/controls/GridTags.h"
#include "panel/controls/HoverButton.h"
#include "panel/device/K7Notifications.h"
#include "platform/ui/EventMapping.h"

#include <QPushButton>
#include <QTest>

namespace {

// Passed to the spy's names() so that comparisons of posting order see just these six names and
// not the other posts a scene makes.
const QStringList kRouting = {
    K7Notification::dropZoneAddDragName,      K7Notification::dropZoneRemoveDragName,
    K7Notification::indexQuoteAdditionName,   K7Notification::indexQuoteSubtractionName,
    K7Notification::mouseEnteredChannelLabel, K7Notification::mouseExitedChannelLabel};

// Takes a source counted from 1, while the array counts from 0. The number is how many labels the
// source has over all cells.
int quote(int source)
{
    return ZYLShareHelper::shared().indexQuoteArray[source - 1];
}

/** The texts of a cell's labels, left to right, with their x. */
QStringList row(int d)
{
    QStringList out;
    for (KZLabel *l : RouteLabels::labelsIn(MixerScene::cell(d)))
        out.append(QStringLiteral("%1@%2").arg(l->stringValue()).arg(l->x()));
    return out;
}

// The row is the source and the column the destination, both from 1. Null means that the grid has
// no such cell; callers use the result directly, so ask only for cells that exist.
HoverButton *gridCell(ZYLGridView *grid, int row, int col)
{
    for (HoverButton *b : grid->buttonArray) {
        if (GridTags::gridRow(b) == row && GridTags::gridCol(b) == col)
            return b;
    }
    return nullptr;
}

} // namespace

/** Routing by dragging a strip's channel label onto the destinations, and the routing
    labels' own double-click, drag-off and hover, with real mouse events. */
class DragAndDropTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8());
        resetSharedState();
    }
    // Qt Test runs this before each test function and each data row, so labels' counts and
    // registered cells do not carry over from one to the next.
    void init() { resetSharedState(); }

    // The zone is 190 by 20 and a single ghost 17 by 17, with 5 points of slack on each side,
    // limits included. The left edge may thus lie from -5 to 190 + 5 - 17 = 178 and the lower edge
    // from -5 to 20 + 5 - 17 = 8. A pair ghost is 41 high: from -5 it reaches 36, past the upper
    // limit of 25.
    void hitTestTable_data()
    {
        QTest::addColumn<QPointF>("origin"); // the ghost's lower-left corner, y upward
        QTest::addColumn<bool>("pair");
        QTest::addColumn<bool>("hits");
        QTest::newRow("lowest left corner") << QPointF(-5, -5) << false << true;
        QTest::newRow("highest right corner") << QPointF(178, 8) << false << true;
        QTest::newRow("inside") << QPointF(50, 1) << false << true;
        QTest::newRow("half a point too far left") << QPointF(-5.5, 0) << false << false;
        QTest::newRow("half a point too far right") << QPointF(178.5, 0) << false << false;
        QTest::newRow("too low") << QPointF(0, -5.5) << false << false;
        QTest::newRow("too high") << QPointF(0, 8.5) << false << false;
        QTest::newRow("pair ghost is too tall for a cell") << QPointF(0, -5) << true << false;
    }

    void hitTestTable()
    {
        QFETCH(QPointF, origin);
        QFETCH(bool, pair);
        QFETCH(bool, hits);
        const QRectF zone(0, 0, 190, 20);
        const qreal h = pair ? RouteLabels::kPairGhostHeight : RouteLabels::kSingleGhostHeight;
        // The table counts y upward and widgets count it downward, so the rectangle is flipped
        // within the zone: a lower edge at -5 with height 17 gives a top of 20 + 5 - 17 = 8.
        const QRectF ghost = ui::fromBottomLeft(QRectF(origin, QSizeF(17, h)), zone.height());
        QCOMPARE(RouteLabels::ghostHitsZone(zone, ghost), hits);

        // The same through real widgets: a 190 by 20 cell and a ghost in its window.
        QWidget window;
        window.resize(400, 200);
        auto *cell = new HoverView(&window);
        cell->setGeometry(100, 60, 190, 20);
        auto *g = new ZYLSubDragView(&window);
        g->setGeometry(QRect(QPoint(100, 60) + ghost.topLeft().toPoint(), QSize(17, int(h))));
        // Widgets sit on whole points, so toPoint() has rounded the half-point rows to another
        // position. Those rows are checked only by the rectangle test above.
        if (origin.x() == qRound(origin.x()) && origin.y() == qRound(origin.y()))
            QCOMPARE(RouteLabels::isInsideDropZone(cell, g, pair, &window), hits);
        cell->hide(); // a hidden cell takes nothing
        // The window was never shown, yet the cell could be hit before this, so what counts is
        // whether the cell is hidden within its window.
        QVERIFY(!RouteLabels::isInsideDropZone(cell, g, pair, &window));
    }

    // Follows one drop through everything it changes: the label and its look, the order of the
    // posts, the route call, the source's count, the ghost's removal and the matching button in
    // the hardware grid. It then repeats the drop to show that a source already in the cell is
    // ignored.
    void singleDropRoutesTheSource()
    {
        MixerScene scene;
        RouteRecorder routes;
        NotificationSpy spy;
        scene.setSource(1, 1, kMaroon); // "Mic In 1-2", first label
        HoverView *three = MixerScene::cell(3);
        // The widget that was pressed keeps receiving the moves and the release, so the target
        // point has to be given in the source label's coordinates, even though it lies over
        // another widget.
        scene.dragSourceTo(scene.inSource(three, three->rect().center()));

        const QList<KZLabel *> labels = RouteLabels::labelsIn(three);
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels[0]->stringValue(), QStringLiteral("1"));
        QCOMPARE(labels[0]->geometry(), QRect(0, 1, 18, 18));
        QCOMPARE(labels[0]->layer()->backgroundColor, half(kMaroon));
        QCOMPARE(labels[0]->layer()->borderColor, kMaroon);
        QCOMPARE(labels[0]->actRowIndex, 1);
        QCOMPARE(labels[0]->actColIndex, 3);
        QVERIFY(labels[0]->canDrag);
        QVERIFY(labels[0]->isVisible());
        QCOMPARE(spy.names(kRouting), QStringList({K7Notification::indexQuoteAdditionName,
                                                   K7Notification::dropZoneAddDragName}));
        QCOMPARE(spy.objects(K7Notification::dropZoneAddDragName).first(), routeObject(1, 3));
        QCOMPARE(spy.objects(K7Notification::indexQuoteAdditionName).first(), QVariant(1));
        // Route calls count from 0: source 1 to destination 3 is recorded as 0, 2. The
        // notification objects above keep counting from 1.
        QCOMPARE(routes.calls, QList<RouteCall>({{0, 2, true}}));
        QCOMPARE(quote(1), 1);
        // The ghost is gone and the label moved out of it survives its deletion.
        QCOMPARE(scene.ghostsShown(), 0);
        // Deferred deletions wait for the event loop, which has not run here. Sending them by hand
        // makes the ghost's deletion happen now, so the next checks see the state after it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(RouteLabels::labelsIn(three).size(), 1);
        QVERIFY(scene.root.findChildren<ZYLSubDragView *>().isEmpty());
        QVERIFY(!scene.source->isDraging);

        // The hardware grid's cell follows; the software grid has no such cell.
        HoverButton *m1o3 = gridCell(scene.top->gridView, 1, 3);
        QVERIFY(m1o3->isChecked());
        QCOMPARE(m1o3->volume, 100.0f);

        // The same source on the same cell again: nothing at all happens.
        spy.clear();
        scene.dragSourceTo(scene.inSource(three, three->rect().center()));
        QCOMPARE(RouteLabels::labelsIn(three).size(), 1);
        QVERIFY(spy.names(kRouting).isEmpty());
        // The recorder was not cleared, so the size of 1 is still the first drop's call.
        QCOMPARE(routes.calls.size(), 1);
        QCOMPARE(quote(1), 1);
        QCOMPARE(scene.ghostsShown(), 0);
    }

    void ghostFollowsThePointer()
    {
        MixerScene scene;
        scene.setSource(9, 3);
        QTest::mousePress(scene.source, Qt::LeftButton, {}, QPoint(8, 8));
        QTest::mouseMove(scene.source, QPoint(10, 10)); // still inside: no drag yet
        QVERIFY(!scene.source->dragOneView && !scene.source->isDraging);
        // Leaving the label's rectangle is what starts the drag. Until then neither the ghost nor
        // the dragging flag exists, so a small movement during a click has no effect.
        QTest::mouseMove(scene.source, QPoint(40, -100));
        QVERIFY(scene.source->dragOneView);
        ZYLSubDragView *ghost = scene.source->dragOneView;
        QCOMPARE(ghost->parentWidget(), &scene.root);
        QCOMPARE(ghost->size(), QSize(17, 17));
        QCOMPARE(ghost->toplabel->stringValue(), QStringLiteral("3"));
        QCOMPARE(ghost->toplabel->actRowIndex, 9);
        // Lower-left corner 9 left of and 9 below the pointer.
        const QPoint p = scene.source->mapTo(&scene.root, QPoint(40, -100));
        // The ghost is a child of the root view, so its position is compared in root coordinates.
        // With a height of 17 and its lower edge 9 below the pointer, its top is 8 above the
        // pointer.
        QCOMPARE(ghost->geometry().left(), p.x() - 9);
        QCOMPARE(ghost->geometry().bottom() + 1, p.y() + 9);
        QCOMPARE(ghost->toplabel->layer()->backgroundColor, half(kGreen));
        QTest::mouseMove(scene.source, QPoint(5, 5)); // back inside: the ghost still follows
        QCOMPARE(ghost->geometry().left(), scene.source->mapTo(&scene.root, QPoint(5, 5)).x() - 9);
        QTest::mouseRelease(scene.source, Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(scene.ghostsShown(), 0);
    }

    // The title's parity tells which half of a pair is dragged: odd is the upper channel, even the
    // lower. Row 2 with title 2 therefore drags sources 1 and 2. Row 9 with title 3 drags sources
    // 9 and 10, which read 3 and 4, onto column 2, that is destinations 5 and 6, recorded from 0
    // as 8, 4 and 9, 5.
    void pairDropRoutesBothSources_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("title");
        QTest::addColumn<int>("column");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QList<RouteCall>>("calls");
        QTest::newRow("second label of Mic In 1-2 on the first column")
            << 2 << 2 << 0 << QStringList({"1", "2"})
            << QList<RouteCall>({{0, 0, true}, {1, 1, true}});
        QTest::newRow("first label of Output 3-4 on the third column")
            << 9 << 3 << 2 << QStringList({"3", "4"})
            << QList<RouteCall>({{8, 4, true}, {9, 5, true}});
    }

    void pairDropRoutesBothSources()
    {
        QFETCH(int, row);
        QFETCH(int, title);
        QFETCH(int, column);
        QFETCH(QStringList, texts);
        QFETCH(QList<RouteCall>, calls);
        MixerScene scene;
        RouteRecorder routes;
        // The toggle has to be on before the drag starts, since it is then that the choice between
        // a single and a pair ghost is made.
        scene.link->setChecked(true);
        scene.setSource(row, title);
        ZYLDestinationView *target = ZYLShareHelper::shared().detiNationViewArray->at(column);
        // The pointer over the cell of the dragged channel keeps the pair inside the column.
        HoverView *under = title % 2 ? target->channelTop : target->channelBot;
        const QPoint to = scene.inSource(under, under->rect().center());
        QTest::mousePress(scene.source, Qt::LeftButton, {}, QPoint(8, 8));
        // This first move only takes the pointer out of the source so that the pair ghost exists
        // before it is moved over the column.
        QTest::mouseMove(scene.source, QPoint(8, -40));
        QTest::mouseMove(scene.source, to);
        ZYLSubDragView *ghost = scene.source->dragTwoView;
        QVERIFY(ghost);
        QVERIFY(!scene.source->dragOneView);
        QCOMPARE(ghost->size(), QSize(17, 41));
        QCOMPARE(ghost->toplabel->stringValue(), texts[0]);
        QCOMPARE(ghost->botlabel->stringValue(), texts[1]);
        // The pointer is over the ghost's label of the dragged channel.
        KZLabel *dragged = title % 2 ? ghost->toplabel : ghost->botlabel;
        QVERIFY(dragged->rect().contains(
            dragged->mapFrom(&scene.root, scene.source->mapTo(&scene.root, to))));
        QTest::mouseRelease(scene.source, Qt::LeftButton, {}, to);

        QCOMPARE(routes.calls, calls);
        // Columns count from 0 and hold two destinations each, so column 2 starts at 2 * 2 + 1 =
        // 5. The upper source is the dragged row itself for an odd title and the row before it for
        // an even one.
        const int first = 2 * column + 1;
        const int upper = title % 2 ? row : row - 1;
        QCOMPARE(RouteLabels::labelsIn(target->channelTop).first()->actRowIndex, upper);
        QCOMPARE(RouteLabels::labelsIn(target->channelBot).first()->actRowIndex, upper + 1);
        QCOMPARE(RouteLabels::labelsIn(target->channelTop).first()->stringValue(), texts[0]);
        QCOMPARE(RouteLabels::labelsIn(target->channelBot).first()->stringValue(), texts[1]);
        QCOMPARE(RouteLabels::labelsIn(target->channelBot).first()->actColIndex, first + 1);
        QCOMPARE(scene.ghostsShown(), 0);

        // Again: both halves are already there, nothing happens; with one half removed only
        // that half is routed.
        routes.calls.clear();
        KZLabel *bot = RouteLabels::labelsIn(target->channelBot).first();
        // Removing the lower label also records a route call that switches the route off. It is
        // cleared next, so that the list holds only what the second drop does.
        QTest::mouseDClick(bot, Qt::LeftButton);
        routes.calls.clear();
        QTest::mousePress(scene.source, Qt::LeftButton, {}, QPoint(8, 8));
        QTest::mouseMove(scene.source, QPoint(8, -40));
        QTest::mouseMove(scene.source, to);
        QTest::mouseRelease(scene.source, Qt::LeftButton, {}, to);
        // The upper cell still has its source and is passed over, so the pair drop yields just the
        // second of the two calls. The halves of a pair are judged separately.
        QCOMPARE(routes.calls, QList<RouteCall>({calls[1]}));
        QCOMPARE(RouteLabels::labelsIn(target->channelTop).size(), 1);
        QCOMPARE(RouteLabels::labelsIn(target->channelBot).size(), 1);
    }

    void releaseOutsideEveryCellRoutesNothing()
    {
        MixerScene scene;
        RouteRecorder routes;
        NotificationSpy spy;
        scene.setSource(4, 4);
        // The point is relative to the source label: 40 points to its left and 300 above it.
        scene.dragSourceTo(QPoint(-40, -300)); // over no drop cell
        QVERIFY(routes.calls.isEmpty());
        QVERIFY(spy.names(kRouting).isEmpty());
        QCOMPARE(scene.ghostsShown(), 0);
        // The drag state has to be cleared after a miss as well as after a hit, or the click that
        // follows could be taken for the end of a drag.
        QVERIFY(!scene.source->dragOneView && !scene.source->isDraging);
        // A later click without dragging does nothing.
        QTest::mouseClick(scene.source, Qt::LeftButton, {}, QPoint(8, 8));
        QVERIFY(routes.calls.isEmpty());
        QCOMPARE(scene.ghostsShown(), 0);
    }

    void dropWithoutRegisteredCellsRoutesNothing()
    {
        // A bare window takes the place of the scene here. After init() the shared state has
        // neither drop cells nor a link toggle, and the drag has to cope with both being absent.
        QWidget window;
        window.resize(300, 300);
        auto *source = new ZYLDragView(&window);
        source->setGeometry(10, 10, 17, 17);
        source->actRowIndex = 1;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        RouteRecorder routes;
        QTest::mousePress(source, Qt::LeftButton, {}, QPoint(8, 8));
        QTest::mouseMove(source, QPoint(100, 100));
        // Without a link toggle a drag is a single drag, from start to release.
        QVERIFY(source->dragOneView && !source->dragTwoView);
        QTest::mouseRelease(source, Qt::LeftButton, {}, QPoint(100, 100));
        QVERIFY(routes.calls.isEmpty());
        // A ghost whose deletion is deferred is still found among the window's children, so either
        // no ghost at all or a hidden one is accepted.
        QVERIFY(window.findChildren<ZYLSubDragView *>().isEmpty() ||
                !window.findChildren<ZYLSubDragView *>().first()->isVisible());
    }

    // The link toggle is read when a drag starts and then kept for that drag. Reading it again on
    // a move could create a second ghost of the other kind, and reading it on release could route
    // a different number of sources than the ghost shows.
    void linkToggledDuringADragKeepsTheModeOfItsStart()
    {
        MixerScene scene;
        RouteRecorder routes;
        scene.link->setChecked(true);
        scene.setSource(1, 1);
        ZYLDestinationView *first = ZYLShareHelper::shared().detiNationViewArray->at(0);
        const QPoint to = scene.inSource(first->channelTop, first->channelTop->rect().center());
        QTest::mousePress(scene.source, Qt::LeftButton, {}, QPoint(8, 8));
        QTest::mouseMove(scene.source, QPoint(8, -40));
        QVERIFY(scene.source->dragTwoView);
        scene.link->setChecked(false); // mid-drag
        QTest::mouseMove(scene.source, to);
        QVERIFY(!scene.source->dragOneView); // no second ghost
        QCOMPARE(scene.ghostsShown(), 1);
        QTest::mouseRelease(scene.source, Qt::LeftButton, {}, to);
        QCOMPARE(scene.ghostsShown(), 0);
        // Both sources of the pair are routed although the toggle was off at the release.
        QCOMPARE(routes.calls, QList<RouteCall>({{0, 0, true}, {1, 1, true}}));

        // The other way round: a single drag stays single.
        routes.calls.clear();
        HoverView *three = MixerScene::cell(3);
        const QPoint to3 = scene.inSource(three, three->rect().center());
        QTest::mousePress(scene.source, Qt::LeftButton, {}, QPoint(8, 8));
        QTest::mouseMove(scene.source, QPoint(8, -40));
        // The single ghost already exists at this point, so switching the toggle on affects only a
        // later drag.
        scene.link->setChecked(true);
        QTest::mouseMove(scene.source, to3);
        QVERIFY(!scene.source->dragTwoView);
        QTest::mouseRelease(scene.source, Qt::LeftButton, {}, to3);
        QCOMPARE(routes.calls, QList<RouteCall>({{0, 2, true}}));
        QCOMPARE(scene.ghostsShown(), 0);
    }

    // A hidden widget may never get the release that normally ends a drag, so hiding the source
    // has to end it: the ghost goes, the flag is cleared and nothing is routed.
    void aDragSourceHiddenMidDragLeavesNoGhost()
    {
        MixerScene scene;
        RouteRecorder routes;
        scene.setSource(1, 1);
        QTest::mousePress(scene.source, Qt::LeftButton, {}, QPoint(8, 8));
        QTest::mouseMove(scene.source, QPoint(8, -40));
        QCOMPARE(scene.ghostsShown(), 1);
        scene.source->hide();
        // Checked straight after hide(), with no pass through the event loop, so the ghost has to
        // disappear within that call.
        QCOMPARE(scene.ghostsShown(), 0);
        QVERIFY(!scene.source->isDraging);
        QVERIFY(routes.calls.isEmpty());
    }

    void dropOnAHiddenColumnRoutesNothing()
    {
        MixerScene scene;
        RouteRecorder routes;
        scene.setSource(1, 1);
        HoverView *three = MixerScene::cell(3);
        // The point is taken while the columns are still shown, so the drop below aims at the
        // place where the cell was before the mode changed.
        const QPoint to = scene.inSource(three, three->rect().center());
        QTest::mouseClick(scene.top->rightBtn, Qt::LeftButton); // matrix mode hides the cells
        // Makes sure that the mode really hid the cell; otherwise the empty result below would not
        // show that hidden cells are passed over.
        QVERIFY(!three->isVisible());
        scene.dragSourceTo(to);
        QVERIFY(routes.calls.isEmpty());
        QVERIFY(RouteLabels::labelsIn(three).isEmpty());
    }

    void doubleClickRemovesTheLabelAndClosesTheGap()
    {
        MixerScene scene;
        RouteRecorder routes;
        // Routed by clicks on the hardware grid, then back to the columns.
        QTest::mouseClick(scene.top->rightBtn, Qt::LeftButton);
        // Each click routes one source to destination 7 and leaves a label in that cell while the
        // columns are hidden, so the labels stand in click order when the columns come back.
        for (int s : {2, 3, 4})
            QTest::mouseClick(gridCell(scene.top->gridView, s, 7), Qt::LeftButton);
        QTest::mouseClick(scene.top->leftBtn, Qt::LeftButton);
        QCOMPARE(routes.calls, QList<RouteCall>({{1, 6, true}, {2, 6, true}, {3, 6, true}}));
        routes.calls.clear();
        QCOMPARE(row(7), QStringList({"2@0", "3@18", "4@36"}));
        QVERIFY(gridCell(scene.top->gridView, 3, 7)->isChecked());
        // Created after the grid clicks, so it holds only the posts of the double-click.
        NotificationSpy spy;
        KZLabel *middle = RouteLabels::labelsIn(MixerScene::cell(7))[1];
        QPointer<KZLabel> watch(middle);
        QTest::mouseDClick(middle, Qt::LeftButton, {}, QPoint(9, 9));
        // Labels keep the 18-point pitch without gaps: with source 3 gone, source 4 moves from 36
        // to 18.
        QCOMPARE(row(7), QStringList({"2@0", "4@18"}));
        // The subtraction is posted because source 3 had only this one label. The hover exit comes
        // before the removal, so listeners can end the hover for a route that is still known to
        // them.
        QCOMPARE(spy.names(kRouting), QStringList({K7Notification::indexQuoteSubtractionName,
                                                   K7Notification::mouseExitedChannelLabel,
                                                   K7Notification::dropZoneRemoveDragName}));
        QCOMPARE(spy.objects(K7Notification::mouseExitedChannelLabel).first(), routeObject(3, 7));
        QCOMPARE(spy.objects(K7Notification::dropZoneRemoveDragName).first(), routeObject(3, 7));
        QCOMPARE(spy.objects(K7Notification::indexQuoteSubtractionName).first(), QVariant(3));
        QCOMPARE(routes.calls, QList<RouteCall>({{2, 6, false}}));
        QVERIFY(!gridCell(scene.top->gridView, 3, 7)->isChecked());
        // Off the screen at once and gone after the event.
        QVERIFY(!watch->isVisible() && !watch->parent());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(watch.isNull());
    }

    // The 5 points of slack around a cell apply to removal as well: a ghost 4 points outside still
    // counts as inside and the label stays, while 6 points outside removes it.
    void draggingALabelOffItsCellRemovesIt_data()
    {
        QTest::addColumn<int>("ghostLeft"); // the ghost's left edge in the cell
        QTest::addColumn<int>("otherCell"); // or the cell it is released over, when not 0
        QTest::addColumn<bool>("kept");
        QTest::newRow("4 points outside") << -4 << 0 << true;
        QTest::newRow("6 points outside") << -6 << 0 << false;
        QTest::newRow("over another cell") << 0 << 4 << false;
    }

    void draggingALabelOffItsCellRemovesIt()
    {
        QFETCH(int, ghostLeft);
        QFETCH(int, otherCell);
        QFETCH(bool, kept);
        MixerScene scene;
        // Posting the grid's notification makes the label directly. The recorder and the spy are
        // created later, so they hold only what the drag causes.
        NotificationCenter::defaultCenter().post(K7Notification::gridViewBtnIsOnName,
                                                 routeObject(5, 3));
        HoverView *three = MixerScene::cell(3);
        KZLabel *label = RouteLabels::labelsIn(three).first();
        QPointer<KZLabel> watch(label);
        RouteRecorder routes;
        NotificationSpy spy;
        // The ghost's corner sits 9 left of and 8 above the pointer (y downward).
        QPoint release =
            otherCell ? MixerScene::cell(otherCell)->rect().center() : QPoint(ghostLeft + 9, 1 + 8);
        QWidget *over = otherCell ? MixerScene::cell(otherCell) : three;
        // The release point is first chosen in the cell and then converted by way of the root
        // view, because the events go to the label. For the row of -4 it is x = -4 + 9 = 5 and y =
        // 9 in the cell, which puts the ghost's top at 1, level with the label.
        const QPoint inLabel = label->mapFrom(&scene.root, over->mapTo(&scene.root, release));
        QTest::mousePress(label, Qt::LeftButton, {}, QPoint(9, 9));
        QTest::mouseMove(label, QPoint(9, 60)); // out of the label: the drag starts
        QVERIFY(label->dragOneView);
        QTest::mouseMove(label, inLabel);
        QTest::mouseRelease(label, Qt::LeftButton, {}, inLabel);
        QCOMPARE(scene.ghostsShown(), 0);
        if (kept) {
            QCOMPARE(RouteLabels::labelsIn(three).size(), 1);
            QVERIFY(routes.calls.isEmpty());
            QVERIFY(spy.names(kRouting).isEmpty());
            return;
        }
        QVERIFY(RouteLabels::labelsIn(three).isEmpty());
        // A routing label dropped on another cell is not moved there: the old route ends and no
        // new one begins.
        QVERIFY(otherCell == 0 || RouteLabels::labelsIn(MixerScene::cell(otherCell)).isEmpty());
        // Unlike a double-click, dragging off posts no hover exit, so the list has two names
        // instead of three.
        QCOMPARE(spy.names(kRouting), QStringList({K7Notification::indexQuoteSubtractionName,
                                                   K7Notification::dropZoneRemoveDragName}));
        QCOMPARE(spy.objects(K7Notification::dropZoneRemoveDragName).first(), routeObject(5, 3));
        QCOMPARE(routes.calls, QList<RouteCall>({{4, 2, false}}));
        QVERIFY(!gridCell(scene.top->gridView, 5, 3)->isChecked());
        QVERIFY(watch.isNull() || (!watch->isVisible() && !watch->parent()));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(watch.isNull());
    }

    void hoveringALabelReportsItsRoute()
    {
        MixerScene scene;
        QVERIFY(QTest::qWaitForWindowActive(&scene.root));
        NotificationCenter::defaultCenter().post(K7Notification::gridViewBtnIsOnName,
                                                 routeObject(12, 10));
        KZLabel *label = RouteLabels::labelsIn(MixerScene::cell(10)).first();
        NotificationSpy spy;
        QTest::mouseMove(label, QPoint(9, 9));
        // The enter and exit posts may come only after further event processing, so these checks
        // retry until the list matches instead of comparing once.
        QTRY_COMPARE(spy.objects(K7Notification::mouseEnteredChannelLabel),
                     QVariantList({routeObject(12, 10)}));
        QTest::mouseMove(&scene.root, QPoint(5, 5));
        QTRY_COMPARE(spy.objects(K7Notification::mouseExitedChannelLabel),
                     QVariantList({routeObject(12, 10)}));
    }

    // Source 6 has labels on two destinations. Removing the first lowers its count from 2 to 1
    // without a post; removing the second brings it to 0, and only then is the subtraction posted,
    // with the source number as its object.
    void countsPostSubtractionOnlyAtZero()
    {
        MixerScene scene;
        RouteRecorder routes;
        for (int d : {1, 2})
            NotificationCenter::defaultCenter().post(K7Notification::gridViewBtnIsOnName,
                                                     routeObject(6, d));
        QCOMPARE(quote(6), 2);
        NotificationSpy spy;
        QTest::mouseDClick(RouteLabels::labelsIn(MixerScene::cell(1)).first(), Qt::LeftButton);
        QVERIFY(spy.objects(K7Notification::indexQuoteSubtractionName).isEmpty());
        QCOMPARE(quote(6), 1);
        QTest::mouseDClick(RouteLabels::labelsIn(MixerScene::cell(2)).first(), Qt::LeftButton);
        QCOMPARE(spy.objects(K7Notification::indexQuoteSubtractionName), QVariantList{6});
        QCOMPARE(quote(6), 0);
    }

    void withoutAManagerLabelsStillWork()
    {
        MixerScene scene; // no recorder and no manager in the shared state
        scene.setSource(2, 2);
        HoverView *one = MixerScene::cell(1);
        // With nothing present to carry out a route call, the drop still has to add its label, and
        // the double-click below still has to remove it.
        scene.dragSourceTo(scene.inSource(one, one->rect().center()));
        QCOMPARE(row(1), QStringList({"2@0"}));
        QTest::mouseDClick(RouteLabels::labelsIn(one).first(), Qt::LeftButton);
        QVERIFY(row(1).isEmpty());
    }

    void elevenLabelsAndMoreAreClippedByTheCell()
    {
        MixerScene scene;
        // Each source gets one label on destination 5, so the cell holds as many as there are
        // sources, more than fit into its width.
        for (int s = 1; s <= 14; ++s)
            NotificationCenter::defaultCenter().post(K7Notification::gridViewBtnIsOnName,
                                                     routeObject(s, 5));
        HoverView *five = MixerScene::cell(5);
        const QList<KZLabel *> labels = RouteLabels::labelsIn(five);
        QCOMPARE(labels.size(), 14);
        // One row at the 18-point pitch; what lies past the cell's edge is not drawn.
        QCOMPARE(labels[13]->geometry(), QRect(13 * 18, 1, 18, 18));
        // The checks below depend on this width. Label index 9 spans 162 to 180 and is drawn
        // whole, while index 11 starts at 11 * 18 = 198, past the cell's edge, and has no visible
        // part.
        QVERIFY(five->width() < 11 * 18);
        QVERIFY(labels[9]->visibleRegion().boundingRect().width() == 18);
        QVERIFY(labels[11]->visibleRegion().isEmpty());
    }
};

QTEST_MAIN(DragAndDropTest)
#include "DragAndDropTest.moc"
