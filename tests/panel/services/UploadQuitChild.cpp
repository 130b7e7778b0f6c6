// A program that quits while an upload waits for its answer:
//   UploadQuitChild <url> <file>
// posts <file> to <url> through KZNetManager and, once the request is sent, quits its event
// loop as File > Quit does. It prints "quit", then, as the process exits (after the static
// objects went), "upload threads at exit <n>, <ms> ms after quit", and exits with 4 when a
// transfer thread is still there.

#include "panel/services/KZNetManager.h"
#include "platform/net/HttpUpload.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

QElapsedTimer g_sinceQuit;

// Threads of this process named as the transfer's thread is.
int uploadThreads()
{
    int count = 0;
    for (const QString &task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == "k7-upload")
            ++count;
    }
    return count;
}

void checkAtExit()
{
    const int left = uploadThreads();
    std::printf("upload threads at exit %d, %lld ms after quit\n", left,
                g_sinceQuit.isValid() ? g_sinceQuit.elapsed() : -1LL);
    std::fflush(stdout);
    if (left > 0)
        _exit(4);
}

} // namespace

int main(int argc, char **argv)
{
    // Registered first, so it runs last: after main and the static objects' destructors.
    std::atexit(checkAtExit);
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QString url = QString::fromLocal8Bit(argv[1]);
    KZNetManager::upload(url, std::nullopt, QUrl::fromLocalFile(QString::fromLocal8Bit(argv[2])),
                         QStringLiteral("File"), {}, {});
    HttpUpload *upload = KZNetManager::requests().value(url);
    QObject::connect(upload, &HttpUpload::progress, &app, [](qint64 sent, qint64 total) {
        if (total <= 0 || sent < total || g_sinceQuit.isValid())
            return;
        if (uploadThreads() != 1) {
            std::printf("no transfer thread while uploading\n");
            std::exit(5);
        }
        std::printf("quit\n");
        std::fflush(stdout);
        g_sinceQuit.start();
        QCoreApplication::quit();
    });
    return app.exec();
}
