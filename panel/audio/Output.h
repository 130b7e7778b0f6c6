#pragma once

#include "panel/audio/DriftRateController.h"
#include "panel/audio/DriftTimerQueue.h"
#include "panel/audio/SampleTimeStamp.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/CoreAudioDevice.h"
#include "platform/audio/MatrixMixerUnit.h"
#include "platform/audio/VarispeedUnit.h"

#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

class Engine;

/** One output mixer: drives one output channel of one device from the 14 capture engines.
    Each source's varispeed pulls from the source's ring at the source's sample time, offset
    so that the read trails the capture by the group's safety offset and one output block
    (room for a device cycle that runs late); a drift controller trims each varispeed's rate
    every 100 ms; a matrix mixer sums the varispeeds.

    Sources 0 to 5 (the interface's inputs) form the hardware group, 6 to 13 (the virtual
    device's) the virtual group; each group has its own safety offset and rates. A safety
    offset follows the block sizes the streams deliver, which a server may change at any
    cycle; the group's sources are then anchored anew.

    Threads: create, start, stop and destroy on a control thread (normally the main thread);
    the callbacks run on the render thread of the output device; the drift controller on the
    drift timer queue. `enableArray`, `isStart`, `isMute`, the rates, sample times and offsets
    are atomics, so callers may change them while the mixer runs. A source that is not routed
    (or muted) is not pulled at all: its varispeed does no work. */
class Output : public std::enable_shared_from_this<Output> {
public:
    static constexpr int kSourceCount = 14;
    static constexpr int kHardwareSourceCount = 6;

    static constexpr int64_t kNotHeld = std::numeric_limits<int64_t>::min();

    /** What became of one read of a source; all but Played leave the block silent. The
        two that come before a read (Reanchored, StepFollowed) do not end it. */
    enum class ReadOutcome {
        Played,       // fetched from the ring; frames it did not hold are silent
        Quiet,        // no running writer, not routed, muted, or a time out of range
        Anchored,     // the first read since the source was pulled: anchored
        Reanchored,   // the blocks changed size or the writer's time stood still: anchored
        StepFollowed, // the distance stayed a step off its place: anchored (a resync)
        WaitStarted,  // caught up with its writer: waits for it (a resync)
        Waiting,      // still waiting
        WaitEnded,    // the writer is far enough ahead again, or lost: anchored
        FellBehind,   // fell behind all the ring holds: anchored (a resync)
        FetchFailed,  // the ring refused the read: anchored
    };

    /** A resync of a source's reader, for measurements: why, and where its writer stood at
        that moment. */
    struct Resync {
        int source = -1;
        ReadOutcome outcome = ReadOutcome::Quiet;
        /** Frames the reader's end was past its writer's (negative: before the ring's start);
            for a step, how far the distance was short of its place. */
        int64_t pastWriter = 0;
        /** Nanoseconds between the writer's newest block and the read, by their host times. */
        int64_t writerAgeNs = 0;
        /** The writer's gaps (frames) and standstills so far. */
        uint64_t writerGapFrames = 0;
        uint64_t writerStepsBack = 0;
        /** The output frames this mixer's own gaps skipped so far. */
        uint64_t outputSkippedFrames = 0;
    };
    /** The newest kResyncLog resyncs, k counting from 0 since creation (resyncsLogged() in
        all). Written by the render thread; read while it runs, a slot may mix two records. */
    static constexpr size_t kResyncLog = 256;
    Resync resync(uint64_t k) const;
    uint64_t resyncsLogged() const { return m_resyncsLogged.load(std::memory_order_acquire); }

    /** What the mixer keeps for one source. Each field has one writing thread, named beside
        it; the others only read it, or ask the writer through a flag. */
    class Source {
    public:
        /** The rate converter; its rate is set by the drift timer (and by buildGraph before
            the engine starts). */
        std::shared_ptr<VarispeedUnit> varispeed;
        /** Input sample time of the newest pull; -1 until the first since the source was
            last pulled. Render thread. */
        std::atomic<double> lastSampleTime{-1.0};
        /** Capture sample time minus this output's, taken when the source was anchored.
            Render thread. */
        std::atomic<double> sampleOffset{0.0};
        /** The controller's accumulated error. Drift timer. */
        std::atomic<double> integral{0.0};
        /** The controller's history and previous error. Drift timer. */
        DriftRateController drift;

