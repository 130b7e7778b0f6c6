/*
 * Builds a full set of capture engines and output mixers on a running PipeWire server and reads
 * the counters of their streams. open() has to succeed before start(), which uses the two devices
 * it found: it makes one engine per input channel, then one mixer per output channel over all
 * those engines. The counter readers return four values in one fixed order, so two readings can be
 * subtracted side by side. The destructor takes everything down from the mixers back to the
 * system.
 */
#include "bench/output/ServerEngines.h"

#include "panel/audio/AggregateDevice.h"
#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/audio/CoreAudioDeviceMonitor.h"
#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "tests/support/pipewire/PipeWireOwnStreams.h"
#include "tests/support/pipewire/PipeWireProfiler.h"

#include <QString>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

const QString kInterfaceUID = QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0");

// Gives 0 for a missing device or an unreadable rate, which open() then takes as not yet at the
// wanted rate.
double nominalRateOf(const std::shared_ptr<CoreAudioDevice> &d)
{
    return d ? d->nominalSampleRate().value_or(0) : 0;
}

} // namespace

ServerEngines::ServerEngines() = default;

ServerEngines::~ServerEngines()
{
    // Users go before what they use: the mixers were built over the engines, and both over the
    // devices. The shared helper and the shared system are emptied too, so that they keep no
    // reference past this object.
    outputs.clear();
    engines.clear();
    ZYLShareHelper::shared().hardwareDevice.reset();
    ZYLShareHelper::shared().nullAudioDevice.reset();
    AudioSystem::setShared(nullptr);
    interface.reset();
    virtualDevice.reset();
    monitor.reset();
    system.reset();
}

bool ServerEngines::open(double wantedRate)
{
    QString error;
    system = PipeWireAudioSystem::connect(&error);
    if (!system) {
        std::fprintf(stderr, "no PipeWire server: %s\n", qPrintable(error));
        return false;
    }
    // The early returns below leave this set; the destructor clears it.
    AudioSystem::setShared(system);
    monitor = std::make_unique<CoreAudioDeviceMonitor>(system);
    for (const auto &device : monitor->devices()) {
        if (device->uid() == kInterfaceUID)
            interface = device;
        if (device->uid() == kVirtualDeviceUID)
            virtualDevice = device;
    }
    if (!interface || !virtualDevice) {
        std::fprintf(stderr, "the interface or the virtual device is missing\n");
        return false;
    }
    if (nominalRateOf(virtualDevice) != wantedRate) {
        if (const OSStatus s = virtualDevice->setNominalSampleRate(wantedRate); s != noErr) {
            std::fprintf(stderr, "the server refuses %.0f Hz (status %d)\n", wantedRate, int(s));
            return false;
        }
        // The rate is set on the virtual device alone, and both devices are then polled until they
        // report it, for at most 100 * 50 ms = 5 s. Running out of time is no failure here, so
        // callers read rate() for the rate really in use.
        for (int i = 0; i < 100 && (nominalRateOf(virtualDevice) != wantedRate ||
                                    nominalRateOf(interface) != wantedRate);
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ZYLShareHelper::shared().hardwareDevice = interface;
    ZYLShareHelper::shared().nullAudioDevice = virtualDevice;
    return true;
}

void ServerEngines::start(const std::function<bool(int, int)> &routed, bool resampleAll,
                          const std::function<void(Output &)> &beforeStart)
{
    const uint32_t hwIn = interface->channelCount(AudioDeviceScope::Input).value_or(0);
    const uint32_t vdIn = virtualDevice->channelCount(AudioDeviceScope::Input).value_or(0);
    const uint32_t hwOut = interface->channelCount(AudioDeviceScope::Output).value_or(0);
    const uint32_t vdOut = virtualDevice->channelCount(AudioDeviceScope::Output).value_or(0);
    // The order fixes the source numbers: interface inputs first, then the virtual device's. With
    // 6 interface inputs, source 9 is the virtual device's channel 3.
    for (uint32_t c = 0; c < hwIn; ++c)
        engines.push_back(std::make_shared<Engine>(interface, int(c)));
    for (uint32_t c = 0; c < vdIn; ++c)
        engines.push_back(std::make_shared<Engine>(virtualDevice, int(c)));
    // Mixers are numbered the same way: with 4 interface outputs, i = 7 is the virtual device's
    // channel 7 - 4 = 3.
    for (uint32_t i = 0; i < hwOut + vdOut; ++i) {
        auto o = i < hwOut ? Output::init(interface, engines, int(i))
                           : Output::init(virtualDevice, engines, int(i - hwOut));
        // Routing is complete before the mixer starts, so no source joins or leaves at its first
        // blocks.
        for (int s = 0; s < Output::kSourceCount; ++s)
            o->enableArray.set(s, routed(int(i), s));
        // Runs before startEngine(), so a render notification added here is registered before the
        // start. The two fields set after it override what the hook may have put there.
        if (beforeStart)
            beforeStart(*o);
        o->resampleEverySource = resampleAll;
        o->isStart = true;
        o->startEngine();
        outputs.push_back(o);
    }
    // Let the streams link and the controllers settle.
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

double ServerEngines::rate() const
{
    return nominalRateOf(virtualDevice);
}

namespace {

// The order of every PerSide: interface input, interface output, virtual input, virtual output.
// The loops below pick the device by k < 2, so both must change together.
const AudioDeviceScope kSideScopes[4] = {AudioDeviceScope::Input, AudioDeviceScope::Output,
                                         AudioDeviceScope::Input, AudioDeviceScope::Output};

} // namespace

std::array<std::vector<uint32_t>, 4> ServerEngines::streamNodes() const
{
    std::array<std::vector<uint32_t>, 4> nodes;
    for (int k = 0; k < 4; ++k)
        nodes[size_t(k)] = PipeWireOwnStreams::nodeIds(
            *system, (k < 2 ? interface : virtualDevice)->id(), kSideScopes[k]);
    return nodes;
}

// Adds up the reports of all nodes on a side. The node ids come from streamNodes(), so a caller
// can fetch them once and sample often.
ServerEngines::PerSide ServerEngines::notFinished(const PipeWireProfiler &profiler,
                                                  const std::array<std::vector<uint32_t>, 4> &nodes)
{
    PerSide counts{};
    for (size_t k = 0; k < 4; ++k)
        for (uint32_t node : nodes[k])
            counts[k] += profiler.node(node).notFinished;
    return counts;
}

ServerEngines::PerSide ServerEngines::timelineGaps() const
{
    PerSide gaps{};
    for (int k = 0; k < 4; ++k)
        gaps[size_t(k)] = PipeWireOwnStreams::timelineCounts(
                              *system, (k < 2 ? interface : virtualDevice)->id(), kSideScopes[k])
                              .gapCycles;
    return gaps;
}

ServerEngines::PerSide ServerEngines::timelineStepsBack() const
{
    PerSide steps{};
    for (int k = 0; k < 4; ++k)
        steps[size_t(k)] = PipeWireOwnStreams::timelineCounts(
                               *system, (k < 2 ? interface : virtualDevice)->id(), kSideScopes[k])
                               .stepsBack;
    return steps;
}

// a is the earlier reading and b the later: 5 and then 7 on a side prints as 2 after that side's
// name.
std::string ServerEngines::describe(const PerSide &a, const PerSide &b)
{
    std::string text;
    for (size_t k = 0; k < 4; ++k)
        text += (k ? ", " : "") + std::string(sideNames[k]) + " " + std::to_string(b[k] - a[k]);
    return text;
}
