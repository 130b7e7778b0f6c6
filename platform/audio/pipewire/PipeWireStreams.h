#pragma once

#include "platform/audio/AudioSystem.h"
#include "platform/audio/pipewire/PipeWireRegistryMirror.h"
#include "platform/audio/pipewire/StreamTimeline.h"

#include <QString>

#include <pipewire/pipewire.h>

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

struct PipeWireBackend;
struct spa_io_position;

/** Our I/O: one mono stream per IO, with the link we make for it where the session manager
    makes none, and its two real-time process callbacks.

    Threads: start and stop on control threads; stream, link and node events on the loop
    thread; the process callbacks on the data thread (real time: no lock, no allocation);
    a client hears of its stream's end from the worker. See PipeWireBackend.h for the lock
    order. */
class PipeWireStreams {
public:
    using IOID = AudioSystem::IOID;
    using ChannelPort = PipeWireRegistryMirror::ChannelPort;

    /** One IO: a mono stream carrying one device channel, which is one of the client's
        stream channels (the others stay silent). */
    struct IO {
        PipeWireStreams *streams = nullptr;
        IOID id = 0;
        AudioObjectID device = kAudioObjectUnknown;
        bool capture = true;
        AudioCaptureClient *captureClient = nullptr;
        AudioPlaybackClient *playbackClient = nullptr;
        uint32_t streamChannels = 0;
        uint32_t streamChannel = 0; // the one the stream carries
        ChannelPort target;
        bool manualLink = false;
        pw_stream *stream = nullptr;
        spa_hook listener{};
        pw_proxy *link = nullptr;
        spa_hook linkListener{};      // the link's info (its state)
        spa_hook linkProxyListener{}; // errors and removal of the link object
        std::atomic<spa_io_position *> position{nullptr};
        std::vector<float> scratch;
        std::atomic<bool> active{false};
        // Set once when the stream ended without stopIO; the client is told once.
        std::atomic<bool> failed{false};
        // Published by the data thread for the control side.
        std::atomic<uint32_t> quantum{0};
        std::atomic<double> rateDiff{1.0};
        std::atomic<uint32_t> formatRate{0};
        // The sample times of the blocks handed to the client (data thread).
        StreamTimeline timeline;
        // The device node it plays into or records from was removed (loop lock).
        bool targetGone = false;
        // When a stopped IO that still holds its node running is torn down (loop lock).
        timespec lingerUntil{};

        float *channel(uint32_t k) { return scratch.data() + size_t(k) * kMaxBlockFrames; }
    };

    /** What our streams on a device see of its graph clock; rate 0 when none runs. */
    struct Running {
        uint32_t rate = 0;
        uint32_t quantum = 0;
        double rateDiff = 1.0;
    };

    explicit PipeWireStreams(PipeWireBackend &backend);
    PipeWireStreams(const PipeWireStreams &) = delete;
    PipeWireStreams &operator=(const PipeWireStreams &) = delete;

    /** AudioSystem::startCapture and startPlayback. Control thread; takes the loop lock. */
    OSStatus start(bool capture, AudioObjectID device, const AudioChannelMap &map,
                   uint32_t streamChannels, AudioCaptureClient *captureClient,
                   AudioPlaybackClient *playbackClient, IOID &ioId);
    /** AudioSystem::stopIO. Control thread; takes the loop lock. */
    void stop(IOID id);
    Running running(AudioObjectID device) const;

    /** Ends the IOs on a device that went away, with one console line. Loop thread. */
    void endDevice(AudioObjectID device, const QString &uid);
    /** Ends every IO after the connection broke; their clients are told. Loop lock held. */
    void endAll();
    /** Tears down every IO without telling anyone (the system goes). Loop lock held. */
    void destroyAll();
    /** Links streams the session manager leaves alone (playback into a source node) once
        both ports exist. Loop thread. */
    void linkPending();
    /** Suspends a device node our streams left once it falls idle. Loop thread. */
    void nodeStateChanged(uint32_t node, pw_proxy *proxy, pw_node_state state);
    /** A server object is gone. Loop thread. */
    void nodeRemoved(uint32_t id);
    /** The server is gone. Loop lock held. */
    void forgetServer();
    /** Creates and removes the timers of the link check and of stopped streams. Loop lock
        held. */
    void openTimers();
    void closeTimers();

private:
    // Real time (data thread): no lock, no allocation.
    static void onCaptureProcess(void *data);
    static void onPlaybackProcess(void *data);
    static void fillTimeStamp(AudioTimeStamp &ts, IO &io, const spa_io_position *pos,
                              uint32_t frames);
    static void publishClock(IO &io, const spa_io_position *pos);
    /** The IO's scratch channels as one buffer list, `frames` long. */
    static AudioBufferList scratchList(IO &io, uint32_t frames);

    // Loop thread.
    static void onIOChanged(void *data, uint32_t id, void *area, uint32_t size);
    static void onParamChanged(void *data, uint32_t id, const spa_pod *param);
    static void onStateChanged(void *data, pw_stream_state old, pw_stream_state state,
                               const char *error);
    static void onLinkInfo(void *data, const pw_link_info *info);
    static void onLinkError(void *data, int seq, int res, const char *message);
    static void onLinkRemoved(void *data);
    static void onLinkCheck(void *data, uint64_t expirations);
    static void onLingerEnd(void *data, uint64_t expirations);
    static QString streamName(const IO &io);

    /** Ends an IO that the server ended: it renders no more and its client is told once,
        from the worker. `why` (when not empty) is printed once. Loop thread or loop lock. */
    void failIO(IO &io, OSStatus status, const QString &why);
    /** Tells the client of a failed IO, unless stopIO came first. Worker. */
    void tellFailed(IOID id, OSStatus status);
    /** Returns once the data thread's current cycle is over. Loop lock held. */
    void waitForDataCycle();
    /** Looks at the links again a few seconds from now. Loop lock held. */
    void scheduleLinkCheck();
    /** Tears down the stream of an IO. Loop lock held. */
    void destroyStream(IO &io);
    /** Keeps a stopped IO's stream linked, silent and unheard, for a while. Loop lock held. */
    void linger(std::unique_ptr<IO> io);
    /** Tears down the lingering streams that `done` picks. Loop lock held. */
    template <typename Pred> void endLingering(Pred done);
    void armLingerTimer();

    PipeWireBackend &m_backend;
    mutable std::mutex m_mutex;
    std::map<IOID, std::unique_ptr<IO>> m_ios; // m_mutex
    IOID m_nextIO = 1;                         // m_mutex
    // Device nodes our streams left; the loop thread suspends those that fall idle.
    std::set<uint32_t> m_leftNodes; // loop lock
    // Stopped IOs whose streams still hold their nodes running, oldest first.
    std::vector<std::unique_ptr<IO>> m_lingering; // loop lock
    spa_source *m_lingerTimer = nullptr;          // loop lock
    // Fires a few seconds after the last start; its line is printed once per spell.
    spa_source *m_linkCheck = nullptr; // loop lock
    bool m_unlinkedReported = false;   // loop lock
};
