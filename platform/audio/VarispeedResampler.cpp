#include "platform/audio/VarispeedResampler.h"

#include "platform/audio/AudioDeviceTypes.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define K7_RESAMPLER_AVX2 1
#endif

namespace {

// Kaiser window shape: its sidelobes, and so whatever the filter lets fold back from above its
// band, stay about 115 dB down, and the band itself is flat to the same order.
constexpr double kKaiserBeta = 12.0;

double besselI0(double x)
{
    double sum = 1, term = 1;
    for (int k = 1; k < 60 && term > 1e-20 * sum; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

// Windowed sinc at `t` input frames from the output position.
double kernel(double t, double halfLength, double cutoff)
{
    if (std::fabs(t) >= halfLength)
        return 0;
    const double x = t / halfLength;
    const double window = besselI0(kKaiserBeta * std::sqrt(1 - x * x)) / besselI0(kKaiserBeta);
    if (t == 0)
        return cutoff * window;
    // At Nyquist the sinc vanishes exactly on whole frames, so a whole position is a copy.
    if (cutoff == 1 && t == std::floor(t))
        return 0;
    const double a = std::numbers::pi * cutoff * t;
    return cutoff * std::sin(a) / a * window;
}

// Four floats; the compiler maps it to SSE, NEON or plain code, whatever the target has.
using Float4 = float __attribute__((vector_size(16)));

inline Float4 load(const float *p)
{
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Positions are input frames in fixed point with 44 fractional bits: stepping through a block
// is one integer addition per frame, the top bits of the fraction pick the phase, and a step
// is exact to 6e-14 frames. The whole part may reach 2^20 frames.
constexpr int kFractionBits = 44;
constexpr int kPhaseBits = 9;
static_assert(VarispeedResampler::kPhases == 1u << kPhaseBits);

inline uint32_t phaseOf(uint64_t position)
{
    return uint32_t(position >> (kFractionBits - kPhaseBits)) & (VarispeedResampler::kPhases - 1);
}

// Where the position lies between its phase and the next, 0 to 1.
inline float betweenPhases(uint64_t position)
{
    constexpr uint64_t kBetween = uint64_t(1) << (kFractionBits - kPhaseBits);
    // Signed: one instruction, where an unsigned 64-bit conversion is a branchy sequence.
    return float(int64_t(position & (kBetween - 1))) * (1.0f / float(kBetween));
}

constexpr uint64_t kUnitStep = uint64_t(1) << kFractionBits;

uint64_t fixedStep(double step)
{
    return uint64_t(std::llround(step * double(kUnitStep)));
}

/** How many of `frames` frames from `position` on have all `taps` taps in the `available`
    input frames; the frames after them read as silence. */
inline uint32_t heldFrames(uint64_t position, uint64_t step, uint32_t frames, uint32_t taps,
                           uint32_t available)
{
    if (available < taps)
        return 0;
    // Frames whose first tap lies before `limit`.
    const uint64_t limit = uint64_t(available - taps + 1) << kFractionBits;
    if (position >= limit)
        return 0;
    if (step == 0)
        return frames;
    return uint32_t(std::min<uint64_t>(frames, (limit - position + step - 1) / step));
}

/** Renders `frames` frames with a filter of `Taps` taps (Taps4 = Taps / 4 vectors), or of
    `taps` when Taps4 is 0. */
template <uint32_t Taps4>
void render(const float *table, uint32_t taps, const float *const *in, float *const *out,
            uint32_t channels, uint32_t frames, uint64_t &position, uint64_t step,
            uint32_t available)
{
    const uint32_t vectors = Taps4 ? Taps4 : taps / 4;
    const uint32_t rowSize = 8 * vectors;
    constexpr uint32_t kMaxVectors = 64;
    Float4 c[Taps4 ? Taps4 : kMaxVectors];
    for (uint32_t n = 0; n < frames; ++n) {
        const auto first = uint32_t(position >> kFractionBits);
        const float *row = table + size_t(phaseOf(position)) * rowSize;
        const float a = betweenPhases(position);
        for (uint32_t v = 0; v < vectors; ++v)
            c[v] = load(row + 4 * v) + a * load(row + 4 * (vectors + v));
        const bool held = first + 4 * vectors <= available;
        for (uint32_t ch = 0; ch < channels; ++ch) {
            if (!held) {
                out[ch][n] = 0;
                continue;
            }
            const float *x = in[ch] + first;
            Float4 sum0 = {0, 0, 0, 0}, sum1 = {0, 0, 0, 0};
            uint32_t v = 0;
            for (; v + 1 < vectors; v += 2) {
                sum0 += c[v] * load(x + 4 * v);
                sum1 += c[v + 1] * load(x + 4 * v + 4);
            }
            if (v < vectors)
                sum0 += c[v] * load(x + 4 * v);
            const Float4 sum = sum0 + sum1;
            out[ch][n] = (sum[0] + sum[1]) + (sum[2] + sum[3]);
        }
        position += step;
    }
}

#ifdef K7_RESAMPLER_AVX2
/** One channel's frames for renderAvx2(). The taps of the phase in use stay in registers
    while the phase does (at a rate near 1, a dozen frames or more); their differences to the
    next phase's are read where they are needed. */
template <uint32_t Taps8> struct ChannelFrames {
    static constexpr uint32_t kTaps = 8 * Taps8;
    const float *table;
    const float *input;
    uint32_t loaded = VarispeedResampler::kPhases;
    __m256 c[Taps8]{};

    /** The eight partial sums of the frame at `at`: the taps moved towards the next phase's
        by one FMA each, times the input. */
    __attribute__((target("avx2,fma"), always_inline)) __m256 sums(uint64_t at)
    {
        const uint32_t phase = phaseOf(at);
        const float *row = table + size_t(phase) * 2 * kTaps;
        // The taps of a short filter are cheaper to load again than to test for a new phase.
        if (Taps8 <= 2 || phase != loaded) {
            loaded = phase;
            for (uint32_t v = 0; v < Taps8; ++v)
                c[v] = _mm256_loadu_ps(row + 8 * v);
        }
        const float *x = input + uint32_t(at >> kFractionBits);
        const __m256 a = _mm256_set1_ps(betweenPhases(at));
        // Two sums, so that each chain of dependent FMAs is half as long.
        __m256 s[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
        for (uint32_t v = 0; v < Taps8; ++v) {
            const __m256 k = _mm256_fmadd_ps(a, _mm256_loadu_ps(row + kTaps + 8 * v), c[v]);
            s[v & 1] = _mm256_fmadd_ps(k, _mm256_loadu_ps(x + 8 * v), s[v & 1]);
        }
        return _mm256_add_ps(s[0], s[1]);
    }

    /** Frames at `at` and the next three steps, into `to`: four independent chains the
        processor runs side by side. */
    __attribute__((target("avx2,fma"), always_inline)) void four(uint64_t at, uint64_t step,
                                                                 float *to)
    {
        const __m256 s0 = sums(at);
        const __m256 s1 = sums(at + step);
        const __m256 s2 = sums(at + 2 * step);
        const __m256 s3 = sums(at + 3 * step);
        const __m256 s = _mm256_hadd_ps(_mm256_hadd_ps(s0, s1), _mm256_hadd_ps(s2, s3));
        _mm_storeu_ps(to, _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1)));
    }
};

/** Up to eight frames from `at` on of a filter of `Taps` taps (16), one lane per frame, all
    with the phase and the taps of the first: each tap costs two FMAs for eight frames, with
    none of the per-frame position arithmetic or sums across lanes. Returns how many of the
    frames (1 to 8) do have that phase and read the input frames after the first's; all eight
    lanes are stored, and the caller renders the frames after those again. At a rate near 1 a
    phase lasts 20 frames or more, so that a run of windows each starting where the last one's
    phase ended wastes few lanes. Each frame's taps are those sums() makes, only added up in
    another order. */
template <uint32_t Taps>
__attribute__((target("avx2,fma"), always_inline)) inline uint32_t
framesOfOnePhase(const float *table, const float *input, uint64_t at, uint64_t step, float *output)
{
    constexpr int kBetweenBits = kFractionBits - kPhaseBits;
    const __m256i lo = _mm256_setr_epi64x(int64_t(at), int64_t(at + step), int64_t(at + 2 * step),
                                          int64_t(at + 3 * step));
    const __m256i hi = _mm256_add_epi64(lo, _mm256_set1_epi64x(int64_t(4 * step)));
    // Frame j keeps the phase and reads input frame first + j when its position above the
    // fraction below the phase is the first's plus j whole frames.
    const __m256i first = _mm256_set1_epi64x(int64_t(at >> kBetweenBits));
    constexpr int64_t kFrame = int64_t(VarispeedResampler::kPhases);
    const __m256i same = _mm256_cmpeq_epi64(
        _mm256_srli_epi64(lo, kBetweenBits),
        _mm256_add_epi64(first, _mm256_setr_epi64x(0, kFrame, 2 * kFrame, 3 * kFrame)));
    const __m256i sameHi =
        _mm256_cmpeq_epi64(_mm256_srli_epi64(hi, kBetweenBits),
                           _mm256_add_epi64(first, _mm256_setr_epi64x(4 * kFrame, 5 * kFrame,
                                                                      6 * kFrame, 7 * kFrame)));
    const auto lanes = unsigned(_mm256_movemask_pd(_mm256_castsi256_pd(same))) |
                       unsigned(_mm256_movemask_pd(_mm256_castsi256_pd(sameHi))) << 4;
    // The fractions below the phase, exactly as doubles (2^52 + f), then as floats.
    const __m256i low = _mm256_set1_epi64x(int64_t((uint64_t(1) << kBetweenBits) - 1));
    const __m256i twoTo52Bits = _mm256_set1_epi64x(0x4330000000000000);
    const __m256d twoTo52 = _mm256_set1_pd(4503599627370496.0);
    const __m128 aLo = _mm256_cvtpd_ps(_mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(lo, low), twoTo52Bits)), twoTo52));
    const __m128 aHi = _mm256_cvtpd_ps(_mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(hi, low), twoTo52Bits)), twoTo52));
    const __m256 a = _mm256_mul_ps(_mm256_set_m128(aHi, aLo),
                                   _mm256_set1_ps(1.0f / float(uint64_t(1) << kBetweenBits)));
    const float *row = table + size_t(phaseOf(at)) * 2 * Taps;
    const float *x = input + uint32_t(at >> kFractionBits);
    __m256 s[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    for (uint32_t k = 0; k < Taps; ++k) {
        const __m256 c =
            _mm256_fmadd_ps(a, _mm256_broadcast_ss(row + Taps + k), _mm256_broadcast_ss(row + k));
        s[k & 1] = _mm256_fmadd_ps(c, _mm256_loadu_ps(x + k), s[k & 1]);
    }
    _mm256_storeu_ps(output, _mm256_add_ps(s[0], s[1]));
    // Lane 0 always qualifies.
    return uint32_t(__builtin_ctz(~lanes));
}

