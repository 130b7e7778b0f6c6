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
    m_runSide = 0;
    m_runLength = 0;
}

uint64_t StreamTimeline::follow(Block &block, uint64_t position, uint32_t frames)
{
    const int side = m_runSide;
    const uint64_t off = side > 0 ? uint64_t(m_runOffset) : uint64_t(-m_runOffset);
    m_runSide = 0;
    m_runLength = 0;
    if (side < 0) {
        m_dropBlocks = uint32_t(std::min<uint64_t>(blocksIn(off, frames), kRestartBlocks));
        block.steppedBack = m_dropBlocks > 0;
        return 0;
    }
    if (off > kRestartBlocks * frames) {
        // Not cycles lost but a counter that changed its scale.
        restart(position);
        return 0;
    }
    m_next += off;
    return blocksIn(off, frames);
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
        const int side = off > 0 ? 1 : off < 0 ? -1 : 0;
        if (side != m_runSide) {
            m_runSide = side;
            m_runLength = 0;
            m_runOffset = off;
        }
        if (side != 0) {
            // The least offset of the run: a late read only adds to it.
            m_runOffset = side > 0 ? std::min(m_runOffset, off) : std::max(m_runOffset, off);
            if (++m_runLength >= kConfirmBlocks)
                block.gapCycles = follow(block, position, frames);
        }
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
