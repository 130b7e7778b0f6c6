/*
 * Checks PCM conversion: sample formats, channel layout, resampling, end of input, refused formats
 * and error text. Two routes are covered. In the direct one, a PcmConverter pulls its input
 * through the callback of an AudioConverter, which must first be given a buffer list with
 * setIoData(). In the other, AudioConverterHelper takes a whole list and returns a converted one.
 * Packet counts and buffer byte sizes go in as capacity and come back as the amount produced, so
 * code that fills repeatedly has to reset both.
 */
#include "panel/audio/AudioConverter.h"
#include "panel/audio/AudioConverterHelper.h"
#include "panel/audio/CheckConverterStatus.h"
#include "platform/audio/PcmConverter.h"

#include <QTest>

#include <cmath>
#include <numbers>
#include <vector>

// Lets the format struct travel through addColumn() and QFETCH. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(AudioStreamBasicDescription)

namespace {

AudioStreamBasicDescription pcm(double rate, uint32_t channels, uint32_t bits, bool isFloat,
                                bool nonInterleaved)
{
    return makeLinearPCMFormat(rate, channels, bits, isFloat, nonInterleaved);
}

// Wraps the vector's memory without copying, so the vector must outlive the buffer and must not be
// resized while it is in use. The size is in bytes: 65536 int16_t samples give 131072.
template <typename T> AudioBuffer bufferOf(std::vector<T> &v, uint32_t channels = 1)
{
    return {channels, uint32_t(v.size() * sizeof(T)), v.data()};
}

/** Converts all of `input` with repeated fills of `chunk` frames; returns the output frames
    of an interleaved or single-channel float output. */
std::vector<float> convertAll(PcmConverter &converter, AudioConverter &source, uint32_t outChannels,
                              uint32_t chunk)
{
    std::vector<float> all;
    std::vector<float> block(size_t(chunk) * outChannels);
    for (;;) {
        AudioBufferList out;
        out.numberBuffers = 1;
        // Rebuilt on each pass because a fill lowers dataByteSize to what it wrote, which would
        // shrink the room offered to the next one.
        out.buffers[0] = bufferOf(block, outChannels);
        uint32_t packets = chunk;
        const OSStatus s = converter.fillComplexBuffer(source.MyAudioConverterCallback, &source,
                                                       &packets, &out, nullptr);
        // QtTest's checking macros return without a value, so they can't be used in a function
        // that returns a vector; qFatal stops the run instead.
        if (s != noErr)
            qFatal("fill failed: %d", int(s));
        // Just the frames produced are kept; the rest of the block may still hold samples from the
        // previous pass.
        all.insert(all.end(), block.begin(), block.begin() + size_t(packets) * outChannels);
        // A short block marks the end of input. If the output length is an exact multiple of the
        // chunk, one more pass returns 0 packets and ends the loop.
        if (packets < chunk)
            return all;
    }
}

/** Frequency from the positive-going zero crossings, interpolated, away from the edges. */
double measuredFrequency(const std::vector<float> &x, uint32_t stride, double rate)
{
    std::vector<double> crossings;
    const size_t frames = x.size() / stride;
    // The first and last tenth are skipped, where a resampler has no input on one side of its
    // window and the signal may be distorted. The stride picks out channel 0.
    for (size_t i = frames / 10; i + 1 < frames - frames / 10; ++i) {
        const double a = x[i * stride], b = x[(i + 1) * stride];
        // The crossing is placed by a straight line between the two samples: a = -0.1 and b = 0.3
        // at frame i give i + 0.25.
        if (a < 0 && b >= 0)
            crossings.push_back(double(i) + a / (a - b));
    }
    // One crossing spans no period. The 0 returned is far from the expected tones, so the caller's
    // check fails.
    if (crossings.size() < 2)
        return 0;
    // N crossings enclose N - 1 periods. At 48000 Hz, two crossings 48 frames apart give 1 / 48 *
    // 48000 = 1000 Hz.
    return double(crossings.size() - 1) / (crossings.back() - crossings.front()) * rate;
}

// Largest magnitude in channel 0, over the same middle stretch that the frequency measurement
// uses.
double peak(const std::vector<float> &x, uint32_t stride)
{
    double p = 0;
    const size_t frames = x.size() / stride;
    for (size_t i = frames / 10; i < frames - frames / 10; ++i)
        p = std::max(p, std::abs(double(x[i * stride])));
    return p;
}

// Interleaved tone, identical in each channel, with amplitude 0.5 to stay clear of full scale. Its
// phase is zero at frame 0, which the alignment check on the resampled output relies on.
std::vector<float> sine(uint32_t frames, uint32_t channels, double frequency, double rate)
{
    std::vector<float> x(size_t(frames) * channels);
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c)
            x[size_t(f) * channels + c] =
                float(0.5 * std::sin(2 * std::numbers::pi * frequency * f / rate));
    return x;
}

} // namespace