/** render<2 x Taps8> for processors with AVX2 and FMA, channel by channel (so that a channel
    comes out the same whatever else is resampled with it), four frames at a time, or for 16
    taps near a rate of 1 up to eight of one phase. */
template <uint32_t Taps8>
__attribute__((target("avx2,fma"))) void
renderAvx2(const float *table, uint32_t, const float *const *in, float *const *out,
           uint32_t channels, uint32_t frames, uint64_t &position, uint64_t step,
           uint32_t available)
{
    constexpr uint32_t kTaps = 8 * Taps8;
    const uint32_t whole = heldFrames(position, step, frames, kTaps, available);
    for (uint32_t ch = 0; ch < channels; ++ch) {
        ChannelFrames<Taps8> f{table, in[ch]};
        float *output = out[ch];
        uint64_t at = position;
        uint32_t n = 0;
        // With more taps, a frame's own loop does better: it reads each tap vector at once.
        // Further than 1/4096 from 1 a phase lasts fewer than 8 frames, and windows of one
        // phase would waste more lanes than they save.
        if constexpr (kTaps == 16)
            if ((step > kUnitStep ? step - kUnitStep : kUnitStep - step) < kUnitStep / 4096)
                while (n + 8 <= whole) {
                    const uint32_t done =
                        framesOfOnePhase<kTaps>(table, in[ch], at, step, output + n);
                    n += done;
                    at += done * step;
                }
        for (; n + 4 <= whole; n += 4, at += 4 * step)
            f.four(at, step, output + n);
        for (; n < whole; ++n, at += step) {
            const __m256 s = f.sums(at);
            __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
            h = _mm_add_ps(h, _mm_movehl_ps(h, h));
            h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
            output[n] = _mm_cvtss_f32(h);
        }
        std::fill(output + whole, output + frames, 0.0f);
    }
    position += uint64_t(frames) * step;
}
#endif