        /** What became of the source's reads, for measurements: written by the render thread,
            read relaxed anywhere. A frame counted here was played as silence. */
        struct Reads {
            /** Waits for the writer after the reader caught up with it, the output frames
                they took, and the longest of them. */
            std::atomic<uint64_t> holds{0};
            std::atomic<uint64_t> heldFrames{0};
            std::atomic<uint64_t> longestHold{0};
            /** Times the source was anchored anew without a wait before (its first read, its
                writer's timeline stepped or its blocks changed size, it fell behind what the
                ring holds, a fetch failed), and the output frames played silent for it. */
            std::atomic<uint64_t> anchors{0};
            std::atomic<uint64_t> anchorFrames{0};
            /** Frames read where the ring held nothing (played as silence). */
            std::atomic<uint64_t> missingFrames{0};
        };
        Reads reads;

    private:
        friend class Output;
        // Render thread.
        bool pulled = false;
        bool flushing = false;
        bool busPulled = false;
        bool sameClock = false;
        // The block sizes changed since the source was anchored, and the length of its
        // writer's blocks when it was.
        bool reanchor = false;
        uint32_t anchorBlock = 0;
        // Anchored before the output's stamps settled: anchored anew once they have.
        bool anchoredUnsettled = false;
        // The writer's timeline resumes seen so far (Engine::timelineResumes).
        uint64_t writerResumes = 0;
        // While the reader waits for its writer: the first sample time not yet played, and
        // the writer's end when it began waiting; kNotHeld otherwise.
        int64_t holdAt = kNotHeld;
        int64_t holdWriterEnd = 0;
        uint64_t heldSoFar = 0; // output frames of the wait under way
        // Frames the reader plays behind its place while its writer's time trails that
        // writer's clock.
        int64_t trail = 0;
        // Written by the render thread, read anywhere.
        std::atomic<bool> onOutputClock{false};
        // The newest pull's input time and host time, for the drift controller.
        SampleTimeStamp readStamp;
        // Bumped by the render thread whenever the source is anchored anew, so that the
        // controller drops the distances it measured before; with restartRate set first when
        // the controller must start over from the group's initial rate. The drift timer
        // applies both, so the rate and the integral keep one writer.
        std::atomic<uint32_t> anchorGeneration{0};
        std::atomic<bool> restartRate{false};
        uint32_t controllerGeneration = 0; // drift timer
        // Ticks in a row whose distance was further off the safety offset than drift can move
        // it (drift timer); when there are enough, the timer sets stepSeen and the render
        // thread anchors the source anew.
        int offTicks = 0;
        std::atomic<bool> stepSeen{false};
        std::atomic<int64_t> stepOff{0}; // the distance's step off the safety offset, then
    };

    /** Per source: routed into this output. Entries are atomics, so a caller may change one
        entry or the whole row while the render thread reads it; a block sees every entry
        either before or after a change. */
    class EnableArray {
    public:
        bool operator[](int source) const
        {
            return source >= 0 && source < kSourceCount &&
                   m_flags[size_t(source)].load(std::memory_order_relaxed);
        }
        /** Sets one entry; sources outside 0..13 are ignored. */
        void set(int source, bool on)
        {
            if (source >= 0 && source < kSourceCount)
                m_flags[size_t(source)].store(on, std::memory_order_relaxed);
        }
        /** Replaces the row: entries beyond `values` become false, values beyond 14 are
            dropped. */
        void assign(const std::vector<bool> &values);
        std::vector<bool> values() const;
        bool any() const;
        int size() const { return kSourceCount; }

    private:
        std::array<std::atomic<bool>, kSourceCount> m_flags{};
    };

    /** Builds the mixer for the 0-based `outputChannel` of `device`, reading the sources
        from `inputUnits` (hardware group first). Nothing sounds until startEngine. Control
        thread; never fails (a failed step prints a status line and leaves the mixer silent).
     */
    static std::shared_ptr<Output>
    init(std::shared_ptr<CoreAudioDevice> device,
         std::optional<std::vector<std::shared_ptr<Engine>>> inputUnits, int outputChannel);
    /** Stops the drift timer (waiting out a tick under way) and the engine; prints
        "222222222222". */
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    /** Wires the graph around `unit` (none: the mixer stays silent for good): output device,
        varispeed rates and limits, mixer inputs, output channel map, callbacks. Control
        thread, before the engine starts. */
    void buildGraph(std::shared_ptr<MatrixMixerUnit> unit,
                    const std::shared_ptr<CoreAudioDevice> &device, int outputChannel);
    /** Registers the mixer notifications and the 14 source callbacks. */
    void installCallbacks();
    /** Starts the engine, the drift controller's timer and sets the matrix gains to unity.
        Callers set isStart and enableArray and schedule this on the main queue 200 ms later
        through a weak reference. Main thread; a failed start prints a status line and leaves
        the mixer stopped without timer. */
    void startEngine();
    /** Told about every mixer whose engine startEngine has just started and set to unity
        gains, so that the gains the panels keep can be put back in force at once. Set by the
        layout that keeps them; unset, nobody is told. Main thread. */
    static std::function<void(Output &)> didStartEngine;
    /** Schedules startEngine on the main queue `milliseconds` later over a weak reference,
        as callers that route a source into an idle mixer do. A stop of `outputEngine` in
        between (the device went away, the units were rebuilt) cancels it. Any thread. */
    static void startAfterMilliseconds(const std::shared_ptr<Output> &output, int milliseconds);
    /** Retakes the safety offsets and the 14 sample offsets. Render thread (also safe from a
        control thread while the engine is stopped). */
    void computeSampleOffsets();
    /** (Re)starts the 100 ms drift timer on the drift timer queue. Control thread. */
    void startVarispeedTimer();
    /** One drift-controller step for `source`. A source on this mixer's own clock needs
        none: its rate stays. Drift timer queue. */
    void computeVarispeedRate(int source);
    /** Whether `source` runs on the clock of this mixer's device, as its newest blocks say:
        it is then read without resampling and without drift control. Any thread. */
    bool onOutputClock(int source) const
    {
        return source >= 0 && source < kSourceCount &&
               sources[size_t(source)].onOutputClock.load(std::memory_order_relaxed);
    }

