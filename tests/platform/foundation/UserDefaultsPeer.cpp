// A second process on a defaults file, driven line by line on standard input:
//   set <key> <json value>   remove <key>   sync   get <key>   quit
//   burst <prefix> <n>: sets <prefix>0 .. <prefix>n-1 to their numbers, writing after each
//   hold / release: takes the file's lock and keeps it (a writer stalled on a slow disk)
//   raise <signal>: sends the signal to this process, then answers
// Started as "UserDefaultsPeer <file> refuse-lock-signal", sigaction() refuses it a handler
// for the signal that ends the lock wait (SIGRTMAX).
// Each command answers one line on standard output: "ok", "failed", or for get the value's
// type name and its JSON ("bool true", "QVariantList [[true,false]]", "none").

#include "platform/foundation/UserDefaults.h"
#include "tests/support/SyscallFilter.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    // Installing a handler for the signal fails with EINVAL from now on.
    if (argc == 3 && QByteArray(argv[2]) == "refuse-lock-signal" &&
        !syscallfilter::refuse(SYS_rt_sigaction, 0, syscallfilter::Match::Equals, SIGRTMAX, EINVAL))
        return 3;
    QCoreApplication app(argc, argv);
    if (argc != 2 && argc != 3)
        return 2;
    UserDefaults defaults(QString::fromLocal8Bit(argv[1]));
    auto answer = [](const QByteArray &line) {
        std::fwrite(line.constData(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };

    int held = -1;
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        std::string raw;
        if (!std::getline(std::cin, raw)) {
            app.quit();
            return;
        }
        const QByteArray line = QByteArray::fromStdString(raw);
        const QList<QByteArray> words = line.split(' ');
        const QByteArray command = words.value(0);
        const QString key = QString::fromUtf8(words.value(1));
        if (command == "set") {
            const QByteArray json = line.mid(command.size() + words.value(1).size() + 2);
            const QJsonValue value = QJsonDocument::fromJson("[" + json + "]").array().at(0);
            defaults.set(key, value.toVariant());
            answer("ok");
        } else if (command == "remove") {
            defaults.remove(key);
            answer("ok");
        } else if (command == "sync") {
            answer(defaults.synchronize() ? "ok" : "failed");
        } else if (command == "get") {
            const QVariant value = defaults.object(key);
            answer(value.isValid() ? QByteArray(value.typeName()) + ' ' +
                                         QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)})
                                             .toJson(QJsonDocument::Compact)
                                             .chopped(1)
                                             .mid(1)
                                   : QByteArray("none"));
        } else if (command == "burst") {
            bool ok = true;
            for (int i = 0; i < words.value(2).toInt(); ++i) {
                defaults.set(key + QString::number(i), i);
                ok = (defaults.synchronize() || defaults.waitsForLock()) && ok;
            }
            answer(ok ? "ok" : "failed");
        } else if (command == "hold") {
            held = ::open(QFile::encodeName(defaults.filePath() + ".lock").constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            answer(held >= 0 && flock(held, LOCK_EX) == 0 ? "ok" : "failed");
        } else if (command == "release") {
            ::close(held);
            held = -1;
            answer("ok");
        } else if (command == "raise") {
            ::kill(getpid(), words.value(1).toInt());
            answer("ok");
        } else if (command == "quit") {
            answer("ok");
            app.quit();
        } else {
            answer("unknown");
        }
    });
    return app.exec();
}
