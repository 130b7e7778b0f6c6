#include "GridFixture.h"
#include "LiveMixer.h"
#include "MixerMeters.h"
#include "panel/grid/ZYLBLView.h"
#include "panel/grid/ZYLBRView.h"
#include "panel/grid/ZYLHardwareOutView.h"
#include "panel/grid/ZYLInputProgressView.h"
#include "panel/grid/ZYLLevelMeter.h"
#include "panel/grid/ZYLMicINView.h"
#include "panel/grid/ZYLOutProgressView.h"

#include <QTest>

/** Real audio through the grid layout: a tone on one simulated source, routed by a click in
    the routing grid, moves its source's meter and its destination's meter and no other, and
    reaches the destination's device channel. */
class MixerAudioTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8());
        resetSharedState();
    }

    void toneMovesExactlyItsMeters()
    {
        LiveMixer mixer;
        mixer.tone(3, 1000, 0.5f); // OTG In 3
        mixer.clickRoute(3, 6);    // to loopback 2
        QVERIFY(mixer.cell(3, 6)->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(mixer.audio.output(6).outputEngine->isRunning(), 3000);

        const QList<ZYLLevelMeter *> all = mixerMeters(mixer.root);
        ZYLLevelMeter *source = all[3 - 1];
        ZYLLevelMeter *destination = all[14 + 6 - 1];
        QCOMPARE(source, mixer.root.micInView->otgIn->topView);
        QCOMPARE(destination, mixer.root.botR->channel12->botView);
        QTRY_VERIFY_WITH_TIMEOUT(source->level() > 0.1, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(destination->level() > 0.1, 3000);
        // Over several ticks, nothing else moves.
        for (int tick = 0; tick < 5; ++tick) {
            QTest::qWait(100);
            for (ZYLLevelMeter *m : all) {
                if (m != source && m != destination)
                    QCOMPARE(m->level(), 0.0);
            }
        }
        // And the tone is what loopback 2 plays.
        const std::vector<float> played =
            mixer.audio.rig.lastPlayed(mixer.audio.rig.virtualDevice, 1, 4800);
        QVERIFY(!played.empty());
        QVERIFY2(qAbs(frequency(played, 48000) - 1000) < 5,
                 qPrintable(QString::number(frequency(played, 48000))));
        QVERIFY(rms(mixer.audio.rig.lastPlayed(mixer.audio.rig.virtualDevice, 0, 4800)) < 1e-6);

        // Switched off again, the destination's meter falls to 0; the source's keeps moving.
        QTest::mouseClick(mixer.cell(3, 6), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(destination->level(), 0.0, 3000);
        QVERIFY(source->level() > 0.1);
    }
};

QTEST_MAIN(MixerAudioTest)
#include "MixerAudioTest.moc"
