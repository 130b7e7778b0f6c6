/*
 * Tests the draggable label together with the ghost it creates, the plain hover view and the cell
 * that centres text. The drag tests follow one path: a move that leaves a label with dragging
 * enabled creates a ghost in the window, further moves shift it, and release passes it to the
 * label's callback before the label lets go of it. The fixture records what that callback saw,
 * because the ghost has changed by the time the event returns. Hover tests first need an active
 * window.
 */
#include "panel/controls/KZLabel.h"
#include "ControlEvents.h"
#include "panel/controls/HoverView.h"
#include "panel/controls/ZYLSubDragView.h"

#include <QTest>

using namespace ControlEvents;

namespace {
// Takes the colour by value, so the caller's colour keeps its alpha.
QColor withAlpha(QColor c, qreal a)
{
    c.setAlphaF(a);
    return c;
}
} // namespace

class KZLabelTest : public QObject {
    Q_OBJECT

    // A label at (100, 50) in a 400 by 300 window.
    struct Fixture {
        // The callback captures this fixture's address, so a fixture must not be copied or moved.
        // The window owns the label.
        Fixture()
        {
            window.resize(400, 300);
            label = new KZLabel(&window);
            label->setGeometry(100, 50, 18, 18);
            label->setStringValue("3");
            label->setWantsLayer(true);
            label->setLayerBorderColor(QColor(Qt::blue));
            label->setLayerBackgroundColor(QColor(Qt::darkBlue));
            label->labelMouseUp = [this](ZYLSubDragView *ghost, KZLabel *l) {
                QCOMPARE(l, label);
                // Position, text and visibility are taken during the callback, since the ghost is
                // detached right after it.
                dropped.append(ghost->geometry());
                ghostText = ghost->toplabel->stringValue();
                // The fixture does not show its window, so isVisible() would be false whatever the
                // ghost's own state. isHidden() asks about the ghost alone.
                ghostVisible = !ghost->isHidden() && ghost->parentWidget() == &window;
            };
        }
        QWidget window;
        KZLabel *label;
        QList<QRect> dropped;
        QString ghostText;
        bool ghostVisible = false;
    };

private slots:
    // A single click does not count, and the extra presses and releases within a double click do
    // not add to it. Once the recognizer is removed, the callback stays set but is no longer
    // called.
    void doubleClickIsReportedOnce()
    {
        KZLabel label;
        label.resize(30, 18);
        int count = 0;
        label.labelDoubleClick = [&](KZLabel *l) {
            QCOMPARE(l, &label);
            ++count;
        };
        QTest::mouseClick(&label, Qt::LeftButton);
        QCOMPARE(count, 0);
        QTest::mouseDClick(&label, Qt::LeftButton);
        QCOMPARE(count, 1);
        label.removeDoubleClickRecognizer();
        QTest::mouseDClick(&label, Qt::LeftButton);
        QCOMPARE(count, 1);
    }

    // Runs first, while no window of the application is active.
    void nothingIsReportedWhileInactive()
    {
        // The test means nothing if a window is already active, so this condition is checked
        // first.
        QVERIFY(QGuiApplication::applicationState() != Qt::ApplicationActive);
        KZLabel label;
        HoverView view;
        int calls = 0;
        label.observer = [&](MouseMoveEvent, KZLabel *) { ++calls; };
        view.observer = [&](MouseMoveEvent, HoverView *) { ++calls; };
        enter(&label);
        enter(&view);
        QCOMPARE(calls, 0);
        // The event is not merely kept from the observer: the label's own record does not change
        // either.
        QCOMPARE(label.mouseMoveEvent, MouseMoveEvent::exited);
    }

    void hoverIsReported()
    {
        KZLabel label;
        QVERIFY(activate(&label));
        QList<MouseMoveEvent> seen;
        label.observer = [&](MouseMoveEvent e, KZLabel *l) {
            QCOMPARE(l, &label);
            seen.append(e);
        };
        enter(&label);
        QCOMPARE(label.mouseMoveEvent, MouseMoveEvent::entered);
        leave(&label);
        leave(&label); // repeated events are all reported
        QCOMPARE(seen, (QList<MouseMoveEvent>{MouseMoveEvent::entered, MouseMoveEvent::exited,
                                              MouseMoveEvent::exited}));
        QCOMPARE(label.mouseMoveEvent, MouseMoveEvent::exited);
    }

