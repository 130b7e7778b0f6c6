#include "panel/audio/Output.h"

#include "SimulatedRig.h"

#include <QTest>

namespace {

// The clocks run only as the test advances them, so the run depends on the devices' rates
// alone and not on how busy the machine is; the controller ticks every 0.1 s of it.
constexpr double kTick = 0.1;
// Each I/O cycle runs up to 2 ms after it was due, as threads the system schedules late do.
constexpr double kWakeJitter = 0.002;
constexpr double kSimulatedSeconds = 62;
constexpr double kSettleSeconds = 30;
constexpr int kSource = 9; // virtual-device input channel 3
constexpr double kBlock = 256;
// The controller's fixed gains let its ten-value average swing by up to about one block
// (80..235 frames over many runs); two blocks is the bound it holds every time, and still
// far from the ring's edges.
constexpr double kAllowedAverageDeviation = 2 * kBlock;
// Once settled the rate follows the clock ratio; 0.01 % is a sixth of a cent.
constexpr double kAllowedRateDeviation = 100e-6;
constexpr float kAmplitude = 0.5f;
// The block-ratio table: seconds until the checks start, and seconds checked.
constexpr double kRatioSettle = 3, kRatioChecked = 8;

/** Follows a played sine sample by sample. A clean sine obeys x[n+1] = 2 cos(w) x[n] - x[n-1];
    the drift controller moves w by at most 0.2 %, which leaves a residual far below the
    threshold, while a skipped or repeated stretch, or a gap of silence, breaks it. */
struct ToneContinuity {
    double twoCos;
    float x1 = 0, x2 = 0;
    int have = 0;
    int64_t samples = 0;
    int64_t zeroRun = 0, longestZeroRun = 0;
    int64_t discontinuities = 0;
    double worstResidual = 0;

    explicit ToneContinuity(double cyclesPerSample)
        : twoCos(2 * std::cos(2 * M_PI * cyclesPerSample))
    {
    }

    void feed(const std::vector<float> &x)
    {
        for (float v : x) {
            ++samples;
            zeroRun = std::fabs(v) < 1e-6f ? zeroRun + 1 : 0;
            longestZeroRun = std::max(longestZeroRun, zeroRun);
            if (have >= 2) {
                const double residual = std::fabs(double(v) - twoCos * x1 + x2);
                worstResidual = std::max(worstResidual, residual);
                if (residual > 0.002)
                    ++discontinuities;
            }
            x2 = x1;
            x1 = v;
            have = std::min(have + 1, 2);
        }
    }
    /** The next samples do not follow the ones before (the check lost track). */
    void restart() { have = 0; }
};

/** Which device's input a scenario plays on which device's output, with their block sizes
    and how late their cycles may run. */
struct Setup {
    uint32_t hardwareBlock = uint32_t(kBlock);
    uint32_t virtualBlock = uint32_t(kBlock);
    double wakeJitter = kWakeJitter;
    // A mixer on the virtual device playing interface input 3, instead of one on the
    // interface playing virtual-device input 3.
    bool mirror = false;
};

/** A mixer playing a source whose clock runs `ppm` off its own (the virtual device's clock
    against the interface's). */
struct Scenario {
    QString name;
    double ppm;
    Setup setup;
    SimulatedRig rig;
    std::shared_ptr<CoreAudioDevice> mixerDevice;
    int source;
    std::vector<std::shared_ptr<Engine>> engines;
    std::shared_ptr<Output> output;
    std::vector<double> history;
    double maxAverageDeviation = 0; // of the controller's ten-value average
    double maxDeviation = 0;        // of single measurements
    float lowestRate = 2, highestRate = 0;
    ToneContinuity tone;
    int64_t checkedUpTo = -1; // mixer device sample time the tone check has reached
    int64_t lostTrack = 0;
    uint64_t resyncsAtSettle = 0;

