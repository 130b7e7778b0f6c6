/*
 * Works the output strip through its own sliders and buttons and checks the result in three
 * places: the mixers' master volumes and mute flags, the stored defaults, and the texts and bars
 * on the strip. The mixers sit in one shared list that is filled once for the whole run, and
 * init() puts them back to unity and unmuted before each test row. A strip names its mixers by
 * numbers from 1, while the list and the "linear" keys count from 0. A strip reads the master
 * volumes when it is given those numbers, so tests set the volumes before they build it.
 */
#include "../controls/ControlEvents.h"
#include "panel/audio/Output.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/ZYLSlider.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/strip/MeterTrack.h"
#include "panel/strip/StripButton.h"
#include "panel/strip/ZYLNewOutputView.h"
#include "platform/audio/AudioUnitTypes.h"
#include "platform/audio/MatrixMixerUnit.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/StdoutCapture.h"

#include <QTemporaryDir>
#include <QTest>

#include <cmath>

namespace {

// Twelve output mixers that are built but never started: their master volumes and mute
// flags are what the strips set.
std::vector<std::shared_ptr<Output>> makeMixers(int count = 12)
{
    std::vector<std::shared_ptr<Output>> mixers;
    // Mixer i sits at list position i; a strip refers to the same mixer as number i + 1.
    for (int i = 0; i < count; ++i)
        mixers.push_back(Output::init(nullptr, std::nullopt, i));
    return mixers;
}

float master(int index)
{
    // Starts at a value no slider position can produce, since 10^(dB/20) is above 0, so a read
    // that leaves it alone does not pass for a slider's gain.
    float v = -1;
    (*ZYLShareHelper::shared().outputUnits)[size_t(index)]->mixerUnit->getParameter(
        kMatrixMixerParam_Volume, AudioUnitScope::Global, kMatrixMixerMasterElement, v);
    return v;
}

// Writes to the mixer directly, past the strip and the defaults. A strip picks the value up when
// it is next given its mixer number.
void setMaster(int index, float v)
{
    (*ZYLShareHelper::shared().outputUnits)[size_t(index)]->mixerUnit->setParameter(
        kMatrixMixerParam_Volume, AudioUnitScope::Global, kMatrixMixerMasterElement, v);
}

bool close(float a, float b)
{
    // The slack is relative above 1 and a flat 1e-6 below it. At -90 dB, a gain of 3.16e-05, one
    // slider step changes the gain by about 3.9e-06, so a neighbouring step still fails.
    return std::fabs(a - b) <= 1e-6f * std::max(1.0f, std::fabs(b));
}

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

} // namespace

/** The output strip of the strip layout on real (unstarted) output mixers: gains, link,
    zero, mute and their stored keys, the read-back into the sliders, and the meters. */
class StripOutputViewTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // A strip of mixers `first` and `first` + 1, titled `title`.
    std::unique_ptr<ZYLNewOutputView> strip(const QString &title = "HP 1/2", uint32_t first = 1)
    {
        auto s = std::make_unique<ZYLNewOutputView>();
        s->resize(110, 282);
        // A hidden widget gets its pending resize event when it is shown, so the layout of the
        // children at 110 x 282 depends on this call.
        s->show();
        s->setTitle(title);
        // Numbers count from 1: with `first` = 1 the strip works on list entries 0 and 1. Each
        // call reads that mixer's volume into the slider and readout on its side.
        s->setMuteindex1(first);
        s->setMuteindex2(first + 1);
        return s;
    }

