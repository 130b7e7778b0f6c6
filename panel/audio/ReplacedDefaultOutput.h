#pragma once

#include "platform/audio/AudioSystem.h"

#include <QString>

#include <optional>

/** The default output that the panel replaced with the virtual device, and its return when the
    panel ends. The replaced choice is kept in a file of the state folder, so that a run that
    finds the virtual device already the default (an earlier run crashed) still has the user's
    choice to give back. Main thread. */
class ReplacedDefaultOutput {
public:
    /** $XDG_STATE_HOME/k7/replaced-default-output.json (~/.local/state when the variable is
        unset or relative). */
    static QString defaultPath();

    explicit ReplacedDefaultOutput(QString path = defaultPath());

    /** Makes `device` the default output of `system`. The choice it replaces is kept first,
        unless it was that device already: then a choice kept by an earlier run stays. Returns
        the status of setting the default. */
    OSStatus makeDefault(AudioSystem &system, AudioObjectID device);

    /** For the end of the panel: while the server's choice is still the one makeDefault() made,
        records the kept choice again (one whose device is gone leaves the server to pick until
        it is back; an empty one, no choice, lets the server pick). A choice made meanwhile by
        the user stays. The kept choice is forgotten once settled and stays for the next end
        when the server does not answer. Waits for the server a few bounded times at most. */
    void giveBack(AudioSystem &system);

    /** The kept choice: std::nullopt when none is kept or the file is unreadable. */
    std::optional<QString> kept() const;

    const QString &path() const { return m_path; }

private:
    void keep(const QString &choice) const;

    QString m_path;
    std::optional<QString> m_ours; // the choice makeDefault() records
};
