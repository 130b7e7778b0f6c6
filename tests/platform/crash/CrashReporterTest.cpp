/*
 * Crashes child processes on purpose and checks, from the test process, what the crash reporter
 * leaves in the report folder. The usual path is that crashchild::run runs a crashing body for a
 * temporary folder, the wait status shows how the child ended, and a CrashReporter created on the
 * same folder afterwards loads the pending bytes for CrashReport::fromData to parse. Other tests
 * skip the crash and feed crafted or damaged bytes straight to the parser, or set up folders,
 * links and leftovers to see what create accepts, removes or refuses. The helpers at the top
 * supply the crashing bodies, and their distinct _exit codes tell a setup that failed from a
 * crash. Several tests need root to give folders away and skip themselves otherwise.
 */
#include "platform/crash/CrashReporter.h"
#include "platform/crash/CrashRecordFormat.h"
#include "platform/crash/CrashReport.h"
#include "platform/crash/DebuggerDetection.h"
#include "platform/crash/ThreadSignalStack.h"
#include "tests/support/CraftedReport.h"
#include "tests/support/CrashChild.h"
#include "tests/support/WithoutFileOverride.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>

namespace {

// Passed through the test table as an int column and compared again in the test; LeftFile is the
// plain-file case that the final else there handles.
enum Planted { LinkToOwnersFile, DanglingLink, LeftFile };

// A short write counts as failure too. The file is closed when it goes out of scope, so the bytes
// are on their way to disk before the caller goes on.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened yields a marker text rather than an empty array, so a comparison
// with the expected contents fails visibly instead of passing for an empty file.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// These are volatile so that the compiler can neither work out the division beforehand nor
// conclude that the recursion has no end.
volatile int g_zero = 0;
volatile int g_numerator = 7;
volatile bool g_keepGoing = true;

// The signal is the point: the undefined-behaviour sanitizer must not stop the child first.
__attribute__((noinline, no_sanitize("undefined"))) void divideByZero()
{
    // Integer division by zero traps on x86 and arrives as SIGFPE; the volatile result keeps the
    // division from being dropped as unused.
    volatile int result = g_numerator / g_zero;
    (void)result;
}

// Recurses until the stack runs out, since g_keepGoing stays true. The depth only gives the frame
// a changing value.
__attribute__((noinline)) int recurse(int depth)
{
    // Each call takes more than 512 bytes of stack, so a stack of 512 KiB is used up in fewer than
    // 1024 calls.
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (!g_keepGoing)
        return depth;
    // Reading frame[0] after the call returns keeps the frame alive and stops the compiler from
    // turning the recursion into a loop, which would never overflow.
    return recurse(depth + 1) + frame[0];
}

// A thread of the program's own: it asks for its signal stack first thing.
void *overflowOnThread(void *)
{
    // Linux limits a thread name to 15 characters and the terminating null; the names used in
    // these tests fit, so the report can be compared with the full name.
    pthread_setname_np(pthread_self(), "overflower");
    // Once the stack is exhausted a handler has no room to run on it, so the alternate stack must
    // be in place before the recursion starts. Exit code 92 makes a failed install show up as an
    // exit, not as a missing report.
    if (!ThreadSignalStack::install())
        _exit(92);
    recurse(0);
    return nullptr;
}

// Overflows a thread with a small stack of known size. The join is there only to keep the calling
// thread waiting; the process ends by the signal before the thread can return.
void stackOverflow()
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // A small stack keeps the recursion short: 524288 bytes instead of the megabytes a thread
    // usually gets.
    pthread_attr_setstacksize(&attributes, 512 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, overflowOnThread, nullptr) != 0)
        _exit(93);
    pthread_join(thread, nullptr);
}

// The same on a thread with the library's default stack, started the way the program
// starts its threads.
void stdThreadOverflow()
{
    std::thread thread([] {
        pthread_setname_np(pthread_self(), "std overflower");
        ThreadSignalStack::install();
        ThreadSignalStack::install(); // a second call keeps the first stack
        recurse(0);
    });
    thread.join();
}

// The same on a thread that Qt starts, which never asks for a signal stack itself.
void qtThreadOverflow()
{
    // No install call here, unlike in the two cases above: a report from this thread shows that
    // threads started by Qt get a usable signal stack without asking.
    std::unique_ptr<QThread> thread(QThread::create([] {
        pthread_setname_np(pthread_self(), "qt overflower");
        recurse(0);
    }));
    thread->start();
    thread->wait();
}

} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first to fill its rows; initTestCase runs before them all. A failing QVERIFY or QCOMPARE returns
// from the function it stands in, so cleanup that must happen belongs before the check.
class CrashReporterTest : public QObject {
    Q_OBJECT

    static std::optional<CrashReport> loadPending(CrashReporter &reporter)
    {
        // Loading and parsing fail separately, so each prints its own warning; the caller sees
        // only an empty optional and would otherwise not know which step went wrong.
        QString error;
        const auto bytes = reporter.loadPendingCrashReport(&error);
        if (!bytes) {
            qWarning() << "load:" << error;
            return std::nullopt;
        }
        auto report = CrashReport::fromData(*bytes, &error);
        if (!report)
            qWarning() << "parse:" << error;
        return report;
    }

private slots:
    void initTestCase()
    {
        // The capture test expects to find this name and version in the report, so change them in
        // both places.
        QCoreApplication::setApplicationName(QStringLiteral("CrashReporterTest"));
        QCoreApplication::setApplicationVersion(QStringLiteral("9.8.7"));
    }

