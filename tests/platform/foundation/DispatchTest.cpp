#include "platform/foundation/Dispatch.h"

#include "tests/support/SpawnedProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif

// Makes the test program the child of ourContainerRacesAreStillReported and
// aRaceBesideAPostIsReported.
constexpr char kRaceArgument[] = "--race";

/** A race of our own on a Qt container's storage, which Qt's allocator gave: `kind` is
    "write" (one thread writes the elements while another reads them) or "growth" (one thread
    grows the list, freeing its storage, while another reads through a pointer into it). */
int raceOnAList(const char *kind)
{
    const bool growth = std::strcmp(kind, "growth") == 0;
    QList<int> list(1000, 1);
    const int *data = list.constData();
    std::atomic<bool> done{false};
    std::thread other([&] {
        if (growth)
            for (int i = 0; i < 1000; ++i)
                list.append(i);
        else
            std::fill(list.begin(), list.end(), 2);
        done.store(true, std::memory_order_relaxed); // orders nothing for the sanitizer
    });
    while (!done.load(std::memory_order_relaxed))
        std::this_thread::yield();
    long long sum = 0;
    for (int i = 0; i < 1000; ++i)
        sum += data[i];
    other.join();
    return sum > 0 ? 0 : 1;
}

/** The read of raceBesideAPost, named so that its reports can be told from any other. */
[[gnu::noinline]] long long readBesideAPost(const std::vector<int> &values)
{
    return std::accumulate(values.begin(), values.end(), 0LL);
}

/** A thread writes a vector with no lock and posts work that reads it to an object of a
    worker thread; once the write is done, the main thread runs work it posted to itself and
    then reads the vector. Only the worker's run is ordered after the write: the main thread's
    read races it. `how` posts through postToThreadOf, or "invokeMethod" straight through Qt. */
int raceBesideAPost(const char *how, int &argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool throughQt = std::strcmp(how, "invokeMethod") == 0;
    const auto post = [throughQt](QObject *context, std::function<void()> work) {
        if (throughQt)
            QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
        else
            postToThreadOf(context, std::move(work));
    };
    QThread worker;
    QObject onWorker;
    onWorker.moveToThread(&worker);
    worker.start();
    std::vector<int> values;
    std::atomic<size_t> seenOnWorker{0};
    std::atomic<bool> written{false};
    std::thread writer([&] {
        values.assign(1000, 1);
        post(&onWorker, [&] { seenOnWorker.store(values.size(), std::memory_order_relaxed); });
        written.store(true, std::memory_order_relaxed); // orders nothing for the sanitizer
    });
    while (!written.load(std::memory_order_relaxed))
        std::this_thread::yield();
    bool ran = false;
    post(&app, [&] { ran = true; });
    while (!ran)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const long long sum = readBesideAPost(values);
    writer.join();
    while (seenOnWorker.load(std::memory_order_relaxed) == 0)
        std::this_thread::yield();
    worker.quit();
    worker.wait();
    return sum == 1000 && seenOnWorker == 1000 ? 0 : 1;
}

/** Runs this program as a child that races as `kind` says (raceOnAList, raceBesideAPost),
    under the suppressions the tests run with and the sanitizer's `options`. */
int runRace(const QString &kind, const QString &options, QByteArray *output)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TSAN_OPTIONS"),
                       options + QStringLiteral(" suppressions=" K7_TSAN_SUPPRESSIONS));
    SpawnedProcess::Options spawn;
    spawn.environment = environment.toStringList();
    spawn.mergeErrors = true;
    return SpawnedProcess::run(QCoreApplication::applicationFilePath(),
                               {QString::fromLatin1(kRaceArgument), kind}, output, 60000, spawn);
}

/** The sanitizer's reports in `output`, each from its heading to the next. */
QList<QByteArray> reportsIn(const QByteArray &output)
{
    static const QByteArray heading("WARNING: ThreadSanitizer:");
    QList<QByteArray> reports;
    for (qsizetype at = output.indexOf(heading); at >= 0;) {
        const qsizetype next = output.indexOf(heading, at + heading.size());
        reports.append(output.mid(at, next < 0 ? -1 : next - at));
        at = next;
    }
    return reports;
}

} // namespace

class DispatchTest : public QObject {
    Q_OBJECT
private slots:
    void delayedWorkRunsOnMainThreadAfterTheDelay()
    {
        QThread *ranOn = nullptr;
        QElapsedTimer clock;
        qint64 elapsed = -1;
        clock.start();
        std::unique_ptr<QThread> worker(QThread::create([&] {
            dispatchAfterMilliseconds(200, [&] {
                ranOn = QThread::currentThread();
                elapsed = clock.elapsed();
            });
        }));
        worker->start();
        worker->wait();
        QTRY_VERIFY_WITH_TIMEOUT(ranOn != nullptr, 5000);
        QCOMPARE(ranOn, QThread::currentThread());
        QVERIFY(elapsed >= 190);
    }

