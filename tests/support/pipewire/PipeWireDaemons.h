#pragma once

#include "tests/support/SpawnedProcess.h"

#include <QByteArray>
#include <QStringList>

#include <memory>

/** Takes the tests' audio server away and brings it back. with-pipewire.sh exports the PIDs
    of the server and session manager it started and the folders it gave them; stop() ends the
    running pair by PID, start() starts a new pair in the same folders as children of the test,
    which are stopped by PID when this object goes. Main thread. */
class PipeWireDaemons {
public:
    PipeWireDaemons() = default;
    ~PipeWireDaemons();
    PipeWireDaemons(const PipeWireDaemons &) = delete;
    PipeWireDaemons &operator=(const PipeWireDaemons &) = delete;

    /** Whether the wrapper told where its daemons are. */
    static bool available();
    /** Whether process `pid` runs `program` and has not exited (a crash leaves no zombie
        counted as running). */
    static bool isRunning(int pid, const QByteArray &program);

    /** Stops the session manager and the server (SIGTERM). False when there was none. */
    bool stop();
    /** Starts the server, waits until it answers, then starts the session manager. False when
        either does not start or the server does not answer within a few seconds. */
    bool start();
    /** The PID of the running session manager: the one start() started, else the wrapper's. */
    int sessionManagerPid() const;
    /** The same for the server. */
    int serverPid() const;

private:
    /** The environment of the daemons and of the clients that wait for them. */
    static QStringList environment();
    std::unique_ptr<SpawnedProcess> launch(const QString &program,
                                           const QStringList &arguments) const;

    bool m_wrapperStopped = false;
    std::unique_ptr<SpawnedProcess> m_pipewire;
    std::unique_ptr<SpawnedProcess> m_wireplumber;
};
