#include "AudioRig.h"
#include "GridDevice.h"
#include "GridFixture.h"
#include "MixerMeters.h"
#include "panel/audio/Engine.h"
#include "panel/controls/HoverButton.h"
#include "panel/controls/KZCircularView.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/KZTextField.h"
#include "panel/controls/ZYLButtonView.h"
#include "panel/device/K7Notifications.h"
#include "panel/grid/HardwareValues.h"
#include "panel/grid/ZYLBLView.h"
#include "panel/grid/ZYLBMidView.h"
#include "panel/grid/ZYLBRView.h"
#include "panel/grid/ZYLBottomView.h"
#include "panel/grid/ZYLGridView.h"
#include "panel/grid/ZYLHardwareOutView.h"
#include "panel/grid/ZYLInputProgressView.h"
#include "panel/grid/ZYLLevelMeter.h"
#include "panel/grid/ZYLMainContainView.h"
#include "panel/grid/ZYLMicINView.h"
#include "panel/grid/ZYLOutProgressView.h"
#include "panel/grid/ZYLTMidView.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

using State = std::optional<ZYLButtonView::ButtonState>;
const State kOn = ZYLButtonView::ButtonState::on;
const State kOff = ZYLButtonView::ButtonState::off;

/** The container at window size, drawn once so that every meter takes levels, with its own
    tick stopped so that the test ticks it. */
struct Mixer {
    ZYLMainContainView root;
    Mixer()
    {
        root.timer->stop();
        root.resize(945, 750);
        root.grab();
    }
    void tick()
    {
        root.timerFired();
        QVERIFY(waitForDevice());
    }
};

QStringList labelTexts(int destination)
{
    QStringList t;
    for (KZLabel *l : RouteLabels::labelsIn(RouteLabels::dropCell(destination)))
        t << QString::number(l->actRowIndex);
    return t;
}

} // namespace

/** The grid layout's root view: its layout, its tick over the device and the meters, the
    routing labels it restores, the re-apply of imported settings and the gains it keeps in
    force when a mixer starts. */
class MainContainerTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8());
        resetSharedState();
    }
    void init()
    {
        for (const QString key : {"HPVolume", "OTGOutVolume", "channelK7MapArray"})
            UserDefaults::standard().remove(key);
        ZYLShareHelper::shared().setMac(QStringLiteral("4B37"));
    }
    void cleanup() { resetSharedState(); }

    void geometry()
    {
        const QList<QRect> g = ZYLMainContainView::panelGeometry(QSize(945, 750));
        QCOMPARE(g[0], QRect(3, 10, 345, 347));    // hardware input
        QCOMPARE(g[1], QRect(597, 10, 345, 347));  // hardware output
        QCOMPARE(g[2], QRect(351, 10, 243, 347));  // top middle
        QCOMPARE(g[3], QRect(3, 361, 345, 347));   // software playback
        QCOMPARE(g[4], QRect(597, 361, 345, 347)); // loopback
        QCOMPARE(g[5], QRect(351, 361, 243, 347)); // bottom middle
        QCOMPARE(g[6], QRect(0, 708, 945, 42));    // status bar
        for (const QSize size : {QSize(945, 600), QSize(945, 1001)}) {
            const QRect bar = ZYLMainContainView::panelGeometry(size)[6];
            QCOMPARE(bar.height(), 42);
            QCOMPARE(bar.bottom() + 1, size.height());
        }
        Mixer m;
        QCOMPARE(m.root.micInView->geometry(), g[0]);
        QCOMPARE(m.root.botR->geometry(), g[4]);
        QCOMPARE(m.root.bottomVew->geometry(), g[6]);
        QCOMPARE(m.root.findChild<ZYLTMidView *>()->geometry(), g[2]);
        QCOMPARE(m.root.findChild<ZYLBMidView *>()->geometry(), g[5]);
        QCOMPARE(m.root.timer->interval(), 100);
    }

    // No name field takes the keyboard without a click on it, and a click anywhere outside
    // one ends its editing: on the view buttons (which take no focus), on another control,
    // on the empty window.
    void nameFieldsEndEditingOnAClickOutside_data()
    {
        QTest::addColumn<QString>("strip");  // whose name field is edited
        QTest::addColumn<QString>("target"); // where the click outside lands
        for (const char *strip : {"Mic In 1-2", "output strip"}) {
            QTest::addRow("%s, view button", strip) << strip << "view button";
            QTest::addRow("%s, grid cell", strip) << strip << "grid cell";
            QTest::addRow("%s, empty window", strip) << strip << "empty window";
        }
    }

    void nameFieldsEndEditingOnAClickOutside()
    {
        QFETCH(QString, strip);
        QFETCH(QString, target);
        Mixer mixer;
        ZYLMainContainView &root = mixer.root;
        root.show();
        QVERIFY(QTest::qWaitForWindowActive(&root));
        for (KZTextField *f : root.findChildren<KZTextField *>())
            QVERIFY2(!f->hasFocus(), "a name field took the keyboard unasked");
        ZYLTMidView *top = root.findChild<ZYLTMidView *>();
        KZTextField *field = strip == "Mic In 1-2" ? root.micInView->micIn->botL
                                                   : root.findChild<ZYLOutProgressView *>()->botL;
        QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(10, field->height() / 2));
        QVERIFY(field->hasFocus());
        QCOMPARE(field->selectedText(), field->text());

        QWidget *outside = &root;
        QPoint at(root.width() - 5, root.height() - 5);
        if (target == "view button") {
            outside = top->rightBtn;
            at = outside->rect().center();
        } else if (target == "grid cell") {
            QTest::mouseClick(top->rightBtn, Qt::LeftButton);
            QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(10, field->height() / 2));
            QVERIFY(field->hasFocus());
            outside = top->gridView->buttonArray.first();
            at = outside->rect().center();
        }
        QTest::mouseClick(outside, Qt::LeftButton, {}, at);
        QTest::qWait(50);
        QVERIFY(!field->hasFocus());
        QVERIFY(!field->hasSelectedText());
        QVERIFY(!qobject_cast<QLineEdit *>(QApplication::focusWidget()));
    }

    void otgState_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        QTest::newRow("1 connected") << 1 << QString::fromUtf8("OTG MAX:已连接");
        QTest::newRow("0 not connected") << 0 << QString::fromUtf8("OTG MAX:未连接");
        QTest::newRow("2 not connected") << 2 << QString::fromUtf8("OTG MAX:未连接");
    }

    void otgState()
    {
        QFETCH(int, state);
        QFETCH(QString, text);
        EmulatedK7 k7;
        Mixer m;
        k7.model->setOtgState(uint8_t(state));
        m.tick();
        QCOMPARE(m.root.bottomVew->statuel->stringValue(), text);
    }

    // A switch changed on the device reaches the shared state within one tick (and so the
    // next export), without any button changing; the five reads go out in their order.
    void switchesReachTheSharedStateInOneTick()
    {
        EmulatedK7 k7;
        Mixer m;
        ZYLShareHelper &share = ZYLShareHelper::shared();
        k7.model->setPhantomPower(1);
        k7.model->setMute(1, 1, 1);
        k7.model->setHpHi(1);
        k7.model->setMute(0, 1, 0);
        k7.clear();
        m.tick();
        QCOMPARE(k7.reads(),
                 (QStringList{"0001/0067", "0001/0002", "0101/0001", "0001/0004", "0001/0001"}));
        QCOMPARE(share.mic48VState, 1);
        QCOMPARE(share.micMuteState, 1);
        QCOMPARE(share.hpHiState, 1);
        QCOMPARE(share.hpMuteState, 0);
        QVERIFY(!m.root.micInView->btn48V->state() || m.root.micInView->btn48V->state() == kOff);
    }

    // Reads that fail leave the switch fields as they were, never another read's byte.
    void failedReadsLeaveTheFieldsAlone()
    {
        EmulatedK7 k7;
        Mixer m;
        k7.model->setOtgState(1);
        m.tick();
        ZYLShareHelper &share = ZYLShareHelper::shared();
        share.mic48VState = 1;
        share.micMuteState = 0;
        share.hpHiState = 1;
        share.hpMuteState = 1;
        k7.model->setFailure(K7DeviceModel::Failure::Stall);
        const QString printed = captureStdout([&] { m.tick(); });
        QCOMPARE(printed.count(QStringLiteral("do request error")), 5);
        QCOMPARE(share.mic48VState, 1);
        QCOMPARE(share.micMuteState, 0);
        QCOMPARE(share.hpHiState, 1);
        QCOMPARE(share.hpMuteState, 1);
        QCOMPARE(m.root.bottomVew->statuel->stringValue(), QString::fromUtf8("OTG MAX:未连接"));
    }

    void meters_data()
    {
        QTest::addColumn<int>("engines"); // -1: no list
        QTest::addColumn<bool>("sourcesMove");
        QTest::addColumn<bool>("destinationsMove");
        QTest::newRow("14 and 12: all 26") << 14 << true << true;
        QTest::newRow("13 and 12: none") << 13 << false << false;
        QTest::newRow("no capture list and 12: outputs only") << -1 << false << true;
    }

    // Every capture engine and output mixer feeds exactly its own meter: source n's level
    // is n / 100 and destination d's is d / 50 + 0.5.
    void meters()
    {
        QFETCH(int, engines);
        QFETCH(bool, sourcesMove);
        QFETCH(bool, destinationsMove);
        AudioRig audio;
        Mixer m;
        ZYLShareHelper &share = ZYLShareHelper::shared();
        std::vector<std::shared_ptr<Engine>> list = audio.helper->inputUnits;
        for (size_t i = 0; i < list.size(); ++i) {
            list[i]->engine->stop();
            list[i]->volumeIntensity = double(i + 1) / 100;
        }
        for (size_t d = 0; d < audio.helper->outputUnits.size(); ++d)
            audio.helper->outputUnits[d]->volumeIntensity = double(d + 1) / 50 + 0.5;
        if (engines < 0)
            share.inputUnits.reset();
        else
            share.inputUnits = std::vector(list.begin(), list.begin() + engines);
        m.tick();
        const QList<ZYLLevelMeter *> in = mixerMeters(m.root).mid(0, 14);
        for (int s = 1; s <= 14; ++s)
            QCOMPARE(in[s - 1]->level(), sourcesMove ? s / 100.0 : 0.0);
        const QList<ZYLLevelMeter *> out = mixerMeters(m.root).mid(14);
        for (int d = 1; d <= 12; ++d)
            QCOMPARE(out[d - 1]->level(), destinationsMove ? d / 50.0 + 0.5 : 0.0);
        if (sourcesMove) {
            QCOMPARE(m.root.botL->channel34->topView->level(), 0.09);              // source 9
            QCOMPARE(m.root.outputView->otgOut->botView->level(), 4 / 50.0 + 0.5); // dest 4
        }
    }

    // Labels come back from the saved matrix into the container's own drop cells.
    void labelsFromTheSavedMatrix()
    {
        UserDefaults::standard().set("channelK7MapArray", matrixWith({{1, 5}, {8, 5}}));
        Mixer m;
        const QList<KZLabel *> five = RouteLabels::labelsIn(RouteLabels::dropCell(5));
        QCOMPARE(five.size(), 2);
        QCOMPARE(five[0]->stringValue(), QStringLiteral("1"));
        QCOMPARE(five[0]->geometry().x(), 0);
        QCOMPARE(five[0]->layer()->borderColor, QColor(98, 55, 68));
        QCOMPARE(five[1]->stringValue(), QStringLiteral("2"));
        QCOMPARE(five[1]->geometry().x(), 18);
        QCOMPARE(five[1]->layer()->borderColor, QColor(31, 101, 47));
    }

    // The first import example: the device gets the values request by request, the panels
    // show them and the OTG mixers get the gain.
    void reapplyWritesTheDevice()
    {
        AudioRig audio;
        EmulatedK7 k7;
        Mixer m;
        ZYLShareHelper &share = ZYLShareHelper::shared();
        share.micIn1Volume = 6;
        share.micOutVolume = 50;
        share.micOTGOutVolume = 100;
        share.mic48VState = 2;
        share.micMuteState = 1;
        share.hpMuteState = 0;
        share.hpHiState = 1;
        k7.clear();
        NotificationCenter::defaultCenter().post(K7Notification::entranceFileSuccesName);
        QVERIFY(waitForDevice());
        QCOMPARE(k7.writes(), (QStringList{
                                  "0101/0000=f9",                 // gain step 6
                                  "0001/0000=b2", "0002/0000=b2", // level 77 on both
                                  "0001/0002=00",                 // 48 V: 2 counts as off
                                  "0101/0001=01",                 // microphone mute
                                  "0001/0001=00", "0002/0001=00", // headphone mute
                                  "0001/0004=01",                 // Hi
                              }));
        QCOMPARE(m.root.micInView->micVolumeLabel->stringValue(), QString::fromUtf8("Mic 1：24dB"));
        QCOMPARE(m.root.micInView->inputVolumeView->stepValue(), 6.0);
        QCOMPARE(m.root.outputView->output12VolumeView->stepValue(), 50.0);
        QCOMPARE(m.root.outputView->output34VolumeView->stepValue(), 100.0);
        QCOMPARE(audio.master(3), powerOfTen(-0.04f));
        QCOMPARE(audio.master(4), powerOfTen(-0.04f));
        QCOMPARE(m.root.micInView->btn48V->state(), kOff);
        QCOMPARE(m.root.micInView->inbutn->state(), kOn);
        QCOMPARE(m.root.outputView->out12butn->state(), kOff);
        QCOMPARE(m.root.outputView->hiBtn->state(), kOn);
    }

    void reapplyClampsAndRefuses_data()
    {
        QTest::addColumn<double>("gain");
        QTest::addColumn<double>("headphone");
        QTest::addColumn<double>("otg");
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<QString>("readout");
        QTest::addColumn<float>("master");
        QTest::newRow("18 shows 60 dB")
            << 18.0 << 0.0 << 0.0 << QStringList{"0101/0000=ed", "0001/0000=e4", "0002/0000=e4"}
            << "60dB" << powerOfTen(-4.8f);
        QTest::newRow("0 shows 0 dB")
            << 0.0 << 100.0 << 50.0 << QStringList{"0101/0000=ff", "0001/0000=80", "0002/0000=80"}
            << "0dB" << powerOfTen(-1.04f);
        QTest::newRow("20 is sent as 18, 300 as 100")
            << 20.0 << 300.0 << 250.0 << QStringList{"0101/0000=ed", "0001/0000=80", "0002/0000=80"}
            << "60dB" << powerOfTen(-0.04f);
        QTest::newRow("NaN is not sent")
            << qQNaN() << qQNaN() << qQNaN() << QStringList{} << "9dB" << -1.0f; // -1: unchanged
    }

    void reapplyClampsAndRefuses()
    {
        QFETCH(double, gain);
        QFETCH(double, headphone);
        QFETCH(double, otg);
        QFETCH(QStringList, writes);
        QFETCH(QString, readout);
        QFETCH(float, master);
        AudioRig audio;
        EmulatedK7 k7;
        Mixer m;
        m.root.micInView->inputVolumeView->callBack(1);
        const float masterBefore = audio.master(3);
        ZYLShareHelper &share = ZYLShareHelper::shared();
        share.micIn1Volume = gain;
        share.micOutVolume = headphone;
        share.micOTGOutVolume = otg;
        k7.clear();
        captureStdout([&] {
            m.root.entranceFileSucces();
            QVERIFY(waitForDevice());
        });
        QCOMPARE(k7.writes().mid(0, writes.size()), writes);
        QCOMPARE(k7.writes().size(), writes.size() + 5); // the four switches follow
        QVERIFY(m.root.micInView->micVolumeLabel->stringValue().endsWith(readout));
        QCOMPARE(audio.master(3), master < 0 ? masterBefore : master);
    }

    // The knobs keep their values for the restore after each arrival and start; an import
    // keeps its values there too, so the next replug brings back the imported levels instead
    // of the ones the knobs had before.
    void importedLevelsOutlastTheNextArrival()
    {
        AudioRig audio;
        EmulatedK7 k7;
        Mixer m;
        ZYLHardwareOutView &out = *m.root.outputView;
        QTRY_VERIFY_WITH_TIMEOUT(out.hiBtn->state().has_value(), 5000); // the restore at start
        QVERIFY(waitForDevice());
        out.output12VolumeView->callBack(40);
        out.output34VolumeView->callBack(40);
        ZYLShareHelper &share = ZYLShareHelper::shared();
        share.micOutVolume = 45;
        share.micOTGOutVolume = 45;
        NotificationCenter::defaultCenter().post(K7Notification::entranceFileSuccesName);
        QVERIFY(waitForDevice());
        QCOMPARE(k7.model->level(0, 1), uint8_t(72));

        // Replugged, the interface comes back at the level it keeps itself; the restore that
        // follows the arrival sets the imported one again.
        k7.model->unplug();
        k7.model->setLevel(0, 1, 87);
        k7.model->setLevel(0, 2, 87);
        k7.clear();
        captureStdout([&] {
            k7.model->plug();
            QTRY_VERIFY_WITH_TIMEOUT(!k7.writes().isEmpty(), 5000);
            QVERIFY(waitForDevice());
        });
        QCOMPARE(k7.writes(), (QStringList{"0001/0000=b7", "0002/0000=b7"})); // 45 + 27
        QCOMPARE(out.output12VolumeView->stepValue(), 45.0);
        QCOMPARE(out.output34VolumeView->stepValue(), 45.0);
        QCOMPARE(audio.master(3), HardwareValues::otgGain(45));
        QCOMPARE(audio.master(4), HardwareValues::otgGain(45));
        QCOMPARE(share.micOutVolume, 45.0);
        QCOMPARE(share.micOTGOutVolume, 45.0);
    }

    void reapplySampleRate_data()
    {
        QTest::addColumn<QString>("imported");
        QTest::addColumn<double>("rate");
        QTest::newRow("96000Hz changes the rate") << "96000Hz" << 96000.0;
        QTest::newRow("48000Hz only tells the status bar") << "48000Hz" << 48000.0;
        QTest::newRow("not a rate changes nothing") << "fastHz" << 48000.0;
    }

    void reapplySampleRate()
    {
        QFETCH(QString, imported);
        QFETCH(double, rate);
        AudioRig audio;
        Mixer m;
        ZYLShareHelper::shared().sampleRate = imported;
        NotificationSpy spy;
        captureStdout([&] { m.root.entranceFileSucces(); });
        QCOMPARE(spy.names({K7Notification::changeSampeRate}).size(), 1);
        QTRY_COMPARE(audio.rig.aggregate->nominalSampleRate(), std::optional<double>(rate));
    }

    // The imported matrix switches the mixers: an idle mixer that gains a source starts
    // 200 ms later; a started one left without sources keeps running silent. Afterwards the
    // drop cells show exactly the imported routes and the counts match them.
    void reapplyRouting()
    {
        AudioRig audio;
        Mixer m;
        audio.helper->setChannelMap(0, 1, true); // source 1 to destination 2
        QTRY_VERIFY(audio.output(2).outputEngine->isRunning());
        m.root.gridViewBtnIsOn({K7Notification::gridViewBtnIsOnName, routeObject(1, 2), {}});
        QCOMPARE(labelTexts(2), QStringList{"1"});

        UserDefaults::standard().set("channelK7MapArray",
                                     matrixWith({{9, 7}, {1, 5}, {8, 5}, {9, 12}}));
        m.root.entranceFileSucces();
        Output &seven = audio.output(7);
        QVERIFY(seven.enableArray[8]);
        QVERIFY(seven.isStart.load());
        QVERIFY(!seven.outputEngine->isRunning());
        QTRY_VERIFY(seven.outputEngine->isRunning());
        QVERIFY(audio.output(2).outputEngine->isRunning());
        QVERIFY(!audio.output(2).enableArray.any());

        QCOMPARE(labelTexts(2), QStringList{});
        QCOMPARE(labelTexts(5), (QStringList{"1", "8"}));
        QCOMPARE(labelTexts(7), QStringList{"9"});
        QCOMPARE(labelTexts(12), QStringList{"9"});
        QList<int> counts(14, 0);
        counts[0] = 1;
        counts[7] = 1;
        counts[8] = 2;
        QCOMPARE(ZYLShareHelper::shared().indexQuoteArray, counts);
    }

    // A mixer that starts sets every gain to unity; the crosspoint volumes of the grid and
    // the OTG knob's gain are put back at once, after a start and after a rebuild.
    void storedGainsStayInForce()
    {
        AudioRig audio;
        Mixer m;
        UserDefaults::standard().set(HoverButton::volumeKey(9, 7), 50.0);
        m.root.outputView->output34VolumeView->callBack(0);
        QCOMPARE(audio.master(3), powerOfTen(-4.8f));

        audio.helper->setChannelMap(8, 6, true); // source 9 to destination 7
        audio.helper->setChannelMap(0, 2, true); // source 1 to destination 3
        QTRY_VERIFY(audio.output(7).outputEngine->isRunning());
        QTRY_VERIFY(audio.output(3).outputEngine->isRunning());
        QCOMPARE(audio.volume(7, AudioUnitScope::Input, 16), 0.5f);
        QCOMPARE(audio.volume(7, AudioUnitScope::Input, 17), 0.5f);
        QCOMPARE(audio.volume(7, AudioUnitScope::Input, 0), 1.0f);
        QCOMPARE(audio.master(3), powerOfTen(-4.8f));

        audio.helper->buildUnit(false);
        QTRY_VERIFY(audio.output(7).outputEngine->isRunning());
        QTRY_VERIFY(audio.output(3).outputEngine->isRunning());
        QCOMPARE(audio.volume(7, AudioUnitScope::Input, 16), 0.5f);
        QCOMPARE(audio.master(3), powerOfTen(-4.8f));
        QCOMPARE(audio.master(7), 1.0f);
    }
};

QTEST_MAIN(MainContainerTest)
#include "MainContainerTest.moc"
