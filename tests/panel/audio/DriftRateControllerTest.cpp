/*
 * Checks the control loop that holds a reader at a set distance behind a writer by small rate
 * changes, and a timer queue for periodic work. In the controller tests the caller passes the rate
 * and integral in and carries the returned ones to the next step, while the controller itself
 * keeps the recent distances and the last error, so one instance has to serve a whole sequence.
 * The timer tests use real threads and clocks, so they poll with a timeout or allow a margin
 * around the expected count.
 */
#include "panel/audio/DriftRateController.h"
#include "panel/audio/DriftTimerQueue.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace std::chrono_literals;

class DriftRateControllerTest : public QObject {
    Q_OBJECT

private slots:
    void firstStepsAtADistanceAboveTheSafetyOffset()
    {
        // Safety 1024, steady distance 1126.4: the first step adds P and D, later ones P.
        DriftRateController c;
        DriftRateController::Step s = c.step(1126.4, 1024, 0, 1.0f, 0.998f, 1.002f);
        QVERIFY(s.applied);
        // The error is the excess over the safety offset relative to the average distance: 102.4 /
        // 1126.4. P is 0.0001 of it, D is 0.005 of its change from the initial 0, and the rate
        // becomes 1 + P + D.
        QVERIFY(qAbs(s.error - 0.0909090909) < 1e-9);
        QVERIFY(qAbs(s.p - 0.00000909090909) < 1e-12);
        QVERIFY(qAbs(s.d - 0.000454545454) < 1e-12);
        QVERIFY(qAbs(s.rate - 1.00046364f) < 2e-7f);
        QVERIFY(qAbs(s.integral - 0.00909090909) < 1e-10);
        float rate = s.rate;
        double integral = s.integral;
        for (int tick = 2; tick <= 5; ++tick) {
            s = c.step(1126.4, 1024, integral, rate, 0.998f, 1.002f);
            // The error has not changed since the last step, so only P is left to move the rate.
            QVERIFY(qAbs(s.d) < 1e-15);
            QVERIFY(qAbs(double(s.rate - rate) - 0.00000909090909) < 2e-7);
            rate = s.rate;
            integral = s.integral;
        }
        QVERIFY(qAbs(integral - 5 * 0.00909090909) < 1e-9);
    }

    void steadyDistanceHeldUntilTheLimit_data()
    {
        QTest::addColumn<double>("distance");
        QTest::addColumn<float>("initial");
        QTest::addColumn<float>("expected");
        QTest::addColumn<int>("ticks");
        // 4.64e-4 on the first tick, then 9.09e-6 per tick: about 170 ticks to the upper
        // limit.
        QTest::newRow("at the safety offset nothing moves") << 1024.0 << 1.0f << 1.0f << 300;
        QTest::newRow("above: rises to the upper limit") << 1126.4 << 1.0f << 1.002f << 300;
        QTest::newRow("above: not yet at the limit after 100 ticks")
            << 1126.4 << 1.0f << float(1.0 + 0.000463636 + 99 * 0.00000909090909) << 100;
        // An error of (512 - 1024) / 512 = -1 gives P + D = -0.0051 at once, more than the 0.002
        // allowed, so the limit is reached on the first tick already.
        QTest::newRow("below: falls to the lower limit") << 512.0 << 1.0f << 0.998f << 300;
        QTest::newRow("virtual group held in its own range")
            << 4096.0 << 0.99998f << 0.99998f * 1.002f << 300;
    }

    void steadyDistanceHeldUntilTheLimit()
    {
        QFETCH(double, distance);
        QFETCH(float, initial);
        QFETCH(float, expected);
        QFETCH(int, ticks);
        // The limits stay fixed around the initial rate; taking them from the current rate would
        // let the range drift along with it.
        const DriftRateController::Rates limits = {initial, initial * 0.998f, initial * 1.002f};
        DriftRateController c;
        float rate = initial;
        double integral = 0;
        for (int t = 0; t < ticks; ++t) {
            const DriftRateController::Step s =
                c.step(distance, 1024, integral, rate, limits.lowest, limits.highest);
            QVERIFY(s.applied);
            QVERIFY(s.rate >= limits.lowest && s.rate <= limits.highest);
            rate = s.rate;
            integral = s.integral;
        }
        // 32-bit float sums: each tick rounds to about 1e-7.
        QVERIFY2(qAbs(rate - expected) < 1e-5f, qPrintable(QString::number(rate, 'g', 9)));
    }

