/*
 * Drives a crosspoint button through volume, wheel, click, hover and storage, with recording
 * objects in place of real mixers. A button's tags give its source and destination; applying its
 * volume sends a gain to two input elements of the destination's mixer, updates the label and
 * stores the number under a key made from both tags. The static mixer hook must be installed
 * before any volume is applied, which initTestCase() does. Recorded calls are cleared before each
 * test, while stored volumes stay for the whole run.
 */
#include "panel/controls/HoverButton.h"
#include "ControlEvents.h"
#include "panel/controls/GridTags.h"
#include "panel/controls/KZLabel.h"
#include "platform/audio/AudioUnitTypes.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/StdoutCapture.h"

#include <QTemporaryDir>
#include <QTest>

using namespace ControlEvents;

namespace {

// A matrix mixer that records every parameter call; elements listed in `failing` refuse.
class RecordingMixer : public AudioUnitParameterTarget {
public:
    struct Call {
        uint32_t id;
        AudioUnitScope scope;
        uint32_t element;
        float value;
    };
    // Holds refused calls too, in the order they arrived.
    QList<Call> calls;
    QList<uint32_t> failing;

    OSStatus setParameter(uint32_t id, AudioUnitScope scope, uint32_t element, float value,
                          uint32_t) override
    {
        // Recorded before the result is chosen, so a test can count attempts and not just
        // successes.
        calls.append({id, scope, element, value});
        return failing.contains(element) ? kAudioUnitErr_InvalidElement : noErr;
    }
    // Reports success and leaves the output argument untouched.
    OSStatus getParameter(uint32_t, AudioUnitScope, uint32_t, float &) const override
    {
        return noErr;
    }
};

} // namespace

class HoverButtonTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // One mixer per destination, with destination 1 at index 0. The vector is never resized, so
    // the pointers handed out by the hook stay valid.
    std::vector<RecordingMixer> m_mixers = std::vector<RecordingMixer>(12);

    // Source and destination count from 1. The grid owns the button, so it must outlive every use
    // of the returned pointer.
    HoverButton *cell(QWidget *grid, int source, int destination)
    {
        auto *b = new HoverButton(grid);
        b->resize(25, 20);
        GridTags::setGridRow(b, source);
        GridTags::setGridCol(b, destination);
        return b;
    }

