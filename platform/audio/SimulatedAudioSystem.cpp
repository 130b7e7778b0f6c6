/*
 * Simulates audio devices: each ordinary device has a clock that runs cycles of one block, on a
 * thread of its own or as advanceClocks() moves a manual time. A cycle makes the input from test
 * signals, calls the capture clients, sums what the playback clients render and records the
 * result. m_clockMutex covers starting and stopping clocks and is taken before m_mutex, which
 * covers the device and stream tables. The clock takes neither and reads what it shares through
 * atomics. Change notifications are posted to m_listener.
 */
#include "platform/audio/SimulatedAudioSystem.h"

#include "platform/audio/AggregateDescription.h"
#include "platform/audio/AudioSampleCopy.h"
#include "platform/crash/ThreadSignalStack.h"

#include <QVariantList>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

namespace {
constexpr OSStatus kAudioDeviceUnsupportedFormatError = 0x21646174; // '!dat'
constexpr double kSupportedRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// Nanoseconds since the steady clock's own epoch, which is not the time of day.
uint64_t hostNanoseconds(std::chrono::steady_clock::time_point t)
{
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
} // namespace

// One started capture or playback, with just one of the two client pointers set. Once started it
// belongs to a slot of its device, and stopIO() or the device's destructor deletes it.
struct SimulatedAudioSystem::Stream {
    IOID id = 0;
    AudioCaptureClient *capture = nullptr;
    AudioPlaybackClient *playback = nullptr;
    // For capture, entry k is the device input that feeds stream channel k. For playback the
    // direction turns round: entry o is the stream channel that feeds device output o. A negative
    // entry means no source.
    AudioChannelMap map;
    uint32_t channels = 0;
    std::vector<float> scratch; // channels x frames, channel-major
    // Its buffers point into `scratch`, so both have to be set again together when the block size
    // changes.
    AudioBufferList list;
};

// A ring of recorded output, written by the clock and read by recordedOutput(). The frame at
// sample time t lies at t % capacity.
struct SimulatedAudioSystem::Recorder {
    uint32_t capacity = 0;
    std::vector<float> data; // outputs x capacity, channel-major
    // Sample time of the first recorded frame, -1 until there is one.
    std::atomic<int64_t> first{-1};
    // One past the last recorded frame. It is stored after the samples, so a reader that sees it
    // also sees them.
    std::atomic<int64_t> end{0};
};

// One device and everything its clock works with. The plain fields that a cycle reads, such as
// config and the buffers, change only while the clock is stopped; what other threads may touch
// while it runs is atomic.
struct SimulatedAudioSystem::Device {
    static constexpr int kSlots = 64;

    AudioObjectID id = kAudioObjectUnknown;
    DeviceConfig config;
    bool aggregate = false;
    // Empty for an ordinary device. The first entry answers for the aggregate's rate, safety
    // offset and buffer size.
    std::vector<AudioObjectID> subDevices; // aggregates: main first
    QVariantMap description;

    std::atomic<double> nominalRate{48000};
    std::atomic<double> trueRatio{1.0}; // true rate / nominal rate
    std::atomic<int64_t> sampleTime{0};
    // config.bufferFrames for readers on other threads than the clock's.
    std::atomic<uint32_t> bufferFrames{256};
    std::atomic<int> droppedPlayback{0}; // cycles still to run without playback clients
    // Per side (0 capture, 1 playback): cycles still to stand still for (any thread), and the
    // frames its stamps lag the clock by and whether its next block resumes (clock thread).
    std::array<std::atomic<int>, 2> stillCycles{};
    std::array<int64_t, 2> stampLag{};
    // Per side: cycles the next block's host time is late by (any thread).
    std::array<std::atomic<int>, 2> lateStampCycles{};
    std::array<bool, 2> resume{};
    // Per side: a loss its timeline has not taken yet (trailClock): cycles still to deliver
    // nothing, cycles still to stamp behind the clock, and by how many cycles (any thread).
    std::array<std::atomic<int>, 2> trailLost{}, trailSpell{}, trailCycles{};

    // Each slot owns its stream through a raw pointer, so that the clock can walk them without a
    // lock.
    std::array<std::atomic<Stream *>, kSlots> ioSlots{};
    // Odd while a cycle is calling clients, even otherwise; stopIO() waits on it.
    std::atomic<uint64_t> cycleSeq{0};

    // Raw pointers into signalStore, one per input channel; null means silence.
    std::unique_ptr<std::atomic<const Signal *>[]> inputSignals;
    std::vector<std::unique_ptr<Signal>> signalStore;
    // Points into recorderStore; null until recordOutput() is called.
    std::atomic<Recorder *> recorder{nullptr};
    std::vector<std::unique_ptr<Recorder>> recorderStore;
    // One block of all inputs and of all outputs, channel after channel.
    std::vector<float> in, out;

    std::thread clock;
    std::atomic<bool> running{false};
    // Manual clocks: when the clock (re)started, and the cycles it has run since.
    double manualStart = 0;
    int64_t manualBase = 0;
    int64_t manualCycles = 0;
    // The lateness of the next cycle, in seconds, its bound and the generator it comes from.
    double lateness = 0;
    std::atomic<double> wakeJitter{0};
    std::minstd_rand jitter{1};

    /** Draws the lateness of the next cycle. Clock thread (or the manual advance). */
    void nextLateness()
    {
        // Uniform from 0 up to the bound. With a bound of 0 the generator is not advanced, so
        // switching jitter on later starts from the beginning of its sequence.
        const double bound = wakeJitter.load(std::memory_order_relaxed);
        lateness = bound > 0 ? bound * double(jitter() - jitter.min()) /
                                   double(jitter.max() - jitter.min())
                             : 0.0;
    }
    // The thread running this device's cycles, or an empty id. stopIO() compares it with its
    // caller.
    std::atomic<std::thread::id> clockThread{};

