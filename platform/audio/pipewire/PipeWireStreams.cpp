#include "platform/audio/pipewire/PipeWireStreams.h"

#include "platform/audio/pipewire/PipeWireBackend.h"
#include "platform/foundation/Console.h"

#include <spa/node/command.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// How long after the last start our streams may wait for the session manager to link them.
constexpr time_t kLinkCheckSeconds = 5;
// How long a stopped stream keeps its device node running. A USB device's nodes are removed
// a moment after the panel hears of the unplug; removed while still running, they never fall
// idle, and WirePlumber 0.4 crashes on a node removed within 5 s of falling idle.
constexpr time_t kLingerSeconds = 3;

bool operator<(const timespec &a, const timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

/** Sinks and duplex nodes: capturing from them records what is played into them. */
bool isSinkClass(const std::string &mediaClass)
{
    return mediaClass == "Audio/Sink" || mediaClass == "Audio/Duplex";
}

uint32_t channelFromName(const std::string &name)
{
    for (const spa_type_info *t = spa_type_audio_channel; t->name; ++t) {
        const char *shortName = std::strrchr(t->name, ':');
        if (shortName && name == shortName + 1)
            return t->type;
    }
    return SPA_AUDIO_CHANNEL_UNKNOWN;
}

int dataLoopBarrier(spa_loop *, bool, uint32_t, const void *, size_t, void *)
{
    return 0;
}

} // namespace

PipeWireStreams::PipeWireStreams(PipeWireBackend &backend) : m_backend(backend) {}

// ---- data thread (real time: no lock, no allocation) -----------------------------------

/** The time stamp of the IO's next block of `frames` frames: its place on the IO's own
    timeline, and the host time of that place. */
void PipeWireStreams::fillTimeStamp(AudioTimeStamp &ts, IO &io, const spa_io_position *pos,
                                    uint32_t frames)
{
    if (!pos)
        return;
    const StreamTimeline::Block block =
        io.timeline.next(pos->clock.position, frames, pos->clock.id);
    ts.sampleTime = double(block.time);
    ts.hostTime = pos->clock.nsec;
    if (block.offset != 0 && pos->clock.rate.denom > 0) {
        const double ns = double(block.offset) * 1e9 * double(pos->clock.rate.num) /
                          double(pos->clock.rate.denom);
        ts.hostTime = uint64_t(int64_t(pos->clock.nsec) + int64_t(std::llround(ns)));
    }
    ts.rateScalar = pos->clock.rate_diff;
    // The driver that runs the cycle: streams of one driver share its clock.
    ts.clockID = (uint64_t(1) << 32) | pos->clock.id;
}

void PipeWireStreams::publishClock(IO &io, const spa_io_position *pos)
{
    if (!pos)
        return;
    io.quantum.store(uint32_t(pos->clock.duration), std::memory_order_relaxed);
    io.rateDiff.store(pos->clock.rate_diff, std::memory_order_relaxed);
}

AudioBufferList PipeWireStreams::scratchList(IO &io, uint32_t frames)
{
    AudioBufferList list;
    list.numberBuffers = io.streamChannels;
    for (uint32_t k = 0; k < io.streamChannels; ++k) {
        list.buffers[k].numberChannels = 1;
        list.buffers[k].dataByteSize = frames * sizeof(float);
        list.buffers[k].data = io.channel(k);
    }
    return list;
}

/** Real time: no lock, no allocation. Hands the captured channel to the client, the IO's
    other stream channels silent. */
void PipeWireStreams::onCaptureProcess(void *data)
{
    auto &io = *static_cast<IO *>(data);
    pw_buffer *b = pw_stream_dequeue_buffer(io.stream);
    if (!b)
        return;
    const spa_data &d = b->buffer->datas[0];
    uint32_t frames = 0;
    if (d.data && d.chunk) {
        const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        frames = std::min<uint32_t>(size / sizeof(float), kMaxBlockFrames);
        std::memcpy(io.channel(io.streamChannel), SPA_PTROFF(d.data, offset, const float),
                    frames * sizeof(float));
    }
    pw_stream_queue_buffer(io.stream, b);
    if (!io.active.load(std::memory_order_acquire) || frames == 0)
        return;
    const spa_io_position *pos = io.position.load(std::memory_order_acquire);
    publishClock(io, pos);
    AudioBufferList list = scratchList(io, frames);
    for (uint32_t k = 0; k < io.streamChannels; ++k)
        if (k != io.streamChannel)
            std::memset(io.channel(k), 0, frames * sizeof(float));
    AudioTimeStamp ts;
    fillTimeStamp(ts, io, pos, frames);
    io.captureClient->capturedBlock(ts, frames, list);
}