private slots:
    void initTestCase()
    {
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8());
        HoverButton::mixerUnitForOutput = [this](int index) -> AudioUnitParameterTarget * {
            // An index outside the twelve mixers gives null, which is how a destination without a
            // mixer is simulated.
            return index >= 0 && index < int(m_mixers.size()) ? &m_mixers[size_t(index)] : nullptr;
        };
    }
    // Runs before each test function and again before each data row, so call counts start from
    // zero every time.
    void init()
    {
        for (RecordingMixer &m : m_mixers) {
            m.calls.clear();
            m.failing.clear();
        }
    }

    void gainGoesToTheDestinationMixerAndIsStored()
    {
        QWidget grid;
        HoverButton *b = cell(&grid, 3, 5);
        b->volume = 40;
        b->applyVolume();
        // Destination 5 is index 4.
        const RecordingMixer &m = m_mixers[4];
        QCOMPARE(m.calls.size(), 2);
        for (int k = 0; k < 2; ++k) {
            QCOMPARE(m.calls[k].id, 0u);
            QCOMPARE(m.calls[k].scope, AudioUnitScope::Input);
            // Each source takes two neighbouring elements starting at (source - 1) * 2, so source
            // 3 uses 4 and 5. Both receive the same gain, 40 / 100 = 0.4.
            QCOMPARE(m.calls[k].element, uint32_t(4 + k));
            QCOMPARE(m.calls[k].value, 0.4f);
        }
        QCOMPARE(b->label->stringValue(), QString("40"));
        QCOMPARE(UserDefaults::standard().doubleForKey("volume35"), 40.0);
    }

    // The delta picks a direction and a step of 1 or 2; it is not added as such. So -0.5 takes a
    // whole 1 off, 11 adds 2, and 0 falls on the downward side. Results stay within 0 to 100.
    void wheelChangesTheVolumeOnlyWhileOn_data()
    {
        QTest::addColumn<float>("start");
        QTest::addColumn<double>("notches");
        QTest::addColumn<bool>("on");
        QTest::addColumn<float>("volume");
        QTest::newRow("99 + 15 stops at 100") << 99.f << 15.0 << true << 100.f;
        QTest::newRow("1 - 0.5 gives 0") << 1.f << -0.5 << true << 0.f;
        QTest::newRow("a notch up is +1") << 50.f << 1.0 << true << 51.f;
        QTest::newRow("a large delta is +2") << 50.f << 11.0 << true << 52.f;
        QTest::newRow("a large delta down is -2") << 50.f << -11.0 << true << 48.f;
        QTest::newRow("zero counts as down") << 50.f << 0.0 << true << 49.f;
        QTest::newRow("off ignores the wheel") << 50.f << 1.0 << false << 50.f;
    }
    void wheelChangesTheVolumeOnlyWhileOn()
    {
        QFETCH(float, start);
        QFETCH(double, notches);
        QFETCH(bool, on);
        QFETCH(float, volume);
        QWidget grid;
        HoverButton *b = cell(&grid, 2, 1);
        b->volume = start;
        b->setChecked(on);
        wheel(b, notches);
        QCOMPARE(b->volume, volume);
        // One wheel event applies the volume once, which makes two calls, one per element. While
        // off, nothing is sent at all.
        QCOMPARE(m_mixers[0].calls.size(), on ? 2 : 0);
        // last() must not be called on an empty list, and the list is empty when the button is
        // off.
        if (on)
            QCOMPARE(m_mixers[0].calls.last().value, volume / 100);
    }

    void clickToggles()
    {
        QWidget grid;
        HoverButton *b = cell(&grid, 1, 1);
        QVERIFY(!b->isChecked());
        QTest::mouseClick(b, Qt::LeftButton);
        QVERIFY(b->isChecked());
        // Test clicks go directly to the button, so they would pass even with a label in the way;
        // this lookup is what proves that the label does not catch the pointer.
        QCOMPARE(b->childAt(12, 10), nullptr); // the volume label lets clicks through
        QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(12, 10));
        QVERIFY(!b->isChecked());
    }

    void failedGainIsPrintedAndTheRestStillHappens()
    {
        QWidget grid;
        HoverButton *b = cell(&grid, 1, 2);
        // Source 1 uses elements 0 and 1, so just the first of the two calls is refused.
        m_mixers[1].failing = {0};
        b->volume = 70;
        StdoutCapture capture;
        b->applyVolume();
        const QString out = capture.text();
        // The whole text is compared, including the path, the number and both line ends, so the
        // message is a fixed format. It appears once because one element failed; -10877 is the
        // invalid element code.
        QCOMPARE(out, QString("Error: -10877 ->  Panel/Panel/utiles/view/HoverButton:93\n\n"));
        QCOMPARE(m_mixers[1].calls.size(), 2); // the second element is still tried
        QCOMPARE(b->label->stringValue(), QString("70"));
        QCOMPARE(UserDefaults::standard().doubleForKey("volume12"), 70.0);
    }

    void withoutTagsOrMixerNothingHappens()
    {
        QWidget grid;
        auto *untagged = new HoverButton(&grid);
        untagged->volume = 10;
        untagged->applyVolume();
        // Destination 13 asks for index 12, one past the last mixer, and gets null.
        HoverButton *beyond = cell(&grid, 1, 13);
        beyond->applyVolume();
        for (const RecordingMixer &m : m_mixers)
            QVERIFY(m.calls.isEmpty());
        QVERIFY(untagged->label->stringValue().isEmpty());
        // Without a mixer the volume is not stored either, unlike the case where a mixer exists
        // but refuses the gain.
        QVERIFY(!UserDefaults::standard().contains("volume113"));
    }

    // Keys join the two numbers directly unless two crosspoints would then share one: 1/11 and
    // 11/1 would both read 111, 1/12 and 11/2 both 112. These four get an underscore. 1/10 needs
    // none, since its twin would be 11/0 and numbering starts at 1.
    void volumeKeys_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<int>("destination");
        QTest::addColumn<QString>("key");
        QTest::newRow("3/12") << 3 << 12 << "volume312";
        QTest::newRow("14/12") << 14 << 12 << "volume1412";
        QTest::newRow("1/10") << 1 << 10 << "volume110";
        QTest::newRow("11/11") << 11 << 11 << "volume1111";
        QTest::newRow("1/11 collides") << 1 << 11 << "volume1_11";
        QTest::newRow("11/1 collides") << 11 << 1 << "volume11_1";
        QTest::newRow("1/12 collides") << 1 << 12 << "volume1_12";
        QTest::newRow("11/2 collides") << 11 << 2 << "volume11_2";
    }
    void volumeKeys()
    {
        QFETCH(int, source);
        QFETCH(int, destination);
        QFETCH(QString, key);
        QCOMPARE(HoverButton::volumeKey(source, destination), key);
    }

    void everyCrosspointHasItsOwnKey()
    {
        QSet<QString> keys;
        for (int s = 1; s <= 14; ++s)
            for (int d = 1; d <= 12; ++d)
                keys.insert(HoverButton::volumeKey(s, d));
        // Joining the numbers without the underscore would give 166 keys instead of 168, because
        // two pairs would fall together.
        QCOMPARE(keys.size(), 14 * 12);
    }

    void collidingCrosspointsKeepTheirOwnVolume_data()
    {
        QTest::addColumn<int>("s1");
        QTest::addColumn<int>("d1");
        QTest::addColumn<int>("s2");
        QTest::addColumn<int>("d2");
        QTest::newRow("1/11 and 11/1") << 1 << 11 << 11 << 1;
        QTest::newRow("1/12 and 11/2") << 1 << 12 << 11 << 2;
    }
    // Both volumes are written before either is read. With a shared key the 80 would replace the
    // 20, and the first cell would read back 80.
    void collidingCrosspointsKeepTheirOwnVolume()
    {
        QFETCH(int, s1);
        QFETCH(int, d1);
        QFETCH(int, s2);
        QFETCH(int, d2);
        QWidget grid;
        HoverButton *a = cell(&grid, s1, d1);
        HoverButton *b = cell(&grid, s2, d2);
        a->volume = 20;
        a->applyVolume();
        b->volume = 80;
        b->applyVolume();
        // New buttons for the same crosspoints, so the numbers can come only from storage and not
        // from the members set above.
        HoverButton *a2 = cell(&grid, s1, d1);
        HoverButton *b2 = cell(&grid, s2, d2);
        a2->loadVolume();
        b2->loadVolume();
        QCOMPARE(a2->volume, 20.f);
        QCOMPARE(b2->volume, 80.f);
    }

    void storedVolumeReadsBack_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<float>("volume");
        QTest::newRow("missing means 100") << QVariant() << 100.f;
        QTest::newRow("0 stays 0") << QVariant(0.0) << 0.f;
        QTest::newRow("whole number") << QVariant(55) << 55.f;
        QTest::newRow("fraction") << QVariant(12.5) << 12.5f;
        QTest::newRow("out of range is clamped") << QVariant(250.0) << 100.f;
        // Converting this text to a number would give 0 and silence the crosspoint; unusable data
        // is treated like a missing entry instead.
        QTest::newRow("not a number means 100") << QVariant("loud") << 100.f;
    }
    void storedVolumeReadsBack()
    {
        QFETCH(QVariant, stored);
        QFETCH(float, volume);
        // An invalid variant stands for no entry. It has to be removed explicitly, as storage
        // outlives a single row.
        if (stored.isValid())
            UserDefaults::standard().set("volume47", stored);
        else
            UserDefaults::standard().remove("volume47");
        QWidget grid;
        HoverButton *b = cell(&grid, 4, 7);
        // No row expects 33, so a load that left the member alone would be noticed.
        b->volume = 33;
        b->loadVolume();
        QCOMPARE(b->volume, volume);
        QVERIFY(m_mixers[6].calls.isEmpty()); // loading does not apply
    }

    void hoverShowsTheVolumeOnlyWhileOn()
    {
        QWidget grid;
        HoverButton *b = cell(&grid, 5, 3);
        // Hover is reported only while the application is active, so the window comes first.
        QVERIFY(activate(&grid));
        QList<MouseMoveEvent> seen;
        b->observer = [&](MouseMoveEvent e, HoverButton *sender) {
            // A failed comparison here leaves just the lambda; the failure is recorded and the
            // test runs on.
            QCOMPARE(sender, b);
            seen.append(e);
        };
        QCOMPARE(b->label->layer()->opacity, 0.0);
        QCOMPARE(b->label->geometry(), QRect(0, 0, 25, 20));
        QCOMPARE(b->label->font().pixelSize(), 8);
        enter(b);
        QCOMPARE(b->label->layer()->opacity, 0.0); // off: nothing shown
        leave(b);
        b->setChecked(true);
        // 64.9 shows as 64: the label drops the fraction and does not round.
        b->volume = 64.9f;
        b->applyVolume();
        enter(b);
        QCOMPARE(b->label->layer()->opacity, 1.0);
        QCOMPARE(b->label->stringValue(), QString("64"));
        // Turned off before leaving, to show that hiding does not depend on the on state.
        b->setChecked(false);
        leave(b); // leaving always hides it
        QCOMPARE(b->label->layer()->opacity, 0.0);
        // The observer hears all four events, including the first pair, which came while the
        // button was off and showed nothing.
        QCOMPARE(seen, (QList<MouseMoveEvent>{MouseMoveEvent::entered, MouseMoveEvent::exited,
                                              MouseMoveEvent::entered, MouseMoveEvent::exited}));
        QCOMPARE(b->mouseMoveEvent, MouseMoveEvent::exited);
    }
};

QTEST_MAIN(HoverButtonTest)
#include "HoverButtonTest.moc"
