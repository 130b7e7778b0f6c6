/*
 * Runs Engine against a simulated audio system and checks what it captures. The tests cover the
 * level computed from a buffer list, the ring size chosen from the device's block size, the render
 * callbacks that may store a block, the route from a device channel into the two-channel ring, and
 * the idle engine that results when the device or channel is unusable. Constructing an Engine on a
 * usable device starts it at once, so tests that call the callback by hand or read the ring stop
 * it first. Tests that need a device build their own system, so no state passes between them.
 */
#include "panel/audio/Engine.h"
#include "platform/audio/SimulatedAudioSystem.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <vector>

namespace {

std::shared_ptr<CoreAudioDevice> addDevice(const std::shared_ptr<SimulatedAudioSystem> &system,
                                           SimulatedAudioSystem::DeviceConfig config)
{
    return std::make_shared<CoreAudioDevice>(system, system->addDevice(config));
}

// Sample storage plus a buffer list that points into it. The list holds raw pointers, so a copy of
// a Block would still point at the samples of its source; use it in place and leave data at its
// size.
struct Block {
    std::vector<std::vector<float>> data;
    AudioBufferList list;
    Block(int buffers, uint32_t frames, float value)
    {
        // The vectors need their final size before the loop below takes their data pointers,
        // because growing them later would leave the list dangling.
        data.assign(size_t(buffers), std::vector<float>(frames, 0.0f));
        list.numberBuffers = uint32_t(buffers);
        for (int i = 0; i < buffers; ++i)
            list.buffers[size_t(i)] = {1, frames * 4, data[size_t(i)].data()};
        // Only the first buffer gets the value and the others stay silent, so at least one buffer
        // is required.
        std::fill(data[0].begin(), data[0].end(), value);
    }
};

} // namespace

class EngineTest : public QObject {
    Q_OBJECT

private slots:
    void level_data()
    {
        QTest::addColumn<QList<float>>("samples");
        QTest::addColumn<double>("level");
        QTest::newRow("silence") << QList<float>(512, 0.0f) << 0.0;
        QTest::newRow("full scale 512 samples") << QList<float>(512, 1.0f) << 1.0;
        QTest::newRow("one half sample") << QList<float>{0.5f} << 0.5;
        // The expected level comes from the sum of squares and not from their mean: three samples
        // of 1.0 give sqrt(3) * 0.5 = 0.866, where a mean would give 1.0.
        QTest::newRow("sum 3 is halved") << QList<float>(3, 1.0f) << std::sqrt(3.0) * 0.5;
        QTest::newRow("sum 5 is quartered") << QList<float>(5, 1.0f) << std::sqrt(5.0) * 0.25;
        QTest::newRow("sum 20 is quartered and halved")
            << QList<float>(20, 1.0f) << std::sqrt(20.0) * 0.125;
        QTest::newRow("not a number gives 0")
            << QList<float>{std::numeric_limits<float>::quiet_NaN()} << 0.0;
    }

    void level()
    {
        QFETCH(QList<float>, samples);
        QFETCH(double, level);
        std::vector<float> data(samples.begin(), samples.end());
        // A silent second buffer of equal length adds nothing to the sum, so the expected levels
        // are those of the first buffer alone.
        std::vector<float> silent(data.size(), 0.0f);
        AudioBufferList list;
        list.numberBuffers = 3; // all buffers count; a null one is skipped
        list.buffers[0] = {1, uint32_t(data.size() * 4), data.data()};
        list.buffers[1] = {1, uint32_t(silent.size() * 4), silent.data()};
        list.buffers[2] = {1, 64, nullptr};
        QVERIFY(qAbs(Engine::level(&list).value() - level) < 1e-6);
        // Without a list there is no result at all, which differs from the 0.0 given for silence
        // or for a sample that is not a number.
        QVERIFY(!Engine::level(nullptr));
    }