/** Real time: no lock, no allocation. The client renders every stream channel; the stream
    plays its own. */
void PipeWireStreams::onPlaybackProcess(void *data)
{
    auto &io = *static_cast<IO *>(data);
    pw_buffer *b = pw_stream_dequeue_buffer(io.stream);
    if (!b)
        return;
    spa_data &d = b->buffer->datas[0];
    if (!d.data || !d.chunk) {
        pw_stream_queue_buffer(io.stream, b);
        return;
    }
    const spa_io_position *pos = io.position.load(std::memory_order_acquire);
    uint32_t frames = d.maxsize / sizeof(float);
    if (b->requested)
        frames = std::min<uint32_t>(frames, uint32_t(b->requested));
    else if (pos)
        frames = std::min<uint32_t>(frames, uint32_t(pos->clock.duration));
    auto *out = static_cast<float *>(d.data);
    const uint32_t n = std::min(frames, kMaxBlockFrames);
    if (io.active.load(std::memory_order_acquire)) {
        publishClock(io, pos);
        AudioBufferList list = scratchList(io, n);
        clearAudioBufferList(list);
        AudioTimeStamp ts;
        fillTimeStamp(ts, io, pos, n);
        io.playbackClient->renderBlock(ts, n, list);
        std::memcpy(out, io.channel(io.streamChannel), n * sizeof(float));
        std::memset(out + n, 0, (frames - n) * sizeof(float));
    } else {
        std::memset(out, 0, frames * sizeof(float));
    }
    d.chunk->offset = 0;
    d.chunk->stride = sizeof(float);
    d.chunk->size = frames * sizeof(float);
    pw_stream_queue_buffer(io.stream, b);
}

// ---- stream and link events (loop thread) ----------------------------------------------

void PipeWireStreams::onIOChanged(void *data, uint32_t id, void *area, uint32_t)
{
    auto *io = static_cast<IO *>(data);
    if (id == SPA_IO_Position)
        io->position.store(static_cast<spa_io_position *>(area), std::memory_order_release);
}

void PipeWireStreams::onParamChanged(void *data, uint32_t id, const spa_pod *param)
{
    auto *io = static_cast<IO *>(data);
    if (id != SPA_PARAM_Format || !param)
        return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
        return;
    spa_audio_info_raw info;
    std::memset(&info, 0, sizeof(info));
    if (spa_format_audio_raw_parse(param, &info) < 0)
        return;
    io->formatRate.store(info.rate, std::memory_order_relaxed);
    io->streams->m_backend.checkRates();
}

QString PipeWireStreams::streamName(const IO &io)
{
    return QString::fromStdString(io.target.nodeName + ":" + io.target.channel);
}

void PipeWireStreams::onStateChanged(void *data, pw_stream_state, pw_stream_state state,
                                     const char *error)
{
    auto *io = static_cast<IO *>(data);
    PipeWireStreams *self = io->streams;
    // Our own teardown removes this listener first: any other end is a failure. A lost
    // server is reported once, for the connection.
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        const QString why =
            self->m_backend.connection.isBroken()
                ? QString()
                : QStringLiteral("audio stream %1 of %2 failed: %3")
                      .arg(QLatin1String(io->capture ? "capture" : "playback"), streamName(*io),
                           QString::fromUtf8(error && *error                  ? error
                                             : state == PW_STREAM_STATE_ERROR ? "error"
                                                                              : "disconnected"));
        self->failIO(*io, kAudioHardwareNotRunningError, why);
        return;
    }
    self->linkPending();
}

void PipeWireStreams::onLinkInfo(void *data, const pw_link_info *info)
{
    auto *io = static_cast<IO *>(data);
    if (info && info->state == PW_LINK_STATE_ERROR)
        io->streams->failIO(
            *io, kAudioHardwareNotRunningError,
            QStringLiteral("audio link into %1 failed: %2")
                .arg(streamName(*io), QString::fromUtf8(info->error ? info->error : "")));
}

void PipeWireStreams::onLinkError(void *data, int, int res, const char *message)
{
    auto *io = static_cast<IO *>(data);
    io->streams->failIO(*io, kAudioHardwareNotRunningError,
                        QStringLiteral("audio link into %1 refused: %2 (%3)")
                            .arg(streamName(*io), QString::fromUtf8(message ? message : ""),
                                 QString::fromUtf8(spa_strerror(res))));
}

