/*
 * Checks the strip container against an emulated K7 and against capture and output units built
 * without a device, so levels and routes are known numbers. The data rows test the frame
 * arithmetic on its own; the other tests build a real container through one helper, then tick it,
 * click it or wait for its timers. The container takes its unit lists from the process-wide
 * ZYLShareHelper, so tests that need the lists fill them and cleanup() empties them afterwards.
 * The device model lives for the whole run, so a test must set the device state it depends on.
 */
#include "../audio/SimulatedRig.h"
#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"
#include "panel/audio/ZYLAudioHelper.h"
#include "panel/controls/HoverButton.h"
#include "panel/controls/KZLabel.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/UsbMonitoring.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/ZYLBluetoothPoll.h"
#include "panel/grid/ZYLBottomView.h"
#include "panel/strip/MeterTrack.h"
#include "panel/strip/StripGeometry.h"
#include "panel/strip/ZYLChannelBusView.h"
#include "panel/strip/ZYLContainView.h"
#include "panel/strip/ZYLNewHALView.h"
#include "panel/strip/ZYLNewInputView.h"
#include "panel/strip/ZYLNewOutputView.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/usb/EmulatedUsbHost.h"
#include "platform/usb/K7DeviceModel.h"
#include "tests/support/StdoutCapture.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

using Frames = StripGeometry::Frames;

// Capture engines that never start (no device), so the levels a test gives them stay.
std::vector<std::shared_ptr<Engine>> stillEngines(int count)
{
    std::vector<std::shared_ptr<Engine>> engines;
    for (int i = 0; i < count; ++i) {
        engines.push_back(std::make_shared<Engine>(nullptr, i));
        // Each engine gets its own level, so a meter wired to the wrong engine shows up: engine 0
        // holds 0.05, engine 13 holds 0.70. With up to 14 engines the levels stay below 1, inside
        // the meter's track.
        engines.back()->volumeIntensity.store((i + 1) / 20.0);
    }
    return engines;
}

std::vector<std::shared_ptr<Output>> stillMixers(int count)
{
    std::vector<std::shared_ptr<Output>> mixers;
    for (int i = 0; i < count; ++i) {
        mixers.push_back(Output::init(nullptr, std::nullopt, i));
        // Steps of 1/16 instead of the engines' 1/20, with mixer 0 at 0.0625 and mixer 11 at 0.75.
        // An output meter fed from the capture list by mistake would therefore miss its expected
        // value.
        mixers.back()->volumeIntensity.store((i + 1) / 16.0);
    }
    return mixers;
}

// The level a meter shows, from its bar; nothing while no level arrived.
std::optional<double> shown(const MeterTrack *track, Qt::Orientation o)
{
    const GradientLayer &bar = track->bar();
    // The bar's frame means nothing before a level has been set, so the missing value is kept
    // apart from a level of 0. Callers must test the optional before they dereference it.
    if (!bar.inTrack)
        return std::nullopt;
    // Dividing by the track's own length gives the level back whatever size the layout chose: a
    // bar 50 wide in a track of 200 reads as 0.25. Input strips are read by width, output strips
    // by height.
    return o == Qt::Horizontal ? bar.frame.width() / track->width()
                               : bar.frame.height() / track->height();
}

} // namespace

/** The strip layout's root view: where its children go, how the strips are set up, the
    meter tick, the grid's clicks and the Bluetooth strip's poll. */
class StripContainerTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Shared with the emulated host, so a test can change the device's state here while the
    // container polls it over USB.
    std::shared_ptr<K7DeviceModel> m_model;

    // Builds the container at 945 by 750, the same size as the `window` rows of geometry_data(),
    // so widget positions can be compared with those frames. It is shown at once because some
    // tests check visibility and send mouse clicks. The caller owns it, and its timers stop with
    // it at the end of the test.
    std::unique_ptr<ZYLContainView> container()
    {
        std::unique_ptr<ZYLContainView> c;
        captureStdout([&] { c = std::make_unique<ZYLContainView>(QRect(0, 0, 945, 750)); });
        c->show();
        return c;
    }