    ~Device()
    {
        // Frees the streams that were never stopped. The clock has to be stopped by now: it reads
        // these slots, and destroying a joinable std::thread ends the process.
        for (auto &slot : ioSlots)
            delete slot.exchange(nullptr);
    }
};

// A time scale that is not above 0, NaN included, becomes 1.
SimulatedAudioSystem::SimulatedAudioSystem(double timeScale, Clocks clocks)
    : m_timeScale(timeScale > 0 ? timeScale : 1.0), m_clocks(clocks),
      m_listener([] { ThreadSignalStack::install(); })
{
}

SimulatedAudioSystem::~SimulatedAudioSystem()
{
    // No listener runs while the devices go.
    m_listener.stop();
    std::map<AudioObjectID, std::shared_ptr<Device>> devices;
    {
        // The map is emptied under the lock but the clocks are joined outside it, because a client
        // called from a clock thread may itself be waiting for m_mutex.
        std::lock_guard lock(m_mutex);
        devices.swap(m_devices);
    }
    for (auto &[id, d] : devices)
        stopClock(*d);
}

SimulatedAudioSystem::DeviceConfig SimulatedAudioSystem::interfaceConfig()
{
    DeviceConfig c;
    c.uid = kInterfaceUID;
    c.name = kInterfaceName;
    c.modelUID = kInterfaceModelUID;
    c.transport = AudioTransportType::Usb;
    c.inputChannels = 6;
    c.outputChannels = 4;
    c.inputSafetyOffset = 32;
    c.outputSafetyOffset = 32;
    return c;
}

SimulatedAudioSystem::DeviceConfig SimulatedAudioSystem::virtualDeviceConfig()
{
    DeviceConfig c;
    c.uid = kVirtualDeviceUID;
    c.name = QStringLiteral("ZYL Tarn Device");
    c.modelUID = QStringLiteral("ZYL Tarn Device");
    c.transport = AudioTransportType::Virtual;
    c.inputChannels = 8;
    c.outputChannels = 8;
    return c;
}

std::shared_ptr<SimulatedAudioSystem>
SimulatedAudioSystem::createWithStandardDevices(double timeScale)
{
    auto system = std::make_shared<SimulatedAudioSystem>(timeScale);
    system->addDevice(interfaceConfig());
    system->addDevice(virtualDeviceConfig());
    return system;
}

void SimulatedAudioSystem::post(std::function<void()> work)
{
    m_listener.post(std::move(work));
}

std::shared_ptr<SimulatedAudioSystem::Device> SimulatedAudioSystem::find(AudioObjectID device) const
{
    // The shared pointer keeps the device alive for the caller even if removeDevice() takes it out
    // of the map meanwhile.
    std::lock_guard lock(m_mutex);
    auto it = m_devices.find(device);
    return it == m_devices.end() ? nullptr : it->second;
}

// Devices ---------------------------------------------------------------------------------

AudioObjectID SimulatedAudioSystem::addDevice(const DeviceConfig &config)
{
    auto d = std::make_shared<Device>();
    d->config = config;
    d->config.bufferFrames = std::clamp<uint32_t>(config.bufferFrames, 1, kMaxBlockFrames);
    d->bufferFrames = d->config.bufferFrames;
    // A stream's buffer list has no room for more channels than this.
    d->config.inputChannels = std::min(config.inputChannels, AudioBufferList::kMaxBuffers);
    d->config.outputChannels = std::min(config.outputChannels, AudioBufferList::kMaxBuffers);
    d->nominalRate = config.nominalRate;
    // A true rate of 0 or less means the clock runs exactly at nominal. With 48000 nominal and
    // 48004.8 true the ratio is 1.0001.
    d->trueRatio = config.trueRate > 0 ? config.trueRate / config.nominalRate : 1.0;
    d->inputSignals = std::make_unique<std::atomic<const Signal *>[]>(d->config.inputChannels);
    d->wakeJitter = config.wakeJitter;
    // Seeded from the configuration and not from the time, so the same device draws the same
    // lateness on every run.
    d->jitter.seed(uint32_t(d->config.uid.size()) + d->config.bufferFrames);
    // The first cycle needs its lateness before the clock starts; later ones are drawn cycle by
    // cycle.
    d->nextLateness();
    d->in.assign(size_t(d->config.inputChannels) * d->config.bufferFrames, 0.0f);
    d->out.assign(size_t(d->config.outputChannels) * d->config.bufferFrames, 0.0f);
    {
        std::lock_guard lock(m_mutex);
        d->id = m_nextDevice++;
        // In the map before its clock starts, so a client or listener can look the device up by
        // its id.
        m_devices.emplace(d->id, d);
    }
    {
        // Taken only after m_mutex is released, since the order elsewhere is m_clockMutex first.
        std::lock_guard clockLock(m_clockMutex);
        startClock(*d);
    }
    post([this] { notifyDeviceListChanged(); });
    return d->id;
}

void SimulatedAudioSystem::removeDevice(AudioObjectID device)
{
    std::lock_guard clockLock(m_clockMutex);
    auto d = find(device);
    if (!d)
        return;
    // The clock stops first, so that no block follows the clients' failure report.
    stopClock(*d);
    {
        std::lock_guard lock(m_mutex);
        m_devices.erase(device);
        // Under the lock: a stopIO under way cannot return and free its client meanwhile.
        for (const auto &slot : d->ioSlots)
            if (Stream *s = slot.load(std::memory_order_relaxed); s && m_streams.count(s->id)) {
                // Runs on the removing thread with both mutexes held, so a client must not wait
                // here for a thread that needs either.
                if (s->capture)
                    s->capture->ioFailed(kAudioHardwareBadDeviceError);
                if (s->playback)
                    s->playback->ioFailed(kAudioHardwareBadDeviceError);
            }
        // A later stopIO() for one of these streams finds no entry and returns. The streams
        // themselves go with the last reference to the device.
        std::erase_if(m_streams, [device](const auto &s) { return s.second == device; });
    }
    post([this] { notifyDeviceListChanged(); });
}

void SimulatedAudioSystem::setTrueRate(AudioObjectID device, double framesPerSecond)
{
    std::lock_guard clockLock(m_clockMutex);
    if (auto d = find(device); d && framesPerSecond > 0 && !d->aggregate) {
        // The clock thread works out its pace once, when it starts, so a new rate needs a restart.
        // Sample time carries on from where it stopped.
        stopClock(*d);
        // Kept as a ratio, so it also applies to a later nominal rate: 48048 at 48000 is 1.001,
        // which makes 96096 at 96000.
        d->trueRatio = framesPerSecond / d->nominalRate.load();
        startClock(*d);
    }
}

void SimulatedAudioSystem::setBufferFrames(AudioObjectID device, uint32_t frames)
{
    std::lock_guard clockLock(m_clockMutex);
    auto d = find(device);
    // For an aggregate, a stopped device, a size out of range or the present size nothing happens,
    // and nothing is reported.
    if (!d || d->aggregate || !d->running.load() || frames == 0 || frames > kMaxBlockFrames ||
        frames == d->config.bufferFrames)
        return;
    // A manual clock goes on at the time its next cycle was due, as a server's does.
    const double framesPerSecond = d->nominalRate.load() * d->trueRatio.load();
    // Worked out with the old size, before anything changes: 10 cycles of 256 frames at 48000 put
    // the next one 53.3 ms after the start.
    const double due =
        d->manualStart + double(d->manualCycles * d->config.bufferFrames) / framesPerSecond;
    // After this no cycle is using the buffers that are about to be reallocated.
    stopClock(*d);
    {
        // startStream sizes new streams under this lock.
        std::lock_guard lock(m_mutex);
        d->config.bufferFrames = frames;
        d->bufferFrames = frames;
        d->in.assign(size_t(d->config.inputChannels) * frames, 0.0f);
        d->out.assign(size_t(d->config.outputChannels) * frames, 0.0f);
        for (auto &slot : d->ioSlots) {
            Stream *s = slot.load(std::memory_order_relaxed);
            if (!s)
                continue;
            // Reallocating moves the samples, so the list has to be pointed at the new scratch as
            // well.
            s->scratch.assign(size_t(s->channels) * frames, 0.0f);
            for (uint32_t c = 0; c < s->channels; ++c)
                s->list.buffers[c] = {1, uint32_t(frames * sizeof(float)),
                                      s->scratch.data() + size_t(c) * frames};
        }
    }
    startClock(*d);
    // startClock() has just set the start to the present manual time, so the due time goes in
    // after it.
    if (m_clocks == Clocks::Manual)
        d->manualStart = due;
}

void SimulatedAudioSystem::setWakeJitter(AudioObjectID device, double seconds)
{
    // Takes effect from the next draw; the lateness already drawn for the coming cycle stays.
    if (auto d = find(device))
        d->wakeJitter.store(std::max(0.0, seconds), std::memory_order_relaxed);
}

void SimulatedAudioSystem::dropPlaybackCycles(AudioObjectID device, int cycles)
{
    // Calls add up: two calls for 3 cycles drop 6.
    if (auto d = find(device); d && cycles > 0)
        d->droppedPlayback.fetch_add(cycles, std::memory_order_relaxed);
}

void SimulatedAudioSystem::standStill(AudioObjectID device, bool capture, int cycles)
{
    // Adds to what is still outstanding. Time goes on meanwhile, but the side's sample time does
    // not, so its later stamps stay behind for good.
    if (auto d = find(device); d && cycles > 0)
        d->stillCycles[capture ? 0 : 1].fetch_add(cycles, std::memory_order_relaxed);
}

void SimulatedAudioSystem::stampNextBlockLate(AudioObjectID device, bool capture, int cycles)
{
    // Replaces a pending request rather than adding to it; side() uses it for one block.
    if (auto d = find(device); d && cycles > 0)
        d->lateStampCycles[capture ? 0 : 1].store(cycles, std::memory_order_relaxed);
}

void SimulatedAudioSystem::trailClock(AudioObjectID device, bool capture, int cycles, int spell)
{
    // With 2 cycles and a spell of 5, the side delivers nothing for 2 cycles, then stamps 5 blocks
    // 2 cycles behind, and after those is back on the clock. A new call replaces the old values.
    if (auto d = find(device); d && cycles > 0 && spell > 0) {
        const size_t k = capture ? 0 : 1;
        d->trailCycles[k].store(cycles, std::memory_order_relaxed);
        d->trailSpell[k].store(spell, std::memory_order_relaxed);
        d->trailLost[k].store(cycles, std::memory_order_relaxed);
    }
}

void SimulatedAudioSystem::setAggregateCreationFails(bool fails)
{
    std::lock_guard lock(m_mutex);
    m_aggregateFails = fails;
}

QVariantMap SimulatedAudioSystem::aggregateDescription(AudioObjectID device) const
{
    auto d = find(device);
    // An ordinary device has an empty description too.
    return d ? d->description : QVariantMap();
}

int SimulatedAudioSystem::aggregateCreationCount() const
{
    std::lock_guard lock(m_mutex);
    return m_aggregateCount;
}

std::vector<AudioObjectID> SimulatedAudioSystem::deviceIDs() const
{
    std::lock_guard lock(m_mutex);
    std::vector<AudioObjectID> ids;
    // The map is ordered, so the ids come out ascending.
    for (const auto &[id, d] : m_devices)
        ids.push_back(id);
    return ids;
}

std::optional<QString> SimulatedAudioSystem::deviceUID(AudioObjectID device) const
{
    auto d = find(device);
    return d ? std::optional(d->config.uid) : std::nullopt;
}

std::optional<QString> SimulatedAudioSystem::deviceName(AudioObjectID device) const
{
    auto d = find(device);
    return d ? std::optional(d->config.name) : std::nullopt;
}

std::optional<QString> SimulatedAudioSystem::deviceModelUID(AudioObjectID device) const
{
    auto d = find(device);
    // An empty model UID counts as having none.
    if (!d || d->config.modelUID.isEmpty())
        return std::nullopt;
    return d->config.modelUID;
}

std::optional<AudioTransportType>
SimulatedAudioSystem::deviceTransportType(AudioObjectID device) const
{
    auto d = find(device);
    return d ? std::optional(d->config.transport) : std::nullopt;
}

std::vector<AudioObjectID> SimulatedAudioSystem::deviceOwnedSubDevices(AudioObjectID device) const
{
    auto d = find(device);
    return d ? d->subDevices : std::vector<AudioObjectID>{};
}

std::optional<uint32_t> SimulatedAudioSystem::deviceChannelCount(AudioObjectID device,
                                                                 AudioDeviceScope scope) const
{
    auto d = find(device);
    if (!d)
        return std::nullopt;
    switch (scope) {
    case AudioDeviceScope::Input:
        return d->config.inputChannels;
    case AudioDeviceScope::Output:
        return d->config.outputChannels;
    case AudioDeviceScope::Global:
        // Channels belong to a direction, so a global scope has no answer.
        break;
    }
    return std::nullopt;
}

std::optional<double> SimulatedAudioSystem::deviceNominalSampleRate(AudioObjectID device) const
{
    auto d = find(device);
    if (!d)
        return std::nullopt;
    // An aggregate has no rate of its own. The recursion goes one level at most, because
    // createAggregateDevice() refuses aggregates as sub-devices. If the main device has been
    // removed the answer is nullopt.
    if (d->aggregate)
        return d->subDevices.empty() ? std::nullopt
                                     : deviceNominalSampleRate(d->subDevices.front());
    return d->nominalRate.load();
}

std::optional<double> SimulatedAudioSystem::deviceActualSampleRate(AudioObjectID device) const
{
    auto d = find(device);
    if (!d)
        return std::nullopt;
    if (d->aggregate)
        return d->subDevices.empty() ? std::nullopt : deviceActualSampleRate(d->subDevices.front());
    // Frames per second of simulated time; the system's time scale is left out.
    return d->nominalRate.load() * d->trueRatio.load();
}

OSStatus SimulatedAudioSystem::setDeviceNominalSampleRate(AudioObjectID device, double rate)
{
    auto d = find(device);
    if (!d)
        return kAudioHardwareBadDeviceError;
    // Compared exactly, so only the listed values pass.
    if (std::find(std::begin(kSupportedRates), std::end(kSupportedRates), rate) ==
        std::end(kSupportedRates))
        return kAudioDeviceUnsupportedFormatError;
    // Each sub-device gets its own request and the results are dropped, so a sub-device that has
    // been removed does not make this call fail.
    if (d->aggregate) {
        for (AudioObjectID sub : d->subDevices)
            setDeviceNominalSampleRate(sub, rate);
        return noErr;
    }
    // The change is posted to the listener, so noErr means accepted and the old rate may still be
    // read for a while. Capturing the shared pointer keeps the device alive until then.
    post([this, d, rate] {
        {
            std::lock_guard clockLock(m_clockMutex);
            // Checked again here because time has passed. Restarting a device that was removed
            // meanwhile would leave a clock running that nothing stops.
            if (d->nominalRate.load() == rate || !find(d->id))
                return;
            stopClock(*d);
            d->nominalRate = rate;
            startClock(*d);
        }
        // Sent after the clock lock is released, so a listener can call functions that take it.
        notifyPropertyChanged(d->id, AudioDeviceProperty::NominalSampleRate);
        std::vector<AudioObjectID> aggregates;
        {
            // An aggregate reports the rate of its main device, so those led by this one have
            // changed as well. The ids are collected under the lock and notified outside it.
            std::lock_guard lock(m_mutex);
            for (const auto &[id, other] : m_devices)
                if (other->aggregate && !other->subDevices.empty() &&
                    other->subDevices.front() == d->id)
                    aggregates.push_back(id);
        }
        for (AudioObjectID id : aggregates)
            notifyPropertyChanged(id, AudioDeviceProperty::NominalSampleRate);
    });
    return noErr;
}

std::optional<uint32_t> SimulatedAudioSystem::deviceSafetyOffset(AudioObjectID device,
                                                                 AudioDeviceScope scope) const
{
    auto d = find(device);
    if (!d)
        return std::nullopt;
    // As with the rate, the main device answers for an aggregate.
    if (d->aggregate)
        return d->subDevices.empty() ? std::nullopt
                                     : deviceSafetyOffset(d->subDevices.front(), scope);
    switch (scope) {
    case AudioDeviceScope::Input:
        return d->config.inputSafetyOffset;
    case AudioDeviceScope::Output:
        return d->config.outputSafetyOffset;
    case AudioDeviceScope::Global:
        break;
    }
    return std::nullopt;
}

std::optional<uint32_t> SimulatedAudioSystem::deviceBufferFrameSize(AudioObjectID device,
                                                                    AudioDeviceScope scope) const
{
    auto d = find(device);
    if (!d || scope == AudioDeviceScope::Global)
        return std::nullopt;
    if (d->aggregate)
        return d->subDevices.empty() ? std::nullopt
                                     : deviceBufferFrameSize(d->subDevices.front(), scope);
    // Read from the atomic copy, because setBufferFrames() may be changing config on another
    // thread.
    return d->bufferFrames.load(std::memory_order_relaxed);
}

namespace {

// As many earlier choices as the session manager keeps.
constexpr int kDefaultHistoryLength = 16;

} // namespace

// Falls back in three steps: the configured choice, then earlier choices from the newest on, then
// the playable device with the lowest id. A choice whose device is absent stays configured and
// takes effect again when a device with that UID appears.
std::optional<AudioObjectID> SimulatedAudioSystem::defaultOutputDevice() const
{
    std::lock_guard lock(m_mutex);
    // An aggregate has nothing of its own to play into.
    const auto playable = [](const Device &d) { return !d.aggregate && d.config.outputChannels; };
    const auto present = [&](const QString &uid) -> std::optional<AudioObjectID> {
        // An empty UID never matches, so having no choice falls through to the history.
        for (const auto &[id, d] : m_devices)
            if (playable(*d) && !uid.isEmpty() && d->config.uid == uid)
                return id;
        return std::nullopt;
    };
    if (const auto chosen = present(m_defaultChoice))
        return chosen;
    for (const QString &earlier : m_defaultHistory)
        if (const auto id = present(earlier))
            return id;
    for (const auto &[id, d] : m_devices)
        if (playable(*d))
            return id;
    return std::nullopt;
}

OSStatus SimulatedAudioSystem::setDefaultOutputDevice(AudioObjectID device)
{
    QString uid;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_devices.find(device);
        if (it == m_devices.end() || it->second->config.outputChannels == 0)
            return kAudioHardwareBadDeviceError;
        if (it->second->aggregate)
            return kAudioHardwareUnsupportedOperationError;
        // The choice is kept as a UID and not as an id, since a device that is removed and added
        // again gets a new id.
        uid = it->second->config.uid;
    }
    // m_mutex has been released by now, as the callee takes it. The qualified name calls this
    // class's own function even where a subclass overrides it.
    return SimulatedAudioSystem::setDefaultOutputChoice(uid);
}

