// Runs under with-pipewire.sh, whose daemons it stops by PID to take the server away; it then
// starts a server of its own with the same configuration and stops that by PID at the end.
#include "tests/support/SpawnedProcess.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/pipewire/PipeWireDaemons.h"
#include "tests/support/pipewire/PipeWireProbe.h"
#include "tests/support/pipewire/StoppedOnExit.h"
#include "tests/support/pipewire/TestServerDevices.h"

#include "platform/audio/AudioEngine.h"
#include "platform/audio/CoreAudioDeviceMonitor.h"
#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "platform/foundation/NotificationCenter.h"

#include <QtTest>

#include <atomic>
#include <cmath>
#include <memory>

namespace {

using namespace TestServerDevices;

const QString kAggregateUID = QStringLiteral("aggregation") + kInterfaceUID;

/** Plays a 1 kHz tone on stream channel 0, counts captured blocks and records how its
    streams ended. */
class ToneClient : public AudioCaptureClient, public AudioPlaybackClient {
public:
    void capturedBlock(const AudioTimeStamp &, uint32_t, AudioBufferList &) override
    {
        m_captured.fetch_add(1, std::memory_order_relaxed);
    }

    void renderBlock(const AudioTimeStamp &, uint32_t frames, AudioBufferList &data) override
    {
        float *out = data.channel(0);
        for (uint32_t i = 0; out && i < frames; ++i, ++m_phase)
            out[i] = float(0.5 * std::sin(2 * M_PI * 1000.0 * double(m_phase) / 48000.0));
    }

    void ioFailed(OSStatus status) override
    {
        m_status.store(status, std::memory_order_relaxed);
        m_failures.fetch_add(1, std::memory_order_relaxed);
    }

    uint64_t captured() const { return m_captured.load(std::memory_order_relaxed); }
    int failures() const { return m_failures.load(std::memory_order_relaxed); }
    OSStatus status() const { return m_status.load(std::memory_order_relaxed); }

private:
    uint64_t m_phase = 0;
    std::atomic<uint64_t> m_captured{0};
    std::atomic<int> m_failures{0};
    std::atomic<OSStatus> m_status{noErr};
};

/** A post-render notification that keeps the RMS of the block's first channel in the
    std::atomic<double> it is given. */
OSStatus storeLevel(void *refCon, uint32_t *flags, const AudioTimeStamp *, uint32_t,
                    uint32_t frames, AudioBufferList *data)
{
    if (*flags != kAudioUnitRenderAction_PostRender || !data || frames == 0)
        return noErr;
    const float *in = data->channel(0);
    double sum = 0;
    for (uint32_t i = 0; in && i < frames; ++i)
        sum += double(in[i]) * in[i];
    static_cast<std::atomic<double> *>(refCon)->store(std::sqrt(sum / frames),
                                                      std::memory_order_relaxed);
    return noErr;
}

int linesWith(const QString &text, const QString &needle)
{
    return int(text.split(u'\n').filter(needle).size());
}

} // namespace

class PipeWireServerLossTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(PipeWireDaemons::available(), "run through with-pipewire.sh");
        QString error;
        m_system = PipeWireAudioSystem::connect(&error);
        QVERIFY2(m_system, qPrintable(error));
        m_monitor = std::make_unique<CoreAudioDeviceMonitor>(m_system);
        m_token = NotificationCenter::defaultCenter().addObserver(
            CoreAudioDeviceMonitor::deviceListChangedNotification, [this](const Notification &n) {
                m_added += int(n.object.value<CoreAudioDeviceList>().size());
                m_removed += int(n.userInfo.value(CoreAudioDeviceMonitor::removedKey)
                                     .value<CoreAudioDeviceList>()
                                     .size());
            });
    }

    void cleanupTestCase()
    {
        m_token.reset();
        m_monitor.reset();
        m_system.reset();
        m_late.reset();
        m_daemons.reset();
    }

    void aVanishedDeviceEndsItsStreamsWithOneLine()
    {
        AudioSystem &s = *m_system;
        // A node that lives as long as the pw-cli that made it.
        SpawnedProcess::Options interactive;
        interactive.input = true;
        auto maker = SpawnedProcess::start(QStringLiteral("pw-cli"), {}, interactive);
        QVERIFY(maker);
        QVERIFY(maker->write("create-node adapter { factory.name=support.null-audio-sink "
                             "node.name=k7_loss_node media.class=Audio/Duplex audio.channels=2 "
                             "audio.position=[ AUX0 AUX1 ] }\n"));
        QTRY_VERIFY_WITH_TIMEOUT(deviceWithUID(s, QStringLiteral("k7_loss_node")), 5000);
        const AudioObjectID node = deviceWithUID(s, QStringLiteral("k7_loss_node"));
        QTRY_COMPARE(s.deviceChannelCount(node, AudioDeviceScope::Input),
                     std::optional<uint32_t>(2));
        // Two streams on it, as a capture engine and an output mixer would run.
        ToneClient capture, playback;
        AudioSystem::IOID captureIO = 0, playbackIO = 0;
        const StoppedOnExit stopped(s, {&captureIO, &playbackIO});
        QCOMPARE(s.startCapture(node, {0}, &capture, captureIO), noErr);
        QCOMPARE(s.startPlayback(node, {-1, 0}, 1, &playback, playbackIO), noErr);
        QTRY_VERIFY_WITH_TIMEOUT(capture.captured() > 10, 5000);

        StdoutCapture errors(stderr);
        QVERIFY(maker->terminate());
        for (ToneClient *client : {&capture, &playback}) {
            QTRY_COMPARE_WITH_TIMEOUT(client->failures(), 1, 5000);
            QCOMPARE(client->status(), kAudioHardwareBadDeviceError);
        }
        QCOMPARE(deviceWithUID(s, QStringLiteral("k7_loss_node")), kAudioObjectUnknown);
        QTest::qWait(300); // any later report of the same end would come by now
        QCOMPARE(capture.failures() + playback.failures(), 2);
        const QString printed = errors.text();
        QCOMPARE(linesWith(printed, QStringLiteral("k7_loss_node")), 1);
        QVERIFY2(printed.contains(QStringLiteral("2 of our streams ended")), qPrintable(printed));
        s.stopIO(captureIO);
        s.stopIO(playbackIO);
    }

    void losingTheServerEndsStreamsAndListsNoDevices()
    {
        AudioSystem &s = *m_system;
        m_virtual = deviceWithUID(s, kVirtualUID);
        const AudioObjectID iface = deviceWithUID(s, kInterfaceUID);
        QVERIFY(m_virtual && iface);
        m_aggregate = makeAggregate();
        QVERIFY(m_aggregate);

        // A capture unit as the routing engine runs them, with a meter of what it hears (an
        // application plays into the virtual device), and a bare playback stream.
        auto tone = PipeWireProbe::tone(kVirtualSink, 0, 1000, 0.5);
        QVERIFY(tone);
        AudioEngine engine(m_system);
        std::atomic<double> level{0.0};
        engine.setLevelMeter(&level);
        QCOMPARE(engine.inputNode().setCurrentDevice(m_virtual), noErr);
        QCOMPARE(engine.inputNode().setChannelMap({0}), noErr);
        QCOMPARE(engine.inputNode().addRenderNotify(storeLevel, &level), noErr);
        QCOMPARE(engine.start(), noErr);
        ToneClient client;
        AudioSystem::IOID io = 0;
        const StoppedOnExit stopped(s, {&io});
        QCOMPARE(s.startPlayback(iface, {-1, 0, -1, -1}, 1, &client, io), noErr);
        QVERIFY(engine.isRunning());
        QCOMPARE(engine.lastError(), noErr);
        QTRY_VERIFY_WITH_TIMEOUT(level.load() > 0.3, 5000);
        const int removedBefore = m_removed;

        StdoutCapture errors(stderr);
        QVERIFY(m_daemons->stop());

        QTRY_VERIFY_WITH_TIMEOUT(s.deviceIDs().empty(), 5000);
        QTRY_VERIFY(m_removed > removedBefore); // the panel learns through the device list
        QVERIFY(m_monitor->devices().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!engine.isRunning(), 5000);
        QCOMPARE(engine.lastError(), kAudioHardwareNotRunningError);
        // The meter does not keep the last block's level.
        QCOMPARE(level.load(), 0.0);
        QTRY_COMPARE(client.failures(), 1);
        QCOMPARE(client.status(), kAudioHardwareNotRunningError);

        // Setters fail instead of reporting success.
        QCOMPARE(s.setDeviceNominalSampleRate(m_virtual, 48000), kAudioHardwareNotRunningError);
        QCOMPARE(s.setDefaultOutputDevice(m_virtual), kAudioHardwareNotRunningError);
        AudioObjectID none = kAudioObjectUnknown;
        QCOMPARE(
            s.createAggregateDevice(aggregateDescription(QStringLiteral("aggregation-x")), none),
            kAudioHardwareNotRunningError);
        QVERIFY(s.startCapture(m_virtual, {}, &client, io) != noErr);
        QCOMPARE(engine.start(), kAudioHardwareBadDeviceError);
        QVERIFY(!engine.isRunning());
        QVERIFY(!m_system->sync(500));

        // A program started while no server runs gets a system that waits for one.
        QString lateError;
        QVERIFY(!PipeWireAudioSystem::connect(&lateError));
        m_late = PipeWireAudioSystem::connect(&lateError, PipeWireAudioSystem::ServerAbsent::Wait);
        QVERIFY2(m_late, qPrintable(lateError));
        QVERIFY2(lateError.contains(QStringLiteral("PipeWire")), qPrintable(lateError));
        QVERIFY(m_late->deviceIDs().empty());
        QCOMPARE(m_late->setDefaultOutputDevice(m_virtual), kAudioHardwareNotRunningError);

        // One line for the lost connection, none per stream.
        QTest::qWait(1500); // a reconnect attempt or two fail quietly
        const QString printed = errors.text();
        QCOMPARE(linesWith(printed, QStringLiteral("connection lost")), 1);
        QCOMPARE(linesWith(printed, QStringLiteral("audio stream")), 0);
        s.stopIO(io);
    }

    void theServerComingBackIsFoundWithoutHelp()
    {
        AudioSystem &s = *m_system;
        const int addedBefore = m_added;
        QVERIFY(m_daemons->start());

        // Devices back by themselves, announced through the device list.
        QTRY_VERIFY_WITH_TIMEOUT(deviceWithUID(s, kVirtualUID) && deviceWithUID(s, kInterfaceUID),
                                 10000);
        QTRY_VERIFY(m_added >= addedBefore + 3);
        QCOMPARE(deviceWithUID(s, kAggregateUID), m_aggregate); // our aggregate, same id
        QTRY_VERIFY_WITH_TIMEOUT(
            deviceWithUID(*m_late, kVirtualUID) && deviceWithUID(*m_late, kInterfaceUID),
            30000); // an attempt that meets a server still starting waits out its round trips
        QCOMPARE(s.deviceOwnedSubDevices(m_aggregate).size(), size_t(2));
        const AudioObjectID virt = deviceWithUID(s, kVirtualUID);
        const AudioObjectID iface = deviceWithUID(s, kInterfaceUID);
        QVERIFY(m_system->sync());
        // The "default" metadata comes with the session manager, which starts after the server.
        QTRY_COMPARE_WITH_TIMEOUT(s.setDefaultOutputDevice(virt), noErr, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(s.defaultOutputDevice(), std::optional<AudioObjectID>(virt),
                                  5000);

        // A routed stream runs again: the tone is heard on the interface's output 1.
        AudioEngine engine(m_system);
        QCOMPARE(engine.inputNode().setCurrentDevice(virt), noErr);
        QCOMPARE(engine.inputNode().setChannelMap({0}), noErr);
        QCOMPARE(engine.start(), noErr);
        ToneClient client;
        AudioSystem::IOID io = 0;
        const StoppedOnExit stopped(s, {&io});
        QCOMPARE(s.startPlayback(iface, {-1, 0, -1, -1}, 1, &client, io), noErr);
        auto routed = PipeWireProbe::recorder(QStringLiteral("k7_usb_playback"), 1, true);
        QVERIFY(routed);
        PipeWireProbe::Measurement heard;
        for (int window = 0; window < 8; ++window) {
            routed->reset();
            QTest::qWait(1000);
            heard = routed->measurement();
            if (heard.toneSamples > 24000 && heard.frequency > 950 && heard.frequency < 1050 &&
                heard.toneRms > 0.30)
                break;
        }
        QVERIFY2(heard.frequency > 950 && heard.frequency < 1050, qPrintable(heard.text()));
        QVERIFY2(heard.toneRms > 0.30 && heard.toneRms < 0.40, qPrintable(heard.text()));
        QVERIFY(engine.isRunning());
        QCOMPARE(client.failures(), 0);
        s.stopIO(io);
    }

private:
    AudioObjectID makeAggregate()
    {
        AudioObjectID id = deviceWithUID(*m_system, kAggregateUID);
        if (!id)
            m_system->createAggregateDevice(aggregateDescription(kAggregateUID), id);
        return id;
    }

    std::shared_ptr<PipeWireAudioSystem> m_system;
    std::shared_ptr<PipeWireAudioSystem> m_late; // connected before any server ran
    std::unique_ptr<CoreAudioDeviceMonitor> m_monitor;
    NotificationToken m_token;
    std::unique_ptr<PipeWireDaemons> m_daemons = std::make_unique<PipeWireDaemons>();
    int m_added = 0, m_removed = 0;
    AudioObjectID m_virtual = kAudioObjectUnknown;
    AudioObjectID m_aggregate = kAudioObjectUnknown;
};

QTEST_GUILESS_MAIN(PipeWireServerLossTest)
#include "PipeWireServerLossTest.moc"
