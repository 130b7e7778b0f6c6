/*
 * Exercises the panel widgets without calling show(): geometry and colours are read back from the
 * widgets, and routing labels are produced in two ways, from a matrix saved in the defaults and
 * from posted grid notifications. Both ways end in labels inside drop cells found through the
 * shared state, so a test that needs its own twelve cells builds them after the root view. The
 * matrix is indexed by destination, then source, from 0, while labels, cells and notification
 * objects count both from 1.
 */
#include "GridFixture.h"
#include "panel/controls/HoverView.h"
#include "panel/controls/KZLabel.h"
#include "panel/device/K7Notifications.h"
#include "panel/grid/ZYLHomeBaseView.h"
#include "panel/grid/ZYLIOView.h"
#include "panel/grid/ZYLMainContainView.h"

#include <QPainterPath>
#include <QTest>

/** The panel base, the grid's corner view and the routing labels the root view builds. */
class BaseViewsTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // Twelve drop cells registered as the middle panels would register them.
    struct Cells {
        QWidget window;
        QList<HoverView *> cells;
        Cells()
        {
            window.resize(400, 400);
            QList<QPointer<QWidget>> list;
            for (int d = 1; d <= 12; ++d) {
                auto *cell = new HoverView(&window);
                cell->actColIndex = d;
                // Destination d sits 30 points below the one before it: the twelfth starts at 10 +
                // 30 * 11 = 340 and ends at 360, inside the 400-point window.
                cell->setGeometry(10, 10 + 30 * (d - 1), 190, 20);
                cells.append(cell);
                list.append(cell);
            }
            // The QPointer entries do not own the cells. The window deletes them as its children,
            // after the destructor body has reset the shared state.
            ZYLShareHelper::shared().channelViewArray = list;
        }
        ~Cells() { resetSharedState(); }
    };

