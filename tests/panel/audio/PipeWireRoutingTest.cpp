// Runs under with-pipewire.sh: the routing engine (capture engines, output mixers and their
// manager) on a real server. An application plays a tone into the virtual device; what the
// stand-in for the interface plays is recorded by another client of the server.
#include "PipeWireEngineRig.h"
#include "tests/support/pipewire/PipeWireProbe.h"

#include "panel/audio/AggregateDevice.h"
#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"
#include "panel/audio/ZYLAudioHelper.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/audio/CoreAudioDeviceMonitor.h"
#include "platform/audio/pipewire/PipeWireAudioSystem.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

const QString kInterfaceUID = QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0");
const QString kInterfacePlayback = QStringLiteral("k7_usb_playback");
constexpr int kToneChannel = 3;    // of the virtual device: source 10
constexpr int kToneSource = 9;     // 0-based
constexpr int kRoutedOutput = 1;   // destination 2: the interface's output channel 1
constexpr double kAmplitude = 0.5; // RMS 0.354
constexpr double kToneFrequency = 1000;

/** What each output channel of the interface played over one window. */
std::vector<PipeWireProbe::Measurement> listenToInterface(int settleMs, int windowMs)
{
    std::vector<std::unique_ptr<PipeWireProbe>> recorders;
    for (int c = 0; c < 4; ++c)
        recorders.push_back(PipeWireProbe::recorder(kInterfacePlayback, c, true, kToneFrequency));
    for (const auto &r : recorders)
        if (!r)
            return {};
    if (!PipeWireProbe::waitUntilRecording(recorders))
        return {};
    QTest::qWait(settleMs);
    for (const auto &r : recorders)
        r->reset();
    QTest::qWait(windowMs);
    std::vector<PipeWireProbe::Measurement> heard;
    for (const auto &r : recorders)
        heard.push_back(r->measurement());
    return heard;
}

QString describe(const std::vector<PipeWireProbe::Measurement> &heard)
{
    QStringList parts;
    for (size_t c = 0; c < heard.size(); ++c)
        parts << QStringLiteral("ch%1: %2").arg(c).arg(heard[c].text());
    return parts.join(QStringLiteral("; "));
}

/** The tone on the routed channel, silence on the others, with at least half the samples the
    rate asks for (a loaded machine may miss cycles). */
bool onlyTheRoutedChannelSounds(const std::vector<PipeWireProbe::Measurement> &heard, double rate,
                                double seconds)
{
    if (heard.size() != 4)
        return false;
    for (size_t c = 0; c < heard.size(); ++c) {
        const PipeWireProbe::Measurement &m = heard[c];
        if (double(m.samples) < rate * seconds / 2)
            return false;
        if (int(c) == kRoutedOutput) {
            if (double(m.toneSamples) < rate * seconds / 2 || m.frequency < 950 ||
                m.frequency > 1050 || m.toneRms < 0.30 || m.toneRms > 0.40)
                return false;
        } else if (m.rms > 0.001) {
            return false;
        }
    }
    return true;
}

/** The routed tone as it left the application, in the cycles the server ran: each sample
    following the one before for at least a quarter of the window in one stretch (a busy server
    skips a cycle now and then, which damages the blocks around it; a fault of the mixer
    recurs), in tune within 0.1 % (the window's zero crossings resolve 0.05 %). */
bool theRoutedToneIsWhole(const std::vector<PipeWireProbe::Measurement> &heard, double rate,
                          double seconds)
{
    if (!onlyTheRoutedChannelSounds(heard, rate, seconds))
        return false;
    const PipeWireProbe::Measurement &m = heard[kRoutedOutput];
    return double(m.longestWholeRun) >= rate * seconds / 4 &&
           std::abs(m.frequency - kToneFrequency) <= kToneFrequency * 1e-3;
}

/** Forces the graph's quantum as an application that asks for a block size does; 0 lets the
    server choose again. */
bool forceQuantum(int frames)
{
    return QProcess::execute(QStringLiteral("pw-metadata"),
                             {QStringLiteral("-n"), QStringLiteral("settings"), QStringLiteral("0"),
                              QStringLiteral("clock.force-quantum"), QString::number(frames)}) == 0;
}

} // namespace

class PipeWireRoutingTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    PipeWireEngineRig m_rig;
    AggregateDeviceLookup &m_lookup = m_rig.lookup;
    std::shared_ptr<ZYLAudioHelper> &m_helper = m_rig.helper;
    std::unique_ptr<PipeWireProbe> m_tone;

    /** Listens in windows of one second until only the routed channel sounds, for up to
        `attempts` windows: right after a start or rebuild the streams are still settling. */
    void verifyRoutedTone(double rate, int attempts = 4)
    {
        std::vector<PipeWireProbe::Measurement> heard;
        for (int i = 0; i < attempts; ++i) {
            heard = listenToInterface(300, 1000);
            if (onlyTheRoutedChannelSounds(heard, rate, 1.0))
                return;
        }
        QFAIL(qPrintable(describe(heard)));
    }

    /** Listens in windows of one second, after `settleMs`, until the routed tone is whole, for
        up to `attempts` windows (a loaded machine may miss a cycle now and then). Returns the
        last window. */
    std::vector<PipeWireProbe::Measurement> listenForWholeTone(int settleMs, int attempts)
    {
        std::vector<PipeWireProbe::Measurement> heard;
        for (int i = 0; i < attempts; ++i) {
            heard = listenToInterface(i == 0 ? settleMs : 0, 1000);
            if (theRoutedToneIsWhole(heard, 48000, 1.0))
                break;
        }
        return heard;
    }

