// Runs under with-pipewire.sh, with the virtual device from the panel's own snippet: the routing
// engine on a real server, listened to from outside as applications would. What applications
// play into the virtual device (sources 7 to 14) and what the panel writes into it (loopback
// destinations 5 to 12) must never meet: no route the user sets can close a loop, and a
// recording application hears only what is routed to it.
#include "PipeWireEngineRig.h"
#include "tests/support/pipewire/PipeWireProbe.h"
#include "tests/support/pipewire/TestServerDevices.h"

#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

using namespace TestServerDevices;

constexpr int kChannels = 8;
constexpr int kFirstPlayback = 6; // source 7, 0-based: the virtual device's input channel 1
constexpr int kFirstLoopback = 4; // destination 5, 0-based: its output channel 1
constexpr double kSilence = 1e-4; // RMS; the server's own floor is exact zero
constexpr double kToneFrequency = 1000;

struct Heard {
    std::vector<PipeWireProbe::Measurement> loopback;  // what recording applications hear
    std::vector<PipeWireProbe::Measurement> interface; // what the interface plays
};

QString describe(const std::vector<PipeWireProbe::Measurement> &heard)
{
    QStringList parts;
    for (size_t c = 0; c < heard.size(); ++c)
        parts << QStringLiteral("%1: %2 Hz rms %3 (%4)")
                     .arg(c + 1)
                     .arg(heard[c].frequency, 0, 'f', 0)
                     .arg(heard[c].rms, 0, 'g', 3)
                     .arg(heard[c].samples);
    return parts.join(QStringLiteral("; "));
}

QString describe(const Heard &heard)
{
    return QStringLiteral("loopback [%1]; interface [%2]")
        .arg(describe(heard.loopback), describe(heard.interface));
}

/** Records every loopback channel as an application recording from the virtual device does,
    and every output of the interface, over one window. */
Heard listen(int settleMs, int windowMs)
{
    std::vector<std::unique_ptr<PipeWireProbe>> loopback, interface;
    for (int c = 0; c < kChannels; ++c)
        loopback.push_back(PipeWireProbe::recorder(kVirtualSource, c, false, kToneFrequency));
    for (int c = 0; c < 4; ++c)
        interface.push_back(
            PipeWireProbe::recorder(QStringLiteral("k7_usb_playback"), c, true, kToneFrequency));
    // A recorder that never ran shows in the window's sample counts.
    PipeWireProbe::waitUntilRecording(loopback);
    PipeWireProbe::waitUntilRecording(interface);
    QTest::qWait(settleMs);
    for (const auto *list : {&loopback, &interface})
        for (const auto &r : *list)
            if (r)
                r->reset();
    QTest::qWait(windowMs);
    Heard heard;
    for (const auto &r : loopback)
        heard.loopback.push_back(r ? r->measurement() : PipeWireProbe::Measurement{});
    for (const auto &r : interface)
        heard.interface.push_back(r ? r->measurement() : PipeWireProbe::Measurement{});
    return heard;
}

bool enoughSamples(const std::vector<PipeWireProbe::Measurement> &heard, int windowMs)
{
    // A recorder on a loaded machine misses cycles: a tenth of what the rate asks for still
    // shows that it listened.
    for (const auto &m : heard)
        if (double(m.samples) < 48000.0 * windowMs / 1000 / 10)
            return false;
    return true;
}

bool isTone(const PipeWireProbe::Measurement &m, double rms)
{
    return m.frequency > 950 && m.frequency < 1050 && m.toneRms > rms * 0.85 &&
           m.toneRms < rms * 1.15;
}

} // namespace

class PipeWireLoopbackTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    PipeWireEngineRig m_rig;
    AggregateDeviceLookup &m_lookup = m_rig.lookup;
    std::shared_ptr<ZYLAudioHelper> &m_helper = m_rig.helper;

    void routeEveryPlaybackToItsLoopback(bool on)
    {
        for (int n = 0; n < kChannels; ++n)
            m_helper->setChannelMap(kFirstPlayback + n, kFirstLoopback + n, on);
    }

    void clearRoutes()
    {
        for (int s = 0; s < 14; ++s)
            for (int d = 0; d < 12; ++d)
                m_helper->setChannelMap(s, d, false);
    }

    /** The engine's own levels of sources 7 to 14, as the meters show them. */
    QString playbackLevels() const
    {
        QStringList out;
        for (int n = 0; n < kChannels; ++n)
            out << QString::number(
                m_helper->inputUnits[size_t(kFirstPlayback + n)]->volumeIntensity.load(), 'g', 3);
        return out.join(u' ');
    }

    double loudestPlaybackLevel() const
    {
        double loudest = 0;
        for (int n = 0; n < kChannels; ++n)
            loudest = std::max(
                loudest, m_helper->inputUnits[size_t(kFirstPlayback + n)]->volumeIntensity.load());
        return loudest;
    }

