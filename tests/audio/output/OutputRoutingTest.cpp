/*
 * Plays sine tones through the audio engine on a simulated rig and measures what reaches each
 * output channel. The one test builds on its own state: it routes one source, checks the tone and
 * the silence elsewhere, mutes and unmutes, then adds a second source. Waits run in real time,
 * because the engine has to play enough sound to fill the window being measured.
 */
#include "audio/Output.h"
#include "audio/ZYLAudioHelper.h"

#include "SimulatedRig.h"
#include "foundation/UserDefaults.h"

#include <QTemporaryDir>
#include <QTest>

namespace {
constexpr double kRate = 48000;
constexpr float kAmplitude = 0.5f;
constexpr uint32_t kWindow = 24000; // half a second
} // namespace

/** A tone through the whole routing engine: virtual-device input channel 3 (source 10)
    routed to destination 2 must come out of the interface's output channel 2 (index 1). */
class OutputRoutingTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // A sine's RMS is its amplitude over the square root of two, so 0.5 should measure about
    // 0.354. A failed check returns from this function only, and the calling test carries on.
    void verifyTone(const std::vector<float> &played)
    {
        QCOMPARE(played.size(), size_t(kWindow));
        const double f = frequency(played, kRate);
        const double level = rms(played);
        QVERIFY2(qAbs(f - 1000.0) < 2.0, qPrintable(QString::number(f)));
        QVERIFY2(qAbs(level - kAmplitude / std::sqrt(2.0)) < 0.01,
                 qPrintable(QString::number(level)));
    }

private slots:
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }

    void toneReachesOnlyItsDestination()
    {
        SimulatedRig rig;
        rig.system->setInputSignal(rig.virtualDevice->id(), 3,
                                   SimulatedAudioSystem::sine(1000, kAmplitude));
        // Other sources carry sound too; none of it is routed.
        rig.system->setInputSignal(rig.hardware->id(), 0, SimulatedAudioSystem::sine(440, 0.3f));
        rig.system->setInputSignal(rig.virtualDevice->id(), 2, SimulatedAudioSystem::ramp());
        rig.system->recordOutput(rig.hardware->id(), 1 << 18);
        rig.system->recordOutput(rig.virtualDevice->id(), 1 << 18);
        auto helper = ZYLAudioHelper::init(rig.aggregate, rig.virtualDevice, rig.hardware);

        // Indexes count from 0, so 9 is source 10 and 1 is destination 2. The virtual device's
        // channel 3 is source index 9, which puts its channel 0 at index 6, used further down.
        helper->setChannelMap(9, 1, true);
        const Output &routedOutput = *helper->outputUnits[1];
        QTRY_VERIFY_WITH_TIMEOUT(routedOutput.outputEngine->isRunning(), 3000);
        // 700 ms is 33600 frames at 48 kHz, more than the 24000 measured, so the window holds no
        // silence from before the start.
        QTest::qWait(700);

        verifyTone(rig.lastPlayed(rig.hardware, 1, kWindow));
        QVERIFY(routedOutput.volumeIntensity.load() > 0.9); // the level formula gives about 1
        for (uint32_t c : {0u, 2u, 3u})
            QCOMPARE(peak(rig.lastPlayed(rig.hardware, c, kWindow)), 0.0);
        for (uint32_t c = 0; c < 8; ++c)
            QCOMPARE(peak(rig.lastPlayed(rig.virtualDevice, c, kWindow)), 0.0);
        for (size_t i = 0; i < helper->outputUnits.size(); ++i)
            if (i != 1)
                QCOMPARE(helper->outputUnits[i]->volumeIntensity.load(), 0.0);

        helper->outputUnits[1]->isMute = true;
        QTest::qWait(100);
        // Only the last 2400 frames, 50 ms, are checked. They lie wholly after the mute, which was
        // set 100 ms earlier.
        QCOMPARE(peak(rig.lastPlayed(rig.hardware, 1, 2400)), 0.0);
        QTRY_COMPARE(routedOutput.volumeIntensity.load(), 0.0);

        helper->outputUnits[1]->isMute = false;
        QTest::qWait(700);
        verifyTone(rig.lastPlayed(rig.hardware, 1, kWindow));

        // A second source on the same destination adds to it.
        helper->setChannelMap(6, 1, true);
        rig.system->setInputSignal(rig.virtualDevice->id(), 0,
                                   SimulatedAudioSystem::sine(300, kAmplitude));
        QTest::qWait(700);
        // Tones of different frequency add in power: 0.125 + 0.125 = 0.25, whose root is 0.5, the
        // same number as kAmplitude. Half a second holds whole cycles of both, 500 and 150, so the
        // cross term cancels.
        const double both = rms(rig.lastPlayed(rig.hardware, 1, kWindow));
        QVERIFY2(qAbs(both - kAmplitude) < 0.02, qPrintable(QString::number(both)));
        QCOMPARE(routedOutput.fetchErrorCount.load(), 0u);

        // These units are held through the shared helper, not by the locals of this test, so they
        // are released here while the rig still exists.
        ZYLShareHelper::shared().inputUnits.reset();
        ZYLShareHelper::shared().outputUnits.reset();
    }
};

QTEST_GUILESS_MAIN(OutputRoutingTest)
#include "OutputRoutingTest.moc"
