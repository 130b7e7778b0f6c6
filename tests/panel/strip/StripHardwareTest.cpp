/*
 * Drives the hardware strips with wheel and click events and checks what reaches an emulated K7,
 * then goes the other way: it sets the model's bytes, starts a read-back and checks the controls.
 * Requests run off the main thread, so a test calls waitForDevice() before it looks at the model
 * or the request log. install() gives each test a fresh model and host, and cleanup() lets
 * outstanding requests finish before it removes the host. The dial's 0 to 100 corresponds to
 * device levels 27 to 127, an offset of 27 in both directions.
 */
#include "../controls/ControlEvents.h"
#include "../grid/GridDevice.h"
#include "panel/controls/GXDashBoardPostionView.h"
#include "panel/controls/KZCircularView.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/ZYLButtonView.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/UsbMonitoring.h"
#include "panel/strip/ZYLNewHALInView.h"
#include "panel/strip/ZYLNewHALOutView.h"
#include "panel/strip/ZYLNewHALView.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/usb/EmulatedUsbHost.h"
#include "platform/usb/K7DeviceModel.h"
#include "platform/usb/UsbInterface.h"
#include "tests/support/StdoutCapture.h"

#include <QAbstractButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>

using namespace ControlEvents;

namespace {

using State = ZYLButtonView::ButtonState;

// Reads the inner button's checked state, which is what a click toggles. The colour is a separate
// property, so inputReadBack() checks it on its own.
bool isOn(const ZYLButtonView *b)
{
    return b->button->isChecked();
}

// Requests that wrote something to the device.
int writes(const K7DeviceModel &model)
{
    // 0x40 is the USB request type for a vendor request from host to device. Read requests have
    // the direction bit 0x80 set as well, so they are not counted.
    int n = 0;
    for (const K7Transfer &t : model.transfers())
        if (t.setup.requestType == 0x40)
            ++n;
    return n;
}

// Waits after the click, because the write is still under way when mouseClick() returns. Callers
// can read the model on the next line.
void click(ZYLButtonView *b)
{
    QTest::mouseClick(b->button, Qt::LeftButton);
    waitForDevice();
}

// Passes every request on to the device and counts those sent from the main thread.
class ThreadRecordingInterface : public UsbInterface {
public:
    explicit ThreadRecordingInterface(std::shared_ptr<UsbInterface> device)
        : m_device(std::move(device))
    {
    }
    // Atomic because the count is raised on the thread that sends the request and read by the test
    // on the main thread.
    std::atomic<int> onMainThread{0};
    std::atomic<int> elsewhere{0};

    int interfaceNumber(uint8_t *number) const override
    {
        return m_device->interfaceNumber(number);
    }
    int controlRequest(const UsbControlSetup &setup, uint8_t *data, unsigned timeoutMs) override
    {
        // The conditional yields a reference to one of the two counters, so a single increment
        // serves both cases. The counting happens before the call is passed on, so a request that
        // fails is counted too.
        ++(QThread::currentThread() == qApp->thread() ? onMainThread : elsewhere);
        return m_device->controlRequest(setup, data, timeoutMs);
    }
    void close() override { m_device->close(); }

private:
    // Shared ownership keeps the wrapped interface alive after the global handle has been replaced
    // by the recorder.
    std::shared_ptr<UsbInterface> m_device;
};

} // namespace

/** The hardware strips of the strip layout against an emulated K7: what each control writes,
    and what the read-back shows for the device's answers, failures included. */
class StripHardwareTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::shared_ptr<K7DeviceModel> m_model;

    // A K7 that has arrived (plugged) or a host without one; the request log starts empty.
    void install(bool plugged)
    {
        // A new model for each call means that levels, mutes and a stall set by one test cannot
        // reach the next.
        m_model = std::make_shared<K7DeviceModel>();
        if (plugged)
            m_model->plug();
        usbInstallHost(std::make_shared<EmulatedUsbHost>(m_model));
        captureStdout([] { usbStartMonitoring(); });
        // Cleared after monitoring has started, so requests made while the device arrives do not
        // count towards a test's expected number of writes.
        m_model->clearTransfers();
    }