    void rateNeverLeavesItsRange_data()
    {
        QTest::addColumn<double>("distance");
        QTest::addColumn<double>("safety");
        QTest::addColumn<float>("rate");
        QTest::newRow("huge distance") << 1e12 << 1024.0 << 1.0f;
        QTest::newRow("tiny positive distance") << 1e-9 << 1024.0 << 1.0f;
        // At the safety offset the error is 0, so nothing but the clamp can bring 1.5 down to the
        // range.
        QTest::newRow("starting above the range") << 1024.0 << 1024.0 << 1.5f;
        QTest::newRow("starting below the range") << 1024.0 << 1024.0 << 0.5f;
    }

    void rateNeverLeavesItsRange()
    {
        QFETCH(double, distance);
        QFETCH(double, safety);
        QFETCH(float, rate);
        for (float initial : {1.0f, 0.99998f, 1.00002f}) {
            const float lowest = initial * 0.998f, highest = initial * 1.002f;
            DriftRateController c;
            const DriftRateController::Step s = c.step(distance, safety, 0, rate, lowest, highest);
            QVERIFY(s.applied);
            QVERIFY(s.rate >= lowest && s.rate <= highest);
        }
    }

    void averageUsesWhatTheHistoryHolds()
    {
        DriftRateController c;
        double integral = 0;
        for (int n = 1; n <= 15; ++n) {
            const DriftRateController::Step s = c.step(100.0 * n, 100, integral, 1.0f, 0.9f, 1.1f);
            const int held = std::min(n, 10);
            // Newest first: n, n-1, ... n-held+1 (x100).
            const double expected = 100.0 * (n + (n - held + 1)) / 2.0;
            QCOMPARE(c.historySize(), held);
            QVERIFY(qAbs(s.average - expected) < 1e-9);
            QCOMPARE(c.history(0), 100.0 * n);
            QCOMPARE(c.history(held - 1), 100.0 * (n - held + 1));
            integral = s.integral;
        }
    }

    void integralIsAccumulatedButDoesNotMoveTheRate()
    {
        DriftRateController a, b;
        const DriftRateController::Step sa = a.step(2048, 1024, 0, 1.0f, 0.9f, 1.1f);
        const DriftRateController::Step sb = b.step(2048, 1024, 1e6, 1.0f, 0.9f, 1.1f);
        // The two steps differ only in the integral passed in, so equal rates show that it has no
        // part in the rate.
        QCOMPARE(sa.rate, sb.rate);
        // The step adds the error times 0.1, here 0.05. QCOMPARE lets doubles of this size differ
        // by about 1e-6, so the small addition is still seen.
        QCOMPARE(sb.integral, 1e6 + 0.5 * 0.1);
    }

    void averageAtOrBelowZeroLeavesRateAndStateAlone_data()
    {
        QTest::addColumn<QList<double>>("distances");
        QTest::newRow("zero") << QList<double>{0};
        // The reader ahead of the writer: stepping would raise the rate and widen the gap.
        QTest::newRow("negative") << QList<double>{-5000};
        // (1024 + 1024 - 22000) / 3 is about -6651. The first two steps sit at the safety offset
        // with an error of 0, so the previous error is still 0 when the last step is refused.
        QTest::newRow("a history that averages below zero") << QList<double>{1024, 1024, -22000};
    }

