/*
 * Brings up the mixer on an emulated device, waits until it shows live data and saves it twice as
 * a PNG file. The routes, names and device values are set before the mixer is built; the
 * initFinish notification and the tones come after it. The pictures are not compared with a
 * reference: the checks cover the size of the first one, the arrival of a read-back and two meter
 * levels, and the saving.
 */
#include "GridDevice.h"
#include "GridFixture.h"
#include "LiveMixer.h"
#include "panel/controls/KZTextField.h"
#include "panel/controls/ZYLButtonView.h"
#include "panel/device/K7Notifications.h"
#include "panel/grid/ZYLBLView.h"
#include "panel/grid/ZYLBRView.h"
#include "panel/grid/ZYLHardwareOutView.h"
#include "panel/grid/ZYLInputProgressView.h"
#include "panel/grid/ZYLLevelMeter.h"
#include "panel/grid/ZYLMicINView.h"
#include "panel/grid/ZYLOutProgressView.h"

#include <QDir>
#include <QTest>

namespace {

// The folder is created first, because QImage::save does not make missing folders. Without
// K7_SCREENSHOT_DIR the pictures go to the temporary directory.
QString screenshotPath(const QString &name)
{
    const QString dir = qEnvironmentVariable("K7_SCREENSHOT_DIR", QDir::tempPath());
    QDir().mkpath(dir);
    return QDir(dir).filePath(name);
}

} // namespace

/** The whole mixer content at 945 by 750 under a real X server, with a few routes, named
    pairs and tones moving the meters, in both modes of the middle panels, for a person to
    look at. */
class MixerScreenshotTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8());
        resetSharedState();
    }

    void rendersTheMixer()
    {
        UserDefaults &defaults = UserDefaults::standard();
        // Each pair is a source followed by its destination: {14, 12} feeds destination 12, the
        // lower meter of channel78 that is waited for below, from source 14.
        defaults.set("channelK7MapArray",
                     matrixWith({{1, 1}, {2, 2}, {1, 5}, {8, 5}, {3, 6}, {9, 7}, {14, 12}}));
        defaults.set("channelRowName2", QStringLiteral("Vocal"));
        defaults.set("channelRowName8", QStringLiteral("Music"));
        defaults.set("channelName6", QStringLiteral("Stream"));
        EmulatedK7 k7;
        k7.model->setOtgState(1);
        k7.model->setPhantomPower(1);
        k7.model->setBtState(1);
        k7.model->setBtLinkState(3);
        k7.model->setLevel(1, 1, 8);
        LiveMixer mixer;
        // The window's content view is black behind the container.
        mixer.root.setAutoFillBackground(true);
        QPalette palette = mixer.root.palette();
        palette.setColor(QPalette::Window, Qt::black);
        mixer.root.setPalette(palette);
        ZYLShareHelper::shared().sampleRate = QStringLiteral("48000Hz");
        NotificationCenter::defaultCenter().post(K7Notification::initFinish);
        mixer.tone(1, 440, 0.9f);
        mixer.tone(2, 660, 0.3f);
        mixer.tone(3, 1000, 0.5f);
        mixer.tone(8, 220, 0.7f);
        mixer.tone(9, 300, 0.15f);
        mixer.tone(14, 500, 1.0f);
        // The read-backs 1.0 s after the build, and levels on every routed meter.
        QTRY_VERIFY_WITH_TIMEOUT(mixer.root.micInView->btn48V->state().has_value(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(mixer.root.botR->channel78->botView->level() > 0.1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(mixer.root.outputView->micOut->topView->level() > 0.1, 5000);
        // The waits above cover two meters, so this pause gives the other routed ones time to move
        // as well.
        QTest::qWait(300);

        const QImage stack = mixer.root.grab().toImage();
        // The grab is in device pixels: at a pixel ratio of 2 it measures 1890 by 1500 and still
        // compares equal to 945 by 750.
        QCOMPARE(stack.size() / stack.devicePixelRatio(), QSize(945, 750));
        QVERIFY(stack.save(screenshotPath("mixer-content.png")));

        // Calls the button's handler directly to switch the middle panels to their other mode for
        // the second picture.
        mixer.root.findChild<ZYLTMidView *>()->rightBtnClick();
        QTest::qWait(300);
        const QImage matrix = mixer.root.grab().toImage();
        QVERIFY(matrix.save(screenshotPath("mixer-content-matrix.png")));
        qInfo("written to %s", qPrintable(screenshotPath("mixer-content*.png")));
        for (const char *key : {"channelRowName2", "channelRowName8", "channelName6"})
            defaults.remove(key);
    }
};

QTEST_MAIN(MixerScreenshotTest)
#include "MixerScreenshotTest.moc"
