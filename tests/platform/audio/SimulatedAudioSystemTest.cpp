#include "platform/audio/SimulatedAudioSystem.h"
#include "platform/audio/CoreAudioDeviceMonitor.h"
#include "platform/foundation/NotificationCenter.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

namespace {

struct CountingCapture : AudioCaptureClient {
    // The counters are atomic because the test polls them while blocks are still being delivered.
    std::atomic<int> blocks{0};
    std::atomic<int> bad{0};
    std::atomic<double> lastTime{-1};
    // Has to be set before the capture starts, since capturedBlock() calls it to check the
    // incoming frames.
    SimulatedAudioSystem::Signal expect;
    void capturedBlock(const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data) override
    {
        // Stream channel 0 is unmapped (silent), channel 1 carries device channel 3.
        const auto t = int64_t(ts.sampleTime);
        // The expected value depends on the absolute sample time, so a block delivered with the
        // wrong stamp fails as surely as one with wrong data. A frame counts once however many of
        // its channels are wrong.
        for (uint32_t f = 0; f < frames; ++f)
            if (data.channel(0)[f] != 0.0f || data.channel(1)[f] != expect(t + f, 48000))
                bad.fetch_add(1);
        lastTime = ts.sampleTime;
        // The block is counted last, so a test that has seen n blocks also finds the results and
        // the time of the nth.
        blocks.fetch_add(1);
    }
};

struct ConstantPlayback : AudioPlaybackClient {
    float value;
    std::atomic<int> blocks{0};
    explicit ConstantPlayback(float v) : value(v) {}
    void renderBlock(const AudioTimeStamp &, uint32_t frames, AudioBufferList &data) override
    {
        // Only stream channel 1 is written, so a client must be started with at least two
        // channels, and a mapping to the wrong stream channel shows up as a missing value.
        for (uint32_t f = 0; f < frames; ++f)
            data.channel(1)[f] = value;
        blocks.fetch_add(1);
    }
};

} // namespace

class SimulatedAudioSystemTest : public QObject {
    Q_OBJECT

    AudioObjectID byUid(AudioSystem &s, const QString &uid)
    {
        for (AudioObjectID id : s.deviceIDs())
            if (s.deviceUID(id) == uid)
                return id;
        return kAudioObjectUnknown;
    }

private slots:
    void factoryGivesTheStandardDevices()
    {
        // The choice of backend is read from the environment, so this has to come before
        // AudioSystem::create().
        qputenv("K7_AUDIO", "simulated");
        QString error;
        auto system = AudioSystem::create(&error);
        QVERIFY2(system, qPrintable(error));
        QCOMPARE(system->backendName(), QString("simulated"));

        CoreAudioDeviceMonitor monitor(system);
        const CoreAudioDeviceList devices = monitor.devices();
        QCOMPARE(devices.size(), 2);
        // The order matters to other tests as well: the interface comes first and the virtual
        // device second.
        const auto &hw = devices[0];
        QCOMPARE(hw->uid(), SimulatedAudioSystem::kInterfaceUID);
        QCOMPARE(hw->modelUID(), QString("K7:309C:0007"));
        QCOMPARE(hw->transportType(), AudioTransportType::Usb);
        QCOMPARE(hw->channelCount(AudioDeviceScope::Input), 6u);
        QCOMPARE(hw->channelCount(AudioDeviceScope::Output), 4u);
        QCOMPARE(hw->nominalSampleRate(), 48000.0);
        QCOMPARE(hw->bufferFrameSize(AudioDeviceScope::Output), 256u);
        const auto &virt = devices[1];
        QCOMPARE(virt->uid(), QString("ZYL Tarn Device_UID"));
        QCOMPARE(virt->transportType(), AudioTransportType::Virtual);
        QCOMPARE(virt->channelCount(AudioDeviceScope::Input), 8u);
        QCOMPARE(virt->channelCount(AudioDeviceScope::Output), 8u);
        QVERIFY(virt->ownedSubDevices().empty());
        QCOMPARE(CoreAudioDevice::lookup(virt->id(), system)->uid(), virt->uid());
        QVERIFY(!CoreAudioDevice::lookup(9999, system));
        QVERIFY(!system->deviceUID(9999));

        QCOMPARE(system->setDefaultOutputDevice(virt->id()), noErr);
        QCOMPARE(system->defaultOutputDevice(), virt->id());
        QVERIFY(system->setDefaultOutputDevice(9999) != noErr);
    }

