/*
 * Converts linear PCM by pulling input through a callback and passing every sample through double,
 * with zita's VResampler in between when the rates differ. create() checks both formats and
 * allocates everything, so that a fill only moves data. Each fill loops over pulling, then copying
 * or resampling, and keeps unread input and filter state for the next one. A stream goes from
 * Streaming, through Flushing if it resamples, to Done, and the fill after that starts a new
 * stream.
 */
#include "platform/audio/PcmConverter.h"

#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace {

enum class SampleKind { Float32, Float64, Int16, Int32 };

/** Where the samples of one side of the conversion lie. */
struct Layout {
    SampleKind kind = SampleKind::Float32;
    uint32_t sampleBytes = 0;
    uint32_t channels = 0;
    bool nonInterleaved = false;
    uint32_t bytesPerFrame = 0; // of one buffer

    uint32_t buffers() const { return nonInterleaved ? channels : 1; }

    // Does no bounds check; callers stay within framesIn(). In interleaved stereo int16, frame 10
    // of channel 1 is at byte 10 x 4 + 2 = 42; non-interleaved, it is at byte 20 of buffer 1.
    std::byte *at(const AudioBufferList &list, uint32_t frame, uint32_t channel) const
    {
        if (nonInterleaved)
            return static_cast<std::byte *>(list.buffers[channel].data) +
                   size_t(frame) * sampleBytes;
        return static_cast<std::byte *>(list.buffers[0].data) + size_t(frame) * bytesPerFrame +
               size_t(channel) * sampleBytes;
    }

    /** Frames every buffer of `list` can hold; nothing when a buffer is missing. */
    std::optional<uint32_t> framesIn(const AudioBufferList &list) const
    {
        if (list.numberBuffers < buffers())
            return std::nullopt;
        uint32_t frames = UINT32_MAX;
        for (uint32_t i = 0; i < buffers(); ++i) {
            if (!list.buffers[i].data)
                return std::nullopt;
            // The shortest buffer decides, and a partial frame at its end is dropped: 10 bytes at
            // 4 per frame hold 2 frames.
            frames = std::min(frames, list.buffers[i].dataByteSize / bytesPerFrame);
        }
        return frames;
    }
};

std::optional<Layout> layoutOf(const AudioStreamBasicDescription &f)
{
    // The channel limit is the buffer limit because a non-interleaved format needs one buffer per
    // channel.
    if (f.mFormatID != kAudioFormatLinearPCM || f.mFramesPerPacket != 1 ||
        (f.mFormatFlags & kAudioFormatFlagIsBigEndian) || !std::isfinite(f.mSampleRate) ||
        !(f.mSampleRate > 0) || f.mChannelsPerFrame == 0 ||
        f.mChannelsPerFrame > AudioBufferList::kMaxBuffers)
        return std::nullopt;
    Layout l;
    if ((f.mFormatFlags & kAudioFormatFlagIsFloat) && f.mBitsPerChannel == 32)
        l.kind = SampleKind::Float32;
    else if ((f.mFormatFlags & kAudioFormatFlagIsFloat) && f.mBitsPerChannel == 64)
        l.kind = SampleKind::Float64;
    else if ((f.mFormatFlags & kAudioFormatFlagIsSignedInteger) && f.mBitsPerChannel == 16)
        l.kind = SampleKind::Int16;
    else if ((f.mFormatFlags & kAudioFormatFlagIsSignedInteger) && f.mBitsPerChannel == 32)
        l.kind = SampleKind::Int32;
    else
        return std::nullopt;
    l.sampleBytes = f.mBitsPerChannel / 8;
    l.channels = f.mChannelsPerFrame;
    l.nonInterleaved = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    l.bytesPerFrame = l.sampleBytes * (l.nonInterleaved ? 1 : l.channels);
    // at() steps by exactly these sizes, so a format with padding is refused. Interleaved stereo
    // int16 has to declare 4 bytes per frame, non-interleaved 2.
    if (f.mBytesPerFrame != l.bytesPerFrame || f.mBytesPerPacket != l.bytesPerFrame)
        return std::nullopt;
    return l;
}

