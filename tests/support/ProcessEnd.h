#pragma once

#include <QProcess>
#include <QTest>

// QProcess::waitForFinished() answers false for a process whose end an event loop (a QTRY_...,
// a qWait) has already taken, so a test that ran one in between must not read false as "still
// running". These checks take the state QProcess has already seen into account.

/** Waits up to `ms` for `process` to end; true when it has ended, now or before. */
inline bool waitForEnd(QProcess &process, int ms)
{
    if (process.state() == QProcess::NotRunning)
        return process.error() != QProcess::FailedToStart;
    return process.waitForFinished(ms);
}

/** Checks that `process` ends within `ms`, normally and with status 0. */
inline void verifyCleanEnd(QProcess &process, int ms)
{
    QVERIFY2(waitForEnd(process, ms), qPrintable(process.program() + ": still running"));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

/** True when `process` still runs after `ms`, with the event loop running meanwhile. */
inline bool stillRunningAfter(QProcess &process, int ms)
{
    QTest::qWait(ms);
    return process.state() == QProcess::Running;
}
