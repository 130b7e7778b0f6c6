#include "panel/device/UsbMonitoring.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/NotificationCenter.h"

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
    center.addObserver(&window, QStringLiteral("rawDeviceAdded"), [](const Notification &n) {
        console::print(QStringLiteral("rawDeviceAdded uid: \"%1\"")
                           .arg(n.userInfo.value(QStringLiteral("uid")).toString()));
    });
    center.addObserver(&window, QStringLiteral("rawDeviceRemoved"), [](const Notification &) {
        console::print(QStringLiteral("rawDeviceRemoved"));
    });

    window.show();
    usbStartMonitoring();
    const int status = app.exec();
    usbInstallHost(nullptr); // close the device before the event loop goes away
    return status;
}
