/*
 * Captures one input channel of a device into a ring buffer and meters its level. The constructor
 * sizes the ring, selects the device, maps the channel, registers the render callback and starts
 * the engine; if a step before the mapping fails it returns early, with a ring but no callback. On
 * each post-render call renderNotify stores the block first and only then updates the level, the
 * time stamps and the clock, so these describe blocks that reached the ring.
 */
#include "panel/audio/Engine.h"

#include "panel/audio/AudioStatus.h"
#include "platform/foundation/Console.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

Engine::Engine(std::shared_ptr<CoreAudioDevice> dev, int channel) : device(std::move(dev))
{
    engine = std::make_unique<AudioEngine>(device ? device->system() : nullptr);
    engine->setLevelMeter(&volumeIntensity);

    // 0 stands for "not reported".
    const uint32_t frameSize =
        device ? device->bufferFrameSize(AudioDeviceScope::Output).value_or(0) : 0;
    const uint32_t inputs = device ? device->channelCount(AudioDeviceScope::Input).value_or(0) : 0;
    const QString name = device ? device->uid().value_or(QString::number(device->id())) : "none";
    // A null device ends here too, because its frame size reads as 0; further down device can be
    // dereferenced.
    if (frameSize == 0) {
        console::print(QStringLiteral("Engine: device %1 reports no buffer frame size; input "
                                      "channel %2 stays silent")
                           .arg(name)
                           .arg(channel));
        // A one-frame ring keeps buffer non-null; with nothing ever stored, a fetch returns zeros.
        buffer = std::make_unique<CircularBuffer<float>>(2, 1);
        return;
    }
    // 512 times the device's buffer: 512 frames give 262144, a power of two, which lets the ring
    // wrap with a mask.
    buffer = std::make_unique<CircularBuffer<float>>(
        2, std::max(int64_t(frameSize) << 9, kMinimumRingFrames));
    if (channel < 0 || uint32_t(channel) >= inputs) {
        console::print(QStringLiteral("Engine: device %1 has %2 input channels, no channel %3; "
                                      "it stays silent")
                           .arg(name)
                           .arg(inputs)
                           .arg(channel));
        return;
    }

    AudioInputNode &input = engine->inputNode();
    if (!K7_CHECK_AUDIO_STATUS(input.setCurrentDevice(device->id())))
        return;
    format = input.inputFormat();

    AudioChannelMap map(inputs, -1);
    // The index is the destination and the value the source, with -1 for silence. Channel 5 of 8
    // sets map[1] = 5, channel 4 sets map[0] = 4, so the signal lands in one of the ring's two
    // channels.
    map[size_t(channel % 2)] = channel;
    input.setChannelMap(map);
    // Registered before the start so that the first block is not missed.
    K7_CHECK_AUDIO_STATUS(input.addRenderNotify(renderCallback, this));
    K7_CHECK_AUDIO_STATUS(engine->start());
}

Engine::~Engine()
{
    // Must come before the members are destroyed, since the callback reaches the ring and counters
    // through this.
    engine->stop();
    console::print(QStringLiteral("11111111111"));
}

