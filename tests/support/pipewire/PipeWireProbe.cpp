/*
 * Plays a sine into one channel of a PipeWire node, or records one channel and checks it against a
 * sine. tone() and recorder() fill in Impl and then call start(), which connects the stream under
 * the loop lock. From then on onProcess() runs on the data thread, filling buffers or examining
 * each sample and adding the results to atomics that measurement() and silences() read from the
 * test. Registry events run under the loop lock and serve the manual link. reset() merely raises a
 * flag, which the data thread acts on.
 */
#include "tests/support/pipewire/PipeWireProbe.h"

#include "platform/audio/pipewire/PipeWireClient.h"

#include <QTest>

#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <string>

struct PipeWireProbe::Impl {
    // What tryLink() needs to know of a port the registry announced: its node, its direction and
    // its channel name.
    struct Port {
        uint32_t node = 0;
        bool output = false;
        std::string channel;
    };

    PipeWireClient client;
    pw_registry *registry = nullptr;
    spa_hook registryListener{};
    pw_stream *stream = nullptr;
    spa_hook streamListener{};
    pw_proxy *link = nullptr;

    std::string target;
    std::string channelName;
    bool record = false;
    bool manualLink = false;
    double frequency = 1000, amplitude = 0.5, phase = 0;
    // A starting value until onParamChanged() learns the negotiated rate. It is used as a divisor,
    // so it must not become 0.
    std::atomic<uint32_t> rate{48000};
    uint32_t targetNode = 0;
    std::map<uint32_t, Port> ports;

    // Written by the data thread, read by the test.
    std::atomic<double> sumSquares{0};
    std::atomic<uint64_t> crossings{0};
    std::atomic<uint64_t> samples{0};
    std::atomic<uint64_t> breaks{0};
    std::atomic<uint64_t> longestZeroRun{0};
    std::atomic<double> toneSumSquares{0};
    std::atomic<uint64_t> toneCrossings{0};
    // Steps from one sample to the next within undamaged sound; measurement() divides the
    // crossings by these to get the frequency.
    std::atomic<uint64_t> toneIntervals{0};
    std::atomic<uint64_t> toneSamples{0};
    std::atomic<uint64_t> damagedBlocks{0};
    std::atomic<uint64_t> skippedCycles{0};
    std::atomic<uint64_t> longestWholeRun{0};
    std::atomic<uint64_t> breakEvents{0};
    // Plain, not atomic, because just the data thread touches it; longestWholeRun is the published
    // maximum.
    uint64_t wholeRun = 0;
    // Samples since the last one that did not continue the tone.
    uint64_t sinceBreak = UINT64_MAX;
    // The silences heard: written by the data thread, each published by the count.
    struct LoggedSilence {
        std::atomic<int64_t> startNs{0};
        std::atomic<uint64_t> samples{0};
    };
    std::unique_ptr<LoggedSilence[]> silenceLog =
        std::make_unique<LoggedSilence[]>(PipeWireProbe::kSilenceLog);
    std::atomic<size_t> silenceCount{0};
    int64_t zeroStartNs = 0;
    std::atomic<bool> resetRequested{false};
    // Null until onIOChanged() brings the area. Without it missed cycles are not counted and
    // silence times start from 0.
    std::atomic<spa_io_position *> position{nullptr};
    // Where the last block ended on the graph's clock, and whether it was whole.
    uint64_t nextPosition = 0;
    bool havePosition = false;
    bool lastWhole = false;
    float last = 0;
    // The tone check: the two samples before, how many of them there are, the current run of
    // zeros.
    float x1 = 0, x2 = 0;
    int have = 0;
    uint64_t zeroRun = 0;

