#include "panel/audio/Output.h"

#include "SimulatedRig.h"

#include <QTest>

#include <chrono>
#include <thread>

namespace {

// Simulated seconds per wall second. Faster clocks make the simulation's thread scheduling
// show in the measurements; at 2 the distances match a real-time run.
constexpr double kTimeScale = 2;
constexpr double kSimulatedSeconds = 62;
constexpr double kSettleSeconds = 30;
constexpr int kSource = 9; // virtual-device input channel 3
constexpr double kBlock = 256;
// The controller's fixed gains let its ten-value average swing by up to about one block
// (80..235 frames over many runs); two blocks is the bound it holds every time, and still
// far from the ring's edges.
constexpr double kAllowedAverageDeviation = 2 * kBlock;

/** A mixer on the interface playing a virtual-device source whose clock runs `ppm` off. */
struct Scenario {
    QString name;
    double ppm;
    SimulatedRig rig;
    std::vector<std::shared_ptr<Engine>> engines;
    std::shared_ptr<Output> output;
    std::vector<double> history;
    double maxAverageDeviation = 0; // of the controller's ten-value average
    double maxDeviation = 0;        // of single measurements
    float lowestRate = 2, highestRate = 0;

    Scenario(double ppm, bool compensatedStart)
        : name(QStringLiteral("%1 ppm%2")
                   .arg(ppm, 0, 'f', 0)
                   .arg(compensatedStart ? "" : ", controller alone")),
          ppm(ppm), rig(kTimeScale, 48000 * (1 + ppm * 1e-6)), engines(rig.makeEngines())
    {
        rig.system->setInputSignal(rig.virtualDevice->id(), 3,
                                   SimulatedAudioSystem::sine(1000, 0.5f));
        // The rig has just named its devices in the shared state, where the mixer reads them.
        output = Output::init(rig.hardware, engines, 1);
        if (!compensatedStart) {
            // As if the devices reported their nominal rates: the controller alone must find
            // the drift.
            for (int i = 6; i < Output::kSourceCount; ++i)
                output->varispeed[size_t(i)]->setRate(1.0f);
            output->initialNullVarispeedRate = 1.0f;
            output->lowestNullVarispeedRate = 0.998f;
            output->highestNullVarispeedRate = 1.002f;
        }
        // Ten ticks per simulated second, as on a real clock.
        output->computeVarispeedCyclesPerSecond = int(10 * kTimeScale);
        output->isStart = true;
        output->enableArray.set(kSource, true);
        output->startEngine();
    }

    double seconds(int64_t t0) const
    {
        return double(rig.system->sampleTime(rig.hardware->id()) - t0) / 48000;
    }

    void measure(bool settled)
    {
        const double safety = output->safetyNullOffset.load();
        const double distance = engines[kSource]->lastSampleTime.load() -
                                (output->lastSampleTime[kSource].load() +
                                 output->sampleOffset[kSource].load() - safety);
        history.insert(history.begin(), distance);
        if (history.size() > 10)
            history.pop_back();
        if (!settled)
            return;
        double sum = 0;
        for (double d : history)
            sum += d;
        const float rate = output->varispeed[kSource]->rate();
        maxAverageDeviation =
            std::max(maxAverageDeviation, qAbs(sum / double(history.size()) - safety));
        maxDeviation = std::max(maxDeviation, qAbs(distance - safety));
        lowestRate = std::min(lowestRate, rate);
        highestRate = std::max(highestRate, rate);
    }
};

} // namespace

/** The virtual device's clock runs 200 ppm fast or slow against the interface's; a mixer on
    the interface plays a virtual-device source for a minute of simulated time. The distance
    the drift controller measures must stay near the safety offset once it has settled, and
    no fetch may fail. The scenarios run side by side. */
class OutputDriftTest : public QObject {
    Q_OBJECT

private slots:
    void distanceHeldAgainstDrift()
    {
        std::vector<std::unique_ptr<Scenario>> scenarios;
        for (bool compensated : {true, false})
            for (double ppm : {200.0, -200.0})
                scenarios.push_back(std::make_unique<Scenario>(ppm, compensated));
        for (const auto &s : scenarios)
            QTRY_VERIFY_WITH_TIMEOUT(s->output->lastSampleTime[kSource].load() >= 0, 3000);

        const int64_t t0 = scenarios[0]->rig.system->sampleTime(scenarios[0]->rig.hardware->id());
        const auto period = std::chrono::duration<double>(0.1 / kTimeScale);
        for (double t = 0; t <= kSimulatedSeconds; t = scenarios[0]->seconds(t0)) {
            std::this_thread::sleep_for(period);
            for (const auto &s : scenarios)
                s->measure(t >= kSettleSeconds);
        }
        for (const auto &s : scenarios) {
            qInfo("%s, %.0f..%.0f s: average off by at most %.1f frames, single measurements "
                  "by %.1f; rate %.6f..%.6f (clock ratio %.6f); %llu fetch errors",
                  qPrintable(s->name), kSettleSeconds, kSimulatedSeconds, s->maxAverageDeviation,
                  s->maxDeviation, double(s->lowestRate), double(s->highestRate), 1 + s->ppm * 1e-6,
                  (unsigned long long)s->output->fetchErrorCount.load());
        }
        for (const auto &s : scenarios) {
            QCOMPARE(s->output->fetchErrorCount.load(), 0u);
            QVERIFY2(s->maxAverageDeviation <= kAllowedAverageDeviation, qPrintable(s->name));
        }
    }
};

QTEST_GUILESS_MAIN(OutputDriftTest)
#include "OutputDriftTest.moc"
