/*
 * Runs the audio helper on a simulated rig and checks how a source-to-output matrix is restored,
 * edited, saved, started and carried over when the units are rebuilt. A test that needs audio
 * calls setUp, which may seed a saved matrix, builds the rig and then initialises the helper from
 * the rig's devices. verifyStarted compares the flags and engines of the mixers with an expected
 * routing, and verifySavedMatrix compares the stored matrix with the live one. ZYLShareHelper and
 * UserDefaults are shared by the whole process, so cleanup has to put them back between tests.
 */
#include "panel/audio/ZYLAudioHelper.h"

#include "SimulatedRig.h"
#include "panel/audio/Output.h"
#include "panel/controls/GridTags.h"
#include "panel/controls/HoverButton.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/StdoutCapture.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <set>

namespace {

// Used both to seed a matrix before the helper starts and to read back what the helper wrote, so
// it has to match the helper's own key.
const QString kMapKey = QStringLiteral("channelK7MapArray");

// One output's saved row. The 14 entries are the interface's 6 inputs followed by the virtual
// device's 8, so row({0, 6}) switches on the first input of each device.
QVariantList row(std::initializer_list<int> on, int length = 14)
{
    QVariantList r;
    for (int i = 0; i < length; ++i)
        r.append(std::find(on.begin(), on.end(), i) != on.end());
    return r;
}

// Rows not listed are all false. Listed rows go in untouched, so a test can plant one that is
// short or is no list.
QVariantList matrix(const std::map<int, QVariant> &rows, int count = 12)
{
    QVariantList m;
    // The row is wrapped in a QVariant so that append adds it as one element; appending a bare
    // QVariantList would splice its 14 values into the matrix.
    for (int i = 0; i < count; ++i)
        m.append(rows.count(i) ? rows.at(i) : QVariant(row({})));
    return m;
}

// The indices of the sources switched on in the mixer, as a set, so that a failed comparison does
// not depend on order.
std::set<int> routed(const Output &o)
{
    std::set<int> s;
    for (int i = 0; i < Output::kSourceCount; ++i)
        if (o.enableArray[i])
            s.insert(i);
    return s;
}

// Wall-clock seconds since the epoch, the form in which rateReportsOutsideTheWindow backdates the
// shared arrival timestamp.
double now()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

} // namespace

using RoutingSet = std::set<int>;
// QtTest needs the type registered before it can serve as a data column and be fetched with
// QFETCH.
Q_DECLARE_METATYPE(RoutingSet)

class ZYLAudioHelperTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The tests change rates and remove devices through the rig; cleanup lets go of it only after
    // the helper.
    std::unique_ptr<SimulatedRig> m_rig;
    std::shared_ptr<ZYLAudioHelper> m_helper;

    // Called by the tests themselves rather than by QtTest, because a saved matrix must be in the
    // defaults before init reads it. Without an argument the key stays absent, as cleanup left it,
    // which gives a first launch.
    void setUp(const QVariant &saved = {})
    {
        if (saved.isValid())
            UserDefaults::standard().set(kMapKey, saved);
        // The rig's constructor publishes its devices in the shared state, so it has to be built
        // before the helper.
        m_rig = std::make_unique<SimulatedRig>();
        m_helper = ZYLAudioHelper::init(m_rig->aggregate, m_rig->virtualDevice, m_rig->hardware);
    }

    // Every mixer of `started` is switched on, not yet running, and runs 200 ms later with
    // `rows` routed; every other mixer stays off.
    void verifyStarted(const std::map<int, RoutingSet> &rows, bool runningAlready = false)
    {
        // Outputs 0 to 3 belong to the interface and 4 to 11 to the virtual device.
        QCOMPARE(int(m_helper->outputUnits.size()), 12);
        for (int i = 0; i < 12; ++i) {
            const Output &o = *m_helper->outputUnits[size_t(i)];
            const bool on = rows.count(i) > 0;
            QCOMPARE(o.isStart.load(), on);
            // Holds only within the start delay, so a caller that has already waited for the
            // engine passes runningAlready.
            if (!runningAlready)
                QVERIFY(!o.outputEngine->isRunning());
            if (on)
                QCOMPARE(routed(o), rows.at(i));
            else
                QVERIFY(routed(o).empty());
        }
        for (int i = 0; i < 12; ++i) {
            const Output &o = *m_helper->outputUnits[size_t(i)];
            if (rows.count(i))
                QTRY_VERIFY_WITH_TIMEOUT(o.outputEngine->isRunning(), 3000);
        }
        // Gives a mixer that should stay off a little longer to start wrongly before the final
        // comparison covers all 12.
        QTest::qWait(50);
        for (int i = 0; i < 12; ++i)
            QCOMPARE(m_helper->outputUnits[size_t(i)]->outputEngine->isRunning(),
                     rows.count(i) > 0);
    }

    // The saved matrix must equal the live flags cell by cell. Each row must have 14 entries of
    // real Bool type, so a short row that was loaded has to be written back at full length, and 0
    // or 1 stored as integers would fail.
    void verifySavedMatrix()
    {
        const QVariantList saved = UserDefaults::standard().arrayForKey(kMapKey);
        QCOMPARE(saved.size(), int(m_helper->outputUnits.size()));
        for (int i = 0; i < saved.size(); ++i) {
            const QVariantList r = saved[i].toList();
            QCOMPARE(r.size(), 14);
            for (int s = 0; s < 14; ++s) {
                QCOMPARE(r[s].typeId(), int(QMetaType::Bool));
                QCOMPARE(r[s].toBool(), m_helper->outputUnits[size_t(i)]->enableArray[s]);
            }
        }
    }

