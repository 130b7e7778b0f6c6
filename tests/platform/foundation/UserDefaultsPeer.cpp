// A second process on a defaults file, driven line by line on standard input:
//   set <key> <json value>   remove <key>   sync   get <key>   quit
//   burst <prefix> <n>: sets <prefix>0 .. <prefix>n-1 to their numbers, writing after each
//   hold / release: takes the file's lock and keeps it (a writer stalled on a slow disk)
//   raise <signal>: sends the signal to this process, then answers
// Started as "UserDefaultsPeer <file> refuse-lock-signal", it runs as under Valgrind, where
// a handler for the signal that ends the lock wait (SIGRTMAX) cannot be installed.
// Each command answers one line on standard output: "ok", "failed", or for get the value's
// type name and its JSON ("bool true", "QVariantList [[true,false]]", "none").

#include "platform/foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// From now on, installing a handler for `signal` fails with EINVAL.
bool refuseHandlerFor(int signal)
{
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#endif
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigaction, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(signal), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && QByteArray(argv[2]) == "refuse-lock-signal" && !refuseHandlerFor(SIGRTMAX))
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