    // As a session manager keeps it: the recorded choice names a device that may come and go;
    // while it is away the server plays to one of its own choice.
    void theDefaultOutputFollowsTheRecordedChoiceWhileItsDeviceIsThere()
    {
        SimulatedAudioSystem system;
        QCOMPARE(system.defaultOutputDevice(), std::nullopt);
        const AudioObjectID hw = system.addDevice(SimulatedAudioSystem::interfaceConfig());
        // Falling back on the only device does not record it as a choice. The choice and the
        // device in use are separate values throughout this test.
        QCOMPARE(system.defaultOutputChoice(), QString());
        QCOMPARE(system.defaultOutputDevice(), hw);

        // Starts from the interface's configuration and changes the uid, because the recorded
        // choice finds its device by uid.
        SimulatedAudioSystem::DeviceConfig speakers = SimulatedAudioSystem::interfaceConfig();
        speakers.uid = "speakers";
        speakers.inputChannels = 0;
        const AudioObjectID first = system.addDevice(speakers);
        // A newly added output does not take over from the one already in use. It has to be
        // chosen.
        QCOMPARE(system.defaultOutputDevice(), hw);
        QCOMPARE(system.defaultOutputChoiceNaming(first), QString("speakers"));
        QCOMPARE(system.setDefaultOutputDevice(first), noErr);
        QCOMPARE(system.defaultOutputChoice(), QString("speakers"));
        QCOMPARE(system.defaultOutputDevice(), first);

        system.removeDevice(first);
        QCOMPARE(system.defaultOutputChoice(), QString("speakers"));
        QCOMPARE(system.defaultOutputDevice(), hw);
        // The device gets a new id under the same uid. The choice left in place by the removal
        // matches it at once, with no further call.
        AudioObjectID again = system.addDevice(speakers);
        QCOMPARE(system.defaultOutputDevice(), again);

        // Without a choice, or with one that is not there, the newest present earlier choice
        // comes before the server's own pick.
        QCOMPARE(system.setDefaultOutputChoice(QString()), noErr);
        // Clearing the choice does not bring back the interface: "speakers" was chosen earlier and
        // is present, so it wins.
        QCOMPARE(system.defaultOutputDevice(), again);
        // A choice may name a device that does not exist. It is accepted and recorded, and the
        // search goes on through the history.
        QCOMPARE(system.setDefaultOutputChoice("gone"), noErr);
        QCOMPARE(system.defaultOutputChoice(), QString("gone"));
        QCOMPARE(system.defaultOutputDevice(), again);
        // The newest choice stands first, and the cleared one in between left no entry.
        QCOMPARE(system.defaultOutputHistory(), QStringList({"gone", "speakers"}));
        system.removeDevice(again);
        // Neither "gone" nor "speakers" is present now, so the system picks for itself.
        QCOMPARE(system.defaultOutputDevice(), hw);
        QCOMPARE(system.defaultOutputState()->effective, SimulatedAudioSystem::kInterfaceUID);
        QCOMPARE(system.defaultOutputState()->outputs,
                 QStringList{SimulatedAudioSystem::kInterfaceUID});
        again = system.addDevice(speakers);

        const QVariantMap desc{
            {"name", "agg"},
            {"uid", "agg-uid"},
            {"master", SimulatedAudioSystem::kInterfaceUID},
            {"subdevices", QVariantList{QVariantMap{{"uid", SimulatedAudioSystem::kInterfaceUID},
                                                    {"drift", 1}}}}};
        AudioObjectID agg = 0;
        QCOMPARE(system.createAggregateDevice(desc, agg), noErr);
        // An aggregate cannot be made the default output, and there is no choice that would name
        // it. That is why it does not step in below, when it is the only device left.
        QCOMPARE(system.setDefaultOutputDevice(agg), kAudioHardwareUnsupportedOperationError);
        QCOMPARE(system.defaultOutputChoiceNaming(agg), std::nullopt);
        system.removeDevice(hw);
        QCOMPARE(system.defaultOutputDevice(), again);
        system.removeDevice(again);
        QCOMPARE(system.defaultOutputDevice(), std::nullopt); // an aggregate plays nothing itself
        // The recorded choice has outlasted the removal of all the real devices.
        QCOMPARE(system.defaultOutputChoice(), QString("gone"));
    }

