#include "panel/audio/Output.h"

#include "SimulatedRig.h"

#include <QTest>

#include <chrono>
#include <thread>

namespace {

constexpr uint32_t kFrames = 256;

// A two-channel block that the test fills with a marker, so that a callback that leaves it
// alone is told apart from one that clears it.
struct Block {
    std::vector<float> left = std::vector<float>(kFrames, 0.7f);
    std::vector<float> right = std::vector<float>(kFrames, 0.7f);
    AudioBufferList list;
    Block()
    {
        list.numberBuffers = 2;
        list.buffers[0] = {1, kFrames * 4, left.data()};
        list.buffers[1] = {1, kFrames * 4, right.data()};
    }
    void fill(float v)
    {
        std::fill(left.begin(), left.end(), v);
        std::fill(right.begin(), right.end(), v);
    }
    bool silent() const { return peak(left) == 0 && peak(right) == 0; }
};

void render(Output &o, int source, double sampleTime, Block &b)
{
    uint32_t flags = 0;
    AudioTimeStamp ts;
    ts.sampleTime = sampleTime;
    o.callback[size_t(source)](&o, &flags, &ts, 0, kFrames, &b.list);
}

float ramp(int64_t t)
{
    return float((t % 65536) + 1) / 65536.0f;
}

// Waits until every engine has captured a few blocks, so that reads a safety offset behind the
// newest block find samples. The ring's bounds are no measure of that: they begin at 0 however
// far the device's clock ran before the first block came, and the gap reads as silence.
bool waitForCapture(const std::vector<std::shared_ptr<Engine>> &engines)
{
    std::vector<double> first(engines.size(), -1.0);
    for (int i = 0; i < 300; ++i) {
        bool all = true;
        for (size_t k = 0; k < engines.size(); ++k) {
            const double t = engines[k]->lastSampleTime.load();
            if (t >= 0 && first[k] < 0)
                first[k] = t;
            all = all && first[k] >= 0 && t - first[k] >= 8 * double(kFrames);
        }
        if (all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

class OutputTest : public QObject {
    Q_OBJECT

private slots:
    void outputChannelMap_data()
    {
        QTest::addColumn<uint>("channels");
        QTest::addColumn<int>("channel");
        QTest::addColumn<QList<int>>("map");
        QTest::newRow("channel 2 of 4 takes the left stream")
            << 4u << 2 << QList<int>{-1, -1, 0, -1};
        QTest::newRow("channel 3 of 4 takes the right stream")
            << 4u << 3 << QList<int>{-1, -1, -1, 1};
        QTest::newRow("channel 0 of 4") << 4u << 0 << QList<int>{0, -1, -1, -1};
        QTest::newRow("channel 7 of 8") << 8u << 7 << QList<int>{-1, -1, -1, -1, -1, -1, -1, 1};
        QTest::newRow("a channel the device lacks plays nowhere")
            << 4u << 4 << QList<int>{-1, -1, -1, -1};
        QTest::newRow("a negative channel plays nowhere") << 2u << -1 << QList<int>{-1, -1};
    }

    void outputChannelMap()
    {
        QFETCH(uint, channels);
        QFETCH(int, channel);
        QFETCH(QList<int>, map);
        const AudioChannelMap m = Output::outputChannelMap(channels, channel);
        QCOMPARE(QList<int>(m.begin(), m.end()), map);
    }

    void graphIsBoundToItsDeviceChannel()
    {
        SimulatedRig rig;
        for (int channel : {2, 3}) {
            auto o = Output::init(rig.hardware, std::vector<std::shared_ptr<Engine>>(), channel);
            QCOMPARE(o->outputEngine->outputNode().currentDevice(), rig.hardware->id());
            QCOMPARE(o->outputEngine->outputNode().channelMap(),
                     Output::outputChannelMap(4, channel));
            QVERIFY(o->mixerUnit);
            QVERIFY(!o->outputEngine->isRunning());
        }
    }

    void groupRatesComeFromTheDevicesActualRates()
    {
        // The virtual device runs at 48000.96 Hz: a mixer on it plays the interface's
        // sources at 48000 / 48000.96 and its own at 1.
        SimulatedRig rig(1.0, 48000.96);
        auto onVirtual = Output::init(rig.virtualDevice, {}, 0);
        QVERIFY(qAbs(onVirtual->initialHardVarispeedRate - 0.99998f) < 1e-6f);
        QVERIFY(qAbs(onVirtual->lowestHardVarispeedRate - 0.99798f) < 1e-6f);
        QVERIFY(qAbs(onVirtual->highestHardVarispeedRate - 1.00198f) < 1e-6f);
        QCOMPARE(onVirtual->initialNullVarispeedRate, 1.0f);
        QCOMPARE(onVirtual->lowestNullVarispeedRate, 0.998f);
        QCOMPARE(onVirtual->highestNullVarispeedRate, 1.002f);
        for (int i = 0; i < Output::kSourceCount; ++i)
            QCOMPARE(onVirtual->sources[size_t(i)].varispeed->rate(),
                     i < 6 ? onVirtual->initialHardVarispeedRate : 1.0f);

        auto onHardware = Output::init(rig.hardware, {}, 1);
        QVERIFY(qAbs(onHardware->initialNullVarispeedRate - 1.00002f) < 1e-6f);
        QCOMPARE(onHardware->initialHardVarispeedRate, 1.0f);
    }

    void initMatrixMixerUnity_data()
    {
        QTest::addColumn<uint>("buses");
        QTest::addColumn<uint>("channelsPerBus");
        QTest::addColumn<uint>("outputs");
        QTest::addColumn<int>("crosspoints");
        QTest::newRow("28 x 2") << 14u << 2u << 2u << 56;
        QTest::newRow("2 x 1") << 1u << 2u << 1u << 2;
        QTest::newRow("3 x 4") << 3u << 1u << 4u << 12;
    }

    void initMatrixMixerUnity()
    {
        QFETCH(uint, buses);
        QFETCH(uint, channelsPerBus);
        QFETCH(uint, outputs);
        QFETCH(int, crosspoints);
        MatrixMixerUnit mixer(buses, channelsPerBus, outputs);
        uint32_t ins = 0, outs = 0;
        mixer.getMatrixDimensions(ins, outs);
        QCOMPARE(int(ins * outs), crosspoints);
        Output::initMatrixMixerUnity(&mixer, 0.8f);

        auto gain = [&](AudioUnitScope scope, uint32_t element) {
            float v = -1;
            mixer.getParameter(kMatrixMixerParam_Volume, scope, element, v);
            return v;
        };
        QCOMPARE(gain(AudioUnitScope::Global, kMatrixMixerMasterElement), 0.8f);
        int set = 0;
        for (uint32_t i = 0; i < ins; ++i) {
            QCOMPARE(gain(AudioUnitScope::Input, i), 1.0f);
            for (uint32_t j = 0; j < outs; ++j) {
                QCOMPARE(gain(AudioUnitScope::Global, (i << 16) + j), 1.0f);
                ++set;
            }
        }
        for (uint32_t j = 0; j < outs; ++j)
            QCOMPARE(gain(AudioUnitScope::Output, j), 1.0f);
        QCOMPARE(set, crosspoints);
    }

    void silentRingChannelIsNotResampled()
    {
        // Stereo input whose right channel is silent, at a drifting rate: the varispeed that
        // skips the silent channel renders the left one exactly as the full one does.
        auto feed = [](void *, uint32_t *, const AudioTimeStamp *ts, uint32_t, uint32_t n,
                       AudioBufferList *d) -> OSStatus {
            for (uint32_t f = 0; f < n; ++f) {
                static_cast<float *>(d->buffers[0].data)[f] =
                    float(std::sin((ts->sampleTime + f) * 0.05));
                static_cast<float *>(d->buffers[1].data)[f] = 0;
            }
            return noErr;
        };
        VarispeedUnit full(2), skipping(2);
        skipping.setSilentChannels(0b10);
        for (VarispeedUnit *v : {&full, &skipping}) {
            v->setRate(1.0002f);
            v->prepare(4096, 48000);
            v->setRenderCallback({feed, nullptr});
        }
        Block a, b;
        for (int k = 0; k < 20; ++k) {
            a.fill(0.7f);
            b.fill(0.7f);
            AudioTimeStamp ts;
            ts.sampleTime = k * kFrames;
            full.setRate(1.0f + 0.0001f * float(k % 3));
            skipping.setRate(1.0f + 0.0001f * float(k % 3));
            full.render(ts, kFrames, a.list);
            skipping.render(ts, kFrames, b.list);
            QCOMPARE(b.left, a.left);
            QCOMPARE(peak(b.right), 0.0);
        }
        QVERIFY(peak(a.left) > 0.9);
    }

    void firstBlockSilentThenTheSourceSamples()
    {
        SimulatedRig rig;
        rig.system->setInputSignal(rig.virtualDevice->id(), 3, SimulatedAudioSystem::ramp());
        auto engines = rig.makeEngines();
        QVERIFY(waitForCapture(engines));
        auto o = Output::init(rig.hardware, engines, 1);
        o->isStart = true;
        o->enableArray.set(9, true);

        Block b;
        const double t0 = 1000;
        render(*o, 9, t0, b);
        QVERIFY(b.silent());
        // Interface in + out safety offsets (32 + 32 here) and both buffers (256 + 256).
        QCOMPARE(o->safetyNullOffset.load(), 0.0 + 32 + 256 + 256);
        QCOMPARE(o->safetyHardOffset.load(), 32.0 + 32 + 256 + 256);
        // The capture's newest block start when the offsets were taken.
        const double anchor = o->sources[9].sampleOffset.load() + t0;
        QVERIFY(anchor >= 0 && anchor <= engines[9]->lastSampleTime.load());

        for (int k = 1; k <= 3; ++k) {
            // Render no faster than the capture runs, as a device clock would.
            QTRY_VERIFY(engines[9]->lastSampleTime.load() >= anchor + k * kFrames);
            b.fill(0.7f);
            render(*o, 9, t0 + k * kFrames, b);
            // A safety offset and one output block behind, for a device cycle that runs late.
            const int64_t start =
                int64_t(anchor + k * kFrames - o->safetyNullOffset.load() - kFrames);
            for (uint32_t f = 0; f < kFrames; ++f) {
                QCOMPARE(b.right[f], ramp(start + f)); // channel 3 lands in ring channel 1
                QCOMPARE(b.left[f], 0.0f);
            }
        }
        QCOMPARE(o->fetchErrorCount.load(), 0u);
    }

    void sourcesThatMustNotSoundAreSilent_data()
    {
        QTest::addColumn<QString>("why");
        QTest::newRow("not routed") << "unrouted";
        QTest::newRow("muted") << "muted";
        QTest::newRow("capture engine stopped") << "stopped";
        QTest::newRow("capture engine has delivered nothing") << "nothing captured";
    }

    void sourcesThatMustNotSoundAreSilent()
    {
        QFETCH(QString, why);
        // A clock this slow delivers its first block a second after it starts.
        SimulatedRig rig(why == "nothing captured" ? 0.005 : 1.0);
        rig.system->setInputSignal(rig.virtualDevice->id(), 1, SimulatedAudioSystem::ramp());
        auto engines = rig.makeEngines();
        if (why != "nothing captured")
            QVERIFY(waitForCapture(engines));
        auto o = Output::init(rig.hardware, engines, 0);
        o->isStart = true;
        o->enableArray.set(7, why != "unrouted");
        o->isMute = why == "muted";
        if (why == "stopped")
            engines[7]->engine->stop();

        Block b;
        for (int k = 0; k < 3; ++k) {
            b.fill(0.7f);
            render(*o, 7, 5000 + k * kFrames, b);
            QVERIFY(b.silent());
        }
        if (why == "nothing captured")
            QCOMPARE(engines[7]->lastSampleTime.load(), -1.0);
        // The controller of a source that never rendered does nothing, tick after tick.
        if (why == "nothing captured" || why == "stopped") {
            for (int tick = 0; tick < 3; ++tick)
                for (int i = 0; i < Output::kSourceCount; ++i)
                    o->computeVarispeedRate(i);
            QCOMPARE(o->sources[7].drift.historySize(), 0);
            QCOMPARE(o->sources[7].varispeed->rate(), o->initialNullVarispeedRate);
        }
    }

    void muteSilencesFromTheNextBlock()
    {
        SimulatedRig rig;
        rig.system->setInputSignal(rig.hardware->id(), 0, SimulatedAudioSystem::ramp());
        auto engines = rig.makeEngines();
        QVERIFY(waitForCapture(engines));
        auto o = Output::init(rig.virtualDevice, engines, 4);
        o->isStart = true;
        o->enableArray.set(0, true);
        Block b;
        render(*o, 0, 0, b);
        const double anchor = o->sources[0].sampleOffset.load();
        // Render no faster than the capture runs, as a device clock would: the block and the
        // resampler's look-ahead are written before it is read.
        auto renderBlock = [&](int k) {
            QTRY_VERIFY(engines[0]->lastSampleTime.load() >= anchor + (k + 2) * kFrames);
            render(*o, 0, k * kFrames, b);
        };
        renderBlock(1);
        QVERIFY(peak(b.left) > 0);
        o->isMute = true;
        renderBlock(2);
        QVERIFY(b.silent());
        o->isMute = false;
        renderBlock(3);
        QVERIFY(peak(b.left) > 0);
    }

    void controllerStepsOnceTheSourceRendered()
    {
        SimulatedRig rig;
        auto engines = rig.makeEngines();
        QVERIFY(waitForCapture(engines));
        auto o = Output::init(rig.hardware, engines, 0);
        o->enableArray.set(2, true);
        o->enableArray.set(12, true);
        Block b;
        for (int source : {2, 12}) {
            render(*o, source, 0, b);
            render(*o, source, kFrames, b);
            o->computeVarispeedRate(source);
            QCOMPARE(o->sources[size_t(source)].drift.historySize(), 1);
        }
        // Each source is held in its own group's range whatever it measures. Frozen captures
        // give exact distances: far ahead of the safety offset, and a quarter of it.
        engines[2]->engine->stop();
        engines[12]->engine->stop();
        auto setDistance = [&](int i, double distance, double safety) {
            o->sources[size_t(i)].sampleOffset = engines[size_t(i)]->lastSampleTime.load() -
                                                 o->sources[size_t(i)].lastSampleTime.load() +
                                                 safety - distance;
        };
        for (int tick = 0; tick < 50; ++tick) {
            setDistance(2, 100 * o->safetyHardOffset.load(), o->safetyHardOffset.load());
            setDistance(12, o->safetyNullOffset.load() / 4, o->safetyNullOffset.load());
            o->computeVarispeedRate(2);
            o->computeVarispeedRate(12);
        }
        QCOMPARE(o->sources[2].varispeed->rate(), o->highestHardVarispeedRate);
        QCOMPARE(o->sources[12].varispeed->rate(), o->lowestNullVarispeedRate);
        QCOMPARE(o->sources[3].drift.historySize(), 0);
    }

    /** A reader that catches its writer asks the controller to start over; the controller
        applies it at its next tick (the rate and the integral have that one writer), from the
        group's initial rate, with nothing of what it measured before. */
    void resyncRestartsTheControllerAtItsNextTick()
    {
        SimulatedRig rig(1.0, 48000 * (1 + 200e-6), SimulatedAudioSystem::Clocks::Manual);
        auto engines = rig.makeEngines();
        auto o = Output::init(rig.hardware, engines, 0);
        o->isStart = true;
        o->enableArray.set(9, true);
        o->startEngine();
        o->computeVarispeedRateTimer->cancelAndWait();
        for (int tick = 0; tick < 10; ++tick) {
            rig.system->advanceClocks(0.1);
            o->computeVarispeedRate(9);
        }
        Output::Source &source = o->sources[9];
        QCOMPARE(source.drift.historySize(), 10);
        source.varispeed->setRate(o->highestNullVarispeedRate);
        source.integral = 5.0;
        // The reader jumps past what the ring holds.
        source.sampleOffset = source.sampleOffset.load() + 48000;
        const uint64_t resyncs = o->readerResyncCount.load();
        rig.system->advanceClocks(0.02);
        QVERIFY(o->readerResyncCount.load() > resyncs);
        QCOMPARE(source.varispeed->rate(), o->highestNullVarispeedRate);
        QCOMPARE(source.integral.load(), 5.0);
        o->computeVarispeedRate(9);
        QVERIFY(source.drift.historySize() <= 1);
        QVERIFY(qAbs(source.integral.load()) < 0.1);
        QVERIFY(qAbs(source.varispeed->rate() - o->initialNullVarispeedRate) <= 1e-4f);
    }

    void sourceOnTheMixersClockIsCopied()
    {
        // Clocks that run only as the test advances them; the virtual device's 200 ppm fast.
        SimulatedRig rig(1.0, 48000 * (1 + 200e-6), SimulatedAudioSystem::Clocks::Manual);
        rig.system->setInputSignal(rig.hardware->id(), 0, SimulatedAudioSystem::ramp());
        rig.system->setInputSignal(rig.virtualDevice->id(), 1,
                                   SimulatedAudioSystem::sine(1000, 0.5f));
        rig.system->recordOutput(rig.hardware->id(), 1 << 18);
        auto engines = rig.makeEngines();
        auto o = Output::init(rig.hardware, engines, 0);
        o->isStart = true;
        o->enableArray.set(0, true); // the interface's own input 1
        o->startEngine();
        o->computeVarispeedRateTimer->cancelAndWait();
        auto run = [&](double seconds) {
            for (double t = 0; t < seconds; t += 0.1) {
                rig.system->advanceClocks(0.1);
                for (int i = 0; i < Output::kSourceCount; ++i)
                    o->computeVarispeedRate(i);
            }
        };
        run(2);
        QVERIFY(o->onOutputClock(0));
        QVERIFY(!o->onOutputClock(7));
        // Sample for sample, a constant distance behind: the ramp rises by exactly one step
        // per frame. Nothing measures its distance or moves its rate.
        const std::vector<float> played = rig.lastPlayed(rig.hardware, 0, 48000);
        QCOMPARE(played.size(), size_t(48000));
        for (size_t f = 1; f < played.size(); ++f)
            if (played[f] != played[f - 1] + 1.0f / 65536 && played[f] != 1.0f / 65536)
                QFAIL(qPrintable(QStringLiteral("frame %1: %2 after %3")
                                     .arg(f)
                                     .arg(double(played[f]))
                                     .arg(double(played[f - 1]))));
        QCOMPARE(o->sources[0].drift.historySize(), 0);
        QCOMPARE(o->sources[0].varispeed->rate(), o->initialHardVarispeedRate);

        // A source on the other device's clock is resampled and controlled.
        o->enableArray.set(7, true);
        run(2);
        QVERIFY(!o->onOutputClock(7));
        QVERIFY(!o->sources[7].varispeed->passThrough());
        QCOMPARE(o->sources[7].drift.historySize(), 10);
        QCOMPARE(o->sources[0].drift.historySize(), 0);
        QCOMPARE(o->fetchErrorCount.load(), 0u);
    }

    void mixerNotification_data()
    {
        QTest::addColumn<uint>("flags");
        QTest::addColumn<bool>("started");
        QTest::addColumn<bool>("routed");
        QTest::addColumn<bool>("cleared");
        QTest::addColumn<bool>("measured");
        QTest::newRow("pre-render is ignored") << 4u << true << true << false << false;
        QTest::newRow("post-render with other flags is ignored")
            << (8u | 16u) << true << true << false << false;
        QTest::newRow("started and routed: measured") << 8u << true << true << false << true;
        QTest::newRow("nothing routed: silenced") << 8u << true << false << true << true;
        QTest::newRow("not started: silenced") << 8u << false << true << true << true;
    }

    void mixerNotification()
    {
        QFETCH(uint, flags);
        QFETCH(bool, started);
        QFETCH(bool, routed);
        QFETCH(bool, cleared);
        QFETCH(bool, measured);
        SimulatedRig rig;
        auto o = Output::init(rig.hardware, {}, 0);
        o->isStart = started;
        o->enableArray.set(13, routed);
        o->volumeIntensity = 0.25;
        Block b;
        b.fill(0.01f);
        uint32_t f = flags;
        AudioTimeStamp ts;
        QCOMPARE(Output::mixerRenderNotify(o.get(), &f, &ts, 0, kFrames, &b.list), noErr);
        QCOMPARE(b.silent(), cleared);
        const double expected = cleared ? 0.0 : std::sqrt(2 * kFrames * 0.0001);
        if (measured)
            QVERIFY(qAbs(o->volumeIntensity.load() - expected) < 1e-6);
        else
            QCOMPARE(o->volumeIntensity.load(), 0.25);
    }
};

QTEST_GUILESS_MAIN(OutputTest)
#include "OutputTest.moc"
