#pragma once

#include <cstdint>

/** The sample time of each block one stream hands over, from the graph position the server
    shows while the stream's process callback runs.

    The position is the driver's, of the cycle under way when the callback reads it. A stream
    that missed a cycle is often called twice in the next one, both times with that cycle's
    position: the first block is the one of the cycle it missed. Taken at face value, the
    position jumps ahead by a cycle and then repeats, so a client sees time go back. A stream
    is also called twice in a cycle with no jump before or after it, and a driver's position
    may step back. So a position that differs from where the last block ended is believed
    only when the next block confirms it, in the same direction: until then a block continues
    the last one. A jump ahead then shows as a gap one block later (the cycles the stream
    missed), a step back as time going back once; neither leaves the stream's time off the
    server's for longer than a block.

    A new clock, or a position far behind the stream's own time (the driver started over),
    starts the timeline afresh. Pure: no clock, no I/O; one thread (the stream's). */
class StreamTimeline {
public:
    struct Block {
        /** The block's first frame on the stream's timeline. */
        uint64_t time = 0;
        /** Frames from the server's position to `time` (negative: the block belongs to a cycle
            before the one under way). */
        int64_t offset = 0;
        /** Cycles the server ran without the stream just before this block: the gap of the
            jump ahead it confirms, in blocks of its size (rounded); 0 for any other block. */
        uint64_t missedCycles = 0;
    };

    /** Blocks behind its own time beyond which a position is taken as the driver's restart. */
    static constexpr uint64_t kRestartBlocks = 8;

    /** The time of a block of `frames` frames that arrives while driver `clock` shows
        `position`. */
    Block next(uint64_t position, uint32_t frames, uint32_t clock);
    /** Forgets the stream's time: the next block takes the server's position. */
    void reset() { m_started = false; }

private:
    enum class Step : uint8_t { None, Ahead, Behind };

    bool m_started = false;
    Step m_pending = Step::None; // the last block's position was off this way
    uint32_t m_clock = 0;
    uint64_t m_next = 0; // where the last block ended
};
