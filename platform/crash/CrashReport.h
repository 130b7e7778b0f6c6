#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

/** One captured crash as read back from the reporter's storage: the signal, the crashed
    thread's frames and registers, and the binary images that were mapped at the time.
    Frames are kept as addresses with the image that holds them; nothing is symbolicated. */
class CrashReport {
public:
    struct Frame {
        quint64 address = 0;
        int imageIndex = -1; // into images, -1 when no image holds the address
    };
    struct Register {
        QString name;
        quint64 value = 0;
    };
    struct Image {
        quint64 loadAddress = 0;
        quint64 size = 0;
        QString path;
    };

    QString incidentId;
    QDateTime time;
    QString codeType;

    QString processName;
    QString processPath;
    int processId = 0;
    int parentProcessId = 0;
    QString parentProcessName;
    QString identifier;
    QString version;

    QString osName;
    QString osRelease;
    QString osVersion;
    QString machine;

    int signal = 0;
    int signalCode = 0;
    std::optional<quint64> faultAddress;
    std::optional<int> senderProcessId;

    qint64 threadId = 0;
    QString threadName;
    QList<Frame> frames;
    QList<Register> registers;
    QList<Image> images;

    /** Parses bytes of a pending report. Any thread. Gives nothing and sets `error` when
        the bytes are not a crash report of this program's format, and also sets
        `overLimit` when they hold more (bytes, frames, images, registers, text) than the
        crash handler ever writes. A time that cannot be a date is left invalid. */
    static std::optional<CrashReport> fromData(const QByteArray &data, QString *error = nullptr,
                                               bool *overLimit = nullptr);

    /** The report as a crash log: header, exception, crashed thread's frames as image plus
        offset, its registers and the binary images. Any thread. Empty for a report that
        holds no signal. */
    QString text() const;

    /** "SIGSEGV" and the like; "SIG<n>" for a number without a name. */
    static QString signalName(int signal);
    /** "SEGV_MAPERR" and the like for the signal's si_code; the number when unknown. */
    static QString signalCodeName(int signal, int code);
};