    void clocksRunAtTheirTrueRates()
    {
        SimulatedAudioSystem system(8.0); // eight device seconds per wall second
        auto cfg = SimulatedAudioSystem::interfaceConfig();
        const AudioObjectID a = system.addDevice(cfg);
        cfg.uid = "fast";
        // The nominal rate stays at 48000 while the clock really runs one percent faster, at 48480
        // frames per second.
        cfg.trueRate = 48000 * 1.01;
        const AudioObjectID b = system.addDevice(cfg);
        QCOMPARE(system.deviceActualSampleRate(b).value(), 48480.0);
        // Rates from the frames both clocks run over the same wall interval (their start
        // times differ).
        QTest::qWait(100);
        const double a0 = double(system.sampleTime(a)), b0 = double(system.sampleTime(b));
        QTest::qWait(1500);
        const double da = double(system.sampleTime(a)) - a0;
        const double db = double(system.sampleTime(b)) - b0;
        // At eightfold speed 1.5 s gives about 576000 frames. The lower bound of 400000 leaves
        // room for a busy machine.
        QVERIFY2(da > 400000, qPrintable(QString::number(da)));
        // The expected ratio is 1.01. The margin of 0.004 covers the short time between reading
        // one clock and the other.
        QVERIFY2(db / da > 1.006 && db / da < 1.014, qPrintable(QString::number(db / da, 'f', 5)));
    }

    void manualClocksRunOnlyWhenAdvanced()
    {
        SimulatedAudioSystem system(1.0, SimulatedAudioSystem::Clocks::Manual);
        auto cfg = SimulatedAudioSystem::interfaceConfig();
        cfg.wakeJitter = 0.004; // late cycles keep their sample and host times
        const AudioObjectID a = system.addDevice(cfg);
        cfg.uid = "fast";
        cfg.trueRate = 48000 * 1.01;
        const AudioObjectID b = system.addDevice(cfg);
        struct Stamps : AudioCaptureClient {
            std::vector<std::pair<double, uint64_t>> seen;
            void capturedBlock(const AudioTimeStamp &ts, uint32_t, AudioBufferList &) override
            {
                seen.emplace_back(ts.sampleTime, ts.hostTime);
            }
        } stamps;
        AudioSystem::IOID io = 0;
        QCOMPARE(system.startCapture(a, {}, &stamps, io), noErr);
        QTest::qWait(50);
        // Real time has passed but the manual clock has not moved, so the first block will be
        // stamped 0.
        QCOMPARE(system.sampleTime(a), 0);

        system.advanceClocks(10.0);
        // Every cycle due within the 10 s ran: 1875 of 256 frames at 48000 Hz, 1893.75 at
        // 48480 Hz (a cycle 4 ms late is not due yet).
        QCOMPARE(system.sampleTime(a), 1875 * 256);
        QVERIFY(system.sampleTime(b) >= 1893 * 256 && system.sampleTime(b) <= 1894 * 256);
        QCOMPARE(int(stamps.seen.size()), 1875);
        // Jitter may delay a wake-up but must not show in the stamps. The manual clock starts at a
        // host time of 1 s, counted in nanoseconds, so block 1 is due at 1 + 256 / 48000, about
        // 1.005333 s.
        for (size_t k = 0; k < stamps.seen.size(); ++k) {
            QCOMPARE(stamps.seen[k].first, double(k * 256));
            const double due = 1.0 + double(k * 256) / 48000;
            QVERIFY(qAbs(double(stamps.seen[k].second) * 1e-9 - due) < 1e-6);
        }
        system.stopIO(io);
    }