std::optional<QString> SimulatedAudioSystem::defaultOutputChoice() const
{
    std::lock_guard lock(m_mutex);
    return m_defaultChoice;
}

OSStatus SimulatedAudioSystem::setDefaultOutputChoice(const QString &choice)
{
    std::lock_guard lock(m_mutex);
    m_defaultChoice = choice;
    // Clearing the choice leaves the history alone, so the most recent earlier device that is
    // present becomes the default.
    if (!choice.isEmpty()) {
        // Moves a repeated choice to the front instead of listing it twice: A, B, C becomes C, A,
        // B after choosing C.
        m_defaultHistory.removeAll(choice);
        m_defaultHistory.prepend(choice);
        while (m_defaultHistory.size() > kDefaultHistoryLength)
            m_defaultHistory.removeLast();
    }
    return noErr;
}

QStringList SimulatedAudioSystem::defaultOutputHistory() const
{
    std::lock_guard lock(m_mutex);
    return m_defaultHistory;
}

std::optional<AudioSystem::DefaultOutputState> SimulatedAudioSystem::defaultOutputState() const
{
    DefaultOutputState state;
    // Asked for before locking, because defaultOutputDevice() takes m_mutex itself. If that device
    // is removed in between, `effective` is simply left unset.
    const std::optional<AudioObjectID> effective = defaultOutputDevice();
    std::lock_guard lock(m_mutex);
    state.configured = m_defaultChoice;
    for (const auto &[id, d] : m_devices) {
        // The same condition as `playable` in defaultOutputDevice(), so the effective device is
        // one of those listed.
        if (d->aggregate || !d->config.outputChannels)
            continue;
        state.outputs.append(d->config.uid);
        if (effective == id)
            state.effective = d->config.uid;
    }
    return state;
}

