#include "platform/audio/VarispeedResampler.h"
#include "platform/audio/VarispeedUnit.h"

#include <QTest>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kBlock = 256;

// A sine whose samples are computed at their input sample time, so that what the unit renders
// can be compared with the exact tone at the input position of each output frame.
struct Sine {
    double frequency;
    double amplitude;
    double sampleRate = kRate;
    double value(double t) const
    {
        return amplitude * std::sin(2 * std::numbers::pi * frequency * t / sampleRate);
    }
    static OSStatus render(void *refCon, uint32_t *, const AudioTimeStamp *ts, uint32_t,
                           uint32_t frames, AudioBufferList *data)
    {
        const auto *self = static_cast<const Sine *>(refCon);
        for (uint32_t f = 0; f < frames; ++f) {
            data->channel(0)[f] = float(self->value(ts->sampleTime + f));
            data->channel(1)[f] = 0.0f;
        }
        return noErr;
    }
};

struct Quality {
    double thdPlusNoiseDb; // everything but the tone, against the tone
    double levelDb;        // the rendered tone's level against the input's
    double delayFrames;    // how far the rendered tone lags its input position
};

/** Plays `sine` through a varispeed at `rate` for `blocks` blocks and notches the tone out of
    every frame after the first block, as an analyser would: the least-squares fit of a sine and
    cosine at the frequency the rate gives (and an offset) is the tone, what is left the
    distortion and noise. Output frame n is expected at input position n x rate. With
    `rightSilent` the unit resamples the left channel alone, as for a one-channel source. */
Quality measure(const Sine &sine, float rate, bool rightSilent, int blocks = 400)
{
    VarispeedUnit unit;
    if (rightSilent)
        unit.setSilentChannels(0b10);
    unit.setRate(rate);
    unit.setRenderCallback({&Sine::render, const_cast<Sine *>(&sine)});
    unit.prepare(kBlock, sine.sampleRate);
    std::vector<float> left(kBlock), right(kBlock);
    AudioBufferList list;
    list.numberBuffers = 2;
    list.buffers[0] = {1, kBlock * 4, left.data()};
    list.buffers[1] = {1, kBlock * 4, right.data()};
    const double w = 2 * std::numbers::pi * sine.frequency / sine.sampleRate;
    std::vector<double> played, s, c;
    AudioTimeStamp ts;
    for (int b = 0; b < blocks; ++b) {
        ts.sampleTime = double(b) * kBlock;
        unit.render(ts, kBlock, list);
        if (b == 0)
            continue; // the filter is still filling
        for (uint32_t f = 0; f < kBlock; ++f) {
            const double position = (ts.sampleTime + f) * double(rate);
            played.push_back(left[f]);
            s.push_back(std::sin(w * position));
            c.push_back(std::cos(w * position));
        }
    }
    // Normal equations of played ~ a s + b c + d.
    double m[3][4] = {};
    for (size_t n = 0; n < played.size(); ++n) {
        const double v[3] = {s[n], c[n], 1};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                m[i][j] += v[i] * v[j];
            m[i][3] += v[i] * played[n];
        }
    }
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i)
            if (i != k) {
                const double r = m[i][k] / m[k][k];
                for (int j = k; j < 4; ++j)
                    m[i][j] -= r * m[k][j];
            }
    const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], d = m[2][3] / m[2][2];
    double residue = 0;
    for (size_t n = 0; n < played.size(); ++n) {
        const double e = played[n] - (a * s[n] + b * c[n] + d);
        residue += e * e;
    }
    const double tone = (a * a + b * b) / 2 * double(played.size());
    // a s + b c = A sin(w (position - delay)).
    return {10 * std::log10(residue / tone),
            10 * std::log10((a * a + b * b) / (sine.amplitude * sine.amplitude)),
            std::atan2(-b, a) / w};
}

} // namespace

/** The varispeed's resampler: a tone read at a drift-correcting rate comes out at the right
    frequency and level with little else, and a rate of exactly 1 passes the input unchanged.
 */
