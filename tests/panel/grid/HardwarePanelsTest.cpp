/*
 * Checks the two panels in both directions. Some tests turn a knob or click a button and compare
 * the requests the emulated device recorded; others prepare the device or the stored defaults
 * first and compare what the widgets show after a read-back. Device requests finish later than the
 * call that starts them, so results are checked after waitForDevice() or with a retrying macro.
 * The panels also write to ZYLShareHelper and UserDefaults, which outlive a single test, so the
 * stored knob values are cleared before each one. Tests that check the OTG gain add an AudioRig,
 * because that knob acts on audio mixers and sends the device nothing.
 */
#include "AudioRig.h"
#include "GridDevice.h"
#include "GridFixture.h"
#include "panel/controls/KZCircularView.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/ZYLButtonView.h"
#include "panel/device/K7Notifications.h"
#include "panel/grid/HardwareValues.h"
#include "panel/grid/ZYLDragView.h"
#include "panel/grid/ZYLHardwareOutView.h"
#include "panel/grid/ZYLInputProgressView.h"
#include "panel/grid/ZYLMicINView.h"
#include "panel/grid/ZYLOutProgressView.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

namespace {

using State = std::optional<ZYLButtonView::ButtonState>;
// Held as optionals to match what state() returns. A button that has not been given a state yet is
// empty and equals neither constant, so a match also proves that a state arrived.
const State kOn = ZYLButtonView::ButtonState::on;
const State kOff = ZYLButtonView::ButtonState::off;

} // namespace

/** The hardware input and output panels against an emulated interface: what they write, what
    they read back and restore, and the values they refuse or clamp. */
class HardwarePanelsTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        // Set before resetSharedState(), so that stored values go to a file in the temporary
        // directory, which QTemporaryDir deletes at the end.
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8());
        resetSharedState();
    }
    void init()
    {
        // A value left by an earlier knob test would change what a restore does: a stored
        // headphone value is written to the device, while an absent one lets the device's level
        // set the knob.
        UserDefaults::standard().remove(QStringLiteral("HPVolume"));
        UserDefaults::standard().remove(QStringLiteral("OTGOutVolume"));
    }

    void valuesSentToTheDevice()
    {
        using namespace HardwareValues;
        QCOMPARE(gainStepByte(0), std::optional<uint8_t>(0));
        // Steps are held to 0 to 18, so 18.9 and 20 both give 18 and -3 gives 0. NaN has no
        // nearest step and yields no byte at all.
        QCOMPARE(gainStepByte(18.9), std::optional<uint8_t>(18));
        QCOMPARE(gainStepByte(20), std::optional<uint8_t>(18));
        QCOMPARE(gainStepByte(-3), std::optional<uint8_t>(0));
        QCOMPARE(gainStepByte(qQNaN()), std::nullopt);
        // The device level is the knob value plus 27, so the knob's 0 to 100 covers levels 27 to
        // 127. A knob value of 250 is clamped to 100 first, which also keeps the sum within a
        // byte.
        QCOMPARE(headphoneLevelByte(0), std::optional<uint8_t>(27));
        QCOMPARE(headphoneLevelByte(100), std::optional<uint8_t>(127));
        QCOMPARE(headphoneLevelByte(250), std::optional<uint8_t>(127));
        QCOMPARE(headphoneLevelByte(qQNaN()), std::nullopt);
        // The way back subtracts the 27 again: 60 gives 33. Levels 20 and 200 would land at -7 and
        // 173, off the knob, and are refused instead of clamped.
        QCOMPARE(headphoneKnobValue(60), std::optional<int>(33));
        QCOMPARE(headphoneKnobValue(20), std::nullopt);
        QCOMPARE(headphoneKnobValue(200), std::nullopt);
        // The exponent moves by 0.02 per knob unit between these two points: 100 gives -0.04 and
        // 50 gives -1.04. Zero does not continue that line, which would end at -2.04, but drops to
        // -4.8; NaN is treated like zero, the quietest setting.
        QCOMPARE(otgGain(100), powerOfTen(-0.04f));
        QCOMPARE(otgGain(50), powerOfTen(-1.04f));
        QCOMPARE(otgGain(0), powerOfTen(-4.8f));
        QCOMPARE(otgGain(qQNaN()), powerOfTen(-4.8f));
        QVERIFY(qAbs(otgGain(100) - 0.912f) < 0.001f);
        // The two forms differ in the colon: full-width by default, plain ASCII when the second
        // argument is true, as after a device read-back.
        QCOMPARE(micReadout(6), QString::fromUtf8("Mic 1：24dB"));
        QCOMPARE(micReadout(12, true), QStringLiteral("Mic 1:42dB"));
    }

    void gainKnob_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<QString>("write");
        QTest::addColumn<QString>("readout");
        // The byte on the wire is the bitwise complement of the step: 0 becomes ff, 1 becomes fe
        // and 18 (hex 12) becomes ed. The readout is 6 + 3 x step in dB, so 18 shows 60, except
        // that step 0 shows 0 dB.
        QTest::newRow("0") << 0 << "0101/0000=ff" << QString::fromUtf8("Mic 1：0dB");
        QTest::newRow("1") << 1 << "0101/0000=fe" << QString::fromUtf8("Mic 1：9dB");
        QTest::newRow("18") << 18 << "0101/0000=ed" << QString::fromUtf8("Mic 1：60dB");
    }

    void gainKnob()
    {
        QFETCH(int, step);
        QFETCH(QString, write);
        QFETCH(QString, readout);
        EmulatedK7 k7;
        ZYLMicINView panel;
        panel.resize(345, 347);
        // Calls the knob's callback directly, as a turn would, so one call must produce exactly
        // one write.
        panel.inputVolumeView->callBack(step);
        QVERIFY(waitForDevice());
        QCOMPARE(k7.writes(), QStringList{write});
        QCOMPARE(panel.micVolumeLabel->stringValue(), readout);
        QCOMPARE(ZYLShareHelper::shared().micIn1Volume, double(step));
    }

    void inputPanelLayout()
    {
        ZYLMicINView panel;
        panel.resize(345, 347);
        panel.grab(); // delivers the resize to the anchors
        QCOMPARE(panel.titleLb->stringValue(), QString::fromUtf8("硬件输入"));
        QCOMPARE(panel.inputVolumeView->geometry(), QRect(30, 30, 55, 55));
        QCOMPARE(panel.btn48V->geometry(), QRect(95, 35, 23, 23));
        QCOMPARE(panel.inbutn->geometry(), QRect(128, 35, 23, 23));
        QCOMPARE(panel.micVolumeLabel->geometry().topLeft(), QPoint(95, 68));
        QCOMPARE(panel.micIn->geometry().top(), 145);
        // QRect::bottom() is the last row inside the strip, hence the + 1 before the gap of 3: 145
        // + 57 + 3 puts the next strip at 205.
        QCOMPARE(panel.otgIn->geometry().top(), panel.micIn->geometry().bottom() + 1 + 3);
        QCOMPARE(panel.micIn->height(), 57);
        QCOMPARE(panel.BTIn->topL->stringValue(), QStringLiteral("BT In 5-6"));
        QCOMPARE(panel.BTIn->botBtn->actRowIndex, 6);
        QCOMPARE(panel.micIn->type(), std::optional<layoutType>(layoutType::TL));
        QCOMPARE(panel.micIn->topBtn->labelColor(), ZYLInputProgressView::hardwareColor());
        // Only the Bluetooth strip polls and shows its button.
        QVERIFY(panel.BTIn->timer && panel.BTIn->isShow == true);
        QVERIFY(!panel.BTIn->BTMute->isHidden());
        QVERIFY(!panel.micIn->timer && panel.micIn->BTMute->isHidden());
    }

    void inputReadBack_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("knob");
        QTest::addColumn<QString>("readout");
        QTest::newRow("12") << 12 << 12 << "Mic 1:42dB";
        // An input level above the knob's range is shown as the top step, unlike a headphone level
        // out of range, which leaves its knob alone.
        QTest::newRow("25 shows as 18") << 25 << 18 << "Mic 1:60dB";
        QTest::newRow("0") << 0 << 0 << "Mic 1:0dB";
    }

    void inputReadBack()
    {
        QFETCH(int, level);
        QFETCH(int, knob);
        QFETCH(QString, readout);
        EmulatedK7 k7;
        k7.model->setLevel(1, 1, uint8_t(level));
        k7.model->setPhantomPower(1);
        ZYLMicINView panel;
        // The level and phantom power were set on the model beforehand, so the values checked
        // below can only have come through this read. The mute was not set, which is why its
        // button must read off.
        panel.refreshFromDevice();
        QVERIFY(waitForDevice());
        QCOMPARE(panel.inputVolumeView->stepValue(), double(knob));
        QCOMPARE(panel.micVolumeLabel->stringValue(), readout);
        QCOMPARE(ZYLShareHelper::shared().micIn1Volume, double(knob));
        QCOMPARE(panel.btn48V->state(), kOn);
        QCOMPARE(panel.inbutn->state(), kOff);
        // The next turn of the knob shows the full-width colon again.
        panel.inputVolumeView->callBack(1);
        QCOMPARE(panel.micVolumeLabel->stringValue(), QString::fromUtf8("Mic 1：9dB"));
    }

    // A read-back the device does not answer leaves the knob, readout and buttons alone.
    void failedReadBackChangesNothing()
    {
        EmulatedK7 k7;
        ZYLMicINView in;
        ZYLHardwareOutView out;
        // The starting values differ from zero and off, so a failed read that was taken as a zero
        // byte would show up in the checks.
        in.inputVolumeView->setProgressValue(7);
        in.btn48V->setState(kOn);
        in.inbutn->setState(kOn);
        out.hiBtn->setState(kOn);
        out.out12butn->setState(kOn);
        out.output12VolumeView->setProgressValue(44);
        k7.model->setFailure(K7DeviceModel::Failure::Timeout);
        captureStdout([&] {
            in.refreshFromDevice();
            out.restoreFromDevice();
            QVERIFY(waitForDevice());
        });
        QCOMPARE(in.inputVolumeView->stepValue(), 7.0);
        QCOMPARE(in.btn48V->state(), kOn);
        QCOMPARE(in.inbutn->state(), kOn);
        QCOMPARE(out.hiBtn->state(), kOn);
        QCOMPARE(out.out12butn->state(), kOn);
        QCOMPARE(out.output12VolumeView->stepValue(), 44.0);
    }

    // Unlike before, the input panel reads back after every device arrival, as the output
    // panel does; neither rebuilds.
    void bothPanelsReadBackAfterEveryArrival()
    {
        EmulatedK7 k7;
        ZYLMicINView in;
        ZYLHardwareOutView out;
        // Waits for the read-back that each panel does by itself after it is built. Without this
        // wait, that first read could pick up the new device values and the test would pass
        // without the arrival having any effect.
        QTRY_VERIFY_WITH_TIMEOUT(in.btn48V->state().has_value(), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(out.hiBtn->state().has_value(), 3000);
        k7.model->setLevel(1, 1, 9);
        k7.model->setHpHi(1);
        NotificationCenter::defaultCenter().post(K7Notification::rawDeviceAdded);
        QTRY_COMPARE_WITH_TIMEOUT(in.inputVolumeView->stepValue(), 9.0, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(out.hiBtn->state(), kOn, 3000);
    }

    void phantomButtonWritesAndLeavesTheStateToThePoll()
    {
        EmulatedK7 k7;
        ZYLMicINView panel;
        ZYLShareHelper::shared().mic48VState = 0;
        panel.btn48V->button->click();
        QVERIFY(waitForDevice());
        QCOMPARE(k7.writes(), QStringList{"0001/0002=01"});
        QCOMPARE(k7.model->phantomPower(), uint8_t(1));
        // The write reached the device, yet the shared field still holds 0: the click does not set
        // it, and no container is ticking here to poll the switch.
        QCOMPARE(ZYLShareHelper::shared().mic48VState, 0);
    }

    void outputPanelLayout()
    {
        ZYLHardwareOutView panel;
        panel.resize(345, 347);
        panel.grab(); // delivers the resize to the anchors
        QCOMPARE(panel.titleLb->stringValue(), QString::fromUtf8("硬件输出"));
        QCOMPARE(panel.titleLb->layer()->backgroundColor, QColor(117, 251, 253));
        QCOMPARE(panel.imaegView->geometry(), QRect(0, 35, 345, 312));
        QCOMPARE(panel.output12VolumeView->geometry(), QRect(59, 25, 55, 55));
        // The two knobs mirror each other: the left one starts 59 from the left edge, and 231 + 55
        // leaves 59 to the right edge of 345.
        QCOMPARE(panel.output34VolumeView->geometry(), QRect(231, 25, 55, 55));
        QCOMPARE(panel.out12butn->geometry(), QRect(50, 85, 23, 23));
        QCOMPARE(panel.hiBtn->geometry(), QRect(100, 85, 23, 23));
        QCOMPARE(panel.micOut->geometry().top(), 145);
        QCOMPARE(panel.micOut->nameKey(), QStringLiteral("channelName2"));
        QCOMPARE(panel.otgOut->nameKey(), QStringLiteral("channelName4"));
    }

    void headphoneKnob()
    {
        EmulatedK7 k7;
        ZYLHardwareOutView panel;
        panel.output12VolumeView->callBack(73);
        QVERIFY(waitForDevice());
        // One turn writes both channels. 73 + 27 is level 100, hex 64, whose complement is 9b. The
        // defaults and the shared state keep the knob value 73, not the device level.
        QCOMPARE(k7.writes(), (QStringList{"0001/0000=9b", "0002/0000=9b"}));
        QCOMPARE(k7.model->level(0, 2), uint8_t(100));
        QCOMPARE(UserDefaults::standard().integerForKey("HPVolume"), 73);
        QCOMPARE(ZYLShareHelper::shared().micOutVolume, 73.0);
    }

    void otgKnobSetsTheOtgMixersGain()
    {
        AudioRig audio;
        ZYLHardwareOutView panel;
        // Destination 5 serves as the control: the knob may change the masters of 3 and 4 only.
        const float otherBefore = audio.master(5);
        panel.output34VolumeView->callBack(100);
        QCOMPARE(audio.master(3), powerOfTen(-0.04f));
        QCOMPARE(audio.master(4), powerOfTen(-0.04f));
        QCOMPARE(audio.master(5), otherBefore);
        panel.output34VolumeView->callBack(0);
        QCOMPARE(audio.master(3), powerOfTen(-4.8f));
        QCOMPARE(UserDefaults::standard().integerForKey("OTGOutVolume"), 0);
        QCOMPARE(ZYLShareHelper::shared().micOTGOutVolume, 0.0);
    }

    void restore_data()
    {
        QTest::addColumn<QVariant>("otgStored");
        QTest::addColumn<int>("otgKnob");
        QTest::addColumn<QVariant>("hpStored");
        QTest::addColumn<int>("deviceLevel");
        QTest::addColumn<int>("hpKnob");
        QTest::addColumn<QStringList>("writes");
        const QVariant absent;
        const QStringList none;
        QTest::newRow("nothing stored, device at 60")
            << absent << 100 << absent << 60 << 33 << none;
        // Guards the difference between a stored 0 and no stored value; taking 0 for absent would
        // bring the knob back at 100, full volume.
        QTest::newRow("OTG stored 0 comes back as 0")
            << QVariant(0) << 0 << absent << 60 << 33 << none;
        QTest::newRow("OTG stored 35") << QVariant(35) << 35 << absent << 60 << 33 << none;
        // With nothing stored, the device's level would set the knob, but 20 lies below 27. The
        // knob keeps the 5 that the test gave it.
        QTest::newRow("device level 20 leaves the knob")
            << absent << 100 << absent << 20 << 5 << none;
        QTest::newRow("device level 200 leaves the knob")
            << absent << 100 << absent << 200 << 5 << none;
        // A stored headphone value wins over the device's 60 and is sent to both channels: 40 + 27
        // is 67, hex 43, complement bc.
        QTest::newRow("stored headphone value is written")
            << absent << 100 << QVariant(40) << 60 << 40
            << QStringList{"0001/0000=bc", "0002/0000=bc"};
        QTest::newRow("stored headphone value above range is clamped")
            << absent << 100 << QVariant(240) << 60 << 100
            << QStringList{"0001/0000=80", "0002/0000=80"};
        QTest::newRow("unreadable OTG value gives 100")
            << QVariant(QStringLiteral("loud")) << 100 << absent << 60 << 33 << none;
    }

    void restore()
    {
        QFETCH(QVariant, otgStored);
        QFETCH(int, otgKnob);
        QFETCH(QVariant, hpStored);
        QFETCH(int, deviceLevel);
        QFETCH(int, hpKnob);
        QFETCH(QStringList, writes);
        AudioRig audio;
        EmulatedK7 k7;
        // An invalid QVariant stands for a key that is absent, so nothing is stored for it.
        if (otgStored.isValid())
            UserDefaults::standard().set("OTGOutVolume", otgStored);
        if (hpStored.isValid())
            UserDefaults::standard().set("HPVolume", hpStored);
        k7.model->setLevel(0, 1, uint8_t(deviceLevel));
        k7.model->setHpHi(1);
        ZYLHardwareOutView panel;
        // A marker that no successful restore in the table produces, so a knob still at 5 shows
        // that the device level was refused.
        panel.output12VolumeView->setProgressValue(5);
        captureStdout([&] {
            panel.restoreFromDevice();
            QVERIFY(waitForDevice());
        });
        QCOMPARE(panel.output34VolumeView->stepValue(), double(otgKnob));
        // The restored knob must also reach the mixer, not just the display.
        QCOMPARE(audio.master(4), HardwareValues::otgGain(otgKnob));
        QCOMPARE(ZYLShareHelper::shared().micOTGOutVolume, double(otgKnob));
        QCOMPARE(panel.output12VolumeView->stepValue(), double(hpKnob));
        QCOMPARE(panel.hiBtn->state(), kOn);
        QCOMPARE(panel.out12butn->state(), kOff);
        // The panel's own restore, 1.0 s after it was built, may follow with the same writes.
        QCOMPARE(k7.writes().mid(0, writes.size()), writes);
        // The prefix comparison above passes for any traffic when no writes are expected, so this
        // case needs the whole list to be empty.
        if (writes.isEmpty())
            QCOMPARE(k7.writes(), writes);
    }
};

QTEST_MAIN(HardwarePanelsTest)
#include "HardwarePanelsTest.moc"
