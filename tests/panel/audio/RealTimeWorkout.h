#pragma once

#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"
#include "panel/audio/ZYLAudioHelper.h"
#include "tests/support/realtime/AudioThreadWatch.h"
#include "tests/support/realtime/SyscallTrace.h"

#include <QTest>

#include <functional>
#include <vector>

/** Drives the routing engine as a user of the panel would while its audio threads are
    watched: every source routed, every mixer started, routes added and removed, mutes and
    crosspoint gains changed and every meter read, so that every part of the audio path runs
    (capture into the rings, the varispeeds pulling from them, the mixers, the meters, the
    anchoring of a source that is routed anew). Main thread. */
namespace RealTimeWorkout {

/** Adds a notification that marks the audio thread to every capture engine and mixer. */
inline void markUnits(const ZYLAudioHelper &helper)
{
    for (const auto &e : helper.inputUnits)
        e->engine->inputNode().addRenderNotify(&AudioThreadWatch::markingNotify, nullptr);
    for (const auto &o : helper.outputUnits)
        if (o->mixerUnit)
            o->mixerUnit->addRenderNotify(&AudioThreadWatch::markingNotify, nullptr);
}

/** Source s into destination s mod 12, so that every source and every destination is used
    and both groups reach both devices. */
inline void routeEverySource(ZYLAudioHelper &helper)
{
    for (int s = 0; s < Output::kSourceCount; ++s)
        helper.setChannelMap(s, s % int(helper.outputUnits.size()), true);
}

/** The sum of every meter: the panels read them on their timers. */
inline double readMeters(const ZYLAudioHelper &helper)
{
    double sum = 0;
    for (const auto &e : helper.inputUnits)
        sum += e->volumeIntensity.load(std::memory_order_relaxed);
    for (const auto &o : helper.outputUnits)
        sum += o->volumeIntensity.load(std::memory_order_relaxed);
    return sum;
}

/** Rounds of changes, `stepMs` apart; the routing of routeEverySource holds again after. */
inline void exercise(ZYLAudioHelper &helper, int rounds, int stepMs)
{
    const int outputs = int(helper.outputUnits.size());
    for (int round = 0; round < rounds; ++round) {
        const int extra = (round * 5 + 3) % Output::kSourceCount;
        const int target = round % outputs;
        // A second source into a mixer, then a source moved away and back: both anchor anew.
        helper.setChannelMap(extra, target, true);
        readMeters(helper);
        QTest::qWait(stepMs);
        helper.setChannelMap(target, target, false);
        helper.outputUnits[size_t(target)]->isMute = true;
        if (AudioUnitParameterTarget *mixer = ZYLAudioHelper::mixerUnitForOutput(target))
            mixer->setParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global,
                                uint32_t(extra) << 16, 0.5f);
        readMeters(helper);
        QTest::qWait(stepMs);
        helper.outputUnits[size_t(target)]->isMute = false;
        helper.setChannelMap(target, target, true);
        if (extra % outputs != target)
            helper.setChannelMap(extra, target, false);
        readMeters(helper);
        QTest::qWait(stepMs);
    }
}

/** Traces `threads` and counts what they call while `run` runs, prints what each called and
    fails the test when they allocated or locked, made a system call that `allowed` does not
    hold, or when an audio callback ran on a thread outside `threads`. */
inline void verifyAudioThreadsWhile(const std::vector<pid_t> &threads, const QStringList &allowed,
                                    const std::function<void()> &run)
{
    SyscallTrace trace;
    QString error;
    QVERIFY2(trace.start(threads, &error), qPrintable(error));
    AudioThreadWatch::openWindow();
    run();
    AudioThreadWatch::closeWindow();
    QVERIFY2(trace.stop(&error), qPrintable(error));
    if (QTest::currentTestFailed())
        return;

    for (const QString &line : trace.summary())
        qInfo("%s", qPrintable(line));
    QStringList calls;
    for (const auto &[name, count] : AudioThreadWatch::calls())
        calls << QStringLiteral("%1 x%2").arg(name).arg(count);
    qInfo("C library calls on the audio threads: %s",
          calls.isEmpty() ? "none" : qPrintable(calls.join(QStringLiteral(", "))));

    QStringList faults = trace.callsOutside(allowed);
    if (!calls.isEmpty())
        faults.prepend(QStringLiteral("the audio threads called ") +
                       calls.join(QStringLiteral(", ")));
    if (!AudioThreadWatch::threadsMarkedLate().empty())
        faults.prepend(QStringLiteral("an audio callback ran on a thread that was not traced"));
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    // The trace was live: every thread was seen waking up.
    for (pid_t tid : threads)
        QVERIFY2(!trace.calls().at(tid).empty(), qPrintable(trace.summary().join('\n')));
}

} // namespace RealTimeWorkout