class AudioConverterTest : public QObject {
    Q_OBJECT

private slots:
    void int16ToFloatAndBackIsExact()
    {
        std::vector<int16_t> left(65536), right(65536);
        for (int i = 0; i < 65536; ++i) {
            // The left channel runs through all 16-bit values upwards and the right one downwards,
            // so a lost value or a channel swap shows up.
            left[i] = int16_t(i - 32768);
            right[i] = int16_t(32767 - i);
        }
        const std::vector<int16_t> original = left;
        AudioBufferList in;
        in.numberBuffers = 2;
        in.buffers[0] = bufferOf(left);
        in.buffers[1] = bufferOf(right);
        const auto i16 = pcm(48000, 2, 16, false, true);
        const auto f32 = pcm(48000, 2, 32, true, true);

        AudioConverterHelper helper;
        ConvertedBufferList wide = helper.conver(i16, f32, &in, false, 65536);
        QCOMPARE(wide.bufferList.numberBuffers, 2u);
        // The wider output has buffers of its own; the input is left as it was.
        QVERIFY(wide.bufferList.buffers[0].data != left.data());
        QCOMPARE(left, original);
        QCOMPARE(wide.bufferList.buffers[0].dataByteSize, 65536u * 4);
        const auto *f = static_cast<const float *>(wide.bufferList.buffers[0].data);
        // Samples are divided by 32768, so the lowest value maps to exactly -1 and the highest
        // stops just short of 1. These checks must come before the conversion back, which
        // overwrites the memory f points to.
        QCOMPARE(f[0], -1.0f);
        QCOMPARE(f[32768], 0.0f);
        QCOMPARE(f[65535], 32767.0f / 32768.0f);

        // Back to 16 bits: no wider, so in place over the float buffers.
        ConvertedBufferList narrow = helper.conver(f32, i16, &wide.bufferList, false, 65536);
        QCOMPARE(narrow.bufferList.buffers[0].data, wide.bufferList.buffers[0].data);
        // The byte size follows the new format, 131072 instead of 262144, although the memory is
        // the same.
        QCOMPARE(narrow.bufferList.buffers[1].dataByteSize, 65536u * 2);
        const auto *l = static_cast<const int16_t *>(narrow.bufferList.buffers[0].data);
        const auto *r = static_cast<const int16_t *>(narrow.bufferList.buffers[1].data);
        QCOMPARE(std::vector<int16_t>(l, l + 65536), left);
        QCOMPARE(std::vector<int16_t>(r, r + 65536), right);
    }

