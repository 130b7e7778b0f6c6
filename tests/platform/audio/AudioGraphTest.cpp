/*
 * Drives MatrixMixerUnit, VarispeedUnit and AudioEngine with small synthetic sources whose output
 * can be predicted sample by sample. Audio is pulled from the end: the engine's output node asks
 * the mixer, the mixer asks the nodes on its buses, and a varispeed asks its render callback. The
 * first tests call render() directly with hand-made buffers and advance the time stamps
 * themselves. The later ones attach engines to a SimulatedAudioSystem, let its clock do the
 * pulling, and look at the recorded device output or at how an engine reacts when its device is
 * removed.
 */
#include "platform/audio/AudioEngine.h"
#include "platform/audio/MatrixMixerUnit.h"
#include "platform/audio/SimulatedAudioSystem.h"
#include "platform/audio/VarispeedUnit.h"

#include <QTest>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

// A render node that outputs a constant per channel and counts its renders.
struct ConstantNode : AudioRenderNode {
    float left, right;
    int renders = 0;
    // This is only a claim: render() fills both channels regardless. A mixer that ignored the mask
    // would therefore let the values through into its sum, where the test sees them.
    uint32_t silent = 0; // what it claims to leave silent
    ConstantNode(float l, float r) : left(l), right(r) {}
    uint32_t outputChannelCount() const override { return 2; }
    uint32_t silentOutputChannels() const override { return silent; }
    OSStatus prepare(uint32_t, double) override { return noErr; }
    OSStatus render(const AudioTimeStamp &, uint32_t frames, AudioBufferList &data) override
    {
        ++renders;
        std::fill_n(data.channel(0), frames, left);
        std::fill_n(data.channel(1), frames, right);
        return noErr;
    }
};

// An input callback whose samples are their input sample time; records what it was asked.
struct RampSource {
    // A negative value means nothing has been pulled yet, so the first request may start at any
    // time.
    double nextTime = -1;
    int64_t pulled = 0;
    bool contiguous = true;
    static OSStatus render(void *refCon, uint32_t *, const AudioTimeStamp *ts, uint32_t,
                           uint32_t frames, AudioBufferList *data)
    {
        auto *self = static_cast<RampSource *>(refCon);
        // Each pull has to begin exactly where the last one ended. A skipped or repeated input
        // frame clears the flag for good.
        if (self->nextTime >= 0 && ts->sampleTime != self->nextTime)
            self->contiguous = false;
        self->nextTime = ts->sampleTime + frames;
        self->pulled += frames;
        for (uint32_t f = 0; f < frames; ++f) {
            data->channel(0)[f] = float(ts->sampleTime + f);
            data->channel(1)[f] = 0.0f;
        }
        return noErr;
    }
};

// An input callback with a constant per channel; records the channels it was given frames for.
struct ConstantSource {
    uint32_t fetched = 0; // bit c: channel c got a buffer with room
    static OSStatus render(void *refCon, uint32_t *, const AudioTimeStamp *, uint32_t,
                           uint32_t frames, AudioBufferList *data)
    {
        auto *self = static_cast<ConstantSource *>(refCon);
        for (uint32_t c = 0; c < data->numberBuffers; ++c) {
            // A channel that is not wanted comes with a byte size of 0. It then gets no samples
            // and no bit in `fetched`, and the smaller of room and frames keeps the fill inside
            // the buffer.
            const uint32_t room = data->buffers[c].dataByteSize / sizeof(float);
            if (room)
                self->fetched |= 1u << c;
            std::fill_n(data->channel(c), std::min(room, frames), float(c + 1));
        }
        return noErr;
    }
};

// The list holds raw pointers into the two vectors, so it is valid only while this object lives,
// and a copy would still point at the buffers of the original. Each channel has its own buffer of
// 4-byte floats.
struct Buffers {
    std::vector<float> l, r;
    AudioBufferList list;
    explicit Buffers(uint32_t frames) : l(frames), r(frames)
    {
        list.numberBuffers = 2;
        list.buffers[0] = {1, frames * 4, l.data()};
        list.buffers[1] = {1, frames * 4, r.data()};
    }
};

} // namespace

