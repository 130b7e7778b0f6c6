#include "platform/audio/pipewire/StreamTimeline.h"

#include <cmath>

namespace {

/** `offset` in whole cycles of `step` frames, rounded half away from zero. */
int64_t cyclesIn(int64_t offset, uint64_t step)
{
    const uint64_t magnitude = offset >= 0 ? uint64_t(offset) : uint64_t(0) - uint64_t(offset);
    const auto cycles = int64_t((magnitude + step / 2) / step);
    return offset >= 0 ? cycles : -cycles;
}

} // namespace

void StreamTimeline::restart(uint64_t position)
{
    m_next = position;
    m_due = position;
    m_dropBlocks = 0;
    m_resume = false;
    m_run = 0;
}

uint32_t StreamTimeline::confirmedWindow(uint64_t step)
{
    // The newest reads of the run, as many as confirm the least offset among them: the
    // fewer reads are looked at, the further off the least may be, and the sooner it is
    // confirmed. A lag that keeps growing (cycles lost one after another, no catch-up) is so
    // taken once it has held for as long as its size asks, not after the whole run's least.
    int64_t least = 0;
    for (uint32_t n = 1; n <= m_run; ++n) {
        const int64_t c = read(n - 1).cycles;
        least = n == 1 ? c : (c > 0 ? std::min(least, c) : std::max(least, c));
        if (n >= confirmReads(step, least)) {
            m_least = least;
            return n;
        }
    }
    return 0;
}

bool StreamTimeline::keepsScale(uint32_t window) const
{
    if (window < 2)
        return true;
    const double span = double(read(0).position - read(window - 1).position);
    double frames = 0;
    for (uint32_t back = 0; back + 1 < window; ++back)
        frames += read(back).frames;
    // Frames delivered as the reads on time before the run would have had them advance.
    const double expected = frames * double(m_onTimeStep) / double(m_onTimeFrames);
    return std::abs(span - expected) <= expected / 4;
}

void StreamTimeline::shiftRun(int64_t cycles)
{
    const uint32_t run = m_run;
    for (uint32_t back = 0; back < run; ++back)
        m_reads[(m_newest + kHistory - back) % kHistory].cycles -= cycles;
    // The reads still off the same way go on as a run.
    m_run = 0;
    while (m_run < run && read(m_run).cycles != 0 &&
           (read(m_run).cycles > 0) == (read(0).cycles > 0))
        ++m_run;
}

void StreamTimeline::confirm(Block &block, uint32_t frames, uint64_t step, uint32_t window)
{
    if (!keepsScale(window)) {
        // Not cycles lost or repeated but a counter that changed its scale.
        restart(read(0).position);
        m_onTimeStep = step;
        m_onTimeFrames = frames;
        return;
    }
    if (m_least > 0) {
        const auto gap = uint64_t(m_least);
        m_next += gap * frames;
        m_due += gap * step;
        block.gapCycles = gap;
        shiftRun(m_least);
        return;
    }
    const auto back = uint64_t(-m_least);
    if (back > kRestartBlocks) {
        // The driver started over.
        restart(read(0).position);
        return;
    }
    m_dropBlocks = uint32_t(back);
    block.steppedBack = true;
    m_run = 0;
}

StreamTimeline::Block StreamTimeline::next(uint64_t position, uint32_t frames, uint32_t clock,
                                           uint64_t step)
{
    Block block;
    frames = std::max<uint32_t>(frames, 1);
    if (step == 0)
        step = frames;
    if (!m_started || clock != m_clock) {
        restart(position);
        m_onTimeStep = step;
        m_onTimeFrames = frames;
    } else if (m_dropBlocks == 0) {
        const auto off = int64_t(position - m_due);
        const int64_t cycles = cyclesIn(off, step);
        // Less than half a cycle off is how the step and the frames delivered differ, not a
        // read out of its cycle: the due position follows it, the stream's time does not.
        if (cycles >= -1 && cycles <= 1)
            m_due += uint64_t(off - cycles * int64_t(step));
        if (cycles == 0) {
            m_onTimeStep = step;
            m_onTimeFrames = frames;
        }
        m_newest = (m_newest + 1) % kHistory;
        m_reads[m_newest] = {cycles, position, frames};
        if (cycles == 0)
            m_run = 0;
        else if (m_run > 0 && (cycles > 0) == (read(1).cycles > 0))
            m_run = std::min(m_run + 1, kHistory);
        else
            m_run = 1;
        if (const uint32_t window = confirmedWindow(step); window > 0)
            confirm(block, frames, step, window);
    }
    block.time = m_next;
    block.offset = int64_t(m_due - position);
    if (m_dropBlocks > 0) {
        block.dropped = true;
        --m_dropBlocks;
        m_resume = true;
    } else {
        block.resumed = m_resume;
        m_resume = false;
        m_next = block.time + frames;
        m_due += step;
    }
    m_started = true;
    m_clock = clock;
    return block;
}