void SimulatedAudioSystem::postDefaultOutputWork(std::function<void()> work)
{
    post(std::move(work));
}

std::optional<QString> SimulatedAudioSystem::defaultOutputChoiceNaming(AudioObjectID device) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_devices.find(device);
    // Nothing that setDefaultOutputDevice() would refuse gets a name here.
    if (it == m_devices.end() || it->second->aggregate || it->second->config.outputChannels == 0)
        return std::nullopt;
    return it->second->config.uid;
}

OSStatus SimulatedAudioSystem::createAggregateDevice(const QVariantMap &description,
                                                     AudioObjectID &device)
{
    // Parsed before the lock is taken, and nothing is created from a description that does not
    // parse.
    const std::optional<AggregateDescription> parsed = AggregateDescription::parse(description);
    if (!parsed)
        return kAudioHardwareIllegalOperationError;

    auto d = std::make_shared<Device>();
    {
        std::lock_guard lock(m_mutex);
        // The failure that setAggregateCreationFails() asks for. It comes after parsing, so a
        // malformed description still gets its own error.
        if (m_aggregateFails)
            return kAudioHardwareUnspecifiedError;
        auto byUid = [this](const QString &u) -> std::shared_ptr<Device> {
            for (const auto &[id, other] : m_devices)
                if (other->config.uid == u)
                    return other;
            return nullptr;
        };
        // A UID already in use by any device, aggregate or not, is refused.
        if (byUid(parsed->uid))
            return kAudioHardwareIllegalOperationError;
        for (const QString &uid : parsed->subDeviceUIDs) {
            auto sub = byUid(uid);
            // The new device enters the map only further down, so returning here leaves nothing
            // behind.
            if (!sub || sub->aggregate)
                return kAudioHardwareBadDeviceError;
            d->subDevices.push_back(sub->id);
        }
        d->aggregate = true;
        d->description = description;
        d->config.uid = parsed->uid;
        d->config.name = parsed->name;
        d->config.transport = AudioTransportType::Aggregate;
        d->config.inputChannels = d->config.outputChannels = 0;
        // The channels of the sub-devices add up: 6 in and 4 out with 8 in and 8 out make 14 in
        // and 12 out. The lookups find every id, since the lock has been held from the checks on.
        for (AudioObjectID id : d->subDevices) {
            d->config.inputChannels += m_devices[id]->config.inputChannels;
            d->config.outputChannels += m_devices[id]->config.outputChannels;
        }
        d->inputSignals = std::make_unique<std::atomic<const Signal *>[]>(0);
        d->id = m_nextDevice++;
        // No clock is started, so `running` stays false for an aggregate. Streams have to be
        // opened on its sub-devices.
        m_devices.emplace(d->id, d);
        ++m_aggregateCount;
    }
    device = d->id;
    post([this] { notifyDeviceListChanged(); });
    return noErr;
}