    /** The render notification of the matrix mixer: acts on post-render (flags exactly 8)
        only, measuring the level, or silencing the output while nothing is routed. Render
        thread; always noErr. */
    static OSStatus mixerRenderNotify(void *refCon, uint32_t *ioActionFlags,
                                      const AudioTimeStamp *inTimeStamp, uint32_t inBusNumber,
                                      uint32_t inNumberFrames, AudioBufferList *ioData);

    /** The output channel map of a device with `deviceChannels` output channels: all -1 but
        `outputChannel`, which takes the left stream channel (0) when even and the right (1)
        when odd. A channel the device does not have leaves every entry -1. */
    static AudioChannelMap outputChannelMap(uint32_t deviceChannels, int outputChannel);

    /** Sets the master volume to `masterVolume` and every input, output and crosspoint gain
        of `unit` to 1; a failed set prints a status line and the loop goes on. */
    static void initMatrixMixerUnity(MatrixMixerUnit *unit, float masterVolume);

    std::shared_ptr<CoreAudioDevice> device;
    const std::unique_ptr<AudioEngine> outputEngine;
    const std::optional<std::vector<std::shared_ptr<Engine>>> inputUnits;
    EnableArray enableArray;
    std::atomic<bool> isStart{false};
    std::atomic<bool> isMute{false};
    /** Resamples the sources on this mixer's own clock too, as if each ran on a clock of its
        own: what two devices in separate graphs cost. For measurements; set before
        startEngine(). */
    bool resampleEverySource = false;
    std::shared_ptr<MatrixMixerUnit> mixerUnit;
    std::atomic<double> volumeIntensity{0.0};
    std::atomic<double> safetyHardOffset{0.0};
    std::atomic<double> safetyNullOffset{0.0};
    float initialHardVarispeedRate = 0;
    float initialNullVarispeedRate = 0;
    float lowestHardVarispeedRate = 0;
    float highestHardVarispeedRate = 0;
    float lowestNullVarispeedRate = 0;
    float highestNullVarispeedRate = 0;
    /** The source callbacks: callback[i] renders source i (refCon: this Output). */
    const std::array<AURenderCallback, kSourceCount> callback;
    int computeVarispeedCyclesPerSecond = 10;
    std::shared_ptr<DriftTimerQueue::Timer> computeVarispeedRateTimer;
    /** Everything the mixer keeps per source. */
    std::array<Source, kSourceCount> sources;
    /** Ring fetches that failed since creation (diagnostics). */
    std::atomic<uint64_t> fetchErrorCount{0};
    /** Times a source's reader caught up with its ring's writer (the source's clock slowed
        or stalled) and waited for it, fell behind what the ring holds, or found its distance
        a step off its place, and was anchored anew (diagnostics). */
    std::atomic<uint64_t> readerResyncCount{0};
    /** Times this mixer's output time jumped ahead (the server ran cycles without its stream),
        and the output frames skipped so (diagnostics). */
    std::atomic<uint64_t> outputSkips{0};
    std::atomic<uint64_t> outputSkippedFrames{0};

private:
    Output(std::shared_ptr<CoreAudioDevice> device,
           std::optional<std::vector<std::shared_ptr<Engine>>> inputUnits);

    template <int Source>
    static OSStatus channelRender(void *refCon, uint32_t *ioActionFlags,
                                  const AudioTimeStamp *inTimeStamp, uint32_t inBusNumber,
                                  uint32_t inNumberFrames, AudioBufferList *ioData);
    template <size_t... Sources>
    static std::array<AURenderCallback, kSourceCount>
        makeCallbacks(std::index_sequence<Sources...>);

