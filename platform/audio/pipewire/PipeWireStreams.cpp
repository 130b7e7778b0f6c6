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

PipeWireStreams::PipeWireStreams(PipeWireBackend &backend)
    : m_backend(backend), m_connection(backend.connection)
{
}

// ---- data thread (real time: no lock, no allocation) -----------------------------------

StreamTimeline::Block PipeWireStreams::nextBlock(Stream &stream, const spa_io_position *pos,
                                                 uint32_t frames)
{
    if (!pos)
        return {};
    // A stream the server resamples hands over other block sizes than its cycle's step.
    const StreamTimeline::Block block =
        stream.timeline.next(pos->clock.position, frames, pos->clock.id, pos->clock.duration);
    if (block.gapCycles)
        stream.gapCycles.fetch_add(block.gapCycles, std::memory_order_relaxed);
    if (block.steppedBack)
        stream.stepsBack.fetch_add(1, std::memory_order_relaxed);
    return block;
}

/** The time stamp of a block: its place on the stream's own timeline, and the host time of
    that place. */
void PipeWireStreams::fillTimeStamp(AudioTimeStamp &ts, const StreamTimeline::Block &block,
                                    const spa_io_position *pos)
{
    if (!pos)
        return;
    ts.sampleTime = double(block.time);
    ts.hostTime = pos->clock.nsec;
    if (block.offset != 0 && pos->clock.rate.denom > 0) {
        const double ns = double(block.offset) * 1e9 * double(pos->clock.rate.num) /
                          double(pos->clock.rate.denom);
        ts.hostTime = uint64_t(int64_t(pos->clock.nsec) + int64_t(std::llround(ns)));
    }
    ts.rateScalar = pos->clock.rate_diff;
    if (block.resumed)
        ts.flags |= kAudioTimeStampTimelineResumed;
    // The driver that runs the cycle: streams of one driver share its clock.
    ts.clockID = (uint64_t(1) << 32) | pos->clock.id;
}

