/*
 * Mixes blocks pulled from a set of input nodes into one output buffer list, each input channel
 * weighted by the product of its gains. Control calls only store gains and enable flags in relaxed
 * atomics, and render() loads each of them once per block. Nodes are connected first, then
 * prepare() sizes the one bus buffer that all buses take turns in, then render() runs. Within a
 * block the output is cleared, each audible bus is pulled and added on top, and notifications run
 * before and after.
 */
#include "platform/audio/MatrixMixerUnit.h"

#include <algorithm>

namespace {

/** out += g x in. Every routed channel of every source passes here once per output, so
    processors with AVX2 get a version of their own; without FMA contraction, both give the
    same sums. Chosen by hand rather than with target_clones: its load-time resolver runs
    before the sanitizers' runtime and crashes their builds. */
void addScaled(float *__restrict out, const float *__restrict in, float g, uint32_t frames)
{
    for (uint32_t f = 0; f < frames; ++f)
        out[f] += g * in[f];
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void
addScaledAvx2(float *__restrict out, const float *__restrict in, float g, uint32_t frames)
{
    // The same loop as in addScaled(); only the target attribute differs. A processor without AVX2
    // would fault on it, so it is reached only through pickAddScaled().
    for (uint32_t f = 0; f < frames; ++f)
        out[f] += g * in[f];
}
#endif

using AddScaled = void (*)(float *__restrict, const float *__restrict, float, uint32_t);

AddScaled pickAddScaled()
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx2"))
        return &addScaledAvx2;
#endif
    return &addScaled;
}

} // namespace

// Input channels are numbered across buses: i = bus x m_perBus + channel. The defaults (14 buses,
// 2 channels, 2 outputs) give 28 input gains, 56 crosspoints and a 2 x 2 table of block gains. The
// arrays are sized from the clamped members, which must therefore stay declared before them.
MatrixMixerUnit::MatrixMixerUnit(uint32_t inputBuses, uint32_t channelsPerBus,
                                 uint32_t outputChannels)
    : m_buses(inputBuses), m_perBus(std::clamp<uint32_t>(channelsPerBus, 1, 16)),
      m_outputs(std::clamp<uint32_t>(outputChannels, 1, AudioBufferList::kMaxBuffers)),
      m_inputNodes(inputBuses),
      m_inputGain(std::make_unique<std::atomic<float>[]>(size_t(inputBuses) * m_perBus)),
      m_outputGain(std::make_unique<std::atomic<float>[]>(m_outputs)),
      m_crosspoint(
          std::make_unique<std::atomic<float>[]>(size_t(inputBuses) * m_perBus * m_outputs)),
      m_enabled(std::make_unique<std::atomic<bool>[]>(inputBuses)),
      m_pulled(std::make_unique<bool[]>(inputBuses)), m_addScaled(pickAddScaled()),
      m_gains(size_t(m_perBus) * m_outputs)
{
    // make_unique zeroes its arrays, which suits the gains but would leave every bus off.
    for (uint32_t b = 0; b < m_buses; ++b)
        m_enabled[b].store(true, std::memory_order_relaxed);
}

MatrixMixerUnit::~MatrixMixerUnit() = default;

OSStatus MatrixMixerUnit::setInput(uint32_t bus, std::shared_ptr<AudioRenderNode> node)
{
    if (bus >= m_buses)
        return kAudioUnitErr_InvalidElement;
    // render() hands the node exactly m_perBus buffers without checking again, so a mismatch is
    // refused here. A null node skips the test and disconnects the bus.
    if (node && node->outputChannelCount() != m_perBus)
        return kAudioUnitErr_InvalidPropertyValue;
    m_inputNodes[bus] = std::move(node);
    return noErr;
}

std::shared_ptr<AudioRenderNode> MatrixMixerUnit::input(uint32_t bus) const
{
    return bus < m_buses ? m_inputNodes[bus] : nullptr;
}

OSStatus MatrixMixerUnit::getMatrixDimensions(uint32_t &inputChannels,
                                              uint32_t &outputChannels) const
{
    inputChannels = m_buses * m_perBus;
    outputChannels = m_outputs;
    return noErr;
}

OSStatus MatrixMixerUnit::addRenderNotify(AURenderCallback proc, void *refCon)
{
    return m_notify.add(proc, refCon);
}

OSStatus MatrixMixerUnit::removeRenderNotify(AURenderCallback proc, void *refCon)
{
    return m_notify.remove(proc, refCon);
}

// Finds the gain that a scope and element address, or nullptr when they are out of range, so
// setParameter() and getParameter() share the same bounds.
std::atomic<float> *MatrixMixerUnit::volume(AudioUnitScope scope, uint32_t element) const
{
    const uint32_t inputs = m_buses * m_perBus;
    switch (scope) {
    case AudioUnitScope::Global: {
        // Tested first, since the bits of this element would otherwise be split into a crosspoint.
        if (element == kMatrixMixerMasterElement)
            return &m_master;
        // Element 0x00030001 is input 3 to output 1; with 2 outputs that is index 3 x 2 + 1 = 7.
        const uint32_t i = element >> 16, j = element & 0xFFFF;
        return i < inputs && j < m_outputs ? &m_crosspoint[size_t(i) * m_outputs + j] : nullptr;
    }
    case AudioUnitScope::Input:
        return element < inputs ? &m_inputGain[element] : nullptr;
    case AudioUnitScope::Output:
        return element < m_outputs ? &m_outputGain[element] : nullptr;
    }
    return nullptr;
}

