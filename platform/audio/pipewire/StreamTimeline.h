#pragma once

#include <algorithm>
#include <cstdint>

/** What the timelines of a device's streams on one side took, each since its stream started. */
struct StreamTimelineCounts {
    /** Cycles whose blocks never came: the gaps taken. */
    uint64_t gapCycles = 0;
    /** Times a stream's time stood still to fall back onto the server's clock. */
    uint64_t stepsBack = 0;
};

/** The sample time of each block one stream hands over, from the graph position the server
    shows while the stream's process callback runs.

    The position is the driver's, of the cycle under way when the callback reads it; it moves
    by the cycle's length (the step) from one cycle to the next. A callback that runs late
    reads a later cycle's position than its block's: on a busy machine a stream falls behind
    for a spell of cycles and catches up by running several times in one, so positions read
    ahead, then repeat, while every block is delivered. A late read is never early, and
    nothing tells a spell that will catch up from cycles lost until the catch-up comes, so
    the stream's time counts its own frames, and each read is only compared, in whole
    cycles, with the position at which its block is due. An offset is taken only once the
    newest reads of a run in a row have all shown at least it for confirmReads() reads (for
    one cycle off, a third of a second at 48 kHz whatever the block size; fewer the further
    off), by the least offset among them. A lag that keeps growing, a cycle lost now and then
    with no catch-up between, is so taken as it grows, not held back to the run's first and
    smallest reading:
    - ahead: cycles whose blocks never came (a gap, counted in cycles, however many). The
      window slides, so a stream that keeps losing cycles takes each loss once the run since
      it is long enough;
    - behind (a stream that started on a late read, a true repeat, a driver that stepped
      back): the stream's time stands still for that many blocks. Their frames are dropped
      (capture) or silence is played (playback), and the block after them is marked
      `resumed`, so that time never goes back where the server's did not. Further behind than
      kRestartBlocks, the driver started over: the timeline starts afresh from its position.

    Less than half a cycle off (a stream whose converter hands over a frame or two more or
    less than the step) is not an offset: the due position follows it and the stream's time
    stays its own count. A run whose positions advance against the frames delivered at
    another ratio than before it is a counter that changed its scale: the timeline starts
    afresh and counts no gap. So does a new clock, at once. Pure: no clock, no I/O; one
    thread (the stream's). */
class StreamTimeline {
public:
    struct Block {
        /** The block's first frame on the stream's timeline. */
        uint64_t time = 0;
        /** Frames of the server's clock from its position to the block's place on it
            (negative: the block belongs to a cycle before the one under way). */
        int64_t offset = 0;
        /** Cycles the server ran without the stream just before this block: the gap the
            timeline took here; 0 for any other block. */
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

    /** Reads in a row that must show an offset of one cycle before it is taken, at the
        least. */
    static constexpr uint32_t kConfirmReads = 16;
    /** Frames of the server's clock a run one cycle off must span before its offset is taken:
        late spells come from a thread that is not run for a while, which at small blocks is
        many reads. */
    static constexpr uint64_t kConfirmFrames = 16384;
    /** Reads in a row that confirm any offset: one far reading is never acted on. */
    static constexpr uint32_t kConfirmFewest = 4;
    /** The reads remembered, and so the longest confirmation. */
    static constexpr uint32_t kHistory = 256;
    /** Cycles behind beyond which a confirmed position is taken as the driver's restart. */
    static constexpr uint64_t kRestartBlocks = 8;

    /** Reads in a row that confirm an offset of `cycles` cycles of `step` frames. A stream
        that many cycles late has as many blocks waiting and catches up the sooner, so the
        further off a run is, the fewer reads confirm it. */
    static constexpr uint32_t confirmReads(uint64_t step, int64_t cycles = 1)
    {
        step = std::max<uint64_t>(step, 1);
        const uint64_t one =
            std::clamp<uint64_t>((kConfirmFrames + step - 1) / step, kConfirmReads, kHistory);
        const uint64_t off = cycles < 0 ? uint64_t(0) - uint64_t(cycles) : uint64_t(cycles);
        return uint32_t(
            std::max<uint64_t>((one + off - 1) / std::max<uint64_t>(off, 1), kConfirmFewest));
    }

    /** The time of a block of `frames` frames that arrives while driver `clock` shows
        `position`, in a cycle of `step` frames of that clock (0: as many as the block). */
    Block next(uint64_t position, uint32_t frames, uint32_t clock, uint64_t step = 0);
    /** Forgets the stream's time: the next block takes the server's position. */
    void reset() { m_started = false; }

private:
    struct Read {
        int64_t cycles = 0; // off the due position, in whole cycles
        uint64_t position = 0;
        uint32_t frames = 0;
    };

    void restart(uint64_t position);
    /** The newest reads of the run that confirm an offset (their least, in m_least), or 0. */
    uint32_t confirmedWindow(uint64_t step);
    /** Acts on the offset (m_least) that the newest `window` reads confirmed. */
    void confirm(Block &block, uint32_t frames, uint64_t step, uint32_t window);
    /** Whether the newest `window` reads' positions advanced against their frames at the
        ratio of the reads on time before them. */
    bool keepsScale(uint32_t window) const;
    /** Takes `cycles` off the run's reads and finds the run still standing. */
    void shiftRun(int64_t cycles);
    const Read &read(uint32_t back) const
    {
        return m_reads[(m_newest + kHistory - back) % kHistory];
    }

    bool m_started = false;
    uint32_t m_clock = 0;
    uint64_t m_next = 0;       // where the last block ended, in the stream's frames
    uint64_t m_due = 0;        // the position at which the next block is due
    uint32_t m_dropBlocks = 0; // blocks still to stand still for
    bool m_resume = false;     // the next delivered block follows a standstill
    // The last reads, newest at m_newest; how many of the newest were off the same way in a
    // row, and the least offset among those that confirmed it.
    Read m_reads[kHistory] = {};
    uint32_t m_newest = 0;
    uint32_t m_run = 0;
    int64_t m_least = 0;
    // The step and frames of the newest read on time: the ratio a run is checked against.
    uint64_t m_onTimeStep = 1;
    uint32_t m_onTimeFrames = 1;
};