void PipeWireStreams::publishClock(Stream &stream, const spa_io_position *pos)
{
    if (!pos)
        return;
    stream.quantum.store(uint32_t(pos->clock.duration), std::memory_order_relaxed);
    stream.rateDiff.store(pos->clock.rate_diff, std::memory_order_relaxed);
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

/** Real time: no lock, no allocation. Hands each IO its captured channel, the IO's other
    stream channels silent. */
void PipeWireStreams::onCaptureProcess(void *data)
{
    auto &stream = *static_cast<Stream *>(data);
    pw_buffer *b = pw_stream_dequeue_buffer(stream.stream);
    if (!b)
        return;
    // Copied out first, so that the buffer goes back before any client runs; each client is
    // then the IO whose channel was copied.
    IO *ios[SPA_AUDIO_MAX_CHANNELS] = {};
    uint32_t framesOf[SPA_AUDIO_MAX_CHANNELS] = {};
    // The stream's block: its timeline runs on while no IO takes it.
    uint32_t blockFrames = 0;
    const uint32_t channels =
        std::min({stream.channels(), b->buffer->n_datas, uint32_t(SPA_AUDIO_MAX_CHANNELS)});
    for (uint32_t c = 0; c < channels; ++c) {
        const spa_data &d = b->buffer->datas[c];
        if (!d.data || !d.chunk)
            continue;
        const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        const uint32_t frames = std::min<uint32_t>(size / sizeof(float), kMaxBlockFrames);
        blockFrames = std::max(blockFrames, frames);
        IO *io = stream.clients[c].load(std::memory_order_acquire);
        if (!io || !io->active.load(std::memory_order_acquire))
            continue;
        ios[c] = io;
        framesOf[c] = frames;
        std::memcpy(io->channel(io->streamChannel), SPA_PTROFF(d.data, offset, const float),
                    framesOf[c] * sizeof(float));
    }
    pw_stream_queue_buffer(stream.stream, b);
    const spa_io_position *pos = stream.position.load(std::memory_order_acquire);
    publishClock(stream, pos);
    if (blockFrames == 0)
        return;
    const StreamTimeline::Block block = nextBlock(stream, pos, blockFrames);
    if (block.dropped)
        return; // no place on the stream's time: the timeline falls back onto the server's
    for (uint32_t c = 0; c < channels; ++c) {
        IO *io = ios[c];
        const uint32_t frames = framesOf[c];
        if (!io || frames == 0 || !io->active.load(std::memory_order_acquire))
            continue;
        AudioBufferList list = scratchList(*io, frames);
        for (uint32_t k = 0; k < io->streamChannels; ++k)
            if (k != io->streamChannel)
                std::memset(io->channel(k), 0, frames * sizeof(float));
        AudioTimeStamp ts;
        fillTimeStamp(ts, block, pos);
        io->captureClient->capturedBlock(ts, frames, list);
    }
}

/** Real time: no lock, no allocation. Each IO's client renders every stream channel; the
    stream plays the IO's own. Channels without an IO play silence, and so does every channel
    while the stream's time stands still. */
void PipeWireStreams::onPlaybackProcess(void *data)
{
    auto &stream = *static_cast<Stream *>(data);
    pw_buffer *b = pw_stream_dequeue_buffer(stream.stream);
    if (!b)
        return;
    const spa_io_position *pos = stream.position.load(std::memory_order_acquire);
    publishClock(stream, pos);
    const uint32_t channels = std::min(stream.channels(), b->buffer->n_datas);
    // The stream's block, timed at its first channel: its timeline runs on while no IO takes
    // it.
    StreamTimeline::Block block;
    bool timed = false;
    for (uint32_t c = 0; c < b->buffer->n_datas; ++c) {
        spa_data &d = b->buffer->datas[c];
        if (!d.data || !d.chunk)
            continue;
        uint32_t frames = d.maxsize / sizeof(float);
        if (b->requested)
            frames = std::min<uint32_t>(frames, uint32_t(b->requested));
        else if (pos)
            frames = std::min<uint32_t>(frames, uint32_t(pos->clock.duration));
        auto *out = static_cast<float *>(d.data);
        const uint32_t n = std::min(frames, kMaxBlockFrames);
        if (!timed) {
            block = nextBlock(stream, pos, n);
            timed = true;
        }
        IO *io = c < channels && !block.dropped ? stream.clients[c].load(std::memory_order_acquire)
                                                : nullptr;
        if (io && io->active.load(std::memory_order_acquire)) {
            AudioBufferList list = scratchList(*io, n);
            clearAudioBufferList(list);
            AudioTimeStamp ts;
            fillTimeStamp(ts, block, pos);
            io->playbackClient->renderBlock(ts, n, list);
            std::memcpy(out, io->channel(io->streamChannel), n * sizeof(float));
            std::memset(out + n, 0, (frames - n) * sizeof(float));
        } else {
            std::memset(out, 0, frames * sizeof(float));
        }
        d.chunk->offset = 0;
        d.chunk->stride = sizeof(float);
        d.chunk->size = frames * sizeof(float);
    }
    pw_stream_queue_buffer(stream.stream, b);
}

// ---- stream and link events (loop thread) ----------------------------------------------

void PipeWireStreams::onIOChanged(void *data, uint32_t id, void *area, uint32_t)
{
    auto *stream = static_cast<Stream *>(data);
    if (id == SPA_IO_Position)
        stream->position.store(static_cast<spa_io_position *>(area), std::memory_order_release);
}

void PipeWireStreams::onParamChanged(void *data, uint32_t id, const spa_pod *param)
{
    auto *stream = static_cast<Stream *>(data);
    stream->streams->m_connection.assertLocked();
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
    stream->formatRate.store(info.rate, std::memory_order_relaxed);
    stream->streams->loopLock().assertSame(stream->streams->m_backend.loopLock());
    stream->streams->m_backend.checkRates();
}

QString PipeWireStreams::streamName(const Stream &stream)
{
    return QString::fromStdString(stream.ports.front().nodeName);
}

QString PipeWireStreams::channelName(const Stream &stream, uint32_t channel)
{
    const ChannelPort &port = stream.ports[std::min<size_t>(channel, stream.ports.size() - 1)];
    return QString::fromStdString(port.nodeName + ":" + port.channel);
}

void PipeWireStreams::onStateChanged(void *data, pw_stream_state, pw_stream_state state,
                                     const char *error)
{
    auto *stream = static_cast<Stream *>(data);
    PipeWireStreams *self = stream->streams;
    self->m_connection.assertLocked();
    // Our own teardown removes this listener first: any other end is a failure. A lost
    // server is reported once, for the connection.
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        const QString why =
            self->m_connection.isBroken()
                ? QString()
                : QStringLiteral("audio stream %1 of %2 failed: %3")
                      .arg(QLatin1String(stream->capture ? "capture" : "playback"),
                           streamName(*stream),
                           QString::fromUtf8(error && *error                  ? error
                                             : state == PW_STREAM_STATE_ERROR ? "error"
                                                                              : "disconnected"));
        self->failStream(*stream, kAudioHardwareNotRunningError, why);
        return;
    }
    self->linkPending();
}