private slots:
    void initTestCase()
    {
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8());
        resetSharedState();
    }

    void panelBaseShowsItsPinkTitleTab()
    {
        ZYLHomeBaseView panel;
        panel.resize(345, 347);
        QVERIFY(panel.layer());
        QCOMPARE(panel.layer()->borderWidth, 0.5);
        QCOMPARE(panel.layer()->cornerRadius, 5.0);
        QCOMPARE(panel.titleLb->geometry(), QRect(0, 0, 130, 20));
        QCOMPARE(panel.titleLb->stringValue(), QString::fromUtf8("硬件输入"));
        QCOMPARE(panel.titleLb->layer()->backgroundColor, QColor(230, 150, 162));
        QCOMPARE(panel.titleLb->layer()->cornerRadius, 3.0);
        QCOMPARE(panel.titleLb->textColor(), QColor(Qt::black));
        QCOMPARE(panel.titleLb->font().pixelSize(), 12);
    }

    void cornerViewDrawsOneDiagonalForItsSize()
    {
        ZYLIOView io;
        io.resize(25, 20);
        io.grab();
        // The second size shows that the path is rebuilt for each paint: appending to the first
        // one would leave four elements instead of two.
        io.resize(50, 30);
        io.grab();
        const QPainterPath path = io.path();
        QCOMPARE(path.elementCount(), 2);
        QVERIFY(path.elementAt(0).isMoveTo());
        QCOMPARE(QPointF(path.elementAt(0)), QPointF(0, 30)); // bottom left
        QCOMPARE(QPointF(path.elementAt(1)), QPointF(50, 0)); // top right
        QCOMPARE(io.iLabel->stringValue(), QStringLiteral("I"));
        QCOMPARE(io.iLabel->geometry().topLeft(), QPoint(1, 0));
        QCOMPARE(io.oLabel->stringValue(), QStringLiteral("O"));
        // QRect::right() and bottom() name the last pixel inside, so 1 is added to get the edge:
        // the O ends one point short of the right side and touches the bottom.
        QCOMPARE(io.oLabel->geometry().right() + 1, 50 - 1);
        QCOMPARE(io.oLabel->geometry().bottom() + 1, 30);
    }

    void restoreBuildsLabelsFromTheSavedMatrix()
    {
        // The root view registers its own panels' cells; the test's cells replace them.
        ZYLMainContainView root;
        Cells c;
        // Destination 5 has sources 1 and 8; destination 1 has source 14.
        QVariantList m = matrixWith({{1, 5}, {8, 5}, {14, 1}});
        UserDefaults::standard().set(QStringLiteral("channelK7MapArray"), m);
        NotificationSpy spy;
        root.recoverLastBuildUI();

        const QList<KZLabel *> five = RouteLabels::labelsIn(c.cells[4]);
        QCOMPARE(five.size(), 2);
        QCOMPARE(five[0]->stringValue(), QStringLiteral("1"));
        QCOMPARE(five[0]->geometry(), QRect(0, 1, 18, 18));
        QCOMPARE(five[0]->layer()->borderColor, kMaroon);
        QCOMPARE(five[0]->layer()->backgroundColor, half(kMaroon));
        // Sources 1 to 6 show their own number and later ones start again at 1: source 8 reads 8 -
        // 6 = 2, and source 14 on destination 1 reads 14 - 6 = 8.
        QCOMPARE(five[1]->stringValue(), QStringLiteral("2"));
        QCOMPARE(five[1]->geometry(), QRect(18, 1, 18, 18));
        QCOMPARE(five[1]->layer()->borderColor, kGreen);
        QCOMPARE(five[1]->actRowIndex, 8);
        QCOMPARE(five[1]->actColIndex, 5);
        QVERIFY(five[1]->canDrag);
        QCOMPARE(five[1]->font().pixelSize(), 10);
        QCOMPARE(five[1]->textColor(), QColor(Qt::white));
        QCOMPARE(five[1]->layer()->borderWidth, 1.0);
        QCOMPARE(RouteLabels::labelsIn(c.cells[0]).first()->stringValue(), QStringLiteral("8"));
        // The test window is never shown, so isVisible() would be false here; isVisibleTo() asks
        // whether the label would appear once the window does.
        QVERIFY(five[0]->isVisibleTo(&c.window));

        // Counts are kept at source - 1, so sources 1, 8 and 14 are entries 0, 7 and 13.
        QCOMPARE(ZYLShareHelper::shared().indexQuoteArray[0], 1);
        QCOMPARE(ZYLShareHelper::shared().indexQuoteArray[7], 1);
        QCOMPARE(ZYLShareHelper::shared().indexQuoteArray[13], 1);
        QCOMPARE(spy.objects(K7Notification::indexQuoteAdditionName).size(), 3);
        // Labels made from the matrix only show routes: nothing is posted about drops.
        QVERIFY(spy.objects(K7Notification::dropZoneAddDragName).isEmpty());
    }

    void restoreSkipsMalformedRows()
    {
        // The root view registers its own panels' cells; the test's cells replace them.
        ZYLMainContainView root;
        Cells c;
        QVariantList m = matrixWith({{2, 1}, {3, 2}});
        // Row index 1 is destination 2. Its route from source 3 goes with the replaced row, so the
        // second cell ends empty.
        m[1] = QStringLiteral("not a row");
        QVariantList mixed = m[2].toList();
        mixed[0] = 1; // an integer among booleans spoils the row
        mixed[4] = true;
        m[2] = mixed;
        QVariantList longRow = m[3].toList();
        longRow.append(true); // a 15th entry is left out
        longRow[5] = true;
        m[3] = longRow;
        m.append(QVariant(matrixWith({{1, 1}})[0])); // a 13th row has no cell
        UserDefaults::standard().set(QStringLiteral("channelK7MapArray"), m);
        root.recoverLastBuildUI();
        QCOMPARE(RouteLabels::labelsIn(c.cells[0]).size(), 1);
        QCOMPARE(RouteLabels::labelsIn(c.cells[1]).size(), 0);
        QCOMPARE(RouteLabels::labelsIn(c.cells[2]).size(), 0);
        QCOMPARE(RouteLabels::labelsIn(c.cells[3]).size(), 1);
        // Entry 5 is source 6. It gives the one label of this row, although the 15th entry is true
        // as well.
        QCOMPARE(RouteLabels::labelsIn(c.cells[3]).first()->actRowIndex, 6);
    }

    void restoreWithoutCellsOrMatrixDoesNothing()
    {
        resetSharedState();
        ZYLMainContainView root;
        // Building the root view has registered cells again after the reset, so they are dropped
        // here to reach the case without cells.
        ZYLShareHelper::shared().channelViewArray.reset();
        UserDefaults::standard().set(QStringLiteral("channelK7MapArray"), matrixWith({{1, 1}}));
        root.recoverLastBuildUI(); // no drop cells registered
        // The count stays 0 although the saved matrix routes source 1, because no label was made
        // for it.
        QCOMPARE(ZYLShareHelper::shared().indexQuoteArray[0], 0);
        UserDefaults::standard().set(QStringLiteral("channelK7MapArray"), QStringLiteral("x"));
        Cells c;
        root.recoverLastBuildUI();
        QCOMPARE(RouteLabels::labelsIn(c.cells[0]).size(), 0);
    }

    // The cell column is an index from 0, so destination 2 is cell 1; -1 means that the object is
    // refused and no label appears. Numbers given as text are refused too, since row and col have
    // to be integers.
    void gridClickNotificationAddsALabel_data()
    {
        QTest::addColumn<QVariant>("object");
        QTest::addColumn<int>("cell");
        QTest::addColumn<QString>("text");
        QTest::newRow("hardware source 6 to destination 2") << routeObject(6, 2) << 1 << "6";
        QTest::newRow("playback source 7 to destination 12") << routeObject(7, 12) << 11 << "1";
        QTest::newRow("integer object") << QVariant(5) << -1 << "";
        QTest::newRow("user-info-like text values")
            << QVariant(QVariantMap{{"row", "1"}, {"col", "2"}}) << -1 << "";
        QTest::newRow("no col") << QVariant(QVariantMap{{"row", 1}}) << -1 << "";
        QTest::newRow("destination without cell") << routeObject(1, 13) << -1 << "";
        QTest::newRow("destination 0") << routeObject(1, 0) << -1 << "";
    }

    void gridClickNotificationAddsALabel()
    {
        QFETCH(QVariant, object);
        QFETCH(int, cell);
        QFETCH(QString, text);
        // The root view registers its own panels' cells; the test's cells replace them.
        ZYLMainContainView root;
        Cells c;
        RouteRecorder recorder;
        NotificationCenter::defaultCenter().post(K7Notification::gridViewBtnIsOnName, object);
        int total = 0;
        // Labels are summed over all twelve cells, so a refused object cannot leave one in some
        // other cell unnoticed.
        for (HoverView *v : c.cells)
            total += int(RouteLabels::labelsIn(v).size());
        QCOMPARE(total, cell < 0 ? 0 : 1);
        if (cell >= 0)
            QCOMPARE(RouteLabels::labelsIn(c.cells[cell]).first()->stringValue(), text);
        // The grid switches the route itself.
        QVERIFY(recorder.calls.isEmpty());
    }

    void gridClickLabelsGoAfterTheOthers()
    {
        // The root view registers its own panels' cells; the test's cells replace them.
        ZYLMainContainView root;
        Cells c;
        for (int s : {3, 9, 3}) // no check for a label of the same source
            NotificationCenter::defaultCenter().post(K7Notification::gridViewBtnIsOnName,
                                                     routeObject(s, 4));
        const QList<KZLabel *> labels = RouteLabels::labelsIn(c.cells[3]);
        QCOMPARE(labels.size(), 3);
        QCOMPARE(labels[2]->geometry(), QRect(36, 1, 18, 18));
        // Source 9 reads 9 - 6 = 3 like its neighbours; the green border shows that it is not
        // source 3.
        QCOMPARE(labels[1]->stringValue(), QStringLiteral("3"));
        QCOMPARE(labels[1]->layer()->borderColor, kGreen);
        // Both labels of source 3 are counted, so entry 2 holds 2.
        QCOMPARE(ZYLShareHelper::shared().indexQuoteArray[2], 2);
    }
};

QTEST_MAIN(BaseViewsTest)
#include "BaseViewsTest.moc"