using RenderFunction = void (*)(const float *, uint32_t, const float *const *, float *const *,
                                uint32_t, uint32_t, uint64_t &, uint64_t, uint32_t);

/** The renderer for `taps` (a multiple of 4): for the lengths `Lengths` (those filterFor() picks
    and the 32 of a half length of 16), the fastest this processor runs, unless the environment
    asks for the portable one (K7_PORTABLE_DSP=1), so that it can be checked on any machine. */
template <uint32_t... Lengths> RenderFunction renderFor(uint32_t taps)
{
    RenderFunction chosen = &render<0>;
    ((taps == Lengths ? chosen = &render<Lengths / 4> : chosen), ...);
#ifdef K7_RESAMPLER_AVX2
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
        qEnvironmentVariableIntValue("K7_PORTABLE_DSP") != 1)
        ((taps == Lengths ? chosen = &renderAvx2<Lengths / 8> : chosen), ...);
#endif
    return chosen;
}

} // namespace

VarispeedResampler::Filter VarispeedResampler::filterFor(double passband)
{
    // In Nyquists: the band reaches p, and its tones fold back from 2 - p down. The window's
    // main lobe (half width w) spreads the cutoff into a transition that is within 0.15 dB
    // from 0.6 w below it and at its sidelobes from w above it; 7.7 / (1 - p) taps fit that
    // between the band and its mirror with a little room for the interpolation between phases.
    const double p = std::clamp(passband, 0.05, 0.91);
    // Where the band comes within 15 % of Nyquist (44.1 kHz), a tone between the two and its
    // mirror image lie right next to each other and pass alike unless the transition is
    // steep there: 10 / (1 - p) taps put Nyquist at least two thirds of w above the cutoff,
    // where a tone 0.2 % below it comes out 7.5 to 8.5 dB above its image.
    const double taps = p > 0.85 ? 10 / (1 - p) : 7.7 / (1 - p);
    const auto halfLength = std::clamp<uint32_t>(uint32_t(std::ceil(taps / 8)) * 4, 8, 64);
    const double b = kKaiserBeta / std::numbers::pi;
    const double w = std::sqrt(1 + b * b) / halfLength;
    return {halfLength, std::min(1.0, std::max(p + 0.6 * w, 2 - 1.1 * p - w))};
}

