// The client's loop lock and configuration, without a server: the loop thread runs without
// one. Cases that must abort run in a child process.
#include "platform/audio/pipewire/PipeWireClient.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <pipewire/pipewire.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace {

/** Runs `body` in a child with a client of its own started: the child's wait status, or -1
    when it did not end within 20 s (it is killed then). */
int inChild(const std::function<void(PipeWireClient &, PipeWireClient &)> &body)
{
    // The clients are made after the fork because a child keeps only the thread that called it; a
    // loop thread started in the parent would not run here.
    const pid_t child = fork();
    if (child == 0) {
        // Qt's own message handler and no crash handler: the test's would report an
        // expected abort as a failure, with a stack trace.
        qInstallMessageHandler(nullptr);
        signal(SIGABRT, SIG_DFL);
        PipeWireClient client, other;
        QString error;
        PipeWireClient::Options options;
        // 90 marks a failed start, so that loopLock() can tell it from a case that went wrong.
        // _exit() skips destructors and the exit handlers copied from the parent.
        if (!client.start(options, &error) || !other.start(options, &error))
            _exit(90);
        body(client, other);
        _exit(0);
    }
    if (child < 0)
        return -1;
    int status = 0;
    // 2000 polls of 10 ms make the 20 s. With WNOHANG waitpid() gives 0 while the child still
    // runs, so a deadlocked case cannot block the test.
    for (int waited = 0; waited < 20000; waited += 10) {
        if (waitpid(child, &status, WNOHANG) == child)
            return status;
        usleep(10 * 1000);
    }
    kill(child, SIGKILL);
    // Reaps the killed child so that no zombie stays behind; its status is dropped for -1.
    waitpid(child, &status, 0);
    return -1;
}

using Case = std::function<void(PipeWireClient &, PipeWireClient &)>;

// The cases do what the analysis would refuse to build; that is their point.
void takenAgainLetGoOnce(PipeWireClient &client, PipeWireClient &) NO_THREAD_SAFETY_ANALYSIS
{
    // The hold count goes 1, 2, 1: the assertion must still pass after the first unlock.
    client.lock();
    client.lock();
    client.unlock();
    client.assertLocked();
    client.unlock();
}

void takenAgainThenByAnother(PipeWireClient &client, PipeWireClient &) NO_THREAD_SAFETY_ANALYSIS
{
    client.lock();
    client.lock();
    client.unlock();
    client.unlock();
    // Only a count back at 0 lets this thread in. With a level left over, lock() would block,
    // join() would not return, and inChild() would report a hang.
    std::thread other([&client]() NO_THREAD_SAFETY_ANALYSIS {
        client.lock();
        client.assertLocked();
        client.unlock();
    });
    other.join();
}

void heldByNone(PipeWireClient &client, PipeWireClient &) NO_THREAD_SAFETY_ANALYSIS
{
    client.assertLocked();
}

void waitTakenTwice(PipeWireClient &client, PipeWireClient &) NO_THREAD_SAFETY_ANALYSIS
{
    client.lock();
    // A condition wait gives up one level of a recursive mutex, so a second level would keep the
    // loop thread out for the whole wait.
    client.lock();
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1;
    client.loopLock().timedWait(&deadline);
}

void anotherClientsLock(PipeWireClient &client, PipeWireClient &other) NO_THREAD_SAFETY_ANALYSIS
{
    // The other client's lock really is held here, so the abort has to come from comparing the two
    // locks.
    other.lock();
    other.loopLock().assertSame(client.loopLock());
}

void sameClientsLock(PipeWireClient &client, PipeWireClient &) NO_THREAD_SAFETY_ANALYSIS
{
    client.lock();
    client.loopLock().assertSame(client.loopLock());
    client.unlock();
}

} // namespace

// Lets QVariant carry a Case, which addColumn and QFETCH need. It has to stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Case)

class PipeWireClientTest : public QObject {
    Q_OBJECT

private slots:
    void loopLock_data()
    {
        QTest::addColumn<Case>("body");
        QTest::addColumn<bool>("aborts");
        QTest::newRow("taken again, let go once: still held") << Case(takenAgainLetGoOnce) << false;
        QTest::newRow("taken again, let go twice: free for another thread")
            << Case(takenAgainThenByAnother) << false;
        QTest::newRow("held by none") << Case(heldByNone) << true;
        QTest::newRow("a wait while taken twice") << Case(waitTakenTwice) << true;
        QTest::newRow("another client's lock for this one") << Case(anotherClientsLock) << true;
        QTest::newRow("the same client's lock") << Case(sameClientsLock) << false;
    }

    void loopLock()
    {
        QFETCH(Case, body);
        QFETCH(bool, aborts);
        const int status = inChild(body);
        QVERIFY2(status != -1, "the child hung");
        // _exit(90) arrives as 90 * 256 = 23040, from which WEXITSTATUS takes 90 again. After a
        // death by signal that byte is 0 on Linux, so an abort passes on to the next check.
        QVERIFY2(WEXITSTATUS(status) != 90, "the child could not start a client");
        // Only SIGABRT counts as the expected end; a segmentation fault fails the row too.
        if (aborts)
            QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT,
                     qPrintable(QStringLiteral("status %1").arg(status)));
        else
            QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0,
                     qPrintable(QStringLiteral("status %1").arg(status)));
    }

    void realTimeConfig_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QByteArray>("config");
        QTest::newRow("0.3") << QByteArray("0.3.65") << QByteArray("client-rt.conf");
        QTest::newRow("1.2") << QByteArray("1.2.7") << QByteArray("client-rt.conf");
        // This row and the next pin the boundary: 1.3.80 still gets client-rt.conf, 1.3.81 gets
        // client.conf.
        QTest::newRow("last with its own") << QByteArray("1.3.80") << QByteArray("client-rt.conf");
        QTest::newRow("first without") << QByteArray("1.3.81") << QByteArray("client.conf");
        QTest::newRow("1.4") << QByteArray("1.4.2") << QByteArray("client.conf");
        // The parts must compare as numbers: 10 is above 3, while as text "1.10" would sort before
        // "1.3".
        QTest::newRow("1.10, not 1.1") << QByteArray("1.10.0") << QByteArray("client.conf");
        QTest::newRow("2.0") << QByteArray("2.0.0") << QByteArray("client.conf");
        // A version that cannot be parsed gets the same answer as a new one.
        QTest::newRow("unreadable") << QByteArray("git-abc") << QByteArray("client.conf");
    }

    void realTimeConfig()
    {
        QFETCH(QByteArray, version);
        QFETCH(QByteArray, config);
        QCOMPARE(QByteArray(PipeWireClient::realTimeConfig(version.constData())), config);
    }

    /** The one chosen for the library this runs against is installed with it. */
    void realTimeConfigOfThisLibraryExists()
    {
        pw_init(nullptr, nullptr);
        // Asks the library loaded at run time, whose version may differ from that of the headers
        // compiled against.
        const QString name =
            QString::fromLatin1(PipeWireClient::realTimeConfig(pw_get_library_version()));
        const QStringList folders = {QStringLiteral("/usr/share/pipewire"),
                                     QStringLiteral("/etc/pipewire")};
        bool found = false;
        for (const QString &folder : folders)
            found = found || QFileInfo::exists(QDir(folder).filePath(name));
        QVERIFY2(found, qPrintable(name));
    }
};

QTEST_GUILESS_MAIN(PipeWireClientTest)
#include "PipeWireClientTest.moc"
