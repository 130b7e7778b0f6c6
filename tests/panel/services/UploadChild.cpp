// The uploading process of the reply-size tests, so that its peak memory is its own:
//   UploadChild <url> <file> <busy ms>
// posts <file> to <url> through KZNetManager, keeps the main thread busy for <busy ms> from
// the upload's first progress report on, and ends with one line
//   result <success|failure|nothing> <code> <peak growth in KiB> <description>
// where the growth is how far the peak resident size rose above the size before the upload.

#include "panel/services/KZNetManager.h"
#include "platform/net/HttpUpload.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QThread>

#include <cstdio>
#include <utility>

namespace {

qint64 statusKiB(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    const QString url = QString::fromLocal8Bit(argv[1]);
    const QUrl file = QUrl::fromLocalFile(QString::fromLocal8Bit(argv[2]));
    const unsigned long busy = QByteArray(argv[3]).toULong();

    // A first upload, to a port nobody listens on, sets up what every upload shares (the
    // HTTP library, its TLS library), so that the growth is the transfer's own.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        closedPort = probe.serverPort();
    }
    const QString warmUp = QStringLiteral("http://127.0.0.1:%1/").arg(closedPort);
    KZNetManager::upload(warmUp, std::nullopt, file, QStringLiteral("File"), {}, {});
    QEventLoop settling;
    QObject::connect(KZNetManager::requests().value(warmUp), &HttpUpload::finished, &settling,
                     &QEventLoop::quit);
    settling.exec();

    // Starts the peak over from the present size where the kernel allows it.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    clear.close();
    const qint64 before = statusKiB("VmRSS");

    QByteArray outcome = "nothing 0";
    QString description;
    KZNetManager::upload(
        url, std::nullopt, file, QStringLiteral("File"),
        [&](const QVariantMap &) { outcome = "success 0"; },
        [&](const KZNetError &error) {
            outcome = "failure " + QByteArray::number(error.code);
            description = error.description;
        });
    HttpUpload *upload = KZNetManager::requests().value(url);
    QObject::connect(upload, &HttpUpload::progress, &app, [busy, slept = false]() mutable {
        if (!std::exchange(slept, true))
            QThread::msleep(busy);
    });
    QObject::connect(upload, &HttpUpload::finished, &app, [&] {
        const QByteArray line = "result " + outcome + ' ' +
                                QByteArray::number(statusKiB("VmHWM") - before) + ' ' +
                                description.toUtf8() + '\n';
        std::fwrite(line.constData(), 1, line.size(), stdout);
        std::fflush(stdout);
        app.quit();
    });
    return app.exec();
}