    void averageAtOrBelowZeroLeavesRateAndStateAlone()
    {
        QFETCH(QList<double>, distances);
        DriftRateController c;
        DriftRateController::Step s;
        for (double d : distances)
            s = c.step(d, 1024, 0.25, 1.0f, 0.998f, 1.002f);
        QVERIFY(!s.applied);
        QCOMPARE(c.prevError(), 0.0);
        // A refused step still puts its distance into the history, so it goes on weighing on the
        // average until reset() or until newer distances push it out.
        QCOMPARE(c.historySize(), int(distances.size()));

        // Once anchored anew the controller starts from an empty history and goes on
        // normally (no infinite error stuck in the state).
        c.reset();
        QCOMPARE(c.historySize(), 0);
        s = c.step(2048, 1024, 0.25, 1.0f, 0.998f, 1.002f);
        QVERIFY(s.applied);
        QVERIFY(std::isfinite(s.error) && std::isfinite(s.integral));
        QCOMPARE(s.average, 2048.0);
        QVERIFY(s.rate > 1.0f);
    }

    void groupRates_data()
    {
        QTest::addColumn<double>("source");
        QTest::addColumn<double>("output");
        QTest::addColumn<float>("initial");
        QTest::addColumn<float>("lowest");
        QTest::addColumn<float>("highest");
        QTest::newRow("same clock") << 48000.0 << 48000.0 << 1.0f << 0.998f << 1.002f;
        QTest::newRow("output 48000.96") << 48000.0 << 48000.96 << 0.99998f << 0.99798f << 1.00198f;
        QTest::newRow("source 48000.96") << 48000.96 << 48000.0 << 1.00002f << 0.99802f << 1.00202f;
        // The initial rate is source / output: 44100 / 48000 = 0.91875, and the limits lie 0.2
        // percent either side of it.
        QTest::newRow("44100 into 48000")
            << 44100.0 << 48000.0 << 0.91875f << 0.9169125f << 0.9205875f;
    }

    void groupRates()
    {
        QFETCH(double, source);
        QFETCH(double, output);
        QFETCH(float, initial);
        QFETCH(float, lowest);
        QFETCH(float, highest);
        const DriftRateController::Rates r = DriftRateController::ratesFor(source, output);
        QVERIFY(qAbs(r.initial - initial) < 1e-6f);
        QVERIFY(qAbs(r.lowest - lowest) < 1e-6f);
        QVERIFY(qAbs(r.highest - highest) < 1e-6f);
        QCOMPARE(r.lowest, r.initial * 0.998f);
        QCOMPARE(r.highest, r.initial * 1.002f);
    }