// Test inputSignals and recording ----------------------------------------------------------------

SimulatedAudioSystem::Signal SimulatedAudioSystem::sine(double frequency, float amplitude)
{
    return [frequency, amplitude](int64_t t, double rate) {
        // Only the fraction of a cycle goes into the sine, which keeps the phase accurate at large
        // sample times. 1000 Hz at 48000 reaches 0.25 cycles, the peak, at t = 12.
        const double cycles = std::fmod(double(t) * frequency / rate, 1.0);
        return amplitude * float(std::sin(2.0 * std::numbers::pi * cycles));
    };
}

SimulatedAudioSystem::Signal SimulatedAudioSystem::ramp(float amplitude)
{
    // Rises from 1/65536 of the amplitude at t = 0 to the full amplitude at t = 65535, then starts
    // over. The added 1 keeps every sample above 0 for a positive amplitude, so the ramp differs
    // from silence everywhere.
    return [amplitude](int64_t t, double) { return amplitude * float((t % 65536) + 1) / 65536.0f; };
}

void SimulatedAudioSystem::setInputSignal(AudioObjectID device, uint32_t channel, Signal signal)
{
    std::lock_guard lock(m_mutex);
    auto it = m_devices.find(device);
    if (it == m_devices.end() || channel >= it->second->config.inputChannels)
        return;
    Device &d = *it->second;
    const Signal *p = nullptr;
    // An empty function leaves the pointer null, which turns the channel silent.
    if (signal) {
        // Signals stay alive with the device: the clock thread may still hold the old one.
        d.signalStore.push_back(std::make_unique<Signal>(std::move(signal)));
        p = d.signalStore.back().get();
    }
    // Pairs with the acquire load in cycle(), so the clock sees a fully built Signal.
    d.inputSignals[channel].store(p, std::memory_order_release);
}

void SimulatedAudioSystem::recordOutput(AudioObjectID device, uint32_t frames)
{
    std::lock_guard lock(m_mutex);
    auto it = m_devices.find(device);
    if (it == m_devices.end() || frames == 0)
        return;
    Device &d = *it->second;
    auto rec = std::make_unique<Recorder>();
    rec->capacity = frames;
    rec->data.assign(size_t(frames) * d.config.outputChannels, 0.0f);
    // Marks the recording as empty; recordedOutput() refuses a negative end.
    rec->end = -1;
    // Earlier recorders are kept until the device goes, since a cycle under way may still be
    // writing to one. Their contents can no longer be read through recordedOutput().
    d.recorderStore.push_back(std::move(rec));
    // From this store on, the next cycle to load the pointer writes into the new recorder.
    d.recorder.store(d.recorderStore.back().get(), std::memory_order_release);
}

// Copies a range of sample times out of the ring while the clock may be writing to it, and checks
// afterwards that the range was not overtaken. False also covers frames not recorded yet, so a
// caller may try again later.
bool SimulatedAudioSystem::recordedOutput(AudioObjectID device, uint32_t channel, int64_t start,
                                          uint32_t frames, std::vector<float> &out) const
{
    auto d = find(device);
    if (!d || channel >= d->config.outputChannels)
        return false;
    const Recorder *rec = d->recorder.load(std::memory_order_acquire);
    if (!rec)
        return false;
    const int64_t end = rec->end.load(std::memory_order_acquire);
    // The oldest frame still held. A recording from 1000 to 5000 with a capacity of 2048 goes back
    // to 2952.
    const int64_t first =
        std::max<int64_t>(rec->first.load(std::memory_order_acquire), end - rec->capacity);
    if (end < 0 || start < first || start + frames > end)
        return false;
    // From here on `out` is changed even if the call ends up returning false.
    out.resize(frames);
    const float *data = rec->data.data() + size_t(channel) * rec->capacity;
    // A range that crosses the end of the ring takes two pieces: with a capacity of 1000, 300
    // frames from 900 are 100 at offset 900 and 200 at offset 0.
    for (uint32_t done = 0; done < frames;) {
        const int64_t offset = (start + done) % rec->capacity;
        const uint32_t n = uint32_t(std::min<int64_t>(frames - done, rec->capacity - offset));
        audiocopy::copyFromShared(out.data() + done, data + offset, n);
        done += n;
    }
    // The clock may have overwritten the oldest frames while they were copied, including the
    // block it is writing now.
    return start >= rec->end.load(std::memory_order_acquire) - rec->capacity +
                        int64_t(d->bufferFrames.load(std::memory_order_relaxed));
}