private slots:
    void initTestCase()
    {
        // Has to come before the first use of the stored defaults, so that routes saved by the
        // grid test land in the temporary directory.
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8());
        m_model = std::make_shared<K7DeviceModel>();
        // The model is plugged in before the host is installed and monitoring starts, so the
        // device is already present when monitoring first looks for it.
        m_model->plug();
        usbInstallHost(std::make_shared<EmulatedUsbHost>(m_model));
        captureStdout([] { usbStartMonitoring(); });
    }

    void cleanup()
    {
        // The shared helper outlives each test. Without this reset a row such as "no lists" in
        // meterTick_data() would inherit the units of the row before it.
        captureStdout([] {
            ZYLShareHelper::shared().inputUnits.reset();
            ZYLShareHelper::shared().outputUnits.reset();
        });
    }

    void cleanupTestCase() { usbInstallHost(nullptr); }

    // The frames of the children, as fractions of the container's size.
    void geometry_data()
    {
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QString>("child");
        QTest::addColumn<QRectF>("frame");
        const QSizeF window(945, 750);
        // The seven input strips share the grid's height of 435, so each is about 62.14 high. The
        // fraction is kept, because rounding happens later, when the frames become widget
        // geometry.
        const qreal strip = 435.0 / 7;
        // At 945 by 750 the grid is 0.7 of the width (661.5) and 0.58 of the height (435). It
        // starts at 281.5 and ends at 943, which leaves 2 free at the right edge.
        QTest::newRow("grid") << window << "grid" << QRectF(281.5, 0, 661.5, 435);
        QTest::newRow("first input") << window << "input 0" << QRectF(0, 0, 281.5, strip);
        QTest::newRow("third input") << window << "input 2" << QRectF(0, 2 * strip, 281.5, strip);
        QTest::newRow("last input") << window << "input 6" << QRectF(0, 6 * strip, 281.5, strip);
        // The six outputs divide the grid's width, 661.5 / 6 = 110.25, and start at its left edge,
        // so each pair of outputs stands under the grid columns above it. Their height equals the
        // width of the input column, 281.5.
        QTest::newRow("first output") << window << "output 0" << QRectF(281.5, 435, 110.25, 281.5);
        QTest::newRow("fourth output")
            << window << "output 3" << QRectF(281.5 + 3 * 110.25, 435, 110.25, 281.5);
        QTest::newRow("last output")
            << window << "output 5" << QRectF(281.5 + 5 * 110.25, 435, 110.25, 281.5);
        QTest::newRow("hardware") << window << "hardware" << QRectF(0, 435, 281.5, 281.5);
        QTest::newRow("status bar") << window << "status" << QRectF(0, 716.5, 945, 33.5);
        const QSizeF large(1200, 1000);
        // A second size shows that the frames scale while the margin of 2 does not: 0.7 * 1200 =
        // 840, and 358 + 840 = 1198.
        QTest::newRow("large: grid") << large << "grid" << QRectF(358, 0, 840, 580);
        QTest::newRow("large: output 5") << large << "output 5" << QRectF(358 + 700, 580, 140, 358);
        QTest::newRow("large: status bar") << large << "status" << QRectF(0, 938, 1200, 62);
        // Too flat for the strips: the status bar has no height left.
        const QSizeF flat(945, 500);
        // The grid is 0.58 * 500 = 290 high and the output row 281.5, so the bar would start at
        // 571.5, below the container's bottom edge at 500. The height is held at 0 instead of
        // turning negative.
        QTest::newRow("flat: status bar") << flat << "status" << QRectF(0, 571.5, 945, 0);
    }

    void geometry()
    {
        QFETCH(QSizeF, size);
        QFETCH(QString, child);
        QFETCH(QRectF, frame);
        const Frames f = StripGeometry::containerFrames(size);
        const QMap<QString, QRectF> frames = {
            {"grid", f.grid},           {"input 0", f.inputs[0]},   {"input 2", f.inputs[2]},
            {"input 6", f.inputs[6]},   {"output 0", f.outputs[0]}, {"output 3", f.outputs[3]},
            {"output 5", f.outputs[5]}, {"hardware", f.hardware},   {"status", f.statusBar}};
        const QRectF got = frames.value(child);
        // The frames are sums and quotients of fractions such as 435 / 7, so they are compared
        // with a tolerance. The message prints the frame that came out, since QVERIFY2 shows no
        // values by itself.
        QVERIFY2(qAbs(got.x() - frame.x()) < 1e-9 && qAbs(got.y() - frame.y()) < 1e-9 &&
                     qAbs(got.width() - frame.width()) < 1e-9 &&
                     qAbs(got.height() - frame.height()) < 1e-9,
                 qPrintable(QString("%1,%2 %3x%4")
                                .arg(got.x())
                                .arg(got.y())
                                .arg(got.width())
                                .arg(got.height())));
    }

    // The children stand where the frames say, each edge rounded to a whole pixel, so
    // neighbours touch without a gap or an overlap.
    void childrenFollowTheFrames()
    {
        captureStdout([] { ZYLShareHelper::shared().outputUnits = stillMixers(12); });
        auto c = container();
        const Frames f = StripGeometry::containerFrames(QSizeF(945, 750));
        using StripGeometry::pixelRect;
        QCOMPARE(c->zylChannelBusView->geometry(), pixelRect(f.grid));
        // Worked example of rounding edges and not sizes: left 281.5 becomes 282 and right 943
        // stays, so the width is 661. Rounding the width 661.5 on its own would give 662 and push
        // the right edge one pixel out.
        QCOMPARE(c->zylChannelBusView->geometry(), QRect(282, 0, 661, 435));
        for (size_t i = 0; i < 7; ++i)
            QCOMPARE(c->inputStrips()[i]->geometry(), pixelRect(f.inputs[i]));
        for (size_t i = 0; i < 6; ++i)
            QCOMPARE(c->outputStrips()[i]->geometry(), pixelRect(f.outputs[i]));
        QCOMPARE(c->HALView->geometry(), QRect(0, 435, 282, 282));
        // The bottom edge of the row above, 716.5, rounds to 717 for both neighbours, so the bar
        // keeps 750 - 717 = 33 of its 33.5.
        QCOMPARE(c->bottomVew->geometry(), QRect(0, 717, 945, 33));
        // QRect::bottom() and right() name the last pixel inside the rectangle, so touching
        // neighbours differ by exactly 1.
        QCOMPARE(c->zylVirtualIn78->geometry().bottom() + 1, c->HALView->geometry().top());
        QCOMPARE(c->zylVirtualOut78->geometry().right(), c->zylChannelBusView->geometry().right());
        for (size_t i = 1; i < 6; ++i)
            QCOMPARE(c->outputStrips()[i]->geometry().left(),
                     c->outputStrips()[i - 1]->geometry().right() + 1);
    }

    // Titles and channel numbers of the strips, and the mixers behind each output strip.
    void stripSetUp_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("output");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        // Mixer numbers count from 1, two to a strip: output strip 0 has 1 and 2, output strip 5
        // has 11 and 12. Input rows carry 0 here, and the test does not read it.
        QTest::addColumn<int>("mixer"); // first output mixer number
        const char *inputs[7][3] = {{"Mic In 1/2", "1", "2"},   {"OTG In 1/2", "1", "2"},
                                    {"BT In 1/2", "1", "2"},    {"Playback 1/2", "1", "2"},
                                    {"Playback 3/4", "3", "4"}, {"Playback 5/6", "5", "6"},
                                    {"Playback 7/8", "7", "8"}};
        for (int i = 0; i < 7; ++i)
            QTest::newRow(inputs[i][0])
                << i << false << inputs[i][0] << inputs[i][1] << inputs[i][2] << 0;
        const char *outputs[6][3] = {{"HP 1/2", "1", "2"},       {"OTG 3/4", "1", "2"},
                                     {"loopback 1/2", "1", "2"}, {"loopback 3/4", "3", "4"},
                                     {"loopback 5/6", "5", "6"}, {"loopback 7/8", "7", "8"}};
        for (int i = 0; i < 6; ++i)
            QTest::newRow(outputs[i][0])
                << i << true << outputs[i][0] << outputs[i][1] << outputs[i][2] << 2 * i + 1;
    }

    void stripSetUp()
    {
        QFETCH(int, index);
        QFETCH(bool, output);
        QFETCH(QString, title);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(int, mixer);
        auto c = container();
        if (output) {
            ZYLNewOutputView *s = c->outputStrips()[size_t(index)];
            QCOMPARE(s->title(), std::optional<QString>(title));
            QCOMPARE(s->nameLabel->stringValue(), title);
            QCOMPARE(s->leftlabel->stringValue(), first);
            QCOMPARE(s->rightlabel->stringValue(), second);
            QCOMPARE(s->muteindex1(), std::optional<uint32_t>(mixer));
            QCOMPARE(s->muteindex2(), std::optional<uint32_t>(mixer + 1));
        } else {
            ZYLNewInputView *s = c->inputStrips()[size_t(index)];
            QCOMPARE(s->title, std::optional<QString>(title));
            QCOMPARE(s->nameTf->text(), title);
            QCOMPARE(s->toplabel->stringValue(), first);
            QCOMPARE(s->botlabel->stringValue(), second);
            // Only the Bluetooth strip shows its button and polls.
            const bool bluetooth = index == 2;
            // isVisibleTo() asks whether the button would show if the container did, so the answer
            // does not depend on the window system having mapped the window.
            QCOMPARE(s->BTMute->isVisibleTo(c.get()), bluetooth);
            QCOMPARE(s->timer != nullptr, bluetooth);
            // On the other strips the flag stays unset, which is different from being false.
            QCOMPARE(s->isShow, bluetooth ? std::optional<bool>(true) : std::nullopt);
        }
    }

    // One tick with the lists the shared state holds: engines 2j and 2j + 1 go to input
    // strip j, mixers 2j and 2j + 1 to output strip j. A capture list shorter than 14 stops
    // the tick before any meter; an output list shorter than 12 leaves the output meters.
    void meterTick_data()
    {
        QTest::addColumn<int>("engines"); // -1: no list
        QTest::addColumn<int>("mixers");
        QTest::addColumn<bool>("inputsShown");
        QTest::addColumn<bool>("outputsShown");
        QTest::newRow("14 engines, 12 mixers") << 14 << 12 << true << true;
        QTest::newRow("13 engines") << 13 << 12 << false << false;
        QTest::newRow("12 engines") << 12 << 12 << false << false;
        // A missing capture list is not the same as a short one: the tick skips the input meters
        // and still goes on to the outputs, whereas 13 engines end it before either group.
        QTest::newRow("no engine list") << -1 << 12 << false << true;
        QTest::newRow("11 mixers") << 14 << 11 << true << false;
        QTest::newRow("no lists") << -1 << -1 << false << false;
    }

    void meterTick()
    {
        QFETCH(int, engines);
        QFETCH(int, mixers);
        QFETCH(bool, inputsShown);
        QFETCH(bool, outputsShown);
        ZYLShareHelper &share = ZYLShareHelper::shared();
        captureStdout([&] {
            // A count of -1 leaves the list unset, as cleanup() left it; 0 would install an empty
            // list, which is another case.
            if (mixers >= 0)
                share.outputUnits = stillMixers(mixers);
        });
        auto c = container();
        // With the timer stopped, the direct call to timerFired() below is the one tick this test
        // measures. The interval of 100 ms is still readable on a stopped timer.
        c->timer->stop();
        QCOMPARE(c->timer->interval(), 100);
        captureStdout([&] {
            if (engines >= 0)
                share.inputUnits = stillEngines(engines);
        });

        c->timerFired();

        for (size_t j = 0; j < 7; ++j) {
            const ZYLNewInputView *s = c->inputStrips()[j];
            const auto one = shown(s->channelOneView, Qt::Horizontal);
            const auto two = shown(s->channelTwoView, Qt::Horizontal);
            QCOMPARE(one.has_value(), inputsShown);
            QCOMPARE(two.has_value(), inputsShown);
            if (inputsShown) {
                // For strip 6 this expects 13 / 20 = 0.65 from engine 12, and the next check
                // expects 14 / 20 = 0.70 from engine 13.
                QVERIFY(qAbs(*one - (2 * j + 1) / 20.0) < 1e-9);
                QVERIFY(qAbs(*two - (2 * j + 2) / 20.0) < 1e-9);
            }
        }
        for (size_t j = 0; j < 6; ++j) {
            const ZYLNewOutputView *s = c->outputStrips()[j];
            const auto left = shown(s->channelLeftView, Qt::Vertical);
            const auto right = shown(s->channelRightView, Qt::Vertical);
            QCOMPARE(left.has_value(), outputsShown);
            QCOMPARE(right.has_value(), outputsShown);
            if (outputsShown) {
                // For strip 5 the pair is 11 / 16 = 0.6875 on the left and 12 / 16 = 0.75 on the
                // right.
                QVERIFY(qAbs(*left - (2 * j + 1) / 16.0) < 1e-9);
                QVERIFY(qAbs(*right - (2 * j + 2) / 16.0) < 1e-9);
            }
        }
    }

    // The meters follow the levels on the running timer.
    void timerFeedsTheMeters()
    {
        ZYLShareHelper &share = ZYLShareHelper::shared();
        captureStdout([&] {
            share.outputUnits = stillMixers(12);
            share.inputUnits = stillEngines(14);
        });
        auto c = container();
        QVERIFY(c->timer->isActive());
        // Waits for a first value before the comparison below dereferences the optional. The last
        // input strip's second meter belongs to engine 13, which is why that engine gets the new
        // level.
        QTRY_VERIFY(shown(c->zylVirtualIn78->channelTwoView, Qt::Horizontal).has_value());
        (*share.inputUnits)[13]->volumeIntensity.store(0.25);
        QTRY_COMPARE(*shown(c->zylVirtualIn78->channelTwoView, Qt::Horizontal), 0.25);
    }

    // Clicks reach the audio-unit manager as (source, destination, on), 0-based; without a
    // manager they only recolour the cell.
    void gridClicksRoute()
    {
        // Routes are kept in the stored defaults, so the saved map is removed before the manager
        // is built. Otherwise a route from earlier could make a cell start switched on, and the
        // first click would then clear it.
        UserDefaults::standard().remove("channelK7MapArray");
        SimulatedRig rig;
        std::shared_ptr<ZYLAudioHelper> helper;
        captureStdout(
            [&] { helper = ZYLAudioHelper::init(rig.aggregate, rig.virtualDevice, rig.hardware); });
        ZYLShareHelper::shared().audio = helper;
        auto c = container();

        // cell() takes the source first and the destination second, while the manager and
        // isRouted() are indexed by destination first. A click on cell(5, 2) therefore belongs to
        // outputUnits[2]->enableArray[5].
        HoverButton *cell = c->zylChannelBusView->cell(5, 2);
        QTest::mouseClick(cell, Qt::LeftButton);
        QVERIFY(cell->isChecked());
        QVERIFY(!helper->outputUnits[2]->enableArray[5]);
        QVERIFY(!ZYLShareHelper::isRouted(ZYLShareHelper::shared().channelMapArray(), 2, 5));

        // The container routes through its own `audio` member. The manager in the shared helper
        // was already set for the first click, and that alone did not route it.
        c->audio = helper;
        QTest::mouseClick(c->zylChannelBusView->cell(0, 11), Qt::LeftButton);
        QVERIFY(helper->outputUnits[11]->enableArray[0]);
        QVERIFY(ZYLShareHelper::isRouted(ZYLShareHelper::shared().channelMapArray(), 11, 0));
        // The second click on the same cell has to undo both traces of the first: the mixer's
        // enable flag and the stored channel map.
        QTest::mouseClick(c->zylChannelBusView->cell(0, 11), Qt::LeftButton);
        QVERIFY(!helper->outputUnits[11]->enableArray[0]);
        QVERIFY(!ZYLShareHelper::isRouted(ZYLShareHelper::shared().channelMapArray(), 11, 0));

        // The container goes first, since it holds the manager and runs a timer on the shared
        // lists. The shared references follow and the local one goes last, so the manager is
        // released here, while the rig it was built on still exists.
        c.reset();
        captureStdout([&] {
            ZYLShareHelper::shared().audio.reset();
            ZYLShareHelper::shared().inputUnits.reset();
            ZYLShareHelper::shared().outputUnits.reset();
            helper.reset();
        });
    }

    // The Bluetooth strip's button follows the device: on while a source is linked,
    // blinking while Bluetooth is on without a link, off while it is off.
    void bluetoothPoll_data()
    {
        QTest::addColumn<int>("enabled");
        QTest::addColumn<int>("link");
        QTest::addColumn<QString>("shows"); // "on", "off" or "blinks"
        QTest::newRow("linked (3)") << 1 << 3 << "on";
        QTest::newRow("linked (4)") << 1 << 4 << "on";
        QTest::newRow("on, not linked") << 1 << 0 << "blinks";
        QTest::newRow("off") << 0 << 3 << "off";
        // Only the value 1 counts as enabled: a byte of 2 shows "off" even though the link byte
        // says 3.
        QTest::newRow("enabled byte 2") << 2 << 3 << "off";
    }

    void bluetoothPoll()
    {
        QFETCH(int, enabled);
        QFETCH(int, link);
        QFETCH(QString, shows);
        m_model->setBtState(uint8_t(enabled));
        m_model->setBtLinkState(uint8_t(link));
        auto c = container();
        QAbstractButton *button = c->zylBTIn->BTMute;
        if (shows == "on") {
            QTRY_VERIFY(button->isChecked());
            // A blinking button is also checked for part of its cycle. Looking again after 700 ms
            // tells a steady light from a single blink phase.
            QTest::qWait(700);
            QVERIFY(button->isChecked());
        } else if (shows == "off") {
            // Switched on by hand first, so that the change to off must come from a poll and not
            // from the button's initial state.
            button->setChecked(true);
            QTRY_VERIFY(!button->isChecked());
            QTest::qWait(700);
            QVERIFY(!button->isChecked());
        } else {
            // On, off and on again: one change could be the initial update, but the return to on
            // shows that the blinking goes on.
            QTRY_VERIFY(button->isChecked());
            QTRY_VERIFY(!button->isChecked());
            QTRY_VERIFY(button->isChecked());
        }
        // The other strips never poll: their buttons stay hidden and off.
        QVERIFY(!c->zylMicIn->BTMute->isChecked());
        QVERIFY(!c->zylMicIn->BTMute->isVisibleTo(c.get()));
    }

    // The first tick that reads the id suffix names the device in the status bar.
    void bluetoothPollNamesTheDevice()
    {
        ZYLShareHelper &share = ZYLShareHelper::shared();
        // Starts from a known wrong suffix, so the value below can only come from a poll. The two
        // bytes 0xab and 0x01 become "AB01", in upper case and in the same order, and are appended
        // to the name "K7".
        share.setMac("0000");
        share.setDeviceName("K7");
        m_model->setIdSuffix({0xab, 0x01});
        auto c = container();
        QTRY_COMPARE(share.mac, QString("AB01"));
        QCOMPARE(share.deviceNameAndMac, QString("K7AB01"));
        QTRY_COMPARE(c->bottomVew->namel->stringValue(), QString("K7AB01"));
    }

    // A click asks the device for the other state and shows the old one until a tick reads
    // what the device did.
    void bluetoothClick()
    {
        m_model->setBtState(0);
        auto c = container();
        QAbstractButton *button = c->zylBTIn->BTMute;
        // With polling stopped, nothing but the explicit timeRpeat() below can update the button,
        // so the check right after the click sees the state before any read-back.
        c->zylBTIn->timer->timer()->stop();
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(12, 12));
        QVERIFY(!button->isChecked());
        QTRY_COMPARE(int(m_model->btState()), 1);
        // The link has to be up before the tick. Enabled without a link would make the button
        // blink instead of staying on.
        m_model->setBtLinkState(3);
        c->zylBTIn->timeRpeat();
        QTRY_VERIFY(button->isChecked());
    }

    // While the button blinks Bluetooth is on: a click in the gray phase switches it off.
    void bluetoothClickWhileBlinking()
    {
        m_model->setBtState(1);
        m_model->setBtLinkState(0);
        auto c = container();
        QAbstractButton *button = c->zylBTIn->BTMute;
        // Waiting for on and then for off places the click in the gray phase. There the button is
        // unchecked although Bluetooth is enabled, so a click handled from the button's look alone
        // would ask for on, and the device would stay at 1.
        QTRY_VERIFY(button->isChecked());
        QTRY_VERIFY(!button->isChecked());
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(12, 12));
        QTRY_COMPARE(int(m_model->btState()), 0);
    }
};

// Generates a main() that creates the application object and runs the private slots, once per data
// row where a matching _data() slot exists. The .moc include below is needed because the Q_OBJECT
// class is defined in a source file.
QTEST_MAIN(StripContainerTest)
#include "StripContainerTest.moc"
