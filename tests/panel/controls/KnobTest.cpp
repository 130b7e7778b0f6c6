/*
 * Drives a round knob, a dashboard dial and a slider with synthetic wheel and mouse events or
 * direct steps, and checks what they show and what they report. Values are first set from code,
 * which must stay silent; then an event or step is sent and the list filled by the callback is
 * compared. A slot ending in _data fills a table, and Qt Test runs the slot of the same name once
 * per row, with QFETCH finding columns by name. Each test builds its own control, so no value
 * carries over between tests or rows.
 */
#include "ControlEvents.h"
#include "panel/controls/GXDashBoardPostionView.h"
#include "panel/controls/KZCircularView.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/ZYLSlider.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace ControlEvents;

class KnobTest : public QObject {
    Q_OBJECT

    struct Knob {
        // The steps argument sets the travel: 18 runs the gain scale, 100 the level scale. The
        // callback captures this, so a Knob has to stay where it was built.
        explicit Knob(qint64 steps) : view(QRect(0, 0, 55, 55), {}, {}, steps)
        {
            view.callBack = [this](int v) { reported.append(v); };
        }
        KZCircularView view;
        // Declared after view, so it is built later and destroyed first. The callback may run only
        // between those two moments, which holds while it is triggered by steps and events alone.
        QList<int> reported;
    };

private slots:
    // With 18 steps the label is 3 * step + 6 dB, except that step 0 shows 0: step 1 gives 9, step
    // 5 gives 21, step 18 gives 60. With 100 steps the label is the step itself.
    void stepsClampAndLabel_data()
    {
        QTest::addColumn<qint64>("steps");
        QTest::addColumn<double>("start");
        QTest::addColumn<int>("ups");
        QTest::addColumn<int>("downs");
        QTest::addColumn<int>("last");
        QTest::addColumn<QString>("label");
        QTest::newRow("gain: 18 steps reach 18") << qint64(18) << 0.0 << 18 << 0 << 18 << "60";
        QTest::newRow("gain: one step shows 9 dB") << qint64(18) << 0.0 << 1 << 0 << 1 << "9";
        QTest::newRow("gain: down from 6 lands on 5") << qint64(18) << 6.0 << 0 << 1 << 5 << "21";
        QTest::newRow("gain: up and down again") << qint64(18) << 0.0 << 7 << 7 << 0 << "0";
        QTest::newRow("gain: clamps at the top") << qint64(18) << 18.0 << 1 << 0 << 18 << "60";
        QTest::newRow("level: clamps at 0") << qint64(100) << 0.0 << 0 << 1 << 0 << "0";
        QTest::newRow("level: shows the step") << qint64(100) << 41.0 << 2 << 0 << 43 << "43";
        QTest::newRow("level: full travel") << qint64(100) << 0.0 << 100 << 0 << 100 << "100";
        QTest::newRow("level: clamps at 100") << qint64(100) << 100.0 << 1 << 0 << 100 << "100";
        // From 37.6 one step up lands on 38. Rounding to 38 before adding would give 39, so this
        // row pins down that the fraction is dropped and not rounded up.
        QTest::newRow("level: fractional position") << qint64(100) << 37.6 << 1 << 0 << 38 << "38";
    }
    void stepsClampAndLabel()
    {
        QFETCH(qint64, steps);
        QFETCH(double, start);
        QFETCH(int, ups);
        QFETCH(int, downs);
        QFETCH(int, last);
        QFETCH(QString, label);
        Knob k(steps);
        k.view.setProgressValue(start);
        QVERIFY(k.reported.isEmpty()); // setting from code reports nothing
        for (int i = 0; i < ups; ++i)
            k.view.stepProgress(1);
        for (int i = 0; i < downs; ++i)
            k.view.stepProgress(-1);
        // A step against an end still reports, with the unchanged value: from 18, one step up
        // gives one report of 18. A mismatch here ends the test, and each row makes at least one
        // step, so last() below has an element.
        QCOMPARE(k.reported.size(), ups + downs);
        QCOMPARE(k.reported.last(), last);
        QCOMPARE(k.view.label->stringValue(), label);
    }