    void mainAsyncRunsInOrder()
    {
        QList<int> order;
        dispatchMainAsync([&] { order.append(1); });
        dispatchMainAsync([&] { order.append(2); });
        QVERIFY(isMainThread());
        QTRY_COMPARE(order, (QList<int>{1, 2}));
    }

    /** Several threads post while the main thread posts and runs what came: each thread's
        work runs on the main thread in the order it was posted. Under ThreadSanitizer this is
        what grows Qt's posted-event list from several threads at once. */
    void postsFromManyThreadsRunInTheirOrder()
    {
        constexpr int kThreads = 4, kPosts = 300;
        std::vector<QList<int>> ran(kThreads + 1);
        std::atomic<int> offMain{0};
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t)
            posters.emplace_back([&, t] {
                for (int i = 0; i < kPosts; ++i)
                    dispatchMainAsync([&, t, i] {
                        if (!isMainThread())
                            offMain.fetch_add(1, std::memory_order_relaxed);
                        ran[size_t(t)].append(i);
                    });
            });
        for (int i = 0; i < kPosts; ++i) {
            dispatchMainAsync([&, i] { ran[kThreads].append(i); });
            if (i % 50 == 0)
                QCoreApplication::processEvents();
        }
        for (std::thread &poster : posters)
            poster.join();
        QList<int> expected;
        for (int i = 0; i < kPosts; ++i)
            expected.append(i);
        for (const QList<int> &list : ran)
            QTRY_COMPARE(list, expected);
        QCOMPARE(offMain.load(), 0);
    }

    void workForAContextThatWentFirstNeverRuns()
    {
        bool ran = false;
        auto context = std::make_unique<QObject>();
        std::thread poster([&] { postToThreadOf(context.get(), [&] { ran = true; }); });
        poster.join();
        context.reset();
        QCoreApplication::processEvents();
        QVERIFY(!ran);
    }

    void ourContainerRacesAreStillReported_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("report");
        QTest::newRow("a write beside a read") << "write" << QByteArray("data race");
        QTest::newRow("a read of storage the list's growth freed")
            << "growth" << QByteArray("heap-use-after-free");
    }

    /** The suppressions the tests run with under ThreadSanitizer name no frame of Qt's
        allocator or containers, which our own containers go through too. */
    void ourContainerRacesAreStillReported()
    {
        if (!kThreadSanitizer)
            QSKIP("only a ThreadSanitizer build reports races");
        QFETCH(QString, kind);
        QFETCH(QByteArray, report);
        QByteArray output;
        const int exitCode = runRace(kind, QStringLiteral("halt_on_error=1"), &output);
        QVERIFY2(output.contains("WARNING: ThreadSanitizer: " + report), output.constData());
        QCOMPARE(exitCode, 66); // the sanitizer's own
    }

    void aRaceBesideAPostIsReported_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("through Qt alone") << "invokeMethod";
        QTest::newRow("through postToThreadOf") << "postToThreadOf";
    }

    /** A post orders what its thread did before it only before the post's own run: a thread
        that runs a post of its own and then reads what another thread wrote before posting
        elsewhere races that write, as it does when Qt alone posts. */
    void aRaceBesideAPostIsReported()
    {
        if (!kThreadSanitizer)
            QSKIP("only a ThreadSanitizer build reports races");
        QFETCH(QString, how);
        QByteArray output;
        // Not halted at the first report: Qt's own steps can race in the sanitizer's eyes first.
        const int exitCode = runRace(how, QStringLiteral("halt_on_error=0"), &output);
        const QList<QByteArray> reports = reportsIn(output);
        QVERIFY2(std::any_of(reports.begin(), reports.end(),
                             [](const QByteArray &report) {
                                 return report.startsWith("WARNING: ThreadSanitizer: data race") &&
                                        report.contains("readBesideAPost");
                             }),
                 output.constData());
        QCOMPARE(exitCode, 66); // the sanitizer's own
    }
};

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], kRaceArgument) == 0)
        return std::strcmp(argv[2], "write") == 0 || std::strcmp(argv[2], "growth") == 0
                   ? raceOnAList(argv[2])
                   : raceBesideAPost(argv[2], argc, argv);
    QCoreApplication app(argc, argv);
    DispatchTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "DispatchTest.moc"
