#pragma once

#include <cstdint>

/** The sample time of each block one stream hands over, from the graph position the server
    shows while the stream's process callback runs.

    The position is the driver's, of the cycle under way when the callback reads it. A
    callback that runs late reads a later cycle's position than its block's: on a busy
    machine a stream falls behind for a few cycles and catches up by running twice in one,
    so positions read ahead, then repeat, while every block is delivered. A late read is
    never early, but a single reading says nothing for sure, so the stream's time counts its
    own frames, and only an offset from the server's position that a run of blocks in a row
    shows is taken:
    - ahead in each of the last kConfirmAhead blocks, by the least of them: cycles whose
      blocks never came (a gap, counted in blocks). A stream that keeps losing cycles takes
      each loss once the last kConfirmAhead blocks show it;
    - behind in each of kConfirmBehind blocks in a row, by the least of them (a stream that
      started on a late read, a true repeat): the stream's time stands still for that many
      blocks. Their frames are dropped (capture) or
      silence is played (playback), and the block after them is marked `resumed`, so that
      time never goes back where the server's did not. A driver whose clock steps back is
      followed the same way.

    A new clock, a position far behind the stream's own time (the driver started over), or a
    confirmed jump further ahead than a restart (a rescaled counter) starts the timeline
    afresh from the server's position, and counts no gap. Pure: no clock, no I/O; one thread
    (the stream's). */
/** What the timelines of a device's streams on one side took, each since its stream started. */
struct StreamTimelineCounts {
    /** Cycles whose blocks never came: the gaps taken. */
    uint64_t gapCycles = 0;
    /** Times a stream's time stood still to fall back onto the server's clock. */
    uint64_t stepsBack = 0;
};

class StreamTimeline {
public:
    struct Block {
        /** The block's first frame on the stream's timeline. */
        uint64_t time = 0;
        /** Frames from the server's position to `time` (negative: the block belongs to a cycle
            before the one under way). */
        int64_t offset = 0;
        /** Cycles the server ran without the stream just before this block: the gap the
            timeline took here, in blocks of its size (rounded); 0 for any other block. */
        uint64_t gapCycles = 0;
        /** The stream's time stands still for this block: its frames have no place on the
            server's clock (capture drops them, playback plays silence). */
        bool dropped = false;
        /** The first block after time stood still: it continues the time of the last block
            delivered, but the server's clock went on without it. */
        bool resumed = false;
        /** The timeline decided here to stand still (the start of a step back). */
        bool steppedBack = false;
    };

    /** Blocks in a row that must read ahead before a gap is taken: a burst of late reads that
        catches up repeats a position within this many, and five single late reads in a row
        are rare even on a busy machine. */
    static constexpr uint32_t kConfirmAhead = 5;
    /** Blocks in a row that must read behind before the stream's time stands still. */
    static constexpr uint32_t kConfirmBehind = 8;
    /** Blocks off its own time beyond which a position is taken as the driver's restart. */
    static constexpr uint64_t kRestartBlocks = 8;

    /** The time of a block of `frames` frames that arrives while driver `clock` shows
        `position`. */
    Block next(uint64_t position, uint32_t frames, uint32_t clock);
    /** Forgets the stream's time: the next block takes the server's position. */
    void reset() { m_started = false; }

private:
    void restart(uint64_t position);
    /** Takes the gap the last kConfirmAhead blocks all showed; returns it in blocks. */
    uint64_t takeGap(uint64_t position, uint32_t frames);
    /** Takes the step back the last kConfirmBehind blocks all showed. */
    void stepBack(Block &block, uint32_t frames);

    bool m_started = false;
    uint32_t m_clock = 0;
    uint64_t m_next = 0;       // where the last block ended
    uint32_t m_dropBlocks = 0; // blocks still to stand still for
    bool m_resume = false;     // the next delivered block follows a standstill
    // The offsets of the last blocks, newest at m_aheadNewest, and how many of the newest
    // were ahead in a row (at most kConfirmAhead).
    int64_t m_ahead[kConfirmAhead] = {};
    uint32_t m_aheadNewest = 0;
    uint32_t m_aheadRun = 0;
    // The current run of blocks behind, and the least offset of it.
    uint32_t m_behindRun = 0;
    int64_t m_behindOffset = 0;
};
