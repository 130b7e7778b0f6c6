#include "panel/audio/Output.h"
#include "panel/audio/ZYLAudioHelper.h"

#include "SimulatedRig.h"
#include "platform/foundation/UserDefaults.h"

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

    /** Whether the last half second of output channel 2 carries the tone at its frequency
        and level. */
    static bool toneHeard(SimulatedRig &rig, QString &why)
    {
        const std::vector<float> played = rig.lastPlayed(rig.hardware, 1, kWindow);
        const double f = played.size() == kWindow ? frequency(played, kRate) : 0.0;
        const double level = played.size() == kWindow ? rms(played) : 0.0;
        why = QStringLiteral("%1 samples, %2 Hz, rms %3").arg(played.size()).arg(f).arg(level);
        // Within 1 %: the drift controller trims the rate by up to 0.2 %, and a clock thread
        // that the machine delays makes it trim harder for a moment.
        return qAbs(f - 1000.0) < 10.0 && qAbs(level - kAmplitude / std::sqrt(2.0)) < 0.01;
    }

    /** Listens for up to four half-second windows: a window the machine disturbed is
        followed by another, as a listener would hear the tone settle. */
    static void verifyTone(SimulatedRig &rig, const Output &output)
    {
        QString why;
        bool heard = false;
        for (int window = 0; window < 4 && !heard; ++window) {
            if (window > 0)
                QTest::qWait(int(kWindow * 1000 / kRate));
            // The level formula gives about 1 for a tone of this amplitude.
            heard = toneHeard(rig, why) && output.volumeIntensity.load() > 0.9;
        }
        QVERIFY2(heard, qPrintable(why + readsOf(output)));
    }

    /** What became of the routed source's reads, for a failure to name. */
    static QString readsOf(const Output &output)
    {
        const Output::Source::Reads &r = output.sources[9].reads;
        return QStringLiteral("; anchors %1 (%2 frames), waits %3 (%4 frames), %5 frames missing, "
                              "%6 resyncs, output skipped %7 times (%8 frames), rate %9")
            .arg(r.anchors.load())
            .arg(r.anchorFrames.load())
            .arg(r.holds.load())
            .arg(r.heldFrames.load())
            .arg(r.missingFrames.load())
            .arg(output.readerResyncCount.load())
            .arg(output.outputSkips.load())
            .arg(output.outputSkippedFrames.load())
            .arg(double(output.sources[9].varispeed->rate()), 0, 'f', 6);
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

        helper->setChannelMap(9, 1, true);
        const Output &routedOutput = *helper->outputUnits[1];
        QTRY_VERIFY_WITH_TIMEOUT(routedOutput.outputEngine->isRunning(), 3000);
        QTest::qWait(700);

        verifyTone(rig, routedOutput);
        for (uint32_t c : {0u, 2u, 3u})
            QCOMPARE(peak(rig.lastPlayed(rig.hardware, c, kWindow)), 0.0);
        for (uint32_t c = 0; c < 8; ++c)
            QCOMPARE(peak(rig.lastPlayed(rig.virtualDevice, c, kWindow)), 0.0);
        for (size_t i = 0; i < helper->outputUnits.size(); ++i)
            if (i != 1)
                QCOMPARE(helper->outputUnits[i]->volumeIntensity.load(), 0.0);

        helper->outputUnits[1]->isMute = true;
        QTest::qWait(100);
        QCOMPARE(peak(rig.lastPlayed(rig.hardware, 1, 2400)), 0.0);
        QTRY_COMPARE(routedOutput.volumeIntensity.load(), 0.0);

        helper->outputUnits[1]->isMute = false;
        QTest::qWait(700);
        verifyTone(rig, routedOutput);

        // A second source on the same destination adds to it.
        helper->setChannelMap(6, 1, true);
        rig.system->setInputSignal(rig.virtualDevice->id(), 0,
                                   SimulatedAudioSystem::sine(300, kAmplitude));
        QTest::qWait(700);
        const double both = rms(rig.lastPlayed(rig.hardware, 1, kWindow));
        QVERIFY2(qAbs(both - kAmplitude) < 0.02, qPrintable(QString::number(both)));
        QCOMPARE(routedOutput.fetchErrorCount.load(), 0u);

        ZYLShareHelper::shared().inputUnits.reset();
        ZYLShareHelper::shared().outputUnits.reset();
    }

    void toneComesBackOnTimeAfterAPause_data()
    {
        QTest::addColumn<QString>("pause");
        QTest::addColumn<int>("milliseconds");
        // The scroll wheel on a grid cell sets a crosspoint gain; a master volume of 0 does
        // the same to every source. Either way the mixer stops pulling the source.
        QTest::newRow("crosspoint gain 0 for 1 s") << "crosspoint" << 1000;
        QTest::newRow("crosspoint gain 0 for 3 s") << "crosspoint" << 3000;
        QTest::newRow("master volume 0 for 1 s") << "master" << 1000;
        // The source's clock nearly stops: the reader catches up with the writer.
        QTest::newRow("virtual clock at 10 % for 0.5 s") << "clock" << 500;
    }

    /** After the pause the tone must be heard again, in tune, and no later than before: once
        the input falls silent the output must follow within a few blocks. */
    void toneComesBackOnTimeAfterAPause()
    {
        QFETCH(QString, pause);
        QFETCH(int, milliseconds);
        SimulatedRig rig;
        const AudioObjectID v = rig.virtualDevice->id();
        rig.system->setInputSignal(v, 3, SimulatedAudioSystem::sine(1000, kAmplitude));
        rig.system->recordOutput(rig.hardware->id(), 1 << 18);
        auto engines = rig.makeEngines();
        auto output = Output::init(rig.hardware, engines, 1);
        output->isStart = true;
        output->enableArray.set(9, true);
        output->startEngine();
        QTest::qWait(700);
        verifyTone(rig, *output);

        MatrixMixerUnit &mixer = *output->mixerUnit;
        auto setGain = [&](float gain) {
            if (pause == "master") {
                mixer.setParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global,
                                   kMatrixMixerMasterElement, gain);
                return;
            }
            // Source 9 is mixer bus 9: input channels 18 and 19.
            for (uint32_t i : {18u, 19u})
                for (uint32_t j : {0u, 1u})
                    mixer.setParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global,
                                       (i << 16) + j, gain);
        };
        if (pause == "clock")
            rig.system->setTrueRate(v, 4800);
        else
            setGain(0);
        QTest::qWait(milliseconds);
        if (pause == "clock")
            rig.system->setTrueRate(v, 48000);
        else
            setGain(1);
        QTest::qWait(700);
        verifyTone(rig, *output);
        // The tone is in tune already; the drift loop settles its last per mille on its own
        // 100 ms ticks, which a slow machine (or a sanitizer) stretches.
        const auto rate = [&] { return output->sources[9].varispeed->rate(); };
        QTRY_VERIFY2_WITH_TIMEOUT(qAbs(rate() - output->initialNullVarispeedRate) < 0.001f,
                                  qPrintable(QString::number(double(rate()), 'f', 6)), 5000);

        rig.system->setInputSignal(v, 3, {});
        QTest::qWait(200);
        QCOMPARE(peak(rig.lastPlayed(rig.hardware, 1, 4800)), 0.0);
        QCOMPARE(output->fetchErrorCount.load(), 0u);
    }
};

QTEST_GUILESS_MAIN(OutputRoutingTest)
#include "OutputRoutingTest.moc"
