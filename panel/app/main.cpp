#include "panel/app/AppDelegate.h"
#include "panel/app/AppTranslations.h"
#include "panel/app/ApplicationInstance.h"
#include "panel/app/MainWindow.h"
#include "panel/app/QuitOnSignals.h"
#include "panel/device/UsbMonitoring.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/login/BundleIdentifiers.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include <csignal>

int main(int argc, char *argv[])
{
    // Console lines go wherever the launcher left standard output; a reader that went away
    // (a launch helper that has quit) must not take the panel with it.
    std::signal(SIGPIPE, SIG_IGN);
    // The signal that bounds a save's wait for the settings lock must not end the panel
    // before the first save that waits.
    UserDefaults::prepareLockWait();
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

    QuitOnSignals quitOnSignals;
    MainWindow window;
    AppDelegate delegate(&window);
    instance.setDelegate(&delegate);
    window.show();
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);

    const int status = app.exec();
    delegate.applicationWillTerminate();
    // Does not wait for a lock another process keeps: names what stays unsaved instead.
    UserDefaults::standard().saveBeforeQuit();
    usbInstallHost(nullptr); // close the device before the event loop goes away
    return status;
}