    // Leaves canDrag at its default. The pointer goes well outside the label, yet there is no
    // ghost, no dragging state and no callback on release.
    void withoutDragNothingFollows()
    {
        Fixture f;
        mouse(f.label, QEvent::MouseButtonPress, {5, 5});
        drag(f.label, {60, 60});
        QVERIFY(!f.label->dragOneView && !f.label->isDraging);
        mouse(f.label, QEvent::MouseButtonRelease, {60, 60});
        QVERIFY(f.dropped.isEmpty());
    }

    // Both points lie within the 18 by 18 label, so even with dragging enabled no ghost appears
    // and the release reports no drop.
    void dragInsideMakesNoGhost()
    {
        Fixture f;
        f.label->canDrag = true;
        mouse(f.label, QEvent::MouseButtonPress, {5, 5});
        drag(f.label, {10, 12});
        QVERIFY(!f.label->dragOneView);
        mouse(f.label, QEvent::MouseButtonRelease, {10, 12});
        QVERIFY(f.dropped.isEmpty());
    }

    void ghostFollowsAndIsHandedOverOnRelease()
    {
        Fixture f;
        f.label->canDrag = true;
        mouse(f.label, QEvent::MouseButtonPress, {5, 5});
        drag(f.label, {40, 30}); // window point (140, 80)
        QVERIFY(f.label->isDraging);
        ZYLSubDragView *ghost = f.label->dragOneView;
        QVERIFY(ghost);
        // Corner 9 left of and 9 below the pointer with y up: top-left (131, 72) in Qt.
        QCOMPARE(ghost->geometry(), QRect(131, 72, 17, 17));
        QCOMPARE(ghost->toplabel->stringValue(), QString("3"));
        QCOMPARE(ghost->toplabel->layer()->borderColor, std::optional<QColor>(Qt::blue));
        QCOMPARE(ghost->toplabel->layer()->backgroundColor, std::optional<QColor>(Qt::darkBlue));
        drag(f.label, {5, 5}); // back over the label: the ghost still follows
        // Label point (5, 5) is window point (105, 55). The left edge is 105 - 9 = 96; the bottom
        // edge is 55 + 9 = 64, and less the height of 17 the top is 47.
        QCOMPARE(ghost->geometry(), QRect(96, 47, 17, 17));
        mouse(f.label, QEvent::MouseButtonRelease, {5, 5});
        QCOMPARE(f.dropped, QList<QRect>{QRect(96, 47, 17, 17)});
        QCOMPARE(f.ghostText, QString("3"));
        QVERIFY(f.ghostVisible); // still on screen while the owner hit-tests
        QVERIFY(!f.label->dragOneView && !f.label->isDraging);
        // The ghost is read through a plain pointer after release, so letting go of it must detach
        // it without deleting it on the spot.
        QVERIFY(ghost->parentWidget() == nullptr);
    }

    void ghostOfALabelWithoutLayerHasNoColours()
    {
        Fixture f;
        // Drops the layer along with the colours the fixture gave it. The ghost copies that
        // absence and does not fall back to its standard green.
        f.label->setWantsLayer(false);
        f.label->canDrag = true;
        drag(f.label, {40, 30});
        QVERIFY(f.label->dragOneView);
        QCOMPARE(f.label->dragOneView->toplabel->layer()->borderColor, std::nullopt);
        QCOMPARE(f.label->dragOneView->toplabel->layer()->backgroundColor, std::nullopt);
        // Ends the drag while the fixture still exists, so that the callback runs on live members.
        mouse(f.label, QEvent::MouseButtonRelease, {40, 30});
    }

