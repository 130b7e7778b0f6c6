// Runs under with-pipewire.sh, whose server loads the profiler module. Our capture stream on the
// virtual device misses cycles on purpose; what the profiler reader counts for its node must be
// what pw-profiler, reading the same server on its own, logs over the node's whole life.
#include "tests/support/SpawnedProcess.h"
#include "tests/support/pipewire/TestServerDevices.h"

#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "tests/support/pipewire/PipeWireOwnStreams.h"
#include "tests/support/pipewire/PipeWireProfiler.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace TestServerDevices;

/** Takes captured blocks and, while told to, holds the stream's callback now and then for
    longer than a cycle: the server finishes those cycles without our node. */
class SlowClient : public AudioCaptureClient {
public:
    std::atomic<bool> stall{false};

    void capturedBlock(const AudioTimeStamp &, uint32_t, AudioBufferList &) override
    {
        const uint64_t n = m_blocks.fetch_add(1, std::memory_order_relaxed);
        if (stall.load(std::memory_order_relaxed) && n % 40 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }

    uint64_t blocks() const { return m_blocks.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> m_blocks{0};
};

/** What pw-profiler logged about follower `node`: the cycles it was listed in, and the ones it
    had not finished. A row per cycle of the driver pw-profiler follows; eight columns per
    follower after the driver's four: id, four times, busy, state, and 0. A follower in the
    graph that the driver never woke is logged as blanks, from its first row on. */
struct Logged {
    uint64_t cycles = 0;
    uint64_t notFinished = 0;
};

Logged loggedFor(const QByteArray &log, uint32_t node)
{
    constexpr int kDriverColumns = 4, kFollowerColumns = 8, kStateColumn = 6;
    Logged logged;
    int follower = -1;
    uint64_t blanksSinceListed = 0;
    for (const QByteArray &line : log.split('\n')) {
        const QList<QByteArray> cols = line.split('\t');
        if (follower < 0) {
            for (int f = 0; kDriverColumns + (f + 1) * kFollowerColumns <= cols.size(); ++f)
                if (cols[kDriverColumns + f * kFollowerColumns].trimmed() ==
                    QByteArray::number(node))
                    follower = f;
            if (follower < 0)
                continue;
        }
        const int at = kDriverColumns + follower * kFollowerColumns;
        if (at + kFollowerColumns > cols.size())
            continue;
        const QByteArray state = cols[at + kStateColumn].trimmed();
        if (state.isEmpty()) {
            // Counted once the follower shows up again: after its last row it left the graph.
            ++blanksSinceListed;
            continue;
        }
        logged.cycles += blanksSinceListed + 1;
        logged.notFinished += blanksSinceListed + (state != "3" ? 1 : 0);
        blanksSinceListed = 0;
    }
    return logged;
}

} // namespace

class PipeWireProfilerTest : public QObject {
    Q_OBJECT

private slots:
    void countsWhatTheServerReportsForOurNode()
    {
        // Both readers listen before our node exists and until it is gone: the server sends
        // its reports in batches of many cycles, so two readers agree only over a node's whole
        // life.
        QString error;
        auto profiler = PipeWireProfiler::connect(&error);
        QVERIFY2(profiler, qPrintable(error));
        QTemporaryDir dir;
        SpawnedProcess::Options options;
        options.mergeErrors = true;
        // It writes its plot scripts into its working folder, and says what it does only as
        // its output is flushed.
        auto independent = SpawnedProcess::start(
            QStringLiteral("sh"),
            {QStringLiteral("-c"), QStringLiteral("cd \"$0\" && exec stdbuf -oL -eL pw-profiler"),
             dir.path()},
            options);
        QVERIFY(independent);
        QTRY_VERIFY2_WITH_TIMEOUT(independent->output().contains("Attaching to Profiler"),
                                  independent->output().constData(), 5000);
        QTest::qWait(200); // its request to listen reaches the server

        // Declared first, so that the system (and its streams) goes before it.
        SlowClient client;
        auto system = PipeWireAudioSystem::connect(&error);
        QVERIFY2(system, qPrintable(error));
        const AudioObjectID virt = deviceWithUID(*system, kVirtualUID);
        AudioSystem::IOID capture = 0;
        QCOMPARE(system->startCapture(virt, {0}, &client, capture), noErr);
        QTRY_VERIFY_WITH_TIMEOUT(client.blocks() > 20, 5000);
        const std::vector<uint32_t> nodes =
            PipeWireOwnStreams::nodeIds(*system, virt, AudioDeviceScope::Input);
        QCOMPARE(nodes.size(), size_t(1));
        const uint32_t node = nodes.front();
        QVERIFY(PipeWireOwnStreams::nodeIds(*system, virt, AudioDeviceScope::Output).empty());
        client.stall = true;
        QTest::qWait(3000);
        client.stall = false;
        // Our node goes; what the server reported of it reaches both readers.
        system.reset();
        QTest::qWait(500);
        QVERIFY(profiler->sync());
        QVERIFY(independent->terminate());
        const PipeWireProfiler::NodeCounts ours = profiler->node(node);

        QFile file(dir.filePath(QStringLiteral("profiler.log")));
        QVERIFY2(file.open(QIODevice::ReadOnly), independent->output().constData());
        const Logged logged = loggedFor(file.readAll(), node);
        const QByteArray what =
            QStringLiteral("ours: %1 of %2 cycles not finished; pw-profiler's: %3 of %4; %5 "
                           "reports lost")
                .arg(ours.notFinished)
                .arg(ours.cycles)
                .arg(logged.notFinished)
                .arg(logged.cycles)
                .arg(profiler->lostReports())
                .toUtf8();
        qInfo("%s", what.constData());
        // About 15 stalls of three or four cycles each.
        QVERIFY2(ours.notFinished >= 20, what.constData());
        // pw-profiler shows a node the driver did not wake as blanks, which after its last row
        // are not told from its absence.
        QVERIFY2(logged.cycles <= ours.cycles && logged.cycles + 2 >= ours.cycles,
                 what.constData());
        QVERIFY2(logged.notFinished <= ours.notFinished &&
                     logged.notFinished + (ours.cycles - logged.cycles) >= ours.notFinished,
                 what.constData());
    }
};

QTEST_GUILESS_MAIN(PipeWireProfilerTest)
#include "PipeWireProfilerTest.moc"