class VarispeedResamplerTest : public QObject {
    Q_OBJECT

private slots:
    void toneKeepsItsShape_data()
    {
        QTest::addColumn<bool>("portable");
        QTest::addColumn<double>("sampleRate");
        QTest::addColumn<double>("frequency");
        QTest::addColumn<float>("rate");
        QTest::addColumn<double>("maxThdPlusNoiseDb");
        QTest::addColumn<double>("maxLevelErrorDb");
        // 1 kHz, the drift a 200 ppm clock difference asks for.
        QTest::newRow("1 kHz at 1.0002") << false << kRate << 1000.0 << 1.0002f << -120.0 << 0.001;
        QTest::newRow("1 kHz at 0.9998") << false << kRate << 1000.0 << 0.9998f << -120.0 << 0.001;
        // The controller's limits.
        QTest::newRow("1 kHz at 1.002") << false << kRate << 1000.0 << 1.002f << -120.0 << 0.001;
        QTest::newRow("1 kHz at 0.998") << false << kRate << 1000.0 << 0.998f << -120.0 << 0.001;
        QTest::newRow("10 kHz at 1.0002")
            << false << kRate << 10000.0 << 1.0002f << -105.0 << 0.001;
        // The top of the audible band stays whole; its mirror images, which fold back right
        // next to it, are filtered out.
        QTest::newRow("19 kHz at 48 kHz") << false << kRate << 19000.0 << 1.0002f << -100.0 << 0.15;
        QTest::newRow("20 kHz at 48 kHz") << false << kRate << 20000.0 << 1.0002f << -100.0 << 0.15;
        QTest::newRow("19 kHz at 44.1 kHz")
            << false << 44100.0 << 19000.0 << 1.0002f << -100.0 << 0.15;
        QTest::newRow("20 kHz at 44.1 kHz")
            << false << 44100.0 << 20000.0 << 1.0002f << -100.0 << 0.15;
        QTest::newRow("20 kHz at 0.998") << false << kRate << 20000.0 << 0.998f << -100.0 << 0.15;
        QTest::newRow("20 kHz at 96 kHz")
            << false << 96000.0 << 20000.0 << 1.0002f << -100.0 << 0.001;
        QTest::newRow("20 kHz at 192 kHz")
            << false << 192000.0 << 20000.0 << 1.0002f << -100.0 << 0.001;
        // Above the band the filter rolls off, but a tone still folds back less than through
        // a 32-tap varispeed with its cutoff at 0.84 of Nyquist.
        QTest::newRow("21 kHz at 48 kHz") << false << kRate << 21000.0 << 1.0002f << -90.0 << 2.0;
        QTest::newRow("22 kHz at 48 kHz") << false << kRate << 22000.0 << 1.0002f << -60.0 << 6.0;
        QTest::newRow("21 kHz at 44.1 kHz")
            << false << 44100.0 << 21000.0 << 1.0002f << -100.0 << 9.0;
        // 50 Hz below Nyquist a tone and its mirror image lie 100 Hz apart; the tone is cut
        // deep, its image deeper.
        QTest::newRow("22 kHz at 44.1 kHz")
            << false << 44100.0 << 22000.0 << 1.0002f << -7.5 << 70.0;
        // The inner loop that processors without AVX2 and FMA (and arm64) run.
        QTest::newRow("portable: 1 kHz at 1.0002")
            << true << kRate << 1000.0 << 1.0002f << -120.0 << 0.001;
        QTest::newRow("portable: 10 kHz at 1.0002")
            << true << kRate << 10000.0 << 1.0002f << -105.0 << 0.001;
        QTest::newRow("portable: 20 kHz at 48 kHz")
            << true << kRate << 20000.0 << 1.0002f << -100.0 << 0.15;
        QTest::newRow("portable: 20 kHz at 44.1 kHz")
            << true << 44100.0 << 20000.0 << 1.0002f << -100.0 << 0.15;
        QTest::newRow("portable: 20 kHz at 192 kHz")
            << true << 192000.0 << 20000.0 << 1.0002f << -100.0 << 0.001;
    }

