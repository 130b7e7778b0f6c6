#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

/** A band-limited resampler for a slowly varying ratio (varispeed and drift correction),
    on non-interleaved channels that all move at the same ratio.

    Each output frame is a windowed-sinc interpolation of the input at a fractional input
    position that advances by `step` input frames per output frame. The filter is tabulated at
    kPhases phases and interpolated linearly between them; every channel shares the
    coefficients of a frame. At a whole input position the filter is a unit impulse when the
    cutoff is the input's Nyquist frequency, so at a step of exactly 1 the input passes
    unchanged.

    The caller feeds input in blocks: inputNeeded() says how many more input frames the next
    output block needs, inputSlot() where to write them, commitInput() that they are there,
    then process() renders. setup() allocates; everything else is real-time safe. One thread
    at a time. */
class VarispeedResampler {
public:
    static constexpr uint32_t kPhases = 512;

    /** A filter for setup(): its half length and cutoff (in Nyquists of the input). */
    struct Filter {
        uint32_t halfLength;
        double cutoff;
    };
    /** The shortest filter that keeps tones up to `passband` times the input's Nyquist
        frequency whole (within 0.15 dB) and holds whatever would fold back onto them about
        115 dB down. Its cutoff sits as low as that allows, so that tones a little above the
        band fold back less, but no lower than needed to keep the mirror images of tones up to
        1.1 x `passband` out. A band within 15 % of Nyquist takes a longer filter, steep
        enough at Nyquist that a tone just below it passes clearly above its mirror image. For
        the audible band (20 kHz) at 44.1 kHz that is 112 taps, at 48 kHz 48, from 88.2 kHz up
        16. */
    static Filter filterFor(double passband);

    /** Sets up `channels` channels with a filter of 2 x `halfLength` taps (rounded up to a
        multiple of 4) whose cutoff is `cutoff` times the input's Nyquist frequency (at most
        1), for output blocks of up to `maxFrames` (at most kMaxBlockFrames) frames at steps
        up to `maxStep` (at most 64; larger steps are held there). Clears the history
        (reset()). Control thread; allocates. */
    void setup(uint32_t channels, uint32_t halfLength, double cutoff, uint32_t maxFrames,
               double maxStep);

    /** Drops the history: the next output frame is the first input frame fed after this,
        preceded by silence. */
    void reset();

    /** Input frames to feed before `frames` output frames at `step` can be rendered; at most
        maxInput(). */
    uint32_t inputNeeded(uint32_t frames, double step) const;
    /** The largest number of input frames inputNeeded() asks for. */
    uint32_t maxInput() const { return m_maxInput; }
    /** Where the next input frames of `channel` go (room for maxInput() frames). */
    float *inputSlot(uint32_t channel)
    {
        return m_history.data() + size_t(channel) * m_capacity + m_available;
    }
    /** `frames` input frames have been written to every channel's slot. */
    void commitInput(uint32_t frames) { m_available += frames; }

    /** Renders `frames` output frames of every channel into `out` (one pointer per channel),
        advancing `step` input frames per output frame. The input inputNeeded() asked for
        must have been committed; missing input reads as silence. */
    void process(uint32_t frames, double step, float *const *out);

    uint32_t channels() const { return m_channels; }
    uint32_t taps() const { return m_taps; }

private:
    using Table = std::vector<float>;
    using RenderFunction = void (*)(const float *table, uint32_t taps, const float *const *in,
                                    float *const *out, uint32_t channels, uint32_t frames,
                                    uint64_t &position, uint64_t step, uint32_t available);
    static std::shared_ptr<const Table> table(uint32_t taps, double cutoff);
    void compact();

    uint32_t m_channels = 0;
    uint32_t m_taps = 0;
    uint32_t m_maxFrames = 0;
    double m_maxStep = 1;
    uint32_t m_maxInput = 0;
    uint32_t m_capacity = 0; // frames of history per channel
    // Row p (0..kPhases - 1): the taps at phase p, then their differences to phase p + 1.
    // Shared by every resampler with the same filter, so that the rows in use stay cached.
    std::shared_ptr<const Table> m_table;
    // Its rows, held here: reached through the table they cost one more dependent cache
    // miss a block.
    const float *m_rows = nullptr;
    RenderFunction m_render = nullptr; // the inner loop, chosen for the filter and processor
    std::vector<float> m_history;      // m_channels x m_capacity
    uint32_t m_available = 0;          // frames held per channel
    // The next output frame's position: its first tap's frame, in fixed point.
    uint64_t m_position = 0;
};