template <typename T> T load(const std::byte *p)
{
    // Copied rather than dereferenced, as the bytes need not be aligned for T.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void save(std::byte *p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// Integers map to [-1, 1) by powers of two, so int16 -> float -> int16 is exact.
double readSample(SampleKind kind, const std::byte *p)
{
    switch (kind) {
    case SampleKind::Float32:
        return load<float>(p);
    case SampleKind::Float64:
        return load<double>(p);
    case SampleKind::Int16:
        return load<int16_t>(p) / 32768.0;
    case SampleKind::Int32:
        return load<int32_t>(p) / 2147483648.0;
    }
    return 0;
}

/** Rounds to nearest and clips to [lo, hi] before the cast; NaN becomes 0. */
template <typename T> T toInteger(double scaled)
{
    constexpr double lo = std::numeric_limits<T>::min();
    constexpr double hi = std::numeric_limits<T>::max();
    // Under the default rounding mode ties go to the even number, so 2.5 becomes 2.
    const double r = std::nearbyint(scaled);
    if (std::isnan(r))
        return 0;
    // Casting a value outside T's range is undefined, hence the clamp first. A full-scale 1.0
    // written as int16 scales to 32768 and is stored as 32767.
    return static_cast<T>(std::clamp(r, lo, hi));
}

void writeSample(SampleKind kind, std::byte *p, double v)
{
    switch (kind) {
    case SampleKind::Float32:
        // Finite values beyond the float range clip; infinities and NaN pass as they are.
        save<float>(
            p, static_cast<float>(std::isfinite(v) ? std::clamp<double>(v, -FLT_MAX, FLT_MAX) : v));
        return;
    case SampleKind::Float64:
        save<double>(p, v);
        return;
    case SampleKind::Int16:
        save<int16_t>(p, toInteger<int16_t>(v * 32768.0));
        return;
    case SampleKind::Int32:
        save<int32_t>(p, toInteger<int32_t>(v * 2147483648.0));
        return;
    }
}

// The most frames one resampler pass reads or writes; both staging buffers are sized by it.
constexpr uint32_t kChunkFrames = 1024;
constexpr unsigned kResamplerHalfLength = 48;

} // namespace

// All state of a conversion, kept between fills. Input that a fill could not use stays in the
// callback's own memory, described by `pending`, so that memory has to remain valid until the next
// pull.
struct PcmConverter::Impl {
    enum class Stage { Streaming, Flushing, Done };

    // Passed to the input callback as its converter argument.
    PcmConverter *owner = nullptr;
    Layout in;
    Layout out;
    uint32_t outputBytesPerPacket = 0;
    bool resampling = false;
    double ratio = 1.0; // output rate / input rate
    VResampler resampler;
    // Interleaved floats on both sides of the resampler, allocated only when the rates differ.
    std::vector<float> inStage;
    std::vector<float> outStage;

    Stage stage = Stage::Done;
    AudioBufferList pending{};
    // Frames of `pending` already used, followed by the frames still unread.
    uint32_t pendingPos = 0;
    uint32_t pendingFrames = 0;
    // Counted only when resampling. targetOut is set once the input ends and says where the
    // flushed tail has to stop.
    uint64_t totalIn = 0;
    uint64_t totalOut = 0;
    uint64_t targetOut = 0;

    void restart()
    {
        stage = Stage::Streaming;
        pendingFrames = 0;
        totalIn = totalOut = 0;
        if (!resampling)
            return;
        resampler.reset();
        // Half the filter length minus one of leading zeros puts output frame 0 on input frame 0.
        resampler.inp_count = resampler.inpsize() / 2 - 1;
        resampler.inp_data = nullptr;
        // process() reads input only while output is wanted, so a count of 1 gets the zeros read.
        // They do not fill the filter, so no frame comes out and the null output is never written.
        // An inpsize() of 96 takes 47 zeros.
        resampler.out_count = 1;
        resampler.out_data = nullptr;
        resampler.process();
    }