    // A set-up fixes the size but keeps the position from the earlier move(). The double ghost is
    // 17 + 7 + 17 = 41 high, with its second label at 17 + 7 = 24.
    void singleAndDoubleGhosts()
    {
        ZYLSubDragView single;
        single.move(30, 40);
        single.setupSingle();
        QCOMPARE(single.geometry(), QRect(30, 40, 17, 17));
        QCOMPARE(single.toplabel->geometry(), QRect(0, 0, 17, 17));
        QCOMPARE(single.toplabel->parentWidget(), &single);
        // The single form leaves the second label outside the ghost, so it is not drawn there.
        QVERIFY(single.botlabel->parentWidget() != &single);
        const ViewLayer *l = single.toplabel->layer();
        QCOMPARE(l->borderColor, std::optional<QColor>(ZYLSubDragView::ghostGreen()));
        // The border has the full colour and the fill the same colour at half opacity;
        // setLabelColor() below keeps this pairing for other colours.
        QCOMPARE(l->backgroundColor,
                 std::optional<QColor>(withAlpha(ZYLSubDragView::ghostGreen(), 0.5)));
        QCOMPARE(l->borderWidth, 1.0);
        QCOMPARE(single.toplabel->textColor(), QColor(Qt::white));
        QCOMPARE(single.toplabel->font().pixelSize(), 10);
        QCOMPARE(single.toplabel->alignment(), Qt::Alignment(Qt::AlignHCenter));

        ZYLSubDragView pair;
        pair.move(5, 6);
        pair.setupDouble();
        QCOMPARE(pair.geometry(), QRect(5, 6, 17, 41));
        QCOMPARE(pair.toplabel->geometry(), QRect(0, 0, 17, 17));
        QCOMPARE(pair.botlabel->geometry(), QRect(0, 24, 17, 17)); // 7 points apart

        pair.setLabelColor(QColor(200, 10, 10));
        for (KZLabel *label : {pair.toplabel, pair.botlabel}) {
            QCOMPARE(label->layer()->backgroundColor,
                     std::optional<QColor>(withAlpha(QColor(200, 10, 10), 0.5)));
            QCOMPARE(label->layer()->borderColor, std::optional<QColor>(QColor(200, 10, 10)));
        }
        // No colour means clearing both, not keeping the previous ones.
        pair.setLabelColor(std::nullopt);
        QCOMPARE(pair.botlabel->layer()->backgroundColor, std::nullopt);
        QCOMPARE(pair.botlabel->layer()->borderColor, std::nullopt);

        ZYLSubDragView bare; // before a set-up the labels have no layer to tint
        bare.setLabelColor(QColor(Qt::red));
        QVERIFY(!bare.toplabel->layer());
    }

    void backgroundColourGoesToTheLayer()
    {
        KZLabel label;
        label.setBackgroundColor(QColor(Qt::red));
        // Setting a colour does not create a layer; the label must be given one first.
        QVERIFY(!label.layer());
        label.setWantsLayer(true);
        label.setBackgroundColor(QColor(Qt::green));
        QCOMPARE(label.layer()->backgroundColor, std::optional<QColor>(Qt::green));
        label.setBackgroundColor(std::nullopt);
        QCOMPARE(label.layer()->backgroundColor, std::nullopt);
    }

    void cellCentresTextVertically()
    {
        LMVerticallyCenteredTextFieldCell cell;
        // The spare height is split evenly: (30 - 14) / 2 = 8 pixels above the text. The x
        // position and width pass through unchanged.
        QCOMPARE(cell.drawingRectForBounds(QRectF(2, 0, 50, 30), 14), QRectF(2, 8, 50, 14));
        // Text taller than the bounds would give a negative offset, so the bounds are returned as
        // they are.
        QCOMPARE(cell.drawingRectForBounds(QRectF(2, 0, 50, 10), 14), QRectF(2, 0, 50, 10));
        QRectF inside;
        QRectF handed;
        // The callback gets the centred frame, and while it runs drawingRectForBounds() returns
        // its input unchanged: the same bounds give y 0 inside and 8 outside. The flag behind this
        // must be cleared afterwards, or later drawing would lose its centring.
        cell.selectWithFrame(QRectF(0, 0, 50, 30), 14, [&](const QRectF &r) {
            handed = r;
            inside = cell.drawingRectForBounds(QRectF(0, 0, 50, 30), 14);
        });
        QCOMPARE(handed, QRectF(0, 8, 50, 14));
        QCOMPARE(inside, QRectF(0, 0, 50, 30));
        QVERIFY(!cell.mIsEditingOrSelecting);
    }

    void hoverViewReportsEnterAndExit()
    {
        HoverView view;
        QVERIFY(activate(&view));
        enter(&view); // without an observer it only records
        QCOMPARE(view.mouseMoveEvent, MouseMoveEvent::entered);
        QList<MouseMoveEvent> seen;
        view.observer = [&](MouseMoveEvent e, HoverView *v) {
            QCOMPARE(v, &view);
            seen.append(e);
        };
        leave(&view);
        enter(&view);
        enter(&view);
        // The second enter without a leave between is reported again; repeats are not filtered.
        QCOMPARE(seen, (QList<MouseMoveEvent>{MouseMoveEvent::exited, MouseMoveEvent::entered,
                                              MouseMoveEvent::entered}));
        QVERIFY(view.testAttribute(Qt::WA_Hover));
    }
};

QTEST_MAIN(KZLabelTest)
#include "KZLabelTest.moc"
