#include "panel/services/KZNetManager.h"
#include "UploadReceiver.h"
#include "platform/net/HttpUpload.h"
#include "tests/support/StdoutCapture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace std::chrono_literals;

class KZNetManagerTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QUrl m_file;

    // A JSON object {"pad":"-   ...   "} of exactly `size` bytes.
    static QByteArray paddedObject(qsizetype size)
    {
        QByteArray object = R"({"pad":"-"})";
        object.insert(object.size() - 1, QByteArray(size - object.size(), ' '));
        return object;
    }

    struct Outcome {
        int successes = 0;
        int failures = 0;
        QVariantMap reply;
        KZNetError error;
    };

    void start(const QString &url, const std::optional<QVariantMap> &parameters, Outcome &outcome,
               const QUrl &file = {})
    {
        KZNetManager::upload(
            url, parameters, file.isEmpty() ? m_file : file, QStringLiteral("File"),
            [&outcome](const QVariantMap &reply) {
                ++outcome.successes;
                outcome.reply = reply;
            },
            [&outcome](const KZNetError &error) {
                ++outcome.failures;
                outcome.error = error;
            });
    }

private slots:
    void initTestCase()
    {
        QFile file(m_dir.filePath("report.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("crash text\n");
        file.close();
        m_file = QUrl::fromLocalFile(file.fileName());
        KZNetManager::setTransferTimeout(2s);
    }

    void cleanup() { QTRY_VERIFY(!KZNetManager::isUploading()); }

    void sendsTheFileThenOnlyTextParameters()
    {
        UploadReceiver receiver;
        Outcome outcome;
        StdoutCapture out;
        start(receiver.baseUrl() + "/up",
              QVariantMap{
                  {"b", "second"}, {"n", 42}, {"d", 1.5}, {"a", "first"}, {"l", QVariantList{"x"}}},
              outcome);
        QTRY_COMPARE(outcome.successes, 1);
        QCOMPARE(receiver.requests.size(), 1);
        const auto &request = receiver.requests.first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/up"));
        QVERIFY(request.headers.value("content-type").startsWith("multipart/form-data; boundary="));
        QCOMPARE(request.parts.size(), 3);
        QCOMPARE(request.parts[0].headers.value("content-disposition"),
                 QByteArray(R"(form-data; name="File"; filename="file.txt")"));
        QCOMPARE(request.parts[0].headers.value("content-type"), QByteArray("text/plain"));
        QCOMPARE(request.parts[0].body, QByteArray("crash text\n"));
        QCOMPARE(request.parts[1].headers,
                 (QMap<QByteArray, QByteArray>{{"content-disposition", R"(form-data; name="a")"}}));
        QCOMPARE(request.parts[1].body, QByteArray("first"));
        QCOMPARE(request.parts[2].headers.value("content-disposition"),
                 QByteArray(R"(form-data; name="b")"));
        QCOMPARE(request.parts[2].body, QByteArray("second"));
        const QString printed = out.text();
        QVERIFY2(printed.contains("Upload Progress: 1\n"), qPrintable(printed));
        QVERIFY(printed.contains("{\n}"));
    }

    void withoutParametersSendsOnlyTheFile()
    {
        UploadReceiver receiver;
        Outcome outcome;
        start(receiver.baseUrl(), std::nullopt, outcome);
        QTRY_COMPARE(outcome.successes, 1);
        QCOMPARE(receiver.requests.first().parts.size(), 1);
    }

    void replies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected"); // success, failure or nothing
        QTest::addColumn<QVariantMap>("reply");
        QTest::newRow("empty object") << 200 << QByteArray("{}") << "success" << QVariantMap();
        QTest::newRow("object") << 201 << QByteArray(R"({"code":0,"msg":"ok"})") << "success"
                                << QVariantMap{{"code", 0}, {"msg", "ok"}};
        QTest::newRow("empty array") << 200 << QByteArray("[]") << "nothing" << QVariantMap();
        QTest::newRow("string") << 200 << QByteArray(R"("ok")") << "nothing" << QVariantMap();
        QTest::newRow("number") << 200 << QByteArray("1") << "nothing" << QVariantMap();
        QTest::newRow("not json") << 200 << QByteArray("<html>ok</html>") << "nothing"
                                  << QVariantMap();
        QTest::newRow("empty body") << 200 << QByteArray() << "failure" << QVariantMap();
        QTest::newRow("500 with an object")
            << 500 << QByteArray("{}") << "failure" << QVariantMap();
        QTest::newRow("404 with an object")
            << 404 << QByteArray(R"({"code":0})") << "failure" << QVariantMap();
        // A reply is read up to 64 KiB and no further.
        QTest::newRow("object of 64 KiB")
            << 200 << paddedObject(64 * 1024) << "success" << QVariantMap{{"pad", "-"}};
        QTest::newRow("object of 64 KiB and a byte")
            << 200 << paddedObject(64 * 1024 + 1) << "failure" << QVariantMap();
    }

    void replies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QFETCH(QVariantMap, reply);
        UploadReceiver receiver;
        receiver.status = status;
        receiver.reply = body;
        Outcome outcome;
        start(receiver.baseUrl(), std::nullopt, outcome);
        QTRY_VERIFY(!KZNetManager::isUploading());
        QCoreApplication::processEvents();
        QCOMPARE(receiver.requests.size(), 1);
        QCOMPARE(outcome.successes, expected == "success" ? 1 : 0);
        QCOMPARE(outcome.failures, expected == "failure" ? 1 : 0);
        if (expected == "success")
            QCOMPARE(outcome.reply, reply);
        if (status >= 300)
            QCOMPARE(outcome.error.code, status);
    }

    // A followed 301/302/303 would become a GET without the file whose JSON answer looks
    // like success; 307/308 would send the file to a server nobody chose.
    void redirectsAreFailures_data()
    {
        QTest::addColumn<int>("status");
        for (int status : {301, 302, 303, 307, 308})
            QTest::addRow("%d", status) << status;
    }
    void redirectsAreFailures()
    {
        QFETCH(int, status);
        UploadReceiver receiver;
        receiver.status = status;
        receiver.redirectTo = "/elsewhere";
        Outcome outcome;
        start(receiver.baseUrl() + "/up", std::nullopt, outcome);
        QTRY_VERIFY(!KZNetManager::isUploading());
        QCoreApplication::processEvents();
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.failures, 1);
        QCOMPARE(outcome.error.code, status);
        QVERIFY2(outcome.error.description.contains("/elsewhere"),
                 qPrintable(outcome.error.description));
        QCOMPARE(receiver.requests.size(), 1);
        QCOMPARE(receiver.requests.first().path, QByteArray("/up"));
    }

    // A file from the memory threshold on is read as it is sent, not beforehand.
    void aFileOverTheMemoryThresholdIsSentWhole()
    {
        QByteArray content(10'000'000 + 1, '\0');
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = char('a' + i % 23);
        QFile file(m_dir.filePath("large.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        file.close();
        UploadReceiver receiver;
        Outcome outcome;
        start(receiver.baseUrl(), QVariantMap{{"a", "after"}}, outcome,
              QUrl::fromLocalFile(file.fileName()));
        QTRY_COMPARE_WITH_TIMEOUT(outcome.successes, 1, 20000);
        const auto &parts = receiver.requests.first().parts;
        QCOMPARE(parts.size(), 2);
        QVERIFY(parts[0].body == content);
        QCOMPARE(parts[1].body, QByteArray("after"));
    }

    // Certificates are checked: a server whose certificate nobody vouches for gets nothing.
    void anUntrustedCertificateIsRefused()
    {
        QProcess openssl;
        openssl.start("openssl",
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1", "-keyout", m_dir.filePath("key.pem"), "-out",
                       m_dir.filePath("cert.pem")});
        QVERIFY(openssl.waitForFinished(30000));
        QCOMPARE(openssl.exitCode(), 0);
        QFile cert(m_dir.filePath("cert.pem")), key(m_dir.filePath("key.pem"));
        QVERIFY(cert.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(&cert));
        tls.setPrivateKey(QSslKey(&key, QSsl::Ec));
        QSslServer server;
        server.setSslConfiguration(tls);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        int requests = 0;
        connect(&server, &QSslServer::pendingConnectionAvailable, &server, [&] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [&] { ++requests; });
        });
        Outcome outcome;
        start(QStringLiteral("https://127.0.0.1:%1/up").arg(server.serverPort()), std::nullopt,
              outcome);
        QTRY_COMPARE_WITH_TIMEOUT(outcome.failures, 1, 10000);
        QCOMPARE(outcome.error.code, int(QNetworkReply::SslHandshakeFailedError));
        QCOMPARE(requests, 0);
    }

    // Names are looked up before the transfer starts, and only the one the transfer connects to:
    // through a proxy the upload's own host is the proxy's to find.
    void aServerByNameIsReached_data()
    {
        QTest::addColumn<bool>("proxied");
        QTest::newRow("directly") << false;
        QTest::newRow("through a proxy") << true;
    }
    void aServerByNameIsReached()
    {
        QFETCH(bool, proxied);
        UploadReceiver receiver;
        const QString byName = receiver.baseUrl().replace("127.0.0.1", "localhost");
        // Never looked up: a lookup would wait past the stall timeout for an answer or fail.
        const QString url =
            proxied ? QStringLiteral("http://k7-upload.invalid/up") : byName + "/up";
        if (proxied)
            qputenv("http_proxy", byName.toUtf8());
        Outcome outcome;
        start(url, std::nullopt, outcome);
        QTRY_VERIFY(outcome.successes + outcome.failures > 0);
        qunsetenv("http_proxy");
        QVERIFY2(outcome.successes == 1, qPrintable(outcome.error.description));
        QCOMPARE(receiver.requests.first().path, proxied ? url.toUtf8() : QByteArray("/up"));
    }

    void transportErrorsGoToFailure()
    {
        quint16 port;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        Outcome refused;
        start(QStringLiteral("http://127.0.0.1:%1/x").arg(port), std::nullopt, refused);
        QTRY_COMPARE(refused.failures, 1);
        QCOMPARE(refused.error.code, int(QNetworkReply::ConnectionRefusedError));
        QCOMPARE(refused.successes, 0);

        UploadReceiver receiver;
        Outcome missing;
        start(receiver.baseUrl(), std::nullopt, missing,
              QUrl::fromLocalFile(m_dir.filePath("none")));
        QTRY_COMPARE(missing.failures, 1);
        QCOMPARE(receiver.connections, 0);
    }

    void aStalledUploadTimesOutAndOnlyOneRunsAtATime()
    {
        KZNetManager::setTransferTimeout(500ms);
        UploadReceiver receiver;
        receiver.mode = UploadReceiver::Mode::Silent;
        Outcome first, second;
        start(receiver.baseUrl(), std::nullopt, first);
        QVERIFY(KZNetManager::isUploading());
        start(receiver.baseUrl() + "/other", std::nullopt, second);
        QTRY_COMPARE(second.failures, 1);
        QVERIFY(!KZNetManager::requests().contains(receiver.baseUrl() + "/other"));
        QTRY_COMPARE_WITH_TIMEOUT(first.failures, 1, 10000);
        QCOMPARE(first.error.code, int(QNetworkReply::OperationCanceledError));
        QCOMPARE(receiver.requests.size(), 1);
        KZNetManager::setTransferTimeout(2s);
    }

    // Replies that would hold the upload, or its memory, without end: each fails on its own
    // and the client hangs up.
    void repliesWithoutEndFail_data()
    {
        QTest::addColumn<UploadReceiver::Mode>("mode");
        QTest::addColumn<bool>("announceLength");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        const QByteArray longObject = paddedObject(1000);
        QTest::newRow("2 GiB, length announced")
            << UploadReceiver::Mode::Huge << true << QByteArray()
            << int(QNetworkReply::UnknownContentError) << "announced a reply of 2147483648 bytes";
        QTest::newRow("2 GiB, length not announced")
            << UploadReceiver::Mode::Huge << false << QByteArray()
            << int(QNetworkReply::UnknownContentError) << "longer than the 65536 bytes";
        QTest::newRow("one byte at a time, never still for long")
            << UploadReceiver::Mode::Drip << true << longObject << int(QNetworkReply::TimeoutError)
            << "did not end within 1 s";
    }
    void repliesWithoutEndFail()
    {
        QFETCH(UploadReceiver::Mode, mode);
        QFETCH(bool, announceLength);
        QFETCH(QByteArray, reply);
        QFETCH(int, code);
        QFETCH(QString, says);
        // Bytes come well within the stall timeout; only the deadline can end the drip.
        KZNetManager::setTransferTimeout(5s);
        KZNetManager::setDeadline(1s);
        UploadReceiver receiver;
        receiver.mode = mode;
        receiver.announceLength = announceLength;
        receiver.reply = reply;
        receiver.dripInterval = 100ms;
        Outcome outcome;
        start(receiver.baseUrl(), std::nullopt, outcome);
        QTRY_COMPARE_WITH_TIMEOUT(outcome.failures, 1, 10000);
        KZNetManager::setTransferTimeout(2s);
        KZNetManager::setDeadline(120s);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.error.code, code);
        QVERIFY2(outcome.error.description.contains(says), qPrintable(outcome.error.description));
        QTRY_COMPARE(receiver.clientsGone, 1);
        // Reading stopped: what was sent is what the socket buffers took, not the body.
        QVERIFY2(receiver.bodyBytesSent < 64 * 1024 * 1024,
                 qPrintable(QString::number(receiver.bodyBytesSent)));
        QVERIFY(!KZNetManager::requests().value(receiver.baseUrl())->result().body.size());
    }

    // However a long reply comes, the uploading process holds no more of it than the cap and
    // a small constant, also while its main thread is busy and cannot read; it hangs up.
    void aLongReplyCostsTheUploaderNoMoreThanTheCap_data()
    {
        QTest::addColumn<UploadReceiver::Mode>("mode");
        QTest::addColumn<bool>("announceLength");
        QTest::addColumn<int>("busyMs");
        QTest::addColumn<QString>("says");
        const QString longer = "longer than the 65536 bytes";
        const auto huge = UploadReceiver::Mode::Huge;
        const auto chunked = UploadReceiver::Mode::Chunked;
        const auto endless = UploadReceiver::Mode::EndlessChunk;
        QTest::newRow("2 GiB, length announced, main thread busy")
            << huge << true << 2000 << "announced a reply of 2147483648 bytes";
        QTest::newRow("2 GiB read until close") << huge << false << 0 << longer;
        QTest::newRow("2 GiB read until close, main thread busy")
            << huge << false << 2000 << longer;
        QTest::newRow("2 GiB chunked") << chunked << false << 0 << longer;
        QTest::newRow("2 GiB chunked, main thread busy") << chunked << false << 2000 << longer;
        QTest::newRow("endless chunk") << endless << false << 0 << longer;
        QTest::newRow("endless chunk, main thread busy") << endless << false << 2000 << longer;
    }
    void aLongReplyCostsTheUploaderNoMoreThanTheCap()
    {
        QFETCH(UploadReceiver::Mode, mode);
        QFETCH(bool, announceLength);
        QFETCH(int, busyMs);
        QFETCH(QString, says);
        UploadReceiver receiver;
        receiver.mode = mode;
        receiver.announceLength = announceLength;
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(K7_UPLOAD_CHILD,
                    {receiver.baseUrl(), m_file.toLocalFile(), QString::number(busyMs)});
        // The receiver serves from this thread's event loop while the child uploads.
        QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning, 120000);
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
        const QList<QByteArray> result = lines.last().split(' ');
        QCOMPARE(result.value(0), QByteArray("result"));
        QCOMPARE(result.value(1), QByteArray("failure"));
        QCOMPARE(result.value(2).toInt(), int(QNetworkReply::UnknownContentError));
        const QString description = QString::fromUtf8(lines.last().split(' ').mid(4).join(' '));
        QVERIFY2(description.contains(says), qPrintable(description));
        // The cap, curl's buffers and the transfer thread's stack: well under a few MiB,
        // where a reply held whole would be GiBs.
        const qint64 growthKiB = result.value(3).toLongLong();
        QVERIFY2(growthKiB < 4 * 1024,
                 qPrintable(QStringLiteral("peak grew by %1 KiB").arg(growthKiB)));
        QTRY_COMPARE(receiver.clientsGone, 1);
        QVERIFY2(receiver.bodyBytesSent < 64 * 1024 * 1024,
                 qPrintable(QString::number(receiver.bodyBytesSent)));
    }

    // An upload still waiting for its answer when the program quits ends with the event
    // loop: the program exits at once, and no transfer thread runs on into the exit.
    void anUploadInFlightEndsWhenTheProgramQuits()
    {
        UploadReceiver receiver;
        receiver.mode = UploadReceiver::Mode::Silent;
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer sinceQuit;
        QByteArray out;
        connect(&child, &QProcess::readyReadStandardOutput, this, [&] {
            out += child.readAllStandardOutput();
            if (out.contains("quit\n") && !sinceQuit.isValid())
                sinceQuit.start();
        });
        child.start(K7_UPLOAD_QUIT_CHILD, {receiver.baseUrl(), m_file.toLocalFile()});
        // The receiver takes the request on this thread's event loop, and never answers.
        QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning, 30000);
        out += child.readAllStandardOutput();
        QVERIFY2(sinceQuit.isValid(), out.constData());
        const qint64 endedAfter = sinceQuit.elapsed();
        QCOMPARE(receiver.requests.size(), 1);
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(out.contains("upload threads at exit 0,"), out.constData());
        QCOMPARE(child.exitCode(), 0);
        // It used to leave the thread waiting out the 120 s deadline.
        QVERIFY2(endedAfter < 1000, qPrintable(QString("%1 ms").arg(endedAfter)));
    }

    // A slow reply that does end before the deadline is taken.
    void aSlowReplyWithinTheDeadlineIsTaken()
    {
        KZNetManager::setDeadline(5s);
        UploadReceiver receiver;
        receiver.mode = UploadReceiver::Mode::Drip;
        receiver.reply = R"({"a":1})";
        receiver.dripInterval = 20ms;
        Outcome outcome;
        start(receiver.baseUrl(), std::nullopt, outcome);
        QTRY_COMPARE_WITH_TIMEOUT(outcome.successes, 1, 10000);
        KZNetManager::setDeadline(120s);
        QCOMPARE(outcome.reply, (QVariantMap{{"a", 1}}));
        QCOMPARE(receiver.clientsGone, 0);
    }

    void theTableKeepsTheLatestRequestOfEachUrl()
    {
        UploadReceiver receiver;
        const QString url = receiver.baseUrl() + "/same";
        Outcome a, b;
        start(url, std::nullopt, a);
        HttpUpload *first = KZNetManager::requests().value(url);
        QVERIFY(first);
        QTRY_COMPARE(a.successes, 1);
        start(url, std::nullopt, b);
        QTRY_COMPARE(b.successes, 1);
        QVERIFY(KZNetManager::requests().value(url) != first);
        QVERIFY(KZNetManager::requests().value(url)->isFinished());
    }
};

QTEST_GUILESS_MAIN(KZNetManagerTest)
#include "KZNetManagerTest.moc"
