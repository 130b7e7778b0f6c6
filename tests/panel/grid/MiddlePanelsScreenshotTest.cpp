#include "GridFixture.h"
#include "panel/controls/GridTags.h"
#include "panel/controls/HoverButton.h"
#include "panel/controls/KZLabel.h"
#include "panel/grid/ZYLBMidView.h"
#include "panel/grid/ZYLBottomView.h"
#include "panel/grid/ZYLGridView.h"
#include "panel/grid/ZYLMainContainView.h"
#include "panel/grid/ZYLTMidView.h"

#include <QDir>
#include <QPushButton>
#include <QTest>

namespace {

const QColor kWindow(30, 30, 36);

QString screenshotPath(const QString &name)
{
    const QString dir = qEnvironmentVariable("K7_SCREENSHOT_DIR", QDir::tempPath());
    QDir().mkpath(dir);
    return QDir(dir).filePath(name);
}

} // namespace

/** Renders the two middle panels, as the mixer window stacks them, in both modes with a few
    routes set, and the status bar, under a real X server for a person to look at. */
class MiddlePanelsScreenshotTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    struct Sheet {
        ZYLMainContainView root; // restores the labels
        QWidget window;
        ZYLTMidView *top;
        ZYLBMidView *bottom;
        Sheet()
        {
            window.setFixedSize(263, 718);
            window.setAutoFillBackground(true);
            QPalette pal = window.palette();
            pal.setColor(QPalette::Window, kWindow);
            window.setPalette(pal);
            top = new ZYLTMidView(&window);
            top->setGeometry(10, 10, 243, 347);
            bottom = new ZYLBMidView(&window);
            bottom->setGeometry(10, 361, 243, 347);
            root.recoverLastBuildUI();
            window.show();
        }
        ~Sheet() { resetSharedState(); }
    };

private slots:
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }

    void init()
    {
        resetSharedState();
        // Interface inputs on the headphones and the OTG output, playback channels on the
        // loopback outputs, and one destination with more labels than its cell shows.
        QList<std::pair<int, int>> routes = {{1, 1},   {2, 2},   {5, 3},  {6, 4},  {7, 5},
                                             {8, 6},   {3, 7},   {9, 7},  {10, 8}, {11, 9},
                                             {12, 10}, {13, 11}, {14, 11}};
        for (int s = 1; s <= 14; ++s)
            routes.append({s, 12});
        UserDefaults::standard().set(QStringLiteral("channelK7MapArray"), matrixWith(routes));
    }

    void stackMode()
    {
        Sheet sheet;
        QVERIFY(QTest::qWaitForWindowExposed(&sheet.window));
        QCOMPARE(RouteLabels::labelsIn(RouteLabels::dropCell(12)).size(), 14);
        const QImage shot = sheet.window.grab().toImage();
        QVERIFY(shot.save(screenshotPath("grid-middle-stack.png")));
    }

    void matrixMode()
    {
        Sheet sheet;
        QVERIFY(QTest::qWaitForWindowExposed(&sheet.window));
        QTest::mouseClick(sheet.top->rightBtn, Qt::LeftButton);
        QVERIFY(sheet.top->gridView->isVisible() && sheet.bottom->gridView->isVisible());
        const QImage shot = sheet.window.grab().toImage();
        QVERIFY(shot.save(screenshotPath("grid-middle-matrix.png")));
    }

    // The pointer over the hardware grid's cell of source 2, destination 4: the path to both
    // headers lit in translucent gray, the grid lines still showing through it.
    void matrixModeHovered()
    {
        Sheet sheet;
        QVERIFY(QTest::qWaitForWindowExposed(&sheet.window));
        // Hover shows only while the application is active.
        sheet.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&sheet.window));
        QTest::mouseClick(sheet.top->rightBtn, Qt::LeftButton);
        ZYLGridView *grid = sheet.top->gridView;
        HoverButton *cell = nullptr;
        for (HoverButton *b : grid->buttonArray)
            if (GridTags::gridRow(b) == 2 && GridTags::gridCol(b) == 4)
                cell = b;
        QVERIFY(cell);
        QTest::mouseMove(cell, QPoint(12, 10));
        QTRY_VERIFY(ZYLGridView::isHighlighted(cell));
        const QImage shot = sheet.window.grab().toImage();
        QVERIFY(shot.save(screenshotPath("grid-middle-matrix-hover.png")));
        // Gray at 30 % over the grid's background, never an opaque fill.
        const QPoint middle = cell->mapTo(&sheet.window, cell->rect().center());
        const qreal scale = shot.devicePixelRatio();
        const QColor shown =
            shot.pixelColor(QPoint(qRound(middle.x() * scale), qRound(middle.y() * scale)));
        QVERIFY2(shown.red() < 60 && shown.green() < 60 && shown.blue() < 65,
                 qPrintable(shown.name()));
    }

    void statusBar()
    {
        ZYLShareHelper &share = ZYLShareHelper::shared();
        share.deviceNameAndMac = QStringLiteral("K7-1A2B");
        share.deviceSn = QStringLiteral("0011AABB");
        share.deviceVersion = QStringLiteral("1.05");
        share.sampleRate = QStringLiteral("48000Hz");
        QWidget window;
        window.setFixedSize(945, 42);
        window.setAutoFillBackground(true);
        QPalette pal = window.palette();
        pal.setColor(QPalette::Window, kWindow);
        window.setPalette(pal);
        auto *bar = new ZYLBottomView(&window);
        bar->setGeometry(0, 0, 945, 42);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        bar->addDeviceFunc();
        bar->statuel->setStringValue(QString::fromUtf8("OTG MAX:已连接"));
        QTest::qWait(20);
        QVERIFY(window.grab().toImage().save(screenshotPath("grid-status-bar.png")));
    }
};

QTEST_MAIN(MiddlePanelsScreenshotTest)
#include "MiddlePanelsScreenshotTest.moc"
