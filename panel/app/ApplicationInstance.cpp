#include "panel/app/ApplicationInstance.h"

#include "panel/app/AppDelegate.h"
#include "platform/foundation/Console.h"
#include "platform/login/BundleIdentifiers.h"
#include "platform/login/Workspace.h"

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
    if (Workspace::registerRunningApplication(bundle::panelIdentifier))
        return true;
    bus.unregisterObject(objectPath);
    return false;
}

bool ApplicationInstance::reopenRunning()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        bundle::panelIdentifier, objectPath, QStringLiteral("com.zyl.zylTarn.k7.Application"),
        QStringLiteral("Reopen"));
    const QDBusMessage reply = bus.call(call, QDBus::Block, kReopenTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void ApplicationInstance::Reopen()
{
    if (m_delegate)
        m_delegate->reopen();
}
