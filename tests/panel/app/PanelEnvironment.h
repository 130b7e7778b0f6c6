#pragma once

#include <QProcessEnvironment>
#include <QString>

/** The environment the real panel runs in for a test: an emulated interface, a simulated
    audio system, no screen, the defaults in `defaultsFile` and no launch helper (a missing
    program in `scratch`). */
inline QProcessEnvironment panelEnvironment(const QString &defaultsFile, const QString &scratch)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("K7_USB"), QStringLiteral("emulated"));
    env.insert(QStringLiteral("K7_AUDIO"), QStringLiteral("simulated"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("K7_DEFAULTS_FILE"), defaultsFile);
    env.insert(QStringLiteral("K7_LAUNCH_HELPER"), scratch + QStringLiteral("/no-helper"));
    return env;
}