    void floatToIntegerClipsAndRounds()
    {
        // The inputs are two values beyond full scale, three that land halfway between integers
        // once multiplied by 32768, then NaN and infinity.
        std::vector<float> x{1.5f,
                             -1.5f,
                             0.5f / 32768,
                             1.5f / 32768,
                             -0.5f / 32768,
                             std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity()};
        AudioBufferList in;
        in.numberBuffers = 1;
        in.buffers[0] = bufferOf(x);
        AudioConverterHelper helper;
        ConvertedBufferList out = helper.conver(pcm(44100, 1, 32, true, true),
                                                pcm(44100, 1, 16, false, true), &in, false, 7);
        const auto *s = static_cast<const int16_t *>(out.bufferList.buffers[0].data);
        // Halves go to the even neighbour: 0.5 becomes 0, 1.5 becomes 2 and -0.5 becomes 0. Values
        // out of range, infinity included, stop at the limits, and NaN becomes 0.
        QCOMPARE(std::vector<int16_t>(s, s + 7),
                 (std::vector<int16_t>{32767, -32768, 0, 2, 0, 0, 32767}));
    }

    void interleaving_data()
    {
        QTest::addColumn<bool>("inNonInterleaved");
        QTest::addColumn<bool>("outNonInterleaved");
        QTest::addColumn<uint>("channels");
        // Twelve rows: three channel counts times four layout pairs. With one channel both layouts
        // are the same in memory, and three channels catches code that assumes stereo.
        for (uint ch : {1u, 2u, 3u})
            for (bool a : {false, true})
                for (bool b : {false, true})
                    QTest::addRow("%s->%s %uch", a ? "planar" : "interleaved",
                                  b ? "planar" : "interleaved", ch)
                        << a << b << ch;
    }

    void interleaving()
    {
        QFETCH(bool, inNonInterleaved);
        QFETCH(bool, outNonInterleaved);
        QFETCH(uint, channels);
        constexpr uint32_t frames = 100;
        // Gives each sample its own value as long as there are at most 10 channels, so a misplaced
        // one is recognised. The largest here is 99 * 10 + 2 = 992, well within 16 bits.
        auto value = [](uint32_t f, uint32_t c) { return int16_t(f * 10 + c); };

        // Planar data takes one vector per channel; interleaved data takes a single vector with
        // all channels frame by frame.
        std::vector<std::vector<int16_t>> in(inNonInterleaved ? channels : 1);
        for (auto &b : in)
            b.resize(inNonInterleaved ? frames : frames * channels);
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < channels; ++c) {
                if (inNonInterleaved)
                    in[c][f] = value(f, c);
                else
                    in[0][f * channels + c] = value(f, c);
            }
        AudioBufferList inList;
        inList.numberBuffers = uint32_t(in.size());
        for (size_t i = 0; i < in.size(); ++i)
            inList.buffers[i] = bufferOf(in[i], inNonInterleaved ? 1 : channels);

        const auto inFormat = pcm(48000, channels, 16, false, inNonInterleaved);
        const auto outFormat = pcm(48000, channels, 32, false, outNonInterleaved);
        std::vector<std::vector<int32_t>> out(outNonInterleaved ? channels : 1);
        AudioBufferList outList;
        outList.numberBuffers = uint32_t(out.size());
        for (size_t i = 0; i < out.size(); ++i) {
            out[i].resize(outNonInterleaved ? frames : frames * channels);
            outList.buffers[i] = bufferOf(out[i], outNonInterleaved ? 1 : channels);
        }

