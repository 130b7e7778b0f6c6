#pragma once

#include <QObject>

class QSocketNotifier;

/** Turns the signals a desktop session ends a program with (SIGTERM, SIGHUP, SIGINT) into an
    orderly quit of the event loop, so the program's quit steps still run (pending user
    defaults are written, the device is closed). One per process; main thread. */
class QuitOnSignals : public QObject {
public:
    explicit QuitOnSignals(QObject *parent = nullptr);
    ~QuitOnSignals() override;

private:
    static void handle(int signal);
    QSocketNotifier *m_notifier = nullptr;
};