void PipeWireStreams::onLinkRemoved(void *data)
{
    auto *io = static_cast<IO *>(data);
    PipeWireStreams *self = io->streams;
    self->failIO(
        *io, kAudioHardwareNotRunningError,
        self->m_backend.connection.isBroken()
            ? QString()
            : QStringLiteral("audio link into %1 was removed by the server").arg(streamName(*io)));
}

void PipeWireStreams::failIO(IO &io, OSStatus status, const QString &why)
{
    io.active.store(false, std::memory_order_release);
    if (io.failed.exchange(true, std::memory_order_acq_rel))
        return;
    if (!why.isEmpty())
        console::log(why);
    m_backend.connection.post([this, id = io.id, status] { tellFailed(id, status); });
}

void PipeWireStreams::tellFailed(IOID id, OSStatus status)
{
    // The loop lock serializes our waits on the data thread with PipeWire's own: its invoke
    // queue takes one thread at a time, and two at once lose a wake-up and hang.
    m_backend.connection.lock();
    // Held while the client runs: stopIO cannot return meanwhile.
    std::unique_lock lock(m_mutex);
    auto it = m_ios.find(id);
    if (it == m_ios.end()) {
        lock.unlock();
        m_backend.connection.unlock();
        return;
    }
    // A block that began before the end may still run on the data thread: the client
    // hears of the end once that is over, so nothing of the stream follows.
    waitForDataCycle();
    m_backend.connection.unlock();
    if (it->second->captureClient)
        it->second->captureClient->ioFailed(status);
    else if (it->second->playbackClient)
        it->second->playbackClient->ioFailed(status);
}

void PipeWireStreams::waitForDataCycle()
{
    pw_data_loop_invoke(pw_context_get_data_loop(m_backend.connection.context()), dataLoopBarrier,
                        SPA_ID_INVALID, nullptr, 0, true, nullptr);
}

void PipeWireStreams::linkPending()
{
    static const pw_link_events linkEvents = [] {
        pw_link_events e{};
        e.version = PW_VERSION_LINK_EVENTS;
        e.info = onLinkInfo;
        return e;
    }();
    static const pw_proxy_events linkProxyEvents = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.removed = onLinkRemoved;
        e.error = onLinkError;
        return e;
    }();
    std::lock_guard ioLock(m_mutex);
    for (auto &[ioId, io] : m_ios) {
        if (io->failed.load(std::memory_order_acquire) || !io->manualLink || io->link ||
            !io->stream)
            continue;
        const uint32_t own = pw_stream_get_node_id(io->stream);
        if (own == SPA_ID_INVALID)
            continue;
        const auto [ownPort, targetPort] = m_backend.mirror.linkPorts(own, io->target);
        if (!ownPort || !targetPort)
            continue;
        pw_properties *props = pw_properties_new(nullptr, nullptr);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", own);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", ownPort);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", io->target.node);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", targetPort);
        pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
        io->link = static_cast<pw_proxy *>(
            pw_core_create_object(m_backend.connection.core(), "link-factory",
                                  PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        if (!io->link) {
            failIO(*io, kAudioHardwareUnspecifiedError,
                   QStringLiteral("audio link into %1 could not be made: %2")
                       .arg(streamName(*io), QString::fromLocal8Bit(std::strerror(errno))));
            continue;
        }
        pw_link_add_listener(reinterpret_cast<pw_link *>(io->link), &io->linkListener, &linkEvents,
                             io.get());
        pw_proxy_add_listener(io->link, &io->linkProxyListener, &linkProxyEvents, io.get());
    }
}

/** Says once on the console when streams of ours are still not linked a while after the
    last one started: without a session manager our streams get no ports, so linking them
    ourselves would not help. */
void PipeWireStreams::onLinkCheck(void *data, uint64_t)
{
    auto *self = static_cast<PipeWireStreams *>(data);
    int unlinked = 0, total = 0;
    {
        std::lock_guard lock(self->m_mutex);
        for (const auto &[id, io] : self->m_ios) {
            if (io->failed.load(std::memory_order_acquire))
                continue;
            ++total;
            if (io->stream && pw_stream_get_state(io->stream, nullptr) != PW_STREAM_STATE_STREAMING)
                ++unlinked;
        }
    }
    if (unlinked == 0) {
        self->m_unlinkedReported = false;
        return;
    }
    if (self->m_unlinkedReported)
        return;
    self->m_unlinkedReported = true;
    console::log(QStringLiteral("%1 of our %2 audio streams are not linked %3 s after they "
                                "started: is the session manager (WirePlumber) running?")
                     .arg(unlinked)
                     .arg(total)
                     .arg(kLinkCheckSeconds));
}