std::shared_ptr<const VarispeedResampler::Table> VarispeedResampler::table(uint32_t taps,
                                                                           double cutoff)
{
    static std::mutex mutex;
    static std::map<std::pair<uint32_t, double>, std::weak_ptr<const Table>> cache;
    std::lock_guard lock(mutex);
    std::weak_ptr<const Table> &cached = cache[{taps, cutoff}];
    if (auto t = cached.lock())
        return t;

    const double half = taps / 2.0;
    std::vector<double> rows(size_t(kPhases + 1) * taps);
    for (uint32_t p = 0; p <= kPhases; ++p) {
        double *row = rows.data() + size_t(p) * taps;
        double sum = 0;
        for (uint32_t k = 0; k < taps; ++k) {
            // Tap k reads input frame first + k; the output lies half - 1 + p / kPhases past
            // the first.
            row[k] = kernel(double(p) / kPhases + (half - 1) - k, half, cutoff);
            sum += row[k];
        }
        for (uint32_t k = 0; k < taps; ++k)
            row[k] /= sum; // unit gain at 0 Hz at every phase
    }
    auto t = std::make_shared<Table>(size_t(kPhases) * 2 * taps);
    for (uint32_t p = 0; p < kPhases; ++p) {
        const double *row = rows.data() + size_t(p) * taps;
        float *dst = t->data() + size_t(p) * 2 * taps;
        for (uint32_t k = 0; k < taps; ++k) {
            dst[k] = float(row[k]);
            dst[taps + k] = float(row[taps + k] - row[k]);
        }
    }
    cached = t;
    return t;
}