OSStatus Engine::renderNotify(void *refCon, uint32_t *ioActionFlags,
                              const AudioTimeStamp *inTimeStamp, uint32_t, uint32_t inNumberFrames,
                              AudioBufferList *ioData)
{
    // An equality, not a bit test: a call with any further flag set is skipped, as is the
    // pre-render call.
    if (!ioActionFlags || *ioActionFlags != kAudioUnitRenderAction_PostRender)
        return noErr;
    auto *self = static_cast<Engine *>(refCon);
    if (!self || !inTimeStamp || !ioData)
        return noErr;
    const double t = inTimeStamp->sampleTime;
    // Only times that fit a signed 64-bit frame count, with room for the block's end.
    constexpr double kLimit = 9223372036854775808.0; // 2^63
    // Converting NaN or an out-of-range double to int64_t is undefined. Negative times pass here,
    // but store refuses a non-empty block that starts below 0.
    if (!std::isfinite(t) || t < -kLimit || t >= kLimit)
        return noErr;
    const auto start = int64_t(t);
    // Written as a subtraction because start + inNumberFrames could itself overflow.
    if (start > std::numeric_limits<int64_t>::max() - int64_t(inNumberFrames))
        return noErr;
    // Compared before store moves the bounds. With times held up to 1024, a block at 1536 adds 512
    // gap frames, one at 512 counts a step back, and one at 1024 neither. An empty range is
    // skipped, so the first block is no gap.
    if (int64_t heldStart = 0, heldEnd = 0;
        self->buffer->getTimeBounds(heldStart, heldEnd) && heldEnd > heldStart) {
        if (start > heldEnd)
            self->gapFrames.fetch_add(uint64_t(start - heldEnd), std::memory_order_relaxed);
        else if (start < heldEnd)
            self->stepsBack.fetch_add(1, std::memory_order_relaxed);
    }
    if (self->buffer->store(ioData, start, start + int64_t(inNumberFrames)) !=
        CircularBufferError::noError) {
        self->blocksNotStored.fetch_add(1, std::memory_order_relaxed);
        return noErr;
    }
    self->updateLevel(ioData);
    // Released after the store, so a thread that acquires this time also sees the block's samples.
    self->lastSampleTime.store(t, std::memory_order_release);
    self->lastStamp.publish(t, inTimeStamp->hostTime, inNumberFrames);
    self->clockID.store(inTimeStamp->clockID, std::memory_order_relaxed);
    if (inTimeStamp->flags & kAudioTimeStampTimelineResumed)
        self->timelineResumes.fetch_add(1, std::memory_order_release);
    return noErr;
}

// Takes the root of the summed squares of all buffers, not divided by the sample count, and folds
// it into [0, 1]. Only a null list gives nullopt; a list without data gives 0.
std::optional<double> Engine::level(const AudioBufferList *list)
{
    if (!list)
        return std::nullopt;
    // Eight running sums side by side in two vectors, where a single float sum would be one
    // addition after the other. Spelled as vectors: left to the compiler, the array of eight
    // came out as shuffles and scalar additions, and every capture block and mixer output
    // pays for it.
    using Float4 = float __attribute__((vector_size(16)));
    Float4 sums[2] = {};
    float tail = 0.0f;
    const uint32_t buffers = std::min(list->numberBuffers, AudioBufferList::kMaxBuffers);
    for (uint32_t i = 0; i < buffers; ++i) {
        const AudioBuffer &b = list->buffers[i];
        if (!b.data || b.dataByteSize < 4)
            continue;
        const auto *samples = static_cast<const float *>(b.data);
        const uint32_t n = b.dataByteSize / 4;
        uint32_t k = 0;
        // Of 19 samples, 16 go through the vectors and 3 through the tail.
        for (; k + 8 <= n; k += 8) {
            Float4 low, high;
            // memcpy loads without requiring 16-byte alignment of the samples.
            std::memcpy(&low, samples + k, sizeof low);
            std::memcpy(&high, samples + k + 4, sizeof high);
            sums[0] += low * low;
            sums[1] += high * high;
        }
        for (; k < n; ++k)
            tail += samples[k] * samples[k];
    }
    const float sum = ((sums[0][0] + sums[1][0]) + (sums[0][1] + sums[1][1])) +
                      ((sums[0][2] + sums[1][2]) + (sums[0][3] + sums[1][3])) + tail;
    float v = std::sqrt(sum);
    // Large values are folded down: 1.5 becomes 0.75, 3 becomes 0.75, and 10 becomes 2.5, then
    // 1.25, which the clamp below cuts to 1.
    if (v > 2.0f)
        v *= 0.25f;
    if (v > 1.0f)
        v *= 0.5f;
    // NaN fails the comparison and becomes 0.
    v = v >= 0.0f ? std::min(v, 1.0f) : 0.0f;
    return double(v);
}

void Engine::updateLevel(const AudioBufferList *list)
{
    // A null list leaves the previous level standing.
    if (const auto v = level(list))
        volumeIntensity.store(*v, std::memory_order_relaxed);
}