private slots:
    void initTestCase()
    {
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8());
        QVERIFY(m_rig.start());
        QCOMPARE(m_lookup.aggregationDevice->ownedSubDevices().size(), size_t(2));
        QCOMPARE(ZYLShareHelper::shared().sampleRate, QStringLiteral("48000Hz"));

        m_tone = PipeWireProbe::tone(kVirtualDeviceUID, kToneChannel, 1000, kAmplitude);
        QVERIFY(m_tone);
    }

    void cleanupTestCase() { m_tone.reset(); }

    void enginesCaptureEveryChannel()
    {
        for (const auto &e : m_helper->inputUnits)
            QVERIFY(e->engine->isRunning());
        // Every source delivers blocks stamped with the graph's sample times.
        for (const auto &e : m_helper->inputUnits)
            QTRY_VERIFY_WITH_TIMEOUT(e->lastSampleTime.load() >= 0, 5000);
        const auto &toneEngine = m_helper->inputUnits[size_t(kToneSource)];
        QCOMPARE(toneEngine->device, m_lookup.nullAudioDevice);
        QTRY_VERIFY_WITH_TIMEOUT(toneEngine->volumeIntensity.load() > 0.1, 5000);
        QCOMPARE(m_helper->inputUnits[size_t(kToneSource) + 1]->volumeIntensity.load(), 0.0);
    }

    void routedToneArrivesAndOtherChannelsStaySilent()
    {
        m_helper->setChannelMap(kToneSource, kRoutedOutput, true);
        const Output &routed = *m_helper->outputUnits[size_t(kRoutedOutput)];
        QCOMPARE(routed.device, m_lookup.hardwareDevice);
        QTRY_VERIFY_WITH_TIMEOUT(routed.outputEngine->isRunning(), 3000);
        verifyRoutedTone(48000);
        // The level of the newest block: one the server skipped is silent.
        QTRY_VERIFY_WITH_TIMEOUT(routed.volumeIntensity.load() > 0.1, 1000);
        for (int i = 0; i < 12; ++i)
            if (i != kRoutedOutput)
                QVERIFY(!m_helper->outputUnits[size_t(i)]->outputEngine->isRunning());

        // Unrouted again, the started mixer plays silence.
        m_helper->setChannelMap(kToneSource, kRoutedOutput, false);
        QVERIFY(routed.outputEngine->isRunning());
        const auto quiet = listenToInterface(300, 500);
        QCOMPARE(quiet.size(), size_t(4));
        QVERIFY2(quiet[kRoutedOutput].samples > 12000, qPrintable(describe(quiet)));
        QVERIFY2(quiet[kRoutedOutput].rms < 0.001, qPrintable(describe(quiet)));
        m_helper->setChannelMap(kToneSource, kRoutedOutput, true);
        verifyRoutedTone(48000);
    }

    void toneStaysWholeAcrossAQuantumChange_data()
    {
        QTest::addColumn<int>("built");
        QTest::addColumn<int>("forced");
        QTest::newRow("256 -> 2048") << 256 << 2048;
        QTest::newRow("64 -> 1024") << 64 << 1024;
        // Down to 512 only: cycles shorter than that are missed now and then on a busy machine
        // (the simulated devices cover them).
        QTest::newRow("2048 -> 512") << 2048 << 512;
    }

    // An application that starts or quits moves the graph's block size under running mixers.
    void toneStaysWholeAcrossAQuantumChange()
    {
        QFETCH(int, built);
        QFETCH(int, forced);
        const auto blockSize = [this] {
            return m_lookup.hardwareDevice->bufferFrameSize(AudioDeviceScope::Output);
        };
        const auto unforce = qScopeGuard([] { forceQuantum(0); });
        QVERIFY(forceQuantum(built));
        QTRY_COMPARE_WITH_TIMEOUT(blockSize(), std::optional<uint32_t>(built), 5000);
        // Mixers built at that block size, with the tone routed. Cycles of 64 frames are short
        // enough that a busy machine misses many: here the tone need only arrive.
        m_helper->buildUnit(true);
        const std::shared_ptr<Output> routed = m_helper->outputUnits.at(size_t(kRoutedOutput));
        QVERIFY(routed->enableArray[kToneSource]);
        QTRY_VERIFY_WITH_TIMEOUT(routed->outputEngine->isRunning(), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(routed->volumeIntensity.load() > 0.1, 3000);
        qInfo("built at %d: %s", built, qPrintable(describe(listenToInterface(0, 1000))));

        QVERIFY(forceQuantum(forced));
        QTRY_COMPARE_WITH_TIMEOUT(blockSize(), std::optional<uint32_t>(forced), 5000);
        const auto after = listenForWholeTone(500, 6);
        const float rate = routed->sources[kToneSource].varispeed->rate();
        qInfo("forced to %d: %s; rate %.6f", forced, qPrintable(describe(after)), double(rate));
        QVERIFY2(theRoutedToneIsWhole(after, 48000, 1.0), qPrintable(describe(after)));
        // Every node of the graph follows one clock: the mixer plays at the rate it was fed.
        QVERIFY2(std::abs(rate - 1.0f) < 5e-4f, qPrintable(QString::number(rate, 'f', 6)));
    }

    // Last: it moves the whole graph to 96 kHz.
    void toneStillArrivesAfterARateChange()
    {
        const std::vector<std::shared_ptr<Output>> before = m_helper->outputUnits;
        const std::vector<std::shared_ptr<Engine>> engines = m_helper->inputUnits;
        QCOMPARE(m_lookup.aggregationDevice->setNominalSampleRate(96000), noErr);

        QTRY_VERIFY_WITH_TIMEOUT(
            m_helper->outputUnits.at(size_t(kRoutedOutput)) != before[size_t(kRoutedOutput)], 5000);
        QTRY_COMPARE_WITH_TIMEOUT(ZYLShareHelper::shared().sampleRate, QStringLiteral("96000Hz"),
                                  5000);
        QCOMPARE(m_lookup.hardwareDevice->nominalSampleRate(), std::optional<double>(96000));
        QCOMPARE(m_lookup.nullAudioDevice->nominalSampleRate(), std::optional<double>(96000));
        for (const auto &o : before)
            QVERIFY(!o->outputEngine->isRunning());
        for (const auto &e : engines)
            QVERIFY(!e->engine->isRunning());

        // The started mixer kept its routing and starts again 200 ms after the rebuild.
        const std::shared_ptr<Output> routed = m_helper->outputUnits[size_t(kRoutedOutput)];
        QVERIFY(routed->isStart.load());
        QVERIFY(routed->enableArray[kToneSource]);
        QTRY_VERIFY_WITH_TIMEOUT(routed->outputEngine->isRunning(), 3000);
        verifyRoutedTone(96000);
    }
};

QTEST_GUILESS_MAIN(PipeWireRoutingTest)
#include "PipeWireRoutingTest.moc"