private slots:
    void initTestCase()
    {
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8());
        QVERIFY(m_rig.start());
        // One device with both sides, as the aggregate expects.
        QCOMPARE(m_lookup.nullAudioDevice->channelCount(AudioDeviceScope::Input),
                 std::optional<uint32_t>(kChannels));
        QCOMPARE(m_lookup.nullAudioDevice->channelCount(AudioDeviceScope::Output),
                 std::optional<uint32_t>(kChannels));
    }

    void cleanup() { clearRoutes(); }

    void everyPlaybackRoutedToItsLoopbackFormsNoLoop_data()
    {
        QTest::addColumn<bool>("interfaceTone");
        QTest::newRow("nothing playing") << false;
        // A tone the interface captures, routed into loopback 1 too: were the two sides one,
        // it would come back on playback 1 and be added to itself again and again.
        QTest::newRow("interface input 1 routed to loopback 1 as well") << true;
    }

    void everyPlaybackRoutedToItsLoopbackFormsNoLoop()
    {
        QFETCH(bool, interfaceTone);
        std::unique_ptr<PipeWireProbe> tone;
        constexpr double amplitude = 0.25; // RMS 0.177
        if (interfaceTone) {
            tone = PipeWireProbe::tone(QStringLiteral("k7_usb_capture"), 0, kToneFrequency,
                                       amplitude, true);
            QVERIFY(tone);
            m_helper->setChannelMap(0, kFirstLoopback, true);
        }
        routeEveryPlaybackToItsLoopback(true);
        for (int n = 0; n < kChannels; ++n)
            QTRY_VERIFY_WITH_TIMEOUT(
                m_helper->outputUnits[size_t(kFirstLoopback + n)]->outputEngine->isRunning(), 5000);

        // Listen in windows of a second. In every one nothing may grow: loopback 1 no louder
        // than the tone routed to it, everything else silent. The tone itself must come
        // through whole in one window at least (a busy machine may drop cycles in another).
        const double toneRms = amplitude / std::sqrt(2.0);
        Heard heard;
        bool toneHeard = !interfaceTone;
        for (int window = 0; window < 4; ++window) {
            heard = listen(window == 0 ? 500 : 0, 1000);
            QVERIFY2(enoughSamples(heard.loopback, 1000) && enoughSamples(heard.interface, 1000),
                     qPrintable(describe(heard)));
            for (int c = 0; c < kChannels; ++c) {
                const auto &m = heard.loopback[size_t(c)];
                if (interfaceTone && c == 0) {
                    QVERIFY2(m.rms < toneRms * 1.15, qPrintable(describe(heard)));
                    toneHeard = toneHeard || isTone(m, toneRms);
                } else {
                    QVERIFY2(m.rms < kSilence, qPrintable(describe(heard)));
                }
            }
            for (const auto &m : heard.interface)
                QVERIFY2(m.rms < kSilence, qPrintable(describe(heard)));
            // Nothing the panel writes comes back on sources 7 to 14.
            QVERIFY2(loudestPlaybackLevel() < kSilence, qPrintable(playbackLevels()));
        }
        QVERIFY2(toneHeard, qPrintable(describe(heard)));
        qInfo("%s", qPrintable(describe(heard)));
        qInfo("sources 7-14 levels: %s", qPrintable(playbackLevels()));
    }

    void recordingHearsAPlaybackOnlyOnTheLoopbackItIsRoutedTo_data()
    {
        QTest::addColumn<int>("loopback"); // 1 to 8
        QTest::newRow("O3 -> L3") << 3;
        QTest::newRow("O3 -> L1") << 1;
        QTest::newRow("O3 -> L8") << 8;
    }

    void recordingHearsAPlaybackOnlyOnTheLoopbackItIsRoutedTo()
    {
        QFETCH(int, loopback);
        constexpr int playback = 3; // the device's input channel 3: source 9
        constexpr double amplitude = 0.5;
        const double rms = amplitude / std::sqrt(2.0);
        auto tone = PipeWireProbe::tone(kVirtualSink, playback - 1, kToneFrequency, amplitude);
        QVERIFY(tone);
        const Engine &source = *m_helper->inputUnits[size_t(kFirstPlayback + playback - 1)];
        QTRY_VERIFY_WITH_TIMEOUT(source.volumeIntensity.load() > 0.1, 5000);

        // Played, captured by the panel, routed nowhere: no recording hears it.
        Heard before = listen(300, 1000);
        QVERIFY2(enoughSamples(before.loopback, 1000), qPrintable(describe(before)));
        for (const auto &m : before.loopback)
            QVERIFY2(m.rms < kSilence, qPrintable(describe(before)));

        m_helper->setChannelMap(kFirstPlayback + playback - 1, kFirstLoopback + loopback - 1, true);
        // Right after the start the mixer is still settling: listen for up to four windows.
        const auto onlyRouted = [&](const Heard &h) {
            for (int c = 0; c < kChannels; ++c) {
                const auto &m = h.loopback[size_t(c)];
                if (c == loopback - 1 ? !isTone(m, rms) : m.rms >= kSilence)
                    return false;
            }
            return enoughSamples(h.loopback, 1000);
        };
        Heard after;
        for (int window = 0; window < 6; ++window)
            if (onlyRouted(after = listen(300, 1000)))
                break;
        QVERIFY2(onlyRouted(after), qPrintable(describe(after)));
        for (const auto &m : after.interface)
            QVERIFY2(m.rms < kSilence, qPrintable(describe(after)));
        qInfo("before: %s", qPrintable(describe(before.loopback)));
        qInfo("routed: %s", qPrintable(describe(after.loopback)));
    }
};

QTEST_GUILESS_MAIN(PipeWireLoopbackTest)
#include "PipeWireLoopbackTest.moc"