void PipeWireStreams::openTimers()
{
    m_linkCheck = pw_loop_add_timer(m_backend.connection.loop(), onLinkCheck, this);
    m_lingerTimer = pw_loop_add_timer(m_backend.connection.loop(), onLingerEnd, this);
}

void PipeWireStreams::closeTimers()
{
    for (spa_source **timer : {&m_linkCheck, &m_lingerTimer}) {
        if (*timer)
            pw_loop_destroy_source(m_backend.connection.loop(), *timer);
        *timer = nullptr;
    }
}

void PipeWireStreams::scheduleLinkCheck()
{
    if (!m_linkCheck)
        return;
    timespec value{kLinkCheckSeconds, 0};
    timespec none{0, 0};
    pw_loop_update_timer(m_backend.connection.loop(), m_linkCheck, &value, &none, false);
}

/** The session manager suspends a node some seconds after it fell idle; WirePlumber 0.4 then
    crashes if the node was removed meanwhile. Our stopped streams linger so that an unplugged
    device's nodes go while still running; a node they leave idle after that is suspended
    here at once, which also ends the session manager's wait. */
void PipeWireStreams::nodeStateChanged(uint32_t node, pw_proxy *proxy, pw_node_state state)
{
    if (state == PW_NODE_STATE_RUNNING || !m_leftNodes.erase(node))
        return;
    if (state != PW_NODE_STATE_IDLE)
        return;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &[id, io] : m_ios)
            if (io->target.node == node && io->stream)
                return; // ours again: a rebuild is starting new streams on it
    }
    const spa_command suspend = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
    pw_node_send_command(reinterpret_cast<pw_node *>(proxy), &suspend);
}

void PipeWireStreams::nodeRemoved(uint32_t id)
{
    {
        std::lock_guard lock(m_mutex);
        for (auto &[ioId, io] : m_ios)
            if (io->target.node == id)
                io->targetGone = true;
    }
    endLingering([id](const IO &io) { return io.target.node == id; });
    m_leftNodes.erase(id); // after the teardown above, which notes the node as left
}

void PipeWireStreams::forgetServer()
{
    m_leftNodes.clear();
}

// ---- stopped streams that keep their node running (loop lock) --------------------------

void PipeWireStreams::linger(std::unique_ptr<IO> io)
{
    // Its server events end nothing now, and no block reaches the client any more.
    io->failed.store(true, std::memory_order_release);
    io->active.store(false, std::memory_order_release);
    // A block that began before the stop may still run the client, which may go once stopIO
    // returns: wait for that cycle to end.
    waitForDataCycle();
    io->captureClient = nullptr;
    io->playbackClient = nullptr;
    clock_gettime(CLOCK_MONOTONIC, &io->lingerUntil);
    io->lingerUntil.tv_sec += kLingerSeconds;
    m_lingering.push_back(std::move(io));
    armLingerTimer();
}

template <typename Pred> void PipeWireStreams::endLingering(Pred done)
{
    for (auto it = m_lingering.begin(); it != m_lingering.end();) {
        if (done(**it)) {
            destroyStream(**it);
            it = m_lingering.erase(it);
        } else {
            ++it;
        }
    }
    armLingerTimer();
}

void PipeWireStreams::armLingerTimer()
{
    if (!m_lingerTimer)
        return;
    timespec next{0, 0}; // none: disarmed
    if (!m_lingering.empty())
        next = m_lingering.front()->lingerUntil;
    timespec none{0, 0};
    pw_loop_update_timer(m_backend.connection.loop(), m_lingerTimer, &next, &none, true);
}

void PipeWireStreams::onLingerEnd(void *data, uint64_t)
{
    auto *self = static_cast<PipeWireStreams *>(data);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    self->endLingering([&now](const IO &io) { return !(now < io.lingerUntil); });
}

// ---- ends ------------------------------------------------------------------------------