    Scenario(double ppm, bool compensatedStart, Setup setup)
        : name(QStringLiteral("%1 ppm%2")
                   .arg(ppm, 0, 'f', 0)
                   .arg(compensatedStart ? "" : ", controller alone")),
          ppm(ppm), setup(setup),
          rig(1.0, 48000 * (1 + ppm * 1e-6), SimulatedAudioSystem::Clocks::Manual, setup.wakeJitter,
              setup.hardwareBlock, setup.virtualBlock),
          mixerDevice(setup.mirror ? rig.virtualDevice : rig.hardware),
          source(setup.mirror ? 3 : kSource), engines(rig.makeEngines()), tone(cyclesPerSample())
    {
        const auto sourceDevice = setup.mirror ? rig.hardware : rig.virtualDevice;
        rig.system->setInputSignal(sourceDevice->id(), 3,
                                   SimulatedAudioSystem::sine(1000, kAmplitude));
        rig.system->recordOutput(mixerDevice->id(), 1 << 18);
        // The rig has just named its devices in the shared state, where the mixer reads them.
        output = Output::init(mixerDevice, engines, 1);
        if (!compensatedStart) {
            // As if the devices reported their nominal rates: the controller alone must find
            // the drift.
            for (int i = 6; i < Output::kSourceCount; ++i)
                output->sources[size_t(i)].varispeed->setRate(1.0f);
            output->initialNullVarispeedRate = 1.0f;
            output->lowestNullVarispeedRate = 0.998f;
            output->highestNullVarispeedRate = 1.002f;
        }
        output->isStart = true;
        output->enableArray.set(source, true);
        output->startEngine();
        output->computeVarispeedRateTimer->cancelAndWait();
    }
    Scenario(double ppm, bool compensatedStart, uint32_t block = uint32_t(kBlock))
        : Scenario(ppm, compensatedStart, Setup{block, block})
    {
    }

    /** The source's clock against the mixer's. */
    double clockRatio() const { return setup.mirror ? 1 / (1 + ppm * 1e-6) : 1 + ppm * 1e-6; }
    /** The tone's cycles per sample of the mixer's device. */
    double cyclesPerSample() const { return 1000.0 * clockRatio() / 48000; }

    /** Runs the devices for one controller period, then one controller tick. */
    void advance()
    {
        rig.system->advanceClocks(kTick);
        for (int i = 0; i < Output::kSourceCount; ++i)
            output->computeVarispeedRate(i);
    }

    /** The block size the mixer's device runs at now. */
    int64_t block() const
    {
        return int64_t(mixerDevice->bufferFrameSize(AudioDeviceScope::Output).value_or(256));
    }

    /** Feeds every sample played since the last call to the tone check. */
    void checkTone()
    {
        if (checkedUpTo < 0) {
            checkedUpTo = rig.system->sampleTime(mixerDevice->id()) - 4 * block();
            resyncsAtSettle = output->readerResyncCount.load();
        }
        // Leave the block the clock may be writing now.
        const int64_t end = rig.system->sampleTime(mixerDevice->id()) - 2 * block();
        if (end <= checkedUpTo)
            return;
        std::vector<float> played;
        if (rig.system->recordedOutput(mixerDevice->id(), 1, checkedUpTo,
                                       uint32_t(end - checkedUpTo), played)) {
            tone.feed(played);
        } else {
            ++lostTrack;
            tone.restart();
        }
        checkedUpTo = end;
    }

    /** Starts the checks afresh: what was measured so far no longer counts. */
    void restartChecks()
    {
        tone = ToneContinuity(cyclesPerSample());
        checkedUpTo = -1;
        lostTrack = 0;
        maxAverageDeviation = maxDeviation = 0;
        lowestRate = 2;
        highestRate = 0;
    }

    void measure(bool settled)
    {
        const double safety = (source < Output::kHardwareSourceCount ? output->safetyHardOffset
                                                                     : output->safetyNullOffset)
                                  .load();
        const double distance = engines[size_t(source)]->lastSampleTime.load() -
                                (output->sources[size_t(source)].lastSampleTime.load() +
                                 output->sources[size_t(source)].sampleOffset.load() - safety);
        history.insert(history.begin(), distance);
        if (history.size() > 10)
            history.pop_back();
        if (!settled)
            return;
        checkTone();
        double sum = 0;
        for (double d : history)
            sum += d;
        const float rate = output->sources[size_t(source)].varispeed->rate();
        maxAverageDeviation =
            std::max(maxAverageDeviation, qAbs(sum / double(history.size()) - safety));
        maxDeviation = std::max(maxDeviation, qAbs(distance - safety));
        lowestRate = std::min(lowestRate, rate);
        highestRate = std::max(highestRate, rate);
    }
};

/** A scenario through something the server does to the devices: the checks run over the
    stretch before it and again from a moment after it. */
struct ServerChange {
    static constexpr double kBefore = 20, kSettle = 2, kAfter = 20, kListen = 4;

