/*
 * Takes the helper's name on the bus, then starts the panel unless the panel's name is already
 * there, and stays in the event loop until the panel posts its terminate notification. A second
 * helper, a panel already running and that notification all end in terminate().
 */
#include "launch-helper/AppDelegate.h"

#include "platform/foundation/Console.h"
#include "platform/login/BundleIdentifiers.h"
#include "platform/login/DistributedNotificationCenter.h"
#include "platform/login/Workspace.h"

#include <QCoreApplication>

AppDelegate::AppDelegate(QString panelFallback, QObject *parent)
    : QObject(parent), m_panelFallback(std::move(panelFallback))
{
}

void AppDelegate::applicationDidFinishLaunching()
{
    // The bus gives the name to one helper only; a second one would start a second panel.
    if (!Workspace::registerRunningApplication(bundle::launchHelperIdentifier) &&
        Workspace::isApplicationRunning(bundle::launchHelperIdentifier)) {
        // Reached only when the name was refused and another holder is seen; a registration that
        // failed with no holder still goes on to the launch.
        console::log(QStringLiteral("another launch helper is running; this one quits without "
                                    "starting the panel"));
        terminate();
        return;
    }
    launchMainApp();
}

void AppDelegate::launchMainApp()
{
    const QString &target = bundle::panelIdentifier;
    if (Workspace::isApplicationRunning(target)) {
        terminate();
        return;
    }

    // Observed before the panel is opened, so a request posted early in the panel's start already
    // finds its observer.
    DistributedNotificationCenter::defaultCenter().addObserver(
        this, bundle::terminateHelperNotification, target,
        [this](const QString &, const QString &) { terminate(); });

    const QString url = Workspace::urlForApplication(target, m_panelFallback);
    if (!url.isEmpty())
        Workspace::openApplication(url);
    else
        console::print(QStringLiteral("bundleId not found(") + target);
}

void AppDelegate::terminate()
{
    QCoreApplication::quit();
}
