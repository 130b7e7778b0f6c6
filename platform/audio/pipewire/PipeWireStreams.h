#pragma once

#include "platform/audio/AudioSystem.h"
#include "platform/audio/pipewire/PipeWireConnection.h"
#include "platform/audio/pipewire/PipeWireLoopLock.h"
#include "platform/audio/pipewire/PipeWireRegistryMirror.h"
#include "platform/audio/pipewire/StreamTimeline.h"
#include "platform/foundation/ThreadSafety.h"

#include <QString>

#include <pipewire/pipewire.h>

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <vector>

struct PipeWireBackend;
struct spa_io_position;

/** Our I/O: one stream per device node and direction, carrying every channel of the node,
    with the links we make for it where the session manager makes none, and its two real-time
    process callbacks. Each IO is one channel of such a stream; a stream whose last IO stopped
    keeps running, silent, for a while and takes the next IO on its node.

    Threads: start and stop on control threads; stream, link and node events on the loop
    thread; the process callbacks on the data thread (real time: no lock, no allocation);
    a client hears of its stream's end from the worker. See PipeWireBackend.h for the lock
    order. */
class PipeWireStreams {
public:
    using IOID = AudioSystem::IOID;
    using ChannelPort = PipeWireRegistryMirror::ChannelPort;
    struct Stream;

    /** One IO: one device channel, which is one of the client's stream channels (the others
        stay silent), carried by one channel of a Stream. */
    struct IO {
        IOID id = 0;
        AudioObjectID device = kAudioObjectUnknown;
        bool capture = true;
        AudioCaptureClient *captureClient = nullptr;
        AudioPlaybackClient *playbackClient = nullptr;
        uint32_t streamChannels = 0;
        uint32_t streamChannel = 0; // the one the device channel fills
        ChannelPort target;
        Stream *stream = nullptr; // IO lock; null once the stream is gone
        uint32_t slot = 0;        // the channel of `stream` it is
        std::vector<float> scratch;
        std::atomic<bool> active{false};
        // Set once when the stream ended without stopIO; the client is told once.
        std::atomic<bool> failed{false};

        float *channel(uint32_t k) { return scratch.data() + size_t(k) * kMaxBlockFrames; }
    };

    /** One server stream: every channel of one device node in one direction. */
    struct Stream {
        struct Link {
            Stream *stream = nullptr;
            uint32_t channel = 0;
            pw_proxy *proxy GUARDED_BY(pipeWireLoop) = nullptr;
            spa_hook listener{};      // the link's info (its state)
            spa_hook proxyListener{}; // errors and removal of the link object
        };

        PipeWireStreams *streams = nullptr;
        AudioObjectID device = kAudioObjectUnknown;
        bool capture = true;
        std::vector<ChannelPort> ports; // the node's channels, in the stream's order
        bool manualLink = false;
        pw_stream *stream = nullptr;
        spa_hook listener{};
        std::vector<std::unique_ptr<Link>> links; // one per channel when we link it
        // The IO of each channel, or null; read by the data thread.
        std::unique_ptr<std::atomic<IO *>[]> clients;
        std::vector<IO *> members; // the same IOs (IO lock)
        std::atomic<spa_io_position *> position{nullptr};
        // Ended by the server: it takes no new IO.
        std::atomic<bool> failed{false};
        // Published by the data thread for the control side.
        std::atomic<uint32_t> quantum{0};
        std::atomic<double> rateDiff{1.0};
        std::atomic<uint32_t> formatRate{0};
        // The sample times of its blocks, one for all its channels (data thread).
        StreamTimeline timeline;
        // What its timeline took (written by the data thread, read relaxed).
        std::atomic<uint64_t> gapCycles{0};
        std::atomic<uint64_t> stepsBack{0};
        // The device node it plays into or records from was removed.
        bool targetGone GUARDED_BY(pipeWireLoop) = false;
        // Without IOs it keeps its node running until then.
        bool lingering GUARDED_BY(pipeWireLoop) = false;
        timespec lingerUntil GUARDED_BY(pipeWireLoop){};

        uint32_t node() const { return ports.front().node; }
        /** The server's id of the stream's own node; SPA_ID_INVALID until it has one. */
        uint32_t ownNode() const REQUIRES(pipeWireLoop) { return pw_stream_get_node_id(stream); }
        uint32_t channels() const { return uint32_t(ports.size()); }
    };

    /** What our streams on a device see of its graph clock; rate 0 when none runs. */
    struct Running {
        uint32_t rate = 0;
        uint32_t quantum = 0;
        double rateDiff = 1.0;
    };

    explicit PipeWireStreams(PipeWireBackend &backend);

    /** The back end's loop lock, as this part names it (PipeWireBackend.h). */
    PipeWireLoopLock &loopLock() const RETURN_CAPABILITY(m_connection.loopLock())
    {
        return m_connection.loopLock();
    }
    PipeWireStreams(const PipeWireStreams &) = delete;
    PipeWireStreams &operator=(const PipeWireStreams &) = delete;

