#include "platform/audio/pipewire/StreamTimeline.h"

#include <algorithm>

namespace {

/** Whole blocks of `frames` in `offset` frames, rounded. */
uint64_t blocksIn(uint64_t offset, uint32_t frames)
{
    return (offset + frames / 2) / frames;
}

} // namespace

void StreamTimeline::restart(uint64_t position)
{
    m_next = position;
    m_dropBlocks = 0;
    m_resume = false;
    m_aheadRun = 0;
    m_behindRun = 0;
}

uint64_t StreamTimeline::takeGap(uint64_t position, uint32_t frames)
{
    int64_t gap = m_ahead[0];
    for (int64_t off : m_ahead)
        gap = std::min(gap, off);
    if (uint64_t(gap) > kRestartBlocks * frames) {
        // Not cycles lost but a counter that changed its scale.
        restart(position);
        return 0;
    }
    m_next += uint64_t(gap);
    // The blocks behind it are now that much less ahead; a run goes on from those still ahead.
    m_aheadRun = 0;
    for (uint32_t k = 0; k < kConfirmAhead; ++k) {
        int64_t &off = m_ahead[(m_aheadNewest + kConfirmAhead - k) % kConfirmAhead];
        off -= gap;
        if (off > 0 && m_aheadRun == k)
            ++m_aheadRun;
    }
    return blocksIn(uint64_t(gap), frames);
}

void StreamTimeline::stepBack(Block &block, uint32_t frames)
{
    m_dropBlocks =
        uint32_t(std::min<uint64_t>(blocksIn(uint64_t(-m_behindOffset), frames), kRestartBlocks));
    block.steppedBack = m_dropBlocks > 0;
    m_behindRun = 0;
}

StreamTimeline::Block StreamTimeline::next(uint64_t position, uint32_t frames, uint32_t clock)
{
    Block block;
    frames = std::max<uint32_t>(frames, 1);
    const bool farBehind =
        position < m_next && m_next - position > kRestartBlocks * uint64_t(frames);
    if (!m_started || clock != m_clock || farBehind) {
        restart(position);
    } else if (m_dropBlocks == 0) {
        const auto off = int64_t(position - m_next);
        m_aheadNewest = (m_aheadNewest + 1) % kConfirmAhead;
        m_ahead[m_aheadNewest] = off;
        m_aheadRun = off > 0 ? std::min(m_aheadRun + 1, kConfirmAhead) : 0;
        if (off < 0) {
            // The least offset of the run: a late read only adds to it.
            m_behindOffset = m_behindRun == 0 ? off : std::max(m_behindOffset, off);
            if (++m_behindRun >= kConfirmBehind)
                stepBack(block, frames);
        } else {
            m_behindRun = 0;
        }
        if (m_aheadRun == kConfirmAhead)
            block.gapCycles = takeGap(position, frames);
    }
    block.time = m_next;
    if (m_dropBlocks > 0) {
        block.dropped = true;
        --m_dropBlocks;
        m_resume = true;
    } else {
        block.resumed = m_resume;
        m_resume = false;
        m_next = block.time + frames;
    }
    m_started = true;
    m_clock = clock;
    block.offset = int64_t(block.time - position);
    return block;
}