void VarispeedResampler::setup(uint32_t channels, uint32_t halfLength, double cutoff,
                               uint32_t maxFrames, double maxStep)
{
    m_channels = std::max<uint32_t>(channels, 1);
    m_taps = std::clamp<uint32_t>((2 * halfLength + 3) / 4 * 4, 4, 256);
    m_maxFrames = std::max<uint32_t>(maxFrames, 1);
    // Positions hold 2^20 frames: far more than a block may read.
    m_maxFrames = std::min<uint32_t>(m_maxFrames, kMaxBlockFrames);
    m_maxStep = std::clamp(maxStep, 1e-3, 64.0);
    m_table = table(m_taps, std::clamp(cutoff, 0.01, 1.0));
    m_rows = m_table->data();
    m_render = renderFor<16, 32, 48, 64, 112>(m_taps);

    m_maxInput = uint32_t(std::ceil(double(m_maxFrames - 1) * m_maxStep)) + m_taps + 2;
    m_capacity = m_maxInput + m_taps + 2;
    m_history.assign(size_t(m_channels) * m_capacity, 0.0f);
    reset();
}

void VarispeedResampler::reset()
{
    // Half the filter minus one frame of silence ahead of the first input frame, so that the
    // first output frame lands on it.
    m_available = m_taps / 2 - 1;
    for (uint32_t ch = 0; ch < m_channels; ++ch)
        std::fill_n(m_history.data() + size_t(ch) * m_capacity, m_available, 0.0f);
    m_position = 0;
}

uint32_t VarispeedResampler::inputNeeded(uint32_t frames, double step) const
{
    if (frames == 0 || !m_taps)
        return 0;
    // One frame more than the last output frame reaches, against rounding.
    // The first tap of the block's last frame, exactly as process() will step there.
    const uint64_t last =
        (m_position + uint64_t(frames - 1) * fixedStep(std::clamp(step, 0.0, m_maxStep))) >>
        kFractionBits;
    const int64_t needed = int64_t(last) + m_taps - m_available;
    return uint32_t(std::clamp<int64_t>(needed, 0, m_maxInput));
}

void VarispeedResampler::process(uint32_t frames, double step, float *const *out)
{
    if (!m_rows)
        return;
    frames = std::min(frames, m_maxFrames);
    const float *in[32];
    const uint32_t channels = std::min<uint32_t>(m_channels, 32);
    for (uint32_t ch = 0; ch < channels; ++ch)
        in[ch] = m_history.data() + size_t(ch) * m_capacity;
    m_render(m_rows, m_taps, in, out, channels, frames, m_position,
             fixedStep(std::clamp(step, 0.0, m_maxStep)), m_available);
    compact();
}

void VarispeedResampler::compact()
{
    const uint32_t drop = std::min(uint32_t(m_position >> kFractionBits), m_available);
    if (drop == 0)
        return;
    for (uint32_t ch = 0; ch < m_channels; ++ch) {
        float *h = m_history.data() + size_t(ch) * m_capacity;
        std::memmove(h, h + drop, (m_available - drop) * sizeof(float));
    }
    m_available -= drop;
    m_position -= uint64_t(drop) << kFractionBits;
}
