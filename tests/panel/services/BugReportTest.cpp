#include "panel/services/BugReport.h"
#include "UploadReceiver.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/services/KZNetManager.h"
#include "platform/crash/CrashReporter.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/CraftedReport.h"
#include "tests/support/CrashChild.h"
#include "tests/support/StdoutCapture.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

class BugReportTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_home;

    static QString textPath() { return QDir(BugReport::reportTextFolder()).filePath("test.txt"); }
    static std::unique_ptr<CrashReporter> reporter()
    {
        return CrashReporter::create({BugReport::crashReporterDirectory()});
    }
    static void setServer(const QString &url)
    {
        UserDefaults::standard().set(QStringLiteral("crashReportServerURL"), url);
    }
    static void crashOnce()
    {
        const int status =
            crashchild::run(BugReport::crashReporterDirectory(), crashchild::writeThroughNull);
        QVERIFY(WIFSIGNALED(status));
        QVERIFY(reporter()->hasPendingCrashReport());
    }
    // Runs the step and waits until its upload, if any, has ended.
    static void runStep()
    {
        BugReport::checkAndUploadCrashReport();
        QTRY_VERIFY(!KZNetManager::isUploading());
        QCoreApplication::processEvents();
    }

private slots:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", m_home.filePath("data").toUtf8());
        qputenv("K7_DEFAULTS_FILE", m_home.filePath("defaults.json").toUtf8());
        QCoreApplication::setApplicationName("K7_Controller");
        QCoreApplication::setOrganizationDomain("com.zyl.zylTarn.k7");
        QCoreApplication::setApplicationVersion("1.2.3");
        qApp->setProperty("applicationBuild", QStringLiteral("45"));
        QGuiApplication::setApplicationDisplayName("K7 Controller");
        ZYLShareHelper::shared().deviceSn = "SN0042";
        ZYLShareHelper::shared().deviceVersion = "1.05";
        ZYLShareHelper::shared().deviceName = "K7 Pro";
        KZNetManager::setTransferTimeout(2s);
        KZNetManager::setDeadline(1s);
        QVERIFY(BugReport::crashReporterDirectory().startsWith(m_home.path()));
        QVERIFY(BugReport::reportTextFolder().startsWith(m_home.path()));
    }

    void init()
    {
        reporter()->purgePendingCrashReport();
        QFile::remove(textPath());
        UserDefaults::standard().remove(QStringLiteral("crashReportTextFolder"));
    }

    void uploadsThePendingReportWithTheNineFieldsThenForgetsIt()
    {
        crashOnce();
        UploadReceiver receiver;
        setServer(receiver.baseUrl() + "/");
        StdoutCapture out;
        runStep();

        QCOMPARE(receiver.requests.size(), 1);
        const auto &request = receiver.requests.first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/Api/UploadReport"));
        QCOMPARE(request.parts.size(), 10);
        QCOMPARE(request.parts[0].headers.value("content-disposition"),
                 QByteArray(R"(form-data; name="File"; filename="file.txt")"));
        QCOMPARE(request.parts[0].headers.value("content-type"), QByteArray("text/plain"));
        QVERIFY(request.parts[0].body.startsWith("Incident Identifier: "));
        QVERIFY(request.parts[0].body.contains("Exception Type:  SIGSEGV"));

        const QList<std::pair<QByteArray, QByteArray>> fields{
            {"appBuild", "45"},           {"appId", "com.zyl.zylTarn.k7"},
            {"appName", "K7 Controller"}, {"appVersion", "1.2.3"},
            {"deviceName", "K7 Pro"},     {"deviceSn", "SN0042"},
            {"deviceVersion", "1.05"},    {"productId", "0007"},
            {"vendorId", "309C"}};
        for (int i = 0; i < fields.size(); ++i) {
            const auto &part = request.parts[i + 1];
            QCOMPARE(part.headers,
                     (QMap<QByteArray, QByteArray>{
                         {"content-disposition", "form-data; name=\"" + fields[i].first + "\""}}));
            QCOMPARE(part.body, fields[i].second);
        }

        QVERIFY(!reporter()->hasPendingCrashReport());
        QVERIFY(!QFile::exists(textPath()));
        QVERIFY(out.text().contains(QStringLiteral("文件删除成功\n")));

        // Nothing pending any more: the next step sends nothing.
        runStep();
        QCOMPARE(receiver.requests.size(), 1);
    }

    void aReportTheServerDidNotTakeStaysForTheNextStep_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QByteArray>("redirectTo");
        QTest::addColumn<UploadReceiver::Mode>("mode");
        const auto answer = UploadReceiver::Mode::Answer;
        QTest::newRow("json array") << 200 << QByteArray("[]") << false << QByteArray() << answer;
        QTest::newRow("not json") << 200 << QByteArray("Thanks!") << false << QByteArray()
                                  << answer;
        QTest::newRow("500 with a json object")
            << 500 << QByteArray("{}") << false << QByteArray() << answer;
        QTest::newRow("refused port") << 200 << QByteArray("{}") << true << QByteArray() << answer;
        // Followed, the redirect would be a GET without the report answered with an object.
        QTest::newRow("302 to a json object")
            << 302 << QByteArray("{}") << false << QByteArray("/thanks") << answer;
        QTest::newRow("303 to a json object")
            << 303 << QByteArray("{}") << false << QByteArray("/thanks") << answer;
        QTest::newRow("2 GiB reply")
            << 200 << QByteArray() << false << QByteArray() << UploadReceiver::Mode::Huge;
        QTest::newRow("2 GiB chunked reply")
            << 200 << QByteArray() << false << QByteArray() << UploadReceiver::Mode::Chunked;
        QTest::newRow("endless chunk")
            << 200 << QByteArray() << false << QByteArray() << UploadReceiver::Mode::EndlessChunk;
        QTest::newRow("reply trickling past the deadline")
            << 200 << QByteArray("{" + QByteArray(1000, ' ') + "}") << false << QByteArray()
            << UploadReceiver::Mode::Drip;
    }

    void aReportTheServerDidNotTakeStaysForTheNextStep()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, refused);
        QFETCH(QByteArray, redirectTo);
        QFETCH(UploadReceiver::Mode, mode);
        crashOnce();
        UploadReceiver receiver;
        receiver.status = status;
        receiver.reply = body;
        receiver.redirectTo = redirectTo;
        receiver.mode = mode;
        receiver.announceLength = false;
        receiver.dripInterval = 100ms;
        if (refused) {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            setServer(QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort()));
        } else {
            setServer(receiver.baseUrl());
        }
        {
            StdoutCapture out;
            runStep();
            QVERIFY(!out.text().contains(QStringLiteral("文件删除成功")));
        }
        QCOMPARE(receiver.requests.size(), refused ? 0 : 1);
        QVERIFY(reporter()->hasPendingCrashReport());
        QVERIFY(QFile::exists(textPath()));

        // The next set-up sends the same report again, and this time it is taken.
        QFile text(textPath());
        QVERIFY(text.open(QIODevice::ReadOnly));
        const QByteArray firstText = text.readAll();
        text.close();
        receiver.status = 200;
        receiver.reply = "{}";
        receiver.redirectTo.clear();
        receiver.mode = UploadReceiver::Mode::Answer;
        setServer(receiver.baseUrl());
        runStep();
        QCOMPARE(receiver.requests.last().parts.value(0).body, firstText);
        QVERIFY(!reporter()->hasPendingCrashReport());
        QVERIFY(!QFile::exists(textPath()));
    }

    void nothingPendingSendsNothing()
    {
        UploadReceiver receiver;
        setServer(receiver.baseUrl());
        // An earlier test's receiver may have had the same port: its upload stays listed.
        const QString url = receiver.baseUrl() + "/Api/UploadReport";
        HttpUpload *const earlier = KZNetManager::requests().value(url);
        StdoutCapture out;
        runStep();
        QTest::qWait(100);
        QCOMPARE(receiver.connections, 0);
        QCOMPARE(KZNetManager::requests().value(url), earlier);
        QVERIFY(!QFile::exists(textPath()));
        QCOMPARE(out.text(), QString());
    }

    void withoutAServerTheReportIsKept_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("message");
        QTest::newRow("none set") << QString() << "Crash report kept: no report server is set";
        QTest::newRow("not http") << "file:///tmp"
                                  << "is not an http(s) URL: file:///tmp";
        // A password in the URL is never printed.
        QTest::newRow("not http, with a password") << "ftp://bob:secret@host/x"
                                                   << "is not an http(s) URL: ftp://host/x";
        QTest::newRow("no host, with a password") << "http://bob:secret@/x"
                                                  << "is not an http(s) URL: http:///x";
        QTest::newRow("not valid, with a password") << "http://bob:secret@exa mple.com/"
                                                    << "is not a valid URL";
    }

    void withoutAServerTheReportIsKept()
    {
        QFETCH(QString, server);
        QFETCH(QString, message);
        crashOnce();
        if (server.isEmpty())
            UserDefaults::standard().remove(QStringLiteral("crashReportServerURL"));
        else
            setServer(server);
        StdoutCapture out;
        runStep();
        QVERIFY2(out.text().contains(message), qPrintable(out.text()));
        QVERIFY2(!out.text().contains("secret"), qPrintable(out.text()));
        QVERIFY(reporter()->hasPendingCrashReport());
    }

    void aDamagedPendingReportStaysAndIsNotSent()
    {
        UploadReceiver receiver;
        setServer(receiver.baseUrl());
        QDir().mkpath(BugReport::crashReporterDirectory());
        QFile damaged(reporter()->pendingReportPath());
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write("K7CRASH1 not a record");
        damaged.close();
        StdoutCapture out;
        runStep();
        QVERIFY(out.text().startsWith(QStringLiteral("Failed to load and parse crash report: ")));
        QVERIFY(reporter()->hasPendingCrashReport());
        QCOMPARE(receiver.connections, 0);
    }

    void aReportOverTheCapIsSetAsideAndNotSent_data()
    {
        QTest::addColumn<qint64>("sparseSize"); // 0: a crafted report instead
        QTest::newRow("1 GiB file") << (qint64(1) << 30);
        QTest::newRow("100000 frames") << qint64(0);
    }
    void aReportOverTheCapIsSetAsideAndNotSent()
    {
        QFETCH(qint64, sparseSize);
        UploadReceiver receiver;
        setServer(receiver.baseUrl());
        QDir().mkpath(BugReport::crashReporterDirectory());
        QFile pending(reporter()->pendingReportPath());
        QVERIFY(pending.open(QIODevice::WriteOnly));
        if (sparseSize > 0) {
            QVERIFY(pending.resize(sparseSize));
        } else {
            CraftedReport crafted;
            crafted.frames = 100000;
            pending.write(crafted.bytes());
        }
        pending.close();

        StdoutCapture out;
        runStep();
        const QString printed = out.text();
        QVERIFY2(printed.startsWith(QStringLiteral("Crash report set aside as ")),
                 qPrintable(printed));
        QCOMPARE(printed.count('\n'), 1);
        QVERIFY(!reporter()->hasPendingCrashReport());
        QVERIFY(
            QFile::exists(QDir(BugReport::crashReporterDirectory()).filePath("set-aside.k7crash")));
        QVERIFY(!QFile::exists(textPath()));
        QCOMPARE(receiver.connections, 0);
    }

    void aTextFolderThatCannotBeWrittenKeepsTheReport()
    {
        crashOnce();
        QFile blocker(m_home.filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        UserDefaults::standard().set(QStringLiteral("crashReportTextFolder"),
                                     m_home.filePath("blocker/sub"));
        StdoutCapture out;
        runStep();
        const QString printed = out.text();
        QVERIFY(printed.startsWith(QStringLiteral("写入文件失败：")));
        // The reason the folder could not be made, not the save file's "Unknown error".
        QVERIFY2(printed.contains(QStringLiteral("Not a directory")), qPrintable(printed));
        QVERIFY(reporter()->hasPendingCrashReport());
    }

    // A report folder that another user can change, or that is another user's, is left
    // alone: a report planted there is not sent in the user's name, nothing is written, and
    // the console says so once. Put right, the folder's report is sent as before.
    void aReportFolderNotTheUsersOwnIsLeftAlone_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("otherOwner");
        QTest::addColumn<bool>("throughLink");
        QTest::addColumn<QString>("reason");
        QTest::newRow("writable by group") << 0770 << false << false << "writable by group (";
        QTest::newRow("writable by others") << 0757 << false << false << "writable by others";
        QTest::newRow("owned by another user")
            << 0700 << true << false << "belongs to another user";
        QTest::newRow("a link to a folder of the user's own")
            << 0700 << false << true << "is a symbolic link";
    }
    void aReportFolderNotTheUsersOwnIsLeftAlone()
    {
        QFETCH(int, mode);
        QFETCH(bool, otherOwner);
        QFETCH(bool, throughLink);
        QFETCH(QString, reason);
        const QString folder = BugReport::crashReporterDirectory();
        QVERIFY(reporter());
        const QString real = throughLink ? folder + ".real" : folder;
        const QByteArray realName = QFile::encodeName(real);
        auto putRight = [&] {
            if (otherOwner)
                QCOMPARE(chown(realName.constData(), geteuid(), getegid()), 0);
            QCOMPARE(chmod(realName.constData(), 0700), 0);
            if (throughLink)
                QVERIFY(QFile::remove(folder) && QDir().rename(real, folder));
        };
        auto guard = qScopeGuard(putRight);
        if (throughLink)
            QVERIFY(QDir().rename(folder, real) && QFile::link(real, folder));
        const QString pending = QDir(real).filePath("pending.k7crash");
        const QByteArray crafted = CraftedReport().bytes();
        {
            QFile planted(pending);
            QVERIFY(planted.open(QIODevice::WriteOnly) && planted.write(crafted) > 0);
        }
        QCOMPARE(chmod(realName.constData(), mode_t(mode)), 0);
        if (otherOwner && chown(realName.constData(), 65534, 65534) != 0)
            QSKIP("this user cannot give a folder away");
        const auto listing = [&real] {
            return QDir(real).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                        QDir::NoDotAndDotDot);
        };
        const QStringList before = listing();

        UploadReceiver receiver;
        setServer(receiver.baseUrl());
        {
            StdoutCapture out;
            runStep();
            runStep(); // a later set-up: nothing new to say
            QTest::qWait(100);
            const QStringList lines = out.text().split('\n', Qt::SkipEmptyParts);
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines.first().startsWith(
                         "Could not create an instance of the crash reporter: " + folder +
                         " is left alone: ") &&
                         lines.first().contains(reason),
                     qPrintable(lines.first()));
        }
        QCOMPARE(receiver.connections, 0);
        QVERIFY(!QFile::exists(textPath()));
        QCOMPARE(listing(), before);
        QFile kept(pending);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), crafted);

        guard.dismiss();
        putRight();
        runStep();
        QCOMPARE(receiver.requests.size(), 1);
        QVERIFY(!reporter()->hasPendingCrashReport());
    }

    // Under umask 000 as under any other, the folders made for reports are the user's alone.
    void foldersTheStepMakesAreTheUsersOwn()
    {
        const QByteArray data = qgetenv("XDG_DATA_HOME");
        const QString fresh = m_home.filePath("fresh");
        qputenv("XDG_DATA_HOME", QFile::encodeName(fresh));
        const QString texts = m_home.filePath("texts");
        UserDefaults::standard().set(QStringLiteral("crashReportTextFolder"), texts + "/sub");
        setServer(QString());
        const mode_t saved = umask(0);
        auto restore = qScopeGuard([&] {
            umask(saved);
            qputenv("XDG_DATA_HOME", data);
        });
        crashOnce();
        runStep();
        QVERIFY(QFile::exists(texts + "/sub/test.txt"));
        QVERIFY(reporter()->purgePendingCrashReport());
        for (const QString &path : {fresh, fresh + "/K7_Controller",
                                    fresh + "/K7_Controller/CrashReports", texts, texts + "/sub"}) {
            struct stat info {};
            QCOMPARE(stat(QFile::encodeName(path).constData(), &info), 0);
            QCOMPARE(info.st_mode & 07777, 0700u);
        }
    }

    // A relative XDG_DATA_HOME is ignored: reports never land under the working folder.
    void aRelativeDataFolderIsIgnored()
    {
        const QByteArray data = qgetenv("XDG_DATA_HOME");
        const QByteArray home = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_DATA_HOME", "relative/share");
        auto restore = qScopeGuard([&] {
            qputenv("XDG_DATA_HOME", data);
            qputenv("HOME", home);
        });
        const QString expected = m_home.filePath(".local/share/K7_Controller");
        QCOMPARE(BugReport::crashReporterDirectory(), expected + "/CrashReports");
        QCOMPARE(BugReport::reportTextFolder(), expected);
    }

    void removingAfterUploadWhenTheFileIsGone()
    {
        crashOnce();
        auto r = reporter();
        StdoutCapture out;
        BugReport::removeUploadedReport(*r, QUrl::fromLocalFile(m_home.filePath("gone.txt")));
        QCOMPARE(out.text(), QStringLiteral("文件不存在\n"));
        QVERIFY(!r->hasPendingCrashReport());
    }

    void theStepEnablesCapture()
    {
        setServer(QString());
        runStep();
        // The step installed the handler in this process: a forked child that crashes
        // without enabling anything itself leaves a report.
        const pid_t child = fork();
        if (child == 0)
            crashchild::writeThroughNull();
        int status = 0;
        waitpid(child, &status, 0);
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGSEGV);
        QVERIFY(reporter()->hasPendingCrashReport());
    }
};

QTEST_MAIN(BugReportTest)
#include "BugReportTest.moc"
