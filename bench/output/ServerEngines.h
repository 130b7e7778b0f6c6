#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CoreAudioDevice;
class CoreAudioDeviceMonitor;
class Engine;
class Output;
class PipeWireAudioSystem;
class PipeWireProfiler;

/** The routing engine on a headless PipeWire server (tests/support/with-pipewire.sh), as the
    benches run it: a capture engine for every input channel of the interface's stand-in and of
    the virtual device (14), an output mixer for every output channel of both (12). Main
    thread. */
class ServerEngines {
public:
    ServerEngines();
    /** Stops the mixers and engines, then lets the server connection go. */
    ~ServerEngines();
    ServerEngines(const ServerEngines &) = delete;
    ServerEngines &operator=(const ServerEngines &) = delete;

    /** Connects to the server, finds both devices and runs the graph at `rate`. False, with a
        line on stderr, when any of it fails. */
    bool open(double rate);
    /** Starts the capture engines and the mixers: mixer `o` (the interface's outputs first)
        takes source `s` when `routed(o, s)`; with `resampleAll` the sources on a mixer's own
        clock are resampled too. `beforeStart` is called for each mixer before its engine
        starts. Then waits two seconds for the streams to link and the controllers to settle. */
    void start(const std::function<bool(int output, int source)> &routed, bool resampleAll,
               const std::function<void(Output &)> &beforeStart = {});
    /** The graph's rate as the virtual device reports it. */
    double rate() const;

    /** A figure for each side of the two devices, in the order sideNames gives. */
    using PerSide = std::array<uint64_t, 4>;
    static constexpr std::array<const char *, 4> sideNames = {
        "interface capture", "interface playback", "virtual device capture",
        "virtual device playback"};
    /** Per side, the server's ids of our stream nodes. */
    std::array<std::vector<uint32_t>, 4> streamNodes() const;
    /** Per side, the cycles the server reported those nodes had not finished so far. */
    static PerSide notFinished(const PipeWireProfiler &profiler,
                               const std::array<std::vector<uint32_t>, 4> &nodes);
    /** Per side, the gaps our streams' timelines took so far (cycles whose blocks never came). */
    PerSide timelineGaps() const;
    /** Per side, the steps back our streams' timelines took so far onto the server's clock. */
    PerSide timelineStepsBack() const;
    /** "interface capture 1, interface playback 0, ..." of b - a. */
    static std::string describe(const PerSide &a, const PerSide &b);

    std::shared_ptr<PipeWireAudioSystem> system;
    std::unique_ptr<CoreAudioDeviceMonitor> monitor;
    std::shared_ptr<CoreAudioDevice> interface;
    std::shared_ptr<CoreAudioDevice> virtualDevice;
    std::vector<std::shared_ptr<Engine>> engines;
    std::vector<std::shared_ptr<Output>> outputs;
};