int64_t SimulatedAudioSystem::sampleTime(AudioObjectID device) const
{
    auto d = find(device);
    // The time at which the next block starts, as it is stored only after a cycle ends; -1 for an
    // unknown device.
    return d ? d->sampleTime.load(std::memory_order_acquire) : -1;
}

// I/O ---------------------------------------------------------------------------------------

OSStatus SimulatedAudioSystem::startStream(AudioObjectID device, std::unique_ptr<Stream> stream,
                                           IOID &io)
{
    // Held from reading the block size to filling the slot, so setBufferFrames() either comes
    // first or finds this stream and resizes it.
    std::lock_guard lock(m_mutex);
    auto it = m_devices.find(device);
    if (it == m_devices.end())
        return kAudioHardwareBadDeviceError;
    Device &d = *it->second;
    if (d.aggregate)
        return kAudioHardwareUnsupportedOperationError;
    const uint32_t frames = d.config.bufferFrames;
    stream->scratch.assign(size_t(stream->channels) * frames, 0.0f);
    stream->list.numberBuffers = stream->channels;
    for (uint32_t c = 0; c < stream->channels; ++c)
        stream->list.buffers[c] = {1, uint32_t(frames * sizeof(float)),
                                   stream->scratch.data() + size_t(c) * frames};
    for (auto &slot : d.ioSlots) {
        if (!slot.load(std::memory_order_relaxed)) {
            stream->id = m_nextStream++;
            io = stream->id;
            m_streams.emplace(io, device);
            // Last, because the clock may use the stream as soon as the slot holds it. Ownership
            // passes from the unique_ptr to the slot.
            slot.store(stream.release(), std::memory_order_seq_cst);
            return noErr;
        }
    }
    // Every slot is taken; the unique_ptr frees the stream.
    return kAudioHardwareIllegalOperationError;
}

OSStatus SimulatedAudioSystem::startCapture(AudioObjectID device, const AudioChannelMap &map,
                                            AudioCaptureClient *client, IOID &io)
{
    const auto inputs = deviceChannelCount(device, AudioDeviceScope::Input);
    if (!inputs || *inputs == 0 || !client)
        return kAudioHardwareBadDeviceError;
    auto s = std::make_unique<Stream>();
    s->capture = client;
    // Without a map the stream carries every input in order.
    if (map.empty())
        for (uint32_t c = 0; c < *inputs; ++c)
            s->map.push_back(int32_t(c));
    else
        s->map = map;
    if (s->map.size() > AudioBufferList::kMaxBuffers)
        return kAudioUnitErr_InvalidPropertyValue;
    // Only entries past the last input are refused. A negative one is allowed and gives the client
    // a silent channel.
    for (int32_t c : s->map)
        if (c >= int32_t(*inputs))
            return kAudioUnitErr_InvalidPropertyValue;
    s->channels = uint32_t(s->map.size());
    return startStream(device, std::move(s), io);
}

OSStatus SimulatedAudioSystem::startPlayback(AudioObjectID device, const AudioChannelMap &map,
                                             uint32_t streamChannels, AudioPlaybackClient *client,
                                             IOID &io)
{
    const auto outputs = deviceChannelCount(device, AudioDeviceScope::Output);
    if (!outputs || *outputs == 0 || !client)
        return kAudioHardwareBadDeviceError;
    // A playback map has one entry per device output, not per stream channel, so its length has to
    // equal the output count.
    if (streamChannels == 0 || streamChannels > AudioBufferList::kMaxBuffers ||
        (!map.empty() && map.size() != *outputs))
        return kAudioUnitErr_InvalidPropertyValue;
    auto s = std::make_unique<Stream>();
    s->playback = client;
    s->channels = streamChannels;
    // Without a map, channels go straight across and the remaining outputs stay silent: 2 stream
    // channels on 4 outputs give 0, 1, -1, -1. Entries of a given map are not checked here;
    // cycle() passes over those out of range.
    for (uint32_t d = 0; d < *outputs; ++d)
        s->map.push_back(map.empty() ? (d < streamChannels ? int32_t(d) : -1) : map[d]);
    return startStream(device, std::move(s), io);
}

void SimulatedAudioSystem::stopIO(IOID io)
{
    std::shared_ptr<Device> d;
    Stream *stream = nullptr;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_streams.find(io);
        // Covers an id already stopped as well as a stream whose device was removed.
        if (it == m_streams.end())
            return;
        // The lookup cannot miss, because removeDevice() erases a device and its streams under one
        // hold of this lock.
        d = m_devices.at(it->second);
        m_streams.erase(it);
        for (auto &slot : d->ioSlots) {
            Stream *s = slot.load(std::memory_order_relaxed);
            if (s && s->id == io) {
                // Cycles that start later load null here. Sequential consistency between this
                // store and the cycleSeq read below is what rules out a cycle that is seen as
                // finished and yet still picks up the stream.
                slot.store(nullptr, std::memory_order_seq_cst);
                stream = s;
                break;
            }
        }
    }
    if (!stream)
        return;
    // The clock marks each cycle odd while it runs clients: wait out the one under way.
    const uint64_t seq = d->cycleSeq.load(std::memory_order_seq_cst);
    // It waits for the number to change, not to become even, so cycles that follow in quick
    // succession cannot prolong it. The clock's own thread does not wait, as it would be waiting
    // for itself.
    if ((seq & 1) && d->clockThread.load() != std::this_thread::get_id())
        while (d->cycleSeq.load(std::memory_order_seq_cst) == seq)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    delete stream;
}