    Scenario s;
    int tick = 0;

    ServerChange(double ppm, uint32_t block) : s(ppm, true, block) {}
    ServerChange(double ppm, Setup setup) : s(ppm, true, setup) {}

    /** Runs the clocks for `seconds`, checking from `checkFrom` seconds on. */
    void run(double seconds, double checkFrom)
    {
        for (const int end = tick + int(seconds / kTick + 0.5); tick < end; ++tick) {
            s.advance();
            s.measure(tick * kTick >= checkFrom);
        }
    }

    void runBefore() { run(kBefore, kBefore - (kAfter - kSettle)); }

    /** Runs the clocks for `ticks` controller ticks without checks, widening [lowest, highest]
        by the source's rate after each. */
    void runWatchingRate(int ticks, double &lowest, double &highest)
    {
        for (int t = 0; t < ticks; ++t) {
            run(kTick, 1e9);
            const double rate = s.output->sources[kSource].varispeed->rate();
            lowest = std::min(lowest, rate);
            highest = std::max(highest, rate);
        }
    }

    /** Then the checks start afresh, from kSettle on. */
    void runAfter()
    {
        s.restartChecks();
        run(kAfter, kBefore + kSettle);
    }

    /** Every sample of the routed tone since the checks started followed the one before, no
        reader caught up with its writer, and the tone played at its level and in tune. */
    void verifyWholeAndInTune(const QString &when, double checkedSeconds = kAfter - kSettle)
    {
        const QByteArray what = when.toUtf8();
        const double ratio = s.clockRatio();
        const std::vector<float> played =
            s.rig.lastPlayed(s.mixerDevice, 1, uint32_t(kListen * 48000));
        const double level = rms(played), hz = frequency(played, 48000);
        qInfo("%s: level %.4f, %.2f Hz; %lld discontinuities, longest run of zeros %lld, "
              "%llu resyncs, %llu fetch errors; rate %.6f..%.6f",
              what.constData(), level, hz, (long long)s.tone.discontinuities,
              (long long)s.tone.longestZeroRun,
              (unsigned long long)(s.output->readerResyncCount.load() - s.resyncsAtSettle),
              (unsigned long long)s.output->fetchErrorCount.load(), double(s.lowestRate),
              double(s.highestRate));
        QVERIFY2(s.tone.samples > (checkedSeconds - 1) * 48000 * 0.9, what);
        QCOMPARE(s.lostTrack, 0);
        QVERIFY2(s.tone.discontinuities == 0, what);
        QVERIFY2(s.tone.longestZeroRun <= 1, what);
        QCOMPARE(s.output->readerResyncCount.load(), s.resyncsAtSettle);
        QCOMPARE(s.output->fetchErrorCount.load(), 0u);
        QVERIFY2(qAbs(level - kAmplitude / std::sqrt(2.0)) < 0.01, what);
        QVERIFY2(qAbs(hz / (1000 * ratio) - 1) < 2e-4, what);
        QVERIFY2(s.lowestRate >= ratio - kAllowedRateDeviation &&
                     s.highestRate <= ratio + kAllowedRateDeviation,
                 what);
    }
};

} // namespace

/** The virtual device's clock runs 200 ppm fast or slow against the interface's; a mixer on
    the interface plays a virtual-device source for a minute of simulated time. Once the
    controller has settled, the distance it measures must stay near the safety offset, and
    every sample of the routed tone must follow the one before: no gap of silence, nothing
    skipped or repeated, no fetch failed, no reader caught up with its writer. The scenarios
    run side by side on clocks the test advances. */
