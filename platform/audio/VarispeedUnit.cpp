#include "platform/audio/VarispeedUnit.h"

#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <cmath>

namespace {
// What VResampler can follow around the ratio it was set up with.
constexpr double kMinRelativeRatio = 0.95;
constexpr double kMaxRelativeRatio = 16.0;
} // namespace

VarispeedUnit::VarispeedUnit(uint32_t channels, uint32_t filterLength)
    : m_channels(std::clamp<uint32_t>(channels, 1, AudioBufferList::kMaxBuffers)),
      m_filterLength(filterLength), m_resampler(std::make_unique<VResampler>())
{
}

VarispeedUnit::~VarispeedUnit() = default;

OSStatus VarispeedUnit::prepare(uint32_t maxFrames, double sampleRate)
{
    m_sampleRate = sampleRate;
    float r = rate();
    if (!(r > 0.0f) || !std::isfinite(r))
        r = 1.0f;
    m_preparedRate = m_appliedRate = r;
    m_active.clear();
    for (uint32_t c = 0; c < m_channels; ++c)
        if (!(m_silentMask & (1u << c)))
            m_active.push_back(c);
    if (m_active.empty())
        m_active.push_back(0);
    const uint32_t active = uint32_t(m_active.size());
    if (m_resampler->setup(1.0 / r, active, m_filterLength) != 0)
        return kAudioUnitErr_InvalidPropertyValue;
    m_maxFrames = maxFrames;
    // The fastest rate the resampler follows, plus rounding.
    m_maxInput = uint32_t(std::ceil(maxFrames * r / kMinRelativeRatio)) + 2;
    m_pullBuffers.assign(size_t(m_channels) * m_maxInput, 0.0f);
    m_inInterleaved.assign(size_t(active) * m_maxInput, 0.0f);
    m_outInterleaved.assign(size_t(active) * maxFrames, 0.0f);
    m_pullList.numberBuffers = m_channels;
    for (uint32_t c = 0; c < m_channels; ++c)
        m_pullList.buffers[c] = {1, 0, m_pullBuffers.data() + size_t(c) * m_maxInput};

    prime();
    return noErr;
}

void VarispeedUnit::prime()
{
    m_resampler->reset();
    // Prime the history so the first output frame lines up with the first input frame.
    m_resampler->inp_count = m_resampler->inpsize() / 2 - 1;
    m_resampler->inp_data = nullptr;
    m_resampler->out_count = 1u << 30;
    m_resampler->out_data = nullptr;
    m_resampler->process();
    m_resampler->inp_count = 0;
    m_resampler->out_count = 0;
    m_started = false;
}

void VarispeedUnit::restart()
{
    if (!m_maxFrames)
        return;
    prime();
    // Apply the rate again at the next render, whatever the reset did to the ratio.
    m_appliedRate = 0.0f;
}

void VarispeedUnit::applyRate()
{
    float r = rate();
    if (r == m_appliedRate || !std::isfinite(r) || !(r > 0.0f))
        return;
    m_appliedRate = r;
    double rel = double(m_preparedRate) / r;
    rel = std::clamp(rel, kMinRelativeRatio, kMaxRelativeRatio);
    m_resampler->set_rratio(rel);
}

bool VarispeedUnit::pull(const AudioTimeStamp &outTs, uint32_t produced, uint32_t frames)
{
    for (uint32_t c = 0; c < m_channels; ++c)
        m_pullList.buffers[c].dataByteSize = frames * sizeof(float);
    bool ok = false;
    if (m_callback.inputProc) {
        AudioTimeStamp t = outTs;
        t.sampleTime = m_inputSampleTime;
        if (outTs.hostTime && m_sampleRate > 0)
            t.hostTime = outTs.hostTime + uint64_t(double(produced) * 1e9 / m_sampleRate);
        uint32_t flags = 0;
        ok = m_callback.inputProc(m_callback.inputProcRefCon, &flags, &t, 0, frames, &m_pullList) ==
             noErr;
    }
    m_inputSampleTime += frames;
    float *dst = m_inInterleaved.data();
    const size_t active = m_active.size();
    if (!ok) {
        std::fill(dst, dst + size_t(frames) * active, 0.0f);
        return false;
    }
    for (size_t k = 0; k < active; ++k) {
        const float *src = m_pullBuffers.data() + size_t(m_active[k]) * m_maxInput;
        for (uint32_t f = 0; f < frames; ++f)
            dst[size_t(f) * active + k] = src[f];
    }
    return true;
}

OSStatus VarispeedUnit::render(const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data)
{
    if (frames > m_maxFrames || !m_maxFrames)
        return kAudioUnitErr_CannotDoInCurrentContext;
    if (!m_started) {
        m_started = true;
        m_inputSampleTime = ts.sampleTime;
    }
    applyRate();
    VResampler &r = *m_resampler;
    r.out_data = m_outInterleaved.data();
    r.out_count = frames;
    const double speed = double(m_preparedRate) / std::clamp(double(m_preparedRate) / m_appliedRate,
                                                             kMinRelativeRatio, kMaxRelativeRatio);
    while (r.out_count > 0) {
        if (r.inp_count == 0) {
            // Ask for about what the remaining output needs, so a block usually pulls once.
            uint32_t n = uint32_t(std::ceil(r.out_count * speed));
            n = std::clamp<uint32_t>(n, 1, m_maxInput);
            pull(ts, frames - r.out_count, n);
            r.inp_data = m_inInterleaved.data();
            r.inp_count = n;
        }
        r.process();
    }
    const size_t active = m_active.size();
    for (uint32_t c = 0; c < data.numberBuffers; ++c)
        if (data.buffers[c].data)
            std::fill_n(static_cast<float *>(data.buffers[c].data), frames, 0.0f);
    for (size_t k = 0; k < active; ++k) {
        const uint32_t c = m_active[k];
        float *dst = c < data.numberBuffers ? static_cast<float *>(data.buffers[c].data) : nullptr;
        if (!dst)
            continue;
        for (uint32_t f = 0; f < frames; ++f)
            dst[f] = m_outInterleaved[size_t(f) * active + k];
    }
    return noErr;
}