// The caller holds m_clockMutex. A device that is already running has to go through stopClock()
// first, since assigning over a joinable std::thread ends the process.
void SimulatedAudioSystem::startClock(Device &d)
{
    if (d.aggregate)
        return;
    d.running = true;
    if (m_clocks == Clocks::Manual) {
        // Time and sample count are anchored anew, so cycles are counted from here at the present
        // rate and block size.
        d.manualStart = m_manualNow;
        d.manualBase = d.sampleTime.load(std::memory_order_relaxed);
        d.manualCycles = 0;
        return;
    }
    // The thread uses the device by plain reference; the join in stopClock() is what keeps the
    // device alive long enough.
    d.clock = std::thread([this, &d] { runClock(&d); });
}

// Runs every cycle due in the given span on the calling thread, in order of deadline across all
// devices. Two devices of 256 frames started at 0, at 48000 and 44100, both run at 0 and then at
// 5.33 and 5.80 ms in a 10 ms step; the next, at 10.67 ms, is left for a later call.
void SimulatedAudioSystem::advanceClocks(double seconds)
{
    if (m_clocks != Clocks::Manual || !(seconds > 0))
        return;
    // Held through all the cycles, so no clock starts or stops in between. m_mutex is held only
    // while the list is copied, so clients called from here can still query devices.
    std::lock_guard clockLock(m_clockMutex);
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &[id, d] : m_devices)
            if (!d->aggregate)
                devices.push_back(d);
    }
    // When a cycle is due by the count alone, without lateness.
    auto onTime = [](const Device &d) {
        const double framesPerSecond = d.nominalRate.load() * d.trueRatio.load();
        return d.manualStart + double(d.manualCycles * d.config.bufferFrames) / framesPerSecond;
    };
    auto deadline = [&onTime](const Device &d) {
        // Lateness is in seconds of the device's own clock; dividing by the ratio turns it into
        // manual time.
        return onTime(d) + d.lateness / d.trueRatio.load();
    };
    const double until = m_manualNow + seconds;
    for (;;) {
        Device *next = nullptr;
        for (const auto &d : devices)
            if (d->running.load(std::memory_order_relaxed) &&
                (!next || deadline(*d) < deadline(*next)))
                next = d.get();
        if (!next || deadline(*next) > until)
            break;
        // A deadline can lie before the present time, for instance when a smaller lateness follows
        // a large one; the maximum keeps time from running backwards.
        m_manualNow = std::max(m_manualNow, deadline(*next));
        const int64_t t = next->manualBase + next->manualCycles * next->config.bufferFrames;
        // Lets stopIO(), called by a client from within the cycle, see that it is on the clock's
        // thread.
        next->clockThread.store(std::this_thread::get_id());
        {
            // The thread that moves the manual clock stands in for the I/O thread.
            RealTimeScope realTime;
            // Host time counts from one second, so that it is never 0 (no time).
            cycle(*next, t, uint64_t((1.0 + onTime(*next)) * 1e9));
        }
        next->clockThread.store(std::thread::id());
        // Stored after the cycle, so a reader never sees a time whose block is still being made.
        next->sampleTime.store(t + next->config.bufferFrames, std::memory_order_release);
        ++next->manualCycles;
        next->nextLateness();
    }
    // The span is used up in full even if the last cycle came earlier, so steps add up exactly as
    // asked.
    m_manualNow = until;
}

// The thread tests `running` only at the top of its loop, so the cycle it is sleeping towards
// still runs before the join returns. Call it neither from a client callback on that thread, which
// cannot join itself, nor with m_mutex held, which a callback may be waiting for. A manual clock
// only has its flag cleared.
void SimulatedAudioSystem::stopClock(Device &d)
{
    d.running = false;
    if (d.clock.joinable())
        d.clock.join();
}

void SimulatedAudioSystem::runClock(Device *d)
{
    ThreadSignalStack::install();
    // Named as an audio thread, for tools and traces that pick the threads by name.
    pthread_setname_np(pthread_self(), "k7-sim-clock");
    // A driver's clock runs in real time, so a busy machine delays it by little; the model's
    // does too where the process may use real time, and as before otherwise.
    sched_param realTime{};
    realTime.sched_priority = 20;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);
    d->clockThread.store(std::this_thread::get_id());
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    // A restarted clock carries on from the sample time at which the last one ended.
    const int64_t base = d->sampleTime.load(std::memory_order_relaxed);
    // The block size and pace are fixed for the life of the thread, which is why the setters stop
    // and restart it.
    const uint32_t frames = d->config.bufferFrames;
    // A time scale of 2 makes the blocks come twice as fast in wall time while the nominal rate
    // stays the same.
    const double framesPerWallSecond = d->nominalRate.load() * d->trueRatio.load() * m_timeScale;
    for (int64_t cycles = 0; d->running.load(std::memory_order_relaxed); ++cycles) {
        // Deadlines come from the cycle count, so the rate holds over any length of run.
        const auto onTime =
            t0 + std::chrono::duration_cast<clock::duration>(
                     std::chrono::duration<double>(double(cycles * frames) / framesPerWallSecond));
        // A deadline already past returns at once, so a thread that fell behind runs its missed
        // cycles back to back and catches up.
        std::this_thread::sleep_until(
            onTime + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                         d->lateness / (d->trueRatio.load() * m_timeScale))));
        d->nextLateness();
        const int64_t t = base + cycles * frames;
        // Stamped with the time the cycle was due, as a driver's smoothed clock would stamp
        // it, however late the thread woke.
        RealTimeScope realTime;
        cycle(*d, t, hostNanoseconds(onTime));
        d->sampleTime.store(t + frames, std::memory_order_release);
    }
    d->clockThread.store(std::thread::id());
}