    // As a server whose block size an application changes: the clock goes on where it was,
    // in blocks of the new size, and the streams see every frame once.
    void blockSizeChangesWhileTheStreamsRun()
    {
        SimulatedAudioSystem system(1.0, SimulatedAudioSystem::Clocks::Manual);
        const AudioObjectID hw = system.addDevice(SimulatedAudioSystem::interfaceConfig());
        // A ramp gives each frame a value that depends on its sample time, so a lost or repeated
        // frame at a change of block size is noticed.
        system.setInputSignal(hw, 3, SimulatedAudioSystem::ramp());
        system.recordOutput(hw, 1 << 16);
        struct Blocks : AudioCaptureClient {
            std::vector<std::tuple<double, uint64_t, uint32_t>> seen;
            int bad = 0;
            void capturedBlock(const AudioTimeStamp &ts, uint32_t frames,
                               AudioBufferList &data) override
            {
                const auto expect = SimulatedAudioSystem::ramp();
                for (uint32_t f = 0; f < frames; ++f)
                    if (data.channel(0)[f] != expect(int64_t(ts.sampleTime) + f, 48000))
                        ++bad;
                seen.emplace_back(ts.sampleTime, ts.hostTime, frames);
            }
        } capture;
        ConstantPlayback playback(0.25f);
        AudioSystem::IOID in = 0, out = 0;
        QCOMPARE(system.startCapture(hw, {3}, &capture, in), noErr);
        // Stream channel 1, the one ConstantPlayback fills, goes to device channel 1, which is
        // read back at the end.
        QCOMPARE(system.startPlayback(hw, {-1, 1, -1, -1}, 2, &playback, out), noErr);

        // The sizes go up and down by large factors, so both a longer and a shorter block have to
        // follow on from the previous one.
        const struct {
            uint32_t frames;
            double seconds;
        } steps[] = {{256, 0.5}, {2048, 0.5}, {64, 0.25}, {1024, 0.25}};
        for (const auto &step : steps) {
            system.setBufferFrames(hw, step.frames);
            QCOMPARE(system.deviceBufferFrameSize(hw, AudioDeviceScope::Output), step.frames);
            QCOMPARE(system.deviceBufferFrameSize(hw, AudioDeviceScope::Input), step.frames);
            // Marks where this step's blocks begin. From there on each must have the new size, so
            // no block of the old size may still arrive after the change.
            const size_t before = capture.seen.size();
            system.advanceClocks(step.seconds);
            QVERIFY(capture.seen.size() > before);
            for (size_t k = before; k < capture.seen.size(); ++k)
                QCOMPARE(std::get<2>(capture.seen[k]), step.frames);
        }
        QCOMPARE(capture.bad, 0);
        // Every frame once, each block stamped with the time it was due.
        for (size_t k = 1; k < capture.seen.size(); ++k) {
            const auto &[t, host, frames] = capture.seen[k];
            // A block starts where the one before it ended, also across a change of size. After a
            // 2048-frame block at time t the next is stamped t + 2048, whatever its own length.
            QCOMPARE(t, std::get<0>(capture.seen[k - 1]) + std::get<2>(capture.seen[k - 1]));
            QVERIFY(qAbs(double(host) * 1e-9 - (1.0 + t / 48000)) < 1e-6);
        }
        std::vector<float> played;
        const int64_t end = system.sampleTime(hw);
        // The last 30000 frames are 0.625 s, which covers the steps with 1024 and 64 frames and
        // reaches back into the one with 2048, so two changes of size lie inside the window.
        QVERIFY(system.recordedOutput(hw, 1, end - 30000, 30000, played));
        // Minimum and maximum together show that the output was constant. A gap would lower the
        // first, and a block mixed in twice would raise the second.
        QCOMPARE(*std::min_element(played.begin(), played.end()), 0.25f);
        QCOMPARE(*std::max_element(played.begin(), played.end()), 0.25f);
        system.stopIO(in);
        system.stopIO(out);
    }

