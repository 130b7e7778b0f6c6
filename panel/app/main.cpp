#include "panel/app/AppDelegate.h"
#include "panel/app/AppTranslations.h"
#include "panel/app/ApplicationInstance.h"
#include "panel/app/MainWindow.h"
#include "panel/app/QuitOnSignals.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/audio/AudioSystem.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/login/BundleIdentifiers.h"

#include <QApplication>
#include <QIcon>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <memory>

namespace {

/** The panel while it runs: its window and the delegate of its menus (ended first). */
struct Panel {
    MainWindow window;
    AppDelegate delegate{&window};
};

std::unique_ptr<Panel> g_panel;
QtMessageHandler g_nextMessageHandler = nullptr;

/** Every end passes here, once: the event loop's return (Quit, Ctrl+Q, the session's signals,
    the session bus gone) and the display's loss. */
void endPanel()
{
    if (!g_panel)
        return;
    std::unique_ptr<Panel> panel = std::move(g_panel);
    panel->delegate.applicationWillTerminate();
    panel.reset();
    // The last holds on the audio system after the window's: once they are gone it closes its
    // server connection and stops its worker, before the program exits.
    ZYLShareHelper::shared().releaseAudio();
    AudioSystem::setShared(nullptr);
}

bool isDisplayLoss(const QString &message)
{
    return message.startsWith(QLatin1String("The X11 connection broke")) ||
           message.startsWith(QLatin1String("The Wayland connection broke"));
}

// Qt's X11 and Wayland platform plugins print one of these warnings when the display's
// connection is lost (the server ended, as at a log-out) and call exit(1) right after it, from
// inside the event loop, so that nothing after app.exec() would run. The end runs here
// instead, on the main thread, before exit() has torn anything down; it relies on the
// warnings' words, which the display-loss test checks.
void onMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    g_nextMessageHandler(type, context, message);
    const QCoreApplication *app = QCoreApplication::instance();
    if (type != QtWarningMsg || !isDisplayLoss(message) || !app ||
        QThread::currentThread() != app->thread() || !g_panel)
        return;
    console::print(QStringLiteral("The display is gone: the panel ends."));
    endPanel();
}

} // namespace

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
    g_panel = std::make_unique<Panel>();
    instance.setDelegate(&g_panel->delegate);
    g_panel->window.show();
    QTimer::singleShot(0, &g_panel->delegate, &AppDelegate::applicationDidFinishLaunching);

    g_nextMessageHandler = qInstallMessageHandler(&onMessage);
    const int status = app.exec();
    endPanel();
    qInstallMessageHandler(g_nextMessageHandler);
    return status;
}