class OutputDriftTest : public QObject {
    Q_OBJECT

private slots:
    void distanceHeldAgainstDrift()
    {
        std::vector<std::unique_ptr<Scenario>> scenarios;
        for (bool compensated : {true, false})
            for (double ppm : {200.0, -200.0})
                scenarios.push_back(std::make_unique<Scenario>(ppm, compensated));
        for (int tick = 0; tick * kTick <= kSimulatedSeconds; ++tick) {
            for (const auto &s : scenarios) {
                s->advance();
                s->measure(tick * kTick >= kSettleSeconds);
            }
        }
        for (const auto &s : scenarios)
            QVERIFY(s->output->sources[kSource].lastSampleTime.load() >= 0);
        for (const auto &s : scenarios) {
            qInfo("%s, %.0f..%.0f s: average off by at most %.1f frames, single measurements "
                  "by %.1f; rate %.6f..%.6f (clock ratio %.6f); %llu fetch errors",
                  qPrintable(s->name), kSettleSeconds, kSimulatedSeconds, s->maxAverageDeviation,
                  s->maxDeviation, double(s->lowestRate), double(s->highestRate), 1 + s->ppm * 1e-6,
                  (unsigned long long)s->output->fetchErrorCount.load());
            qInfo("%s: %lld samples checked, %lld discontinuities (worst residual %.5f), "
                  "longest run of zeros %lld, %llu resyncs, check lost track %lld times",
                  qPrintable(s->name), (long long)s->tone.samples,
                  (long long)s->tone.discontinuities, s->tone.worstResidual,
                  (long long)s->tone.longestZeroRun,
                  (unsigned long long)(s->output->readerResyncCount.load() - s->resyncsAtSettle),
                  (long long)s->lostTrack);
        }
        for (const auto &s : scenarios) {
            QCOMPARE(s->output->fetchErrorCount.load(), 0u);
            QVERIFY2(s->maxAverageDeviation <= kAllowedAverageDeviation, qPrintable(s->name));
            // Every sample of the routed tone after the settle time: whole and continuous.
            QVERIFY2(s->tone.samples > 30 * 48000, qPrintable(s->name));
            QCOMPARE(s->lostTrack, 0);
            QVERIFY2(s->tone.longestZeroRun <= 1, qPrintable(s->name));
            QVERIFY2(s->tone.discontinuities == 0, qPrintable(s->name));
            QCOMPARE(s->output->readerResyncCount.load(), s->resyncsAtSettle);
            const double ratio = 1 + s->ppm * 1e-6;
            QVERIFY2(s->lowestRate >= ratio - kAllowedRateDeviation &&
                         s->highestRate <= ratio + kAllowedRateDeviation,
                     qPrintable(s->name));
        }
    }

    void toneWholeAtEveryBlockRatio_data()
    {
        QTest::addColumn<int>("capture");
        QTest::addColumn<int>("output");
        QTest::addColumn<double>("ppm");
        QTest::addColumn<double>("jitter"); // in output blocks
        QTest::addColumn<bool>("mirror");
        const int sizes[] = {32, 64, 256, 1024, 2048, 8192};
        for (int capture : sizes)
            for (int output : sizes)
                for (double ppm : {200.0, -200.0})
                    for (double jitter : {0.0, 1.0})
                        // Each pair once each way round between the devices.
                        QTest::addRow("%d -> %d, %+.0f ppm, late %.0f block%s", capture, output,
                                      ppm, jitter,
                                      (capture + output + int(ppm)) % 3 ? "" : ", mirror")
                            << capture << output << ppm << jitter
                            << bool((capture + output + int(ppm)) % 3 == 0);
    }

    /** A source captured in blocks of one size plays on a device whose blocks have another,
        as devices in separate driver groups of a server do; every device cycle may run late by
        up to one output block. Once the mixer has settled, every sample of the routed tone
        follows the one before: no gap, nothing skipped or repeated, no reader catching up
        with its writer. */
    void toneWholeAtEveryBlockRatio()
    {
        QFETCH(int, capture);
        QFETCH(int, output);
        QFETCH(double, ppm);
        QFETCH(double, jitter);
        QFETCH(bool, mirror);
        Setup setup;
        setup.mirror = mirror;
        (mirror ? setup.hardwareBlock : setup.virtualBlock) = uint32_t(capture);
        (mirror ? setup.virtualBlock : setup.hardwareBlock) = uint32_t(output);
        setup.wakeJitter = jitter * output / 48000;
        ServerChange run(ppm, setup);
        run.run(kRatioSettle + kRatioChecked, kRatioSettle);
        run.verifyWholeAndInTune(QStringLiteral("%1 -> %2").arg(capture).arg(output),
                                 kRatioChecked);
    }

