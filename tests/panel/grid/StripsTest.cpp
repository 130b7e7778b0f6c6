/*
 * Tests the strips alone and inside their panels, mostly by setting a level, a stored name or a
 * channel index, or by posting a notification, and reading the widgets back. A strip covers two
 * neighbouring channels and is addressed by the upper one's index; the name of the pair is stored
 * under the index after it. The Bluetooth tests first check the state rule as a plain function,
 * then run the poll against an emulated device, either tick by tick with its timer stopped or with
 * the timer running. Stored names are taken out again in the panel tests, because the tests share
 * one settings file.
 */
#include "GridDevice.h"
#include "GridFixture.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/KZTextField.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/ZYLBLView.h"
#include "panel/grid/ZYLBRView.h"
#include "panel/grid/ZYLBluetoothPoll.h"
#include "panel/grid/ZYLDragView.h"
#include "panel/grid/ZYLInputProgressView.h"
#include "panel/grid/ZYLLevelMeter.h"
#include "panel/grid/ZYLOutProgressView.h"

#include <QAbstractButton>
#include <QTest>
#include <QTimer>

using OptionalByte = std::optional<uint8_t>;
// QTest keeps column values as meta-type data, so the optional byte has to be declared before
// bluetoothStates_data can use it as a column.
Q_DECLARE_METATYPE(OptionalByte)

/** The input and output strips, the software playback and loopback panels that hold them,
    their meters and the Bluetooth poll. */
class StripsTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8());
        resetSharedState();
    }

    // The end point is 5 for levels up to 0.6 and 2 minus the level above that: 0.61 gives 1.39,
    // 0.9 gives 1.1 and 1.0 gives 1.0. It is worked out from the level after clamping, so 1.7
    // gives 1.0 and NaN, shown as 0, gives 5.
    void meterLevels_data()
    {
        QTest::addColumn<double>("level");
        QTest::addColumn<double>("endPoint");
        QTest::addColumn<double>("shown");
        QTest::newRow("0.6 shows only green") << 0.6 << 5.0 << 0.6;
        QTest::newRow("0.61") << 0.61 << 1.39 << 0.61;
        QTest::newRow("0.9") << 0.9 << 1.1 << 0.9;
        QTest::newRow("1 spans the gradient") << 1.0 << 1.0 << 1.0;
        QTest::newRow("0 is an empty bar") << 0.0 << 5.0 << 0.0;
        QTest::newRow("above 1 is clamped") << 1.7 << 1.0 << 1.0;
        QTest::newRow("NaN counts as silence") << qQNaN() << 5.0 << 0.0;
    }

    // Both strips' meters: the bar is the level's share of the track; the gradient's far
    // end comes into view above 0.6. A repaint leaves the level as it is.
    void meterLevels()
    {
        QFETCH(double, level);
        QFETCH(double, endPoint);
        QFETCH(double, shown);
        ZYLOutProgressView out;
        out.resize(345, 57);
        // An earlier level is set first, so that the rows expecting 0 show a meter that was
        // brought down and not one that was never set.
        out.setTopLevel(0.3);
        out.setTopLevel(level);
        QCOMPARE(out.topView->level(), shown);
        QVERIFY(qFuzzyCompare(ZYLLevelMeter::endPoint(out.topView->level()), endPoint));
        // The bar's width is the track's width times the shown level, so an input of 1.7 fills the
        // track and does not run past it.
        QCOMPARE(out.topView->barRect(out.topView->level()).width(), out.topView->width() * shown);
        out.grab();
        out.grab();
        QCOMPARE(out.topView->level(), shown);
    }

    // An input strip's meters take levels only once they have been drawn.
    void inputMeterIgnoresLevelsBeforeItsFirstPaint()
    {
        ZYLInputProgressView strip;
        strip.resize(345, 77);
        strip.setTopLevel(0.5);
        QCOMPARE(strip.topView->level(), 0.0);
        // Rendering the strip counts as its first paint. The same call before it was dropped and
        // left the level at 0, whereas an output strip in meterLevels takes levels without being
        // drawn.
        strip.grab();
        strip.setTopLevel(0.5);
        strip.setBottomLevel(0.25);
        QCOMPARE(strip.topView->level(), 0.5);
        QCOMPARE(strip.botView->level(), 0.25);
    }

    void inputStripLayout()
    {
        ZYLInputProgressView strip;
        strip.resize(345, 77);
        strip.grab(); // delivers the resize to the anchors
        QCOMPARE(strip.topBtn->geometry(), QRect(298, 18, 17, 17));
        QCOMPARE(strip.botBtn->geometry(), QRect(298, 42, 17, 17));
        // The link button starts where the two drag labels end, 298 + 17 = 315, and spans both of
        // them: 18 + 41 and 42 + 17 are both 59.
        QCOMPARE(strip.linkBtn->geometry(), QRect(315, 18, 20, 41));
        // The track takes what is left between the texts and the labels: it starts at 125 and ends
        // before 278, which makes it 153 wide.
        QCOMPARE(strip.topView->geometry().left(), 10 + 80 + 35);
        QCOMPARE(strip.topView->geometry().right() + 1, 298 - 20);
        QCOMPARE(strip.topView->height(), 7);
        QCOMPARE(strip.topView->geometry().center().y(), strip.topBtn->geometry().center().y());
        QCOMPARE(strip.BTMute->geometry(), QRect(95, 26, 25, 25));
        // The Bluetooth button has its place in the layout even while it is hidden.
        QVERIFY(strip.BTMute->isHidden());
        QCOMPARE(strip.botL->text(), QStringLiteral("</>"));
    }

    // The playback panel's strips: titles, drag label numbers, sources and name keys.
    void playbackPanel()
    {
        // Stored before the panel is built, so the strip has to pick the name up by itself;
        // loopbackPanel covers a name that arrives later.
        UserDefaults::standard().set(QStringLiteral("channelRowName12"), QStringLiteral("Game"));
        ZYLBLView panel;
        panel.resize(345, 347);
        panel.grab();
        QCOMPARE(panel.titleLb->stringValue(), QString::fromUtf8("软件播放"));
        QCOMPARE(panel.titleLb->layer()->backgroundColor, QColor(116, 223, 121));
        ZYLInputProgressView *third = panel.channel56;
        QCOMPARE(third->topL->stringValue(), QStringLiteral("Output 5-6"));
        QCOMPARE(third->topBtn->label->stringValue(), QStringLiteral("5"));
        QCOMPARE(third->botBtn->label->stringValue(), QStringLiteral("6"));
        // Playback sources follow the six before them, so the label number plus 6 is the source:
        // label 5 is source 11 and label 6 is source 12. The pair's name goes under the second,
        // 12.
        QCOMPARE(third->topBtn->actRowIndex, 11);
        QCOMPARE(third->botBtn->actRowIndex, 12);
        QCOMPARE(third->nameKey(), QStringLiteral("channelRowName12"));
        QCOMPARE(third->botL->text(), QStringLiteral("Game"));
        QCOMPARE(third->type(), std::optional<layoutType>(layoutType::BL));
        // The four strips fill the panel from 30 below its top, a quarter less 10 each.
        QCOMPARE(panel.channel12->geometry(), QRect(0, 30, 345, 77));
        QCOMPARE(panel.channel34->geometry().top(), panel.channel12->geometry().bottom() + 1);
        // A quarter of 347 less 10 is 76.75. The strip with index 3 therefore starts at 30 + 3
        // times 76.75 = 260.25, which becomes 260, and its height becomes 77.
        QCOMPARE(ZYLBLView::stripGeometry(3, QSize(345, 347)), QRect(0, 260, 345, 77));
        UserDefaults::standard().remove(QStringLiteral("channelRowName12"));
    }

    void loopbackPanel()
    {
        ZYLBRView panel;
        panel.resize(345, 347);
        QCOMPARE(panel.titleLb->stringValue(), QString::fromUtf8("虚拟录制"));
        QCOMPARE(panel.titleLb->layer()->backgroundColor, QColor(247, 207, 135));
        // Loopback destinations start at 5 and each strip takes two, so the fourth strip starts at
        // 5 + 3 times 2 = 11 and keeps its name under 12.
        QCOMPARE(panel.channel12->actTopChannelIndex(), 5);
        QCOMPARE(panel.channel12->nameKey(), QStringLiteral("channelName6"));
        QCOMPARE(panel.channel78->actTopChannelIndex(), 11);
        QCOMPARE(panel.channel78->nameKey(), QStringLiteral("channelName12"));
        QCOMPARE(panel.channel78->topL->stringValue(), QStringLiteral("Loopback 7-8"));

        // A settings import that brings "channelName12" renames the last strip.
        UserDefaults::standard().set(QStringLiteral("channelName12"), QStringLiteral("Stream"));
        // The notification carries no key, so the strips look up their own names; the strip
        // without a stored one goes on showing "</>".
        NotificationCenter::defaultCenter().post(K7Notification::entranceFileSuccesName);
        QCOMPARE(panel.channel78->botL->text(), QStringLiteral("Stream"));
        QCOMPARE(panel.channel56->botL->text(), QStringLiteral("</>"));
        UserDefaults::standard().remove(QStringLiteral("channelName12"));
    }

    // Every keystroke stores the text typed so far under the pair's key.
    void namesAreStoredPerKeystroke()
    {
        ZYLInputProgressView in;
        in.setActTopChannelIndex(1);
        ZYLOutProgressView out;
        out.setActTopChannelIndex(1);
        for (QLineEdit *field :
             {static_cast<QLineEdit *>(in.botL), static_cast<QLineEdit *>(out.botL)}) {
            field->setReadOnly(false);
            // With everything selected, the first key replaces the text already there, such as
            // "</>"; otherwise the typed letters would be added to it and stored along with it.
            field->selectAll();
            QString printed = captureStdout([&] { QTest::keyClicks(field, "Vo"); });
            // Both strips have index 1, but sources and destinations use different key prefixes,
            // so naming one does not rename the other.
            QVERIFY(printed.contains(field == in.botL ? "channelRowName2" : "channelName2"));
        }
        QCOMPARE(UserDefaults::standard().stringForKey("channelRowName2"), QStringLiteral("Vo"));
        QCOMPARE(UserDefaults::standard().stringForKey("channelName2"), QStringLiteral("Vo"));
    }

    void hoverOutlinesTheMeterOfTheRoute()
    {
        ZYLBLView playback;
        ZYLInputProgressView mic;
        mic.setActTopChannelIndex(1);
        ZYLBRView loopback;
        auto post = [](QLatin1String name, const QVariant &object) {
            NotificationCenter::defaultCenter().post(name, object);
        };
        // Source 8 is the second of the playback pair 7 and 8, so the lower meter gets the
        // outline. The mic strip holds sources 1 and 2 and stays clear.
        post(K7Notification::mouseEnteredChannelLabel, routeObject(8, 3));
        QCOMPARE(playback.channel12->botView->borderColor(), QColor(Qt::white));
        QCOMPARE(playback.channel12->topView->borderColor().alpha(), 0);
        // An alpha cannot be negative, so a sum of 0 means that both outlines are transparent.
        QCOMPARE(mic.topView->borderColor().alpha() + mic.botView->borderColor().alpha(), 0);

        // Here the destination decides: 6 is the second of the loopback pair 5 and 6. Source 3
        // belongs to none of the strips built in this test.
        post(K7Notification::mouseEnteredChannelLabel, routeObject(3, 6));
        QCOMPARE(loopback.channel12->botView->borderColor(), QColor(Qt::white));
        post(K7Notification::mouseExitedChannelLabel, routeObject(3, 6));
        QCOMPARE(loopback.channel12->botView->borderColor().alpha(), 0);

        // Objects that are not routing dictionaries change nothing.
        post(K7Notification::mouseEnteredChannelLabel, QVariant(6));
        // Both objects mention 6, the channel whose outline was just cleared, so a looser reading
        // of the object would outline it again.
        post(K7Notification::mouseEnteredChannelLabel, QVariantMap{{"col", "6"}});
        QCOMPARE(loopback.channel12->botView->borderColor().alpha(), 0);
    }

    void routedSourceOutlinesItsDragLabel()
    {
        ZYLInputProgressView bt;
        bt.setActTopChannelIndex(5);
        // The object is the bare source number. With index 5 the upper label answers to 5 and the
        // lower one to 6.
        NotificationCenter::defaultCenter().post(K7Notification::indexQuoteAdditionName, 5);
        QCOMPARE(bt.topBtn->layer()->borderColor, QColor(Qt::white));
        NotificationCenter::defaultCenter().post(K7Notification::indexQuoteSubtractionName, 5);
        QCOMPARE(bt.topBtn->layer()->borderColor->alpha(), 0);
        NotificationCenter::defaultCenter().post(K7Notification::indexQuoteAdditionName, 6);
        QCOMPARE(bt.botBtn->layer()->borderColor, QColor(Qt::white));
        // A text is not converted to a number, so the upper label stays as the subtraction left
        // it.
        NotificationCenter::defaultCenter().post(K7Notification::indexQuoteAdditionName,
                                                 QStringLiteral("5"));
        QCOMPARE(bt.topBtn->layer()->borderColor->alpha(), 0);
    }

    // The rows cover the whole rule. Enabled must be 1, or the button goes off whatever the link
    // says; link 3 or 4 lights it; links 0 and 2 flip the previous state, which makes the blink. A
    // missing link value keeps the previous state, so one failed read does not look like a lost
    // link.
    void bluetoothStates_data()
    {
        QTest::addColumn<bool>("before");
        QTest::addColumn<OptionalByte>("enabled");
        QTest::addColumn<OptionalByte>("link");
        QTest::addColumn<bool>("after");
        const OptionalByte none;
        QTest::newRow("linked 3") << false << OptionalByte(1) << OptionalByte(3) << true;
        QTest::newRow("linked 4") << true << OptionalByte(1) << OptionalByte(4) << true;
        QTest::newRow("not linked blinks on")
            << false << OptionalByte(1) << OptionalByte(0) << true;
        QTest::newRow("not linked blinks off")
            << true << OptionalByte(1) << OptionalByte(2) << false;
        QTest::newRow("disabled 0") << true << OptionalByte(0) << none << false;
        QTest::newRow("disabled 2") << true << OptionalByte(2) << none << false;
        QTest::newRow("no answer") << true << none << none << false;
        QTest::newRow("link read failed keeps it") << true << OptionalByte(1) << none << true;
    }

    void bluetoothStates()
    {
        QFETCH(bool, before);
        QFETCH(OptionalByte, enabled);
        QFETCH(OptionalByte, link);
        QFETCH(bool, after);
        QCOMPARE(ZYLBluetoothPoll::nextState(before, enabled, link), after);
    }

    // The poll on an emulated device: it blinks while not linked, lights when linked, and a
    // click asks the device for the other state without changing the button.
    void bluetoothPollOnTheDevice()
    {
        EmulatedK7 k7;
        // A known suffix keeps the poll from asking for it, which the check on the recorded reads
        // relies on.
        ZYLShareHelper::shared().setMac(QStringLiteral("4B37"));
        ZYLInputProgressView strip;
        auto *poll = new ZYLBluetoothPoll(strip.BTMute);
        // With the timer stopped, each timeRpeat call is exactly one tick. A tick from the timer
        // in between would flip the blink and upset the expected states.
        poll->timer()->stop();
        QCOMPARE(poll->timer()->interval(), 300);
        k7.model->setBtState(1);
        k7.model->setBtLinkState(0);
        poll->timeRpeat();
        // The device has to answer before the button is looked at, since the tick itself does not
        // wait for the reads.
        QVERIFY(waitForDevice());
        QVERIFY(strip.BTMute->isChecked());
        poll->timeRpeat();
        QVERIFY(waitForDevice());
        QVERIFY(!strip.BTMute->isChecked());
        k7.model->setBtLinkState(3);
        poll->timeRpeat();
        QVERIFY(waitForDevice());
        QVERIFY(strip.BTMute->isChecked());
        // The suffix is known: it is never read again.
        QVERIFY(!k7.reads().contains(QStringLiteral("0001/0016")));

        k7.model->setBtState(0);
        poll->timeRpeat();
        QVERIFY(waitForDevice());
        QVERIFY(!strip.BTMute->isChecked());
        // The record is emptied so that the writes compared below are those of the click alone.
        k7.clear();
        strip.BTMute->show();
        captureStdout([&] { strip.BTMute->click(); });
        QVERIFY(waitForDevice());
        QCOMPARE(k7.writes(), QStringList{"0001/0017=01"});
        // The click sent 01 to the device but leaves the button as it was; a later tick would
        // light it, and none comes here.
        QVERIFY(!strip.BTMute->isChecked());
    }

    // Clicks timed against the running blink: while Bluetooth is on without a link, a click
    // in either phase switches it off; once the button shows off steadily, the next click
    // switches it on again.
    void bluetoothClickGoesByTheDevice_data()
    {
        QTest::addColumn<bool>("phase"); // what the button shows when the click lands
        QTest::newRow("clicked while lit") << true;
        QTest::newRow("clicked while gray") << false;
    }

    void bluetoothClickGoesByTheDevice()
    {
        QFETCH(bool, phase);
        EmulatedK7 k7;
        ZYLShareHelper::shared().setMac(QStringLiteral("4B37"));
        k7.model->setBtState(1);
        k7.model->setBtLinkState(0);
        ZYLInputProgressView strip;
        // The timer keeps running in this test, so the clicks land in a real blink.
        new ZYLBluetoothPoll(strip.BTMute);
        strip.BTMute->show();
        QAbstractButton *button = strip.BTMute;
        QTRY_VERIFY(button->isChecked());
        QTRY_VERIFY(!button->isChecked());
        // Having seen the button lit and then gray, the test knows that it blinks. The gray row
        // goes on at once, while the lit row waits for the next tick.
        QTRY_COMPARE(button->isChecked(), phase);
        captureStdout([&] { button->click(); });
        // The device was on, so the click turns it off in either phase. Had it gone by what the
        // button shows, the click on the gray button would have asked for on.
        QTRY_COMPARE(int(k7.model->btState()), 0);
        QTRY_VERIFY(!button->isChecked());
        // Lets two more ticks go by, so that the gray button and the state 0 are seen to last.
        QTest::qWait(2 * ZYLBluetoothPoll::kIntervalMs + 100);
        QVERIFY(!button->isChecked());
        QCOMPARE(int(k7.model->btState()), 0);

        captureStdout([&] { button->click(); });
        QTRY_COMPARE(int(k7.model->btState()), 1);
        QTRY_VERIFY(button->isChecked()); // blinking again
        QTRY_VERIFY(!button->isChecked());
    }

    // While the suffix is unknown the poll reads it, names the device with it and says so.
    void bluetoothPollLearnsTheSuffix()
    {
        EmulatedK7 k7;
        ZYLShareHelper &share = ZYLShareHelper::shared();
        share.setMac(QStringLiteral("0000"));
        share.setDeviceName(QStringLiteral("K7"));
        // Two zero bytes read as "0000", the same text that stands for an unknown suffix, so the
        // first tick neither renames the device nor posts anything.
        k7.model->setIdSuffix({0x00, 0x00});
        ZYLInputProgressView strip;
        // Declared after the strip, so it is destroyed before the button it works on.
        ZYLBluetoothPoll poll(strip.BTMute);
        poll.timer()->stop();
        NotificationSpy spy;
        captureStdout([&] {
            poll.timeRpeat();
            QVERIFY(waitForDevice());
        });
        QCOMPARE(share.mac, QStringLiteral("0000"));
        QVERIFY(spy.names({K7Notification::deviceNameGet}).isEmpty());
        // Each byte becomes two upper-case hex digits, the leading zero included: ab and 0c give
        // "AB0C", which is joined to "K7" without a separator.
        k7.model->setIdSuffix({0xab, 0x0c});
        poll.timeRpeat();
        QVERIFY(waitForDevice());
        QCOMPARE(share.mac, QStringLiteral("AB0C"));
        QCOMPARE(share.deviceNameAndMac, QStringLiteral("K7AB0C"));
        QCOMPARE(spy.names({K7Notification::deviceNameGet}).size(), 1);
    }
};

QTEST_MAIN(StripsTest)
#include "StripsTest.moc"