    static void onProcess(void *data) REQUIRES(realTimeThread)
    {
        auto *self = static_cast<Impl *>(data);
        // Each buffer taken here is queued again at the end, so no path in between may return.
        pw_buffer *b = pw_stream_dequeue_buffer(self->stream);
        if (!b)
            return;
        spa_data &d = b->buffer->datas[0];
        if (self->record) {
            // The data thread clears the counters itself, so they keep a single writer. Setting
            // `have` to 0 holds the sine check back until two new samples are in, and clearing
            // lastWhole keeps the crossing into the first block out of the tone figures. The
            // expected position is kept, so that a hole is still noticed.
            if (self->resetRequested.exchange(false)) {
                self->sumSquares = 0;
                self->crossings = 0;
                self->samples = 0;
                self->breaks = 0;
                self->longestZeroRun = 0;
                self->toneSumSquares = 0;
                self->toneCrossings = 0;
                self->toneIntervals = 0;
                self->toneSamples = 0;
                self->damagedBlocks = 0;
                self->skippedCycles = 0;
                self->longestWholeRun = 0;
                self->breakEvents = 0;
                self->sinceBreak = UINT64_MAX;
                self->silenceCount = 0;
                self->wholeRun = 0;
                self->have = 0;
                self->zeroRun = 0;
                self->lastWhole = false;
            }
            // The chunk's size is in bytes; without data the block counts as empty.
            const uint32_t n = d.data && d.chunk ? d.chunk->size / sizeof(float) : 0;
            const float *in = SPA_PTROFF(d.data, d.chunk ? d.chunk->offset : 0, const float);
            // A cycle the recorder missed leaves a hole between this block and the last.
            bool afterHole = !self->lastWhole;
            int64_t blockNs = 0;
            if (const spa_io_position *pos = self->position.load(std::memory_order_acquire)) {
                blockNs = int64_t(pos->clock.nsec);
                const uint64_t at = pos->clock.position;
                if (self->havePosition && at > self->nextPosition && n > 0) {
                    // Rounds the hole to the nearest number of blocks: with n 256, expected
                    // position 1024 and actual 1536, (512 + 128) / 256 gives 2.
                    self->skippedCycles += (at - self->nextPosition + n / 2) / n;
                    afterHole = true;
                }
                // Taking the larger value keeps the expected position from moving back when the
                // clock reports an earlier one.
                self->nextPosition = std::max(at, self->nextPosition) + n;
                self->havePosition = true;
            }
            double sum = 0;
            uint64_t cross = 0, edgeCross = 0, breaks = 0, zeroPairs = 0, events = 0;
            uint64_t longestZeroRun = self->longestZeroRun;
            // A clean sine obeys x[n] = 2 cos(w) x[n-1] - x[n-2].
            const double twoCos = 2 * std::cos(2 * std::numbers::pi * self->frequency / self->rate);
            // One millisecond in samples, 48 at 48000 Hz. It is the shortest silence logged and
            // the distance that sets two break events apart.
            const uint64_t msSamples = std::max<uint64_t>(1, self->rate / 1000);
            for (uint32_t i = 0; i < n; ++i) {
                const float v = in[i];
                sum += double(v) * v;
                // A crossing between the last block's final sample and this block's first is
                // counted apart, as a hole may lie between them.
                if ((self->last < 0) != (v < 0))
                    ++(i == 0 ? edgeCross : cross);
                self->last = v;
                const bool zero = std::fabs(v) < 1e-6f;
                // A silence is logged by the sample that ends it, so one still going on is not in
                // the log. This has to come before the run and its start time are overwritten
                // below.
                if (!zero && self->zeroRun >= msSamples)
                    self->logSilence(self->zeroRun);
                // Sample 480 of a block at 48000 Hz lies 10,000,000 ns after the block's time.
                if (zero && self->zeroRun == 0)
                    self->zeroStartNs = blockNs + int64_t(i) * 1000000000 / self->rate;
                self->zeroRun = zero ? self->zeroRun + 1 : 0;
                // A sine may touch zero at a single sample, so damage starts with the second zero
                // in a row. Silence needs this test of its own because zeros also satisfy the sine
                // equation: 0 - twoCos * 0 + 0 is 0.
                zeroPairs += self->zeroRun >= 2;
                longestZeroRun = std::max(longestZeroRun, self->zeroRun);
                bool broken = self->zeroRun >= 2;
                // Holds for any amplitude and phase, but needs two earlier samples. One wrong
                // sample can fail up to three times, as it serves in turn as x[n], x[n-1] and
                // x[n-2].
                if (self->have == 2 && std::fabs(double(v) - twoCos * self->x1 + self->x2) > 0.01) {
                    ++breaks;
                    broken = true;
                }
                if (broken) {
                    // Breaks close together are one event. At 48000 Hz, after breaks at samples
                    // 100 to 102, one at 120 joins them and one at 200 is a new event. The
                    // starting value UINT64_MAX makes the first break count.
                    events += self->sinceBreak > msSamples;
                    self->sinceBreak = 0;
                } else if (self->sinceBreak != UINT64_MAX) {
                    // Skipped at UINT64_MAX, where adding one would wrap to 0 and hide the first
                    // event.
                    ++self->sinceBreak;
                }
                self->x2 = self->x1;
                self->x1 = v;
                self->have = std::min(self->have + 1, 2);
            }
            // A separate load and store is enough, since no other thread writes these sums.
            self->sumSquares = self->sumSquares + sum;
            self->crossings += cross + edgeCross;
            self->samples += n;
            self->breaks += breaks;
            self->breakEvents += events;
            self->longestZeroRun = longestZeroRun;
            const bool whole = n > 0 && breaks == 0 && zeroPairs == 0;
            if (whole) {
                // The crossing into the block counts only when the block before was whole and
                // nothing was missed between: then the interval to its last sample does too.
                self->toneCrossings += cross + (afterHole ? 0 : edgeCross);
                // A block of 256 samples that follows on has 256 intervals, one after a hole 255,
                // because its first sample has no usable predecessor.
                self->toneIntervals += n - (afterHole ? 1 : 0);
                self->toneSumSquares = self->toneSumSquares + sum;
                self->toneSamples += n;
                self->wholeRun = (afterHole ? 0 : self->wholeRun) + n;
                self->longestWholeRun = std::max<uint64_t>(self->longestWholeRun, self->wholeRun);
            } else if (n > 0) {
                ++self->damagedBlocks;
                self->wholeRun = 0;
            }
            // An empty block is neither whole nor damaged, but it leaves this false, so the next
            // block is treated as coming after a hole.
            self->lastWhole = whole;
        } else if (d.data) {
            uint32_t n = d.maxsize / sizeof(float);
            // The server may ask for less than the buffer holds: with room for 8192 samples and
            // 1024 requested, 1024 are written.
            if (b->requested && b->requested < n)
                n = uint32_t(b->requested);
            auto *out = static_cast<float *>(d.data);
            const double step = 2 * std::numbers::pi * self->frequency / self->rate;
            for (uint32_t i = 0; i < n; ++i) {
                out[i] = float(self->amplitude * std::sin(self->phase));
                // The phase carries over from buffer to buffer, so the tone has no jump at their
                // borders. Wrapping it keeps its precision over a long run.
                self->phase = std::fmod(self->phase + step, 2 * std::numbers::pi);
            }
            d.chunk->offset = 0;
            d.chunk->stride = sizeof(float);
            d.chunk->size = n * sizeof(float);
        }
        pw_stream_queue_buffer(self->stream, b);
    }