    void toneRecoversWithinASecondOfLaterCycles_data()
    {
        QTest::addColumn<double>("ppm");
        QTest::addColumn<double>("late"); // seconds
        QTest::newRow("8 ms, 200 ppm") << 200.0 << 0.008;
        QTest::newRow("15 ms, -200 ppm") << -200.0 << 0.015;
        QTest::newRow("50 ms, 200 ppm") << 200.0 << 0.050;
    }

    /** For a few seconds the devices' cycles run later than an output block, as on a machine
        under load: readers may catch their writers then. A second after the cycles are on
        time again the routed tone is whole and in tune. */
    void toneRecoversWithinASecondOfLaterCycles()
    {
        QFETCH(double, ppm);
        QFETCH(double, late);
        ServerChange run(ppm, uint32_t(kBlock));
        run.run(4, 1e9);
        SimulatedAudioSystem &system = *run.s.rig.system;
        for (const auto &device : {run.s.rig.hardware, run.s.rig.virtualDevice})
            system.setWakeJitter(device->id(), late);
        const uint64_t resyncs = run.s.output->readerResyncCount.load();
        run.run(3, 1e9);
        qInfo("%llu resyncs while cycles ran up to %.0f ms late",
              (unsigned long long)(run.s.output->readerResyncCount.load() - resyncs), late * 1e3);
        for (const auto &device : {run.s.rig.hardware, run.s.rig.virtualDevice})
            system.setWakeJitter(device->id(), kWakeJitter);
        run.s.restartChecks();
        const double from = run.tick * kTick + 1;
        run.run(1 + kRatioChecked, from);
        run.verifyWholeAndInTune(QStringLiteral("after"), kRatioChecked);
    }

    void toneFollowsABlockSizeChange_data()
    {
        QTest::addColumn<double>("ppm");
        QTest::addColumn<int>("built");
        QTest::addColumn<int>("changed");
        QTest::newRow("256 -> 2048") << 0.0 << 256 << 2048;
        QTest::newRow("64 -> 1024") << 0.0 << 64 << 1024;
        QTest::newRow("2048 -> 256") << 0.0 << 2048 << 256;
        QTest::newRow("1024 -> 64") << 0.0 << 1024 << 64;
        // Blocks longer than the engine renders in one piece, read from a ring built for 32.
        QTest::newRow("32 -> 8192") << 0.0 << 32 << 8192;
        QTest::newRow("256 -> 2048, 200 ppm") << 200.0 << 256 << 2048;
        QTest::newRow("64 -> 1024, -200 ppm") << -200.0 << 64 << 1024;
    }

    /** Both devices change their block size while the mixer plays, as every device of a
        server's graph does when an application asks for another. A moment after the change
        the routed tone must be whole again (every sample following the one before, no gap,
        no fetch failed, no reader catching up with its writer) and in tune (the rate back at
        the clock ratio). */
    void toneFollowsABlockSizeChange()
    {
        QFETCH(double, ppm);
        QFETCH(int, built);
        QFETCH(int, changed);
        ServerChange run(ppm, uint32_t(built));
        run.runBefore();
        run.verifyWholeAndInTune(QStringLiteral("built at %1").arg(built));
        if (QTest::currentTestFailed())
            return;
        run.s.rig.system->setBufferFrames(run.s.rig.hardware->id(), uint32_t(changed));
        run.s.rig.system->setBufferFrames(run.s.rig.virtualDevice->id(), uint32_t(changed));
        run.runAfter();
        run.verifyWholeAndInTune(QStringLiteral("changed to %1").arg(changed));
    }

    void toneKeepsItsPlaceAcrossDroppedCycles_data()
    {
        QTest::addColumn<double>("ppm");
        QTest::addColumn<int>("block");
        QTest::addColumn<int>("dropped");
        QTest::newRow("256, 1 cycle") << 0.0 << 256 << 1;
        QTest::newRow("64, 4 cycles") << 0.0 << 64 << 4;
        QTest::newRow("2048, 1 cycle") << 0.0 << 2048 << 1;
        QTest::newRow("256, 2 cycles, 200 ppm") << 200.0 << 256 << 2;
    }