    void ringCapacityFollowsTheOutputBufferFrameSize_data()
    {
        QTest::addColumn<uint>("frames");
        QTest::addColumn<qint64>("capacity");
        // The capacity is 512 blocks: 256 * 512 = 131072 frames.
        QTest::newRow("256") << 256u << 131072LL;
        QTest::newRow("512") << 512u << 262144LL;
        // Room to read behind blocks of 8192 frames should the server move to them.
        QTest::newRow("128") << 128u << 65536LL;
        // 32 * 512 would be only 16384 frames, so the lower limit of 65536 applies, which is eight
        // blocks of 8192.
        QTest::newRow("32") << 32u << 65536LL;
    }

    void ringCapacityFollowsTheOutputBufferFrameSize()
    {
        QFETCH(uint, frames);
        QFETCH(qint64, capacity);
        auto system = std::make_shared<SimulatedAudioSystem>();
        auto cfg = SimulatedAudioSystem::interfaceConfig();
        cfg.bufferFrames = frames;
        Engine engine(addDevice(system, cfg), 0);
        QCOMPARE(engine.buffer->capacity, capacity);
        // The ring has two channels even though this device delivers six.
        QCOMPARE(engine.buffer->channelCount, 2);
        QVERIFY(engine.engine->isRunning());
        engine.engine->stop();
    }

    void onlyPlainPostRenderIsStored()
    {
        auto system = std::make_shared<SimulatedAudioSystem>();
        Engine engine(addDevice(system, SimulatedAudioSystem::interfaceConfig()), 0);
        // Stopped first, so that no device cycle changes the stored time and level while the test
        // calls the callback itself.
        engine.engine->stop();
        const double before = engine.lastSampleTime.load();
        Block block(2, 512, 1.0f);
        AudioTimeStamp ts;
        ts.sampleTime = 1e9;
        for (uint32_t flags :
             {kAudioUnitRenderAction_PreRender,
              kAudioUnitRenderAction_PostRender | kAudioUnitRenderAction_OutputIsSilence,
              kAudioUnitRenderAction_PostRender | kAudioUnitRenderAction_PreRender}) {
            // A skipped block still reports noErr; only the unchanged time shows that nothing was
            // stored.
            QCOMPARE(engine.renderCallback(&engine, &flags, &ts, 1, 512, &block.list), noErr);
            QCOMPARE(engine.lastSampleTime.load(), before);
        }
        // Times that do not fit a 64-bit frame count store nothing.
        uint32_t post = kAudioUnitRenderAction_PostRender;
        // 1e19 is finite but above 2^63, about 9.22e18, so it has no signed 64-bit value either.
        for (double bad : {std::numeric_limits<double>::infinity(), std::nan(""), 1e19}) {
            AudioTimeStamp t;
            t.sampleTime = bad;
            QCOMPARE(engine.renderCallback(&engine, &post, &t, 1, 512, &block.list), noErr);
            QCOMPARE(engine.lastSampleTime.load(), before);
        }
        QCOMPARE(engine.renderCallback(&engine, &post, &ts, 1, 512, nullptr), noErr);
        QCOMPARE(engine.lastSampleTime.load(), before);

        // The same block and time stamp are stored once the flag is post-render alone, so the
        // skips above were due to the flags or the missing list.
        QCOMPARE(engine.renderCallback(&engine, &post, &ts, 1, 512, &block.list), noErr);
        QCOMPARE(engine.lastSampleTime.load(), 1e9);
        QCOMPARE(engine.volumeIntensity.load(), 1.0);
        // A block larger than the ring leaves level and time as they were.
        engine.volumeIntensity = 0.25;
        // One frame more than the ring can hold.
        std::vector<float> huge(size_t(engine.buffer->capacity) + 1, 1.0f);
        AudioBufferList big;
        big.numberBuffers = 1;
        big.buffers[0] = {1, uint32_t(huge.size() * 4), huge.data()};
        // A new time, and a level preset to 0.25, make a wrongly stored block visible in either
        // value.
        ts.sampleTime = 2e9;
        QCOMPARE(engine.renderCallback(&engine, &post, &ts, 1, uint32_t(huge.size()), &big), noErr);
        QCOMPARE(engine.lastSampleTime.load(), 1e9);
        QCOMPARE(engine.volumeIntensity.load(), 0.25);
    }