private slots:
    // QtTest calls this once before the first test, so the variable is set before any test reaches
    // UserDefaults. The path lies in m_dir, which is deleted along with the test object.
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }

    // QtTest calls this after every test and every data row, failed ones included. The device
    // pointers in the shared state are left alone, since the next rig's publish overwrites them.
    void cleanup()
    {
        ZYLShareHelper &share = ZYLShareHelper::shared();
        share.inputUnits.reset();
        share.outputUnits.reset();
        share.isInit = false;
        share.timestamp.reset();
        share.sampleRate.clear();
        // The tests install lambdas that capture their locals by reference; one left in place
        // could later be called after those locals are gone.
        ZYLAudioHelper::sampleRateMenuRefresher = nullptr;
        m_helper.reset();
        m_rig.reset();
        // Otherwise the next setUp without an argument would restore this test's routing.
        UserDefaults::standard().remove(kMapKey);
    }

    // With nothing saved, the input engines run at once, no mixer starts, and an all-false matrix
    // is written.
    void firstSetUpWithoutSavedMatrix()
    {
        const QString printed = captureStdout([&] { setUp(); });
        QVERIFY(printed.contains(QStringLiteral("The  address of the class is ===: 0x")));
        QCOMPARE(int(m_helper->inputUnits.size()), 14);
        for (const auto &e : m_helper->inputUnits)
            QVERIFY(e->engine->isRunning());
        // Indices 5 and 6 are the two sides of the boundary between the devices' inputs, as 3 and
        // 4 are for the outputs.
        QCOMPARE(m_helper->inputUnits[5]->device, m_rig->hardware);
        QCOMPARE(m_helper->inputUnits[6]->device, m_rig->virtualDevice);
        QCOMPARE(m_helper->outputUnits[3]->device, m_rig->hardware);
        QCOMPARE(m_helper->outputUnits[4]->device, m_rig->virtualDevice);
        QTRY_COMPARE(m_rig->system->defaultOutputDevice(), m_rig->virtualDevice->id());

        const ZYLShareHelper &share = ZYLShareHelper::shared();
        QVERIFY(share.isInit);
        QCOMPARE(share.sampleRate, QStringLiteral("48000Hz"));
        QCOMPARE(share.inputUnits->size(), 14u);
        QCOMPARE(share.outputUnits->size(), 12u);
        QCOMPARE(share.aggregationDevice, m_rig->aggregate);

        // Longer than the 200 ms start delay, so a start scheduled by mistake would show as a
        // running engine in verifyStarted.
        QTest::qWait(300);
        verifyStarted({});
        QCOMPARE(UserDefaults::standard().arrayForKey(kMapKey), matrix({}));
    }

    // `output` is the one mixer expected to start, or -1 for none; `complains` tells whether the
    // message about a malformed row must be printed.
    void firstSetUpRestoresTheSavedMatrix_data()
    {
        QTest::addColumn<QVariant>("saved");
        QTest::addColumn<int>("output");
        QTest::addColumn<RoutingSet>("sources");
        QTest::addColumn<bool>("complains");
        // The title counts sources from one, the data from zero: sources 1 and 7 are indices 0 and
        // 6.
        QTest::newRow("row 3 with sources 1 and 7")
            << QVariant(matrix({{3, row({0, 6})}})) << 3 << RoutingSet{0, 6} << false;
        // An empty list counts as a row with nothing routed, not as a malformed one.
        QTest::newRow("rows without a true start nothing")
            << QVariant(matrix({{2, QVariantList()}})) << -1 << RoutingSet{} << false;
        // Entries missing from the end read as false, so only source 1 is on.
        QTest::newRow("a short row")
            << QVariant(matrix({{6, QVariantList{false, true}}})) << 6 << RoutingSet{1} << false;
        QTest::newRow("fewer rows than outputs")
            << QVariant(QVariantList{QVariant(row({})), QVariant(row({13}))}) << 1 << RoutingSet{13}
            << false;
        // A malformed row is dropped whole: row 1 loses its leading true because of the string
        // after it, and integers do not pass for booleans in row 8. Row 11 must still be restored.
        QTest::newRow("malformed rows are skipped")
            << QVariant(matrix({{1, QVariantList{true, QStringLiteral("x")}},
                                {4, 5},
                                {8, QVariantList{1, 1}},
                                {11, row({4})}}))
            << 11 << RoutingSet{4} << true;
        // A value that is no array acts like a missing one, without the message about rows.
        QTest::newRow("not a matrix at all")
            << QVariant(QStringLiteral("corrupt")) << -1 << RoutingSet{} << false;
    }

    void firstSetUpRestoresTheSavedMatrix()
    {
        QFETCH(QVariant, saved);
        QFETCH(int, output);
        QFETCH(RoutingSet, sources);
        QFETCH(bool, complains);
        const QString printed = captureStdout([&] { setUp(saved); });
        QCOMPARE(printed.contains(QStringLiteral("is not a list of booleans")), complains);
        std::map<int, RoutingSet> expected;
        // An entry with an empty set would mean a mixer that is on with nothing routed, so -1 must
        // add no entry.
        if (output >= 0)
            expected[output] = sources;
        verifyStarted(expected);
        verifySavedMatrix();
    }

    // The arguments are source, output, state. Routing sets the flags and saves at once, while the
    // engine follows about 200 ms later; taking away the last source leaves the mixer running with
    // nothing routed.
    void setChannelMapStartsAnIdleOutput()
    {
        setUp();
        // Started before the call so that the measured time covers the whole delay; the check
        // below allows 10 ms less than 200.
        QElapsedTimer clock;
        clock.start();
        m_helper->setChannelMap(2, 5, true);
        const Output &o = *m_helper->outputUnits[5];
        QVERIFY(o.isStart);
        QCOMPARE(routed(o), RoutingSet{2});
        verifySavedMatrix();
        QVERIFY(!o.outputEngine->isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(o.outputEngine->isRunning(), 3000);
        QVERIFY(clock.elapsed() >= 190);
        verifyStarted({{5, {2}}}, true);

        m_helper->setChannelMap(2, 5, false);
        QVERIFY(o.isStart && o.outputEngine->isRunning());
        QVERIFY(routed(o).empty());
        verifySavedMatrix();

        // Sources run from 0 to 13 and outputs from 0 to 11, so 14, 12 and -1 each lie one step
        // outside. Each call prints the message once, and output 0, named in two of them, stays
        // off.
        const QString printed = captureStdout([&] {
            m_helper->setChannelMap(14, 0, true);
            m_helper->setChannelMap(0, 12, true);
            m_helper->setChannelMap(-1, 0, true);
        });
        QCOMPARE(printed.count(QStringLiteral("No source")), 3);
        QVERIFY(!m_helper->outputUnits[0]->isStart);
    }

    void removalCancelsAPendingStart()
    {
        // The device goes away within the 200 ms between routing and start: the removal path
        // stops every mixer, and the start that was pending must not bring one back.
        setUp();
        m_helper->setChannelMap(2, 5, true);
        m_helper->setChannelMap(4, 0, true);
        for (const auto &o : m_helper->outputUnits)
            o->outputEngine->stop();
        // Clearing isInit marks the device as gone.
        ZYLShareHelper::shared().isInit = false;
        QTest::qWait(500);
        for (const auto &o : m_helper->outputUnits)
            QVERIFY(!o->outputEngine->isRunning());
        // The flags outlive the stop, which is what allows the routing to come back in
        // replugKeepsTheRouting.
        QVERIFY(m_helper->outputUnits[5]->isStart);
        QCOMPARE(routed(*m_helper->outputUnits[5]), RoutingSet{2});
    }

    // A rate change replaces all engines and mixers. The new mixers take over the started flag,
    // sources and mute of the old ones, and the old units must be stopped.
    void rebuildAfterARateChangeKeepsStartedOutputs()
    {
        setUp();
        m_helper->setChannelMap(9, 1, true);
        m_helper->setChannelMap(0, 5, true);
        m_helper->setChannelMap(13, 5, true);
        m_helper->outputUnits[5]->isMute = true;
        verifyStarted({{1, {9}}, {5, {0, 13}}});
        // Sources saved for a mixer that never started do not start it on a rebuild.
        QVariantList saved = UserDefaults::standard().arrayForKey(kMapKey);
        saved[7] = row({3});
        UserDefaults::standard().set(kMapKey, saved);

        QList<double> menuRates;
        ZYLAudioHelper::sampleRateMenuRefresher = [&](double rate) { menuRates.append(rate); };
        int posted = 0;
        NotificationToken token = NotificationCenter::defaultCenter().addObserver(
            QStringLiteral("changeSampeRate"), [&](const Notification &) { ++posted; });
        // These copies keep the old units alive, so they can be checked after the swap and no new
        // unit can reuse their addresses and look unchanged.
        const std::vector<std::shared_ptr<Output>> before = m_helper->outputUnits;
        const std::vector<std::shared_ptr<Engine>> engines = m_helper->inputUnits;

        const QString printed = captureStdout([&] {
            QCOMPARE(m_rig->aggregate->setNominalSampleRate(44100), noErr);
            QTRY_VERIFY_WITH_TIMEOUT(m_helper->outputUnits[0] != before[0], 3000);
        });
        QVERIFY(printed.contains(QStringLiteral("执行了sampleCallBack")));
        QVERIFY(printed.contains(QStringLiteral("The  address of the class is ---: 0x")));
        QCOMPARE(ZYLShareHelper::shared().sampleRate, QStringLiteral("44100Hz"));
        QVERIFY(posted >= 1);
        QTRY_COMPARE(menuRates, QList<double>{44100});

        for (const auto &o : before)
            QVERIFY(!o->outputEngine->isRunning());
        for (const auto &e : engines)
            QVERIFY(!e->engine->isRunning());
        QCOMPARE(ZYLShareHelper::shared().outputUnits->at(1), m_helper->outputUnits[1]);
        // The rebuilt mixers go through the start delay again, so they must not be running yet.
        // Mixer 7 is expected off despite its seeded row, and verifySavedMatrix then requires that
        // row to be cleared in the defaults too.
        verifyStarted({{1, {9}}, {5, {0, 13}}});
        QVERIFY(m_helper->outputUnits[5]->isMute);
        QVERIFY(!m_helper->outputUnits[1]->isMute);
        verifySavedMatrix();
    }

    // A negative age records no arrival, and `init` false stands for a removed device. The rows at
    // 2.9 s and 3.5 s enclose the moment from which reports count again.
    void rateReportsOutsideTheWindow_data()
    {
        QTest::addColumn<double>("secondsSinceArrival");
        QTest::addColumn<bool>("init");
        QTest::addColumn<bool>("rebuilds");
        QTest::newRow("1 s after an arrival") << 1.0 << true << false;
        QTest::newRow("2.9 s after an arrival") << 2.9 << true << false;
        QTest::newRow("3.5 s after an arrival") << 3.5 << true << true;
        QTest::newRow("no arrival recorded") << -1.0 << true << true;
        QTest::newRow("after a removal") << 10.0 << false << false;
    }

    void rateReportsOutsideTheWindow()
    {
        QFETCH(double, secondsSinceArrival);
        QFETCH(bool, init);
        QFETCH(bool, rebuilds);
        setUp();
        ZYLShareHelper &share = ZYLShareHelper::shared();
        if (secondsSinceArrival >= 0)
            share.timestamp = now() - secondsSinceArrival;
        // Set after setUp, which leaves isInit true.
        share.isInit = init;
        int menuRefreshes = 0;
        ZYLAudioHelper::sampleRateMenuRefresher = [&](double) { ++menuRefreshes; };
        const std::shared_ptr<Output> first = m_helper->outputUnits[0];

        captureStdout([&] {
            m_rig->aggregate->setNominalSampleRate(96000);
            // Shows that the rate really changed, so a missing rebuild means that the report was
            // ignored.
            QTRY_COMPARE(m_rig->hardware->nominalSampleRate(), std::optional<double>(96000));
            // A rebuild is waited for (a sanitizer build is slow); its absence, a while.
            if (rebuilds)
                QTRY_COMPARE_WITH_TIMEOUT(menuRefreshes, 1, 10000);
            // Leaves time for an unwanted rebuild or a second menu refresh, as the count below
            // must be exact.
            QTest::qWait(300);
        });
        QCOMPARE(m_helper->outputUnits[0] != first, rebuilds);
        QCOMPARE(menuRefreshes, rebuilds ? 1 : 0);
        // An ignored report leaves the old text in place although the device already runs at
        // 96000.
        QCOMPARE(share.sampleRate,
                 rebuilds ? QStringLiteral("96000Hz") : QStringLiteral("48000Hz"));
    }

    void replugKeepsTheRouting()
    {
        setUp();
        m_helper->setChannelMap(3, 0, true);
        m_helper->setChannelMap(10, 0, true);
        m_helper->setChannelMap(6, 8, true);
        m_helper->outputUnits[0]->isMute = true;
        verifyStarted({{0, {3, 10}}, {8, {6}}});

        // The removal stops every unit and leaves its flags.
        ZYLShareHelper &share = ZYLShareHelper::shared();
        // Imitates a removal: volumes at zero and engines stopped, with isStart, enableArray and
        // isMute untouched for setDevices to pick up.
        for (const auto &o : m_helper->outputUnits) {
            o->volumeIntensity = 0;
            o->outputEngine->stop();
        }
        for (const auto &e : m_helper->inputUnits) {
            e->volumeIntensity = 0;
            e->engine->stop();
        }
        share.isInit = false;
        m_rig->system->removeDevice(m_rig->hardware->id());

        // The interface returns as a new device object, while the virtual device and the aggregate
        // objects stay the same.
        m_rig->hardware = std::make_shared<CoreAudioDevice>(
            m_rig->system, m_rig->system->addDevice(SimulatedAudioSystem::interfaceConfig()));
        m_helper->setDevices(m_rig->aggregate, m_rig->virtualDevice, m_rig->hardware, false);
        QVERIFY(share.isInit);
        QCOMPARE(share.hardwareDevice, m_rig->hardware);
        QCOMPARE(m_helper->inputUnits[0]->device, m_rig->hardware);
        verifyStarted({{0, {3, 10}}, {8, {6}}});
        QVERIFY(m_helper->outputUnits[0]->isMute);
        QVERIFY(!m_helper->outputUnits[8]->isMute);
    }

    // Cell tags count from one: row 10 is source 9, whose stereo pair is mixer inputs 18 and 19,
    // and column 2 is output 1. A volume of 50 becomes a gain of 0.5 on both.
    void crosspointCellsReachTheMixers()
    {
        setUp();
        HoverButton::mixerUnitForOutput = &ZYLAudioHelper::mixerUnitForOutput;
        HoverButton cell;
        GridTags::setGridRow(&cell, 10);
        GridTags::setGridCol(&cell, 2);
        cell.volume = 50;
        cell.applyVolume();
        float left = 0, right = 0;
        MatrixMixerUnit &mixer = *m_helper->outputUnits[1]->mixerUnit;
        mixer.getParameter(kMatrixMixerParam_Volume, AudioUnitScope::Input, 18, left);
        mixer.getParameter(kMatrixMixerParam_Volume, AudioUnitScope::Input, 19, right);
        QCOMPARE(left, 0.5f);
        QCOMPARE(right, 0.5f);
        QCOMPARE(ZYLAudioHelper::mixerUnitForOutput(11),
                 m_helper->outputUnits[11]->mixerUnit.get());
        QCOMPARE(ZYLAudioHelper::mixerUnitForOutput(12), nullptr);
        QCOMPARE(ZYLAudioHelper::mixerUnitForOutput(-1), nullptr);
        // The hook is static and would otherwise outlive this test.
        HoverButton::mixerUnitForOutput = nullptr;
    }

    void sampleRateMenuTicks_data()
    {
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<double>("rate");
        QTest::addColumn<QList<bool>>("ticks");
        const QStringList menu = {"44100Hz", "48000Hz", "88200Hz", "96000Hz"};
        QTest::newRow("48000") << menu << 48000.0 << QList<bool>{false, true, false, false};
        QTest::newRow("a rate the menu lacks")
            << menu << 192000.0 << QList<bool>{false, false, false, false};
        // Titles without a number get no tick, yet keep their place so that the ticks line up with
        // the menu.
        QTest::newRow("titles that are no number")
            << QStringList{"Hz", "fast", "44100Hz"} << 44100.0 << QList<bool>{false, false, true};
    }

    // Calls a static function and needs no rig; cleanup then merely resets null pointers.
    void sampleRateMenuTicks()
    {
        QFETCH(QStringList, titles);
        QFETCH(double, rate);
        QFETCH(QList<bool>, ticks);
        QCOMPARE(ZYLAudioHelper::sampleRateMenuTicks(titles, rate), ticks);
    }
};

QTEST_MAIN(ZYLAudioHelperTest)
#include "ZYLAudioHelperTest.moc"