    /** The server drops some of the mixer's cycles now and then (a client that misses its
        deadline on a busy machine): the device plays silence for them while its clock, and
        the sources', go on. The readers skip what the dropped cycles would have played, so
        their distance, and the rate, stay where they were. */
    void toneKeepsItsPlaceAcrossDroppedCycles()
    {
        QFETCH(double, ppm);
        QFETCH(int, block);
        QFETCH(int, dropped);
        ServerChange run(ppm, uint32_t(block));
        run.runBefore();
        run.verifyWholeAndInTune(QStringLiteral("before"));
        if (QTest::currentTestFailed())
            return;
        // Meanwhile the rate stays in tune.
        const double ratio = 1 + ppm * 1e-6;
        double lowest = 2, highest = 0;
        for (int k = 0; k < 5; ++k) {
            run.s.rig.system->dropPlaybackCycles(run.s.rig.hardware->id(), dropped);
            run.runWatchingRate(10, lowest, highest);
        }
        const uint64_t resyncs = run.s.output->readerResyncCount.load();
        qInfo("while cycles were dropped: rate %.6f..%.6f", lowest, highest);
        QVERIFY(lowest >= ratio - kAllowedRateDeviation &&
                highest <= ratio + kAllowedRateDeviation);
        run.runAfter();
        run.verifyWholeAndInTune(QStringLiteral("after dropped cycles"));
        QCOMPARE(resyncs, run.s.resyncsAtSettle);
    }

    void toneFollowsATimelineThatStoodStill_data()
    {
        QTest::addColumn<bool>("writer"); // the source's capture side, or the mixer's playback
        QTest::addColumn<int>("block");
        QTest::addColumn<int>("blocks");
        QTest::newRow("writer, 1 block") << true << 256 << 1;
        QTest::newRow("writer, 3 blocks of 1024") << true << 1024 << 3;
        QTest::newRow("mixer, 1 block") << false << 256 << 1;
        QTest::newRow("mixer, 2 blocks of 64") << false << 64 << 2;
    }

    /** A stream's time stands still for a few blocks to fall back onto the server's clock (it
        started on a late read): its stamps then lag by as many blocks for good. The readers
        follow at once instead of taking it for a writer they lost: no resync, the rate stays
        in tune, and the tone is whole again a moment later. */
    void toneFollowsATimelineThatStoodStill()
    {
        QFETCH(bool, writer);
        QFETCH(int, block);
        QFETCH(int, blocks);
        ServerChange run(200, uint32_t(block));
        run.runBefore();
        run.verifyWholeAndInTune(QStringLiteral("before"));
        if (QTest::currentTestFailed())
            return;
        run.s.rig.system->standStill(
            writer ? run.s.rig.virtualDevice->id() : run.s.mixerDevice->id(), writer, blocks);
        const double ratio = run.s.clockRatio();
        double lowest = 2, highest = 0;
        run.runWatchingRate(10, lowest, highest);
        qInfo("after standing still: rate %.6f..%.6f", lowest, highest);
        QCOMPARE(run.s.output->readerResyncCount.load(), run.s.resyncsAtSettle);
        QVERIFY(lowest >= ratio - kAllowedRateDeviation &&
                highest <= ratio + kAllowedRateDeviation);
        run.runAfter();
        run.verifyWholeAndInTune(QStringLiteral("after standing still"));
    }

    void blockStampedLateAtStartIsNotAnchoredOn_data()
    {
        QTest::addColumn<int>("block");
        QTest::addColumn<int>("before"); // blocks stamped right before the late one
        QTest::addColumn<int>("cycles");
        QTest::newRow("64, first block two cycles late") << 64 << 0 << 2;
        QTest::newRow("256, second block two cycles late") << 256 << 1 << 2;
        QTest::newRow("1024, first block three cycles late") << 1024 << 0 << 3;
    }

    /** One of the mixer's first blocks carries a host time cycles later than its sample time
        says, as a stream's does when its driver has just started; the blocks before and after
        agree. A source anchored on that block would stand that far off its place for good, to
        be found and skipped a third of a second later. None is: no reader is found a step
        off, and the tone is whole and in tune. */
    void blockStampedLateAtStartIsNotAnchoredOn()
    {
        QFETCH(int, block);
        QFETCH(int, before);
        QFETCH(int, cycles);
        ServerChange run(200, uint32_t(block));
        if (before > 0)
            run.s.rig.system->advanceClocks(before * double(block) / 48000);
        run.s.rig.system->stampNextBlockLate(run.s.mixerDevice->id(), false, cycles);
        run.runBefore();
        const Output &output = *run.s.output;
        int steps = 0;
        for (uint64_t k = 0; k < output.resyncsLogged(); ++k)
            steps += output.resync(k).outcome == Output::ReadOutcome::StepFollowed;
        QCOMPARE(steps, 0);
        run.verifyWholeAndInTune(QStringLiteral("after a block stamped late"));
    }

