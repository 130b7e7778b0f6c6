/*
 * Assembles the strip layout over an emulated device and a simulated audio system, saves a picture
 * of it and checks a few values shown in it. The order matters: device state, stored routes and
 * strip settings come first, then the tones and the audio helper, then the mixer gains, and the
 * window last, since the view shows what it finds there. The notification posted once the window
 * is exposed precedes the device read-back that the test waits for. Teardown takes the window away
 * before the shared audio objects.
 */
#include "../audio/SimulatedRig.h"
#include "panel/audio/Output.h"
#include "panel/audio/ZYLAudioHelper.h"
#include "panel/controls/GXDashBoardPostionView.h"
#include "panel/controls/HoverButton.h"
#include "panel/controls/KZLabel.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/UsbMonitoring.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/ZYLBottomView.h"
#include "panel/strip/ZYLChannelBusView.h"
#include "panel/strip/ZYLContainView.h"
#include "panel/strip/ZYLNewHALOutView.h"
#include "panel/strip/ZYLNewHALView.h"
#include "panel/strip/ZYLNewOutputView.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/usb/EmulatedUsbHost.h"
#include "platform/usb/K7DeviceModel.h"
#include "tests/support/StdoutCapture.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <set>

/** Renders the strip layout as a builder would show it, on the emulated K7 and the
    simulated audio system with tones on the inputs, for a person to look at. */
class StripLayoutScreenshotTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }

    void rendersTheStripLayout()
    {
        // The model is filled before the host is installed and monitoring starts, so the first
        // look at the device already finds these values.
        auto model = std::make_shared<K7DeviceModel>();
        model->plug();
        model->setPhantomPower(1);
        model->setLevel(1, 1, 12);
        model->setLevel(0, 1, 77);
        model->setHpHi(1);
        model->setBtState(1);
        model->setBtLinkState(3);
        usbInstallHost(std::make_shared<EmulatedUsbHost>(model));
        captureStdout([] { usbStartMonitoring(); });

        // A few routes, a muted and an unlinked strip, as a user might have left them.
        QVariantList matrix;
        // Each pair is {column, row} of the stored matrix: {12, 10} switches on entry 12 of row
        // 10. Column 4 appears twice, in rows 4 and 2, so one source feeds two rows.
        const std::set<std::pair<int, int>> routes = {{0, 0},   {1, 1},   {2, 0}, {3, 1}, {4, 4},
                                                      {5, 5},   {6, 0},   {7, 1}, {8, 8}, {9, 9},
                                                      {12, 10}, {13, 11}, {4, 2}, {5, 3}};
        for (int d = 0; d < 12; ++d) {
            QVariantList row;
            for (int s = 0; s < 14; ++s)
                row.append(routes.count({s, d}) > 0);
            // The QVariant wrapper keeps the row together as one element. Appending the bare list
            // would pick the overload that joins lists, giving 168 loose values instead of 12 rows
            // of 14.
            matrix.append(QVariant(row));
        }
        // Stored before the view exists, because a strip takes its mute and link buttons from
        // these keys when it gets its title.
        UserDefaults &defaults = UserDefaults::standard();
        defaults.set("channelK7MapArray", matrix);
        defaults.set("enableMuteloopback 5/6", true);
        // 2 is the stored form of a link that is off, which lets the two sides of this strip show
        // different gains.
        defaults.set("voiceOTG 3/4", 2);

        SimulatedRig rig;
        // Each channel gets its own tone, from sine(220, 0.024) on channel 0 to sine(1320, 0.084)
        // on channel 5, so the meters do not all look alike.
        for (uint32_t ch = 0; ch < 6; ++ch)
            rig.system->setInputSignal(
                rig.hardware->id(), ch,
                SimulatedAudioSystem::sine(220.0 * (ch + 1), 0.012f * (ch + 2)));
        // Here the second argument falls with the channel, from 0.08 on channel 0 to 0.01 on
        // channel 7, the opposite slope to the hardware inputs.
        for (uint32_t ch = 0; ch < 8; ++ch)
            rig.system->setInputSignal(
                rig.virtualDevice->id(), ch,
                SimulatedAudioSystem::sine(330.0 * (ch + 1), 0.01f * (8 - ch)));
        std::shared_ptr<ZYLAudioHelper> helper;
        captureStdout(
            [&] { helper = ZYLAudioHelper::init(rig.aggregate, rig.virtualDevice, rig.hardware); });
        // The shared object now holds a reference of its own, so teardown has to drop both this
        // one and the local one.
        ZYLShareHelper::shared().audio = helper;
        // Let the routed mixers start (200 ms), then give two strips gains of their own.
        QTest::qWait(400);
        // Both mixers of the first strip get 10^(-12/20), about 0.251, because its link is on and
        // its two sides should agree.
        for (int i : {0, 1})
            helper->outputUnits[size_t(i)]->mixerUnit->setParameter(
                kMatrixMixerParam_Volume, AudioUnitScope::Global, kMatrixMixerMasterElement,
                std::pow(10.0f, -12.0f / 20));
        // This is the second mixer of the unlinked strip, set to about 0.032 without touching its
        // partner at index 2.
        helper->outputUnits[3]->mixerUnit->setParameter(
            kMatrixMixerParam_Volume, AudioUnitScope::Global, kMatrixMixerMasterElement,
            std::pow(10.0f, -30.0f / 20));

        // The window's content view is black, as the main view controller makes it.
        auto window = std::make_unique<QWidget>();
        window->setWindowTitle("K7");
        window->setFixedSize(945, 750);
        QPalette black = window->palette();
        black.setColor(QPalette::Window, Qt::black);
        window->setPalette(black);
        window->setAutoFillBackground(true);
        ZYLContainView *view = nullptr;
        captureStdout([&] { view = new ZYLContainView(QRect(0, 0, 945, 750), window.get()); });
        view->audio = helper;
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        NotificationCenter::defaultCenter().post(K7Notification::initFinish);
        // The hardware strips read the device back after 1.0 s; the meters move every 0.1 s.
        QTRY_COMPARE_WITH_TIMEOUT(view->HALView->outview->output12VolumeView->tempVaule, 50.0,
                                  5000);
        // Leaves time for about six meter steps, so the bars have moved off their starting
        // position when the picture is taken.
        QTest::qWait(600);
        const QImage shot = window->grab().toImage();

        // The directory comes from the environment, or is the system's temporary one. mkpath also
        // succeeds when the directory already exists.
        const QString dir = qEnvironmentVariable("K7_SCREENSHOT_DIR", QDir::tempPath());
        QVERIFY(QDir().mkpath(dir));
        const QString path = QDir(dir).filePath("strip-layout.png");
        QVERIFY(shot.save(path));
        qInfo("strip layout written to %s", qPrintable(path));
        // grab() returns device pixels, so this size equals the window's at a device pixel ratio
        // of 1.
        QCOMPARE(shot.size(), QSize(945, 750));
        // These readouts show that the gains set directly on the mixers came back through the
        // strips: -12 from mixer 0 and -30 from mixer 3.
        QCOMPARE(view->zylMicOut->leftDBLabel->stringValue(), QString("-12"));
        QCOMPARE(view->zylOTGOut->rightDBLabel->stringValue(), QString("-30"));

        // The window goes while the helper and the unit lists still exist, so the view never
        // outlives the mixers it reads.
        window.reset();
        captureStdout([&] {
            ZYLShareHelper::shared().audio.reset();
            ZYLShareHelper::shared().inputUnits.reset();
            ZYLShareHelper::shared().outputUnits.reset();
            helper.reset();
        });
        usbInstallHost(nullptr);
    }
};

QTEST_MAIN(StripLayoutScreenshotTest)
#include "StripLayoutScreenshotTest.moc"