    static OSStatus pullRenderNotify(void *refCon, uint32_t *ioActionFlags,
                                     const AudioTimeStamp *inTimeStamp, uint32_t inBusNumber,
                                     uint32_t inNumberFrames, AudioBufferList *ioData);
    void renderSource(int source, const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data);
    void followSourceClocks(uint64_t outputClock);
    // Input frames a source's reader takes per output frame: its varispeed's rate, or 1 on
    // this mixer's own clock, where it is copied.
    double readSpeed(int source) const
    {
        return onOutputClock(source) ? 1.0 : double(sources[size_t(source)].varispeed->rate());
    }
    void syncPulledSources();
    void releaseUnpulledSources();
    void anchorSource(int source);

    // The source callback in parts. Render thread.
    ReadOutcome readSource(int source, const AudioTimeStamp &ts, uint32_t frames,
                           AudioBufferList &data, uint64_t &missing);
    /** The source's capture engine, while it runs and has written; null otherwise. */
    const Engine *runningWriter(int source) const;
    ReadOutcome anchorFirstRead(int source);
    /** Anchors anew where the writer's blocks or time changed under the reader. */
    void followWriter(int source, const Engine &e, bool writerResumed);
    ReadOutcome hold(int source, const Engine &e, int64_t heldStart, int64_t heldEnd,
                     double behind);
    ReadOutcome fetch(int source, const Engine &e, int64_t start, int64_t end,
                      AudioBufferList &data);
    /** Counts one outcome into Source::reads and the mixer's counters, the only place that
        does. */
    void noteRead(int source, ReadOutcome outcome, uint32_t frames, uint64_t missing);
    void noteHoldDropped(int source);
    void logResync(int source, ReadOutcome outcome);
    std::optional<double> writerLead(int source, const Engine &engine) const;
    // How far a reader's start trails its writer's: the group's safety offset, plus one
    // output block for a device cycle that runs late. A writer late by up to one output block
    // still has each block stored before the reader needs it. Render thread.
    double readBehind(bool hard) const
    {
        return (hard ? safetyHardOffset : safetyNullOffset).load(std::memory_order_relaxed) +
               double(m_outputBlock);
    }
    bool writerLate(int source, const Engine &engine, const AudioTimeStamp &ts, int64_t end) const;
    /** How far behind its place the reader whose place ends at `end` plays this block, where
        its writer's newest frame is `heldEnd`; none where it caught up with a slow writer. */
    std::optional<int64_t> trailLateWriter(int source, const Engine &engine,
                                           const AudioTimeStamp &ts, int64_t end,
                                           int64_t heldEnd, double behind);
    void restartController(int source);
    bool storeSafetyOffsets();
    void followOutputClock(const AudioTimeStamp &ts, uint32_t sliceFrames);
    void followOutputStamps(const AudioTimeStamp &ts);
    void followBlockSizes();
    uint32_t newestCaptureBlock(int firstSource, int endSource) const;

    // Per group, the devices' safety offsets (capturing side plus this output's side), read
    // when the graph is built: the render thread may not query devices. Nothing when a value
    // is missing or the group's safety sum overflowed.
    std::optional<double> m_hardLatency;
    std::optional<double> m_nullLatency;
    // The block sizes the safety offsets cover: each group's capturing device's and this
    // output's. They start as the devices reported them when the graph was built; the render
    // thread then follows the blocks the streams deliver, since a server may change its block
    // size at any cycle.
    uint32_t m_hardInputBlock = 0;
    uint32_t m_nullInputBlock = 0;
    uint32_t m_outputBlock = 0;
    // Frames the mixer renders in the current slice of the output's block, and the output
    // sample time the next slice should start at (kNoSampleTime before the first).
    uint32_t m_sliceFrames = 0;
    double m_nextOutputTime = -1.0;
    // Whether the output's blocks have kept one relation of sample time to host time for
    // kSettleBlocks in a row, how many have so far, and the newest block's relation.
    bool m_outputSettled = false;
    int m_settledBlocks = 0;
    double m_outputRelation = 0;
    double m_outputRate = 0; // the output device's actual rate; 0 when unknown
    bool m_anchored = false;
    struct ResyncSlot {
        std::atomic<int> source{-1};
        std::atomic<ReadOutcome> outcome{ReadOutcome::Quiet};
        std::atomic<int64_t> pastWriter{0};
        std::atomic<int64_t> writerAgeNs{0};
        std::atomic<uint64_t> writerGapFrames{0};
        std::atomic<uint64_t> writerStepsBack{0};
        std::atomic<uint64_t> outputSkippedFrames{0};
    };
    std::array<ResyncSlot, kResyncLog> m_resyncs{};
    std::atomic<uint64_t> m_resyncsLogged{0};
    Resync m_pendingResync; // filled by the read that resyncs, logged by noteRead
};