    void channelLandsInRingChannelModTwoAtTheDeviceSampleTimes_data()
    {
        QTest::addColumn<int>("channel");
        QTest::newRow("channel 3 of 6 -> ring channel 1") << 3;
        QTest::newRow("channel 4 of 6 -> ring channel 0") << 4;
    }

    void channelLandsInRingChannelModTwoAtTheDeviceSampleTimes()
    {
        QFETCH(int, channel);
        auto system = std::make_shared<SimulatedAudioSystem>();
        auto device = addDevice(system, SimulatedAudioSystem::interfaceConfig());
        const auto tone = SimulatedAudioSystem::sine(1000, 0.5f);
        system->setInputSignal(device->id(), uint32_t(channel), tone);
        // A second signal on device channel 0 would show up in the ring if the engine took any
        // channel but the one asked for.
        system->setInputSignal(device->id(), 0, SimulatedAudioSystem::ramp());
        Engine engine(device, channel);
        QCOMPARE(engine.engine->inputNode().channelMap().size(), size_t(6));
        // The map is indexed by destination: for channel 3, entry 3 % 2 = 1 holds 3.
        QCOMPARE(engine.engine->inputNode().channelMap()[size_t(channel % 2)], channel);
        QCOMPARE(engine.format.channelCount, 6u);
        // Waits until more than 4096 frames have gone by, so that a whole window lies behind the
        // newest block.
        QTRY_VERIFY(engine.lastSampleTime.load() > 4096);
        QVERIFY(engine.volumeIntensity.load() > 0.0);
        engine.engine->stop();
        QCOMPARE(engine.volumeIntensity.load(), 0.0); // a stopped stream shows no level

        // The stored time is the stamp of the newest block's first frame, so the window ends 256
        // frames after that stamp. The fetch covers t - 4096 up to but not including t.
        const auto t = int64_t(engine.lastSampleTime.load()) + 256;
        std::vector<float> a(4096), b(4096);
        AudioBufferList list;
        list.numberBuffers = 2;
        list.buffers[0] = {1, 4096 * 4, a.data()};
        list.buffers[1] = {1, 4096 * 4, b.data()};
        QCOMPARE(engine.buffer->fetch(&list, t - 4096, t), CircularBufferError::noError);
        const std::vector<float> &captured = channel % 2 ? b : a;
        const std::vector<float> &other = channel % 2 ? a : b;
        for (int64_t i = 0; i < 4096; ++i) {
            // The signal is a function of absolute device time, so sample i must equal the tone at
            // t - 4096 + i; a block written at the wrong ring position would not match.
            QCOMPARE(captured[size_t(i)], tone(t - 4096 + i, 48000));
            QCOMPARE(other[size_t(i)], 0.0f);
        }
    }

    void missingFrameSizeOrChannelGivesASilentEngine()
    {
        auto system = std::make_shared<SimulatedAudioSystem>();
        auto device = addDevice(system, SimulatedAudioSystem::interfaceConfig());
        // The device's channels are 0 to 5, so 6 is the first one out of range.
        Engine tooFew(device, 6);
        QVERIFY(!tooFew.engine->isRunning());
        Engine negative(device, -1);
        QVERIFY(!negative.engine->isRunning());
        system->removeDevice(device->id()); // every property read now fails
        Engine gone(device, 0);
        QVERIFY(!gone.engine->isRunning());
        // An engine without a readable block size still owns a ring, of one frame, so code that
        // reads buffer needs no null check here.
        QCOMPARE(gone.buffer->capacity, 1);
        // Leaves time for a cycle to run, had one of these engines been started; a time of -1
        // means no block was ever stored.
        QTest::qWait(50);
        QCOMPARE(tooFew.lastSampleTime.load(), -1.0);
        QCOMPARE(gone.lastSampleTime.load(), -1.0);
        QCOMPARE(tooFew.volumeIntensity.load(), 0.0);
    }
};

// The test needs no window system. The .moc include below is needed because the Q_OBJECT class is
// defined in a source file.
QTEST_GUILESS_MAIN(EngineTest)
#include "EngineTest.moc"
