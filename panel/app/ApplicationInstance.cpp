/*
 * Keeps the panel to one process per session by means of a name on the session bus. The first
 * launch exports Reopen and takes the name in registerRunning; a later launch is refused the name
 * and can use reopenRunning to call Reopen in the first, which passes it to the delegate. Without
 * a bus the panel runs alone. Once registered, losing the bus quits the event loop.
 */
#include "panel/app/ApplicationInstance.h"

#include "panel/app/AppDelegate.h"
#include "platform/foundation/Console.h"
#include "platform/login/BundleIdentifiers.h"
#include "platform/login/Workspace.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

namespace {

constexpr int kReopenTimeoutMs = 5000;

} // namespace

const QString ApplicationInstance::objectPath = QStringLiteral("/com/zyl/zylTarn/k7");

ApplicationInstance::ApplicationInstance(QObject *parent) : QObject(parent) {}

bool ApplicationInstance::registerRunning()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        console::print(QStringLiteral("No session bus: a second launch cannot find this panel "
                                      "and the login helper cannot see it running."));
        return true;
    }
    // The method is there before the name: whoever sees the name can call it.
    bus.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots);
    if (!Workspace::registerRunningApplication(bundle::panelIdentifier)) {
        // Takes the export back, so a process that did not get the name offers no Reopen object.
        bus.unregisterObject(objectPath);
        return false;
    }
    // The bus library itself sends this signal, to this connection only, when the bus is gone.
    bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"), this,
                SLOT(sessionBusGone()));
    return true;
}

void ApplicationInstance::sessionBusGone()
{
    console::print(QStringLiteral("The session bus is gone: the panel ends, as at the end of "
                                  "the session."));
    QCoreApplication::quit();
}

bool ApplicationInstance::reopenRunning()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        bundle::panelIdentifier, objectPath, QStringLiteral("com.zyl.zylTarn.k7.Application"),
        QStringLiteral("Reopen"));
    // Blocks until the other panel answers or 5000 ms pass; a timeout, or an error because nobody
    // owns the name, comes back as another message type and gives false.
    const QDBusMessage reply = bus.call(call, QDBus::Block, kReopenTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void ApplicationInstance::setDelegate(AppDelegate *delegate)
{
    m_delegate = delegate;
}

// Before setDelegate, or after the delegate is destroyed, this does nothing, yet the caller still
// gets its empty reply and reopenRunning returns true there.
void ApplicationInstance::Reopen()
{
    if (m_delegate)
        m_delegate->reopen();
}