    /** AudioSystem::startCapture and startPlayback. Control thread; takes the loop lock. */
    OSStatus start(bool capture, AudioObjectID device, const AudioChannelMap &map,
                   uint32_t streamChannels, AudioCaptureClient *captureClient,
                   AudioPlaybackClient *playbackClient, IOID &ioId) EXCLUDES(m_mutex, loopLock());
    /** AudioSystem::stopIO. Control thread; takes the loop lock. */
    void stop(IOID id) EXCLUDES(m_mutex, loopLock());
    Running running(AudioObjectID device) const EXCLUDES(m_mutex);
    /** Ends the IOs on a device that went away, with one console line. Loop thread. */
    void endDevice(AudioObjectID device, const QString &uid) REQUIRES_LOOP(loopLock())
        EXCLUDES(m_mutex);
    /** Ends every IO after the connection broke; their clients are told. Loop lock held. */
    void endAll() REQUIRES_LOOP(loopLock()) EXCLUDES(m_mutex);
    /** Tears down every IO without telling anyone (the system goes). Loop lock held. */
    void destroyAll() REQUIRES_LOOP(loopLock()) EXCLUDES(m_mutex);
    /** Links streams the session manager leaves alone (playback into a source node) once
        both ports exist. Loop thread. */
    void linkPending() REQUIRES_LOOP(loopLock()) EXCLUDES(m_mutex);
    /** Suspends a device node our streams left once it falls idle. Loop thread. */
    void nodeStateChanged(uint32_t node, pw_proxy *proxy, pw_node_state state)
        REQUIRES_LOOP(loopLock()) EXCLUDES(m_mutex);
    /** A server object is gone. Loop thread. */
    void nodeRemoved(uint32_t id) REQUIRES_LOOP(loopLock()) EXCLUDES(m_mutex);
    /** The server is gone. Loop lock held. */
    void forgetServer() REQUIRES_LOOP(loopLock());
    /** Creates and removes the timers of the link check and of stopped streams. Loop lock
        held. */
    void openTimers() REQUIRES_LOOP(loopLock());
    void closeTimers() REQUIRES_LOOP(loopLock());

private:
    friend class PipeWireOwnStreams; // what benches and tests measure of our streams

    // Real time (data thread): no lock, no allocation. PipeWire calls the two process
    // callbacks through the stream's events; nothing of ours does.
    static void onCaptureProcess(void *data) REQUIRES(realTimeThread);
    static void onPlaybackProcess(void *data) REQUIRES(realTimeThread);
    /** The stream's next block of `frames` frames on its timeline; counts its gaps and steps
        back. */
    static StreamTimeline::Block nextBlock(Stream &stream, const spa_io_position *pos,
                                           uint32_t frames) REQUIRES(realTimeThread);
    static void fillTimeStamp(AudioTimeStamp &ts, const StreamTimeline::Block &block,
                              const spa_io_position *pos) REQUIRES(realTimeThread);
    static void publishClock(Stream &stream, const spa_io_position *pos) REQUIRES(realTimeThread);
    /** The IO's scratch channels as one buffer list, `frames` long. */
    static AudioBufferList scratchList(IO &io, uint32_t frames) REQUIRES(realTimeThread);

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
    static QString streamName(const Stream &stream);
    static QString channelName(const Stream &stream, uint32_t channel);

    /** A stream of ours on `ports` in that direction with channel `slot` free, or a new one
        (null when the server refused it). Loop lock held. */
    Stream *streamFor(bool capture, AudioObjectID device, const std::vector<ChannelPort> &ports,
                      uint32_t slot, OSStatus &status) REQUIRES_LOOP(loopLock()) EXCLUDES(m_mutex);
    /** Ends an IO that the server ended: it renders no more and its client is told once,
        from the worker. `why` (when not empty) is printed once. Loop thread or loop lock. */
    void failIO(IO &io, OSStatus status, const QString &why) REQUIRES_LOOP(loopLock());
    /** Ends every IO of a stream the server ended, printing `why` once. Loop lock held. */
    void failStream(Stream &stream, OSStatus status, const QString &why) REQUIRES_LOOP(loopLock())
        EXCLUDES(m_mutex);
    void failStreamLocked(Stream &stream, OSStatus status, const QString &why)
        REQUIRES(m_mutex, loopLock(), pipeWireLoop);
    /** Tells the client of a failed IO, unless stopIO came first. Worker. */
    void tellFailed(IOID id, OSStatus status) EXCLUDES(m_mutex, loopLock());
    /** Returns once the data thread's current cycle is over. Loop lock held. */
    void waitForDataCycle() REQUIRES_LOOP(loopLock());
    /** Looks at the links again a few seconds from now. Loop lock held. */
    void scheduleLinkCheck() REQUIRES_LOOP(loopLock());
    /** Tears down a server stream; its IOs carry on without one. Loop lock held. */
    void destroyStream(Stream &stream) REQUIRES_LOOP(loopLock());
    /** Keeps a stream without IOs linked, silent and unheard, for a while. Loop lock held. */
    void linger(Stream &stream) REQUIRES_LOOP(loopLock()) EXCLUDES(m_mutex);
    /** Tears down the lingering streams that `done` picks. Loop lock held. */
    template <typename Pred>
    void endLingering(Pred done) REQUIRES_LOOP(loopLock()) EXCLUDES(m_mutex);
    void armLingerTimer() REQUIRES_LOOP(loopLock()) EXCLUDES(m_mutex);

    PipeWireBackend &m_backend;
    // The backend's connection: the path through which this part names the loop lock.
    PipeWireConnection &m_connection;
    // The IO lock, second in the lock order (PipeWireBackend.h).
    mutable Mutex m_mutex;
    std::map<IOID, std::unique_ptr<IO>> m_ios GUARDED_BY(m_mutex);
    IOID m_nextIO GUARDED_BY(m_mutex) = 1;
    // Running and lingering, oldest first; added and removed with the loop lock held too.
    std::vector<std::unique_ptr<Stream>> m_streams GUARDED_BY(m_mutex);
    // Device nodes our streams left; the loop thread suspends those that fall idle.
    std::set<uint32_t> m_leftNodes GUARDED_BY(loopLock());
    spa_source *m_lingerTimer GUARDED_BY(loopLock()) = nullptr;
    // Fires a few seconds after the last start; its line is printed once per spell.
    spa_source *m_linkCheck GUARDED_BY(loopLock()) = nullptr;
    bool m_unlinkedReported GUARDED_BY(loopLock()) = false;
};