    // Asks the callback for more input once `pending` is used up. Leaving pendingFrames at 0 with
    // noErr is how it tells fill() that the input has ended.
    OSStatus pull(AudioConverterComplexInputDataProc proc, void *userData, uint32_t need)
    {
        AudioBufferList list;
        list.numberBuffers = in.buffers();
        for (uint32_t i = 0; i < list.numberBuffers; ++i)
            list.buffers[i].numberChannels = in.nonInterleaved ? 1 : in.channels;
        // Never asks for 0 packets, since a count of 0 coming back means the end of the stream.
        uint32_t count = std::max(need, 1u);
        AudioStreamPacketDescription *descriptions = nullptr;
        if (const OSStatus s = proc(owner, &count, &list, &descriptions, userData); s != noErr)
            return s;
        pendingPos = 0;
        pendingFrames = 0;
        if (count == 0)
            return noErr;
        const auto held = in.framesIn(list);
        if (!held)
            return kAudio_ParamError;
        pending = list;
        // A callback that reports 512 frames but hands over bytes for 480 yields 480.
        pendingFrames = std::min(count, *held);
        return noErr;
    }

    // The path for equal rates. What does not fit in `room` stays pending for the next fill.
    uint32_t copy(const AudioBufferList &dst, uint32_t at, uint32_t room)
    {
        // Each sample is read before it is written, so an output no wider than its input may
        // overwrite the input buffers in place.
        const uint32_t n = std::min(pendingFrames, room);
        for (uint32_t f = 0; f < n; ++f)
            for (uint32_t c = 0; c < in.channels; ++c)
                writeSample(out.kind, out.at(dst, at + f, c),
                            readSample(in.kind, in.at(pending, pendingPos + f, c)));
        pendingPos += n;
        pendingFrames -= n;
        return n;
    }

    void emit(const AudioBufferList &dst, uint32_t at, uint32_t frames)
    {
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < out.channels; ++c)
                writeSample(out.kind, out.at(dst, at + f, c), outStage[f * out.channels + c]);
        totalOut += frames;
    }

    // Runs one resampler pass and returns the frames made. That may be 0 while the filter is still
    // filling; fill() then goes round again with more input.
    uint32_t resample(const AudioBufferList &dst, uint32_t at, uint32_t room)
    {
        room = std::min(room, kChunkFrames);
        if (stage == Stage::Flushing) {
            // Stops the tail exactly at targetOut. The minimum is taken in 64 bits, before
            // narrowing.
            room = uint32_t(std::min<uint64_t>(room, targetOut - totalOut));
            resampler.inp_count = kChunkFrames;
            resampler.inp_data = nullptr; // zeros push the tail out
        } else {
            const uint32_t n = std::min(pendingFrames, kChunkFrames);
            for (uint32_t f = 0; f < n; ++f)
                for (uint32_t c = 0; c < in.channels; ++c)
                    inStage[f * in.channels + c] =
                        float(readSample(in.kind, in.at(pending, pendingPos + f, c)));
            resampler.inp_count = n;
            resampler.inp_data = inStage.data();
        }
        // process() counts inp_count down, so the offer is noted first. With 1024 offered and 24
        // left, 1000 were consumed, and the other 24 stay pending and are staged again next time.
        // The zeros of a flush are not counted as input.
        const uint32_t offered = resampler.inp_count;
        resampler.out_count = room;
        resampler.out_data = outStage.data();
        resampler.process();
        if (stage == Stage::Streaming) {
            const uint32_t consumed = offered - resampler.inp_count;
            pendingPos += consumed;
            pendingFrames -= consumed;
            totalIn += consumed;
        }
        const uint32_t made = room - resampler.out_count;
        emit(dst, at, made);
        return made;
    }

    OSStatus fill(AudioConverterComplexInputDataProc proc, void *userData, uint32_t *ioPackets,
                  AudioBufferList *dst)
    {
        const uint32_t asked = *ioPackets;
        *ioPackets = 0;
        const auto capacity = out.framesIn(*dst);
        if (!capacity)
            return kAudio_ParamError;
        // The smaller of the request and what the buffers hold, so neither is overrun.
        const uint32_t room = std::min(asked, *capacity);
        if (stage == Stage::Done)
            restart();

        OSStatus status = noErr;
        uint32_t produced = 0;
        while (produced < room) {
            if (stage == Stage::Streaming && pendingFrames == 0) {
                // Input for the frames still wanted, rounded up, plus one: 100 frames at a ratio
                // of 2 ask for 51.
                status = pull(proc, userData,
                              resampling ? uint32_t(std::ceil((room - produced) / ratio)) + 1
                                         : room - produced);
                // Frames made before the error are still reported below, and the stage stays
                // Streaming, so a later fill carries on.
                if (status != noErr)
                    break;
                if (pendingFrames == 0) {
                    if (!resampling) {
                        stage = Stage::Done;
                        break;
                    }
                    stage = Stage::Flushing;
                    // The length of the output is the input length times the ratio: 441 frames
                    // from 44100 to 48000 give 480. Taking at least totalOut keeps the subtraction
                    // in resample() from wrapping below zero.
                    targetOut = std::max<uint64_t>(totalOut, std::llround(double(totalIn) * ratio));
                }
            }
            // If the tail ends just as the room does, the loop exits before this test; the next
            // fill then comes straight here and returns 0 packets.
            if (stage == Stage::Flushing && totalOut == targetOut) {
                stage = Stage::Done;
                break;
            }
            produced += resampling ? resample(*dst, produced, room - produced)
                                   : copy(*dst, produced, room - produced);
        }
        for (uint32_t i = 0; i < out.buffers(); ++i)
            dst->buffers[i].dataByteSize = produced * out.bytesPerFrame;
        *ioPackets = produced;
        return status;
    }
};

