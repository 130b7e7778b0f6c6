#include "../audio/SimulatedRig.h"
#include "MixerScene.h"
#include "panel/audio/Output.h"
#include "panel/audio/ZYLAudioHelper.h"
#include "panel/controls/GridTags.h"
#include "panel/controls/HoverButton.h"

#include <QPushButton>
#include <QTest>

namespace {
constexpr double kRate = 48000;
constexpr float kAmplitude = 0.5f;
constexpr uint32_t kWindow = 24000; // half a second

bool savedRoute(int source, int destination)
{
    const QVariantList m = ZYLShareHelper::shared().channelMapArray();
    const QVariant v = m.value(destination - 1).toList().value(source - 1);
    return v.typeId() == QMetaType::Bool && v.toBool();
}
} // namespace

/** Routing by mouse through the real audio-unit manager on the simulated audio system: a
    drop makes the tone come out of its destination, a double click silences it, a grid
    click routes, and every change is saved as booleans in "channelK7MapArray". */
class RoutingWithEngineTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    /** Listens for up to four half-second windows on output channel `channel` of the
        interface for the 1 kHz tone. */
    static void verifyTone(SimulatedRig &rig, uint32_t channel)
    {
        QString why;
        for (int window = 0; window < 4; ++window) {
            if (window > 0)
                QTest::qWait(int(kWindow * 1000 / kRate));
            const std::vector<float> played = rig.lastPlayed(rig.hardware, channel, kWindow);
            const double f = played.size() == kWindow ? frequency(played, kRate) : 0.0;
            const double level = played.size() == kWindow ? rms(played) : 0.0;
            why = QStringLiteral("%1 samples, %2 Hz, rms %3").arg(played.size()).arg(f).arg(level);
            if (qAbs(f - 1000.0) < 10.0 && qAbs(level - kAmplitude / std::sqrt(2.0)) < 0.01)
                return;
        }
        QFAIL(qPrintable(why));
    }

private slots:
    void initTestCase()
    {
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8());
        resetSharedState();
    }

    void mouseRoutingReachesTheEngine()
    {
        SimulatedRig rig;
        // Source 10 is the virtual device's input channel 3 (index 3).
        rig.system->setInputSignal(rig.virtualDevice->id(), 3,
                                   SimulatedAudioSystem::sine(1000, kAmplitude));
        rig.system->recordOutput(rig.hardware->id(), 1 << 18);
        auto helper = ZYLAudioHelper::init(rig.aggregate, rig.virtualDevice, rig.hardware);
        ZYLShareHelper::shared().audio = helper;
        HoverButton::mixerUnitForOutput = &ZYLAudioHelper::mixerUnitForOutput;

        MixerScene scene;
        // "Output 3-4"'s second label (source 10) dropped on destination 2.
        scene.setSource(10, 4);
        HoverView *two = MixerScene::cell(2);
        scene.dragSourceTo(scene.inSource(two, two->rect().center()));
        QCOMPARE(RouteLabels::labelsIn(two).size(), 1);
        QVERIFY(helper->outputUnits[1]->enableArray[9]);
        QVERIFY(savedRoute(10, 2));
        QTRY_VERIFY_WITH_TIMEOUT(helper->outputUnits[1]->outputEngine->isRunning(), 3000);
        QTest::qWait(700);
        verifyTone(rig, 1);

        // A double click on the label takes the route away: silence, saved.
        QTest::mouseDClick(RouteLabels::labelsIn(two).first(), Qt::LeftButton);
        QVERIFY(!helper->outputUnits[1]->enableArray[9]);
        QVERIFY(!savedRoute(10, 2));
        QTest::qWait(300);
        QCOMPARE(peak(rig.lastPlayed(rig.hardware, 1, 4800)), 0.0);

        // A grid click routes source 1 to destination 1 at unity gain.
        QTest::mouseClick(scene.top->rightBtn, Qt::LeftButton);
        HoverButton *cell = nullptr;
        for (HoverButton *b : scene.top->gridView->buttonArray) {
            if (GridTags::gridRow(b) == 1 && GridTags::gridCol(b) == 1)
                cell = b;
        }
        QTest::mouseClick(cell, Qt::LeftButton);
        QVERIFY(helper->outputUnits[0]->enableArray[0]);
        QVERIFY(savedRoute(1, 1));
        float gain = -1;
        QCOMPARE(
            ZYLAudioHelper::mixerUnitForOutput(0)->getParameter(0, AudioUnitScope::Input, 1, gain),
            noErr);
        QCOMPARE(gain, 1.0f);
        QCOMPARE(RouteLabels::labelsIn(MixerScene::cell(1)).size(), 1);
        QTest::mouseClick(cell, Qt::LeftButton);
        QVERIFY(!helper->outputUnits[0]->enableArray[0]);
        QVERIFY(!savedRoute(1, 1));
        QVERIFY(RouteLabels::labelsIn(MixerScene::cell(1)).isEmpty());

        HoverButton::mixerUnitForOutput = nullptr;
        ZYLShareHelper::shared().inputUnits.reset();
        ZYLShareHelper::shared().outputUnits.reset();
    }
};

QTEST_MAIN(RoutingWithEngineTest)
#include "RoutingWithEngineTest.moc"