    // The kind column is an index into the bodies array of the test, and enables is how often the
    // child switches the reporter on. An empty code or threadName means that the value is not
    // compared in that row.
    void capturesARealCrash_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("enables");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("threadName");
        QTest::newRow("null write") << 0 << 1 << SIGSEGV << "SEGV_MAPERR"
                                    << "";
        QTest::newRow("abort") << 1 << 1 << SIGABRT << "SI_TKILL"
                               << "";
        QTest::newRow("integer division by zero") << 2 << 1 << SIGFPE << "FPE_INTDIV"
                                                  << "";
        QTest::newRow("stack overflow on a thread") << 3 << 1 << SIGSEGV << ""
                                                    << "overflower";
        QTest::newRow("stack overflow on a std::thread") << 4 << 1 << SIGSEGV << ""
                                                         << "std overflower";
        QTest::newRow("stack overflow on a thread Qt started") << 5 << 1 << SIGSEGV << ""
                                                               << "qt overflower";
        // Enabling more than once must not make the handler chain to itself: the child still has
        // to end by its own signal and leave one report.
        QTest::newRow("enabled twice") << 0 << 2 << SIGSEGV << "SEGV_MAPERR"
                                       << "";
        QTest::newRow("enabled three times, abort") << 1 << 3 << SIGABRT << "SI_TKILL"
                                                    << "";
    }

    void capturesARealCrash()
    {
        QFETCH(int, kind);
        QFETCH(int, enables);
        QFETCH(int, signal);
        QFETCH(QString, code);
        QFETCH(QString, threadName);
        QTemporaryDir dir;
        // The order is fixed by the kind numbers in the table. Kinds 3 and up must be stack
        // overflows, because the test expects a deep stack for them; a new body of another sort
        // needs that check changed.
        const std::function<void()> bodies[] = {crashchild::writeThroughNull,
                                                [] { abort(); },
                                                divideByZero,
                                                stackOverflow,
                                                stdThreadOverflow,
                                                qtThreadOverflow};

        const int status = crashchild::run(dir.path(), bodies[kind], enables);
        QVERIFY2(status != -1, "the child did not end: the handler loops");
        // An exit code here usually comes from one of the helpers, such as 92 or 93, which is why
        // the code is printed.
        QVERIFY2(WIFSIGNALED(status), qPrintable(QString("exit status %1").arg(status)));
        // The default action ran: the child ended by the signal it crashed with.
        QCOMPARE(WTERMSIG(status), signal);

        auto reporter = CrashReporter::create({dir.path()});
        QVERIFY(reporter);
        QVERIFY(reporter->hasPendingCrashReport());
        // The listing includes hidden files and must hold exactly one name, so a temporary left
        // beside the report fails the test.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QFileInfo(reporter->pendingReportPath()).fileName()});
        const auto report = loadPending(*reporter);
        QVERIFY(report);
        QCOMPARE(report->signal, signal);
        if (!code.isEmpty())
            QCOMPARE(CrashReport::signalCodeName(report->signal, report->signalCode), code);
        // A report without a fault address gives 1 here and fails, so a missing address cannot
        // pass for address 0.
        if (kind == 0)
            QCOMPARE(report->faultAddress.value_or(1), quint64(0));
        if (!threadName.isEmpty())
            QCOMPARE(report->threadName, threadName);
        QCOMPARE(report->processName, QStringLiteral("CrashReporterTest"));
        QCOMPARE(report->version, QStringLiteral("9.8.7"));
        // The report must describe the child and not the process that reads it: its own id differs
        // from getpid() here, while its parent id is getpid().
        QVERIFY(report->processId > 0 && report->processId != getpid());
        QCOMPARE(report->parentProcessId, getpid());

        // The crashed thread's frames reach into this executable, resolved to image + offset.
        const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
        // Two frames are the least that shows a walk up the stack; a lone program counter would
        // give one.
        QVERIFY(report->frames.size() >= 2);
        bool inSelf = false;
        // A negative imageIndex marks a frame that lies in no known image. It has to be tested
        // before the index is used on the images list.
        for (const auto &f : report->frames)
            inSelf |= f.imageIndex >= 0 && report->images[f.imageIndex].path == self;
        QVERIFY(inSelf);
        if (kind >= 3)
            QVERIFY(report->frames.size() > 100); // deep recursion, not a lone frame

        // The text form is checked by fixed pieces, spaces included, so a change to the column
        // layout in text() has to be made here as well.
        const QString text = report->text();
        QVERIFY(text.startsWith(QStringLiteral("Incident Identifier: ")));
        QVERIFY(
            text.contains(QStringLiteral("Exception Type:  ") + CrashReport::signalName(signal)));
        QVERIFY(text.contains(QStringLiteral("Thread 0 Crashed")));
        QVERIFY(text.contains(QStringLiteral("Binary Images:")));
        QVERIFY(text.contains(QFileInfo(self).fileName() + QStringLiteral(" ")));
        QVERIFY(text.contains(
            QStringLiteral("Process:             CrashReporterTest [%1]").arg(report->processId)));

        // Purging has to report success and also take effect, so that the same crash is not
        // offered again at the next start.
        QVERIFY(reporter->purgePendingCrashReport());
        QVERIFY(!reporter->hasPendingCrashReport());
    }

    void cleanExitLeavesNoReport()
    {
        QTemporaryDir dir;
        // Calls exit and not _exit, so the exit handlers and static destructors run as they do
        // when a program ends normally.
        const int status = crashchild::run(dir.path(), [] { exit(0); });
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QVERIFY(!CrashReporter::create({dir.path()})->hasPendingCrashReport());
        // Stricter than asking for a pending report: nothing at all may remain in the folder,
        // whether hidden file, temporary or subfolder.
        QVERIFY(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    // The two crashes raise different signals, so the signal in the report tells which of them it
    // came from: SIGSEGV for the first, SIGABRT for the second.
    void aNewCrashReplacesThePendingReport()
    {
        QTemporaryDir dir;
        crashchild::run(dir.path(), crashchild::writeThroughNull);
        crashchild::run(dir.path(), [] { abort(); });
        auto reporter = CrashReporter::create({dir.path()});
        const auto report = loadPending(*reporter);
        QVERIFY(report);
        QCOMPARE(report->signal, SIGABRT);
    }

    // Other crash signals sent to the crashing thread while its report is being written (as a
    // session that ends a hung program may send them) wait until the report is complete; the
    // process still ends by the signal it crashed with.
    void crashSignalsSentDuringTheReportWait_data()
    {
        QTest::addColumn<QList<int>>("sent");
        QTest::newRow("SIGABRT") << QList<int>{SIGABRT};
        QTest::newRow("SIGBUS and SIGABRT") << QList<int>{SIGBUS, SIGABRT};
        QTest::newRow("SIGILL, SIGFPE and SIGTRAP") << QList<int>{SIGILL, SIGFPE, SIGTRAP};
    }
    // The child crashes on one thread while a helper thread watches that thread's signal mask in
    // /proc. When SIGSEGV turns up as blocked, the handler is at work, and the helper sends the
    // extra signals. A handler that let them in would leave a broken report or end the process by
    // the wrong signal.
    void crashSignalsSentDuringTheReportWait()
    {
        QFETCH(QList<int>, sent);
        QTemporaryDir dir;
        // The mappings in the loop alternate between read-only and read-write, because the kernel
        // merges neighbouring anonymous mappings with equal protection; 4000 equal ones could
        // collapse into a single line of the memory map.
        const int status = crashchild::run(dir.path(), [sent] {
            // Many small mappings make the report's reading of the memory map take a while.
            for (int i = 0; i < 4000; ++i)
                mmap(nullptr, 4096, i % 2 ? PROT_READ : PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            // The kernel's thread id is needed, not a pthread_t: it names the folder under
            // /proc/self/task and is what tgkill expects.
            const pid_t crashing = pid_t(syscall(SYS_gettid));
            // Being static, the flag can be used in the helper's lambda without capturing it, and
            // it outlives the detached thread's use of it. The release store pairs with the
            // acquire load in the helper.
            static std::atomic<bool> started{false};
            std::thread([crashing, sent] {
                // The handler runs once the crashing thread blocks SIGSEGV (after it has
                // started this thread, which blocks every signal for a moment).
                while (!started.load(std::memory_order_acquire)) {
                }
                const QByteArray status =
                    "/proc/self/task/" + QByteArray::number(crashing) + "/status";
                // The status file is opened anew on every round, since its contents are a snapshot
                // made when it is read.
                for (;;) {
                    QFile file(QString::fromLatin1(status));
                    if (!file.open(QIODevice::ReadOnly))
                        _exit(96);
                    const QByteArray text = file.readAll();
                    // The text after the 7 characters of "SigBlk:" is a hexadecimal mask in which
                    // signal n has bit n - 1. With SIGSEGV as 11 that is bit 10, or 0x400. Only
                    // the first 16 digits, 64 bits, are parsed, because further lines follow in
                    // the same text.
                    const qsizetype at = text.indexOf("SigBlk:");
                    if (at >= 0 && text.mid(at + 7).trimmed().left(16).toULongLong(nullptr, 16) &
                                       (1ull << (SIGSEGV - 1)))
                        break;
                }
                // tgkill aims at the crashing thread itself. A signal sent to the whole process
                // could be taken by the helper thread, which does not block it, and would test
                // nothing.
                for (int number : sent)
                    syscall(SYS_tgkill, getpid(), crashing, number);
            }).detach();
            started.store(true, std::memory_order_release);
            crashchild::writeThroughNull();
        });
        // A status of -1 would mean that the extra signals left the child hanging, so it is
        // checked before the status is taken apart.
        QVERIFY2(status != -1, "the child did not end");
        QVERIFY2(WIFSIGNALED(status), qPrintable(QString("exit status %1").arg(status)));
        auto reporter = CrashReporter::create({dir.path()});
        QVERIFY(reporter);
        QVERIFY(reporter->hasPendingCrashReport());
        const auto report = loadPending(*reporter);
        QVERIFY(report);
        QCOMPARE(report->signal, SIGSEGV);
        QCOMPARE(WTERMSIG(status), SIGSEGV);
    }

    // Whatever waits at the names the handler writes under is neither followed nor reused:
    // the owner's file stays as it was, nothing is created through a link, and the report is
    // written all the same.
    void aPlantedNameIsNeverFollowed_data()
    {
        QTest::addColumn<QString>("plantedName");
        QTest::addColumn<int>("planted");
        QTest::addColumn<bool>("unnamedFiles");
        const QString temporary = QString::fromLatin1(crashrecord::kTemporaryName);
        const QString pending = QString::fromLatin1(crashrecord::kPendingName);
        // Makes eight rows: four kinds of planting, each with and without unnamed files. In the
        // second half the handler has to take its other way of writing the report, which needs the
        // same protection.
        for (const bool unnamed : {true, false}) {
            const char *where = unnamed ? "" : ", no unnamed files";
            QTest::addRow("link to the owner's file at the temporary's name%s", where)
                << temporary << int(LinkToOwnersFile) << unnamed;
            QTest::addRow("dangling link at the temporary's name%s", where)
                << temporary << int(DanglingLink) << unnamed;
            QTest::addRow("file left at the temporary's name%s", where)
                << temporary << int(LeftFile) << unnamed;
            QTest::addRow("link to the owner's file at the report's name%s", where)
                << pending << int(LinkToOwnersFile) << unnamed;
        }
    }
    void aPlantedNameIsNeverFollowed()
    {
        QFETCH(QString, plantedName);
        QFETCH(int, planted);
        QFETCH(bool, unnamedFiles);
        // The second folder holds the owner's file and the targets of the links, so anything
        // written through a link shows up there, apart from the reporter's own files.
        QTemporaryDir dir, elsewhere;
        const QString notesPath = elsewhere.filePath("notes.txt");
        const QByteArray notes = "the owner's notes\n";
        QVERIFY(writeFile(notesPath, notes));
        const QString plantedPath = dir.filePath(plantedName);
        if (planted == LinkToOwnersFile)
            QVERIFY(QFile::link(notesPath, plantedPath));
        else if (planted == DanglingLink)
            QVERIFY(QFile::link(elsewhere.filePath("created.txt"), plantedPath));
        else
            QVERIFY(writeFile(plantedPath, "left over"));

        const QByteArray folder = QFile::encodeName(dir.path());
        // When unnamed files cannot be refused, the child leaves with 94 instead of crashing; the
        // check for a signal then fails, rather than the row passing without testing what its name
        // says.
        const int status = crashchild::run(dir.path(), [unnamedFiles, folder] {
            if (!unnamedFiles && !crashchild::refuseUnnamedFiles(folder.constData()))
                _exit(94);
            crashchild::writeThroughNull();
        });
        QVERIFY2(WIFSIGNALED(status), qPrintable(QString("exit status %1").arg(status)));
        QCOMPARE(WTERMSIG(status), SIGSEGV);

        // Two different leaks are ruled out: notes.txt overwritten through a link, and created.txt
        // brought into being through the dangling one.
        QCOMPARE(readFile(notesPath), notes);
        QCOMPARE(
            QDir(elsewhere.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList{"notes.txt"});
        auto reporter = CrashReporter::create({dir.path()});
        QVERIFY(reporter);
        // For the rows that plant a link at the report's name, the link itself must have been
        // replaced by a real file.
        QVERIFY(!QFileInfo(reporter->pendingReportPath()).isSymLink());
        const auto report = loadPending(*reporter);
        QVERIFY(report);
        QCOMPARE(report->signal, SIGSEGV);

        // No temporary is left behind; what was planted beside the report stays as it was.
        QStringList expected{QString::fromLatin1(crashrecord::kPendingName)};
        // When the temporary's name was planted, both names are expected; when the report's name
        // was, the report has taken its place and one remains. The listing is sorted by name and
        // compared in order, so prepending relies on the temporary's name sorting before the
        // report's.
        if (plantedName != expected.first())
            expected.prepend(plantedName);
        QCOMPARE(
            QDir(dir.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDir::Name),
            expected);
        // The last entry is still the report's name, with or without the prepended one. A name
        // planted there was replaced, so only the other case has something left to compare.
        if (plantedName != expected.last()) {
            if (planted == LeftFile)
                QCOMPARE(readFile(plantedPath), QByteArray("left over"));
            else
                QVERIFY(QFileInfo(plantedPath).isSymLink());
        }
    }

    // The names the handler used to try, all taken (left by crashes that were killed before
    // their rename): a new crash is still reported.
    void aCrashIsReportedWhenTemporaryNamesAreTaken()
    {
        QTemporaryDir dir;
        const QString folder = dir.path();
        const int status = crashchild::run(folder, [folder] {
            // Takes 16 names: the plain one for n = 0, then the endings .1 to .15. With the
            // finished report that makes the 17 files counted at the end; being freshly written,
            // they are not swept away by the create call in between.
            for (int n = 0; n < 16; ++n)
                writeFile(QDir(folder).filePath(QString::fromLatin1(crashrecord::kTemporaryName) +
                                                (n ? "." + QString::number(n) : QString())),
                          "left over");
            crashchild::writeThroughNull();
        });
        QVERIFY2(WIFSIGNALED(status), qPrintable(QString("exit status %1").arg(status)));
        QCOMPARE(WTERMSIG(status), SIGSEGV);
        auto reporter = CrashReporter::create({folder});
        QVERIFY(reporter);
        const auto report = loadPending(*reporter);
        QVERIFY(report);
        QCOMPARE(report->signal, SIGSEGV);
        // Only what was planted stands beside it.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 17);
    }

    // Temporaries that crashing processes left behind are removed when a reporter starts:
    // the user's own, once no crash can still be writing them. Nothing else is touched.
    void staleTemporariesAreRemovedWhenAReporterStarts()
    {
        QTemporaryDir dir, elsewhere;
        const QString temporary = QString::fromLatin1(crashrecord::kTemporaryName);
        const QString notes = elsewhere.filePath("notes.txt");
        QVERIFY(writeFile(notes, "the owner's notes\n"));
        // Creates a file or link in the folder and sets its access and modification times back by
        // the given number of seconds, as if a crash had left it then.
        const auto plant = [&dir](const QString &name, qint64 ageSeconds, bool asLink = false,
                                  const QString &target = {}) {
            const QString path = dir.filePath(name);
            const bool made = asLink ? QFile::link(target, path) : writeFile(path, "left over");
            const timespec times[2] = {{time(nullptr) - ageSeconds, 0},
                                       {time(nullptr) - ageSeconds, 0}};
            // AT_SYMLINK_NOFOLLOW sets the times of the link itself. Following it would age the
            // owner's notes and leave the link looking new.
            return made && utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times,
                                     AT_SYMLINK_NOFOLLOW) == 0;
        };
        QStringList removed, kept;
        for (int n = 0; n < 16; ++n) {
            removed << temporary + (n ? "." + QString::number(n) : QString());
            QVERIFY(plant(removed.last(), 3600));
        }
        // A longer ending of two numbers and an age of only two minutes: removal has to cover more
        // than the numbered names above, and must not wait an hour.
        removed << temporary + ".4242.1700000000000000000";
        QVERIFY(plant(removed.last(), 120));
        // Removing a link must remove only the link; the notes it points to are read again at the
        // end of the test.
        removed << temporary + ".link";
        QVERIFY(plant(removed.last(), 3600, true, notes));
        kept << temporary + ".4243.1800000000000000000"; // may still be written
        QVERIFY(plant(kept.last(), 0));
        // Old enough to go, but its name does not start as a temporary's does. Age alone must not
        // be a reason to delete.
        kept << "notes.k7crash";
        QVERIFY(plant(kept.last(), 3600));
        kept << temporary + ".folder";
        QVERIFY(QDir(dir.path()).mkdir(kept.last()));
        const QString foreign = temporary + ".another-users";
        QVERIFY(plant(foreign, 3600));
        // Only a privileged user can give a file away. Without that right the file still belongs
        // to the user and is as old as the others, so it is expected to be removed instead of
        // kept.
        if (lchown(QFile::encodeName(dir.filePath(foreign)).constData(), 65534, 65534) == 0)
            kept << foreign;
        else
            removed << foreign;

        // The reporter is destroyed at once; the removal under test happens within create.
        QVERIFY(CrashReporter::create({dir.path()}));
        const QStringList left =
            QDir(dir.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &name : removed)
            QVERIFY2(!left.contains(name), qPrintable(name));
        for (const QString &name : kept)
            QVERIFY2(left.contains(name), qPrintable(name));
        QCOMPARE(readFile(notes), QByteArray("the owner's notes\n"));
    }

    // A report folder that another user can change, or that is another user's, is neither
    // written nor read: a report planted there is never taken as the user's own.
    void aFolderNotTheUsersOwnIsLeftAlone_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("otherOwner");
        QTest::addColumn<bool>("throughLink");
        QTest::addColumn<QString>("reason");     // empty: the folder is the user's own
        QTest::addColumn<bool>("underPassOnly"); // in another user's folder of mode 0711
        QTest::newRow("readable by all, the user's own")
            << 0755 << false << false << QString() << false;
        // As some machines keep /home: the user may pass it, not list it.
        QTest::newRow("the user's own, in a folder others may pass but not list")
            << 0700 << false << false << QString() << true;
        QTest::newRow("writable by group")
            << 0770 << false << false << "writable by group (" << false;
        QTest::newRow("writable by others")
            << 0703 << false << false << "writable by others" << false;
        // The sticky bit stops others from deleting or renaming files that are not theirs, but
        // they can still add a file of their own, so the folder is refused all the same.
        QTest::newRow("writable by all, sticky")
            << 01777 << false << false << "writable by group and others" << false;
        QTest::newRow("owned by another user")
            << 0700 << true << false << "belongs to another user (uid 65534)" << false;
        QTest::newRow("a link to a folder of the user's own")
            << 0700 << false << true << "is a symbolic link" << false;
    }
    // Builds the folder described by the row with a well-formed report already in it, then asks
    // for a reporter. A folder of the user's own must offer that report as pending. For the others
    // create must fail with the reason, and a crashing child must leave the contents untouched.
    void aFolderNotTheUsersOwnIsLeftAlone()
    {
        QFETCH(int, mode);
        QFETCH(bool, otherOwner);
        QFETCH(bool, throughLink);
        QFETCH(QString, reason);
        QFETCH(bool, underPassOnly);
        QTemporaryDir top;
        const QString real = top.filePath("reports");
        QVERIFY(QDir().mkdir(real));
        const QByteArray crafted = CraftedReport().bytes();
        QVERIFY(writeFile(QDir(real).filePath(crashrecord::kPendingName), crafted));
        // The mode is set with chmod because the one mkdir gives depends on the umask. It comes
        // after the report is written, while the folder is certainly writable.
        QCOMPARE(chmod(QFile::encodeName(real).constData(), mode_t(mode)), 0);
        if (otherOwner && chown(QFile::encodeName(real).constData(), 65534, 65534) != 0)
            QSKIP("this user cannot give a folder away");
        // Only the outer folder goes to the other user; the report folder inside stays with this
        // one. Anyone may pass through mode 0711, but only the owner may list it.
        if (underPassOnly && (chmod(QFile::encodeName(top.path()).constData(), 0711) != 0 ||
                              chown(QFile::encodeName(top.path()).constData(), 65534, 65534) != 0))
            QSKIP("this user cannot give a folder away");
        const QString used = throughLink ? top.filePath("linked") : real;
        if (throughLink)
            QVERIFY(QFile::link(real, used));

        QString error;
        // Starts as true, so the rows with a folder of the user's own pass only if create sets it
        // to false.
        bool notOwn = true;
        std::unique_ptr<CrashReporter> reporter;
        if (underPassOnly) {
            // Root could list any folder; the user this stands for cannot.
            WithoutFileOverride asUser;
            const int listed =
                open(QFile::encodeName(top.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // Closed before the check, because a failing QVERIFY would return and leave the
            // descriptor open. The check makes sure that the folder really cannot be listed in
            // this scope; otherwise the row would prove nothing.
            if (listed >= 0)
                close(listed);
            QVERIFY(listed < 0);
            reporter = CrashReporter::create({used}, &error, &notOwn);
        } else {
            reporter = CrashReporter::create({used}, &error, &notOwn);
        }
        if (reason.isEmpty()) {
            QVERIFY2(reporter, qPrintable(error));
            QVERIFY(!notOwn);
            QVERIFY(reporter->hasPendingCrashReport());
            return;
        }
        QVERIFY(!reporter);
        QVERIFY(notOwn);
        QVERIFY2(error.startsWith(used + " is left alone: ") && error.contains(reason),
                 qPrintable(error));

        // A child that crashes after asking for a reporter there gets none and writes nothing.
        const auto listing = [&real] {
            QStringList entries;
            for (const QFileInfo &entry : QDir(real).entryInfoList(
                     QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
                entries << entry.fileName() + QString::number(entry.size()) +
                               entry.lastModified().toString(Qt::ISODateWithMs);
            return entries;
        };
        const QStringList before = listing();
        const int status = crashchild::run(used, crashchild::writeThroughNull);
        // An ordinary exit shows that the write through null was never reached, as that would have
        // ended the child by a signal.
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 90);
        QCOMPARE(listing(), before);
        QCOMPARE(readFile(QDir(real).filePath(crashrecord::kPendingName)), crafted);
    }

    // A user whose home lies in a folder others may pass but not list (a /home of mode 0711):
    // the reporter makes its folders in the home and captures a real crash there.
    void capturesACrashUnderAFolderOthersMayOnlyPass()
    {
        QTemporaryDir homes;
        const QString home = homes.filePath("user");
        QVERIFY(QDir().mkdir(home));
        const QByteArray homeBytes = QFile::encodeName(home);
        if (chmod(QFile::encodeName(homes.path()).constData(), 0711) != 0 ||
            chown(homeBytes.constData(), 65534, 65534) != 0 ||
            chmod(homeBytes.constData(), 0700) != 0)
            QSKIP("this user cannot give a folder away");
        // Reaching a path needs search permission on each folder above it. The walk goes from the
        // parent of homes up to the root, since a single closed folder, such as a private
        // temporary folder, would keep user 65534 out for reasons the test is not about.
        for (QString up = QFileInfo(homes.path()).path(); up != "/"; up = QFileInfo(up).path()) {
            if (!(QFileInfo(up).permissions() & QFile::ExeOther))
                QSKIP("the temporary folder is out of other users' reach");
        }
        // None of the folders below the home exists yet, so the reporter has to create the whole
        // chain as the other user.
        const QString reports = home + "/.local/share/K7/CrashReports";
        const int status = crashchild::run(reports, crashchild::writeThroughNull, 1, [] {
            // The order matters: after setuid the process no longer has the right to change its
            // groups, so the supplementary groups and the group id go first. A failure ends the
            // child with 95, so that it does not crash as root.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(95);
        });
        QVERIFY2(WIFSIGNALED(status), qPrintable(QString("exit status %1").arg(status)));
        QCOMPARE(WTERMSIG(status), SIGSEGV);
        // The folder is the other user's, so it is read here as a plain file.
        const auto report =
            CrashReport::fromData(readFile(QDir(reports).filePath(crashrecord::kPendingName)));
        QVERIFY(report);
        QCOMPARE(report->signal, SIGSEGV);
        struct stat info {};
        QCOMPARE(stat(QFile::encodeName(reports).constData(), &info), 0);
        QCOMPARE(info.st_uid, uid_t(65534));
        // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be 0700
        // exactly and not merely in its permission part.
        QCOMPARE(info.st_mode & 07777, 0700u);
    }

    void createdFoldersAreTheUsersOwnWhateverTheUmask_data()
    {
        QTest::addColumn<int>("mask");
        QTest::newRow("umask 000") << 0;
        QTest::newRow("umask 002") << 02;
        // With this mask a plain mkdir asking for 0700 would give 0700 & ~0277 = 0500, and the
        // next folder down could not be made in it by an ordinary user.
        QTest::newRow("umask 277") << 0277; // would leave the owner unable to write
    }
    void createdFoldersAreTheUsersOwnWhateverTheUmask()
    {
        QFETCH(int, mask);
        QTemporaryDir dir;
        const QString existing = dir.filePath("existing");
        QVERIFY(QDir().mkdir(existing));
        QCOMPARE(chmod(QFile::encodeName(existing).constData(), 0755), 0);
        // The umask belongs to the whole process. It is put back straight after create and before
        // any check, so a failing check cannot pass it on to later tests.
        const mode_t saved = umask(mode_t(mask));
        auto reporter = CrashReporter::create({existing + "/a/b"});
        umask(saved);
        QVERIFY(reporter);
        // A failed stat gives 0, which equals none of the expected modes, so a missing folder
        // fails the comparison.
        const auto modeOf = [](const QString &path) {
            struct stat info {};
            return stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777
                                                                         : 0u;
        };
        QCOMPARE(modeOf(existing), 0755u); // the user's folder is left as it was
        QCOMPARE(modeOf(existing + "/a"), 0700u);
        QCOMPARE(modeOf(existing + "/a/b"), 0700u);
        // No crash has happened here, so this also shows that purging with nothing pending counts
        // as success.
        QVERIFY(reporter->purgePendingCrashReport());
    }

    void damagedReportsAreRejected_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("other file") << QByteArray("Some notes of the user\n");
        QTest::newRow("header only") << QByteArray("K7CRASH1");
        // The length is given so that the array does not depend on a terminating null: 8 bytes of
        // header and 6 more make 14. The next row has 8 and 2.
        QTest::newRow("header and noise") << QByteArray("K7CRASH1\xff\xff\xff\xff\x0f\x01", 14);
        QTest::newRow("header and an empty record") << QByteArray("K7CRASH1\x08\x01", 10);
    }

    void damagedReportsAreRejected()
    {
        QFETCH(QByteArray, bytes);
        QString error;
        // Besides being refused, each of these inputs must produce a message, since the caller has
        // nothing else to show.
        QVERIFY(!CrashReport::fromData(bytes, &error));
        QVERIFY(!error.isEmpty());
    }

    void craftedReports_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("timeValid");
        // Each row starts from a fresh CraftedReport and lets the callback change it, so a row
        // differs from a good report only in what it names. The last value has no effect on
        // rejected rows, where the test returns before it looks at the time.
        auto row = [](const char *name, auto change, bool accepted, bool timeValid) {
            CraftedReport r;
            change(r);
            QTest::newRow(name) << r.bytes() << accepted << timeValid;
        };
        row(
            "as the handler writes it", [](CraftedReport &) {}, true, true);
        // This row and the next pin the limit from both sides: 256 frames are accepted, 257 are
        // not.
        row(
            "256 frames", [](CraftedReport &r) { r.frames = 256; }, true, true);
        row(
            "257 frames", [](CraftedReport &r) { r.frames = 257; }, false, false);
        row(
            "100000 frames", [](CraftedReport &r) { r.frames = 100000; }, false, false);
        row(
            "1025 images", [](CraftedReport &r) { r.images = 1025; }, false, false);
        row(
            "a path of 8193 bytes", [](CraftedReport &r) { r.imagePath = QByteArray(8193, 'a'); },
            false, false);
        // Seconds times 1000 overflow a signed 64-bit integer: no date, and no undefined
        // behaviour on the way.
        row(
            "largest seconds", [](CraftedReport &r) { r.timeSec = INT64_MAX; }, true, false);
        row(
            "smallest seconds", [](CraftedReport &r) { r.timeSec = INT64_MIN; }, true, false);
        // 253402300800 seconds is the first moment of the year 10000 in UTC, one past what a date
        // with a four-digit year can show. The report itself is still accepted, only without a
        // date.
        row(
            "year 10000", [](CraftedReport &r) { r.timeSec = 253402300800; }, true, false);
        row(
            "negative nanoseconds", [](CraftedReport &r) { r.timeNsec = -1; }, true, false);
        // Nanoseconds within a second run from 0 to 999999999, so this is the first value past the
        // end, as -1 is the first before the start.
        row(
            "a whole second of nanoseconds", [](CraftedReport &r) { r.timeNsec = 1000000000; },
            true, false);
        // The report at the front is good; the 614400 zero bytes after it push the whole over the
        // size limit.
        QTest::newRow("more bytes than a report can have")
            << CraftedReport().bytes() + QByteArray(600 * 1024, '\0') << false << false;
    }
    void craftedReports()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, accepted);
        QFETCH(bool, timeValid);
        QString error;
        // Starts as the opposite of what is expected, so fromData has to set it in both cases: to
        // true when a limit is exceeded and to false when the report is accepted.
        bool overLimit = !accepted;
        const auto report = CrashReport::fromData(bytes, &error, &overLimit);
        QCOMPARE(bool(report), accepted);
        QCOMPARE(overLimit, !accepted);
        if (!accepted) {
            // The limit messages share the word "more", which sets them apart from other parse
            // errors; a new wording has to keep it.
            QVERIFY2(error.contains("more"), qPrintable(error));
            return;
        }
        QCOMPARE(report->time.isValid(), timeValid);
        const QString text = report->text();
        // The date is cut off after the first digit of the day, so a shift of a day by the local
        // time zone still matches as long as the day stays between 10 and 19.
        QVERIFY(text.contains(timeValid ? QStringLiteral("Date/Time:           2023-11-1")
                                        : QStringLiteral("Date/Time:           unknown\n")));
        QVERIFY(text.size() < 64 * 1024);
    }

    // Each oversized pending file is set aside beside those before it, none replaced.
    void oversizedPendingFilesAreSetAsideUnread()
    {
        QTemporaryDir dir;
        auto reporter = CrashReporter::create({dir.path()});
        QStringList kept;
        // Runs one round more than there are places: the first maximumSetAside rounds must
        // succeed, and the last one must be refused.
        for (int n = 1; n <= CrashReporter::maximumSetAside + 1; ++n) {
            // Each size is one byte larger than the one before, starting at 1073741825, so the
            // size alone identifies a file later, after it has been renamed.
            const qint64 size = (qint64(1) << 30) + n; // sparse: costs no disk
            QFile pending(reporter->pendingReportPath());
            QVERIFY(pending.open(QIODevice::WriteOnly));
            QVERIFY(pending.resize(size));
            pending.close();

            QString error;
            bool tooLarge = false;
            QVERIFY(!reporter->loadPendingCrashReport(&error, &tooLarge));
            QVERIFY(tooLarge);
            // The message has to give the actual size, which shows that the file was measured and
            // not merely refused.
            QVERIFY2(error.contains(QString::number(size)), qPrintable(error));

            QString keptAs;
            const bool setAside = reporter->setPendingCrashReportAside(&keptAs, &error);
            if (n > CrashReporter::maximumSetAside) {
                // No room left: it says so and the report stays where it was.
                QVERIFY(!setAside);
                QVERIFY2(error.contains("set aside already"), qPrintable(error));
                QVERIFY(reporter->hasPendingCrashReport());
                break;
            }
            QVERIFY(setAside);
            QVERIFY(!reporter->hasPendingCrashReport());
            QCOMPARE(QFileInfo(keptAs).path(), dir.path());
            // A name handed out twice would mean that an earlier file had been replaced.
            QVERIFY(!kept.contains(keptAs));
            kept.append(keptAs);
        }
        // The first file gets the plain name and numbering starts at 2 for the second. Indexing
        // kept[1] requires maximumSetAside to be at least 2.
        QCOMPARE(QFileInfo(kept.first()).fileName(), QStringLiteral("set-aside.k7crash"));
        QCOMPARE(QFileInfo(kept[1]).fileName(), QStringLiteral("set-aside-2.k7crash"));
        // File i was made in round i + 1, so its size must still be 1 GiB + i + 1; a replaced or
        // shortened file would break the sequence.
        for (int i = 0; i < kept.size(); ++i)
            QCOMPARE(QFileInfo(kept[i]).size(), (qint64(1) << 30) + i + 1);
    }

    void truncatedReportIsRejected()
    {
        QTemporaryDir dir;
        crashchild::run(dir.path(), crashchild::writeThroughNull);
        auto reporter = CrashReporter::create({dir.path()});
        const auto bytes = reporter->loadPendingCrashReport();
        // The size check makes sure there is a real report to cut, so that its half is a damaged
        // record and not just a header or nothing.
        QVERIFY(bytes && bytes->size() > 100);
        QVERIFY(!CrashReport::fromData(bytes->left(bytes->size() / 2)));
    }

    void creationFailsWhereNoFolderCanBeMade()
    {
        QTemporaryDir dir;
        QFile blocker(dir.filePath("file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // A plain file stands where a folder would be needed, so mkdir below it fails whatever the
        // user's rights are, even for root.
        QVERIFY(!CrashReporter::create({dir.filePath("file/reports")}));
        QVERIFY(!CrashReporter::create({QString()}));
        // The counterpart to the two failures: several missing levels are no obstacle and are
        // created.
        QVERIFY(CrashReporter::create({dir.filePath("a/b/c")}));
    }

    void debuggerIsSeenOnlyWhenTraced_data()
    {
        QTest::addColumn<bool>("traced");
        QTest::newRow("traced by its parent") << true;
        QTest::newRow("not traced") << false;
    }

    void debuggerIsSeenOnlyWhenTraced()
    {
        QFETCH(bool, traced);
        // The child reports through its exit code: 0 for no debugger, 1 for one seen, 3 when
        // tracing could not be set up. It uses _exit so that it neither runs the test program's
        // exit handlers nor writes out buffers copied from the parent.
        const pid_t child = fork();
        if (child == 0) {
            // PTRACE_TRACEME makes the parent the tracer without its having to attach. The child
            // gets no signal before it exits, so it does not stop and the single waitpid sees its
            // end.
            if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
                _exit(3);
            _exit(isDebuggerAttached() ? 1 : 0);
        }
        QVERIFY(child > 0);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        // Checked before the result, so that a system that forbids ptrace is named as the cause
        // and not mistaken for a wrong answer.
        QVERIFY2(WEXITSTATUS(status) != 3, "ptrace is not permitted here");
        QCOMPARE(WEXITSTATUS(status), traced ? 1 : 0);
    }
};

// Creates a QCoreApplication without any GUI, which applicationFilePath() needs for the comparison
// with the report's images.
QTEST_GUILESS_MAIN(CrashReporterTest)
#include "CrashReporterTest.moc"
