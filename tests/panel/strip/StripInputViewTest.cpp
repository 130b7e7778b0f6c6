/*
 * Builds the input strip by itself, with no mixer or device attached, and checks the texts it
 * starts with, its two level meters and the placement of its children. Each test makes its own
 * strip, so no widget state passes from one to the next. The meter test sets both levels and then
 * reads the bar back from the meter's layer rather than from painted pixels.
 */
#include "panel/controls/KZLabel.h"
#include "panel/strip/MeterTrack.h"
#include "panel/strip/ZYLNewInputView.h"

#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

/** The strip layout's input strip: its fresh texts, its meters and its geometry. */
class StripInputViewTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    // Runs before the first test, so the variable is in place before any strip is built.
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }

    void freshStrip()
    {
        ZYLNewInputView strip;
        QCOMPARE(strip.toplabel->stringValue(), QString("1"));
        QCOMPARE(strip.botlabel->stringValue(), QString("2"));
        QCOMPARE(strip.nameTf->text(), QString());
        QVERIFY(strip.nameTf->isReadOnly());
        QCOMPARE(strip.isShow, std::nullopt);
        QCOMPARE(strip.title, std::nullopt);
        // The bar enters its track with the first level that is set, as meterLevels checks.
        QVERIFY(!strip.channelOneView->bar().inTrack);
    }

    // A bar as wide as the level's share of its track; the gradient's end comes down from 5
    // to 2 - level above 0.6.
    void meterLevels_data()
    {
        QTest::addColumn<double>("level");
        QTest::addColumn<double>("widthShare");
        QTest::addColumn<double>("endX");
        QTest::newRow("0") << 0.0 << 0.0 << 5.0;
        QTest::newRow("0.3") << 0.3 << 0.3 << 5.0;
        QTest::newRow("0.6") << 0.6 << 0.6 << 5.0;
        // Just past the threshold the end jumps from 5 to 2 - 0.61 = 1.39; 0.6 itself still
        // belongs to the lower case.
        QTest::newRow("0.61") << 0.61 << 0.61 << 1.39;
        QTest::newRow("1") << 1.0 << 1.0 << 1.0;
    }

    void meterLevels()
    {
        QFETCH(double, level);
        QFETCH(double, widthShare);
        QFETCH(double, endX);
        ZYLNewInputView strip;
        strip.resize(281, 62);
        strip.show();
        strip.setChannelOneLevel(level);
        // The second meter gets the complement, so swapped meters would fail. At level 0.3 it
        // holds 0.7, which is 112.7 of its 161 pixels.
        strip.setChannelTwoLevel(1 - level);
        const GradientLayer &bar = strip.channelOneView->bar();
        const QRectF track = strip.channelOneView->layerBounds();
        QVERIFY(bar.inTrack);
        QCOMPARE(bar.frame.topLeft(), QPointF(0, 0));
        QCOMPARE(bar.frame.height(), track.height());
        // An absolute tolerance, because the comparison QCOMPARE makes for doubles is relative and
        // of little use around an expected width of 0.
        QVERIFY(qAbs(bar.frame.width() - widthShare * track.width()) < 1e-9);
        QVERIFY(qAbs(bar.endPoint.x() - endX) < 1e-9);
        QCOMPARE(bar.endPoint.y(), 0.5);
        QCOMPARE(bar.startPoint, QPointF(0, 0.5));
        QCOMPARE(bar.colors, GradientLayer::meterColors());
        QVERIFY(qAbs(strip.channelTwoView->bar().frame.width() -
                     (1 - level) * strip.channelTwoView->width()) < 1e-9);
    }

    // At 281 x 62 (an input strip of a 945 x 750 window, rounded).
    void geometry()
    {
        ZYLNewInputView strip;
        strip.resize(281, 62);
        strip.show();
        QCOMPARE(strip.nameTf->geometry(), QRect(10, 9, 75, 45)); // 8.5 to 53.5, rounded
        QCOMPARE(strip.toplabel->geometry(), QRect(266, 0, 15, 31));
        QCOMPARE(strip.botlabel->geometry(), QRect(266, 31, 15, 31));
        QCOMPARE(strip.channelOneView->geometry(), QRect(95, 12, 161, 8));
        QCOMPARE(strip.channelTwoView->geometry(), QRect(95, 43, 161, 8));
    }
};

QTEST_MAIN(StripInputViewTest)
#include "StripInputViewTest.moc"
