// The shell's screens under a real X server, written as PNGs for people to look at: the
// not-connected screen, the set-up screen, the mixer window with routes and moving meters,
// and the Sample Rate menu.
#include "ShellFixture.h"

#include "panel/app/AppDelegate.h"
#include "panel/app/MainWindow.h"
#include "panel/app/ViewController.h"
#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"
#include "panel/device/ZYLShareHelper.h"

#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString shotPath(const QString &name)
{
    const QString dir = qEnvironmentVariable("K7_SCREENSHOT_DIR", QDir::tempPath());
    QDir().mkpath(dir);
    return QDir(dir).filePath(name);
}

bool save(QWidget &widget, const QString &name)
{
    const QImage shot = widget.grab().toImage();
    const QString path = shotPath(name);
    qInfo() << "screenshot:" << path;
    return !shot.isNull() && shot.save(path);
}

} // namespace

class ShellScreenshotTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase() { ShellFixture::keepUserFilesIn(m_dir.path()); }

    void notConnectedAndSettingUp()
    {
        ShellFixture::Options options;
        options.plugged = false;
        options.virtualDevice = false; // the set-up screen stays while the device is missing
        ShellFixture shell(options);
        shell.launch();
        QVERIFY(QTest::qWaitForWindowExposed(shell.window.get()));
        QVERIFY(save(*shell.window, "shell-not-connected.png"));

        shell.model->plug();
        QTRY_COMPARE(shell.message(), ViewController::kSettingUpText);
        QTest::qWait(100);
        QVERIFY(save(*shell.window, "shell-setting-up.png"));
    }

    void mixerWithRoutesAndMeters()
    {
        // Routes saved from an earlier run: microphone 1 and playback 1 and 2 to the
        // headphones, playback 3 to loopback 1.
        QVariantList matrix;
        for (int d = 0; d < 12; ++d) {
            QVariantList row;
            for (int s = 0; s < 14; ++s)
                row << ((d == 0 && (s == 0 || s == 6)) || (d == 1 && s == 7) || (d == 4 && s == 8));
            matrix << QVariant(row);
        }
        ZYLShareHelper::shared().setChannelMapArray(matrix);

        ShellFixture shell;
        for (uint32_t c = 0; c < 6; ++c)
            shell.audio->setInputSignal(
                shell.interfaceId, c,
                SimulatedAudioSystem::sine(440.0 * (c + 1), 0.9f - 0.12f * c));
        for (uint32_t c = 0; c < 8; ++c)
            shell.audio->setInputSignal(
                shell.virtualId, c, SimulatedAudioSystem::sine(330.0 * (c + 1), 0.8f - 0.09f * c));
        shell.launch();
        QVERIFY(QTest::qWaitForWindowExposed(shell.window.get()));
        QTRY_COMPARE_WITH_TIMEOUT(shell.topLevelEnabled(), (QList<bool>{true, true}), 4000);
        // The routed outputs play: their levels, like the inputs', reach the meters.
        QTRY_VERIFY((*ZYLShareHelper::shared().outputUnits)[0]->volumeIntensity.load() > 0);
        QTest::qWait(500);
        QVERIFY(save(*shell.window, "shell-mixer.png"));

        // The Sample Rate menu with the running rate ticked.
        QMenu *settings = shell.delegate->mainMenu()->actions().last()->menu();
        settings->popup(shell.window->mapToGlobal(QPoint(60, 20)));
        QVERIFY(QTest::qWaitForWindowExposed(settings));
        shell.delegate->sanpleMenu->popup(settings->geometry().topRight());
        QVERIFY(QTest::qWaitForWindowExposed(shell.delegate->sanpleMenu));
        QTest::qWait(100);
        QVERIFY(save(*shell.delegate->sanpleMenu, "shell-sample-rate-menu.png"));
        shell.delegate->sanpleMenu->hide();
        settings->hide();
    }
};

QTEST_MAIN(ShellScreenshotTest)
#include "ShellScreenshotTest.moc"