    void logSilence(uint64_t samples)
    {
        const size_t k = silenceCount.load(std::memory_order_relaxed);
        // Once the log is full, later silences are dropped and the earliest stay.
        if (k >= PipeWireProbe::kSilenceLog)
            return;
        silenceLog[k].startNs.store(zeroStartNs, std::memory_order_relaxed);
        silenceLog[k].samples.store(samples, std::memory_order_relaxed);
        // Stored last with release, so that a reader who sees the new count also sees the entry's
        // two fields.
        silenceCount.store(k + 1, std::memory_order_release);
    }

    static void onIOChanged(void *data, uint32_t id, void *area, uint32_t)
    {
        if (id == SPA_IO_Position)
            static_cast<Impl *>(data)->position.store(static_cast<spa_io_position *>(area),
                                                      std::memory_order_release);
    }

    static void onParamChanged(void *data, uint32_t id, const spa_pod *param)
    {
        auto *self = static_cast<Impl *>(data);
        // A null param means the format was taken away; the last known rate stays.
        if (id != SPA_PARAM_Format || !param)
            return;
        spa_audio_info_raw info;
        std::memset(&info, 0, sizeof(info));
        if (spa_format_audio_raw_parse(param, &info) >= 0 && info.rate)
            self->rate = info.rate;
    }