    // A stored or computed value that is no number must not show the smallest 64-bit integer
    // nor leave the knob somewhere it cannot step from.
    void nonNumbersShowAnEndOfTheTravel_data()
    {
        QTest::addColumn<qint64>("steps");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("afterStepUp");
        // Neither value can go through a plain cast: converting NaN or an infinity to an integer
        // is undefined in C++, and NaN also fails every ordering comparison, so a clamp built on
        // comparisons may let it through.
        const double inf = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // NaN counts as the low end: the label is 0 and the next step up gives 1.
        QTest::newRow("gain: NaN") << qint64(18) << nan << "0" << 1;
        QTest::newRow("gain: +inf") << qint64(18) << inf << "60" << 18;
        QTest::newRow("gain: -inf") << qint64(18) << -inf << "0" << 1;
        QTest::newRow("gain: far above") << qint64(18) << 1e300 << "60" << 18;
        // Unlike -inf, this finite value gives 0 after a step up, not 1. Adding 1 to -1e300 leaves
        // it unchanged in double precision, and the result is then limited to 0.
        QTest::newRow("gain: far below") << qint64(18) << -1e300 << "0" << 0;
        QTest::newRow("level: NaN") << qint64(100) << nan << "0" << 1;
        QTest::newRow("level: +inf") << qint64(100) << inf << "100" << 100;
    }
    void nonNumbersShowAnEndOfTheTravel()
    {
        QFETCH(qint64, steps);
        QFETCH(double, value);
        QFETCH(QString, label);
        QFETCH(int, afterStepUp);
        Knob k(steps);
        k.view.setProgressValue(value);
        QCOMPARE(k.view.label->stringValue(), label);
        // The static helper gets the raw value, not the one the view holds, and must arrive at the
        // same text.
        QCOMPARE(KZCircularView::labelText(value, steps), label);
        // The angle is checked apart from the label, because a NaN could still reach the drawing
        // while the text looks right.
        QVERIFY(std::isfinite(k.view.pointerAngle()));
        k.view.stepProgress(1);
        QCOMPARE(k.reported, QList<int>{afterStepUp});
    }

