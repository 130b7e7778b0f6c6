#pragma once

#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>

/** Sends this process's standard output (or standard error) to a temporary file while it
    lives, so that a test can check the lines the code prints. When the running test has
    failed by the time the capture ends, the captured text is passed on to the real output,
    next to the failure; so it is when the process ends meanwhile on a fatal signal or a
    sanitizer's report, which then reach the real output too. Main thread. */
class StdoutCapture {
public:
    /** Captures `stream`: stdout or stderr. */
    explicit StdoutCapture(std::FILE *stream = stdout);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    /** Everything printed since the capture began; capturing goes on. */
    QString text() const;

private:
    /** Passes on what every capture under way holds and gives each stream back.
        Async-signal-safe. */
    static void passOnAll();
    static void onFatalSignal(int signal);
    /** Gives back the handlers that were there before the outermost capture began, where
        ours still are. Async-signal-safe. */
    static void restoreHandlers();

    std::FILE *m_stream;
    int m_fd = -1; // the stream's
    std::FILE *m_file = nullptr;
    int m_fileFd = -1;
    int m_saved = -1;                 // where the stream went before
    StdoutCapture *m_outer = nullptr; // the capture under way when this one began
};

/** Runs `work` under a capture and returns what it printed. */
QString captureStdout(const std::function<void()> &work);

/** Runs `work` under a capture and returns the lines it printed, without line ends. */
QStringList printedBy(const std::function<void()> &work);