    void timerTicksAtOnceThenEveryPeriodUntilCancelled()
    {
        DriftTimerQueue queue;
        std::atomic<int> ticks{0};
        const auto t0 = std::chrono::steady_clock::now();
        std::atomic<int64_t> firstTickMs{-1};
        auto timer = queue.schedule(100ms, [&] {
            if (ticks.fetch_add(1) == 0)
                firstTickMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - t0)
                                  .count();
        });
        QTRY_VERIFY_WITH_TIMEOUT(ticks.load() >= 1, 1000);
        QVERIFY(firstTickMs.load() < 90); // the first tick does not wait a period
        std::this_thread::sleep_for(1000ms);
        const int n = ticks.load();
        // The first tick and about ten periods make 11; the margin allows for late wakeups.
        QVERIFY2(n >= 8 && n <= 13, qPrintable(QString::number(n)));
        timer->cancel();
        // A tick already running when cancel() is called gets time to finish before the count is
        // read.
        std::this_thread::sleep_for(50ms);
        const int after = ticks.load();
        std::this_thread::sleep_for(300ms);
        QCOMPARE(ticks.load(), after);
        QTRY_COMPARE(queue.activeTimerCount(), 0);
    }

    void timerCancelledFromItsOwnHandler()
    {
        DriftTimerQueue queue;
        std::atomic<int> ticks{0};
        std::shared_ptr<DriftTimerQueue::Timer> timer;
        std::atomic<bool> ready{false};
        std::shared_ptr<DriftTimerQueue::Timer> *slot = &timer;
        timer = queue.schedule(10ms, [&, slot] {
            // The first tick may run before schedule() has returned and timer is assigned, so the
            // handler waits for ready, which is set after the assignment.
            while (!ready.load())
                std::this_thread::yield();
            if (ticks.fetch_add(1) == 2)
                (*slot)->cancel();
        });
        ready = true;
        std::this_thread::sleep_for(200ms);
        QCOMPARE(ticks.load(), 3);
    }

    void handlerIsNotCopiedPerTick()
    {
        // Copying a std::function per tick copies what it holds (and allocates when that
        // does not fit inside it).
        struct Counting {
            std::shared_ptr<std::atomic<int>> copies = std::make_shared<std::atomic<int>>(0);
            std::shared_ptr<std::atomic<int>> ticks = std::make_shared<std::atomic<int>>(0);
            char payload[64] = {};
            Counting() = default;
            // The counters are shared by all copies, so a copy made inside the queue is counted
            // here too; moves are not counted.
            Counting(const Counting &o) : copies(o.copies), ticks(o.ticks) { ++*copies; }
            Counting(Counting &&) = default;
            void operator()() const { ++*ticks; }
        };
        DriftTimerQueue queue;
        Counting handler;
        // Taken before the move below, which leaves the handler's own pointers empty.
        auto copies = handler.copies, ticks = handler.ticks;
        auto timer = queue.schedule(5ms, std::move(handler));
        QTRY_VERIFY(ticks->load() >= 2);
        // Copies made while scheduling are allowed; from here on, about ten more ticks must add
        // none.
        const int before = copies->load();
        QTRY_VERIFY(ticks->load() >= 12);
        QCOMPARE(copies->load(), before);
        timer->cancel();
    }

    void schedulingWhileTheWorkerWaits()
    {
        // The worker waits for the next deadline while other threads add timers, which
        // grows its list of entries under it.
        DriftTimerQueue queue;
        std::atomic<int> ticks{0};
        auto slow = queue.schedule(200ms, [&] { ++ticks; });
        // After this first tick the worker has up to 200 ms to wait, and the other thread starts
        // adding its timers in that time.
        QTRY_COMPARE(ticks.load(), 1);
        std::vector<std::shared_ptr<DriftTimerQueue::Timer>> timers;
        std::thread other([&] {
            for (int i = 0; i < 200; ++i)
                timers.push_back(queue.schedule(1000ms, [&] { ++ticks; }));
        });
        other.join();
        // One tick of slow and a first tick from each of the 200 timers make 201, so 202 also
        // needs a later periodic tick.
        QTRY_VERIFY_WITH_TIMEOUT(ticks.load() >= 202, 2000);
        slow->cancel();
        for (auto &t : timers)
            t->cancel();
        QTRY_COMPARE(queue.activeTimerCount(), 0);
    }

    void cancelAndWaitOutlastsATickUnderWay()
    {
        DriftTimerQueue queue;
        std::atomic<bool> inside{false};
        std::atomic<int> ticks{0};
        auto timer = queue.schedule(10ms, [&] {
            inside = true;
            // Long enough that cancelAndWait() is likely to be called in the middle of a tick.
            std::this_thread::sleep_for(50ms);
            ++ticks;
            inside = false;
        });
        QTRY_VERIFY(inside.load());
        timer->cancelAndWait();
        // The handler clears inside as its last act, so false here means that the tick ran to its
        // end.
        QVERIFY(!inside.load());
        const int after = ticks.load();
        std::this_thread::sleep_for(100ms);
        QCOMPARE(ticks.load(), after);

        // From its own handler it only cancels (waiting there would never end).
        std::shared_ptr<DriftTimerQueue::Timer> self;
        std::atomic<int> selfTicks{0};
        std::atomic<bool> ready{false};
        self = queue.schedule(5ms, [&] {
            while (!ready.load())
                std::this_thread::yield();
            ++selfTicks;
            self->cancelAndWait();
        });
        ready = true;
        std::this_thread::sleep_for(100ms);
        // The pause leaves room for about 20 periods, so a count of 1 shows that the cancel took
        // effect within the first tick.
        QCOMPARE(selfTicks.load(), 1);
    }
};

QTEST_GUILESS_MAIN(DriftRateControllerTest)
#include "DriftRateControllerTest.moc"