void PipeWireStreams::onLinkInfo(void *data, const pw_link_info *info)
{
    auto *link = static_cast<Stream::Link *>(data);
    link->stream->streams->m_connection.assertLocked();
    if (info && info->state == PW_LINK_STATE_ERROR)
        link->stream->streams->failStream(
            *link->stream, kAudioHardwareNotRunningError,
            QStringLiteral("audio link into %1 failed: %2")
                .arg(channelName(*link->stream, link->channel),
                     QString::fromUtf8(info->error ? info->error : "")));
}

void PipeWireStreams::onLinkError(void *data, int, int res, const char *message)
{
    auto *link = static_cast<Stream::Link *>(data);
    link->stream->streams->m_connection.assertLocked();
    link->stream->streams->failStream(*link->stream, kAudioHardwareNotRunningError,
                                      QStringLiteral("audio link into %1 refused: %2 (%3)")
                                          .arg(channelName(*link->stream, link->channel),
                                               QString::fromUtf8(message ? message : ""),
                                               QString::fromUtf8(spa_strerror(res))));
}

void PipeWireStreams::onLinkRemoved(void *data)
{
    auto *link = static_cast<Stream::Link *>(data);
    PipeWireStreams *self = link->stream->streams;
    self->m_connection.assertLocked();
    self->failStream(*link->stream, kAudioHardwareNotRunningError,
                     self->m_connection.isBroken()
                         ? QString()
                         : QStringLiteral("audio link into %1 was removed by the server")
                               .arg(channelName(*link->stream, link->channel)));
}

void PipeWireStreams::failIO(IO &io, OSStatus status, const QString &why)
{
    io.active.store(false, std::memory_order_release);
    if (io.failed.exchange(true, std::memory_order_acq_rel))
        return;
    if (!why.isEmpty())
        console::log(why);
    m_connection.post([this, id = io.id, status] { tellFailed(id, status); });
}

void PipeWireStreams::failStream(Stream &stream, OSStatus status, const QString &why)
{
    MutexLock lock(m_mutex);
    failStreamLocked(stream, status, why);
}

void PipeWireStreams::failStreamLocked(Stream &stream, OSStatus status, const QString &why)
{
    if (stream.failed.exchange(true, std::memory_order_acq_rel))
        return;
    // Said once, and only when it ends an IO that had not ended already.
    bool said = false;
    for (IO *io : stream.members)
        if (!io->failed.load(std::memory_order_acquire)) {
            failIO(*io, status, said ? QString() : why);
            said = true;
        }
}

void PipeWireStreams::tellFailed(IOID id, OSStatus status)
{
    // The loop lock serializes our waits on the data thread with PipeWire's own: its invoke
    // queue takes one thread at a time, and two at once lose a wake-up and hang.
    m_connection.lock();
    // Held while the client runs: stopIO cannot return meanwhile.
    MutexLock lock(m_mutex);
    auto it = m_ios.find(id);
    if (it == m_ios.end()) {
        lock.unlock(m_mutex);
        m_connection.unlock();
        return;
    }
    // A block that began before the end may still run on the data thread: the client
    // hears of the end once that is over, so nothing of the stream follows.
    waitForDataCycle();
    m_connection.unlock();
    if (it->second->captureClient)
        it->second->captureClient->ioFailed(status);
    else if (it->second->playbackClient)
        it->second->playbackClient->ioFailed(status);
}