    void captureDeliversTheMappedChannelsAtTheirSampleTimes()
    {
        SimulatedAudioSystem system;
        const AudioObjectID hw = system.addDevice(SimulatedAudioSystem::interfaceConfig());
        system.setInputSignal(hw, 3, SimulatedAudioSystem::ramp());
        CountingCapture client;
        client.expect = SimulatedAudioSystem::ramp();
        AudioSystem::IOID io = 0;
        // A capture map is indexed by stream channel and holds device channels, the reverse of a
        // playback map. Here stream channel 0 gets silence and channel 1 the device's channel 3.
        QCOMPARE(system.startCapture(hw, {-1, 3}, &client, io), noErr);
        QTRY_VERIFY(client.blocks.load() > 10);
        system.stopIO(io);
        // Once stopIO() has returned, no further block may arrive. The count is taken after the
        // call and must be the same 30 ms later, since a client could be destroyed right after
        // stopping.
        const int after = client.blocks.load();
        QTest::qWait(30);
        QCOMPARE(client.blocks.load(), after);
        QCOMPARE(client.bad.load(), 0);
        // More than ten blocks of 256 frames were seen, so the last one cannot have started before
        // frame 2560.
        QVERIFY(client.lastTime.load() >= 10 * 256);

        AudioSystem::IOID bad = 0;
        // The interface has six inputs, so channel 6 is the first one outside.
        QVERIFY(system.startCapture(hw, {6}, &client, bad) != noErr);
        QVERIFY(system.startCapture(9999, {}, &client, bad) != noErr);
    }

    void playbackStreamsAreMappedAndSummed()
    {
        SimulatedAudioSystem system;
        const AudioObjectID hw = system.addDevice(SimulatedAudioSystem::interfaceConfig());
        system.recordOutput(hw, 48000);
        ConstantPlayback a(0.25f), b(0.5f);
        AudioSystem::IOID ia = 0, ib = 0;
        // Stream channel 1 of each client plays on device channel 2.
        QCOMPARE(system.startPlayback(hw, {-1, -1, 1, -1}, 2, &a, ia), noErr);
        QCOMPARE(system.startPlayback(hw, {-1, -1, 1, -1}, 2, &b, ib), noErr);
        // Both streams must have been running for some blocks, so that the window chosen below
        // lies where the two overlap.
        QTRY_VERIFY(a.blocks.load() > 4 && b.blocks.load() > 4);
        // The window ends 256 frames before the current time, which keeps it clear of the block
        // being played just now.
        const int64_t t = system.sampleTime(hw) - 512;
        std::vector<float> out;
        QVERIFY(system.recordedOutput(hw, 2, t, 256, out));
        // 0.25 and 0.5 have exact binary forms, so the sum can be compared without a tolerance.
        QCOMPARE(out[0], 0.75f);
        QCOMPARE(out[255], 0.75f);
        QVERIFY(system.recordedOutput(hw, 0, t, 256, out));
        QCOMPARE(out[100], 0.0f);
        // Frames that have not been played yet cannot be read: the call fails instead of giving
        // zeros.
        QVERIFY(!system.recordedOutput(hw, 2, t + 100000, 256, out));
        system.stopIO(ia);
        system.stopIO(ib);
        system.stopIO(ib); // unknown ids are ignored
    }