private slots:
    void initTestCase()
    {
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8());
        // The list has to be in place before a strip gets its mixer numbers;
        // missingMixersAreSkipped shows what a strip does without it.
        captureStdout([] { ZYLShareHelper::shared().outputUnits = makeMixers(); });
    }

    // Called before every row of every test. Mixers and defaults outlive the strips, so a gain,
    // flag or link left by one row would otherwise show up in the next.
    void init()
    {
        for (int i = 0; i < 12; ++i) {
            setMaster(i, 1.0f);
            (*ZYLShareHelper::shared().outputUnits)[size_t(i)]->isMute.store(false);
        }
        // These are the keys of the strip that strip() builds by default. Tests that store under
        // other titles or numbers clear or overwrite those themselves.
        for (const char *key :
             {"voiceHP 1/2", "enableMuteHP 1/2", "Output1", "Output2", "linear0", "linear1"})
            defaults().remove(key);
    }

    void cleanupTestCase()
    {
        // Releases the mixers while the application still runs, instead of leaving them to the
        // destruction of static objects.
        captureStdout([] { ZYLShareHelper::shared().outputUnits.reset(); });
    }

    // Moving a slider sets the master volume 10^(dB/20) of its mixer (both, while linked),
    // stores it as text and shows the dB.
    void sliderGain_data()
    {
        QTest::addColumn<bool>("linked");
        QTest::addColumn<bool>("second");
        QTest::addColumn<int>("db");
        QTest::addColumn<float>("firstGain"); // mixer 0 afterwards (0.5 when untouched)
        QTest::addColumn<float>("secondGain");
        QTest::addColumn<QString>("firstReadout");
        QTest::addColumn<QString>("secondReadout");
        QTest::addColumn<int>("otherSlider");
        QTest::addColumn<QString>("stored"); // "linear" key of the moved mixer

        // The lowest slider value: 10^(-90/20) = 10^-4.5, about 3.1622778e-05. Small gains like
        // this are stored with an exponent.
        QTest::newRow("-90 linked")
            << true << false << -90 << 3.1622778e-05f << 3.1622778e-05f << "-90"
            << "-90" << -90 << "3.1622778e-05";
        // The top of the slider: 10^(6/20) = 10^0.3, about 1.9952624.
        QTest::newRow("+6 linked") << true << false << 6 << 1.9952624f << 1.9952624f << "6"
                                   << "6" << 6 << "1.9952624";
        QTest::newRow("-20 linked, first") << true << false << -20 << 0.1f << 0.1f << "-20"
                                           << "-20" << -20 << "0.1";
        // Linked, the right slider leads as well as the left one does, and the gain is then looked
        // up under "linear1".
        QTest::newRow("-20 linked, second") << true << true << -20 << 0.1f << 0.1f << "-20"
                                            << "-20" << -20 << "0.1";
        // A whole number keeps its ".0" in the stored text, the form floatText gives it.
        QTest::newRow("0 linked") << true << false << 0 << 1.0f << 1.0f << "0"
                                  << "0" << 0 << "1.0";
        // The untouched side keeps its starting gain of 0.5. Its readout is -6 because 20 *
        // log10(0.5) is about -6.02.
        QTest::newRow("-30 unlinked, second")
            << false << true << -30 << 0.5f << 0.031622775f << "-6"
            << "-30" << -6 << "0.031622775";
        QTest::newRow("-12 unlinked, first")
            << false << false << -12 << 0.25118864f << 0.5f << "-12"
            << "-6" << -6 << "0.25118864";
    }

    void sliderGain()
    {
        QFETCH(bool, linked);
        QFETCH(bool, second);
        QFETCH(int, db);
        QFETCH(float, firstGain);
        QFETCH(float, secondGain);
        QFETCH(QString, firstReadout);
        QFETCH(QString, secondReadout);
        QFETCH(int, otherSlider);
        QFETCH(QString, stored);

        // Both mixers at about -6 dB, so that every value is a move.
        setMaster(0, 0.5f);
        setMaster(1, 0.5f);
        auto s = strip();
        QCOMPARE(s->leftSlider->value(), -6);
        // init() removed the stored link state, and a strip with nothing stored starts out linked;
        // one click therefore switches the link off.
        QCOMPARE(s->linkBtn->isChecked(), true);
        if (!linked)
            QTest::mouseClick(s->linkBtn, Qt::LeftButton);
        ZYLSlider *moved = second ? s->rightSlider : s->leftSlider;
        ZYLSlider *other = second ? s->leftSlider : s->rightSlider;
        moved->setValue(db); // as a drag does: the slider reports its new value

        // Nine significant digits are enough to tell any two floats apart, so a failure message
        // shows the exact gain.
        QVERIFY2(close(master(0), firstGain), qPrintable(QString::number(master(0), 'g', 9)));
        QVERIFY2(close(master(1), secondGain), qPrintable(QString::number(master(1), 'g', 9)));
        QCOMPARE(s->leftDBLabel->stringValue(), firstReadout);
        QCOMPARE(s->rightDBLabel->stringValue(), secondReadout);
        QCOMPARE(other->value(), otherSlider);
        QCOMPARE(defaults().stringForKey(second ? "linear1" : "linear0"), stored);
        // With the link off, the mixer that was not moved must have no stored gain. With the link
        // on, this line asks nothing of the other key.
        QVERIFY(!defaults().contains(second ? "linear0" : "linear1") || linked);
    }

    // A click on the track puts the knob at the click point (not a 10 dB page step toward
    // it) and applies that gain like a drag.
    void trackClickPutsTheKnobThere_data()
    {
        QTest::addColumn<int>("db");     // the click lands where the knob's middle is at db
        QTest::addColumn<int>("result"); // the slider's value afterwards
        QTest::newRow("-80 dB, far below") << -80 << -80;
        QTest::newRow("-40 dB") << -40 << -40;
        QTest::newRow("-20 dB") << -20 << -20;
        QTest::newRow("top end") << 6 << 6;
        QTest::newRow("bottom end") << -90 << -90;
        // Two steps away from the current -6 the click still lands on the knob itself, so the
        // value must not follow the click point.
        QTest::newRow("on the knob: it stays") << -4 << -6;
    }

    void trackClickPutsTheKnobThere()
    {
        QFETCH(int, db);
        QFETCH(int, result);
        setMaster(0, 0.5f);
        setMaster(1, 0.5f);
        auto s = strip();
        QTest::mouseClick(s->linkBtn, Qt::LeftButton); // unlinked
        ZYLSlider *slider = s->leftSlider;
        QCOMPARE(slider->value(), -6);
        QPoint at;
        {
            // Signals stay blocked while the slider visits the target, so the strip neither
            // changes a mixer nor stores anything. The blocker ends with the braces, before the
            // real click.
            QSignalBlocker quiet(slider);
            slider->setValue(db);
            // Drawing the slider brings the knob rectangle up to date for the value just set; it
            // is read on the next line.
            slider->grab();
            at = slider->cell()._currentKnobRect.toRect().center();
            // Back to the start while signals are still off, so that the click is the first move
            // the strip hears of.
            slider->setValue(-6);
        }
        QTest::mouseClick(slider, Qt::LeftButton, {}, at);
        QCOMPARE(slider->value(), result);
        // A knob that did not move leaves the gain untouched.
        const float gain = result == db ? std::pow(10.0f, float(result) / 20) : 0.5f;
        // For the click on the knob the expected gain is the original 0.5, not 10^(-6/20) = 0.501.
        // The difference would reveal a gain that was applied again.
        QVERIFY(close(master(0), gain));
        QCOMPARE(s->leftDBLabel->stringValue(), QString::number(result));
    }

    // The wheel moves a slider by whole steps and applies it like a drag.
    void wheelAppliesTheGain()
    {
        auto s = strip();
        QTest::mouseClick(s->linkBtn, Qt::LeftButton); // unlinked
        // init() left the mixer at unity, so the slider starts at 0 and three steps down end at
        // -3.
        ControlEvents::wheel(s->rightSlider, -3);
        QCOMPARE(s->rightSlider->value(), -3);
        QVERIFY(close(master(1), std::pow(10.0f, -3.0f / 20)));
        // The link is off, so the other mixer must stay at unity.
        QCOMPARE(master(0), 1.0f);
        QCOMPARE(s->rightDBLabel->stringValue(), QString("-3"));
    }

    // Switching the link on meets both sliders at their average, truncated toward zero.
    void linkAverage_data()
    {
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("right");
        QTest::addColumn<int>("average");
        // The sum -35 halves to -17.5, and dropping the fraction gives -17; rounding down would
        // give -18. The next row swaps the sides to show that their order has no effect.
        QTest::newRow("-10 and -25") << -10 << -25 << -17;
        QTest::newRow("-25 and -10") << -25 << -10 << -17;
        QTest::newRow("-11 and -10") << -11 << -10 << -10;
        // The sum of -1 halves to -0.5, which truncates to 0 and not to -1.
        QTest::newRow("5 and -6") << 5 << -6 << 0;
        QTest::newRow("6 and -90") << 6 << -90 << -42;
        QTest::newRow("-90 and -89") << -90 << -89 << -89;
        // Both sliders already stand on the average here, so the expected gain is the one their
        // own moves have set.
        QTest::newRow("equal") << -40 << -40 << -40;
    }

    void linkAverage()
    {
        QFETCH(int, left);
        QFETCH(int, right);
        QFETCH(int, average);
        auto s = strip();
        QTest::mouseClick(s->linkBtn, Qt::LeftButton);
        // The link is stored as a number under "voice" + title: 2 for off and, as the end of this
        // test checks, 1 for on.
        QCOMPARE(defaults().integerForKey("voiceHP 1/2"), qint64(2));
        // With the link off, each move stays on its own side. Were it still on, the second move
        // would carry the left slider along and the two values to average would be equal.
        s->leftSlider->setValue(left);
        s->rightSlider->setValue(right);
        QTest::mouseClick(s->linkBtn, Qt::LeftButton);

        QCOMPARE(s->leftSlider->value(), average);
        QCOMPARE(s->rightSlider->value(), average);
        const float expected = std::pow(10.0f, float(average) / 20.0f);
        // The average must reach the mixers too, not just the sliders and readouts.
        QVERIFY(close(master(0), expected));
        QVERIFY(close(master(1), expected));
        QCOMPARE(s->leftDBLabel->stringValue(), QString::number(average));
        QCOMPARE(s->rightDBLabel->stringValue(), QString::number(average));
        QCOMPARE(defaults().integerForKey("voiceHP 1/2"), qint64(1));
    }

    void zeroWithTheLinkOff()
    {
        auto s = strip();
        QTest::mouseClick(s->linkBtn, Qt::LeftButton);
        // Two different values, and no link to carry one side to the other, so zero has to act on
        // each side by itself.
        s->leftSlider->setValue(-30);
        s->rightSlider->setValue(-45);
        QTest::mouseClick(s->zeroBtn, Qt::LeftButton);
        QCOMPARE(s->leftSlider->value(), 0);
        QCOMPARE(s->rightSlider->value(), 0);
        QCOMPARE(master(0), 1.0f);
        QCOMPARE(master(1), 1.0f);
        QCOMPARE(s->leftDBLabel->stringValue(), QString("0"));
        QCOMPARE(s->rightDBLabel->stringValue(), QString("0"));
        // Zeroing both sides must not switch the link back on.
        QCOMPARE(s->linkBtn->isChecked(), false);
    }

    // Mute sets the mixers' flags and stores the button under "enableMute" + title and each
    // mixer number under "Output" + number; unset or missing mixers are skipped.
    void muteFlagsAndKeys_data()
    {
        QTest::addColumn<std::optional<uint32_t>>("first");
        QTest::addColumn<std::optional<uint32_t>>("second");
        QTest::addColumn<QList<int>>("muted"); // mixer indexes whose flag goes on
        QTest::addColumn<QStringList>("keys"); // "Output" keys written

        using N = std::optional<uint32_t>;
        // Numbers 1 and 2 flag list entries 0 and 1, while the keys keep the numbers as given.
        QTest::newRow("mixers 1 and 2")
            << N(1) << N(2) << QList<int>{0, 1} << QStringList{"Output1", "Output2"};
        QTest::newRow("mixers 11 and 12")
            << N(11) << N(12) << QList<int>{10, 11} << QStringList{"Output11", "Output12"};
        // A side without a number has neither a flag to set nor a key to write.
        QTest::newRow("second unset") << N(3) << N() << QList<int>{2} << QStringList{"Output3"};
        // Number 13 would be entry 12 of a list that ends at 11. No flag is set for it, yet its
        // key is still written.
        QTest::newRow("beyond the list")
            << N(12) << N(13) << QList<int>{11} << QStringList{"Output12", "Output13"};
        // Number 0 has no entry, as it would fall before the start of the list. Entry 0 is flagged
        // on account of number 1, and "Output0" is still stored.
        QTest::newRow("number 0") << N(0) << N(1) << QList<int>{0}
                                  << QStringList{"Output0", "Output1"};
    }

    void muteFlagsAndKeys()
    {
        QFETCH(std::optional<uint32_t>, first);
        QFETCH(std::optional<uint32_t>, second);
        QFETCH(QList<int>, muted);
        QFETCH(QStringList, keys);
        // init() clears just "Output1" and "Output2", while the rows use numbers from 0 to 13, so
        // keys left by an earlier row have to go here.
        for (int n = 0; n <= 13; ++n)
            defaults().remove("Output" + QString::number(n));

        // Built by hand because strip() passes two consecutive numbers and has no way to leave one
        // unset.
        ZYLNewOutputView s;
        s.setTitle("loopback 5/6");
        s.setMuteindex1(first);
        s.setMuteindex2(second);
        QTest::mouseClick(s.muteBtn, Qt::LeftButton);

        QCOMPARE(defaults().object("enableMuteloopback 5/6"), QVariant(true));
        const auto &units = *ZYLShareHelper::shared().outputUnits;
        // Looks at all twelve mixers, so a flag set on a neighbour by mistake fails as well.
        for (int i = 0; i < 12; ++i)
            QCOMPARE(units[size_t(i)]->isMute.load(), muted.contains(i));
        QStringList written;
        for (int n = 0; n <= 13; ++n)
            if (defaults().contains("Output" + QString::number(n))) {
                written << "Output" + QString::number(n);
                QCOMPARE(defaults().object(written.back()), QVariant(true));
            }
        // Sorting both lists makes this a comparison of which keys exist, regardless of the order
        // in which they are listed.
        std::sort(keys.begin(), keys.end());
        std::sort(written.begin(), written.end());
        QCOMPARE(written, keys);

        // The second click stores false instead of removing the key, and clears the flags again.
        QTest::mouseClick(s.muteBtn, Qt::LeftButton);
        QCOMPARE(defaults().object("enableMuteloopback 5/6"), QVariant(false));
        for (int i = 0; i < 12; ++i)
            QVERIFY(!units[size_t(i)]->isMute.load());
    }

    // A strip of a title stored as muted shows the button on, and does not mute by itself.
    void reloadShowsButNeverApplies()
    {
        {
            // This first strip exists to leave a muted, unlinked state in the defaults; it is
            // destroyed at the closing brace.
            auto s = strip();
            QTest::mouseClick(s->muteBtn, Qt::LeftButton);
            QTest::mouseClick(s->linkBtn, Qt::LeftButton);
        }
        // Clears the flags that the click above set, so that any flag found later must come from
        // the new strip.
        for (int i = 0; i < 12; ++i)
            (*ZYLShareHelper::shared().outputUnits)[size_t(i)]->isMute.store(false);
        setMaster(0, 0.5f);
        auto again = strip();
        QCOMPARE(again->muteBtn->isChecked(), true);
        QCOMPARE(again->linkBtn->isChecked(), false);
        QCOMPARE(again->nameLabel->stringValue(), QString("HP 1/2"));
        QVERIFY(!(*ZYLShareHelper::shared().outputUnits)[0]->isMute.load());
        // The slider shows -6 after reading 0.5. Had the strip written that back, the gain would
        // now be 10^(-6/20), about 0.501.
        QCOMPARE(master(0), 0.5f);
    }

    void reloadState_data()
    {
        QTest::addColumn<QVariant>("voice");
        QTest::addColumn<QVariant>("mute");
        QTest::addColumn<bool>("linkShown");
        QTest::addColumn<bool>("muteShown");
        // An invalid QVariant stands for a missing key: reloadState removes the key for it instead
        // of storing a value.
        QTest::newRow("nothing stored") << QVariant() << QVariant() << true << false;
        QTest::newRow("linked") << QVariant(1) << QVariant(false) << true << false;
        QTest::newRow("unlinked") << QVariant(2) << QVariant(true) << false << true;
        // Of the numbers tried here, 2 alone switches the link off; 7 counts as linked, like 1.
        QTest::newRow("any other number") << QVariant(7) << QVariant() << true << false;
        // The text begins with a 2 and still shows as linked, so it is not judged by its leading
        // digit.
        QTest::newRow("text") << QVariant("2x") << QVariant() << true << false;
    }

    void reloadState()
    {
        QFETCH(QVariant, voice);
        QFETCH(QVariant, mute);
        QFETCH(bool, linkShown);
        QFETCH(bool, muteShown);
        // init() does not clear the keys of this title, so the value of the previous row must be
        // overwritten or removed.
        if (voice.isValid())
            defaults().set("voiceloopback 7/8", voice);
        else
            defaults().remove("voiceloopback 7/8");
        if (mute.isValid())
            defaults().set("enableMuteloopback 7/8", mute);
        else
            defaults().remove("enableMuteloopback 7/8");
        // Numbers 11 and 12 are the last pair in the list, entries 10 and 11.
        auto s = strip("loopback 7/8", 11);
        QCOMPARE(s->linkBtn->isChecked(), linkShown);
        QCOMPARE(s->muteBtn->isChecked(), muteShown);
    }

    // Setting a mixer number reads its master volume back into the slider and readout; no
    // level at all shows as the slider's lowest value instead of minus infinity.
    void gainReadBack_data()
    {
        QTest::addColumn<float>("linear");
        QTest::addColumn<int>("slider");
        QTest::addColumn<QString>("readout");
        // The expected values are 20 * log10 of the volume: 1 gives 0 and 0.1 gives -20.
        QTest::newRow("unity") << 1.0f << 0 << "0";
        QTest::newRow("0.1") << 0.1f << -20 << "-20";
        QTest::newRow("-17 dB") << std::pow(10.0f, -17.0f / 20) << -17 << "-17";
        QTest::newRow("10^-4.5") << 3.1622776e-05f << -90 << "-90";
        // The logarithm of 0 is minus infinity, and that of a negative number is not a number.
        // Neither can be converted to an int in a defined way, so these rows need the fallback to
        // -90.
        QTest::newRow("silent mixer: 0") << 0.0f << -90 << "-90";
        QTest::newRow("negative") << -1.0f << -90 << "-90";
        QTest::newRow("not a number") << std::nanf("") << -90 << "-90";
        // 20 * log10(2) is about 6.02, which shows as 6, the highest slider value.
        QTest::newRow("above the top") << 2.0f << 6 << "6";
        // The slider stops at its lowest value, but the readout goes on to the true -100, so the
        // two may differ.
        QTest::newRow("below the bottom") << 1e-5f << -90 << "-100";
    }

    void gainReadBack()
    {
        QFETCH(float, linear);
        QFETCH(int, slider);
        QFETCH(QString, readout);
        // Entries 4 and 5 are the mixers that the strip below knows as 5 and 6. In the
        // not-a-number row the final check on the volume still works, because QCOMPARE takes two
        // NaNs as equal.
        setMaster(4, linear);
        setMaster(5, linear);
        auto s = strip("loopback 1/2", 5);
        QCOMPARE(s->leftSlider->value(), slider);
        QCOMPARE(s->rightSlider->value(), slider);
        QCOMPARE(s->leftDBLabel->stringValue(), readout);
        QCOMPARE(s->rightDBLabel->stringValue(), readout);
        // Reading back changes no gain.
        QCOMPARE(master(4), linear);
    }

    // Without the output list, or for a number beyond it, nothing is set, stored or shown.
    void missingMixersAreSkipped()
    {
        // This copy keeps the mixers alive while the shared list is empty, and is put back before
        // the second half of the test.
        auto units = ZYLShareHelper::shared().outputUnits;
        ZYLShareHelper::shared().outputUnits.reset();
        {
            ZYLNewOutputView s;
            s.setTitle("HP 1/2");
            s.setMuteindex1(1);
            s.setMuteindex2(2);
            s.leftSlider->setValue(-12);
            QTest::mouseClick(s.zeroBtn, Qt::LeftButton);
            QTest::mouseClick(s.muteBtn, Qt::LeftButton);
            // The slider has moved to -12 and back to 0, but without a mixer the readout stays
            // empty.
            QCOMPARE(s.leftDBLabel->stringValue(), QString());
            QVERIFY(!defaults().contains("linear0"));
            // Mute differs from the gains here: its key is written even though there is no mixer
            // to flag.
            QCOMPARE(defaults().object("Output1"), QVariant(true));
        }
        ZYLShareHelper::shared().outputUnits = units;
        ZYLNewOutputView s;
        s.setTitle("loopback 7/8");
        // Number 12 is the last mixer, entry 11, and 13 has none, so one side of this strip works
        // and the other does not.
        s.setMuteindex1(12);
        s.setMuteindex2(13);
        // The link is on, so moving the side without a mixer still sets the gain of entry 11 on
        // the other side, while its own readout stays empty.
        s.rightSlider->setValue(-12);
        QCOMPARE(s.rightDBLabel->stringValue(), QString());
        QVERIFY(close(master(11), std::pow(10.0f, -12.0f / 20)));
        // "linear12" is the key that number 13 would have, one less than its number.
        QVERIFY(!defaults().contains("linear12"));
    }

    // The vertical meters: a bar as tall as the level's share of the track, from the bottom;
    // the gradient's end comes down from 5 to 2 - level above 0.6.
    void meterLevels_data()
    {
        QTest::addColumn<double>("level");
        QTest::addColumn<double>("heightShare");
        QTest::addColumn<double>("endY");
        QTest::newRow("0") << 0.0 << 0.0 << 5.0;
        QTest::newRow("0.5") << 0.5 << 0.5 << 5.0;
        QTest::newRow("0.6") << 0.6 << 0.6 << 5.0;
        // The first level above the threshold: 2 - 0.61 = 1.39. The row before it, at exactly 0.6,
        // still ends at 5.
        QTest::newRow("0.61") << 0.61 << 0.61 << 1.39;
        QTest::newRow("0.9") << 0.9 << 0.9 << 1.1;
        QTest::newRow("1") << 1.0 << 1.0 << 1.0;
    }

    void meterLevels()
    {
        QFETCH(double, level);
        QFETCH(double, heightShare);
        QFETCH(double, endY);
        auto s = strip();
        // A new strip has no bar in its track until a level arrives, even after its mixer numbers
        // are set.
        QVERIFY(!s->channelLeftView->bar().inTrack);
        s->setLeftLevel(level);
        // The complement on the right side catches swapped meters in every row but 0.5, where both
        // levels are equal.
        s->setRightLevel(1 - level);
        const GradientLayer &bar = s->channelLeftView->bar();
        const QRectF track = s->channelLeftView->layerBounds();
        QVERIFY(bar.inTrack);
        QCOMPARE(bar.frame.topLeft(), QPointF(0, 0)); // y up: the bar stands on the track's bottom
        QCOMPARE(bar.frame.width(), track.width());
        QVERIFY(qAbs(bar.frame.height() - heightShare * track.height()) < 1e-9);
        QVERIFY(qAbs(bar.endPoint.y() - endY) < 1e-9);
        QCOMPARE(bar.endPoint.x(), 0.5);
        QCOMPARE(bar.startPoint, QPointF(0.5, 0));
        QCOMPARE(bar.colors, GradientLayer::meterColors());
        QVERIFY(qAbs(s->channelRightView->bar().frame.height() -
                     (1 - level) * s->channelRightView->height()) < 1e-9);
    }

    // These are the texts stored under the "linear" keys. They carry just enough digits to give
    // the same float back, and a whole number such as 1 keeps a ".0".
    void floatText_data()
    {
        QTest::addColumn<float>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("1") << 1.0f << "1.0";
        QTest::newRow("0.1") << 0.1f << "0.1";
        QTest::newRow("10^-4.5") << 3.1622778e-05f << "3.1622778e-05";
        QTest::newRow("10^0.3") << 1.9952624f << "1.9952624";
        // 0.0001 is still written out in full, whereas the next row, ten times smaller, switches
        // to an exponent of two digits.
        QTest::newRow("0.0001") << 0.0001f << "0.0001";
        QTest::newRow("1e-5") << 1e-5f << "1e-05";
        QTest::newRow("0") << 0.0f << "0.0";
        // Large values take an exponent as well. From 2^24 on, a float can no longer hold every
        // whole number.
        QTest::newRow("2^24") << 16777216.0f << "1.6777216e+07";
    }

    void floatText()
    {
        QFETCH(float, value);
        QFETCH(QString, text);
        QCOMPARE(ZYLNewOutputView::floatText(value), text);
    }

    // The strip's children at 110 x 282 (the size it has in a 945 x 750 window, rounded).
    void geometry_data()
    {
        QTest::addColumn<QString>("child");
        QTest::addColumn<QRect>("frame");
        QTest::newRow("first header") << "leftlabel" << QRect(0, 0, 55, 15);
        QTest::newRow("second header") << "rightlabel" << QRect(55, 0, 55, 15);
        QTest::newRow("first meter") << "channelLeftView" << QRect(20, 35, 8, 167);
        QTest::newRow("second meter") << "channelRightView" << QRect(83, 35, 8, 167);
        // The slider is 151 tall beside a meter of 167 and sits 8 pixels in from each end: 43 - 35
        // at the top and 202 - 194 at the bottom.
        QTest::newRow("first slider") << "leftSlider" << QRect(31, 43, 15, 151);
        QTest::newRow("second slider") << "rightSlider" << QRect(65, 43, 15, 151);
        // The link button spans the row below it, from the left edge of zero at 8 to the right
        // edge of mute at 103. The rows stack without gaps: 207 + 30 = 237, 237 + 25 = 262, and
        // the name ends at 282.
        QTest::newRow("link") << "linkBtn" << QRect(8, 207, 95, 30);
        QTest::newRow("zero") << "zeroBtn" << QRect(8, 237, 40, 25);
        QTest::newRow("mute") << "muteBtn" << QRect(63, 237, 40, 25);
        QTest::newRow("name") << "nameLabel" << QRect(0, 262, 110, 20);
    }

    void geometry()
    {
        QFETCH(QString, child);
        QFETCH(QRect, frame);
        auto s = strip();
        // Lets each data row name its child by text. A name used in a row must be a key here,
        // since value() returns a null pointer for an unknown one.
        const QMap<QString, QWidget *> children = {{"leftlabel", s->leftlabel},
                                                   {"rightlabel", s->rightlabel},
                                                   {"channelLeftView", s->channelLeftView},
                                                   {"channelRightView", s->channelRightView},
                                                   {"leftSlider", s->leftSlider},
                                                   {"rightSlider", s->rightSlider},
                                                   {"linkBtn", s->linkBtn},
                                                   {"zeroBtn", s->zeroBtn},
                                                   {"muteBtn", s->muteBtn},
                                                   {"nameLabel", s->nameLabel}};
        QCOMPARE(children.value(child)->geometry(), frame);
        // The readouts sit on top of their meters, centred on them.
        QCOMPARE(s->leftDBLabel->geometry().bottom(), 34);
        // The meter covers x 20 to 27, whose middle QRect gives as 23; one pixel either way allows
        // for rounding. The bottom row of 34 checked above lies directly over the meter's top at
        // 35.
        QVERIFY(qAbs(s->leftDBLabel->geometry().center().x() - 23) <= 1);
    }
};

QTEST_MAIN(StripOutputViewTest)
#include "StripOutputViewTest.moc"
