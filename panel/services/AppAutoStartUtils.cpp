/*
 * Turns starting at login on or off by registering or unregistering a helper program, then asks a
 * running helper to quit. setAutoStart checks that the helper exists, passes the operation to
 * registerLoginItemService and posts the quit request whether or not that succeeded. Results go to
 * the console and are not returned, so a caller cannot tell success from failure.
 */
#include "panel/services/AppAutoStartUtils.h"

#include "platform/foundation/Console.h"
#include "platform/login/BundleIdentifiers.h"
#include "platform/login/DistributedNotificationCenter.h"
#include "platform/login/LoginItems.h"
#include "platform/login/Workspace.h"

#include <QCoreApplication>
#include <QFileInfo>

QString AppAutoStartUtils::helperPath()
{
    const QString override = qEnvironmentVariable("K7_LAUNCH_HELPER");
    // An empty variable counts as unset. A relative path is resolved against the current folder
    // now, so the path that gets registered does not depend on where it is used later.
    if (!override.isEmpty())
        return QFileInfo(override).absoluteFilePath();
    return QCoreApplication::applicationDirPath() + QStringLiteral("/K7LaunchHelper");
}

void AppAutoStartUtils::setAutoStart(bool enable)
{
    const QString helper = helperPath();
    if (!QFileInfo::exists(helper)) {
        console::print(QStringLiteral("launcherApp no exist"));
        console::print(u'(' + helper + u')');
        return;
    }

    if (enable)
        registerLoginItemService(ServiceOperation::Register,
                                 QStringLiteral("auto start register ok"));
    else
        registerLoginItemService(ServiceOperation::Unregister,
                                 QStringLiteral("auto start unregister ok"));

    // The bus lets one process own the helper's name, so at most one request goes out.
    if (Workspace::isApplicationRunning(bundle::launchHelperIdentifier))
        DistributedNotificationCenter::defaultCenter().post(bundle::terminateHelperNotification,
                                                            bundle::panelIdentifier);
}

void AppAutoStartUtils::registerLoginItemService(ServiceOperation operation,
                                                 const QString &successText)
{
    QString error;
    // Both operations find the item by the same identifier; only registering needs the name and
    // path as well.
    const bool ok =
        operation == ServiceOperation::Register
            ? LoginItems::registerItem(bundle::launchHelperIdentifier,
                                       QStringLiteral("K7LaunchHelper"), helperPath(), &error)
            : LoginItems::unregisterItem(bundle::launchHelperIdentifier, &error);
    console::print(ok ? successText : error);
}
