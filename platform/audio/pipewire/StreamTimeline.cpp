#include "platform/audio/pipewire/StreamTimeline.h"

StreamTimeline::Block StreamTimeline::next(uint64_t position, uint32_t frames, uint32_t clock)
{
    Block block;
    block.time = position;
    const bool farBehind =
        position < m_next && m_next - position > kRestartBlocks * uint64_t(frames);
    if (!m_started || clock != m_clock || farBehind) {
        m_pending = Step::None;
    } else {
        const Step step = position > m_next   ? Step::Ahead
                          : position < m_next ? Step::Behind
                                              : Step::None;
        if (step != Step::None && step == m_pending) {
            // Confirmed: the stream follows the server again.
            if (step == Step::Ahead && frames > 0)
                block.missedCycles = (position - m_next + frames / 2) / frames;
            m_pending = Step::None;
        } else {
            // On time, the second block of one cycle, or a block of a cycle the stream missed
            // delivered late: the last block's end, until the next block says otherwise.
            block.time = m_next;
            m_pending = step;
        }
    }
    m_started = true;
    m_clock = clock;
    m_next = block.time + frames;
    block.offset = int64_t(block.time - position);
    return block;
}