    void toneGoesOnWhileItsWritersTimeTrails_data()
    {
        QTest::addColumn<int>("block");
        QTest::addColumn<int>("cycles"); // lost, and how far the writer's stamps trail
        QTest::addColumn<int>("spell");  // blocks its timeline takes to take the loss
        QTest::newRow("256, 6 cycles lost, taken 40 blocks later") << 256 << 6 << 40;
        QTest::newRow("64, 16 cycles lost, taken 100 blocks later") << 64 << 16 << 100;
        QTest::newRow("1024, 5 cycles lost, taken 16 blocks later") << 1024 << 5 << 16;
    }

    /** The writer's device loses cycles, and the writer's timeline, which cannot yet tell a
        loss from a late spell, stamps the blocks after them as if they followed the last one:
        its newest frames trail its clock by the cycles lost until it takes them. The reader
        does not stand at its place on that clock, past everything the ring holds, and play
        silence for the whole spell: it plays on from where the ring's frames end, so the
        silence is no longer than the cycles lost. Then it is back at its place, in tune, and
        no reader was resynced. */
    void toneGoesOnWhileItsWritersTimeTrails()
    {
        QFETCH(int, block);
        QFETCH(int, cycles);
        QFETCH(int, spell);
        ServerChange run(200, uint32_t(block));
        run.runBefore();
        run.verifyWholeAndInTune(QStringLiteral("before"));
        if (QTest::currentTestFailed())
            return;
        run.s.restartChecks();
        run.s.rig.system->trailClock(run.s.rig.virtualDevice->id(), true, cycles, spell);
        run.run(double(cycles + spell + 20) * block / 48000, 0);
        qInfo("while the writer's time trailed: longest run of zeros %lld",
              (long long)run.s.tone.longestZeroRun);
        QVERIFY2(run.s.tone.longestZeroRun <= int64_t(cycles + 1) * block,
                 qPrintable(QString::number(run.s.tone.longestZeroRun)));
        run.runAfter();
        run.verifyWholeAndInTune(QStringLiteral("after the writer's time trailed"));
    }

    void readerOffItsPlaceIsAnchoredAnew_data()
    {
        QTest::addColumn<double>("ppm");
        QTest::addColumn<int>("block");
        QTest::addColumn<double>("slip"); // frames the reader's offset moves
        // As a server does when a stream's first block after a quantum change is stamped a
        // cycle early: the source is anchored on that block, and its writer then jumps ahead.
        QTest::newRow("1024, a block behind") << 0.0 << 1024 << -960.0;
        QTest::newRow("256, a block behind, 200 ppm") << 200.0 << 256 << -256.0;
        QTest::newRow("256, half a block ahead, -200 ppm") << -200.0 << 256 << 128.0;
    }

    /** A reader that stands a block off its place is anchored anew at once, rather than the
        controller driving the rate to its limit for the many seconds it would take to work
        the distance off: the pitch never moves, and the tone is whole a moment later. */
    void readerOffItsPlaceIsAnchoredAnew()
    {
        QFETCH(double, ppm);
        QFETCH(int, block);
        QFETCH(double, slip);
        ServerChange run(ppm, uint32_t(block));
        run.runBefore();
        run.verifyWholeAndInTune(QStringLiteral("before"));
        if (QTest::currentTestFailed())
            return;
        std::atomic<double> &offset = run.s.output->sources[kSource].sampleOffset;
        offset.store(offset.load() + slip);
        const double ratio = 1 + ppm * 1e-6;
        double lowest = 2, highest = 0;
        run.runWatchingRate(10, lowest, highest);
        qInfo("after the slip: rate %.6f..%.6f", lowest, highest);
        QVERIFY(lowest >= ratio - kAllowedRateDeviation &&
                highest <= ratio + kAllowedRateDeviation);
        run.runAfter();
        run.verifyWholeAndInTune(QStringLiteral("after the slip"));
    }
};

QTEST_GUILESS_MAIN(OutputDriftTest)
#include "OutputDriftTest.moc"
