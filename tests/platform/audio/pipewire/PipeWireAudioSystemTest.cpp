// Runs under with-pipewire.sh: a headless server with the virtual device ("ZYL Tarn Device_UID",
// 8 channels each way: a sink applications play into, a source they record from) and a stand-in for
// the interface (sink k7_usb_playback, 4 channels; source k7_usb_capture, 6 channels; one USB bus
// path).
#include "tests/support/SpawnedProcess.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/pipewire/DefaultSink.h"
#include "tests/support/pipewire/PipeWireDaemons.h"
#include "tests/support/pipewire/PipeWireProbe.h"
#include "tests/support/pipewire/StoppedOnExit.h"
#include "tests/support/pipewire/TestServerDevices.h"

#include "platform/audio/CoreAudioDeviceMonitor.h"
#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "platform/foundation/NotificationCenter.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

using namespace TestServerDevices;

/** Notes the thread its blocks are captured on. */
class ThreadNoter : public AudioCaptureClient {
public:
    void capturedBlock(const AudioTimeStamp &, uint32_t, AudioBufferList &) override
    {
        if (!m_seen.load(std::memory_order_relaxed)) {
            m_thread = pthread_self();
            m_seen.store(true, std::memory_order_release);
        }
    }
    /** The capture thread, once a block came. */
    bool thread(pthread_t &out) const
    {
        if (!m_seen.load(std::memory_order_acquire))
            return false;
        out = m_thread;
        return true;
    }

private:
    std::atomic<bool> m_seen{false};
    pthread_t m_thread{};
};

/** Whether this process may run a thread at a real-time priority. */
bool realTimeAllowed()
{
    bool allowed = false;
    std::thread probe([&allowed] {
        sched_param p{};
        p.sched_priority = 1;
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    });
    probe.join();
    return allowed;
}

/** Captures one stream channel and plays it back on another device: a single-producer,
    single-consumer ring between the two I/O callbacks. */
class Forwarder : public AudioCaptureClient, public AudioPlaybackClient {
public:
    Forwarder(uint32_t fromStreamChannel, uint32_t toStreamChannel)
        : m_from(fromStreamChannel), m_to(toStreamChannel), m_ring(1u << 16)
    {
    }

    void capturedBlock(const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data) override
    {
        const float *in = data.channel(m_from);
        const uint64_t w = m_written.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < frames; ++i)
            m_ring[(w + i) & (m_ring.size() - 1)] = in ? in[i] : 0.0f;
        m_written.store(w + frames, std::memory_order_release);
        // Sample times must follow the stream's clock: each block starts where the last ended
        // or later (a gap), never earlier: the server's clock does not go back here.
        if (m_lastTime >= 0 && ts.sampleTime < m_lastTime + m_lastFrames &&
            !m_timeWentBack.load(std::memory_order_relaxed)) {
            m_backFrom = {m_lastTime, m_lastFrames};
            m_backTo = {ts.sampleTime, frames};
            m_timeWentBack.store(true, std::memory_order_release);
        }
        m_lastTime = ts.sampleTime;
        m_lastFrames = frames;
        m_blocks.fetch_add(1, std::memory_order_relaxed);
    }

    void renderBlock(const AudioTimeStamp &, uint32_t frames, AudioBufferList &data) override
    {
        float *out = data.channel(m_to);
        const uint64_t w = m_written.load(std::memory_order_acquire);
        uint64_t r = m_read;
        if (w - r > m_ring.size() / 2) // fell far behind: skip ahead
            r = w - 4096;
        if (!out || w - r < frames)
            return; // the buffers come zeroed
        for (uint32_t i = 0; i < frames; ++i)
            out[i] = m_ring[(r + i) & (m_ring.size() - 1)];
        m_read = r + frames;
    }

    uint64_t blocks() const { return m_blocks.load(std::memory_order_relaxed); }
    bool timeWentBack() const { return m_timeWentBack.load(std::memory_order_acquire); }
    /** The first block that started before the last one ended, and that one. */
    QString timeWentBackText() const
    {
        if (!timeWentBack())
            return QStringLiteral("time went on");
        return QStringLiteral("a block of %1 frames at %2 followed one of %3 frames at %4")
            .arg(m_backTo.frames)
            .arg(m_backTo.time, 0, 'f', 0)
            .arg(m_backFrom.frames)
            .arg(m_backFrom.time, 0, 'f', 0);
    }
    /** Starts the check afresh: linking new nodes while the streams start may move the graph
        to another driver, whose clock position is not ours. */
    void restartTimeCheck() { m_timeWentBack.store(false, std::memory_order_relaxed); }

private:
    uint32_t m_from, m_to;
    std::vector<float> m_ring;
    std::atomic<uint64_t> m_written{0};
    uint64_t m_read = 0;
    double m_lastTime = -1;
    uint32_t m_lastFrames = 0;
    std::atomic<uint64_t> m_blocks{0};
    std::atomic<bool> m_timeWentBack{false};
    struct Block {
        double time = 0;
        uint32_t frames = 0;
    };
    Block m_backFrom, m_backTo;
};

} // namespace

class PipeWireAudioSystemTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        m_system = PipeWireAudioSystem::connect(&error);
        QVERIFY2(m_system, qPrintable(error));
        QCOMPARE(m_system->backendName(), QStringLiteral("pipewire"));
    }

    void cleanupTestCase() { m_system.reset(); }

    void standInAndVirtualDevice_data()
    {
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("modelUID");
        QTest::addColumn<int>("transport");
        QTest::addColumn<uint>("inputs");
        QTest::addColumn<uint>("outputs");
        QTest::newRow("interface") << kInterfaceUID << "K7"
                                   << "K7:309C:0007" << int(AudioTransportType::Usb) << 6u << 4u;
        QTest::newRow("virtual") << kVirtualUID << "ZYL Tarn Device" << QString()
                                 << int(AudioTransportType::Virtual) << 8u << 8u;
    }

    void standInAndVirtualDevice()
    {
        QFETCH(QString, uid);
        AudioSystem &s = *m_system;
        int matches = 0;
        for (AudioObjectID id : s.deviceIDs())
            matches += s.deviceUID(id) == uid;
        QCOMPARE(matches, 1); // the sink and source node of the stand-in are one device

        const AudioObjectID id = deviceWithUID(s, uid);
        QFETCH(QString, name);
        QCOMPARE(s.deviceName(id), std::optional<QString>(name));
        QFETCH(QString, modelUID);
        QCOMPARE(s.deviceModelUID(id).value_or(QString()), modelUID);
        QFETCH(int, transport);
        QCOMPARE(int(s.deviceTransportType(id).value()), transport);
        QFETCH(uint, inputs);
        QFETCH(uint, outputs);
        QCOMPARE(s.deviceChannelCount(id, AudioDeviceScope::Input),
                 std::optional<uint32_t>(inputs));
        QCOMPARE(s.deviceChannelCount(id, AudioDeviceScope::Output),
                 std::optional<uint32_t>(outputs));
        QVERIFY(s.deviceOwnedSubDevices(id).empty());
        // The graph clock of the test server: 48 kHz, quantum 256, no extra latency.
        QCOMPARE(s.deviceNominalSampleRate(id), std::optional<double>(48000));
        QCOMPARE(s.deviceActualSampleRate(id), std::optional<double>(48000));
        QCOMPARE(s.deviceBufferFrameSize(id, AudioDeviceScope::Output),
                 std::optional<uint32_t>(256));
        QCOMPARE(s.deviceSafetyOffset(id, AudioDeviceScope::Input), std::optional<uint32_t>(0));
        QCOMPARE(s.deviceChannelCount(id, AudioDeviceScope::Global), std::nullopt);
    }

    void noServerGivesAnError()
    {
        QVERIFY(!qEnvironmentVariableIsSet("PIPEWIRE_REMOTE")); // the wrapper unsets it
        qputenv("PIPEWIRE_REMOTE", "k7-no-such-server");
        QString error;
        auto none = PipeWireAudioSystem::connect(&error);
        qunsetenv("PIPEWIRE_REMOTE");
        QVERIFY(!none);
        QVERIFY2(error.contains(QStringLiteral("PipeWire")), qPrintable(error));
    }

    void unknownDeviceFails()
    {
        AudioSystem &s = *m_system;
        const AudioObjectID none = 999999;
        QCOMPARE(s.deviceUID(none), std::nullopt);
        QCOMPARE(s.deviceNominalSampleRate(none), std::nullopt);
        QCOMPARE(s.setDefaultOutputDevice(none), kAudioHardwareBadDeviceError);
        QCOMPARE(s.setDeviceNominalSampleRate(none, 48000), kAudioHardwareBadDeviceError);
        Forwarder client(0, 0);
        AudioSystem::IOID io = 0;
        QCOMPARE(s.startCapture(none, {}, &client, io), kAudioHardwareBadDeviceError);
    }

    void nodeCreatedAtRunTimeIsAnnounced()
    {
        CoreAudioDeviceMonitor monitor(m_system);
        const int before = monitor.devices().size();
        QList<CoreAudioDeviceList> added;
        auto token = NotificationCenter::defaultCenter().addObserver(
            CoreAudioDeviceMonitor::deviceListChangedNotification, [&added](const Notification &n) {
                added.append(n.object.value<CoreAudioDeviceList>());
            });

        const int rc = SpawnedProcess::run(
            QStringLiteral("pw-cli"),
            {QStringLiteral("create-node"), QStringLiteral("adapter"),
             QStringLiteral("{ factory.name=support.null-audio-sink node.name=k7_runtime_node "
                            "media.class=Audio/Duplex audio.channels=2 "
                            "audio.position=[ AUX0 AUX1 ] object.linger=true }")});
        QCOMPARE(rc, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!added.isEmpty(), 5000);
        QCOMPARE(added.first().size(), 1);
        const auto device = added.first().first();
        QCOMPARE(device->uid(), std::optional<QString>(QStringLiteral("k7_runtime_node")));
        QTRY_COMPARE(device->channelCount(AudioDeviceScope::Input), std::optional<uint32_t>(2));
        QCOMPARE(device->channelCount(AudioDeviceScope::Output), std::optional<uint32_t>(2));
        QCOMPARE(monitor.devices().size(), before + 1);
    }

    void defaultOutputIsSetAndReadBack()
    {
        AudioSystem &s = *m_system;
        const AudioObjectID virt = deviceWithUID(s, kVirtualUID);
        const AudioObjectID iface = deviceWithUID(s, kInterfaceUID);
        QCOMPARE(s.setDefaultOutputDevice(virt), noErr);
        QTRY_COMPARE(s.defaultOutputDevice(), std::optional<AudioObjectID>(virt));
        QCOMPARE(s.setDefaultOutputDevice(iface), noErr);
        QTRY_COMPARE(s.defaultOutputDevice(), std::optional<AudioObjectID>(iface));
        QCOMPARE(s.setDefaultOutputDevice(virt), noErr);
        QTRY_COMPARE(s.defaultOutputDevice(), std::optional<AudioObjectID>(virt));

        // Another client of the server sees the same choice.
        QByteArray said;
        QCOMPARE(SpawnedProcess::run(QStringLiteral("pw-metadata"), {QStringLiteral("0")}, &said),
                 0);
        QVERIFY(said.contains(
            "default.configured.audio.sink' value:'{\"name\":\"ZYL Tarn Device_UID\"}'"));
    }

    // The choice is the server's own record, shared by every program: one made by another
    // program is read; ours is there when the call returns, for every program and for our own
    // reads, even for a connection closed right after (as at the panel's end), whether or not
    // its node exists; an empty one withdraws the record.
    void theDefaultOutputChoiceIsTheServersRecord()
    {
        AudioSystem &s = *m_system;
        QVERIFY(DefaultSink::choose("k7_usb_playback"));
        QTRY_COMPARE(s.defaultOutputChoice(), std::optional<QString>("k7_usb_playback"));
        QCOMPARE(s.defaultOutputDevice(), deviceWithUID(s, kInterfaceUID));
        QCOMPARE(s.defaultOutputChoiceNaming(deviceWithUID(s, kInterfaceUID)),
                 std::optional<QString>("k7_usb_playback"));

        for (const QString &choice : {QStringLiteral("k7_no_such_sink"), kVirtualSink}) {
            QString error;
            std::shared_ptr<PipeWireAudioSystem> brief = PipeWireAudioSystem::connect(&error);
            QVERIFY2(brief, qPrintable(error));
            QCOMPARE(brief->setDefaultOutputChoice(choice), noErr);
            brief.reset();
            QCOMPARE(DefaultSink::read(DefaultSink::kConfigured), choice);
            QCOMPARE(s.defaultOutputChoice(), choice);
        }

        QCOMPARE(s.setDefaultOutputChoice(QString()), noErr);
        QByteArray said;
        QCOMPARE(SpawnedProcess::run("pw-metadata", {"0", DefaultSink::kConfigured}, &said), 0);
        QVERIFY2(!said.contains(DefaultSink::kConfigured), said.constData()); // gone, not empty
        QCOMPARE(s.defaultOutputChoice(), QString());
        QCOMPARE(s.setDefaultOutputDevice(deviceWithUID(s, kVirtualUID)), noErr);
        QCOMPARE(s.defaultOutputChoice(), kVirtualSink);
    }

    // A server that does not answer (stopped, swapped out) holds no default-output call for
    // long: the panel's end waits on them. The record is the session manager's: a write it has
    // not answered has not succeeded, even though the server took it.
    void aSilentServerHoldsNoDefaultOutputCall_data()
    {
        QTest::addColumn<QByteArray>("daemon");
        QTest::addColumn<bool>("readAnswered");
        QTest::newRow("audio server") << QByteArray("pipewire") << false;
        QTest::newRow("session manager") << QByteArray("wireplumber") << true;
    }
    void aSilentServerHoldsNoDefaultOutputCall()
    {
        QFETCH(QByteArray, daemon);
        QFETCH(bool, readAnswered);
        const int pid = qEnvironmentVariableIntValue(daemon == "pipewire" ? "K7_PIPEWIRE_PID"
                                                                          : "K7_WIREPLUMBER_PID");
        QVERIFY(PipeWireDaemons::isRunning(pid, daemon));
        AudioSystem &s = *m_system;
        QCOMPARE(s.setDefaultOutputDevice(deviceWithUID(s, kInterfaceUID)), noErr);
        QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        struct Resumed {
            int pid;
            ~Resumed() { ::kill(pid_t(pid), SIGCONT); }
        } resumed{pid};
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(s.defaultOutputChoice().has_value(), readAnswered);
        QCOMPARE(s.setDefaultOutputChoice("k7_no_such_sink"), kAudioHardwareNotRunningError);
        QCOMPARE(s.setDefaultOutputDevice(deviceWithUID(s, kVirtualUID)),
                 kAudioHardwareNotRunningError);
        qInfo("three calls gave up after %lld ms", clock.elapsed());

        ::kill(pid_t(pid), SIGCONT);
        // What was sent meanwhile is done once the server runs again, in order.
        QTRY_COMPARE_WITH_TIMEOUT(s.defaultOutputChoice(), kVirtualSink, 10000);
    }

    // Our binding to the session manager's metadata can stop following it: after the session
    // manager was stopped while a writer went away, and continued. Once it is bound anew a read
    // sees a choice made since, with the outputs there; a write of ours is seen answered.
    void aReadIsFreshAfterTheSessionManagerWasStoppedAndContinued()
    {
        const int pid = qEnvironmentVariableIntValue("K7_WIREPLUMBER_PID");
        QVERIFY(PipeWireDaemons::isRunning(pid, "wireplumber"));
        AudioSystem &s = *m_system;
        const AudioObjectID virt = deviceWithUID(s, kVirtualUID);
        QCOMPARE(s.setDefaultOutputDevice(virt), noErr);
        QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        // A writer that is gone before the session manager takes its write.
        SpawnedProcess::run(
            "pw-metadata",
            {"0", DefaultSink::kConfigured, R"({"name":"k7_usb_playback"})", "Spa:String:JSON"},
            nullptr, 1000);
        QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
        QVERIFY(DefaultSink::choose("k7_usb_playback"));
        QTRY_COMPARE_WITH_TIMEOUT(DefaultSink::read(DefaultSink::kEffective),
                                  QString("k7_usb_playback"), 10000);

        s.refreshDefaultOutputState();
        const std::optional<AudioSystem::DefaultOutputState> state = s.defaultOutputState();
        QVERIFY(state);
        QCOMPARE(state->configured, QString("k7_usb_playback"));
        QCOMPARE(state->effective, QString("k7_usb_playback"));
        QVERIFY2(state->outputs.contains("k7_usb_playback") &&
                     state->outputs.contains(kVirtualSink),
                 qPrintable(state->outputs.join(", ")));
        QCOMPARE(s.setDefaultOutputDevice(virt), noErr);
        QCOMPARE(DefaultSink::read(DefaultSink::kConfigured), kVirtualSink);
    }

    void aggregateIsKeptAndFoundAgainByASecondInstance()
    {
        AudioSystem &s = *m_system;
        const QString uid = QStringLiteral("aggregation") + kInterfaceUID;
        const QVariantMap description = aggregateDescription(uid);
        QCOMPARE(deviceWithUID(s, uid), kAudioObjectUnknown);
        AudioObjectID created = kAudioObjectUnknown;
        QCOMPARE(s.createAggregateDevice(description, created), noErr);
        QCOMPARE(deviceWithUID(s, uid), created);

        QString error;
        auto second = PipeWireAudioSystem::connect(&error);
        QVERIFY2(second, qPrintable(error));
        const AudioObjectID found = deviceWithUID(*second, uid);
        QVERIFY(found != kAudioObjectUnknown);
        QCOMPARE(second->deviceName(found), std::optional<QString>("ZYL Tarn Aggregation K7"));
        QCOMPARE(int(second->deviceTransportType(found).value()),
                 int(AudioTransportType::Aggregate));
        const auto subs = second->deviceOwnedSubDevices(found);
        QCOMPARE(subs.size(), size_t(2));
        QCOMPARE(second->deviceUID(subs[0]), std::optional<QString>(kInterfaceUID)); // main first
        QCOMPARE(second->deviceUID(subs[1]), std::optional<QString>(kVirtualUID));
        QCOMPARE(second->deviceChannelCount(found, AudioDeviceScope::Input),
                 std::optional<uint32_t>(14));
        QCOMPARE(second->deviceChannelCount(found, AudioDeviceScope::Output),
                 std::optional<uint32_t>(12));
        QCOMPARE(second->deviceNominalSampleRate(found), second->deviceNominalSampleRate(subs[0]));

        // Found means not made twice: the same UID is refused and the record holds one entry.
        AudioObjectID again = kAudioObjectUnknown;
        QCOMPARE(second->createAggregateDevice(description, again),
                 kAudioHardwareIllegalOperationError);
        QFile file(qEnvironmentVariable("XDG_STATE_HOME") + "/k7/aggregate-devices.json");
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonArray stored = QJsonDocument::fromJson(file.readAll()).array();
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored[0]
                     .toObject()
                     .toVariantMap()
                     .value("subdevices")
                     .toList()
                     .at(1)
                     .toMap()
                     .value("drift")
                     .toInt(),
                 1);
    }

    void aggregateOfMissingDeviceIsRefused()
    {
        AudioObjectID id = kAudioObjectUnknown;
        const QVariantMap description{
            {AudioAggregateKey::Name, QStringLiteral("x")},
            {AudioAggregateKey::UID, QStringLiteral("aggregation-none")},
            {AudioAggregateKey::SubDeviceList,
             QVariantList{QVariantMap{{AudioAggregateKey::SubDeviceUID, QStringLiteral("none")},
                                      {AudioAggregateKey::SubDeviceDriftCompensation, 1}}}},
            {AudioAggregateKey::MainSubDevice, QStringLiteral("none")}};
        QCOMPARE(m_system->createAggregateDevice(description, id), kAudioHardwareBadDeviceError);
        QCOMPARE(deviceWithUID(*m_system, QStringLiteral("aggregation-none")), kAudioObjectUnknown);
    }

    void toneFlowsThroughCaptureAndPlayback()
    {
        AudioSystem &s = *m_system;
        const AudioObjectID virt = deviceWithUID(s, kVirtualUID);
        const AudioObjectID iface = deviceWithUID(s, kInterfaceUID);

        // An application plays 1 kHz into the virtual device's channel 3 ...
        auto tone = PipeWireProbe::tone(kVirtualUID, 3, 1000, 0.5);
        QVERIFY(tone);
        // ... captured as the capture engines do (one device channel into stream channel
        // 3 mod 2) and played as the output mixers do (stream channel 1 into the interface's
        // output channel 1).
        Forwarder forward(1, 1);
        AudioSystem::IOID capture = 0, playback = 0;
        const StoppedOnExit stopped(s, {&capture, &playback});
        QCOMPARE(s.startCapture(virt, {-1, 3, -1, -1, -1, -1, -1, -1}, &forward, capture), noErr);
        QCOMPARE(s.startPlayback(iface, {-1, 1, -1, -1}, 2, &forward, playback), noErr);

        auto routed = PipeWireProbe::recorder(QStringLiteral("k7_usb_playback"), 1, true);
        auto unrouted = PipeWireProbe::recorder(QStringLiteral("k7_usb_playback"), 2, true);
        QVERIFY(routed && unrouted);
        QTRY_VERIFY_WITH_TIMEOUT(forward.blocks() > 20, 5000);
        QTest::qWait(300); // let the links settle, then measure one second
        forward.restartTimeCheck();
        // A busy machine may make the server skip cycles: listen for up to four windows.
        auto heard = routed->measurement();
        auto quiet = unrouted->measurement();
        for (int window = 0; window < 4; ++window) {
            routed->reset();
            unrouted->reset();
            QTest::qWait(1000);
            heard = routed->measurement();
            quiet = unrouted->measurement();
            if (heard.toneSamples > 24000 && heard.frequency > 950 && heard.frequency < 1050 &&
                heard.toneRms > 0.30)
                break;
        }
        s.stopIO(capture);
        s.stopIO(playback);

        QVERIFY2(heard.toneSamples > 24000, qPrintable(heard.text()));
        QVERIFY2(heard.frequency > 950 && heard.frequency < 1050, qPrintable(heard.text()));
        QVERIFY2(heard.toneRms > 0.30 && heard.toneRms < 0.40, qPrintable(heard.text()));
        QVERIFY2(quiet.samples > 24000, qPrintable(quiet.text()));
        QVERIFY2(quiet.rms < 0.001, qPrintable(quiet.text()));
        QVERIFY2(!forward.timeWentBack(), qPrintable(forward.timeWentBackText()));
        // While our streams ran, the device's quantum came from the stream's clock.
        QCOMPARE(s.deviceBufferFrameSize(virt, AudioDeviceScope::Input),
                 std::optional<uint32_t>(256));
    }

    void captureFromSourceNode()
    {
        // The interface's inputs are a source node; playing into it takes a link of our own.
        AudioSystem &s = *m_system;
        const AudioObjectID iface = deviceWithUID(s, kInterfaceUID);
        const AudioObjectID virt = deviceWithUID(s, kVirtualUID);
        auto tone = PipeWireProbe::tone(QStringLiteral("k7_usb_capture"), 4, 2000, 0.25, true);
        QVERIFY(tone);
        Forwarder forward(0, 0);
        AudioSystem::IOID capture = 0, playback = 0;
        const StoppedOnExit stopped(s, {&capture, &playback});
        QCOMPARE(s.startCapture(iface, {4, -1, -1, -1, -1, -1}, &forward, capture), noErr);
        QCOMPARE(s.startPlayback(virt, {-1, -1, -1, -1, -1, 0, -1, -1}, 2, &forward, playback),
                 noErr);
        // What a recording application hears from the virtual device.
        auto routed = PipeWireProbe::recorder(kVirtualSource, 5, false, 2000);
        QVERIFY(routed);
        QTRY_VERIFY_WITH_TIMEOUT(forward.blocks() > 20, 5000);
        QTest::qWait(300);
        // A busy machine may make the server skip cycles: listen for up to four windows.
        auto heard = routed->measurement();
        for (int window = 0; window < 4; ++window) {
            routed->reset();
            QTest::qWait(1000);
            heard = routed->measurement();
            if (heard.frequency > 1900 && heard.frequency < 2100 && heard.toneRms > 0.15)
                break;
        }
        s.stopIO(capture);
        s.stopIO(playback);
        QVERIFY2(heard.frequency > 1900 && heard.frequency < 2100, qPrintable(heard.text()));
        QVERIFY2(heard.toneRms > 0.15 && heard.toneRms < 0.20, qPrintable(heard.text()));
    }

    /** On a busy machine an ordinary thread waits tens of milliseconds for a core, and every
        stream of ours is silent meanwhile: the data thread asks for real-time scheduling. */
    void dataThreadRunsInRealTimeWhereAllowed()
    {
        if (!realTimeAllowed())
            QSKIP("this process may not run threads in real time here");
        AudioSystem &s = *m_system;
        ThreadNoter noter;
        AudioSystem::IOID capture = 0;
        const StoppedOnExit stopped(s, {&capture});
        QCOMPARE(s.startCapture(deviceWithUID(s, kInterfaceUID), {0, -1, -1, -1, -1, -1}, &noter,
                                capture),
                 noErr);
        pthread_t thread{};
        QTRY_VERIFY_WITH_TIMEOUT(noter.thread(thread), 5000);
        int policy = 0;
        sched_param param{};
        QCOMPARE(pthread_getschedparam(thread, &policy, &param), 0);
        s.stopIO(capture);
        // The server's module asks for the policy not to pass on to children.
        policy &= ~SCHED_RESET_ON_FORK;
        QVERIFY2(
            policy == SCHED_FIFO || policy == SCHED_RR,
            qPrintable(
                QStringLiteral("policy %1, priority %2").arg(policy).arg(param.sched_priority)));
    }

    void channelsOfOneNodeShareOneStream()
    {
        // Every channel of a node in one direction rides one server stream, whether the session
        // manager links it or we do (playback into the virtual device's source).
        AudioSystem &s = *m_system;
        const AudioObjectID virt = deviceWithUID(s, kVirtualUID);
        const AudioObjectID iface = deviceWithUID(s, kInterfaceUID);
        auto tone = PipeWireProbe::tone(kVirtualUID, 2, 1000, 0.5);
        QVERIFY(tone);
        Forwarder c0(0, 0), c1(1, 0), c2(0, 0), p0(0, 0), p1(0, 0), l0(0, 0);
        Forwarder again(0, 0);
        AudioSystem::IOID capture[3] = {}, playback[3] = {};
        const StoppedOnExit stopped(
            s, {&capture[0], &capture[1], &capture[2], &playback[0], &playback[1], &playback[2]});
        QCOMPARE(s.startCapture(virt, {0, -1}, &c0, capture[0]), noErr);
        QCOMPARE(s.startCapture(virt, {-1, 1}, &c1, capture[1]), noErr);
        QCOMPARE(s.startCapture(virt, {2, -1}, &c2, capture[2]), noErr);
        QCOMPARE(s.startPlayback(iface, {0, -1, -1, -1}, 1, &p0, playback[0]), noErr);
        QCOMPARE(s.startPlayback(iface, {-1, -1, -1, 0}, 1, &p1, playback[1]), noErr);
        QCOMPARE(s.startPlayback(virt, {-1, -1, -1, -1, -1, -1, 0, -1}, 1, &l0, playback[2]),
                 noErr);
        QTRY_VERIFY_WITH_TIMEOUT(c0.blocks() > 20 && c1.blocks() > 20 && c2.blocks() > 20, 5000);
        // (An earlier test's streams may still linger on other nodes.)
        const QMap<QString, int> nodes = ourNodes();
        for (const QString &name : {QStringLiteral("k7-capture-") + kVirtualUID,
                                    QStringLiteral("k7-playback-k7_usb_playback"),
                                    QStringLiteral("k7-playback-") + kVirtualSource})
            QVERIFY2(nodes.value(name) == 1, qPrintable(name));

        // One IO stops; the others on its stream carry on.
        s.stopIO(capture[1]);
        const uint64_t before = c0.blocks() + c2.blocks();
        QTRY_VERIFY_WITH_TIMEOUT(c0.blocks() + c2.blocks() > before + 40, 5000);
        // A new IO on that channel joins the same stream.
        QCOMPARE(s.startCapture(virt, {1, -1}, &again, capture[1]), noErr);
        QTRY_VERIFY_WITH_TIMEOUT(again.blocks() > 20, 5000);
        QCOMPARE(ourNodes().value(QStringLiteral("k7-capture-") + kVirtualUID), 1);
        for (AudioSystem::IOID io : capture)
            s.stopIO(io);
        for (AudioSystem::IOID io : playback)
            s.stopIO(io);
    }

    void badMapsAndAggregateIOAreRefused()
    {
        AudioSystem &s = *m_system;
        const AudioObjectID iface = deviceWithUID(s, kInterfaceUID);
        Forwarder client(0, 0);
        AudioSystem::IOID io = 0;
        QCOMPARE(s.startCapture(iface, {6}, &client, io), kAudioUnitErr_InvalidPropertyValue);
        QCOMPARE(s.startCapture(iface, {-1, -1}, &client, io), kAudioHardwareIllegalOperationError);
        // One device channel per IO: the engine runs one IO per routed channel.
        QCOMPARE(s.startCapture(iface, {0, 1}, &client, io),
                 kAudioHardwareUnsupportedOperationError);
        QCOMPARE(s.startPlayback(iface, {0, -1, 0, -1}, 1, &client, io),
                 kAudioHardwareUnsupportedOperationError);
        QCOMPARE(s.startPlayback(iface, {0, 0}, 1, &client, io),
                 kAudioUnitErr_InvalidPropertyValue); // 2 entries for 4 channels
        QCOMPARE(s.startPlayback(iface, {}, 0, &client, io), kAudioUnitErr_InvalidPropertyValue);
        const AudioObjectID aggregate =
            deviceWithUID(s, QStringLiteral("aggregation") + kInterfaceUID);
        if (aggregate != kAudioObjectUnknown)
            QCOMPARE(s.startCapture(aggregate, {}, &client, io),
                     kAudioHardwareUnsupportedOperationError);
        s.stopIO(123456); // unknown ids are ignored
    }

    // Last but one: it changes the graph's rate for everything after it.
    void nominalRateChangeReachesTheListener()
    {
        AudioSystem &s = *m_system;
        const AudioObjectID virt = deviceWithUID(s, kVirtualUID);
        QCOMPARE(s.setDeviceNominalSampleRate(virt, 192000), 0x21646174); // not an allowed rate
        std::atomic<int> calls{0};
        std::atomic<double> seen{0};
        const auto listener =
            s.addPropertyListener(virt, AudioDeviceProperty::NominalSampleRate,
                                  [&](AudioObjectID id, AudioDeviceProperty) {
                                      seen = s.deviceNominalSampleRate(id).value_or(0);
                                      ++calls;
                                  });
        QCOMPARE(s.setDeviceNominalSampleRate(virt, 96000), noErr);
        QTRY_VERIFY(calls.load() >= 1);
        QCOMPARE(seen.load(), 96000.0);
        QCOMPARE(s.deviceNominalSampleRate(deviceWithUID(s, kInterfaceUID)),
                 std::optional<double>(96000)); // one rate for the whole graph
        s.removeListener(listener);

        // A running stream follows the graph to the new rate.
        auto tone = PipeWireProbe::tone(kVirtualUID, 0, 1000, 0.5);
        Forwarder client(0, 0);
        AudioSystem::IOID io = 0;
        const StoppedOnExit stopped(s, {&io});
        QCOMPARE(s.startCapture(virt, {0}, &client, io), noErr);
        QTRY_VERIFY(client.blocks() > 10);
        QCOMPARE(s.deviceNominalSampleRate(virt), std::optional<double>(96000));
        s.stopIO(io);
    }

    // Last: it stops the session manager.
    /** An unplug: the panel stops its streams on the interface, and the interface's node is
        removed a moment later (here from a client that is connected already, so the removal
        comes right after the stop). The session manager lives through it: it crashes on a
        node removed within its 5 s suspend wait after falling idle. */
    void deviceNodeRemovedRightAfterOurStreamsStop()
    {
        AudioSystem &s = *m_system;
        const int wirePlumber = qEnvironmentVariableIntValue("K7_WIREPLUMBER_PID");
        QVERIFY(PipeWireDaemons::isRunning(wirePlumber, "wireplumber"));
        SpawnedProcess::Options interactive;
        interactive.input = true;
        interactive.mergeErrors = true;
        auto cli = SpawnedProcess::start(QStringLiteral("pw-cli"), {}, interactive);
        QVERIFY(cli);
        QTRY_VERIFY_WITH_TIMEOUT(cli->output().contains("Welcome"), 5000);

        for (int round = 1; round <= 3; ++round) {
            const QString name = QStringLiteral("k7_unplugged_%1").arg(round);
            const int rc = SpawnedProcess::run(
                QStringLiteral("pw-cli"),
                {QStringLiteral("create-node"), QStringLiteral("adapter"),
                 QStringLiteral("{ factory.name=support.null-audio-sink node.name=%1 "
                                "media.class=Audio/Duplex audio.channels=2 "
                                "audio.position=[ AUX0 AUX1 ] object.linger=true }")
                     .arg(name)});
            QCOMPARE(rc, 0);
            AudioObjectID device = kAudioObjectUnknown;
            QTRY_VERIFY_WITH_TIMEOUT((device = deviceWithUID(s, name)) != kAudioObjectUnknown,
                                     5000);
            QTRY_COMPARE_WITH_TIMEOUT(s.deviceChannelCount(device, AudioDeviceScope::Input),
                                      std::optional<uint32_t>(2), 5000);
            QTRY_COMPARE_WITH_TIMEOUT(s.deviceChannelCount(device, AudioDeviceScope::Output),
                                      std::optional<uint32_t>(2), 5000);
            Forwarder forward(0, 0);
            AudioSystem::IOID capture = 0, playback = 0;
            const StoppedOnExit stopped(s, {&capture, &playback});
            QCOMPARE(s.startCapture(device, {0}, &forward, capture), noErr);
            QCOMPARE(s.startPlayback(device, {0, -1}, 1, &forward, playback), noErr);
            QTRY_VERIFY_WITH_TIMEOUT(forward.blocks() > 20, 5000);

            s.stopIO(capture);
            s.stopIO(playback);
            QTest::qWait(300);
            QVERIFY(cli->write(QStringLiteral("destroy %1\n").arg(name).toUtf8()));
            QTRY_COMPARE_WITH_TIMEOUT(deviceWithUID(s, name), kAudioObjectUnknown, 5000);
        }
        QVERIFY(cli->write("quit\n"));
        cli->closeInput();
        QVERIFY(cli->waitForFinished(5000));
        QTest::qWait(6000); // past the session manager's suspend wait
        QVERIFY(PipeWireDaemons::isRunning(wirePlumber, "wireplumber"));
    }

    void streamsNoSessionManagerLinksAreReportedOnce()
    {
        AudioSystem &s = *m_system;
        const AudioObjectID virt = deviceWithUID(s, kVirtualUID);
        const int wirePlumber = qEnvironmentVariableIntValue("K7_WIREPLUMBER_PID");
        QVERIFY(wirePlumber > 0);
        QCOMPARE(::kill(pid_t(wirePlumber), SIGTERM), 0);
        QTest::qWait(500);

        StdoutCapture errors(stderr);
        Forwarder first(0, 0), second(0, 0), third(0, 0);
        AudioSystem::IOID a = 0, b = 0, c = 0;
        const StoppedOnExit stopped(s, {&a, &b, &c});
        QCOMPARE(s.startCapture(virt, {0}, &first, a), noErr);
        QCOMPARE(s.startCapture(virt, {1}, &second, b), noErr);
        QTest::qWait(1000);
        QCOMPARE(s.startCapture(virt, {2}, &third, c), noErr);
        // Told once, a while after the last start, for every stream still waiting.
        QTRY_VERIFY_WITH_TIMEOUT(errors.text().contains(QStringLiteral("not linked")), 10000);
        QTest::qWait(1000);
        const QStringList lines = errors.text().split(u'\n').filter(QStringLiteral("not linked"));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(QStringLiteral("3 of our 3 audio streams")),
                 qPrintable(lines[0]));
        QCOMPARE(first.blocks() + second.blocks() + third.blocks(), uint64_t(0));
        s.stopIO(a);
        s.stopIO(b);
        s.stopIO(c);
    }