// One block of one device, starting at sample time t: input signals, capture clients, playback
// clients, recording. It runs on the clock's thread and takes no lock.
void SimulatedAudioSystem::cycle(Device &d, int64_t t, uint64_t hostTime)
{
    const uint32_t frames = d.config.bufferFrames;
    const uint32_t inputs = d.config.inputChannels, outputs = d.config.outputChannels;
    const double rate = d.nominalRate.load(std::memory_order_relaxed);
    for (uint32_t c = 0; c < inputs; ++c) {
        float *in = d.in.data() + size_t(c) * frames;
        // Loaded once per block, so a signal changed meanwhile takes over at the next block.
        if (const Signal *signal = d.inputSignals[c].load(std::memory_order_acquire))
            for (uint32_t f = 0; f < frames; ++f)
                in[f] = (*signal)(t + f, rate);
        else
            std::fill_n(in, frames, 0.0f);
    }
    // Playback streams add to this, so a block that no client plays into comes out, and is
    // recorded, as silence.
    std::fill(d.out.begin(), d.out.end(), 0.0f);

    AudioTimeStamp ts;
    ts.sampleTime = double(t);
    ts.hostTime = hostTime;
    ts.flags = 3;      // sample time and host time valid
    ts.clockID = d.id; // every device runs on a clock of its own

    // Whether one side stands still this cycle, and its stamp if not.
    auto side = [&d, &ts, frames, rate](int k, bool &still) {
        AudioTimeStamp own = ts;
        constexpr auto relaxed = std::memory_order_relaxed;
        // First phase of trailClock(): the block is lost without touching stampLag or the resume
        // flag, so this gap is not announced.
        if (const int lost = d.trailLost[size_t(k)].load(relaxed); lost > 0) {
            d.trailLost[size_t(k)].store(lost - 1, relaxed);
            still = true;
            return own;
        }
        if (const int spell = d.trailSpell[size_t(k)].load(relaxed); spell > 0) {
            d.trailSpell[size_t(k)].store(spell - 1, relaxed);
            // Second phase: both times move back together. Two cycles of 256 frames at 48000 are
            // 512 frames and 10666667 ns.
            const double behind = double(d.trailCycles[size_t(k)].load(relaxed)) * frames;
            own.sampleTime -= behind;
            own.hostTime -= uint64_t(std::llround(behind * 1e9 / rate));
        }
        int left = d.stillCycles[size_t(k)].load(std::memory_order_relaxed);
        // Other threads may add cycles at the same moment. The exchange takes one off only while
        // the count is positive, and on failure reloads `left` and tries again.
        while (left > 0 && !d.stillCycles[size_t(k)].compare_exchange_weak(
                               left, left - 1, std::memory_order_relaxed)) {
        }
        still = left > 0;
        // Sample time is behind by all the frames this side stood still for, while host time keeps
        // to the clock: after 3 still cycles of 256 a block is stamped t - 768.
        own.sampleTime -= double(d.stampLag[size_t(k)]);
        // The exchange makes the request good for a single block. Only host time moves, so the
        // block looks late but is not out of sequence.
        if (const int late = d.lateStampCycles[size_t(k)].exchange(0, std::memory_order_relaxed);
            late > 0 && !still)
            own.hostTime += uint64_t(std::llround(double(late) * frames * 1e9 / rate));
        // The lag grows after the stamp is made, so it counts for the blocks that follow.
        if (still) {
            d.stampLag[size_t(k)] += frames;
            d.resume[size_t(k)] = true;
        } else if (d.resume[size_t(k)]) {
            // Set only on the first block after a standstill.
            own.flags |= kAudioTimeStampTimelineResumed;
            d.resume[size_t(k)] = false;
        }
        return own;
    };
    bool captureStill = false, playbackStill = false;
    // Called once per side and cycle, because each call uses up counters; all streams of a side
    // share the result.
    const AudioTimeStamp captureStamp = side(0, captureStill);
    const AudioTimeStamp playbackStamp = side(1, playbackStill);

    // Makes the count odd before any slot is read, which is what stopIO() relies on.
    d.cycleSeq.fetch_add(1, std::memory_order_seq_cst);
    // All captures run before any playback, so a client can render from what it captured in the
    // same cycle.
    for (auto &slot : d.ioSlots) {
        Stream *s = slot.load(std::memory_order_seq_cst);
        if (!s || !s->capture || captureStill)
            continue;
        // Copied afresh for each stream, as the clock id may be replaced below.
        ts = captureStamp;
        for (uint32_t k = 0; k < s->channels; ++k) {
            float *dst = s->scratch.data() + size_t(k) * frames;
            const int32_t m = s->map[k];
            // A map entry outside the inputs gives silence, and the scratch is filled again each
            // cycle, so nothing old remains.
            if (m >= 0 && uint32_t(m) < inputs)
                std::copy_n(d.in.data() + size_t(m) * frames, frames, dst);
            else
                std::fill_n(dst, frames, 0.0f);
            s->list.buffers[k].dataByteSize = frames * sizeof(float);
        }
        if (d.config.clockPerStream)
            ts.clockID = (uint64_t(s->id) << 32) | d.id;
        s->capture->capturedBlock(ts, frames, s->list);
    }
    int dropped = d.droppedPlayback.load(std::memory_order_relaxed);
    // Takes one cycle off in the same way as the standstill count above. It is used up even when
    // no playback stream is open.
    while (dropped > 0 && !d.droppedPlayback.compare_exchange_weak(dropped, dropped - 1,
                                                                   std::memory_order_relaxed)) {
    }
    for (auto &slot : d.ioSlots) {
        Stream *s = slot.load(std::memory_order_seq_cst);
        if (!s || !s->playback || dropped > 0 || playbackStill)
            continue;
        ts = playbackStamp;
        // A client that writes only part of its block leaves silence in the rest.
        std::fill(s->scratch.begin(), s->scratch.end(), 0.0f);
        for (uint32_t k = 0; k < s->channels; ++k)
            s->list.buffers[k].dataByteSize = frames * sizeof(float);
        if (d.config.clockPerStream)
            ts.clockID = (uint64_t(s->id) << 32) | d.id;
        s->playback->renderBlock(ts, frames, s->list);
        for (uint32_t o = 0; o < outputs; ++o) {
            const int32_t m = s->map[o];
            // Leaves outputs alone that the stream does not feed. One stream channel may feed
            // several outputs.
            if (m < 0 || uint32_t(m) >= s->channels)
                continue;
            const float *src = s->scratch.data() + size_t(m) * frames;
            float *dst = d.out.data() + size_t(o) * frames;
            // Streams are summed without clipping, so the total may go beyond full scale.
            for (uint32_t f = 0; f < frames; ++f)
                dst[f] += src[f];
        }
    }
    // Even again: no client is being called, and a waiting stopIO() may free its stream.
    d.cycleSeq.fetch_add(1, std::memory_order_seq_cst);

    if (Recorder *rec = d.recorder.load(std::memory_order_acquire)) {
        // The recording begins with the first block after recordOutput(), whatever the sample time
        // is by then.
        if (rec->first.load(std::memory_order_relaxed) < 0)
            rec->first.store(t, std::memory_order_release);
        for (uint32_t done = 0; done < frames;) {
            // The block is split where the ring ends: with a capacity of 1000, 256 frames from t =
            // 900 go 100 to offset 900 and 156 to offset 0.
            const int64_t offset = (t + done) % rec->capacity;
            const uint32_t n = uint32_t(std::min<int64_t>(frames - done, rec->capacity - offset));
            for (uint32_t o = 0; o < outputs; ++o)
                audiocopy::copy(rec->data.data() + size_t(o) * rec->capacity + offset,
                                d.out.data() + size_t(o) * frames + done, n);
            done += n;
        }
        // Published only after every channel is written; the release pairs with the acquire in
        // recordedOutput().
        rec->end.store(t + frames, std::memory_order_release);
    }
}