PcmConverter::PcmConverter(std::unique_ptr<Impl> impl) : d(std::move(impl))
{
    // Set here because create() builds the Impl before the converter exists.
    d->owner = this;
}

// Defaulted in this file because unique_ptr needs the complete Impl to delete it.
PcmConverter::~PcmConverter() = default;

std::unique_ptr<PcmConverter> PcmConverter::create(const AudioStreamBasicDescription &input,
                                                   const AudioStreamBasicDescription &output,
                                                   OSStatus *status)
{
    auto fail = [status] {
        if (status)
            *status = kAudioConverterErr_FormatNotSupported;
        return nullptr;
    };
    const auto in = layoutOf(input);
    const auto out = layoutOf(output);
    // Channels are neither mixed nor dropped, so the counts have to match.
    if (!in || !out || in->channels != out->channels)
        return fail();
    auto impl = std::make_unique<Impl>();
    impl->in = *in;
    impl->out = *out;
    impl->outputBytesPerPacket = output.mBytesPerPacket;
    impl->resampling = input.mSampleRate != output.mSampleRate;
    if (impl->resampling) {
        impl->ratio = output.mSampleRate / input.mSampleRate;
        // A non-zero result means the resampler does not accept this ratio.
        if (impl->resampler.setup(impl->ratio, in->channels, kResamplerHalfLength) != 0)
            return fail();
        impl->inStage.resize(size_t(kChunkFrames) * in->channels);
        impl->outStage.resize(size_t(kChunkFrames) * in->channels);
    }
    if (status)
        *status = noErr;
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<PcmConverter>(new PcmConverter(std::move(impl)));
}

OSStatus PcmConverter::getProperty(uint32_t id, uint32_t *ioSize, void *outData) const
{
    if (id != kAudioConverterPropertyMaximumOutputPacketSize)
        return kAudioConverterErr_PropertyNotSupported;
    if (!ioSize || !outData || *ioSize < sizeof(uint32_t))
        return kAudioConverterErr_BadPropertySizeError;
    // The value is fixed in create(), so reading it needs no lock.
    std::memcpy(outData, &d->outputBytesPerPacket, sizeof(uint32_t));
    *ioSize = sizeof(uint32_t);
    return noErr;
}

OSStatus PcmConverter::fillComplexBuffer(AudioConverterComplexInputDataProc inputProc,
                                         void *userData, uint32_t *ioOutputDataPacketSize,
                                         AudioBufferList *outOutputData,
                                         AudioStreamPacketDescription *)
{
    if (!inputProc || !ioOutputDataPacketSize || !outOutputData)
        return kAudio_ParamError;
    return d->fill(inputProc, userData, ioOutputDataPacketSize, outOutputData);
}

void PcmConverter::reset()
{
    // The resampler itself is not touched here; Done makes the next fill call restart(), which
    // clears it.
    d->stage = Impl::Stage::Done;
    d->pendingFrames = 0;
}