void PipeWireStreams::endDevice(AudioObjectID device, const QString &uid)
{
    // One line per vanished device, however many of our streams ran on it.
    int ended = 0;
    std::lock_guard lock(m_mutex);
    for (auto &[id, io] : m_ios)
        if (io->device == device && !io->failed.load(std::memory_order_acquire)) {
            failIO(*io, kAudioHardwareBadDeviceError, QString());
            ++ended;
        }
    if (ended)
        console::log(QStringLiteral("audio device %1 went away: %2 of our streams ended")
                         .arg(uid)
                         .arg(ended));
}

void PipeWireStreams::endAll()
{
    endLingering([](const IO &) { return true; });
    std::lock_guard lock(m_mutex);
    for (auto &[id, io] : m_ios) {
        failIO(*io, kAudioHardwareNotRunningError, QString());
        destroyStream(*io);
    }
}

void PipeWireStreams::destroyAll()
{
    endLingering([](const IO &) { return true; });
    std::map<IOID, std::unique_ptr<IO>> left;
    {
        std::lock_guard lock(m_mutex);
        left.swap(m_ios);
    }
    for (auto &[id, io] : left)
        destroyStream(*io);
}

void PipeWireStreams::destroyStream(IO &io)
{
    io.active.store(false, std::memory_order_release);
    if (io.stream && io.target.node && !io.targetGone)
        m_leftNodes.insert(io.target.node);
    if (io.link) {
        spa_hook_remove(&io.linkListener);
        spa_hook_remove(&io.linkProxyListener);
        pw_proxy_destroy(io.link);
    }
    io.link = nullptr;
    if (io.stream) {
        spa_hook_remove(&io.listener);
        // Destroying the stream takes its node out of the data thread's graph
        // synchronously: no process call of it runs after this returns.
        pw_stream_destroy(io.stream);
        io.stream = nullptr;
    }
}

// ---- control threads -------------------------------------------------------------------

PipeWireStreams::Running PipeWireStreams::running(AudioObjectID device) const
{
    Running r;
    std::lock_guard lock(m_mutex);
    for (const auto &[id, io] : m_ios) {
        if (io->device != device || !io->active.load(std::memory_order_acquire))
            continue;
        const uint32_t rate = io->formatRate.load(std::memory_order_relaxed);
        if (rate == 0)
            continue;
        r.rate = rate;
        r.quantum = io->quantum.load(std::memory_order_relaxed);
        r.rateDiff = io->rateDiff.load(std::memory_order_relaxed);
        break;
    }
    return r;
}

