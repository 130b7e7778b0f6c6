/*
 * Drives ZYLGridView with simulated clicks, mouse moves and posted notifications, then compares
 * its cells with the saved matrix, the recorded routes and gains, and the rendered pixels. Cells
 * are named by 1-based (source, destination) pairs, while RouteSwitch and the mixer recorder see
 * 0-based indexes. Tests share the default notification centre, UserDefaults, ZYLShareHelper and
 * the static hooks on RouteSwitch and HoverButton, so recorders must live only as long as the test
 * that needs them. Some tests build bare grids; those that need drop cells and routing labels
 * build a MixerScene instead.
 */
#include "MixerScene.h"
#include "panel/controls/GridTags.h"
#include "panel/controls/HoverButton.h"
#include "panel/device/K7Notifications.h"
#include "panel/grid/ZYLIOView.h"

#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <set>

namespace {

using Cell = std::pair<int, int>; // source, destination

// Searches by tag rather than computing an index, so it does not depend on the order of
// buttonArray. Gives null when the grid lacks the pair, e.g. source 7 in the hardware grid, and
// callers use the result unchecked.
HoverButton *gridCell(ZYLGridView *grid, int row, int col)
{
    for (HoverButton *b : grid->buttonArray) {
        if (GridTags::gridRow(b) == row && GridTags::gridCol(b) == col)
            return b;
    }
    return nullptr;
}

// Both tags are dereferenced unchecked, so a checked button must carry them. Returning a set lets
// tests compare with expected cells in whatever order they list them.
std::set<Cell> checkedCells(const ZYLGridView &grid)
{
    std::set<Cell> on;
    for (HoverButton *b : grid.buttonArray) {
        if (b->isChecked())
            on.insert({*GridTags::gridRow(b), *GridTags::gridCol(b)});
    }
    return on;
}

std::set<Cell> litCells(const ZYLGridView &grid)
{
    std::set<Cell> lit;
    for (HoverButton *b : grid.buttonArray) {
        if (ZYLGridView::isHighlighted(b))
            lit.insert({*GridTags::gridRow(b), *GridTags::gridCol(b)});
    }
    return lit;
}

// The colour at the middle of a cell as the grid draws it now.
QColor cellColour(ZYLGridView *grid, int row, int col)
{
    // The grab is in device pixels but geometry() is in logical ones, hence the scaling. Cell (2,
    // 4) occupies 25,80 with size 25x20, so its centre is 37,89, read at 74,178 when the ratio is
    // 2.
    const QImage shot = grid->grab().toImage();
    const qreal scale = shot.devicePixelRatio();
    const QPoint middle = gridCell(grid, row, col)->geometry().center();
    return shot.pixelColor(QPoint(qRound(middle.x() * scale), qRound(middle.y() * scale)));
}

// Plain source-over mixing per channel, rounded to the nearest integer; `under` is taken as
// opaque.
QColor blend(const QColor &top, double alpha, const QColor &under)
{
    auto mix = [&](int t, int u) { return qRound(t * alpha + u * (1 - alpha)); };
    return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()),
                  mix(top.blue(), under.blue()));
}

// Allows a difference of 2 per channel, so that rounding while painting does not fail a
// comparison. Alpha is not compared.
bool close(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
}

QString describe(const QColor &c)
{
    return QStringLiteral("RGB %1,%2,%3").arg(c.red()).arg(c.green()).arg(c.blue());
}

// Sources 1 to 6 belong to the first list and 7 to 14 to the second. "O3" and "O4" occur in both,
// so a header text alone does not identify a source.
const QStringList kHardware = {"M1", "M2", "O3", "O4", "B5", "B6"};
const QStringList kSoftware = {"O1", "O2", "O3", "O4", "O5", "O6", "O7", "O8"};

// The key must match the one resetSharedState() removes, or a matrix would leak into the next
// test. Tests with a grid already built follow this with changeBtnState() or the import
// notification to have it reread.
void saveMatrix(const QVariant &m)
{
    UserDefaults::standard().set(QStringLiteral("channelK7MapArray"), m);
}

float storedVolume(int s, int d)
{
    return UserDefaults::standard().object(HoverButton::volumeKey(s, d)).toFloat();
}

} // namespace

/** The routing grids: numbering, saved state, clicks, the label notifications, hover and
    the reload after an import. */
class GridViewTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    // Runs once, ahead of the first test function, so the path is in the environment before a test
    // touches UserDefaults. The temporary directory goes away with the test object.
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }
    // Qt Test calls this before each test function and each data row. Of the saved defaults it
    // removes only the matrix, so tests that depend on a stored volume set their own first.
    void init() { resetSharedState(); }

    void cellsAreNumberedAndPlacedByColumnCount_data()
    {
        // Widths leave one 25-pixel column for the row headers: (6 + 1) * 25 = 175 and (8 + 1) *
        // 25 = 225.
        QTest::addColumn<QStringList>("headers");
        QTest::addColumn<int>("firstSource");
        QTest::addColumn<int>("width");
        QTest::newRow("hardware grid") << kHardware << 1 << 175;
        QTest::newRow("software grid") << kSoftware << 7 << 225;
    }

    void cellsAreNumberedAndPlacedByColumnCount()
    {
        QFETCH(QStringList, headers);
        QFETCH(int, firstSource);
        QFETCH(int, width);
        ZYLGridView grid(headers);
        grid.resize(width, 260);
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        const int n = int(headers.size());
        QCOMPARE(grid.buttonArray.size(), 12 * n);
        QCOMPARE(grid.verticalArray, QStringList({"H1", "H2", "O3", "O4", "L1", "L2", "L3", "L4",
                                                  "L5", "L6", "L7", "L8"}));
        // Buttons run source by source within a destination. In the hardware grid k = 20 gives i =
        // 2 and j = 3, so source 3, destination 4, at x 50, y 80. The "row" tag holds the source,
        // which varies along x, not y.
        for (int k = 0; k < grid.buttonArray.size(); ++k) {
            HoverButton *b = grid.buttonArray[k];
            const int i = k % n, j = k / n;
            QCOMPARE(*GridTags::gridRow(b), firstSource + i);
            QCOMPARE(*GridTags::gridCol(b), j + 1);
            QVERIFY(b->isCheckable() && !b->isChecked());
            // Right-anchored: the last column's right edge meets the row headers.
            QCOMPARE(b->geometry(), QRect(i * 25, (j + 1) * 20, 25, 20));
        }
        // Column headers along the top, row headers down the right, the corner top right.
        const QList<KZLabel *> labels = grid.findChildren<KZLabel *>(Qt::FindDirectChildrenOnly);
        // Only direct children count, so labels nested inside other widgets stay out. The indexes
        // below rely on the column headers having been added before the row headers.
        QCOMPARE(labels.size(), n + 12);
        for (int i = 0; i < n; ++i) {
            QCOMPARE(labels[i]->stringValue(), headers[i]);
            QCOMPARE(labels[i]->geometry(), QRect(i * 25, 0, 25, 20));
            QCOMPARE(labels[i]->font().pixelSize(), 10);
        }
        QCOMPARE(labels[n + 11]->stringValue(), QStringLiteral("L8"));
        QCOMPARE(labels[n + 11]->geometry(), QRect(width - 25, 240, 25, 20));
        ZYLIOView *corner = grid.findChild<ZYLIOView *>();
        QCOMPARE(corner->geometry(), QRect(width - 25, 0, 25, 20));
        // Rules: 12 across under each header row, n down left of each column's right edge.
        const QList<QRectF> rules = ZYLGridView::ruleRects(n, grid.size());
        // Horizontal rules come first, so index 12 is the first vertical one. For the hardware
        // grid it stands at 149.5, and five steps of 25 to the left end at 24.5.
        QCOMPARE(rules.size(), 12 + n);
        QCOMPARE(rules[0], QRectF(0, 20, width, 0.5));
        QCOMPARE(rules[12], QRectF(width - 25.5, 0, 0.5, 260));
        QCOMPARE(rules.last(), QRectF(24.5, 0, 0.5, 260)); // left of the first column's edge
    }

    void cellsStartFromTheSavedMatrix_data()
    {
        QTest::addColumn<QVariant>("matrix");
        QTest::addColumn<QList<Cell>>("on");
        QTest::newRow("nothing saved") << QVariant() << QList<Cell>();
        QTest::newRow("destination 3 from source 1")
            << QVariant(matrixWith({{1, 3}})) << QList<Cell>({{1, 3}});
        QTest::newRow("software sources are not in this grid")
            << QVariant(matrixWith({{2, 12}, {7, 1}})) << QList<Cell>({{2, 12}});
        // Row 1 becomes a string. Row 2 keeps source 2 on but gets the number 0 as its first
        // entry, and the expected result lacks (2, 2): one entry that is not a boolean discards
        // the whole row. Row 3 is cut to a single entry, which still counts.
        QVariantList broken = matrixWith({{1, 1}, {2, 2}, {3, 3}});
        broken[0] = QStringLiteral("row");
        QVariantList mixed = broken[1].toList();
        mixed[0] = 0;
        broken[1] = mixed;
        broken[2] = QVariantList{true}; // short: only source 1's entry is there
        QTest::newRow("malformed rows") << QVariant(broken) << QList<Cell>({{1, 3}});
        QTest::newRow("not a list") << QVariant(42) << QList<Cell>();
    }

    void cellsStartFromTheSavedMatrix()
    {
        QFETCH(QVariant, matrix);
        QFETCH(QList<Cell>, on);
        // With nothing to save the key stays absent, as init() left it, which is the case the
        // first data row covers.
        if (matrix.isValid())
            saveMatrix(matrix);
        ZYLGridView grid(kHardware);
        QCOMPARE(checkedCells(grid), std::set<Cell>(on.begin(), on.end()));
        // The reload after an import reads the same way.
        for (HoverButton *b : grid.buttonArray)
            b->setChecked(true);
        // Every cell is on at this point, so the comparison holds only if the reload also switches
        // cells off, not just on.
        grid.changeBtnState();
        QCOMPARE(checkedCells(grid), std::set<Cell>(on.begin(), on.end()));
    }

    void clickingACellOnRoutesItAndAddsItsLabel()
    {
        // Any stored value other than 100 would do: it makes the jump to full volume on the click
        // visible.
        UserDefaults::standard().set(HoverButton::volumeKey(2, 4), 40.0);
        MixerScene scene;
        RecordingMixers mixers;
        QStringList order;
        // The handler and the observer append to the same list, so it records which of them ran
        // first: the notification precedes the route.
        RouteSwitch::setHandler([&](int in, int out, bool on) {
            order << QStringLiteral("route %1 %2 %3").arg(in).arg(out).arg(on);
        });
        NotificationToken token = NotificationCenter::defaultCenter().addObserver(
            K7Notification::gridViewBtnIsOnName, [&](const Notification &n) {
                QCOMPARE(n.object, routeObject(2, 4));
                order << n.name;
            });
        QTest::mouseClick(scene.top->rightBtn, Qt::LeftButton);
        HoverButton *cell = gridCell(scene.top->gridView, 2, 4);
        QCOMPARE(cell->volume, 40.0f);
        // Discards whatever was recorded before the click, so the comparison below sees just the
        // gains the click sets.
        mixers.gains.clear();
        QTest::mouseClick(cell, Qt::LeftButton);
        // The handler is global and refers to the local `order`, so it has to go before that list
        // does. Doing it ahead of the checks matters because a failed check returns from the
        // function at once.
        RouteSwitch::setHandler({});

        QVERIFY(cell->isChecked());
        QCOMPARE(order, QStringList({K7Notification::gridViewBtnIsOnName, "route 1 3 1"}));
        QCOMPARE(cell->volume, 100.0f);
        QCOMPARE(cell->label->stringValue(), QStringLiteral("100"));
        QCOMPARE(cell->label->layer()->opacity, 1.0);
        QCOMPARE(storedVolume(2, 4), 100.0f);
        // Unity gain on both mixer inputs of source 2 in destination 4's mixer.
        QCOMPARE(mixers.gains, QList<RecordingMixers::Gain>({{3, 2, 1.0f}, {3, 3, 1.0f}}));
        // The root view answered with a routing label.
        const QList<KZLabel *> labels = RouteLabels::labelsIn(MixerScene::cell(4));
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels[0]->stringValue(), QStringLiteral("2"));
        // The count for a source sits at index source - 1.
        QCOMPARE(ZYLShareHelper::shared().indexQuoteArray[1], 1);
    }

    void clickingACellOffRemovesItsLabel()
    {
        MixerScene scene;
        RouteRecorder routes;
        QTest::mouseClick(scene.top->rightBtn, Qt::LeftButton);
        ZYLGridView *grid = scene.top->gridView;
        for (int s : {1, 5, 6})
            QTest::mouseClick(gridCell(grid, s, 2), Qt::LeftButton);
        QCOMPARE(RouteLabels::labelsIn(MixerScene::cell(2)).size(), 3);
        routes.calls.clear();
        NotificationSpy spy;
        HoverButton *five = gridCell(grid, 5, 2);
        // A QPointer turns null if the label is deleted, so the check below can accept either a
        // deleted label or one that is merely hidden and detached.
        QPointer<KZLabel> label = RouteLabels::labelsIn(MixerScene::cell(2))[1];
        QTest::mouseClick(five, Qt::LeftButton);

        QVERIFY(!five->isChecked());
        QCOMPARE(five->label->layer()->opacity, 0.0);
        // The label is gone, the one after it moved up, and the engine is told off twice.
        QVERIFY(label.isNull() || (!label->isVisible() && !label->parent()));
        const QList<KZLabel *> left = RouteLabels::labelsIn(MixerScene::cell(2));
        QCOMPARE(left.size(), 2);
        QCOMPARE(left[1]->stringValue(), QStringLiteral("6"));
        QCOMPARE(left[1]->x(), 18);
        QCOMPARE(routes.calls, QList<RouteCall>({{4, 1, false}, {4, 1, false}}));
        QCOMPARE(ZYLShareHelper::shared().indexQuoteArray[4], 0);
        // The object here is the bare 1-based source number, not a routing dictionary.
        QCOMPARE(spy.objects(K7Notification::indexQuoteSubtractionName), QVariantList{5});
        QVERIFY(spy.objects(K7Notification::gridViewBtnIsOnName).isEmpty());
    }

    void clickingOffACellWithoutLabelOnlySwitchesTheRoute()
    {
        MixerScene scene;
        saveMatrix(matrixWith({{3, 1}}));
        // Saving after the scene is built and then reloading switches the cell on without a click,
        // and so without the notification that adds a label.
        scene.top->gridView->changeBtnState(); // on, with no label in the cell
        QTest::mouseClick(scene.top->rightBtn, Qt::LeftButton);
        RouteRecorder routes;
        NotificationSpy spy;
        QTest::mouseClick(gridCell(scene.top->gridView, 3, 1), Qt::LeftButton);
        // One call only, against two when a label is removed along with the route.
        QCOMPARE(routes.calls, QList<RouteCall>({{2, 0, false}}));
        QVERIFY(spy.objects(K7Notification::indexQuoteSubtractionName).isEmpty());
        // The count must stay at 0 and not drop to -1, since no label was there to subtract.
        QCOMPARE(ZYLShareHelper::shared().indexQuoteArray[2], 0);
    }

    void withoutCellsOrManagerAClickStillToggles()
    {
        ZYLGridView grid(kSoftware); // no drop cells registered, no manager
        grid.resize(225, 260);
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        NotificationSpy spy;
        HoverButton *cell = gridCell(&grid, 14, 12);
        QTest::mouseClick(cell, Qt::LeftButton);
        QVERIFY(cell->isChecked());
        QCOMPARE(spy.objects(K7Notification::gridViewBtnIsOnName),
                 QVariantList({routeObject(14, 12)}));
        QTest::mouseClick(cell, Qt::LeftButton);
        QVERIFY(!cell->isChecked());
    }

    void droppedAndRemovedLabelsSwitchOnlyTheirCell()
    {
        ZYLGridView hardware(kHardware);
        ZYLGridView software(kSoftware);
        // Stored after the grids were built, so the cell has to be told to load it.
        UserDefaults::standard().set(HoverButton::volumeKey(9, 5), 30.0);
        RecordingMixers mixers;
        HoverButton *cell = gridCell(&software, 9, 5); // column "O3", row "L1"
        cell->loadVolume();
        QCOMPARE(cell->volume, 30.0f);
        NotificationCenter::defaultCenter().post(K7Notification::dropZoneAddDragName,
                                                 routeObject(9, 5));
        // Both grids observe the same notification, so each must ignore sources outside its own
        // range.
        QCOMPARE(checkedCells(software), std::set<Cell>({{9, 5}}));
        QVERIFY(checkedCells(hardware).empty());
        QCOMPARE(cell->volume, 100.0f);
        QCOMPARE(storedVolume(9, 5), 100.0f);
        QCOMPARE(cell->label->layer()->opacity, 0.0); // the volume label stays hidden
        // Source 9 gives elements 2 * 8 = 16 and 17, and destination 5 gives output 4.
        QCOMPARE(mixers.gains, QList<RecordingMixers::Gain>({{4, 16, 1.0f}, {4, 17, 1.0f}}));

        // Removal switches it off and leaves volume and label as they were.
        cell->volume = 55;
        cell->label->setLayerOpacity(1);
        mixers.gains.clear();
        NotificationCenter::defaultCenter().post(K7Notification::dropZoneRemoveDragName,
                                                 routeObject(9, 5));
        QVERIFY(checkedCells(software).empty());
        QCOMPARE(cell->volume, 55.0f);
        QCOMPARE(cell->label->layer()->opacity, 1.0);
        QVERIFY(mixers.gains.isEmpty());

        // Objects that are not a routing dictionary are ignored.
        for (const QVariant &bad : {QVariant(), QVariant(9), QVariant(QVariantMap{{"row", 9}}),
                                    QVariant(QVariantMap{{"row", 9.0}, {"col", 5}})})
            NotificationCenter::defaultCenter().post(K7Notification::dropZoneAddDragName, bad);
        // The last object has the right numbers for this cell but holds the row as a double, so
        // the test also requires that 9.0 is not converted to 9.
        QVERIFY(checkedCells(software).empty());
    }

    void hoverLightsThePathToBothHeaders()
    {
        MixerScene scene;
        QVERIFY(QTest::qWaitForWindowActive(&scene.root));
        QTest::mouseClick(scene.top->rightBtn, Qt::LeftButton);
        ZYLGridView *grid = scene.top->gridView;
        NotificationSpy spy;
        QTest::mouseMove(gridCell(grid, 2, 4), QPoint(12, 10));
        // Enter events arrive through the event loop, hence the polling check.
        QTRY_COMPARE(spy.objects(K7Notification::mouseEnteredChannelLabel),
                     QVariantList({routeObject(2, 4)}));
        // Source 2 for destinations 1 to 4, destination 4 for sources 2 to 6.
        std::set<Cell> expected;
        // The column headers are above and the row headers to the right, so the path runs up to
        // destination 1 and right to source 6. Both loops insert (2, 4), which the set keeps once:
        // 4 + 5 - 1 = 8 cells.
        for (int d = 1; d <= 4; ++d)
            expected.insert({2, d});
        for (int s = 2; s <= 6; ++s)
            expected.insert({s, 4});
        QCOMPARE(litCells(*grid), expected);
        QVERIFY(litCells(*scene.bottom->gridView).empty());
        // What shows is gray at 30 % over the dark grid, and only on the lit path.
        const QColor lit = blend(QColor(128, 128, 128), 0.3, QColor(18, 17, 24));
        QVERIFY2(close(cellColour(grid, 2, 4), lit), qPrintable(describe(cellColour(grid, 2, 4))));
        QVERIFY2(close(cellColour(grid, 2, 1), lit), qPrintable(describe(cellColour(grid, 2, 1))));
        QVERIFY2(close(cellColour(grid, 6, 4), lit), qPrintable(describe(cellColour(grid, 6, 4))));
        // These are the neighbours just past the hovered cell, to its left and below, where a path
        // running the wrong way would show.
        QVERIFY(close(cellColour(grid, 1, 4), QColor(18, 17, 24)));
        QVERIFY(close(cellColour(grid, 2, 5), QColor(18, 17, 24)));
        QTest::mouseMove(&scene.root, QPoint(5, 5));
        QTRY_COMPARE(spy.objects(K7Notification::mouseExitedChannelLabel),
                     QVariantList({routeObject(2, 4)}));
        QVERIFY(litCells(*grid).empty());
        QVERIFY(close(cellColour(grid, 2, 4), QColor(18, 17, 24)));
    }

    void importReloadsEveryCell()
    {
        saveMatrix(matrixWith({{1, 1}, {8, 6}}));
        ZYLGridView hardware(kHardware);
        ZYLGridView software(kSoftware);
        HoverButton *wasOn = gridCell(&hardware, 1, 1);
        wasOn->label->setLayerOpacity(1); // shown, as after a click
        // Each change is covered: (1, 1) goes off, (2, 2) and (14, 12) come on, and (8, 6) stays
        // on. The matrix must be saved before the post, because the grids read it in response.
        saveMatrix(matrixWith({{2, 2}, {14, 12}, {8, 6}}));
        NotificationCenter::defaultCenter().post(K7Notification::entranceFileSuccesName);
        QCOMPARE(checkedCells(hardware), std::set<Cell>({{2, 2}}));
        QCOMPARE(checkedCells(software), std::set<Cell>({{14, 12}, {8, 6}}));
        // The cell is now off, yet its volume label keeps its opacity: the reload changes the
        // checked state and leaves the label alone.
        QCOMPARE(wasOn->label->layer()->opacity, 1.0);
    }

    void aReleasedGridStopsObserving()
    {
        const QString name = K7Notification::dropZoneAddDragName;
        // Counts are compared relative to this one, so observers registered elsewhere do not
        // matter.
        const int before = NotificationCenter::defaultCenter().observerCount(name);
        {
            ZYLGridView grid(kHardware);
            QCOMPARE(NotificationCenter::defaultCenter().observerCount(name), before + 1);
        }
        QCOMPARE(NotificationCenter::defaultCenter().observerCount(name), before);
        // Cell (1, 1) belonged to the destroyed grid, so an observer left behind would run on a
        // dead object here. Nothing is compared afterwards; getting through the call is the test.
        NotificationCenter::defaultCenter().post(name, routeObject(1, 1));
    }
};

// Supplies main() with a QApplication, which widgets need. The moc output is included below
// because the Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(GridViewTest)
#include "GridViewTest.moc"