private slots:
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }
    void cleanup()
    {
        // Removing the host while a request is still running would pull the device away from under
        // it, so outstanding requests must finish first.
        QVERIFY(waitForDevice());
        usbInstallHost(nullptr);
    }

    void inputControlsWriteTheDevice()
    {
        install(true);
        ZYLNewHALInView strip;
        strip.resize(281, 140);
        // Places the knob at a known step. The log is cleared afterwards, so the write count below
        // starts with the wheel event.
        strip.inputVolumeView->setProgressValue(5);
        m_model->clearTransfers();

        wheel(strip.inputVolumeView, 1);
        QVERIFY(waitForDevice());
        // One wheel step moves the knob from 5 to 6, and the step goes to the device unchanged,
        // with no offset like the one the output dial has.
        QCOMPARE(int(m_model->gainStep()), 6);
        QCOMPARE(writes(*m_model), 1);
        const K7Transfer gain = m_model->transfers().front();
        // The high byte of the value is the side and the low byte the channel: 0x0101 is input
        // side, channel 1, while 0x0001 and 0x0002 in the output test are side 0, channels 1 and
        // 2.
        QCOMPARE(int(gain.setup.value), 0x0101); // side 1, channel 1
        QCOMPARE(int(gain.setup.index), 0x00);

        click(strip.btn48V);
        QCOMPARE(int(m_model->phantomPower()), 1);
        click(strip.inbutn);
        QCOMPARE(int(m_model->mute(1, 1)), 1);
        click(strip.inbutn);
        QCOMPARE(int(m_model->mute(1, 1)), 0);
        QCOMPARE(int(m_model->mute(0, 1)), 0); // the headphones are not touched
        // One write each for the gain, the phantom power, the mute going on and the mute going
        // off, so no control sends a request twice.
        QCOMPARE(writes(*m_model), 4);
    }

    void outputControlsWriteTheDevice()
    {
        install(true);
        ZYLNewHALOutView strip;
        strip.resize(281, 140);
        GXDashBoardPostionView *dial = strip.output12VolumeView;

        // Setting the dial from code sends nothing: the log below holds just the two requests of
        // the wheel event. That matters for the read-back, which moves the dial in the same way
        // and must not write.
        dial->progress(97);
        wheel(dial, 3);
        QVERIFY(waitForDevice());
        QCOMPARE(dial->tempVaule, 100.0);
        // Dial 100 is sent as 100 + 27 = 127. Both headphone channels get the same level, in one
        // request each.
        QCOMPARE(int(m_model->level(0, 1)), 127);
        QCOMPARE(int(m_model->level(0, 2)), 127);
        const std::vector<K7Transfer> log = m_model->transfers();
        QCOMPARE(int(log.size()), 2);
        QCOMPARE(int(log[0].setup.value), 0x0001); // channel 1 first
        QCOMPARE(int(log[1].setup.value), 0x0002);

        dial->progress(3);
        wheel(dial, -3);
        QVERIFY(waitForDevice());
        // The lower end: 3 - 3 = 0 is sent as 0 + 27 = 27, so the quietest dial position is not
        // level 0 on the device.
        QCOMPARE(int(m_model->level(0, 1)), 27);
        QCOMPARE(int(m_model->level(0, 2)), 27);

        // Muted, the wheel no longer moves the dial; unmuted it does again.
        click(strip.out12butn);
        QCOMPARE(int(m_model->mute(0, 1)), 1);
        QCOMPARE(int(m_model->mute(0, 2)), 1);
        // The mute clicks themselves are writes, so the log is emptied before the test asks
        // whether the wheel caused one.
        m_model->clearTransfers();
        wheel(dial, 3);
        QVERIFY(waitForDevice());
        QCOMPARE(dial->tempVaule, 0.0);
        QCOMPARE(writes(*m_model), 0);
        click(strip.out12butn);
        QCOMPARE(int(m_model->mute(0, 1)), 0);
        QCOMPARE(int(m_model->mute(0, 2)), 0);
        wheel(dial, 3);
        // Counting from 0 shows that the wheel steps made while muted were dropped and not saved
        // up: the dial reads 3, not 6.
        QCOMPARE(dial->tempVaule, 3.0);

        click(strip.hiBtn);
        QCOMPARE(int(m_model->hpHi()), 1);
    }

    // What the input strip shows after a read-back. A read that fails leaves its control as
    // it was (the controls start at "start").
    void inputReadBack_data()
    {
        QTest::addColumn<bool>("plugged");
        QTest::addColumn<bool>("stall");
        QTest::addColumn<int>("phantom");
        QTest::addColumn<int>("mute");
        QTest::addColumn<int>("gain");
        QTest::addColumn<bool>("start"); // both switches on and the knob at 7, or all off and 0
        QTest::addColumn<bool>("phantomShown");
        QTest::addColumn<bool>("muteShown");
        QTest::addColumn<double>("knob");

        // Rows start with the switches opposite to the expected result where a change has to be
        // visible, so a read-back that did nothing would fail them.
        QTest::newRow("phantom on, mute off, gain 12")
            << true << false << 1 << 0 << 12 << false << true << false << 12.0;
        QTest::newRow("mute on, gain 0")
            << true << false << 0 << 1 << 0 << true << false << true << 0.0;
        // A gain above the knob's top step is limited to 18 and still shown. The next row checks
        // the limit itself, so the two together fix the upper end.
        QTest::newRow("gain 30 shows 18")
            << true << false << 0 << 0 << 30 << false << false << false << 18.0;
        QTest::newRow("gain 18") << true << false << 0 << 0 << 18 << false << false << false
                                 << 18.0;
        // Only 1 means on. Both switches start on here, so the row also proves that a byte of 2
        // switches them off and does not leave them alone.
        QTest::newRow("a byte of 2 is not on")
            << true << false << 2 << 2 << 3 << true << false << false << 3.0;
        // The model holds zeros while the controls start on and at 7. If a failed read were taken
        // as a value of 0, all three controls would change.
        QTest::newRow("device stalls: controls keep")
            << true << true << 0 << 0 << 0 << true << true << true << 7.0;
        QTest::newRow("no device: controls keep")
            << false << false << 0 << 0 << 0 << true << true << true << 7.0;
    }

    void inputReadBack()
    {
        QFETCH(bool, plugged);
        QFETCH(bool, stall);
        QFETCH(int, phantom);
        QFETCH(int, mute);
        QFETCH(int, gain);
        QFETCH(bool, start);
        QFETCH(bool, phantomShown);
        QFETCH(bool, muteShown);
        QFETCH(double, knob);

        install(plugged);
        ZYLNewHALInView strip;
        strip.btn48V->setState(start ? State::on : State::off);
        strip.inbutn->setState(start ? State::on : State::off);
        // The starting state is set before the log is cleared, so any write it causes is not
        // blamed on the read-back.
        strip.inputVolumeView->setProgressValue(start ? 7 : 0);
        m_model->setPhantomPower(uint8_t(phantom));
        m_model->setMute(1, 1, uint8_t(mute));
        m_model->setLevel(1, 1, uint8_t(gain));
        if (stall)
            m_model->setFailure(K7DeviceModel::Failure::Stall);
        m_model->clearTransfers();

        // refreshFromDevice() only starts the reads. Waiting inside the capture lets the answers
        // reach the controls before the checks and keeps output from the request path out of the
        // test log.
        captureStdout([&] {
            strip.refreshFromDevice();
            waitForDevice();
        });

        QCOMPARE(isOn(strip.btn48V), phantomShown);
        // Colour and checked state are set separately, so a read-back that updated one and not the
        // other would leave a switch that looks different from what it does.
        QCOMPARE(*strip.btn48V->layer()->backgroundColor,
                 phantomShown ? ZYLButtonView::onColor() : ZYLButtonView::offColor());
        QCOMPARE(isOn(strip.inbutn), muteShown);
        QCOMPARE(strip.inputVolumeView->stepValue(), knob);
        // Showing a value must not send it back. A read-back that wrote would overwrite the
        // device, for example turning a gain of 30 into the limited 18.
        QCOMPARE(writes(*m_model), 0);
    }

    // What the output strip shows after a read-back; the dial starts at 33 and "Hi" and "M"
    // at `start`.
    void outputReadBack_data()
    {
        QTest::addColumn<bool>("plugged");
        QTest::addColumn<bool>("stall");
        QTest::addColumn<int>("hi");
        QTest::addColumn<int>("mute");
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("start");
        QTest::addColumn<bool>("hiShown");
        QTest::addColumn<bool>("muteShown");
        QTest::addColumn<double>("dial");

        // The display subtracts the offset that the writes add: 77 - 27 = 50, 27 gives 0 and 127
        // gives 100.
        QTest::newRow("level 77 shows 50")
            << true << false << 0 << 0 << 77 << false << false << false << 50.0;
        QTest::newRow("level 27 shows 0")
            << true << false << 0 << 0 << 27 << false << false << false << 0.0;
        QTest::newRow("level 127 shows 100")
            << true << false << 1 << 0 << 127 << false << true << false << 100.0;
        // Levels outside 27 to 127 are ignored and not limited as the input gain is: 20, 128 and
        // 200 all leave the dial at its starting 33.
        QTest::newRow("level 20 leaves the dial")
            << true << false << 0 << 0 << 20 << false << false << false << 33.0;
        QTest::newRow("level 200 leaves the dial")
            << true << false << 0 << 0 << 200 << false << false << false << 33.0;
        QTest::newRow("level 128 leaves the dial")
            << true << false << 0 << 0 << 128 << false << false << false << 33.0;
        // A muted output still shows its level: the dial moves to 50 although the wheel is
        // blocked.
        QTest::newRow("muted") << true << false << 0 << 1 << 77 << false << false << true << 50.0;
        QTest::newRow("unmuted") << true << false << 1 << 0 << 77 << true << true << false << 50.0;
        QTest::newRow("device stalls: controls keep")
            << true << true << 0 << 0 << 77 << true << true << true << 33.0;
        QTest::newRow("no device: controls keep")
            << false << false << 0 << 0 << 77 << true << true << true << 33.0;
    }

    void outputReadBack()
    {
        QFETCH(bool, plugged);
        QFETCH(bool, stall);
        QFETCH(int, hi);
        QFETCH(int, mute);
        QFETCH(int, level);
        QFETCH(bool, start);
        QFETCH(bool, hiShown);
        QFETCH(bool, muteShown);
        QFETCH(double, dial);

        install(plugged);
        ZYLNewHALOutView strip;
        strip.resize(281, 140);
        strip.hiBtn->setState(start ? State::on : State::off);
        strip.out12butn->setState(start ? State::on : State::off);
        // The wheel lock goes together with the mute switch. Setting both keeps the starting state
        // consistent, which matters in the rows where failed reads leave everything as it was.
        strip.output12VolumeView->canResWheel = !start;
        strip.output12VolumeView->progress(33);
        m_model->setHpHi(uint8_t(hi));
        // Only channel 1 of side 0 is set, for the mute and for the level, so these rows also show
        // that channel 1 decides what the strip displays for the pair.
        m_model->setMute(0, 1, uint8_t(mute));
        m_model->setLevel(0, 1, uint8_t(level));
        if (stall)
            m_model->setFailure(K7DeviceModel::Failure::Stall);
        m_model->clearTransfers();

        captureStdout([&] {
            strip.refreshFromDevice();
            waitForDevice();
        });

        QCOMPARE(isOn(strip.hiBtn), hiShown);
        QCOMPARE(isOn(strip.out12butn), muteShown);
        QCOMPARE(strip.output12VolumeView->canResWheel, !muteShown);
        QCOMPARE(strip.output12VolumeView->tempVaule, dial);
        QCOMPARE(writes(*m_model), 0);

        // The dial keeps what the read-back showed when it is painted again.
        strip.output12VolumeView->grab();
        strip.output12VolumeView->grab();
        QCOMPARE(strip.output12VolumeView->tempVaule, dial);
        QCOMPARE(strip.output12VolumeView->title(), QString::number(int(dial)));
    }

    // Built, and again after every device arrival, the strips read the device 1.0 s later.
    void readBackFollowsArrivals()
    {
        install(true);
        m_model->setLevel(0, 1, 77);
        m_model->setLevel(1, 1, 9);
        ZYLNewHALView holder;
        holder.resize(281, 281);
        // The read-back waits for its delay, so right after construction the dial still shows 0
        // although the model already holds 77.
        QCOMPARE(holder.outview->output12VolumeView->tempVaule, 0.0);
        QTRY_COMPARE_WITH_TIMEOUT(holder.outview->output12VolumeView->tempVaule, 50.0, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(holder.inview->inputVolumeView->stepValue(), 9.0, 5000);

        m_model->setLevel(0, 1, 100);
        m_model->setLevel(1, 1, 4);
        // Posting the notification is enough to start a new read; the model is not plugged in
        // again. The new level of 100 has to appear as 100 - 27 = 73.
        NotificationCenter::defaultCenter().post(K7Notification::rawDeviceAdded);
        QCOMPARE(holder.outview->output12VolumeView->tempVaule, 50.0); // not at once
        QTRY_COMPARE_WITH_TIMEOUT(holder.outview->output12VolumeView->tempVaule, 73.0, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(holder.inview->inputVolumeView->stepValue(), 4.0, 5000);
    }

    // Every request of both strips, writes and read-backs, is sent off the main thread, so a
    // device that stops answering never holds up the window.
    void requestsLeaveTheMainThread()
    {
        install(true);
        auto recorder = std::make_shared<ThreadRecordingInterface>(usbInterfaceHandle);
        // Wraps the handle that exists once install() has returned, and takes its place before the
        // strips are built, so the delayed first read-back passes through the recorder as well.
        usbInterfaceHandle = recorder;
        ZYLNewHALView holder;
        holder.resize(281, 281);
        holder.show();
        ZYLNewHALInView *in = holder.inview;
        ZYLNewHALOutView *out = holder.outview;
        wheel(in->inputVolumeView, 1);
        click(in->btn48V);
        click(in->inbutn);
        // The wheel comes before the mute click, because a muted dial ignores the wheel and its
        // two level writes would be missing from the count.
        wheel(out->output12VolumeView, 3);
        click(out->out12butn);
        click(out->hiBtn);
        in->refreshFromDevice();
        out->refreshFromDevice();
        QVERIFY(waitForDevice());
        QCOMPARE(recorder->onMainThread.load(), 0);
        // At least three reads each, three writes from the input strip, five from the output
        // strip (the read-back after building may come on top).
        QVERIFY(recorder->elsewhere.load() >= 14);
        QCOMPARE(int(m_model->phantomPower()), 1);
        QCOMPARE(int(m_model->mute(0, 2)), 1);
        QCOMPARE(int(m_model->hpHi()), 1);
    }

    void holderSplitsItsHeight_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("even") << QSize(282, 282);
        // With 281 the two halves cannot be equal. One strip takes the extra pixel, which is why
        // the test allows a difference of 1 in height but no gap between the strips.
        QTest::newRow("odd") << QSize(281, 281);
        QTest::newRow("wide") << QSize(400, 200);
    }

    void holderSplitsItsHeight()
    {
        QFETCH(QSize, size);
        install(false);
        ZYLNewHALView holder;
        holder.resize(size);
        holder.show();
        const QRect in = holder.inview->geometry();
        const QRect out = holder.outview->geometry();
        QCOMPARE(in.topLeft(), QPoint(0, 0));
        QCOMPARE(in.width(), size.width());
        QCOMPARE(out.width(), size.width());
        // QRect::bottom() is the last row inside the rectangle, so the lower strip starts one
        // below it and ends at height - 1.
        QCOMPARE(out.top(), in.bottom() + 1);
        QCOMPARE(out.bottom(), size.height() - 1);
        QVERIFY(qAbs(in.height() - out.height()) <= 1);
    }

    // Knob 80 by 80, centred 30 left of the strip's middle and 15 below it; the switches 15
    // apart to its right.
    void hardwareStripGeometry()
    {
        install(false);
        ZYLNewHALInView in;
        in.resize(280, 140);
        in.show();
        // The strip's middle is at 140, 70, so the knob's centre is at 110, 85. Taking off half of
        // 80 on each axis gives the corner 70, 45.
        QCOMPARE(in.inputVolumeView->geometry(), QRect(70, 45, 80, 80));
        // The knob ends at 70 + 80 = 150, and a gap of 15 puts the first switch at 165. The second
        // follows at 165 + 25 + 15 = 205.
        QCOMPARE(in.btn48V->geometry(), QRect(165, 73, 25, 25));
        QCOMPARE(in.inbutn->geometry(), QRect(205, 73, 25, 25));
        // The label's last row is 44, directly above the knob's top at 45, and its centre lies
        // over the knob's centre at 110. One pixel of tolerance covers widths that cannot be
        // halved evenly.
        QCOMPARE(in.Mic1Lb->geometry().bottom(), 44);
        QVERIFY(qAbs(in.Mic1Lb->geometry().center().x() - 110) <= 1);
        ZYLNewHALOutView out;
        out.resize(280, 140);
        out.show();
        QCOMPARE(out.output12VolumeView->geometry(), QRect(70, 45, 80, 80));
        QCOMPARE(out.out12butn->geometry(), QRect(165, 73, 25, 25));
        QCOMPARE(out.hiBtn->geometry(), QRect(205, 73, 25, 25));
    }
};

QTEST_MAIN(StripHardwareTest)
#include "StripHardwareTest.moc"