OSStatus PipeWireStreams::start(bool capture, AudioObjectID device, const AudioChannelMap &map,
                                uint32_t streamChannels, AudioCaptureClient *captureClient,
                                AudioPlaybackClient *playbackClient, IOID &ioId)
{
    auto io = std::make_unique<IO>();
    io->streams = this;
    io->device = device;
    io->capture = capture;
    io->captureClient = captureClient;
    io->playbackClient = playbackClient;
    {
        PipeWireRegistryMirror &mirror = m_backend.mirror;
        std::lock_guard lock(mirror.mutex);
        auto entry = mirror.findLocked(device);
        if (!entry)
            return kAudioHardwareBadDeviceError;
        if (entry->aggregate)
            return kAudioHardwareUnsupportedOperationError;
        const auto channels = mirror.channelsLocked(*entry, capture ? AudioDeviceScope::Input
                                                                    : AudioDeviceScope::Output);
        if (channels.empty())
            return kAudioHardwareBadDeviceError;
        // (stream channel, device channel) of every mapped channel
        std::vector<std::pair<uint32_t, uint32_t>> mapped;
        if (capture) {
            io->streamChannels = map.empty() ? uint32_t(channels.size()) : uint32_t(map.size());
            if (io->streamChannels > AudioBufferList::kMaxBuffers)
                return kAudioUnitErr_InvalidPropertyValue;
            for (uint32_t k = 0; k < io->streamChannels; ++k) {
                const int32_t c = map.empty() ? int32_t(k) : map[k];
                if (c < -1 || c >= int32_t(channels.size()))
                    return kAudioUnitErr_InvalidPropertyValue;
                if (c >= 0)
                    mapped.emplace_back(k, uint32_t(c));
            }
        } else {
            io->streamChannels = streamChannels;
            if (streamChannels == 0 || streamChannels > AudioBufferList::kMaxBuffers)
                return kAudioUnitErr_InvalidPropertyValue;
            if (!map.empty() && map.size() != channels.size())
                return kAudioUnitErr_InvalidPropertyValue;
            const uint32_t deviceChannels = uint32_t(channels.size());
            for (uint32_t dc = 0; dc < deviceChannels; ++dc) {
                const int32_t k = map.empty() ? (dc < streamChannels ? int32_t(dc) : -1) : map[dc];
                if (k < -1 || k >= int32_t(streamChannels))
                    return kAudioUnitErr_InvalidPropertyValue;
                if (k >= 0)
                    mapped.emplace_back(uint32_t(k), dc);
            }
        }
        if (mapped.empty())
            return kAudioHardwareIllegalOperationError;
        // Each channel runs in a stream of its own, in a graph cycle of its own: one IO
        // could not hand its client the channels of one cycle together.
        if (mapped.size() > 1)
            return kAudioHardwareUnsupportedOperationError;
        io->streamChannel = mapped[0].first;
        io->target = channels[mapped[0].second];
        io->manualLink = !capture && io->target.mediaClass.rfind("Audio/Source", 0) == 0;
    }
    io->scratch.assign(size_t(std::max<uint32_t>(io->streamChannels, 1)) * kMaxBlockFrames, 0.0f);

    static const pw_stream_events captureEvents = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onStateChanged;
        e.io_changed = onIOChanged;
        e.param_changed = onParamChanged;
        e.process = onCaptureProcess;
        return e;
    }();
    static const pw_stream_events playbackEvents = [] {
        pw_stream_events e = captureEvents;
        e.process = onPlaybackProcess;
        return e;
    }();

    m_backend.connection.lock();
    if (m_backend.connection.isBroken()) {
        m_backend.connection.unlock();
        return kAudioHardwareNotRunningError;
    }
    {
        std::lock_guard lock(m_mutex);
        ioId = m_nextIO++;
    }
    io->id = ioId;
    OSStatus status = noErr;
    const std::string label = std::string(capture ? "k7-capture-" : "k7-playback-") +
                              io->target.nodeName + "-" + io->target.channel;
    pw_properties *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                             capture ? "Capture" : "Playback", PW_KEY_MEDIA_ROLE,
                                             "Production", PW_KEY_NODE_NAME, label.c_str(),
                                             PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    if (!io->manualLink)
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, io->target.nodeName.c_str());
    if (capture && isSinkClass(io->target.mediaClass))
        pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    io->stream = pw_stream_new(m_backend.connection.core(), label.c_str(), props);
    if (!io->stream) {
        status = kAudioHardwareUnspecifiedError;
    } else {
        pw_stream_add_listener(io->stream, &io->listener,
                               capture ? &captureEvents : &playbackEvents, io.get());
        uint8_t buffer[1024];
        spa_pod_builder builder;
        spa_pod_builder_init(&builder, buffer, sizeof(buffer));
        spa_audio_info_raw info;
        std::memset(&info, 0, sizeof(info));
        info.format = SPA_AUDIO_FORMAT_F32;
        info.channels = 1;
        info.position[0] = channelFromName(io->target.channel);
        // No rate: the stream follows the graph's rate instead of being resampled.
        const spa_pod *params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        int flags =
            PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT;
        if (!io->manualLink)
            flags |= PW_STREAM_FLAG_AUTOCONNECT;
        if (pw_stream_connect(io->stream, capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                              PW_ID_ANY, pw_stream_flags(flags), params, 1) < 0)
            status = kAudioHardwareUnspecifiedError;
    }
    // A stream the server refused at once ends the IO before it starts.
    if (status == noErr && io->failed.load(std::memory_order_acquire))
        status = kAudioHardwareNotRunningError;
    if (status != noErr) {
        destroyStream(*io);
        m_backend.connection.unlock();
        return status;
    }
    io->active.store(true, std::memory_order_release);
    {
        std::lock_guard lock(m_mutex);
        m_ios.emplace(ioId, std::move(io));
    }
    linkPending();
    scheduleLinkCheck();
    m_backend.connection.unlock();
    return noErr;
}

void PipeWireStreams::stop(IOID id)
{
    m_backend.connection.lock();
    std::unique_ptr<IO> io;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_ios.find(id); it != m_ios.end()) {
            io = std::move(it->second);
            m_ios.erase(it);
        }
    }
    if (io) {
        // Still linked to a node that is there: it keeps that node running for a while.
        if (io->stream && !io->targetGone && !m_backend.connection.isBroken())
            linger(std::move(io));
        else
            destroyStream(*io);
        m_backend.checkRates();
    }
    m_backend.connection.unlock();
}