    void toneKeepsItsShape()
    {
        QFETCH(bool, portable);
        QFETCH(double, sampleRate);
        QFETCH(double, frequency);
        QFETCH(float, rate);
        QFETCH(double, maxThdPlusNoiseDb);
        QFETCH(double, maxLevelErrorDb);
        // The same tone through both channels of a unit, and through one whose other channel
        // is silent (a one-channel source, which has an inner loop of its own).
        if (portable)
            qputenv("K7_PORTABLE_DSP", "1");
        const Quality both[] = {measure({frequency, 0.5, sampleRate}, rate, false),
                                measure({frequency, 0.5, sampleRate}, rate, true)};
        qunsetenv("K7_PORTABLE_DSP");
        for (const Quality &q : both) {
            qInfo("THD+N %.1f dB, level %+.5f dB, delay %.2g frames", q.thdPlusNoiseDb, q.levelDb,
                  q.delayFrames);
            QVERIFY2(q.thdPlusNoiseDb <= maxThdPlusNoiseDb,
                     qPrintable(QString::number(q.thdPlusNoiseDb)));
            QVERIFY2(std::abs(q.levelDb) <= maxLevelErrorDb,
                     qPrintable(QString::number(q.levelDb)));
            // The tone lands where its input position says: off by less than the distortion.
            const double phaseError = 2 * std::numbers::pi * frequency / sampleRate * q.delayFrames;
            QVERIFY2(20 * std::log10(std::abs(phaseError)) <= maxThdPlusNoiseDb,
                     qPrintable(QString::number(q.delayFrames)));
        }
    }

    void unitRatePassesTheInputUnchanged()
    {
        VarispeedResampler r;
        r.setup(2, 16, 1.0, kBlock, 1.05);
        std::vector<float> a(kBlock), b(kBlock);
        float *out[] = {a.data(), b.data()};
        int64_t t = 0, played = 0;
        for (int block = 0; block < 20; ++block) {
            const uint32_t n = r.inputNeeded(kBlock, 1.0);
            QVERIFY(n <= r.maxInput());
            for (uint32_t f = 0; f < n; ++f) {
                r.inputSlot(0)[f] = float(std::sin(0.37 * double(t + f)));
                r.inputSlot(1)[f] = float(t + f);
            }
            t += n;
            r.commitInput(n);
            r.process(kBlock, 1.0, out);
            // Output frame k is input frame k, channel by channel.
            for (uint32_t f = 0; f < kBlock; ++f) {
                QCOMPARE(a[f], float(std::sin(0.37 * double(played + f))));
                QCOMPARE(b[f], float(played + f));
            }
            played += kBlock;
        }
    }

    void fastLoopMatchesPortableLoop_data()
    {
        QTest::addColumn<uint>("halfLength");
        QTest::addColumn<double>("step");
        QTest::addColumn<uint>("frames");
        QTest::addColumn<uint>("short_"); // input frames left out of each block's feed
        // Near 1 most runs of frames share a phase; further off, or across a wrap of the
        // fraction, few or none do. Blocks of odd sizes leave frames over after the runs.
        QTest::newRow("16 taps, 10 ppm fast") << 8u << 1.00001 << 256u << 0u;
        QTest::newRow("16 taps, 10 ppm slow") << 8u << 0.99999 << 256u << 0u;
        QTest::newRow("16 taps, 200 ppm fast") << 8u << 1.0002 << 250u << 0u;
        QTest::newRow("16 taps, 200 ppm slow") << 8u << 0.9998 << 133u << 0u;
        QTest::newRow("16 taps, 0.2 %") << 8u << 1.002 << 256u << 0u;
        QTest::newRow("16 taps, another device rate") << 8u << 44100.0 / 48000.0 << 256u << 0u;
        QTest::newRow("16 taps, 7 frames") << 8u << 1.00001 << 7u << 0u;
        QTest::newRow("16 taps, input runs out") << 8u << 1.00001 << 256u << 20u;
        QTest::newRow("48 taps, 10 ppm fast") << 24u << 1.00001 << 256u << 0u;
        QTest::newRow("48 taps, input runs out") << 24u << 0.9998 << 250u << 30u;
        QTest::newRow("48 taps, 0.2 %, 7 frames") << 24u << 1.002 << 7u << 0u;
        QTest::newRow("48 taps, another device rate") << 24u << 44100.0 / 48000.0 << 255u << 0u;
        QTest::newRow("112 taps, 200 ppm slow") << 56u << 0.9998 << 256u << 0u;
    }

