#include "platform/audio/VarispeedUnit.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {
// How far the rate may move from the rate at prepare(), either way.
constexpr double kMinRelativeRate = 1.0 / 16.0;
constexpr double kMaxRelativeRate = 1.0 / 0.95;
// What is kept whole of the input; above it the filter may roll off and fold back.
constexpr double kAudibleBand = 20000;
} // namespace

VarispeedUnit::VarispeedUnit(uint32_t channels, uint32_t filterLength)
    : m_channels(std::clamp<uint32_t>(channels, 1, AudioBufferList::kMaxBuffers)),
      m_filterLength(filterLength)
{
}

VarispeedUnit::~VarispeedUnit() = default;

OSStatus VarispeedUnit::prepare(uint32_t maxFrames, double sampleRate)
{
    float r = rate();
    if (!(r > 0.0f) || !std::isfinite(r))
        r = 1.0f;
    m_preparedRate = m_appliedRate = r;
    const uint32_t all = m_channels < 32 ? (1u << m_channels) - 1 : ~0u;
    m_silentOutputs = m_silentMask & all;
    if (m_silentOutputs == all)
        m_silentOutputs &= ~1u;
    m_activeCount = uint32_t(std::popcount(all & ~m_silentOutputs));
    m_maxFrames = maxFrames;
    // The filter is made for the rate rounded to 1/1024: sources prepared at rates a few ppm
    // apart share one table, whose rows then stay in the cache.
    const double designRate = std::max(1.0, std::round(double(r) * 1024)) / 1024;
    // Reading faster than the input's own rate needs the band narrowed to what survives it:
    // the filter is designed for the output's Nyquist frequency, `nyquist` of the input's.
    const double nyquist = std::min(1.0, 1.0 / designRate);
    uint32_t halfLength = m_filterLength;
    double cutoff = nyquist;
    if (!halfLength) {
        const double rate = sampleRate > 0 && std::isfinite(sampleRate) ? sampleRate : 48000;
        const VarispeedResampler::Filter f =
            VarispeedResampler::filterFor(kAudibleBand / (rate * designRate * nyquist / 2));
        // Longer in input frames by as much as the band is narrower; a rate near 1 keeps
        // the length the vectorised loops are made for.
        halfLength = uint32_t(std::ceil(f.halfLength / nyquist / 4 - 0.05)) * 4;
        cutoff = f.cutoff * nyquist;
    }
    m_resampler.setup(m_activeCount, halfLength, cutoff, maxFrames, double(r) * kMaxRelativeRate);
    m_silentInput.assign(std::max(m_resampler.maxInput(), maxFrames), 0.0f);
    m_pullList.numberBuffers = m_channels;
    m_started = false;
    return noErr;
}

void VarispeedUnit::restart()
{
    if (!m_maxFrames)
        return;
    m_resampler.reset();
    m_started = false;
}

double VarispeedUnit::step()
{
    const float r = rate();
    if (std::isfinite(r) && r > 0.0f)
        m_appliedRate = r;
    return std::clamp(double(m_appliedRate), double(m_preparedRate) * kMinRelativeRate,
                      double(m_preparedRate) * kMaxRelativeRate);
}

bool VarispeedUnit::pullInto(const AudioTimeStamp &outTs, uint32_t frames)
{
    bool ok = false;
    if (m_callback.inputProc) {
        AudioTimeStamp t = outTs;
        t.sampleTime = m_inputSampleTime;
        uint32_t flags = 0;
        ok = m_callback.inputProc(m_callback.inputProcRefCon, &flags, &t, 0, frames, &m_pullList) ==
             noErr;
    }
    m_inputSampleTime += frames;
    return ok;
}

void VarispeedUnit::pull(const AudioTimeStamp &outTs, uint32_t frames)
{
    uint32_t next = 0;
    for (uint32_t c = 0; c < m_channels; ++c) {
        // A silent channel gets a buffer of no frames: nothing is fetched for it.
        m_pullList.buffers[c] =
            m_silentOutputs >> c & 1
                ? AudioBuffer{1, 0, m_silentInput.data()}
                : AudioBuffer{1, uint32_t(frames * sizeof(float)), m_resampler.inputSlot(next++)};
    }
    if (!pullInto(outTs, frames))
        for (uint32_t k = 0; k < m_activeCount; ++k)
            std::fill_n(m_resampler.inputSlot(k), frames, 0.0f);
    m_resampler.commitInput(frames);
}

OSStatus VarispeedUnit::render(const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data)
{
    if (frames > m_maxFrames || !m_maxFrames)
        return kAudioUnitErr_CannotDoInCurrentContext;
    if (m_passThrough != m_passingThrough) {
        m_passingThrough = m_passThrough;
        restart();
    }
    if (!m_started) {
        m_started = true;
        m_inputSampleTime = ts.sampleTime;
    }
    if (m_passingThrough) {
        for (uint32_t c = 0; c < m_channels; ++c) {
            float *dst =
                c < data.numberBuffers ? static_cast<float *>(data.buffers[c].data) : nullptr;
            m_pullList.buffers[c] = {1, uint32_t(frames * sizeof(float)),
                                     dst ? dst : m_silentInput.data()};
        }
        if (!pullInto(ts, frames))
            clearAudioBufferList(data);
        return noErr;
    }
    const double s = step();
    if (const uint32_t needed = m_resampler.inputNeeded(frames, s))
        pull(ts, needed);

    float *out[AudioBufferList::kMaxBuffers];
    uint32_t k = 0;
    for (uint32_t c = 0; c < m_channels; ++c) {
        if (m_silentOutputs >> c & 1)
            continue;
        out[k] = c < data.numberBuffers ? static_cast<float *>(data.buffers[c].data) : nullptr;
        // A channel the caller has no buffer for is still rendered, to keep its history.
        if (!out[k])
            out[k] = m_silentInput.data();
        ++k;
    }
    m_resampler.process(frames, s, out);
    // The silent channels are zeros, as far as their buffers reach: a mixer that leaves them
    // out of its sums passes buffers of no frames for them.
    for (uint32_t c = 0; c < data.numberBuffers; ++c)
        if (data.buffers[c].data && (c >= m_channels || m_silentOutputs >> c & 1))
            std::fill_n(static_cast<float *>(data.buffers[c].data),
                        std::min<uint32_t>(frames, data.buffers[c].dataByteSize / sizeof(float)),
                        0.0f);
    return noErr;
}
