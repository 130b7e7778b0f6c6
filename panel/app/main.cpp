#include "panel/device/UsbMonitoring.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/NotificationCenter.h"
#include "panel/device/K7Notifications.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("K7_Controller"));
    QApplication::setOrganizationDomain(QStringLiteral("com.zyl.zylTarn.k7"));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("K7_Controller"));
    window.setFixedSize(945, 750);

    auto &center = NotificationCenter::defaultCenter();
    center.addObserver(&window, K7Notification::rawDeviceAdded, [](const Notification &n) {
        console::print(QStringLiteral("rawDeviceAdded uid: \"%1\"")
                           .arg(n.userInfo.value(K7Notification::uidKey).toString()));
    });
    center.addObserver(&window, K7Notification::rawDeviceRemoved, [](const Notification &) {
        console::print(QStringLiteral("rawDeviceRemoved"));
    });

    window.show();
    usbStartMonitoring();
    const int status = app.exec();
    usbInstallHost(nullptr); // close the device before the event loop goes away
    return status;
}
