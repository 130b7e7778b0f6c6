#include "launch-helper/AppDelegate.h"

#include <QCoreApplication>
#include <QTimer>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("K7LaunchHelper"));

    // Installed beside the panel, so the panel's program is found there when no desktop
    // entry names it.
    AppDelegate delegate(QCoreApplication::applicationDirPath() + QStringLiteral("/K7_Controller"));
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    return app.exec();
}