private:
    /** How many nodes of each name of ours the server has. */
    static QMap<QString, int> ourNodes()
    {
        QByteArray dump;
        const int rc = SpawnedProcess::run(QStringLiteral("pw-dump"), {}, &dump);
        QJsonParseError error;
        QJsonDocument doc = QJsonDocument::fromJson(dump, &error);
        // A list of the objects that changed meanwhile may follow the whole one.
        if (error.error == QJsonParseError::GarbageAtEnd)
            doc = QJsonDocument::fromJson(dump.left(error.offset), &error);
        if (rc != 0 || !doc.isArray()) {
            qWarning("pw-dump: exit code %d, %s", rc, qPrintable(error.errorString()));
            return {};
        }
        QMap<QString, int> names;
        for (const QJsonValue &object : doc.array()) {
            if (object[QStringLiteral("type")].toString() !=
                QStringLiteral("PipeWire:Interface:Node"))
                continue;
            const QString name =
                object[QStringLiteral("info")][QStringLiteral("props")][QStringLiteral("node.name")]
                    .toString();
            if (name.startsWith(QStringLiteral("k7-")))
                ++names[name];
        }
        return names;
    }

    std::shared_ptr<PipeWireAudioSystem> m_system;
};

QTEST_GUILESS_MAIN(PipeWireAudioSystemTest)
#include "PipeWireAudioSystemTest.moc"