    void dashboardShowsNoNumberAsAnEnd_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("title");
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << "0";
        QTest::newRow("+inf") << std::numeric_limits<double>::infinity() << "100";
        QTest::newRow("-inf") << -std::numeric_limits<double>::infinity() << "0";
    }
    void dashboardShowsNoNumberAsAnEnd()
    {
        QFETCH(double, value);
        QFETCH(QString, title);
        GXDashBoardPostionView dial;
        dial.resize(120, 120);
        QList<int> reported;
        dial.callBack = [&](int v) { reported.append(v); };
        dial.progress(value);
        QCOMPARE(dial.title(), title);
        QVERIFY(std::isfinite(dial.needleAngle()));
        // The smallest wheel turn moves the dial down by one, which proves it can leave the end it
        // was put on. From 100 it reports 99; from 0 it stays and still reports 0, hence the qMax
        // below.
        wheel(&dial, -0.1);
        QCOMPARE(reported, QList<int>{qMax(0, title.toInt() - 1)});
    }

    // Walks the whole gain scale in single steps, so that a rounding error in one step would show
    // up as a wrong integer further on.
    void everyGainStepIsExact()
    {
        Knob k(18);
        for (int i = 1; i <= 18; ++i) {
            k.view.stepProgress(1);
            QCOMPARE(k.reported.last(), i);
            QCOMPARE(k.view.label->stringValue(), QString::number(3 * i + 6));
        }
        for (int i = 17; i >= 0; --i) {
            k.view.stepProgress(-1);
            QCOMPARE(k.reported.last(), i);
        }
        // QCOMPARE allows doubles a relative tolerance, which shrinks to nothing against 0.0.
        // After 18 steps up and 18 down the value must therefore be exactly zero.
        QCOMPARE(k.view.stepValue(), 0.0);
    }

    // The pointer turns from 240 degrees at zero to -60 at the top, 300 degrees in all, with the
    // angle falling as the value rises. The progress is the share of the travel, so 18 of 18 is
    // 1.0.
    void pointerFollowsTheValue()
    {
        Knob k(18);
        QCOMPARE(qRadiansToDegrees(k.view.pointerAngle()), 240.0);
        k.view.setProgressValue(18);
        // Compared with an absolute tolerance, since the way through radians and back need not
        // return exactly -60.
        QVERIFY(std::abs(qRadiansToDegrees(k.view.pointerAngle()) + 60) < 1e-9);
        QCOMPARE(k.view.progress(), 1.0);
    }

    // A repaint must not move the knob back: the next step continues from the set value.
    void valueSurvivesPaints()
    {
        Knob k(100);
        k.view.setProgressValue(50);
        k.view.grab();
        // Resizing between the two grabs makes the second paint work with a new geometry, so a
        // value recomputed from the size would show up in the next step.
        k.view.resize(60, 60);
        k.view.grab();
        k.view.stepProgress(1);
        QCOMPARE(k.reported, QList<int>{51});
    }

    // Moves are counted, not measured. Going from y 30 to 28, 26 and 20 makes three counted moves
    // and one step from 10 to 11; the sideways move in between leaves the count alone.
    void dragStepsOnEveryThirdMovingEvent()
    {
        Knob k(100);
        k.view.setProgressValue(10);
        mouse(&k.view, QEvent::MouseButtonPress, {20, 30});
        drag(&k.view, {20, 28}); // up
        drag(&k.view, {20, 26});
        QVERIFY(k.reported.isEmpty());
        drag(&k.view, {25, 26}); // no vertical movement: not counted
        QVERIFY(k.reported.isEmpty());
        drag(&k.view, {25, 20});
        QCOMPARE(k.reported, QList<int>{11});
        // The count starts again after a step. Three moves down of 1, 39 and 1 pixels together
        // give a single step back to 10.
        drag(&k.view, {25, 21}); // down, however small
        drag(&k.view, {25, 60});
        drag(&k.view, {25, 61});
        // The extra parentheses keep the comma inside the braces from splitting the macro
        // arguments.
        QCOMPARE(k.reported, (QList<int>{11, 10}));
        mouse(&k.view, QEvent::MouseButtonRelease, {25, 61});
    }

    // Only the sign of the turn matters to the knob: 0.1 and 3 both give 11 from 10. Zero notches,
    // as sent by a horizontal scroll, fall on the down side and give 9.
    void wheelMakesOneStepPerEvent_data()
    {
        QTest::addColumn<double>("notches");
        QTest::addColumn<int>("expected");
        QTest::newRow("+0.1 a full step up") << 0.1 << 11;
        QTest::newRow("-5 a single step down") << -5.0 << 9;
        QTest::newRow("+3 a single step up") << 3.0 << 11;
        QTest::newRow("horizontal scroll steps down") << 0.0 << 9;
    }
    void wheelMakesOneStepPerEvent()
    {
        QFETCH(double, notches);
        QFETCH(int, expected);
        Knob k(100);
        k.view.setProgressValue(10);
        wheel(&k.view, notches);
        QCOMPARE(k.reported, QList<int>{expected});
    }

    // The dial's move does not grow evenly with the turn: 8 notches move it by 4, 12 by 2 and 30
    // by 3, while 0.5 does not move it. The rows fix this curve, so a change to it has to be made
    // here too.
    void dashboardWheel_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("notches");
        QTest::addColumn<int>("value");
        QTest::newRow("0.1 -> +1") << 0.0 << 0.1 << 1;
        QTest::newRow("0.5 -> 0") << 0.0 << 0.5 << 0;
        QTest::newRow("3 -> +3") << 0.0 << 3.0 << 3;
        QTest::newRow("8 -> +4") << 0.0 << 8.0 << 4;
        QTest::newRow("12 -> +2") << 0.0 << 12.0 << 2;
        QTest::newRow("30 -> +3") << 0.0 << 30.0 << 3;
        QTest::newRow("-0.1 -> -1") << 50.0 << -0.1 << 49;
        QTest::newRow("-30 -> -3") << 50.0 << -30.0 << 47;
        // The 8 in the row name counts notches, which move the dial by 4: 98 + 4 = 102 is cut to
        // 100, and in the next row 2 - 4 = -2 becomes 0.
        QTest::newRow("98 + 8 stops at 100") << 98.0 << 8.0 << 100;
        QTest::newRow("2 - 8 stops at 0") << 2.0 << -8.0 << 0;
    }
    void dashboardWheel()
    {
        QFETCH(double, start);
        QFETCH(double, notches);
        QFETCH(int, value);
        GXDashBoardPostionView dial;
        dial.resize(120, 120);
        QList<int> reported;
        dial.callBack = [&](int v) { reported.append(v); };
        dial.progress(start);
        QVERIFY(reported.isEmpty());
        wheel(&dial, notches);
        // Exactly one report per wheel event, even for the 0.5 row where the value stays 0.
        QCOMPARE(reported, QList<int>{value});
        QCOMPARE(dial.tempVaule, double(value));
    }

    void dashboardIgnoresTheWheelWhenTold()
    {
        GXDashBoardPostionView dial;
        bool called = false;
        dial.callBack = [&](int) { called = true; };
        // The same turn of 3 notches would otherwise move the dial from 0 to 3, so both the silent
        // callback and the untouched value depend on this flag.
        dial.canResWheel = false;
        wheel(&dial, 3);
        QVERIFY(!called);
        QCOMPARE(dial.tempVaule, 0.0);
    }

    void dashboardShowsAndKeepsItsValue()
    {
        GXDashBoardPostionView dial;
        dial.resize(120, 120);
        bool called = false;
        dial.callBack = [&](int) { called = true; };
        dial.progress(37.6);
        QVERIFY(!called);
        QCOMPARE(dial.title(), QString("38"));
        // The needle starts at 225 degrees and turns back by 2.7 degrees per unit: 37.6 * 2.7 =
        // 101.52. The title is rounded to 38 but the needle is not, as 38 would give 102.6.
        const double turned = 225 - qRadiansToDegrees(double(dial.needleAngle()));
        QVERIFY2(std::abs(turned - 101.52) < 1e-3, qPrintable(QString::number(turned)));
        // A deliberately wrong value, so that finding 101 afterwards proves the paint set it
        // again.
        dial.scaleNumber = 7;
        dial.grab(); // a repaint keeps the value and restores the scale
        QCOMPARE(dial.tempVaule, 37.6);
        QCOMPARE(dial.scaleNumber, 101);
        QCOMPARE(dial.perAngle, 2.7);
    }

    // The range is -90 to 6. Small turns move one unit, -30 notches move three down, and a turn
    // that would pass an end stops on it, as from -89 to -90.
    void sliderWheel_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<double>("notches");
        QTest::addColumn<int>("value");
        QTest::newRow("8 from 4 stops at the maximum") << 4 << 8.0 << 6;
        QTest::newRow("0.5 changes nothing") << 4 << 0.5 << 4;
        QTest::newRow("0.1 one unit") << 4 << 0.1 << 5;
        QTest::newRow("-30 three units down") << 0 << -30.0 << -3;
        QTest::newRow("stops at the minimum") << -89 << -8.0 << -90;
    }
    void sliderWheel()
    {
        QFETCH(int, start);
        QFETCH(double, notches);
        QFETCH(int, value);
        ZYLSlider slider;
        slider.setRange(-90, 6);
        slider.setValue(start);
        QList<ZYLSlider *> told;
        slider.setWheelCallBack([&](ZYLSlider *s) { told.append(s); });
        wheel(&slider, notches);
        QCOMPARE(slider.value(), value);
        // The callback gets the slider itself, once per event, also when 0.5 notches leave the
        // value at 4.
        QCOMPARE(told, QList<ZYLSlider *>{&slider});
    }

    void sliderBarGreysAboveTheValue()
    {
        ZYLSlider slider;
        slider.resize(15, 200);
        slider.setRange(-90, 6);
        slider.setValue(-90);
        QImage atMin = slider.grab().toImage();
        MyCustomSlider &cell = slider.cell();
        const QRectF bar = cell._barRect;
        // The same pixel is sampled for both values. Halfway along the bar it lies away from the
        // knob, which stands at one end or the other.
        const QPoint middle(int(bar.center().x()), int(bar.center().y()));
        // At the minimum the grey covers the bar down to the usable height.
        QCOMPARE(QColor(atMin.pixel(middle)).rgb(), MyCustomSlider::barGrey().rgb());
        slider.setValue(6);
        QImage atMax = slider.grab().toImage();
        // Taken from the slider's own palette, so the check does not depend on the colours of the
        // desktop theme.
        QCOMPARE(QColor(atMax.pixel(middle)).rgb(),
                 slider.palette().color(QPalette::Highlight).rgb());
        QVERIFY(cell._currentKnobRect.isNull()); // without an image the style draws the knob
    }
};

// Widgets need the full application object that this macro creates. The moc include must follow,
// because a Q_OBJECT class defined in a .cpp file needs its generated code in the same unit.
QTEST_MAIN(KnobTest)
#include "KnobTest.moc"
