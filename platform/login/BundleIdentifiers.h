#pragma once

#include <QString>

/** The identifiers under which the two programs know each other: each owns its
    identifier as a name on the session bus while it runs. */
namespace bundle {

/** The panel, K7_Controller; also the basename of its desktop entry. */
inline const QString panelIdentifier = QStringLiteral("com.zyl.zylTarn.k7");

/** The login launch helper, K7LaunchHelper; also the basename of its autostart entry. */
inline const QString launchHelperIdentifier = QStringLiteral("ZYL.K7LaunchHelper");

/** The distributed notification that tells a running launch helper to quit. */
inline const QString terminateHelperNotification =
    QStringLiteral("TerminateAppHelperNotificationName");

} // namespace bundle