        // Starts as a non-success value, so the check below passes only if create() writes noErr.
        OSStatus status = -1;
        const auto converter = PcmConverter::create(inFormat, outFormat, &status);
        QCOMPARE(status, noErr);
        AudioConverter source(inFormat);
        source.setIoData(&inList);
        // Asks for 150 frames where the input has 100. Running short is not an error: the fill
        // returns noErr and lowers packets to 100.
        uint32_t packets = frames + 50;
        QCOMPARE(converter->fillComplexBuffer(source.MyAudioConverterCallback, &source, &packets,
                                              &outList, nullptr),
                 noErr);
        QCOMPARE(packets, frames);
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < channels; ++c) {
                const int32_t got = outNonInterleaved ? out[c][f] : out[0][f * channels + c];
                // Widening keeps full scale by moving the 16 bits to the top: frame 2 of channel 1
                // holds 21 and comes out as 21 * 65536 = 1376256.
                QCOMPARE(got, int32_t(value(f, c)) << 16);
            }
    }

    void sineKeepsItsFrequencyAcrossRates_data()
    {
        QTest::addColumn<double>("inRate");
        QTest::addColumn<double>("outRate");
        // One case raises the rate, one lowers it by a fractional ratio and one halves it exactly.
        QTest::newRow("44100->48000") << 44100.0 << 48000.0;
        QTest::newRow("48000->44100") << 48000.0 << 44100.0;
        QTest::newRow("96000->48000") << 96000.0 << 48000.0;
    }

    void sineKeepsItsFrequencyAcrossRates()
    {
        QFETCH(double, inRate);
        QFETCH(double, outRate);
        // With one second of input, the expected number of output frames is simply the output
        // rate.
        const uint32_t frames = uint32_t(inRate); // one second
        std::vector<float> x = sine(frames, 2, 1000, inRate);
        AudioBufferList in;
        in.numberBuffers = 1;
        in.buffers[0] = bufferOf(x, 2);
        const auto inFormat = pcm(inRate, 2, 32, true, false);
        OSStatus status = -1;
        const auto converter =
            PcmConverter::create(inFormat, pcm(outRate, 2, 32, true, false), &status);
        QVERIFY(converter);
        AudioConverter source(inFormat);
        source.setIoData(&in);

        // Small fills force the converter to carry its input and resampling position from one call
        // to the next. At 48000 Hz output, that is 93 full blocks and a last one of 384 frames.
        const std::vector<float> y = convertAll(*converter, source, 2, 512);
        // The length must be exact, so any delay inside the resampler may neither cost frames at
        // the end nor add some.
        QCOMPARE(y.size() / 2, size_t(outRate));
        QVERIFY2(std::abs(measuredFrequency(y, 2, outRate) - 1000.0) < 0.05,
                 QByteArray::number(measuredFrequency(y, 2, outRate)));
        QVERIFY(std::abs(peak(y, 2) - 0.5) < 0.005);
        // Both channels carry the same tone.
        for (size_t i = 0; i < y.size(); i += 2)
            QCOMPARE(y[i], y[i + 1]);
        // Frame 0 of the output lines up with frame 0 of the input.
        for (uint32_t f : {24u, 100u, 1000u})
            QVERIFY(std::abs(y[2 * f] - 0.5 * std::sin(2 * std::numbers::pi * 1000 * f / outRate)) <
                    0.01);
    }

    void helperInterlacedResamplesWithTheRatio()
    {
        std::vector<float> x = sine(3000, 2, 1000, 44100);
        AudioBufferList in;
        in.numberBuffers = 1;
        in.buffers[0] = bufferOf(x, 2);
        AudioConverterHelper helper;
        ConvertedBufferList out = helper.conver(pcm(44100, 2, 32, true, false),
                                                pcm(48000, 2, 32, true, false), &in, true, 3000);
        QCOMPARE(out.bufferList.numberBuffers, 1u);
        QCOMPARE(out.bufferList.buffers[0].numberChannels, 2u);
        // 3000 * 48000 / 44100 is 3265.3 and the fraction is dropped. A frame is two 4-byte
        // floats, hence the 8.
        QCOMPARE(out.bufferList.buffers[0].dataByteSize, 3265u * 8); // 3000 * 48000 / 44100
        const auto *y = static_cast<const float *>(out.bufferList.buffers[0].data);
        const std::vector<float> v(y, y + 3265 * 2);
        // The tolerance is ten times that of the one-second test, because this clip holds about 68
        // periods and the measurement uses some 54 of them.
        QVERIFY(std::abs(measuredFrequency(v, 2, 48000) - 1000.0) < 0.5);
    }

    void inputIsHandedOverOnceThenEnds()
    {
        std::vector<float> x(100, 0.25f);
        AudioBufferList in;
        in.numberBuffers = 1;
        in.buffers[0] = bufferOf(x);
        const auto format = pcm(48000, 1, 32, true, true);
        // Passing no status pointer is allowed when the caller looks at the returned converter
        // alone.
        const auto converter = PcmConverter::create(format, format, nullptr);
        AudioConverter source(format);
        source.setIoData(&in);

        // The converter asks for more than is there: it gets the 100 frames, once.
        std::vector<float> y(400, -1.0f);
        AudioBufferList out;
        out.numberBuffers = 1;
        out.buffers[0] = bufferOf(y);
        uint32_t packets = 400;
        QCOMPARE(converter->fillComplexBuffer(source.MyAudioConverterCallback, &source, &packets,
                                              &out, nullptr),
                 noErr);
        QCOMPARE(packets, 100u);
        // This is bytes, 100 frames of 4 each, down from the 1600 offered; it equals the requested
        // packet count by coincidence.
        QCOMPARE(out.buffers[0].dataByteSize, 400u);
        QCOMPARE(y[99], 0.25f);
        // The -1 fill serves as a marker: the sample after the last converted one must be
        // untouched.
        QCOMPARE(y[100], -1.0f);

        packets = 400;
        // The previous fill cut the buffer's byte size to 400, so the full capacity is set again.
        out.buffers[0] = bufferOf(y);
        QCOMPARE(converter->fillComplexBuffer(source.MyAudioConverterCallback, &source, &packets,
                                              &out, nullptr),
                 noErr);
        // Exhausted input is reported as noErr with 0 packets, not as an error and not by
        // replaying the old data.
        QCOMPARE(packets, 0u);

        // Handing over a new list converts again.
        source.setIoData(&in);
        // The same converter goes on working after it has reported the end. This request is below
        // the 100 frames available, so it is met in full.
        packets = 50;
        out.buffers[0] = bufferOf(y);
        QCOMPARE(converter->fillComplexBuffer(source.MyAudioConverterCallback, &source, &packets,
                                              &out, nullptr),
                 noErr);
        QCOMPARE(packets, 50u);
    }

    void missingInputFailsTheCallback()
    {
        const auto format = pcm(48000, 1, 32, true, true);
        const auto converter = PcmConverter::create(format, format, nullptr);
        AudioConverter source(format);
        QVERIFY(!source.ioData());
        std::vector<float> y(16);
        AudioBufferList out;
        out.numberBuffers = 1;
        out.buffers[0] = bufferOf(y);
        uint32_t packets = 16;
        // No list was ever set, and the fill reports that as an error. This keeps it distinct from
        // used-up input, which gives noErr with the same count of 0.
        QCOMPARE(converter->fillComplexBuffer(source.MyAudioConverterCallback, &source, &packets,
                                              &out, nullptr),
                 kAudio_ParamError);
        QCOMPARE(packets, 0u);
    }

    void unsupportedFormatsAreRefused_data()
    {
        QTest::addColumn<AudioStreamBasicDescription>("input");
        QTest::addColumn<AudioStreamBasicDescription>("output");
        // The variants copy this supported format and change one field each, so a refusal can be
        // traced to that field.
        const auto ok = pcm(48000, 2, 32, true, false);
        auto bigEndian = ok;
        bigEndian.mFormatFlags |= kAudioFormatFlagIsBigEndian;
        auto variable = ok;
        variable.mBytesPerPacket = 0;
        auto badRate = ok;
        // NaN makes every ordered comparison false, so a test such as rate <= 0 would not catch
        // it.
        badRate.mSampleRate = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("channel counts differ") << ok << pcm(48000, 1, 32, true, false);
        QTest::newRow("24-bit") << ok << pcm(48000, 2, 24, false, false);
        QTest::newRow("big endian") << bigEndian << ok;
        QTest::newRow("variable packets") << ok << variable;
        QTest::newRow("NaN rate") << badRate << ok;
        // Both formats are fine on their own; it is the 48 to 1 rate ratio that is refused.
        QTest::newRow("ratio beyond the resampler") << ok << pcm(1000, 2, 32, true, false);
    }

    void unsupportedFormatsAreRefused()
    {
        QFETCH(AudioStreamBasicDescription, input);
        QFETCH(AudioStreamBasicDescription, output);
        // Starts as success, so create() has to write the error code itself as well as return
        // null.
        OSStatus status = noErr;
        QVERIFY(!PcmConverter::create(input, output, &status));
        QCOMPARE(status, kAudioConverterErr_FormatNotSupported);

        // The helper reports the failure and hands back empty buffers.
        std::vector<float> x(64, 0.5f);
        AudioBufferList in;
        in.numberBuffers = 2;
        in.buffers[0] = bufferOf(x);
        in.buffers[1] = bufferOf(x);
        AudioConverterHelper helper;
        // The flag selects between the helper's output layouts, and a refused format has to leave
        // zero-sized buffers in both.
        for (bool interlaced : {false, true}) {
            ConvertedBufferList out = helper.conver(input, output, &in, interlaced, 32);
            for (uint32_t i = 0; i < out.bufferList.numberBuffers; ++i)
                QCOMPARE(out.bufferList.buffers[i].dataByteSize, 0u);
        }
        // A refused conversion must leave the caller's samples as they were, even though the
        // helper can convert in place in other cases.
        QCOMPARE(x, std::vector<float>(64, 0.5f));
    }

    void maximumOutputPacketSize()
    {
        const auto converter = PcmConverter::create(pcm(48000, 2, 16, false, false),
                                                    pcm(48000, 2, 32, true, false), nullptr);
        // The size goes in as the room available at value, in bytes.
        uint32_t size = 4, value = 0;
        QCOMPARE(
            converter->getProperty(kAudioConverterPropertyMaximumOutputPacketSize, &size, &value),
            noErr);
        // One output packet is one frame: 2 channels of 4 bytes. The input's 4-byte frame doesn't
        // matter.
        QCOMPARE(value, 8u);
        // Two bytes can't hold the 32-bit result, so the call must refuse rather than write past
        // them.
        size = 2;
        QCOMPARE(
            converter->getProperty(kAudioConverterPropertyMaximumOutputPacketSize, &size, &value),
            kAudioConverterErr_BadPropertySizeError);
        // Restored so that the unknown property is the one remaining reason to fail.
        size = 4;
        QCOMPARE(converter->getProperty(fourCharCode("abcd"), &size, &value),
                 kAudioConverterErr_PropertyNotSupported);
    }

    void statusMessages_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("line");
        // Success produces no text at all, so a caller can print the result unconditionally.
        QTest::newRow("success") << 0 << QString();
        QTest::newRow("decimal") << -50 << "Error: AudioConveterNew failed (-50)\n";
        // A code whose four bytes are all printable is shown as characters in quotes.
        QTest::newRow("four-character code") << int(kAudioConverterErr_FormatNotSupported)
                                             << "Error: AudioConveterNew failed ('fmt?')\n";
        // One unprintable byte switches the whole code to decimal: 0x666D7401 is 1718449153.
        QTest::newRow("one unprintable byte")
            << int(fourCharCode("fmt\x01")) << "Error: AudioConveterNew failed (1718449153)\n";
    }

    void statusMessages()
    {
        QFETCH(int, status);
        QFETCH(QString, line);
        // The "Error: " prefix, the code in brackets and the newline are added by the function;
        // the text passed in appears unchanged between them.
        QCOMPARE(QString::fromStdString(converterStatusMessage(status, "AudioConveterNew failed")),
                 line);
    }
};

// Supplies a main() without a GUI application, so the tests run without a display.
QTEST_GUILESS_MAIN(AudioConverterTest)
#include "AudioConverterTest.moc"
