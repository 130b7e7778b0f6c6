#pragma once

#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>

/** Sends this process's standard output (or standard error) to a temporary file while it
    lives, so that a test can check the lines the code prints. When the running test has
    failed by the time the capture ends, the captured text is passed on to the real output,
    next to the failure. */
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
    std::FILE *m_stream;
    std::FILE *m_file = nullptr;
    int m_saved = -1;
};

/** Runs `work` under a capture and returns what it printed. */
QString captureStdout(const std::function<void()> &work);

/** Runs `work` under a capture and returns the lines it printed, without line ends. */
QStringList printedBy(const std::function<void()> &work);
