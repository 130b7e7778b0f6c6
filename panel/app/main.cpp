#include "panel/app/AppDelegate.h"
#include "panel/app/AppTranslations.h"
#include "panel/app/ApplicationInstance.h"
#include "panel/app/MainWindow.h"
#include "panel/device/UsbMonitoring.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/login/BundleIdentifiers.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("K7_Controller"));
    QApplication::setOrganizationDomain(bundle::panelIdentifier);
    QApplication::setDesktopFileName(bundle::panelIdentifier);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/com.zyl.zylTarn.k7.svg")));
    AppTranslations::install(app);

    // A second launch brings the running panel forward instead of starting another one.
    ApplicationInstance instance;
    if (!instance.registerRunning()) {
        if (ApplicationInstance::reopenRunning())
            return 0;
        console::print(QStringLiteral("K7_Controller runs already but does not answer."));
        return 1;
    }

    MainWindow window;
    AppDelegate delegate(&window);
    instance.setDelegate(&delegate);
    window.show();
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);

    const int status = app.exec();
    delegate.applicationWillTerminate();
    UserDefaults::standard().synchronize();
    usbInstallHost(nullptr); // close the device before the event loop goes away
    return status;
}
