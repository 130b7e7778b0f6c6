#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

/** An outside application for the audio tests: its own connection to the server and one mono
    stream that either plays a sine into a node's channel or records a node's channel and
    measures what it hears. */
class PipeWireProbe {
public:
    /** A recorder measures the tone over the blocks that carry it whole: a block with a skip,
        a repeat or a gap in it (a cycle some client of the graph missed), or one after a
        cycle the recorder itself missed, counts as damaged instead of pulling the frequency
        and level off. Level and silence checks of the whole window use `rms`. */
    struct Measurement {
        /** Over every sample. */
        double rms = 0;
        /** From the zero crossings of the whole blocks: about the tone's frequency. */
        double frequency = 0;
        /** Over the whole blocks. */
        double toneRms = 0;
        uint64_t samples = 0;
        /** Samples in whole blocks. */
        uint64_t toneSamples = 0;
        /** The longest stretch of whole blocks one after the other, in samples. */
        uint64_t longestWholeRun = 0;
        /** Blocks not whole: a break or two zeros in a row in them. */
        uint64_t damagedBlocks = 0;
        /** Cycles of the graph the recorder missed (its position jumped). */
        uint64_t skippedCycles = 0;

        /** The figures in one line, for failure messages. */
        QString text() const;
        /** Samples that do not continue a sine of the tone frequency the recorder expects
            from the two before them: a skip, a repeat or a gap each give a few. */
        uint64_t breaks = 0;
        /** The longest run of samples at zero. */
        uint64_t longestZeroRun = 0;
        /** Places where the tone does not go on: a skip, a repeat or a gap of zeros, each
            counted once (breaks and zeros less than a millisecond apart are one). */
        uint64_t breakEvents = 0;
    };

    /** A run of zeros a recorder heard: when its first zero was due on the graph's clock
        (CLOCK_MONOTONIC nanoseconds) and how many samples it lasted. */
    struct Silence {
        int64_t startNs = 0;
        uint64_t samples = 0;
    };

    /** Plays `frequency` Hz at `amplitude` into channel AUX`channel` of `node`. With
        `manualLink` the probe links its port itself (the session manager does not link
        playback into a source node). nullptr when no server answers. */
    static std::unique_ptr<PipeWireProbe> tone(const QString &node, int channel, double frequency,
                                               double amplitude, bool manualLink = false);
    /** Records channel AUX`channel` of `node`; `captureSink` records what is played into a
        sink or duplex node. `toneFrequency` is the tone it expects to hear (for
        Measurement::breaks). nullptr when no server answers. */
    static std::unique_ptr<PipeWireProbe> recorder(const QString &node, int channel,
                                                   bool captureSink, double toneFrequency = 1000);

    /** Waits up to `ms` until every recorder of `recorders` (nulls skipped) has recorded a
        block: on a busy machine the session manager takes a while to link a new one. False
        when one never did. Main thread (runs the event loop). */
    static bool waitUntilRecording(const std::vector<std::unique_ptr<PipeWireProbe>> &recorders,
                                   int ms = 5000);

    ~PipeWireProbe();

    /** What was recorded since the start or the last reset. Any thread. */
    Measurement measurement() const;
    /** Forgets what was recorded so far (from the next block on). */
    void reset();
    /** The runs of zeros of a millisecond or more that ended since the start or the last
        reset, oldest first (the first kSilenceLog of them). Any thread. */
    std::vector<Silence> silences() const;
    static constexpr size_t kSilenceLog = 4096;

private:
    PipeWireProbe();
    struct Impl;
    std::unique_ptr<Impl> d;
};
