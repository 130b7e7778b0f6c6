#include "platform/audio/pipewire/StreamTimeline.h"

StreamTimeline::Block StreamTimeline::next(uint64_t position, uint32_t frames, uint32_t clock)
{
    uint64_t time = position;
    const bool jumped = m_started && clock == m_clock && position > m_next;
    const bool farBehind =
        position < m_next && m_next - position > kRestartBlocks * uint64_t(frames);
    if (!m_started || clock != m_clock || farBehind) {
        m_jumpPending = false;
    } else if (jumped && !m_jumpPending) {
        // Maybe the block of a cycle the stream missed, delivered late: wait for the next.
        time = m_next;
        m_jumpPending = true;
    } else if (!jumped) {
        // On time, or the second block of one cycle.
        time = m_next;
        m_jumpPending = false;
    } else {
        m_jumpPending = false;
    }
    m_started = true;
    m_clock = clock;
    m_next = time + frames;
    return {time, int64_t(time - position)};
}