    void fastLoopMatchesPortableLoop()
    {
        // The loop this processor runs and the portable one render the same frames, up to the
        // rounding of sums added in another order; frames without their input are silent in
        // both.
        QFETCH(uint, halfLength);
        QFETCH(double, step);
        QFETCH(uint, frames);
        QFETCH(uint, short_);
        VarispeedResampler fast, portable;
        fast.setup(1, halfLength, 0.9, kBlock, 1.05);
        qputenv("K7_PORTABLE_DSP", "1");
        portable.setup(1, halfLength, 0.9, kBlock, 1.05);
        qunsetenv("K7_PORTABLE_DSP");
        std::vector<float> a(frames), b(frames);
        float *outA[] = {a.data()}, *outB[] = {b.data()};
        int64_t t = 0;
        for (int block = 0; block < 60; ++block) {
            const uint32_t needed = fast.inputNeeded(frames, step);
            QCOMPARE(portable.inputNeeded(frames, step), needed);
            const uint32_t n = needed > short_ ? needed - short_ : 0;
            for (uint32_t f = 0; f < n; ++f)
                fast.inputSlot(0)[f] = portable.inputSlot(0)[f] =
                    float(0.5 * std::sin(0.21 * double(t + f)) + 0.01 * double((t + f) % 7));
            t += n;
            fast.commitInput(n);
            portable.commitInput(n);
            fast.process(frames, step, outA);
            portable.process(frames, step, outB);
            for (uint32_t f = 0; f < frames; ++f)
                QVERIFY2(std::abs(a[f] - b[f]) <= 2e-6f,
                         qPrintable(QStringLiteral("block %1 frame %2: %3 against %4")
                                        .arg(block)
                                        .arg(f)
                                        .arg(double(a[f]))
                                        .arg(double(b[f]))));
        }
    }

    void inputNeededIsWhatTheBlockReads_data()
    {
        QTest::addColumn<double>("step");
        QTest::newRow("unity") << 1.0;
        QTest::newRow("faster") << 1.0019;
        QTest::newRow("slower") << 0.9981;
        QTest::newRow("another device rate") << 44100.0 / 48000.0;
    }

    void inputNeededIsWhatTheBlockReads()
    {
        // Over many blocks the input fed tracks the output times the step, and no block runs
        // out of input (which would render zeros into a steady tone).
        QFETCH(double, step);
        VarispeedResampler r;
        r.setup(1, 16, 1.0, kBlock, 1.05);
        std::vector<float> out(kBlock);
        float *outs[] = {out.data()};
        int64_t fed = 0;
        const int blocks = 1000;
        for (int block = 0; block < blocks; ++block) {
            const uint32_t n = r.inputNeeded(kBlock, step);
            std::fill_n(r.inputSlot(0), n, 1.0f);
            r.commitInput(n);
            fed += n;
            r.process(kBlock, step, outs);
            if (block > 0)
                for (uint32_t f = 0; f < kBlock; ++f)
                    QVERIFY2(std::abs(out[f] - 1.0f) < 1e-5f, qPrintable(QString::number(f)));
        }
        const double expected = double(blocks) * kBlock * step;
        QVERIFY2(std::abs(double(fed) - expected) < 40, qPrintable(QString::number(fed)));
    }
};

QTEST_GUILESS_MAIN(VarispeedResamplerTest)
#include "VarispeedResamplerTest.moc"