class AudioGraphTest : public QObject {
    Q_OBJECT

private slots:
    void mixerParameterAddressing_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<int>("scope");
        QTest::addColumn<uint>("element");
        QTest::addColumn<int>("status");
        // In global scope a crosspoint element packs the input channel into the upper 16 bits and
        // the output channel into the lower ones, so (27 << 16) | 1 is the last of 28 by 2.
        // Parameter 1 counts buses instead of channels: 28 channels make 14 stereo buses, so bus
        // 13 is the last.
        const int g = int(AudioUnitScope::Global), in = int(AudioUnitScope::Input),
                  out = int(AudioUnitScope::Output);
        QTest::newRow("master") << 0 << g << 0xFFFFFFFFu << int(noErr);
        QTest::newRow("crosspoint 27 -> 1") << 0 << g << ((27u << 16) | 1u) << int(noErr);
        QTest::newRow("crosspoint input 28 is outside")
            << 0 << g << (28u << 16) << int(kAudioUnitErr_InvalidElement);
        QTest::newRow("crosspoint output 2 is outside")
            << 0 << g << 2u << int(kAudioUnitErr_InvalidElement);
        QTest::newRow("input channel 27") << 0 << in << 27u << int(noErr);
        QTest::newRow("input channel 28") << 0 << in << 28u << int(kAudioUnitErr_InvalidElement);
        QTest::newRow("output channel 1") << 0 << out << 1u << int(noErr);
        QTest::newRow("output channel 2") << 0 << out << 2u << int(kAudioUnitErr_InvalidElement);
        QTest::newRow("enable bus 13") << 1 << in << 13u << int(noErr);
        QTest::newRow("enable bus 14") << 1 << in << 14u << int(kAudioUnitErr_InvalidElement);
        QTest::newRow("enable in global scope") << 1 << g << 0u << int(kAudioUnitErr_InvalidScope);
        QTest::newRow("unknown parameter") << 7 << g << 0u << int(kAudioUnitErr_InvalidParameter);
    }

    void mixerParameterAddressing()
    {
        QFETCH(int, id);
        QFETCH(int, scope);
        QFETCH(uint, element);
        QFETCH(int, status);
        MatrixMixerUnit mixer;
        AudioUnitParameterTarget &target = mixer;
        QCOMPARE(int(target.setParameter(id, AudioUnitScope(scope), element, 0.5f)), status);
        // The marker shows that a refused read leaves the caller's variable alone. It is a value
        // that none of the successful cases returns.
        float v = -1;
        QCOMPARE(int(target.getParameter(id, AudioUnitScope(scope), element, v)), status);
        // The enable parameter is a switch: 0.5 is stored as on and reads back as 1. Volumes come
        // back as they were set.
        if (status == noErr)
            QCOMPARE(v, id == 1 ? 1.0f : 0.5f);
        else
            QCOMPARE(v, -1.0f);
        uint32_t ins = 0, outs = 0;
        QCOMPARE(mixer.getMatrixDimensions(ins, outs), noErr);
        QCOMPARE(ins * outs, 56u);
    }

    void mixerSumsThroughTheGainsAndSkipsSilentBuses()
    {
        // Bus n feeds input channels 2n and 2n + 1, so a has channels 0 and 1, b has 2 and 3, and
        // c has 4 and 5. The render counters show which buses the mixer pulled at all.
        MatrixMixerUnit mixer;
        auto a = std::make_shared<ConstantNode>(1.0f, 2.0f);
        auto b = std::make_shared<ConstantNode>(10.0f, 20.0f);
        auto c = std::make_shared<ConstantNode>(100.0f, 100.0f);
        QCOMPARE(mixer.setInput(0, a), noErr);
        QCOMPARE(mixer.setInput(1, b), noErr);
        QCOMPARE(mixer.setInput(2, c), noErr);
        QCOMPARE(mixer.prepare(256, 48000), noErr);
        Buffers out(256);
        AudioTimeStamp ts;
        QCOMPARE(mixer.render(ts, 256, out.list), noErr);
        QCOMPARE(out.l[0], 0.0f); // every volume starts at 0
        QCOMPARE(a->renders, 0);

        // Parameter 0 is the gain. A failed QCOMPARE in here returns from the lambda only, so the
        // test itself goes on to the next line.
        auto set = [&](AudioUnitScope s, uint32_t e, float v) {
            QCOMPARE(mixer.setParameter(0, s, e, v), noErr);
        };
        set(AudioUnitScope::Global, kMatrixMixerMasterElement, 0.5f);
        set(AudioUnitScope::Output, 0, 1.0f);
        set(AudioUnitScope::Output, 1, 2.0f);
        // Only the channels of buses 0 and 1 are opened. Channels 4 and 5 stay at gain 0, which is
        // why c is not pulled later.
        for (uint32_t i = 0; i < 4; ++i)
            set(AudioUnitScope::Input, i, 1.0f);
        set(AudioUnitScope::Global, (0u << 16) | 0, 1.0f);  // bus 0 left -> out 0
        set(AudioUnitScope::Global, (1u << 16) | 1, 1.0f);  // bus 0 right -> out 1
        set(AudioUnitScope::Global, (3u << 16) | 0, 0.25f); // bus 1 right -> out 0
        QCOMPARE(mixer.setParameter(1, AudioUnitScope::Input, 1, 0.0f), noErr); // bus 1 off
        QCOMPARE(mixer.render(ts, 256, out.list), noErr);
        // A sample is multiplied by the input, crosspoint, output and master gains. Left: 1 * 1 *
        // 1 * 0.5 = 0.5. Right: 2 * 1 * 2 * 0.5 = 2. Bus 1 is off and adds nothing, although its
        // crosspoint is set.
        QCOMPARE(out.l[100], 0.5f);
        QCOMPARE(out.r[100], 2.0f);
        QCOMPARE(b->renders, 0);
        QCOMPARE(c->renders, 0); // no gain reaches an output
        QCOMPARE(mixer.setParameter(1, AudioUnitScope::Input, 1, 1.0f), noErr);
        QCOMPARE(mixer.render(ts, 256, out.list), noErr);
        // With bus 1 on again, its right channel adds 20 * 0.25 = 5 to the 1 from bus 0, and the
        // master halves the 6 to 3. The crosspoint gain set before survived the bus being off.
        QCOMPARE(out.l[100], 0.5f * (1.0f + 0.25f * 20.0f));
        QCOMPARE(b->renders, 1);
    }

    void silentChannelsAreLeftOutOfTheMix_data()
    {
        QTest::addColumn<uint>("declared");
        QTest::addColumn<uint>("reported");
        QTest::newRow("none") << 0u << 0u;
        QTest::newRow("right") << 0b10u << 0b10u;
        QTest::newRow("left") << 0b01u << 0b01u;
        // One channel is kept even if both are declared silent, so the mask a unit reports can be
        // smaller than the one it was given.
        QTest::newRow("both: the left one is still rendered") << 0b11u << 0b10u;
    }

    void silentChannelsAreLeftOutOfTheMix()
    {
        // The varispeed reports the silent channels it does not resample...
        QFETCH(uint, declared);
        QFETCH(uint, reported);
        VarispeedUnit unit;
        unit.setSilentChannels(declared);
        QCOMPARE(unit.prepare(256, 48000), noErr);
        QCOMPARE(unit.silentOutputChannels(), reported);
        // It fetches and resamples the others into their own outputs, and zeros the silent.
        ConstantSource source;
        unit.setRenderCallback({&ConstantSource::render, &source});
        // A rate slightly off unity means that output frames fall between input frames, so the
        // values checked below come out of real resampling.
        unit.setRate(1.0001f);
        Buffers played(256);
        // The marker proves that a silent right channel is actively written with zeros and not
        // just left untouched.
        std::fill_n(played.r.data(), 256, -1.0f);
        AudioTimeStamp ts;
        // Only the last of the four blocks is looked at, so the start of the stream does not
        // affect the check.
        for (int block = 0; block < 4; ++block, ts.sampleTime += 256)
            QCOMPARE(unit.render(ts, 256, played.list), noErr);
        // The fetched channels must be exactly those not reported silent: a mask of 0b10 leaves
        // 0b01.
        QCOMPARE(source.fetched, ~reported & 3u);
        for (uint32_t c = 0; c < 2; ++c) {
            const float expected = reported >> c & 1 ? 0.0f : float(c + 1);
            const float got = (c ? played.r : played.l)[200];
            QVERIFY2(std::abs(got - expected) < 1e-5f, qPrintable(QString::number(got)));
        }

        // ...and the mixer leaves what a node reports silent out of its sums.
        MatrixMixerUnit mixer;
        auto node = std::make_shared<ConstantNode>(1.0f, 2.0f);
        node->silent = reported;
        QCOMPARE(mixer.setInput(0, node), noErr);
        QCOMPARE(mixer.prepare(256, 48000), noErr);
        mixer.setParameter(0, AudioUnitScope::Global, kMatrixMixerMasterElement, 1.0f);
        mixer.setParameter(0, AudioUnitScope::Output, 0, 1.0f);
        // Both channels go to output 0 at unity gain, so the sum tells which were mixed: 3 for
        // none silent, 1 without the right and 2 without the left.
        for (uint32_t i = 0; i < 2; ++i) {
            mixer.setParameter(0, AudioUnitScope::Input, i, 1.0f);
            mixer.setParameter(0, AudioUnitScope::Global, (i << 16) | 0, 1.0f);
        }
        Buffers out(256);
        QCOMPARE(mixer.render(AudioTimeStamp(), 256, out.list), noErr);
        QCOMPARE(out.l[10], (reported & 1 ? 0.0f : 1.0f) + (reported & 2 ? 0.0f : 2.0f));
    }

    void varispeedFollowsItsRate_data()
    {
        QTest::addColumn<float>("rate");
        QTest::newRow("unity") << 1.0f;
        QTest::newRow("faster") << 1.002f;
        QTest::newRow("slower") << 0.998f;
        QTest::newRow("other device rate") << float(44100.0 / 48000.0);
    }

    void varispeedFollowsItsRate()
    {
        QFETCH(float, rate);
        VarispeedUnit unit;
        RampSource source;
        unit.setRenderCallback({&RampSource::render, &source});
        QCOMPARE(unit.prepare(256, 48000), noErr);
        unit.setRate(rate);
        Buffers out(256);
        AudioTimeStamp ts;
        ts.sampleTime = 1000;
        // The run is long so that input buffered ahead by the unit hardly counts. Over 102400
        // output frames the tolerance of 0.0005 allows about 51 input frames of difference.
        const int blocks = 400;
        for (int i = 0; i < blocks; ++i) {
            QCOMPARE(unit.render(ts, 256, out.list), noErr);
            ts.sampleTime += 256;
        }
        QVERIFY(source.contiguous);
        const double consumed = double(source.pulled) / (blocks * 256.0);
        QVERIFY2(std::abs(consumed - rate) < 0.0005, qPrintable(QString::number(consumed, 'f', 6)));
        // The input is its own time, so the output is a ramp rising by `rate` per frame.
        const double slope = (out.l[255] - out.l[0]) / 255.0;
        // The last block alone must have the right pitch. Across its 255 steps the tolerance comes
        // to about half an input frame.
        QVERIFY2(std::abs(slope - rate) < 0.002, qPrintable(QString::number(slope, 'f', 6)));
        QCOMPARE(out.r[128], 0.0f);
    }

    void toneThroughTheGraphReachesTheMappedDeviceChannel()
    {
        auto system = SimulatedAudioSystem::createWithStandardDevices();
        const AudioObjectID hw = system->deviceIDs().front();
        system->recordOutput(hw, 48000);

        struct Tone {
            static OSStatus render(void *, uint32_t *, const AudioTimeStamp *ts, uint32_t,
                                   uint32_t frames, AudioBufferList *data)
            {
                for (uint32_t f = 0; f < frames; ++f) {
                    // The phase comes from the sample time and not from a running counter, so
                    // consecutive blocks join without a jump.
                    const double t = (ts->sampleTime + f) / 48000.0;
                    data->channel(0)[f] = 0.5f * float(std::sin(2 * std::numbers::pi * 1000 * t));
                    data->channel(1)[f] = 0.0f;
                }
                return noErr;
            }
        };
        AudioEngine engine(system);
        auto mixer = std::make_shared<MatrixMixerUnit>();
        auto varispeed = std::make_shared<VarispeedUnit>();
        varispeed->setRenderCallback({&Tone::render, nullptr});
        QCOMPARE(mixer->setInput(3, varispeed), noErr);
        QCOMPARE(engine.outputNode().setCurrentDevice(hw), noErr);
        // The index is the device channel and the value the stream channel, with -1 for silence.
        // Device channel 1 plays the mixer's right output and the other three stay quiet. The map
        // needs an entry for each of the device's four outputs, so the single-entry map on the
        // next line is refused.
        QCOMPARE(engine.outputNode().setChannelMap({-1, 1, -1, -1}), noErr);
        QVERIFY(engine.outputNode().setChannelMap({1}) != noErr);
        engine.outputNode().setSource(mixer);
        mixer->setParameter(0, AudioUnitScope::Global, kMatrixMixerMasterElement, 1.0f);
        // Opening all 56 crosspoints carries the tone, which exists only in the left channel of
        // bus 3, to both mixer outputs. Its silent right channel adds nothing, so the level stays
        // at 0.5.
        for (uint32_t i = 0; i < 28; ++i)
            for (uint32_t j = 0; j < 2; ++j) {
                mixer->setParameter(0, AudioUnitScope::Input, i, 1.0f);
                mixer->setParameter(0, AudioUnitScope::Output, j, 1.0f);
                mixer->setParameter(0, AudioUnitScope::Global, (i << 16) | j, 1.0f);
            }
        QCOMPARE(engine.start(), noErr);
        QVERIFY(engine.isRunning());
        QTest::qWait(300);
        // The wait gives about 14400 frames at 48000 Hz. Reading only the latest 4800 keeps the
        // start of the stream out of the measurement.
        const int64_t t = system->sampleTime(hw) - 4800;
        std::vector<float> out1, out0;
        QVERIFY(system->recordedOutput(hw, 1, t, 4800, out1));
        QVERIFY(system->recordedOutput(hw, 0, t, 4800, out0));
        engine.stop();
        QVERIFY(!engine.isRunning());

        int crossings = 0;
        float peak = 0;
        for (size_t i = 1; i < out1.size(); ++i) {
            crossings += (out1[i - 1] < 0) != (out1[i] < 0);
            peak = std::max(peak, std::abs(out1[i]));
        }
        // A 1000 Hz tone has 100 periods in 0.1 s and crosses zero twice in each, which makes 200.
        // Two either way allow for where the window happens to begin and end.
        QVERIFY2(crossings >= 198 && crossings <= 202, qPrintable(QString::number(crossings)));
        QVERIFY2(peak > 0.45f && peak < 0.55f, qPrintable(QString::number(peak)));
        // A tone leaking into the unmapped channel would have positive half waves, so the maximum
        // is enough to reveal it.
        QCOMPARE(*std::max_element(out0.begin(), out0.end()), 0.0f);
    }

    void anEngineWhoseDeviceGoesAwayStopsRunning_data()
    {
        QTest::addColumn<bool>("capture");
        QTest::addColumn<bool>("playback");
        QTest::addColumn<bool>("removeVirtual"); // else the interface goes
        QTest::newRow("capture device gone") << true << false << false;
        QTest::newRow("playback device gone") << false << true << false;
        QTest::newRow("playback device of a duplex engine gone") << true << true << true;
    }

    void anEngineWhoseDeviceGoesAwayStopsRunning()
    {
        QFETCH(bool, capture);
        QFETCH(bool, playback);
        QFETCH(bool, removeVirtual);
        auto system = SimulatedAudioSystem::createWithStandardDevices();
        const AudioObjectID hw = system->deviceIDs().at(0);
        const AudioObjectID virt = system->deviceIDs().at(1);
        AudioEngine engine(system);
        AudioEngine bystander(system); // runs on the device that stays
        // The bystander must sit on the device that is not removed, to show that a removal stops
        // only the engines bound to that device.
        QCOMPARE(bystander.inputNode().setCurrentDevice(removeVirtual ? hw : virt), noErr);
        const auto bind = [&](AudioObjectID captureDevice, AudioObjectID playbackDevice) {
            if (capture)
                QCOMPARE(engine.inputNode().setCurrentDevice(captureDevice), noErr);
            if (playback) {
                QCOMPARE(engine.outputNode().setCurrentDevice(playbackDevice), noErr);
                engine.outputNode().setSource(std::make_shared<MatrixMixerUnit>());
            }
        };
        // In the duplex case the two directions run on different devices, capture on the interface
        // and playback on the virtual one. Losing just one of them has to stop the whole engine.
        bind(hw, removeVirtual ? virt : hw);
        QCOMPARE(engine.start(), noErr);
        QCOMPARE(bystander.start(), noErr);
        QVERIFY(engine.isRunning());

        system->removeDevice(removeVirtual ? virt : hw);
        // There is no wait in between, so the engine must already have stopped when removeDevice()
        // returns.
        QVERIFY(!engine.isRunning());
        QCOMPARE(engine.lastError(), kAudioHardwareBadDeviceError);
        QVERIFY(bystander.isRunning());
        QCOMPARE(bystander.lastError(), noErr);

        // Back again (a new device object): a start runs it afresh.
        const AudioObjectID again =
            system->addDevice(removeVirtual ? SimulatedAudioSystem::virtualDeviceConfig()
                                            : SimulatedAudioSystem::interfaceConfig());
        // The returned device has a new id, so the nodes have to be bound again before the start.
        // In the duplex case capture stays on the interface, which was there throughout.
        bind(removeVirtual ? hw : again, again);
        QCOMPARE(engine.start(), noErr);
        QVERIFY(engine.isRunning());
        // A successful start clears the error that the removal left behind.
        QCOMPARE(engine.lastError(), noErr);
        engine.stop();
        QVERIFY(!engine.isRunning());
        QCOMPARE(engine.lastError(), noErr); // a plain stop is no failure
    }
};

// No widgets are involved, so a core application is enough. It supplies the event loop that
// qWait() runs.
QTEST_GUILESS_MAIN(AudioGraphTest)
#include "AudioGraphTest.moc"
