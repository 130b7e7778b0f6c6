/*
 * Drives the two middle panels as real widgets and checks what they do to shared state, layout,
 * visibility and notifications. Some tests build the panels on their own to watch the shared lists
 * being filled; the others use a shown MixerScene and real mouse events. The panels append to
 * lists held by one shared helper, so each test starts from a reset, and the top panel must be
 * built before the bottom one. The anonymous helpers compare the mode of both panels in one call.
 */
#include "MixerScene.h"
#include "panel/controls/AssetImages.h"
#include "panel/device/K7Notifications.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

// Compares pixels: icon and named asset are both rendered at buttonImageSize(), so a match depends
// on using that one size on both sides.
bool showsImage(QPushButton *button, const QString &name)
{
    const QSize size = ZYLTMidView::buttonImageSize();
    return button->icon().pixmap(size).toImage() == assetImage(name, size).toImage();
}

QList<QWidget *> stackViews(const MixerScene &s)
{
    return {s.top->HPImageView,  s.top->phoneImageView, s.top->micInView,    s.top->otgInView,
            s.bottom->channle12, s.bottom->channle34,   s.bottom->channle56, s.bottom->channle78};
}

/** Whether the panels show the destination columns (stack) or the grids (matrix). */
void verifyMode(const MixerScene &s, bool matrix)
{
    // isVisible() is true only if every ancestor is shown too, so the scene's root must be on
    // screen before this is called.
    for (QWidget *w : stackViews(s))
        QCOMPARE(w->isVisible(), !matrix);
    QCOMPARE(s.top->gridView->isVisible(), matrix);
    QCOMPARE(s.bottom->gridView->isVisible(), matrix);
    QVERIFY(showsImage(s.top->leftBtn, matrix ? "stack_b" : "stack_a"));
    QVERIFY(showsImage(s.top->rightBtn, matrix ? "matrix_a" : "matrix_b"));
}

} // namespace

/** The two middle panels: their modes, the lists they fill in the shared state, their
    geometry and the drop cells' hover. */
class MiddlePanelsTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }
    // Runs before each test function; the exact list sizes checked below hold only if no earlier
    // panel's entries remain.
    void init() { resetSharedState(); }

    void panelsRegisterTheDestinationsInOrder()
    {
        QWidget window;
        auto *top = new ZYLTMidView(&window);
        ZYLShareHelper &share = ZYLShareHelper::shared();
        QCOMPARE(share.channelViewArray->size(), 4);
        QCOMPARE(share.channelViewArray->at(0), top->micInView->channelTop);
        QCOMPARE(share.channelViewArray->at(3), top->otgInView->channelBot);
        QCOMPARE(share.detiNationViewArray->size(), 2);
        // Appends to the lists the top panel began: 4 + 8 = 12 cells and 2 + 4 = 6 columns, so
        // channle12 is column 2 and its first cell is entry 4, destination 5.
        auto *bottom = new ZYLBMidView(&window);
        QCOMPARE(share.channelViewArray->size(), 12);
        QCOMPARE(share.detiNationViewArray->size(), 6);
        QCOMPARE(share.channelViewArray->at(4), bottom->channle12->channelTop);
        QCOMPARE(share.channelViewArray->at(11), bottom->channle78->channelBot);
        QCOMPARE(share.detiNationViewArray->at(2), bottom->channle12);
        // Entry d - 1 is destination d's cell; column k holds 2k + 1 and 2k + 2.
        for (int d = 1; d <= 12; ++d)
            QCOMPARE(qobject_cast<HoverView *>(share.channelViewArray->at(d - 1))->actColIndex, d);
        for (int k = 0; k < 6; ++k) {
            QCOMPARE(share.detiNationViewArray->at(k)->channelTop->actColIndex, 2 * k + 1);
            QCOMPARE(share.detiNationViewArray->at(k)->channelBot->actColIndex, 2 * k + 2);
        }
    }

    void bottomPanelWithoutTopPanelRegistersNothing()
    {
        // Built alone, the bottom panel leaves both lists null, so creating them falls to the top
        // panel.
        ZYLBMidView bottom;
        QVERIFY(!ZYLShareHelper::shared().channelViewArray);
        QVERIFY(!ZYLShareHelper::shared().detiNationViewArray);
    }

    void panelsAreLaidOutFromTheirTables()
    {
        MixerScene scene;
        ZYLTMidView *t = scene.top;
        QCOMPARE(t->size(), QSize(243, 347));
        QCOMPARE(t->rightBtn->geometry(), QRect(212, 10, 21, 18));
        QCOMPARE(t->leftBtn->geometry(), QRect(181, 10, 21, 18));
        // Integer division: 347 / 4 is 86, less 30 gives the height 56 that the next line uses to
        // place the second column at y 207.
        QCOMPARE(t->micInView->geometry(), QRect(40, 148, 188, 347 / 4 - 30));
        QCOMPARE(t->otgInView->geometry(), QRect(40, 148 + 56 + 3, 188, 56));
        QCOMPARE(t->HPImageView->geometry().size(), QSize(15, 15));
        QCOMPARE(t->HPImageView->x(), 15);
        // A 15-high image cannot sit exactly in the middle of a 56-high column, hence the
        // tolerance of one pixel.
        QVERIFY(qAbs(t->HPImageView->geometry().center().y() -
                     t->micInView->geometry().center().y()) <= 1);
        QVERIFY(qAbs(t->phoneImageView->geometry().center().y() -
                     t->otgInView->geometry().center().y()) <= 1);
        QCOMPARE(t->gridView->geometry(), QRect(243 - 9 - 175, 38, 175, 260));
        QVERIFY(!t->titleLb->isVisible());
        QCOMPARE(t->layer()->backgroundColor, QColor(18, 17, 24));

        ZYLBMidView *b = scene.bottom;
        // 86 - 10 = 76, so the four columns touch one another, starting at y 30, 106, 182 and 258.
        const int h = 347 / 4 - 10;
        QCOMPARE(b->channle12->geometry(), QRect(40, 30, 188, h));
        QCOMPARE(b->channle34->geometry(), QRect(40, 30 + h, 188, h));
        QCOMPARE(b->channle78->geometry(), QRect(40, 30 + 3 * h, 188, h));
        QCOMPARE(b->gridView->geometry(), QRect(243 - 9 - 225, 30, 225, 260));
        QVERIFY(!b->titleLb->isVisible());

        // Two 20-high cells, 4 apart, centred in the column.
        ZYLDestinationView *d = b->channle56;
        // With h 76 the cells start at 16 and 40; together with the gap they take 44, leaving 16
        // above and below.
        QCOMPARE(d->channelTop->geometry(), QRect(0, h / 2 - 22, 188, 20));
        QCOMPARE(d->channelBot->geometry(), QRect(0, h / 2 + 2, 188, 20));
        QCOMPARE(d->channelTop->layer()->borderWidth, 1.0);
        QCOMPARE(d->channelTop->layer()->cornerRadius, 2.0);
    }

    void buttonsSwitchBothPanels()
    {
        MixerScene scene;
        verifyMode(scene, false);
        // A label in a column that is hidden stays there and comes back with it.
        NotificationCenter::defaultCenter().post(K7Notification::gridViewBtnIsOnName,
                                                 routeObject(8, 9));
        KZLabel *label = RouteLabels::labelsIn(MixerScene::cell(9)).first();
        QVERIFY(label->isVisible());

        // Created after the label's notification was posted, so the first entry it records comes
        // from a button click.
        NotificationSpy spy;
        const QStringList modes = {K7Notification::leftBtnClickName,
                                   K7Notification::rightBtnClickName};
        // Both buttons belong to the top panel, while destination 9 lies in the bottom one, so its
        // label also shows that the switch reaches the other panel.
        QTest::mouseClick(scene.top->rightBtn, Qt::LeftButton);
        verifyMode(scene, true);
        QVERIFY(!label->isVisible());
        QCOMPARE(RouteLabels::labelsIn(MixerScene::cell(9)).size(), 1);
        QTest::mouseClick(scene.top->rightBtn, Qt::LeftButton); // again: applied and posted again
        verifyMode(scene, true);
        QTest::mouseClick(scene.top->leftBtn, Qt::LeftButton);
        verifyMode(scene, false);
        QVERIFY(label->isVisible());
        QCOMPARE(spy.names(modes),
                 QStringList({K7Notification::rightBtnClickName, K7Notification::rightBtnClickName,
                              K7Notification::leftBtnClickName}));
        // The mode notifications carry no object; the name alone tells which button was clicked.
        QVERIFY(!spy.posted.first().object.isValid());
    }

    void dropCellsReportThePointer()
    {
        MixerScene scene;
        // Hover is reported only while the application is active, so the pointer must not move
        // before this.
        QVERIFY(QTest::qWaitForWindowActive(&scene.root));
        NotificationSpy spy;
        QTest::mouseMove(MixerScene::cell(9), QPoint(50, 10));
        // Enter and leave events arrive through the event loop, so the check retries; the object
        // posted is the destination number.
        QTRY_COMPARE(spy.objects(K7Notification::mouseEnteredColChannelLabel), QVariantList{9});
        QTest::mouseMove(&scene.root, QPoint(5, 5));
        QTRY_COMPARE(spy.objects(K7Notification::mouseExitedColChannelLabel), QVariantList{9});
        // The combined list proves the order, one enter followed by one exit, which the separate
        // checks above cannot.
        QCOMPARE(spy.names({K7Notification::mouseEnteredColChannelLabel,
                            K7Notification::mouseExitedColChannelLabel}),
                 QStringList({K7Notification::mouseEnteredColChannelLabel,
                              K7Notification::mouseExitedColChannelLabel}));
    }
};

QTEST_MAIN(MiddlePanelsTest)
#include "MiddlePanelsTest.moc"
