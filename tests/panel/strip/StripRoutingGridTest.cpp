/*
 * Builds a grid of toggle cells from a matrix kept in UserDefaults and checks its checked cells,
 * click reports, colours and geometry. Data goes from a QVariantList under "channelK7MapArray"
 * through the ZYLChannelBusView constructor into the buttons, and the tests read it back as sets
 * of (row, column). Since the constructor does the loading, a test must store its matrix before it
 * builds the grid. Clicks travel the other way, from a button's tag through btnClickCallBack into
 * a list of Click records. The tests share the one defaults key, so it is cleared before each of
 * them.
 */
#include "../controls/ControlEvents.h"
#include "panel/controls/GridTags.h"
#include "panel/controls/HoverButton.h"
#include "panel/controls/HoverView.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/strip/ZYLChannelBusView.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/StdoutCapture.h"

#include <QTemporaryDir>
#include <QTest>

#include <set>

using namespace ControlEvents;

namespace {

using Cell = std::pair<int, int>; // row (source - 1), column (destination - 1)
using Cells = std::set<Cell>;

// A saved matrix of `count` elements of `length` booleans with `on` set (element, entry).
QVariantList matrix(const Cells &on, int count = 12, int length = 14)
{
    // The pairs in `on` are in storage order, the reverse of the (row, column) pairs that
    // onCells() gives. matrix({{2, 5}}) sets entry 5 of element 2, which the grid shows at row 5,
    // column 2. Pairs outside count or length are silently left out.
    QVariantList m;
    for (int e = 0; e < count; ++e) {
        QVariantList row;
        for (int i = 0; i < length; ++i)
            row.append(on.count({e, i}) > 0);
        // The QVariant wrapper keeps the row as one nested element. Appending the bare
        // QVariantList would pick the overload that joins lists and flatten the matrix.
        m.append(QVariant(row));
    }
    return m;
}

Cells onCells(const ZYLChannelBusView &grid)
{
    Cells cells;
    for (int r = 0; r < ZYLChannelBusView::kRows; ++r)
        for (int c = 0; c < ZYLChannelBusView::kColumns; ++c)
            if (grid.cell(r, c)->isChecked())
                cells.insert({r, c});
    return cells;
}

struct Click {
    int row, column, state;
    bool operator==(const Click &o) const
    {
        // QCOMPARE on two QList<Click> needs this comparison of the elements.
        return row == o.row && column == o.column && state == o.state;
    }
};

} // namespace

// Lets a Cells value travel through a test data column. The macro has to stand at global scope,
// and the alias spares it the comma in the pair's template arguments.
Q_DECLARE_METATYPE(Cells)

/** The strip layout's routing grid: built from the saved matrix, whatever shape it has;
    clicks reported with the cell's row, column and state; hover colours. */
class StripRoutingGridTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    // Qt Test runs this once before init() and the tests, so the variable is in place before this
    // class first asks for UserDefaults::standard().
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }
    // Runs before each data row as well as each test, so a matrix stored for one row cannot reach
    // the next.
    void init() { UserDefaults::standard().remove("channelK7MapArray"); }

    // The outer index of the saved matrix is the destination (column), the inner the source
    // (row). Whatever the matrix does not cover starts off; a malformed one is reported.
    void startsFromTheSavedMatrix_data()
    {
        QTest::addColumn<QVariant>("saved");
        QTest::addColumn<Cells>("on"); // (row, column)
        QTest::addColumn<bool>("reported");

        QTest::newRow("nothing saved") << QVariant() << Cells{} << false;
        QTest::newRow("empty list") << QVariant(QVariantList{}) << Cells{} << false;
        QTest::newRow("element 2 entry 5: source 6 to destination 3")
            << QVariant(matrix({{2, 5}})) << Cells{{5, 2}} << false;
        QTest::newRow("both corners")
            << QVariant(matrix({{0, 0}, {11, 13}})) << Cells{{0, 0}, {13, 11}} << false;
        QTest::newRow("three elements only")
            << QVariant(matrix({{2, 5}}, 3)) << Cells{{5, 2}} << true;
        // With six entries per element the last index is 5, so {4, 5} is stored and shows at row
        // 5, column 4. {4, 6} lies past the end, and matrix() drops it.
        QTest::newRow("rows of six entries")
            << QVariant(matrix({{4, 5}, {4, 6}}, 12, 6)) << Cells{{5, 4}} << true;
        // Element 12 is past the last column (11) and entry 14 past the last row (13), so both are
        // ignored. Entry 13 of element 1 still fits, at row 13, column 1.
        QTest::newRow("thirteen longer elements")
            << QVariant(matrix({{12, 0}, {1, 14}, {1, 13}}, 13, 15)) << Cells{{13, 1}} << true;

        // Element 1 loses its set entry when text replaces it, while element 3 after it is still
        // read. One bad element must not end the loading.
        QVariantList notList = matrix({{3, 0}, {1, 0}});
        notList[1] = QStringLiteral("text");
        QTest::newRow("an element that is not a list")
            << QVariant(notList) << Cells{{0, 3}} << true;
        // Of the four entries only the last is a real boolean. The number 1, the text "true" and
        // 1.0 count as off instead of being converted, so just row 3 of column 0 is on.
        QVariantList mixed = matrix({});
        mixed[0] = QVariantList{1, QStringLiteral("true"), 1.0, true};
        QTest::newRow("entries that are not booleans") << QVariant(mixed) << Cells{{3, 0}} << true;
        QTest::newRow("not a list at all")
            << QVariant(QStringLiteral("matrix")) << Cells{} << false;
    }

    void startsFromTheSavedMatrix()
    {
        QFETCH(QVariant, saved);
        QFETCH(Cells, on);
        QFETCH(bool, reported);
        // An invalid QVariant stands for a key that was never written, so nothing is stored and
        // the key stays absent after init().
        if (saved.isValid())
            UserDefaults::standard().set("channelK7MapArray", saved);
        // Construction has to happen inside the capture, because that is when a malformed matrix
        // is reported. The pointer lets the grid outlive the lambda.
        std::unique_ptr<ZYLChannelBusView> grid;
        const QString printed =
            captureStdout([&] { grid = std::make_unique<ZYLChannelBusView>(); });
        QCOMPARE(onCells(*grid), on);
        QCOMPARE(printed.contains("routing matrix"), reported);
        for (const Cell &c : on)
            QCOMPARE(ZYLChannelBusView::cellColor(grid->cell(c.first, c.second)),
                     std::optional<QColor>(QColor(78, 147, 82)));
        // None of the data rows switches (6, 6) on, so this is the sample of an off cell, which
        // has no colour at all. The condition keeps the check right if a row is added that does.
        QCOMPARE(ZYLChannelBusView::cellColor(grid->cell(6, 6)),
                 on.count({6, 6}) ? std::optional<QColor>(QColor(78, 147, 82)) : std::nullopt);
        // The grid only reads: the saved value is left as it was.
        QCOMPARE(UserDefaults::standard().object("channelK7MapArray"), saved);
    }

    void everyPartIsBuilt()
    {
        ZYLChannelBusView grid;
        QCOMPARE(grid.findChildren<HoverButton *>().size(), 168);
        // 14 rows and 12 column backgrounds
        QCOMPARE(grid.findChildren<HoverView *>().size(), 26);
        QCOMPARE(grid.lastBtn, nullptr);
        for (int r = 0; r < 14; ++r)
            for (int c = 0; c < 12; ++c) {
                HoverButton *cell = grid.cell(r, c);
                // The tag is the text "row/column" counted from 0, for example "13/11" for the
                // last cell. The click report is read from it.
                QCOMPARE(GridTags::gridTag(cell),
                         std::optional<QString>(QString("%1/%2").arg(r).arg(c)));
                // No number tags: the wheel changes no gain here.
                QCOMPARE(GridTags::gridRow(cell), std::nullopt);
                QCOMPARE(GridTags::gridCol(cell), std::nullopt);
            }
    }

    void clicksReportRowColumnAndState_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        QTest::newRow("row 0, column 11") << 0 << 11;
        QTest::newRow("row 13, column 0") << 13 << 0;
        QTest::newRow("row 5, column 2") << 5 << 2;
    }

    void clicksReportRowColumnAndState()
    {
        QFETCH(int, row);
        QFETCH(int, column);
        ZYLChannelBusView grid;
        grid.resize(662, 435);
        grid.show();
        QList<Click> clicks;
        grid.btnClickCallBack = [&](int r, int c, int s) { clicks.append({r, c, s}); };
        QTest::mouseClick(grid.cell(row, column), Qt::LeftButton);
        QTest::mouseClick(grid.cell(row, column), Qt::LeftButton);
        // The state is the one after the click, so the first click gives 1 and the second 0, and
        // the grid ends with no cell on.
        QCOMPARE(clicks, (QList<Click>{{row, column, 1}, {row, column, 0}}));
        QCOMPARE(onCells(grid), Cells{});
    }

    // Without a callback, or without a tag that gives two numbers, a click only recolours.
    void clicksWithoutCallbackOrTag_data()
    {
        QTest::addColumn<QVariant>("tag"); // invalid: no callback set, the tag unchanged
        QTest::addColumn<bool>("called");
        QTest::newRow("no callback") << QVariant() << false;
        QTest::newRow("one number") << QVariant("5") << false;
        QTest::newRow("not numbers") << QVariant("a/b") << false;
        QTest::newRow("empty") << QVariant("") << false;
        // The clicked cell sits at (1, 1), yet (3, 4) is reported. The numbers come from the tag
        // and not from the position of the button.
        QTest::newRow("empty pieces dropped") << QVariant("3//4") << true;
    }

    void clicksWithoutCallbackOrTag()
    {
        QFETCH(QVariant, tag);
        QFETCH(bool, called);
        ZYLChannelBusView grid;
        HoverButton *cell = grid.cell(1, 1);
        QList<Click> clicks;
        if (tag.isValid()) {
            grid.btnClickCallBack = [&](int r, int c, int s) { clicks.append({r, c, s}); };
            GridTags::setGridTag(cell, tag.toString());
        }
        QTest::mouseClick(cell, Qt::LeftButton);
        QCOMPARE(ZYLChannelBusView::cellColor(cell), std::optional<QColor>(QColor(78, 147, 82)));
        const QList<Click> expected = called ? QList<Click>{{3, 4, 1}} : QList<Click>{};
        QCOMPARE(clicks, expected);
    }

    // A cell turned off under the pointer shows the off-hover green, not clear; rows and
    // columns light up under the pointer.
    void hoverColours()
    {
        ZYLChannelBusView grid;
        grid.resize(662, 435);
        QVERIFY(activate(&grid));
        HoverButton *cell = grid.cell(3, 4);

        enter(cell);
        QCOMPARE(ZYLChannelBusView::cellColor(cell), std::optional<QColor>(QColor(51, 97, 54)));
        QCOMPARE(*grid.columnView(4)->layer()->backgroundColor, QColor(76, 47, 44));
        QTest::mouseClick(cell, Qt::LeftButton);
        QCOMPARE(ZYLChannelBusView::cellColor(cell), std::optional<QColor>(QColor(78, 147, 82)));
        // The pointer is still inside, so switching off falls back to the hover colour. Only
        // leave() below clears the cell.
        QTest::mouseClick(cell, Qt::LeftButton);
        QCOMPARE(ZYLChannelBusView::cellColor(cell), std::optional<QColor>(QColor(51, 97, 54)));
        leave(cell);
        QCOMPARE(ZYLChannelBusView::cellColor(cell), std::nullopt);
        // Column 4 returns to its own resting shade, the dark one of columnsShadedInPairs(), and
        // not to a colour shared by the whole grid.
        QCOMPARE(*grid.columnView(4)->layer()->backgroundColor, QColor(40, 41, 49));

        // An on cell stays green when the pointer leaves.
        QTest::mouseClick(cell, Qt::LeftButton);
        enter(cell);
        leave(cell);
        QCOMPARE(ZYLChannelBusView::cellColor(cell), std::optional<QColor>(QColor(78, 147, 82)));

        enter(grid.rowView(3));
        QCOMPARE(*grid.rowView(3)->layer()->backgroundColor, QColor(76, 47, 44));
        leave(grid.rowView(3));
        QCOMPARE(grid.rowView(3)->layer()->backgroundColor->alpha(), 0);
    }

    void columnsShadedInPairs_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QColor>("colour");
        const QColor dark(40, 41, 49), light(42, 44, 51);
        const QColor expected[12] = {dark,  dark,  light, light, dark,  dark,
                                     light, light, dark,  dark,  light, light};
        for (int c = 0; c < 12; ++c)
            QTest::newRow(qPrintable(QString("column %1").arg(c))) << c << expected[c];
    }

    void columnsShadedInPairs()
    {
        QFETCH(int, column);
        QFETCH(QColor, colour);
        ZYLChannelBusView grid;
        QCOMPARE(*grid.columnView(column)->layer()->backgroundColor, colour);
        // tempColor has to hold the same resting shade as the layer from the start, before any
        // hover has taken place.
        QCOMPARE(grid.columnView(column)->tempColor, std::optional<QColor>(colour));
    }

    // At the grid's size in a 945 x 750 window: rows 0.5 apart, cells a twelfth of the row
    // less 0.5, the column backgrounds and separators anchored on the cells.
    void layout()
    {
        const auto l = ZYLChannelBusView::layoutFor(QSizeF(661.5, 435));
        // Fourteen rows with 13 gaps of 0.5 fill the height: 428.5 / 14 is about 30.607. A cell is
        // 55.125 - 0.5 = 54.625 wide, so the last one starts at 606.375 and ends at 661, half a
        // unit before the edge.
        const qreal rowHeight = (435 - 13 * 0.5) / 14;
        const qreal cellWidth = 661.5 / 12 - 0.5;
        QCOMPARE(l.rows[0], QRectF(0, 0, 661.5, rowHeight));
        QCOMPARE(l.rows[13], QRectF(0, 13 * (rowHeight + 0.5), 661.5, rowHeight));
        QVERIFY(qAbs(l.rows[13].bottom() - 435) < 1e-9);
        QCOMPARE(l.rowSeparators[2], QRectF(0, l.rows[2].bottom(), 661.5, 1));
        QCOMPARE(l.cells[0], QRectF(0, 0, cellWidth, rowHeight));
        QCOMPARE(l.cells[11].left(), 11 * (cellWidth + 0.5));
        QCOMPARE(l.columnSeparators[3], QRectF(l.cells[3].right(), 0, 1, 435));
        QCOMPARE(l.columnViews[7], QRectF(l.cells[7].left(), 0, cellWidth, 435));

        ZYLChannelBusView grid;
        // Widgets have whole-pixel sizes, so the width of 661.5 becomes 662 here, and the checks
        // are about alignment after rounding.
        grid.resize(662, 435);
        grid.show();
        QCOMPARE(grid.cell(13, 11)->mapTo(&grid, QPoint(0, 0)).y(), grid.rowView(13)->y());
        // QRect::bottom() is y + height - 1, so 434 means flush with a height of 435.
        QCOMPARE(grid.rowView(13)->geometry().bottom(), 434);
        QVERIFY(grid.cell(0, 11)->geometry().right() <= 661);
    }
};

QTEST_MAIN(StripRoutingGridTest)
#include "StripRoutingGridTest.moc"