void PipeWireStreams::waitForDataCycle()
{
    pw_data_loop_invoke(pw_context_get_data_loop(m_connection.context()), dataLoopBarrier,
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
    MutexLock lock(m_mutex);
    for (auto &stream : m_streams) {
        if (!stream->manualLink || !stream->stream ||
            stream->failed.load(std::memory_order_acquire))
            continue;
        const uint32_t own = stream->ownNode();
        if (own == SPA_ID_INVALID)
            continue;
        for (uint32_t c = 0; c < stream->channels(); ++c) {
            Stream::Link &link = *stream->links[c];
            if (link.proxy)
                continue;
            const auto [ownPort, targetPort] = m_backend.mirror.linkPorts(own, c, stream->ports[c]);
            if (!ownPort || !targetPort)
                continue;
            pw_properties *props = pw_properties_new(nullptr, nullptr);
            pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", own);
            pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", ownPort);
            pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", stream->node());
            pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", targetPort);
            pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
            link.proxy = static_cast<pw_proxy *>(
                pw_core_create_object(m_connection.core(), "link-factory", PW_TYPE_INTERFACE_Link,
                                      PW_VERSION_LINK, &props->dict, 0));
            pw_properties_free(props);
            if (!link.proxy) {
                failStreamLocked(*stream, kAudioHardwareUnspecifiedError,
                                 QStringLiteral("audio link into %1 could not be made: %2")
                                     .arg(channelName(*stream, c),
                                          QString::fromLocal8Bit(std::strerror(errno))));
                break;
            }
            pw_link_add_listener(reinterpret_cast<pw_link *>(link.proxy), &link.listener,
                                 &linkEvents, &link);
            pw_proxy_add_listener(link.proxy, &link.proxyListener, &linkProxyEvents, &link);
        }
    }
}

/** Says once on the console when IOs of ours are still not linked a while after the last
    one started: without a session manager our streams get no ports, so linking them
    ourselves would not help. */
void PipeWireStreams::onLinkCheck(void *data, uint64_t)
{
    auto *self = static_cast<PipeWireStreams *>(data);
    self->m_connection.assertLocked();
    int unlinked = 0, total = 0;
    {
        MutexLock lock(self->m_mutex);
        for (const auto &[id, io] : self->m_ios) {
            if (io->failed.load(std::memory_order_acquire))
                continue;
            ++total;
            if (io->stream &&
                pw_stream_get_state(io->stream->stream, nullptr) != PW_STREAM_STATE_STREAMING)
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
    m_linkCheck = pw_loop_add_timer(m_connection.loop(), onLinkCheck, this);
    m_lingerTimer = pw_loop_add_timer(m_connection.loop(), onLingerEnd, this);
}

void PipeWireStreams::closeTimers()
{
    for (spa_source **timer : {&m_linkCheck, &m_lingerTimer}) {
        if (*timer)
            pw_loop_destroy_source(m_connection.loop(), *timer);
        *timer = nullptr;
    }
}

void PipeWireStreams::scheduleLinkCheck()
{
    if (!m_linkCheck)
        return;
    timespec value{kLinkCheckSeconds, 0};
    timespec none{0, 0};
    pw_loop_update_timer(m_connection.loop(), m_linkCheck, &value, &none, false);
}

/** The session manager suspends a node some seconds after it fell idle; WirePlumber 0.4 then
    crashes if the node was removed meanwhile. Our streams without IOs linger so that an
    unplugged device's nodes go while still running; a node they leave idle after that is
    suspended here at once, which also ends the session manager's wait. */
void PipeWireStreams::nodeStateChanged(uint32_t node, pw_proxy *proxy, pw_node_state state)
{
    if (state == PW_NODE_STATE_RUNNING || !m_leftNodes.erase(node))
        return;
    if (state != PW_NODE_STATE_IDLE)
        return;
    {
        MutexLock lock(m_mutex);
        for (const auto &stream : m_streams)
            if (stream->node() == node && stream->stream)
                return; // ours again: a rebuild is starting new streams on it
    }
    const spa_command suspend = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
    pw_node_send_command(reinterpret_cast<pw_node *>(proxy), &suspend);
}

void PipeWireStreams::nodeRemoved(uint32_t id)
{
    {
        MutexLock lock(m_mutex);
        for (auto &stream : m_streams)
            if (stream->node() == id)
                stream->targetGone = true;
    }
    endLingering([id](const Stream &stream) { return stream.node() == id; });
    m_leftNodes.erase(id); // after the teardown above, which notes the node as left
}

void PipeWireStreams::forgetServer()
{
    m_leftNodes.clear();
}

// ---- streams without IOs that keep their node running (loop lock) ----------------------

void PipeWireStreams::linger(Stream &stream)
{
    stream.lingering = true;
    clock_gettime(CLOCK_MONOTONIC, &stream.lingerUntil);
    stream.lingerUntil.tv_sec += kLingerSeconds;
    armLingerTimer();
}

template <typename Pred> void PipeWireStreams::endLingering(Pred done)
{
    std::vector<std::unique_ptr<Stream>> ended;
    {
        MutexLock lock(m_mutex);
        for (auto it = m_streams.begin(); it != m_streams.end();) {
            if ((*it)->lingering && done(**it)) {
                ended.push_back(std::move(*it));
                it = m_streams.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &stream : ended)
        destroyStream(*stream);
    armLingerTimer();
}

void PipeWireStreams::armLingerTimer()
{
    if (!m_lingerTimer)
        return;
    timespec next{0, 0}; // none: disarmed
    {
        MutexLock lock(m_mutex);
        for (const auto &stream : m_streams)
            if (stream->lingering && (next.tv_sec == 0 || stream->lingerUntil < next))
                next = stream->lingerUntil;
    }
    timespec none{0, 0};
    pw_loop_update_timer(m_connection.loop(), m_lingerTimer, &next, &none, true);
}

void PipeWireStreams::onLingerEnd(void *data, uint64_t)
{
    auto *self = static_cast<PipeWireStreams *>(data);
    self->m_connection.assertLocked();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    self->endLingering([&now](const Stream &stream)
                           REQUIRES(pipeWireLoop) { return !(now < stream.lingerUntil); });
}

// ---- ends ------------------------------------------------------------------------------

void PipeWireStreams::endDevice(AudioObjectID device, const QString &uid)
{
    // One line per vanished device, however many of our IOs ran on it.
    int ended = 0;
    MutexLock lock(m_mutex);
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
    std::vector<std::unique_ptr<Stream>> streams;
    {
        MutexLock lock(m_mutex);
        for (auto &[id, io] : m_ios) {
            failIO(*io, kAudioHardwareNotRunningError, QString());
            io->stream = nullptr;
        }
        streams.swap(m_streams);
    }
    for (auto &stream : streams)
        destroyStream(*stream);
    armLingerTimer();
}

void PipeWireStreams::destroyAll()
{
    std::vector<std::unique_ptr<Stream>> streams;
    std::map<IOID, std::unique_ptr<IO>> ios;
    {
        MutexLock lock(m_mutex);
        streams.swap(m_streams);
        ios.swap(m_ios);
    }
    for (auto &stream : streams)
        destroyStream(*stream);
    armLingerTimer();
}

void PipeWireStreams::destroyStream(Stream &stream)
{
    for (uint32_t c = 0; c < stream.channels(); ++c)
        stream.clients[c].store(nullptr, std::memory_order_release);
    if (stream.stream && !stream.targetGone)
        m_leftNodes.insert(stream.node());
    for (auto &link : stream.links) {
        if (!link->proxy)
            continue;
        spa_hook_remove(&link->listener);
        spa_hook_remove(&link->proxyListener);
        pw_proxy_destroy(link->proxy);
        link->proxy = nullptr;
    }
    if (stream.stream) {
        spa_hook_remove(&stream.listener);
        // Destroying the stream takes its node out of the data thread's graph
        // synchronously: no process call of it runs after this returns.
        pw_stream_destroy(stream.stream);
        stream.stream = nullptr;
    }
}

// ---- control threads -------------------------------------------------------------------

PipeWireStreams::Running PipeWireStreams::running(AudioObjectID device) const
{
    Running r;
    MutexLock lock(m_mutex);
    for (const auto &stream : m_streams) {
        if (stream->device != device || stream->members.empty())
            continue;
        const uint32_t rate = stream->formatRate.load(std::memory_order_relaxed);
        if (rate == 0)
            continue;
        r.rate = rate;
        r.quantum = stream->quantum.load(std::memory_order_relaxed);
        r.rateDiff = stream->rateDiff.load(std::memory_order_relaxed);
        break;
    }
    return r;
}

PipeWireStreams::Stream *PipeWireStreams::streamFor(bool capture, AudioObjectID device,
                                                    const std::vector<ChannelPort> &ports,
                                                    uint32_t slot, OSStatus &status)
{
    {
        MutexLock lock(m_mutex);
        for (auto &stream : m_streams) {
            if (stream->capture != capture || stream->device != device ||
                stream->node() != ports.front().node || stream->channels() != ports.size() ||
                stream->targetGone || !stream->stream ||
                stream->failed.load(std::memory_order_acquire) ||
                stream->clients[slot].load(std::memory_order_relaxed))
                continue;
            stream->lingering = false;
            return stream.get();
        }
    }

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

    auto stream = std::make_unique<Stream>();
    stream->streams = this;
    stream->device = device;
    stream->capture = capture;
    stream->ports = ports;
    const ChannelPort &target = ports.front();
    stream->manualLink = !capture && target.mediaClass.rfind("Audio/Source", 0) == 0;
    stream->clients = std::make_unique<std::atomic<IO *>[]>(ports.size());
    if (stream->manualLink)
        for (uint32_t c = 0; c < ports.size(); ++c) {
            stream->links.push_back(std::make_unique<Stream::Link>());
            stream->links.back()->stream = stream.get();
            stream->links.back()->channel = c;
        }

    const std::string label =
        std::string(capture ? "k7-capture-" : "k7-playback-") + target.nodeName;
    pw_properties *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                             capture ? "Capture" : "Playback", PW_KEY_MEDIA_ROLE,
                                             "Production", PW_KEY_NODE_NAME, label.c_str(),
                                             PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    if (!stream->manualLink)
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.nodeName.c_str());
    if (capture && isSinkClass(target.mediaClass))
        pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    stream->stream = pw_stream_new(m_connection.core(), label.c_str(), props);
    status = noErr;
    if (!stream->stream) {
        status = kAudioHardwareUnspecifiedError;
    } else {
        pw_stream_add_listener(stream->stream, &stream->listener,
                               capture ? &captureEvents : &playbackEvents, stream.get());
        uint8_t buffer[2048];
        spa_pod_builder builder;
        spa_pod_builder_init(&builder, buffer, sizeof(buffer));
        spa_audio_info_raw info;
        std::memset(&info, 0, sizeof(info));
        // One buffer per channel, each the node's own port.
        info.format = SPA_AUDIO_FORMAT_F32P;
        info.channels = uint32_t(ports.size());
        for (uint32_t c = 0; c < info.channels; ++c)
            info.position[c] = channelFromName(ports[c].channel);
        // No rate: the stream follows the graph's rate instead of being resampled.
        const spa_pod *params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        int flags =
            PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT;
        if (!stream->manualLink)
            flags |= PW_STREAM_FLAG_AUTOCONNECT;
        if (pw_stream_connect(stream->stream, capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                              PW_ID_ANY, pw_stream_flags(flags), params, 1) < 0)
            status = kAudioHardwareUnspecifiedError;
    }
    // A stream the server refused at once ends before it starts.
    if (status == noErr && stream->failed.load(std::memory_order_acquire))
        status = kAudioHardwareNotRunningError;
    if (status != noErr) {
        destroyStream(*stream);
        return nullptr;
    }
    MutexLock lock(m_mutex);
    m_streams.push_back(std::move(stream));
    return m_streams.back().get();
}

OSStatus PipeWireStreams::start(bool capture, AudioObjectID device, const AudioChannelMap &map,
                                uint32_t streamChannels, AudioCaptureClient *captureClient,
                                AudioPlaybackClient *playbackClient, IOID &ioId)
{
    auto io = std::make_unique<IO>();
    io->device = device;
    io->capture = capture;
    io->captureClient = captureClient;
    io->playbackClient = playbackClient;
    // The channels of the target's node, in its port order.
    std::vector<ChannelPort> ports;
    {
        const PipeWireRegistryMirror &mirror = m_backend.mirror;
        auto entry = mirror.find(device);
        if (!entry)
            return kAudioHardwareBadDeviceError;
        if (entry->aggregate)
            return kAudioHardwareUnsupportedOperationError;
        const auto channels =
            mirror.channels(*entry, capture ? AudioDeviceScope::Input : AudioDeviceScope::Output);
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
        // One device channel per IO: each runs its client once per cycle with its own block,
        // and two channels of one IO would need both nodes' blocks of a cycle together.
        if (mapped.size() > 1)
            return kAudioHardwareUnsupportedOperationError;
        io->streamChannel = mapped[0].first;
        io->target = channels[mapped[0].second];
        for (const ChannelPort &port : channels)
            if (port.node == io->target.node) {
                if (port.channel == io->target.channel && port.port == io->target.port)
                    io->slot = uint32_t(ports.size());
                ports.push_back(port);
            }
        if (ports.size() > SPA_AUDIO_MAX_CHANNELS)
            return kAudioHardwareUnsupportedOperationError;
    }
    io->scratch.assign(size_t(std::max<uint32_t>(io->streamChannels, 1)) * kMaxBlockFrames, 0.0f);

    m_connection.lock();
    if (m_connection.isBroken()) {
        m_connection.unlock();
        return kAudioHardwareNotRunningError;
    }
    m_connection.prepareDataThreadLocked();
    OSStatus status = noErr;
    Stream *stream = streamFor(capture, device, ports, io->slot, status);
    if (!stream) {
        m_connection.unlock();
        return status;
    }
    {
        MutexLock lock(m_mutex);
        ioId = m_nextIO++;
        io->id = ioId;
        io->stream = stream;
        io->active.store(true, std::memory_order_release);
        stream->members.push_back(io.get());
        stream->clients[io->slot].store(io.get(), std::memory_order_release);
        m_ios.emplace(ioId, std::move(io));
    }
    armLingerTimer();
    linkPending();
    scheduleLinkCheck();
    m_connection.unlock();
    return noErr;
}

void PipeWireStreams::stop(IOID id)
{
    m_connection.lock();
    std::unique_ptr<IO> io;
    Stream *stream = nullptr;
    {
        MutexLock lock(m_mutex);
        if (auto it = m_ios.find(id); it != m_ios.end()) {
            io = std::move(it->second);
            m_ios.erase(it);
            io->active.store(false, std::memory_order_release);
            stream = io->stream;
            if (stream) {
                stream->clients[io->slot].store(nullptr, std::memory_order_release);
                std::erase(stream->members, io.get());
            }
        }
    }
    if (io) {
        // A block that began before the stop may still run the client, which may go once
        // stopIO returns: wait for that cycle to end.
        waitForDataCycle();
        if (stream && stream->members.empty()) {
            // Still linked to a node that is there: it keeps that node running for a while.
            if (stream->stream && !stream->targetGone && !m_connection.isBroken()) {
                linger(*stream);
            } else {
                std::unique_ptr<Stream> owned;
                {
                    MutexLock lock(m_mutex);
                    auto it = std::find_if(m_streams.begin(), m_streams.end(),
                                           [stream](const auto &s) { return s.get() == stream; });
                    if (it != m_streams.end()) {
                        owned = std::move(*it);
                        m_streams.erase(it);
                    }
                }
                if (owned)
                    destroyStream(*owned);
            }
        }
        loopLock().assertSame(m_backend.loopLock());
        m_backend.checkRates();
    }
    m_connection.unlock();
}