    static void onGlobal(void *data, uint32_t id, uint32_t, const char *type, uint32_t,
                         const spa_dict *props)
    {
        auto *self = static_cast<Impl *>(data);
        self->client.assertLocked();
        if (!props)
            return;
        auto get = [props](const char *key) {
            const char *v = spa_dict_lookup(props, key);
            return std::string(v ? v : "");
        };
        // Nodes and ports may be announced in any order, so each event ends with another attempt
        // to link.
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && get(PW_KEY_NODE_NAME) == self->target)
            self->targetNode = id;
        // The leading "0" turns a missing node id into 0, where std::stoul() would throw on an
        // empty string; "57" becomes "057" and still reads as 57.
        if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0)
            self->ports[id] = {uint32_t(std::stoul("0" + get(PW_KEY_NODE_ID))),
                               get(PW_KEY_PORT_DIRECTION) == "out", get(PW_KEY_AUDIO_CHANNEL)};
        self->tryLink();
    }

    void tryLink() REQUIRES_LOOP(client.loopLock())
    {
        // A link already made is not made again, and without manualLink the session manager does
        // the linking.
        if (!manualLink || link || !stream)
            return;
        const uint32_t own = pw_stream_get_node_id(stream);
        uint32_t out = 0, in = 0;
        for (const auto &[id, p] : ports) {
            if (p.node == own && p.output)
                out = id;
            if (p.node == targetNode && !p.output && p.channel == channelName)
                in = id;
        }
        // Until the stream has its node id and both ports are known, nothing is done; a later
        // registry event tries again.
        if (own == SPA_ID_INVALID || !out || !in)
            return;
        pw_properties *props = pw_properties_new(nullptr, nullptr);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", own);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", out);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", targetNode);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", in);
        // The link goes away with this client instead of staying on the server.
        pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
        link = static_cast<pw_proxy *>(pw_core_create_object(client.core(), "link-factory",
                                                             PW_TYPE_INTERFACE_Link,
                                                             PW_VERSION_LINK, &props->dict, 0));
        // The link call merely reads the properties, so they are freed here, whereas
        // pw_stream_new() takes over the ones passed to it.
        pw_properties_free(props);
    }

    bool start()
    {
        // Static because the listeners keep a pointer to these tables rather than a copy.
        static const pw_stream_events streamEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.io_changed = onIOChanged;
            e.param_changed = onParamChanged;
            e.process = onProcess;
            return e;
        }();
        static const pw_registry_events registryEvents = {PW_VERSION_REGISTRY_EVENTS, onGlobal,
                                                          nullptr};
        PipeWireClient::Options options;
        options.threadName = "k7-probe";
        QString error;
        if (!client.start(options, &error))
            return false;
        // The loop thread is already running, so the lock is held until the stream is set up, and
        // its callbacks do not see half of it.
        PipeWireLoopGuard guard(client.loopLock());
        if (!client.connectLocked(&error))
            return false;
        registry = pw_core_get_registry(client.core(), PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        pw_properties *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                                 record ? "Capture" : "Playback", PW_KEY_MEDIA_ROLE,
                                                 "Production", nullptr);
        // A manually linked stream names no target and does not ask for autoconnect, which leaves
        // the link to tryLink().
        if (!manualLink)
            pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());
        if (record && captureSink)
            pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
        stream = pw_stream_new(client.core(), record ? "k7-test-recorder" : "k7-test-tone", props);
        pw_stream_add_listener(stream, &streamListener, &streamEvents, this);
        uint8_t buffer[1024];
        spa_pod_builder b;
        spa_pod_builder_init(&b, buffer, sizeof(buffer));
        spa_audio_info_raw info;
        std::memset(&info, 0, sizeof(info));
        info.format = SPA_AUDIO_FORMAT_F32;
        info.channels = 1;
        // Offers a single channel, at the AUX position of the chosen one. The rate stays 0, which
        // leaves the choice to the server.
        info.position[0] = SPA_AUDIO_CHANNEL_AUX0 + uint32_t(channel);
        const spa_pod *params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        int flags = PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS;
        if (!manualLink)
            flags |= PW_STREAM_FLAG_AUTOCONNECT;
        // Success means that the request went out; sound flows later, which waitUntilRecording()
        // waits for.
        return pw_stream_connect(stream, record ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                                 PW_ID_ANY, pw_stream_flags(flags), params, 1) >= 0;
    }

    ~Impl()
    {
        // The proxies and the stream are destroyed under the lock, while the connection still
        // exists; the lock is given back before close(). Each may be null when start() failed part
        // of the way.
        if (client.hasLoop()) {
            PipeWireLoopGuard guard(client.loopLock());
            if (link)
                pw_proxy_destroy(link);
            if (stream)
                pw_stream_destroy(stream);
            if (registry)
                pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry));
        }
        client.close();
    }

    int channel = 0;
    bool captureSink = false;
};

PipeWireProbe::PipeWireProbe() : d(std::make_unique<Impl>()) {}
PipeWireProbe::~PipeWireProbe() = default;

