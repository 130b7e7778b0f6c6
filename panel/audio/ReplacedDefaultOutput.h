#pragma once

#include "platform/audio/AudioSystem.h"

#include <QString>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

/** The default output that the panel replaced with the virtual device, and its return: at the
    panel's end, when the interface goes away, and at the next start after a run that never
    reached its end. The replaced output is kept in memory and, for that next start, in a record
    of the state folder; a record that cannot be written changes nothing else.

    What is given back is a real output, never the virtual device: the user's own choice where
    its output is there, else the output the desktop played to before, else the best one there.
    The session manager falls back on the outputs chosen before (newest first) ahead of its own
    preference, so every output there is chosen once before the last, and the virtual device
    ends behind all of them.

    Threads: the steps that talk to the server run on the audio system's default-output worker
    (postDefaultOutputWork); only the end waits for them, bounded by kEndWaitMs. */
class ReplacedDefaultOutput : public std::enable_shared_from_this<ReplacedDefaultOutput> {
public:
    /** What the desktop had before the virtual device was made its default. */
    struct Replaced {
        QString configured; ///< the user's choice; empty: none
        QString effective;  ///< the output it played to
        QString ours;       ///< the choice naming the virtual device
        bool operator==(const Replaced &) const = default;
    };

    /** How long the end waits for the server at most. */
    static constexpr int kEndWaitMs = 6000;
    /** The largest record read; a longer one is not a record of ours. */
    static constexpr qint64 kMaxRecordBytes = 4096;

    /** $XDG_STATE_HOME/k7/replaced-default-output.json (~/.local/state when the variable is
        unset or relative). */
    static QString defaultPath();
    /** The process's one, whose record is at defaultPath() as it is at each use. */
    static std::shared_ptr<ReplacedDefaultOutput> shared();

    /** Keeps the record at `path`; an empty one means defaultPath() at each use. */
    explicit ReplacedDefaultOutput(QString path = QString());

    /** Set-up: makes `device` the default output of `system` on its worker; returns at once. */
    void makeDefault(const std::shared_ptr<AudioSystem> &system, AudioObjectID device);
    /** The interface gone, or a start that finds a record: gives the default back on the
        worker; returns at once. */
    void giveBackLater(const std::shared_ptr<AudioSystem> &system);
    /** The end: gives the default back, waiting up to kEndWaitMs for the worker. */
    void giveBack(const std::shared_ptr<AudioSystem> &system);

    /** The set-up's step, on the calling thread: keeps what the desktop has (unless it is
        already the virtual device `ours`: then what is kept stays) and makes `ours` the
        user's choice. */
    OSStatus takeNow(AudioSystem &system, const QString &ours);
    /** The give-back's step, on the calling thread; no step begins after `deadline`. True
        once given back (or nothing was kept); false keeps the record for the next try. */
    bool giveBackNow(AudioSystem &system, std::chrono::steady_clock::time_point deadline =
                                              std::chrono::steady_clock::time_point::max());

    /** What is kept: in memory, else in the record (a bad one is named once on the console). */
    std::optional<Replaced> kept() const;

    QString path() const;

private:
    std::optional<Replaced> readRecord() const;
    void writeRecord(const Replaced &replaced) const;
    void forget();

    const QString m_path;
    mutable std::mutex m_mutex;
    std::optional<Replaced> m_replaced;        // under m_mutex
    mutable bool m_recordReported = false;     // under m_mutex: a bad record is named once
    mutable bool m_unwritableReported = false; // under m_mutex
};