OSStatus MatrixMixerUnit::setParameter(uint32_t id, AudioUnitScope scope, uint32_t element,
                                       float value, uint32_t)
{
    if (id == kMatrixMixerParam_Enable) {
        if (scope != AudioUnitScope::Input)
            return kAudioUnitErr_InvalidScope;
        // Enable counts buses, while an input volume counts channels across all buses.
        if (element >= m_buses)
            return kAudioUnitErr_InvalidElement;
        m_enabled[element].store(value != 0.0f, std::memory_order_relaxed);
        return noErr;
    }
    if (id != kMatrixMixerParam_Volume)
        return kAudioUnitErr_InvalidParameter;
    std::atomic<float> *v = volume(scope, element);
    if (!v)
        return kAudioUnitErr_InvalidElement;
    // Stored as given: a negative gain inverts the signal and one above 1 amplifies it.
    v->store(value, std::memory_order_relaxed);
    return noErr;
}

OSStatus MatrixMixerUnit::getParameter(uint32_t id, AudioUnitScope scope, uint32_t element,
                                       float &value) const
{
    if (id == kMatrixMixerParam_Enable) {
        if (scope != AudioUnitScope::Input)
            return kAudioUnitErr_InvalidScope;
        if (element >= m_buses)
            return kAudioUnitErr_InvalidElement;
        value = m_enabled[element].load(std::memory_order_relaxed) ? 1.0f : 0.0f;
        return noErr;
    }
    if (id != kMatrixMixerParam_Volume)
        return kAudioUnitErr_InvalidParameter;
    std::atomic<float> *v = volume(scope, element);
    if (!v)
        return kAudioUnitErr_InvalidElement;
    value = v->load(std::memory_order_relaxed);
    return noErr;
}

OSStatus MatrixMixerUnit::prepare(uint32_t maxFrames, double sampleRate)
{
    m_maxFrames = maxFrames;
    // Channels lie m_maxFrames apart whatever the size of the block, so render() never has to
    // allocate.
    m_busBuffer.assign(size_t(m_perBus) * maxFrames, 0.0f);
    for (const auto &node : m_inputNodes)
        if (node)
            if (const OSStatus s = node->prepare(maxFrames, sampleRate); s != noErr)
                return s;
    return noErr;
}

OSStatus MatrixMixerUnit::render(const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data)
{
    // Before prepare() the limit is 0, so any block with frames in it is refused.
    if (frames > m_maxFrames)
        return kAudioUnitErr_CannotDoInCurrentContext;
    m_notify.call(kAudioUnitRenderAction_PreRender, ts, 0, frames, &data);
    // The mix adds to the output, so it has to start from silence. Coming after the pre-render
    // notification, the clear also covers what such a callback wrote.
    clearAudioBufferList(data);

    const float master = m_master.load(std::memory_order_relaxed);
    float outGain[AudioBufferList::kMaxBuffers];
    // The constructor's clamp keeps m_outputs within this array.
    for (uint32_t j = 0; j < m_outputs; ++j)
        outGain[j] = master * m_outputGain[j].load(std::memory_order_relaxed);

    AudioBufferList bus;
    bus.numberBuffers = m_perBus;
    for (uint32_t c = 0; c < m_perBus; ++c)
        bus.buffers[c] = {1, uint32_t(frames * sizeof(float)),
                          m_busBuffer.data() + size_t(c) * m_maxFrames};

    for (uint32_t b = 0; b < m_buses; ++b) {
        // Reset ahead of the early exits below, so busPulled() cannot report an earlier block.
        m_pulled[b] = false;
        AudioRenderNode *node = m_inputNodes[b].get();
        if (!node || !m_enabled[b].load(std::memory_order_relaxed))
            continue;
        bool audible = false;
        for (uint32_t c = 0; c < m_perBus; ++c) {
            const uint32_t i = b * m_perBus + c;
            const float in = m_inputGain[i].load(std::memory_order_relaxed);
            for (uint32_t j = 0; j < m_outputs; ++j) {
                const float g =
                    in * m_crosspoint[size_t(i) * m_outputs + j].load(std::memory_order_relaxed) *
                    outGain[j];
                // Bus 3, channel 1 of 2 is input 7: its gain to output 0 uses crosspoint 14 and
                // lands in m_gains[2].
                m_gains[size_t(c) * m_outputs + j] = g;
                audible = audible || g != 0.0f;
            }
        }
        // The test uses the full product, so a master volume of 0 keeps every node from being
        // pulled.
        if (!audible)
            continue;
        // Set before the node renders, so a node that fails still counts as pulled.
        m_pulled[b] = true;
        // A channel the node always leaves silent adds nothing: it gets a buffer of no frames.
        const uint32_t silent = node->silentOutputChannels();
        for (uint32_t c = 0; c < m_perBus; ++c)
            bus.buffers[c].dataByteSize = silent >> c & 1 ? 0 : uint32_t(frames * sizeof(float));
        // A failing node loses only its own bus; the block goes on and still returns noErr.
        if (node->render(ts, frames, bus) != noErr)
            continue;
        for (uint32_t j = 0; j < m_outputs && j < data.numberBuffers; ++j) {
            float *out = static_cast<float *>(data.buffers[j].data);
            if (!out)
                continue;
            for (uint32_t c = 0; c < m_perBus; ++c) {
                const float g = m_gains[size_t(c) * m_outputs + j];
                // Skipping silent channels is more than a saving: their part of m_busBuffer may
                // still hold samples of an earlier bus.
                if (g == 0.0f || (silent >> c & 1))
                    continue;
                m_addScaled(out, m_busBuffer.data() + size_t(c) * m_maxFrames, g, frames);
            }
        }
    }
    m_notify.call(kAudioUnitRenderAction_PostRender, ts, 0, frames, &data);
    return noErr;
}