    void nominalRateChangeRestartsTheClockAndTellsListeners()
    {
        SimulatedAudioSystem system;
        const AudioObjectID hw = system.addDevice(SimulatedAudioSystem::interfaceConfig());
        const AudioObjectID v = system.addDevice(SimulatedAudioSystem::virtualDeviceConfig());
        QVariantMap desc{
            {"name", "agg"},
            {"uid", "agg-uid"},
            {"master", SimulatedAudioSystem::kInterfaceUID},
            {"subdevices",
             QVariantList{QVariantMap{{"uid", SimulatedAudioSystem::kInterfaceUID}, {"drift", 1}},
                          QVariantMap{{"uid", "ZYL Tarn Device_UID"}, {"drift", 1}}}}};
        AudioObjectID agg = 0;
        QCOMPARE(system.createAggregateDevice(desc, agg), noErr);
        // The sub-devices come in the order of the description, and the inputs add up: 6 of the
        // interface and 8 of the virtual device make 14.
        QCOMPARE(system.deviceOwnedSubDevices(agg), (std::vector<AudioObjectID>{hw, v}));
        QCOMPARE(system.deviceChannelCount(agg, AudioDeviceScope::Input), 14u);
        QCOMPARE(system.aggregateDescription(agg), desc);
        AudioObjectID again = 0;
        // The same description carries a uid that is already in use, so a second aggregate is
        // refused.
        QVERIFY(system.createAggregateDevice(desc, again) != noErr);

        std::atomic<double> seen{0};
        std::atomic<bool> onMain{false};
        const QThread *mainThread = QThread::currentThread();
        system.addPropertyListener(agg, AudioDeviceProperty::NominalSampleRate,
                                   [&](AudioObjectID id, AudioDeviceProperty) {
                                       // Written before `seen`, so once the test finds the new
                                       // rate it can rely on this flag too. Both are atomic
                                       // because the listener runs on another thread.
                                       onMain = QThread::currentThread() == mainThread;
                                       seen = system.deviceNominalSampleRate(id).value_or(0);
                                   });
        QVERIFY(system.setDeviceNominalSampleRate(hw, 12345) != noErr);
        // The rate is set on the interface while the listener is registered on the aggregate, so a
        // change of the master has to be passed on to the aggregate built on it.
        QCOMPARE(system.setDeviceNominalSampleRate(hw, 96000), noErr);
        QTRY_COMPARE(seen.load(), 96000.0);
        QVERIFY(!onMain);
        const int64_t t = system.sampleTime(hw);
        // The clock must keep running after the change, by more than four blocks, and not just
        // report the new rate.
        QTRY_VERIFY(system.sampleTime(hw) > t + 4 * 256);

        system.setAggregateCreationFails(true);
        // A fresh uid makes sure that the refusal comes from the switch above and not from the
        // duplicate uid.
        desc["uid"] = "other";
        QVERIFY(system.createAggregateDevice(desc, again) != noErr);
        // Only the one successful creation counts. The duplicate and the forced failure leave the
        // number alone.
        QCOMPARE(system.aggregateCreationCount(), 1);
    }

    void monitorPostsAddedAndRemovedDevices()
    {
        auto system = std::make_shared<SimulatedAudioSystem>();
        CoreAudioDeviceMonitor monitor(system);
        QVERIFY(monitor.devices().isEmpty());
        CoreAudioDeviceList added, removed;
        NotificationToken token = NotificationCenter::defaultCenter().addObserver(
            CoreAudioDeviceMonitor::deviceListChangedNotification, [&](const Notification &n) {
                // The notification's object carries the devices that were added, and its user info
                // those that went away. Each arrival overwrites both lists.
                added = n.object.value<CoreAudioDeviceList>();
                removed = n.userInfo.value("removed").value<CoreAudioDeviceList>();
            });
        const AudioObjectID v = system->addDevice(SimulatedAudioSystem::virtualDeviceConfig());
        // The change is not announced within addDevice(), so the test has to wait, and
        // QTRY_COMPARE runs the event loop meanwhile.
        QTRY_COMPARE(added.size(), 1);
        QCOMPARE(added[0]->uid(), QString("ZYL Tarn Device_UID"));
        // The monitor hands out the same device object that it announced, not a second one for the
        // same id.
        QCOMPARE(monitor.device(v), added[0]);
        added.clear();
        system->removeDevice(v);
        QTRY_COMPARE(removed.size(), 1);
        // The object of a removed device can still be asked for its id, although the monitor no
        // longer finds it by that id.
        QCOMPARE(removed[0]->id(), v);
        QVERIFY(added.isEmpty());
        QVERIFY(!monitor.device(v));
    }
};

QTEST_GUILESS_MAIN(SimulatedAudioSystemTest)
#include "SimulatedAudioSystemTest.moc"