std::unique_ptr<PipeWireProbe> PipeWireProbe::tone(const QString &node, int channel,
                                                   double frequency, double amplitude,
                                                   bool manualLink)
{
    std::unique_ptr<PipeWireProbe> probe(new PipeWireProbe());
    probe->d->target = node.toStdString();
    probe->d->channel = channel;
    probe->d->channelName = "AUX" + std::to_string(channel);
    probe->d->frequency = frequency;
    probe->d->amplitude = amplitude;
    probe->d->manualLink = manualLink;
    return probe->d->start() ? std::move(probe) : nullptr;
}

std::unique_ptr<PipeWireProbe> PipeWireProbe::recorder(const QString &node, int channel,
                                                       bool captureSink, double toneFrequency)
{
    std::unique_ptr<PipeWireProbe> probe(new PipeWireProbe());
    // The recorder plays nothing; this is the frequency the sine check expects.
    probe->d->frequency = toneFrequency;
    probe->d->target = node.toStdString();
    probe->d->channel = channel;
    probe->d->channelName = "AUX" + std::to_string(channel);
    probe->d->record = true;
    probe->d->captureSink = captureSink;
    return probe->d->start() ? std::move(probe) : nullptr;
}

PipeWireProbe::Measurement PipeWireProbe::measurement() const
{
    Measurement m;
    m.samples = d->samples;
    // Nothing heard yet: all fields keep their defaults, and the division below is avoided.
    if (m.samples == 0)
        return m;
    m.rms = std::sqrt(d->sumSquares / double(m.samples));
    m.toneSamples = d->toneSamples;
    if (m.toneSamples > 0)
        m.toneRms = std::sqrt(d->toneSumSquares / double(m.toneSamples));
    // A sine crosses zero twice per cycle, so 2000 crossings in 48000 intervals at 48000 Hz give
    // 1000 Hz.
    if (const uint64_t intervals = d->toneIntervals; intervals > 0)
        m.frequency = double(d->toneCrossings) / 2.0 / (double(intervals) / d->rate);
    m.breaks = d->breaks;
    m.longestZeroRun = d->longestZeroRun;
    m.damagedBlocks = d->damagedBlocks;
    m.skippedCycles = d->skippedCycles;
    m.longestWholeRun = d->longestWholeRun;
    m.breakEvents = d->breakEvents;
    return m;
}

bool PipeWireProbe::waitUntilRecording(const std::vector<std::unique_ptr<PipeWireProbe>> &recorders,
                                       int ms)
{
    return QTest::qWaitFor(
        [&recorders] {
            // Null entries count as ready, so a recorder that failed to start does not hold up the
            // others.
            return std::all_of(recorders.begin(), recorders.end(),
                               [](const auto &r) { return !r || r->d->samples.load() > 0; });
        },
        ms);
}

QString PipeWireProbe::Measurement::text() const
{
    // arg() fills the lowest remaining number first, so breakEvents comes last in the chain though
    // %11 stands mid-sentence.
    return QStringLiteral("%1 Hz, rms %2 over %3 of %4 samples in whole blocks (rms %5 over all); "
                          "%6 damaged blocks, %7 breaks in %11 places, %8 zeros in a row, %9 "
                          "whole in a row; %10 cycles missed by the recorder")
        .arg(frequency, 0, 'f', 1)
        .arg(toneRms, 0, 'f', 3)
        .arg(toneSamples)
        .arg(samples)
        .arg(rms, 0, 'f', 3)
        .arg(damagedBlocks)
        .arg(breaks)
        .arg(longestZeroRun)
        .arg(longestWholeRun)
        .arg(skippedCycles)
        .arg(breakEvents);
}

void PipeWireProbe::reset()
{
    // Takes effect with the next recorded buffer; a measurement() made right after may still show
    // the old counts.
    d->resetRequested = true;
}

std::vector<PipeWireProbe::Silence> PipeWireProbe::silences() const
{
    // The acquire pairs with the release in logSilence(), so every entry below this count is
    // complete.
    std::vector<Silence> out(d->silenceCount.load(std::memory_order_acquire));
    for (size_t k = 0; k < out.size(); ++k)
        out[k] = {d->silenceLog[k].startNs.load(std::memory_order_relaxed),
                  d->silenceLog[k].samples.load(std::memory_order_relaxed)};
    return out;
}
