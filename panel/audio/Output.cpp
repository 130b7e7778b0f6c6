#include "panel/audio/Output.h"

#include "panel/audio/AudioStatus.h"
#include "panel/audio/Engine.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/Dispatch.h"

#include <cmath>
#include <limits>
#include <utility>

namespace {

constexpr double kNoSampleTime = -1.0;

// How far off the safety offset a distance must stay, and for how many controller ticks,
// before it is taken as a step in the writer's timeline rather than drift: 1 ms or an eighth
// of the safety offset (a quarter of a block), whichever is more, for 300 ms. Drift alone
// moved it by 17 frames at most in the drift tests, 1 frame once settled.
constexpr double kStepSeconds = 0.001;
constexpr double kStepSafetyShare = 0.125;
constexpr int kStepTicks = 3;
// Output blocks in a row whose stamps must agree, within kSettleFrames, before the mixer's
// sources are anchored for good.
constexpr int kSettleBlocks = 4;
constexpr double kSettleFrames = 16;

std::optional<double> rateOf(const std::shared_ptr<CoreAudioDevice> &device)
{
    if (!device)
        return std::nullopt;
    if (auto actual = device->actualSampleRate(); actual && *actual > 0)
        return actual;
    if (auto nominal = device->nominalSampleRate(); nominal && *nominal > 0)
        return nominal;
    return std::nullopt;
}

// The parts of a group's safety sum: the safety offsets of the capturing side of `source`
// and the playing side of `output`, and their buffer sizes.
struct SafetyParts {
    double latency = 0;
    uint32_t inputBlock = 0;
    uint32_t outputBlock = 0;
};

// Nothing when a value is missing or the sum overflows 32 bits.
std::optional<SafetyParts> safetyParts(const std::shared_ptr<CoreAudioDevice> &source,
                                       const std::shared_ptr<CoreAudioDevice> &output)
{
    if (!source || !output)
        return std::nullopt;
    const std::optional<uint32_t> parts[] = {source->safetyOffset(AudioDeviceScope::Input),
                                             output->safetyOffset(AudioDeviceScope::Output),
                                             source->bufferFrameSize(AudioDeviceScope::Input),
                                             output->bufferFrameSize(AudioDeviceScope::Output)};
    uint64_t sum = 0;
    for (const auto &p : parts) {
        if (!p)
            return std::nullopt;
        sum += *p;
    }
    if (sum > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return SafetyParts{double(uint64_t(*parts[0]) + *parts[1]), *parts[2], *parts[3]};
}

// Takes `seen` as the block size to cover when it grew, or shrank by more than an eighth;
// true when it did. Blocks a little shorter than before (a resampled stream's vary by a
// frame or so) keep the larger one, so the offsets do not hop from block to block.
bool followBlock(uint32_t &covered, uint32_t seen)
{
    if (seen == 0 || seen == covered || (seen < covered && seen >= covered - covered / 8))
        return false;
    covered = seen;
    return true;
}

} // namespace

void Output::EnableArray::assign(const std::vector<bool> &values)
{
    for (int i = 0; i < kSourceCount; ++i)
        set(i, size_t(i) < values.size() && values[size_t(i)]);
}

std::vector<bool> Output::EnableArray::values() const
{
    std::vector<bool> v(kSourceCount);
    for (int i = 0; i < kSourceCount; ++i)
        v[size_t(i)] = (*this)[i];
    return v;
}

bool Output::EnableArray::any() const
{
    for (int i = 0; i < kSourceCount; ++i)
        if ((*this)[i])
            return true;
    return false;
}

template <size_t... Sources>
std::array<AURenderCallback, Output::kSourceCount>
Output::makeCallbacks(std::index_sequence<Sources...>)
{
    return {&Output::channelRender<int(Sources)>...};
}

Output::Output(std::shared_ptr<CoreAudioDevice> device,
               std::optional<std::vector<std::shared_ptr<Engine>>> inputUnits)
    : device(std::move(device)),
      outputEngine(std::make_unique<AudioEngine>(this->device ? this->device->system()
                                                              : AudioSystem::shared())),
      inputUnits(std::move(inputUnits)),
      callback(makeCallbacks(std::make_index_sequence<kSourceCount>()))
{
    for (int i = 0; i < kSourceCount; ++i) {
        sources[size_t(i)].varispeed = std::make_shared<VarispeedUnit>(2);
        sources[size_t(i)].lastSampleTime.store(kNoSampleTime, std::memory_order_relaxed);
    }
    outputEngine->setLevelMeter(&volumeIntensity);
}

std::shared_ptr<Output> Output::init(std::shared_ptr<CoreAudioDevice> device,
                                     std::optional<std::vector<std::shared_ptr<Engine>>> inputUnits,
                                     int outputChannel)
{
    std::shared_ptr<Output> output(new Output(std::move(device), std::move(inputUnits)));
    // Our matrix mixer is available at once, so the graph is built right away.
    output->buildGraph(std::make_shared<MatrixMixerUnit>(kSourceCount, 2, 2), output->device,
                       outputChannel);
    return output;
}

Output::~Output()
{
    // The timer's handler uses this object: no tick may run once destruction goes on.
    if (computeVarispeedRateTimer)
        computeVarispeedRateTimer->cancelAndWait();
    outputEngine->stop();
    console::print(QStringLiteral("222222222222"));
}

void Output::buildGraph(std::shared_ptr<MatrixMixerUnit> unit,
                        const std::shared_ptr<CoreAudioDevice> &device, int outputChannel)
{
    if (device)
        K7_CHECK_AUDIO_STATUS(outputEngine->outputNode().setCurrentDevice(device->id()));

    const ZYLShareHelper &share = ZYLShareHelper::shared();
    const std::optional<double> outputRate = rateOf(device);
    m_outputRate = outputRate.value_or(0.0);
    auto groupRates = [&](const std::shared_ptr<CoreAudioDevice> &source) {
        const std::optional<double> sourceRate = rateOf(source);
        // Without both rates the group plays at the rate it was captured at.
        return sourceRate && outputRate ? DriftRateController::ratesFor(*sourceRate, *outputRate)
                                        : DriftRateController::ratesFor(1.0, 1.0);
    };
    const DriftRateController::Rates hard = groupRates(share.hardwareDevice);
    const DriftRateController::Rates null = groupRates(share.nullAudioDevice);
    for (int i = 0; i < kSourceCount; ++i)
        sources[size_t(i)].varispeed->setRate(i < kHardwareSourceCount ? hard.initial
                                                                       : null.initial);
    initialHardVarispeedRate = hard.initial;
    initialNullVarispeedRate = null.initial;
    lowestHardVarispeedRate = hard.lowest;
    highestHardVarispeedRate = hard.highest;
    lowestNullVarispeedRate = null.lowest;
    highestNullVarispeedRate = null.highest;
    const std::optional<SafetyParts> hardParts = safetyParts(share.hardwareDevice, device);
    const std::optional<SafetyParts> nullParts = safetyParts(share.nullAudioDevice, device);
    m_hardLatency = hardParts ? std::optional(hardParts->latency) : std::nullopt;
    m_nullLatency = nullParts ? std::optional(nullParts->latency) : std::nullopt;
    m_hardInputBlock = hardParts ? hardParts->inputBlock : 0;
    m_nullInputBlock = nullParts ? nullParts->inputBlock : 0;
    m_outputBlock = hardParts ? hardParts->outputBlock : nullParts ? nullParts->outputBlock : 0;

    // A capture engine leaves one of its two ring channels silent; that one is not resampled.
    for (int i = 0; inputUnits && i < kSourceCount && size_t(i) < inputUnits->size(); ++i) {
        const Engine *e = (*inputUnits)[size_t(i)].get();
        if (!e || !e->engine)
            continue;
        const AudioChannelMap &map = e->engine->inputNode().channelMap();
        const bool left = !map.empty() && map[0] >= 0;
        const bool right = map.size() > 1 && map[1] >= 0;
        if (left != right)
            sources[size_t(i)].varispeed->setSilentChannels(left ? 0b10 : 0b01);
    }

    if (!unit)
        return;
    mixerUnit = std::move(unit);
    for (int i = 0; i < kSourceCount; ++i) {
        K7_CHECK_AUDIO_STATUS(mixerUnit->setInput(uint32_t(i), sources[size_t(i)].varispeed));
        // Sources start unpulled; the pre-render notification pulls the routed ones.
        mixerUnit->setParameter(kMatrixMixerParam_Enable, AudioUnitScope::Input, uint32_t(i), 0.0f);
    }
    outputEngine->outputNode().setSource(mixerUnit);

    if (outputEngine->outputNode().currentDevice() == kAudioObjectUnknown)
        return;
    const uint32_t channels = device->channelCount(AudioDeviceScope::Output).value_or(0);
    outputEngine->outputNode().setChannelMap(outputChannelMap(channels, outputChannel));
    installCallbacks();
}

void Output::installCallbacks()
{
    if (!mixerUnit)
        return;
    mixerUnit->addRenderNotify(&Output::pullRenderNotify, this);
    K7_CHECK_AUDIO_STATUS(mixerUnit->addRenderNotify(&Output::mixerRenderNotify, this));
    for (int i = 0; i < kSourceCount; ++i)
        sources[size_t(i)].varispeed->setRenderCallback({callback[size_t(i)], this});
}

std::function<void(Output &)> Output::didStartEngine;

void Output::startAfterMilliseconds(const std::shared_ptr<Output> &output, int milliseconds)
{
    if (!output)
        return;
    std::weak_ptr<Output> weak = output;
    const uint64_t stops = output->outputEngine->stopCount();
    dispatchAfterMilliseconds(milliseconds, [weak, stops] {
        if (std::shared_ptr<Output> o = weak.lock(); o && o->outputEngine->stopCount() == stops)
            o->startEngine();
    });
}

void Output::startEngine()
{
    if (!K7_CHECK_AUDIO_STATUS(outputEngine->start()))
        return;
    startVarispeedTimer();
    initMatrixMixerUnity(mixerUnit.get(), 1.0f);
    if (didStartEngine)
        didStartEngine(*this);
}

AudioChannelMap Output::outputChannelMap(uint32_t deviceChannels, int outputChannel)
{
    AudioChannelMap map(deviceChannels, -1);
    if (outputChannel >= 0 && uint32_t(outputChannel) < deviceChannels)
        map[size_t(outputChannel)] = outputChannel % 2 == 1 ? 1 : 0;
    return map;
}

void Output::initMatrixMixerUnity(MatrixMixerUnit *unit, float masterVolume)
{
    if (!unit)
        return;
    uint32_t inputs = 0, outputs = 0;
    K7_CHECK_AUDIO_STATUS(unit->getMatrixDimensions(inputs, outputs));
    K7_CHECK_AUDIO_STATUS(unit->setParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global,
                                             kMatrixMixerMasterElement, masterVolume));
    for (uint32_t i = 0; i < inputs; ++i) {
        K7_CHECK_AUDIO_STATUS(
            unit->setParameter(kMatrixMixerParam_Volume, AudioUnitScope::Input, i, 1.0f));
        for (uint32_t j = 0; j < outputs; ++j) {
            if (i == 0)
                K7_CHECK_AUDIO_STATUS(
                    unit->setParameter(kMatrixMixerParam_Volume, AudioUnitScope::Output, j, 1.0f));
            K7_CHECK_AUDIO_STATUS(unit->setParameter(kMatrixMixerParam_Volume,
                                                     AudioUnitScope::Global, (i << 16) + j, 1.0f));
        }
    }
}

template <int Source>
OSStatus Output::channelRender(void *refCon, uint32_t *, const AudioTimeStamp *inTimeStamp,
                               uint32_t, uint32_t inNumberFrames, AudioBufferList *ioData)
{
    if (refCon && inTimeStamp && ioData)
        static_cast<Output *>(refCon)->renderSource(Source, *inTimeStamp, inNumberFrames, *ioData);
    return noErr;
}

void Output::renderSource(int i, const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data)
{
    uint64_t missing = 0;
    const ReadOutcome outcome = readSource(i, ts, frames, data, missing);
    if (outcome != ReadOutcome::Played)
        clearAudioBufferList(data);
    noteRead(i, outcome, frames, missing);
}

const Engine *Output::runningWriter(int i) const
{
    if (!inputUnits || int(inputUnits->size()) < i + 1)
        return nullptr;
    const Engine *e = (*inputUnits)[size_t(i)].get();
    if (!e || !e->buffer || e->lastSampleTime.load(std::memory_order_relaxed) == kNoSampleTime ||
        !e->engine || !e->engine->isRunning())
        return nullptr;
    return e;
}

Output::ReadOutcome Output::readSource(int i, const AudioTimeStamp &ts, uint32_t frames,
                                       AudioBufferList &data, uint64_t &missing)
{
    const Engine *e = runningWriter(i);
    if (!e)
        return ReadOutcome::Quiet;
    Source &src = sources[size_t(i)];
    const double t = ts.sampleTime;
    const double prev = src.lastSampleTime.load(std::memory_order_relaxed);
    src.lastSampleTime.store(t, std::memory_order_relaxed);
    // Stamped with the slice the pull serves: a varispeed tops a slice up with short pulls,
    // whose lengths would make the measured distance hop by up to half a slice.
    src.readStamp.publish(t, ts.hostTime, m_sliceFrames ? m_sliceFrames : frames);
    // The writer's time stood still to fall back onto its clock: it moved against ours by
    // what it dropped, which the reader follows at once, as it does a change of block size.
    const uint64_t resumes = e->timelineResumes.load(std::memory_order_acquire);
    const bool writerResumed = resumes != src.writerResumes;
    src.writerResumes = resumes;
    m_pendingResync = {};
    if (SampleTimeStamp::Value written; e->lastStamp.read(written) && written.hostTime)
        m_pendingResync.writerAgeNs = int64_t(ts.hostTime - written.hostTime);
    if (prev == kNoSampleTime)
        return anchorFirstRead(i);
    followWriter(i, *e, writerResumed);

    const double behind = readBehind(i < kHardwareSourceCount);
    const double s = t + src.sampleOffset.load(std::memory_order_relaxed) - behind;
    constexpr double kLimit = 9223372036854775807.0; // 2^63
    if (!std::isfinite(s) || s < -kLimit || s >= kLimit ||
        int64_t(s) > std::numeric_limits<int64_t>::max() - int64_t(frames))
        return ReadOutcome::Quiet;
    if (!enableArray[i] || isMute.load(std::memory_order_relaxed))
        return ReadOutcome::Quiet;
    int64_t start = int64_t(s);
    int64_t end = start + int64_t(frames);

    int64_t heldStart = 0, heldEnd = 0;
    if (e->buffer->getTimeBounds(heldStart, heldEnd)) {
        if (src.holdAt != kNotHeld)
            return hold(i, *e, heldStart, heldEnd, behind);
        const std::optional<int64_t> trail = trailLateWriter(i, *e, ts, end, heldEnd, behind);
        if (!trail) {
            // The reader caught up with the writer (the source's clock slowed or stalled): it
            // would read silence for good, and the controller, measuring a distance at or
            // below zero, cannot bring it back. It waits for the writer.
            m_pendingResync.pastWriter = end - heldEnd;
            src.restartRate.store(true, std::memory_order_relaxed);
            src.holdAt = start;
            src.holdWriterEnd = heldEnd;
            restartController(i);
            return ReadOutcome::WaitStarted;
        }
        start -= *trail;
        end -= *trail;
        if (end <= heldStart) {
            // It fell behind all the ring holds, and would read silence for good too.
            m_pendingResync.pastWriter = end - heldStart;
            src.restartRate.store(true, std::memory_order_relaxed);
            anchorSource(i);
            return ReadOutcome::FellBehind;
        }
        missing =
            uint64_t(std::min<int64_t>(std::max<int64_t>(0, end - std::max(start, heldEnd)) +
                                           std::max<int64_t>(0, std::min(end, heldStart) - start),
                                       frames));
    }
    return fetch(i, *e, start, end, data);
}

Output::ReadOutcome Output::anchorFirstRead(int i)
{
    // The first source of a new output takes every offset; a source that joins later (its
    // varispeed was not pulled meanwhile) takes only its own, so the others play on.
    sources[size_t(i)].reanchor = false;
    sources[size_t(i)].anchoredUnsettled = !m_outputSettled;
    if (!m_anchored) {
        computeSampleOffsets();
        m_anchored = true;
    }
    anchorSource(i);
    return ReadOutcome::Anchored;
}

void Output::followWriter(int i, const Engine &e, bool writerResumed)
{
    Source &src = sources[size_t(i)];
    if (src.anchoredUnsettled && m_outputSettled) {
        // The lead it was anchored with may come from a block stamped cycles late, which
        // would leave the reader that far off its place for good.
        src.anchoredUnsettled = false;
        src.reanchor = true;
    }
    // Its own writer's blocks may change size a cycle after the others of its group.
    if (SampleTimeStamp::Value written;
        e.lastStamp.read(written) && followBlock(src.anchorBlock, written.frames))
        src.reanchor = true;
    if (writerResumed)
        src.reanchor = true;
    if (src.reanchor) {
        // The controller starts over too: while the sizes changed it may have measured a
        // reader that waited for its writer and driven the rate to a limit.
        src.reanchor = false;
        src.holdAt = kNotHeld;
        noteRead(i, ReadOutcome::Reanchored, 0, 0);
        src.restartRate.store(true, std::memory_order_relaxed);
        anchorSource(i);
    }
    if (src.stepSeen.exchange(false, std::memory_order_acquire) && src.holdAt == kNotHeld) {
        // The writer's timeline stepped since the source was anchored (a block stamped a cycle
        // early, then the gap after it): skip or repeat the step once instead of slewing the
        // rate to its limit for the seconds it would take to work off.
        m_pendingResync.pastWriter = -src.stepOff.load(std::memory_order_relaxed);
        noteRead(i, ReadOutcome::StepFollowed, 0, 0);
        anchorSource(i);
    }
}

Output::ReadOutcome Output::hold(int i, const Engine &e, int64_t heldStart, int64_t heldEnd,
                                 double behind)
{
    Source &src = sources[size_t(i)];
    // Unless the writer went back in time, or on past what the ring holds (start over then),
    // the reader waits until the writer is as far past the first frame that was not played
    // as a reader trails it. Nothing is played twice; what a writer that caught up in a burst
    // wrote beyond that is skipped, so the distance is the safety offset again.
    const bool writerLost = heldEnd < src.holdWriterEnd || heldStart > src.holdAt;
    if (!writerLost &&
        e.lastSampleTime.load(std::memory_order_relaxed) - double(src.holdAt) < behind)
        return ReadOutcome::Waiting;
    src.holdAt = kNotHeld;
    anchorSource(i);
    return ReadOutcome::WaitEnded;
}

Output::ReadOutcome Output::fetch(int i, const Engine &e, int64_t start, int64_t end,
                                  AudioBufferList &data)
{
    if (e.buffer->fetch(&data, start, end) == CircularBufferError::noError)
        return ReadOutcome::Played;
    // The controller starts over and the source is anchored anew, as after a resync.
    sources[size_t(i)].restartRate.store(true, std::memory_order_relaxed);
    anchorSource(i);
    return ReadOutcome::FetchFailed;
}

void Output::noteRead(int i, ReadOutcome outcome, uint32_t frames, uint64_t missing)
{
    Source &src = sources[size_t(i)];
    Source::Reads &r = src.reads;
    constexpr auto relaxed = std::memory_order_relaxed;
    auto anchored = [&] {
        r.anchors.fetch_add(1, relaxed);
        r.anchorFrames.fetch_add(frames, relaxed);
    };
    auto held = [&] {
        src.heldSoFar += frames;
        r.heldFrames.fetch_add(frames, relaxed);
    };
    auto holdEnded = [&] {
        if (src.heldSoFar > r.longestHold.load(relaxed))
            r.longestHold.store(src.heldSoFar, relaxed);
        src.heldSoFar = 0;
    };
    if (outcome == ReadOutcome::StepFollowed || outcome == ReadOutcome::WaitStarted ||
        outcome == ReadOutcome::FellBehind)
        logResync(i, outcome);
    switch (outcome) {
    case ReadOutcome::Played:
        if (missing)
            r.missingFrames.fetch_add(missing, relaxed);
        break;
    case ReadOutcome::Quiet:
        break;
    case ReadOutcome::Anchored:
        anchored();
        break;
    case ReadOutcome::Reanchored:
        holdEnded();
        anchored();
        break;
    case ReadOutcome::StepFollowed:
        readerResyncCount.fetch_add(1, relaxed);
        anchored();
        break;
    case ReadOutcome::WaitStarted:
        readerResyncCount.fetch_add(1, relaxed);
        r.holds.fetch_add(1, relaxed);
        held();
        break;
    case ReadOutcome::Waiting:
        held();
        break;
    case ReadOutcome::WaitEnded:
        held();
        holdEnded();
        break;
    case ReadOutcome::FellBehind:
        readerResyncCount.fetch_add(1, relaxed);
        anchored();
        break;
    case ReadOutcome::FetchFailed:
        fetchErrorCount.fetch_add(1, relaxed);
        anchored();
        break;
    }
}

bool Output::storeSafetyOffsets()
{
    if (!m_hardLatency || !m_nullLatency)
        return false;
    safetyHardOffset.store(*m_hardLatency + m_hardInputBlock + m_outputBlock,
                           std::memory_order_relaxed);
    safetyNullOffset.store(*m_nullLatency + m_nullInputBlock + m_outputBlock,
                           std::memory_order_relaxed);
    return true;
}

void Output::followOutputStamps(const AudioTimeStamp &ts)
{
    if (m_outputSettled)
        return;
    if (!(m_outputRate > 0) || !ts.hostTime) {
        m_outputSettled = true; // nothing to measure a lead by
        return;
    }
    // A stream's first blocks carry the host time of the cycle each was read in, and while
    // its driver starts up one of them may be read a cycle or two after its own. Lateness
    // that the stream's timeline does not see only ever makes a host time later.
    const double relation = ts.sampleTime - double(ts.hostTime) * 1e-9 * m_outputRate;
    const bool follows = ts.sampleTime == m_nextOutputTime &&
                         std::abs(relation - m_outputRelation) <= kSettleFrames;
    m_settledBlocks = follows ? m_settledBlocks + 1 : 0;
    m_outputRelation = relation;
    m_outputSettled = m_settledBlocks >= kSettleBlocks;
}

uint32_t Output::newestCaptureBlock(int first, int end) const
{
    if (!inputUnits || inputUnits->size() < size_t(end))
        return 0;
    // The engines of a group capture from one device, but each through a stream of its own:
    // while the size changes, some deliver blocks of the new size before the others.
    uint32_t largest = 0;
    for (int i = first; i < end; ++i) {
        SampleTimeStamp::Value v;
        if (const Engine *e = (*inputUnits)[size_t(i)].get(); e && e->lastStamp.read(v))
            largest = std::max(largest, v.frames);
    }
    return largest;
}

void Output::followOutputClock(const AudioTimeStamp &ts, uint32_t sliceFrames)
{
    m_sliceFrames = sliceFrames;
    const double t = ts.sampleTime;
    if (!std::isfinite(t))
        return;
    if (m_nextOutputTime != kNoSampleTime && t != m_nextOutputTime) {
        // The server dropped cycles of this output (it missed their deadline), or its clock
        // started over. The sources' clocks went on meanwhile: each reader skips what the
        // dropped cycles would have played, so it keeps its distance to its writer; after
        // anything else it is anchored anew.
        const double skipped = t - m_nextOutputTime;
        if (skipped > 0) {
            outputSkips.fetch_add(1, std::memory_order_relaxed);
            outputSkippedFrames.fetch_add(uint64_t(skipped), std::memory_order_relaxed);
        }
        for (int i = 0; i < kSourceCount; ++i) {
            if (sources[size_t(i)].lastSampleTime.load(std::memory_order_relaxed) == kNoSampleTime)
                continue;
            if (skipped > 0)
                sources[size_t(i)].sampleOffset.store(
                    sources[size_t(i)].sampleOffset.load(std::memory_order_relaxed) +
                        skipped * readSpeed(i),
                    std::memory_order_relaxed);
            else
                sources[size_t(i)].reanchor = true;
        }
    }
    if (ts.flags & kAudioTimeStampTimelineResumed) {
        // This output's time stood still while its sources' clocks went on: each is
        // anchored anew.
        for (int i = 0; i < kSourceCount; ++i)
            if (sources[size_t(i)].lastSampleTime.load(std::memory_order_relaxed) != kNoSampleTime)
                sources[size_t(i)].reanchor = true;
    }
    followOutputStamps(ts);
    m_nextOutputTime = t + sliceFrames;
    followBlockSizes();
}

void Output::followBlockSizes()
{
    const bool output = followBlock(m_outputBlock, outputEngine->outputNode().blockFrames());
    const bool hard =
        followBlock(m_hardInputBlock, newestCaptureBlock(0, kHardwareSourceCount)) || output;
    const bool null =
        followBlock(m_nullInputBlock, newestCaptureBlock(kHardwareSourceCount, kSourceCount)) ||
        output;
    if (!(hard || null) || !storeSafetyOffsets())
        return;
    // The sources are anchored anew at their next pull, so that each reader trails its writer
    // by the new safety offset (it skips or repeats the difference once) and the distance is
    // measured from blocks of the new sizes.
    for (int i = hard ? 0 : kHardwareSourceCount; i < (null ? kSourceCount : kHardwareSourceCount);
         ++i)
        sources[size_t(i)].reanchor = true;
}

void Output::computeSampleOffsets()
{
    if (!storeSafetyOffsets())
        return;
    if (!inputUnits || inputUnits->size() < size_t(kSourceCount))
        return;
    for (int i = 0; i < kSourceCount; ++i) {
        const Engine *e = (*inputUnits)[size_t(i)].get();
        if (!e)
            continue;
        sources[size_t(i)].sampleOffset.store(
            e->lastSampleTime.load(std::memory_order_relaxed) -
                sources[size_t(i)].lastSampleTime.load(std::memory_order_relaxed),
            std::memory_order_relaxed);
    }
}

void Output::restartController(int i)
{
    sources[size_t(i)].anchorGeneration.fetch_add(1, std::memory_order_release);
}

std::optional<double> Output::writerLead(int i, const Engine &e) const
{
    SampleTimeStamp::Value written, read;
    if (!(m_outputRate > 0) || !e.lastStamp.read(written) ||
        !sources[size_t(i)].readStamp.read(read) || !written.hostTime || !read.hostTime ||
        read.sampleTime < 0)
        return std::nullopt;
    // Where the reader was when the writer's newest block began, from the reader's newest
    // pull and its rate since: a lead that does not saw-tooth with either side's blocks, so
    // the reader's place relative to the writer holds whatever their sizes.
    const double seconds = double(int64_t(written.hostTime - read.hostTime)) * 1e-9;
    const double readAtWrite = read.sampleTime + seconds * m_outputRate * readSpeed(i);
    return written.sampleTime - readAtWrite;
}

std::optional<int64_t> Output::trailLateWriter(int i, const Engine &e, const AudioTimeStamp &ts,
                                               int64_t end, int64_t heldEnd, double behind)
{
    // A timeline holds a loss of a few cycles for up to a third of a second before it takes
    // it, one of many cycles for a few reads only: the lag it may trail by stays well within
    // this.
    constexpr double kLongestTrail = 0.1; // seconds
    Source &src = sources[size_t(i)];
    if (end <= heldEnd) {
        // The ring holds the reader's own place again: its writer's time took the cycles its
        // device missed, or its late blocks came. What the reader trailed by is skipped.
        src.trail = 0;
        return 0;
    }
    const int64_t trail = src.trail;
    if (trail == 0 && !writerLate(i, e, ts, end))
        return std::nullopt;
    // The writer's device missed cycles (a busy server skips a late client's), or its blocks
    // come late: its clock went on, but its timeline places its newest frames behind it until
    // it has seen which (a gap, or a catch-up), and at the reader's place the ring holds
    // nothing yet. The reader plays on from the first frame it has not played, and trails its
    // place by that much until the ring holds its place again.
    if (end - trail > heldEnd)
        src.trail = end - heldEnd;
    if (double(src.trail) > std::max(2 * behind, kLongestTrail * m_outputRate * readSpeed(i))) {
        // Not a timeline that trails but a writer that stopped: silence, at the reader's own
        // place.
        src.trail = 0;
        return 0;
    }
    return trail;
}

bool Output::writerLate(int i, const Engine &e, const AudioTimeStamp &ts, int64_t end) const
{
    SampleTimeStamp::Value written;
    if (!(m_outputRate > 0) || !ts.hostTime || !e.lastStamp.read(written) || !written.hostTime ||
        ts.hostTime <= written.hostTime)
        return false;
    // Where the writer's clock is now, from its newest block and the rate it runs at as seen
    // from here. A writer that is due for a block and whose clock is past the reader's end
    // was skipped, not slow.
    const double sourceRate = m_outputRate * readSpeed(i);
    const double elapsed = double(ts.hostTime - written.hostTime) * 1e-9 * sourceRate;
    return elapsed > double(written.frames) &&
           double(end) <= written.sampleTime + double(written.frames) + elapsed;
}

void Output::anchorSource(int i)
{
    restartController(i);
    sources[size_t(i)].trail = 0;
    if (!storeSafetyOffsets())
        return;
    if (!inputUnits || inputUnits->size() < size_t(kSourceCount))
        return;
    const Engine *e = (*inputUnits)[size_t(i)].get();
    if (!e)
        return;
    // With time stamps the distance starts exactly at the safety offset; from the block
    // starts alone it may start up to half a block off, which the controller then works off.
    if (SampleTimeStamp::Value written; e->lastStamp.read(written))
        sources[size_t(i)].anchorBlock = written.frames;
    const std::optional<double> lead = writerLead(i, *e);
    sources[size_t(i)].sampleOffset.store(
        lead ? *lead
             : e->lastSampleTime.load(std::memory_order_relaxed) -
                   sources[size_t(i)].lastSampleTime.load(std::memory_order_relaxed),
        std::memory_order_relaxed);
}

void Output::logResync(int i, ReadOutcome outcome)
{
    constexpr auto relaxed = std::memory_order_relaxed;
    const uint64_t k = m_resyncsLogged.load(relaxed);
    ResyncSlot &slot = m_resyncs[k % kResyncLog];
    slot.source.store(i, relaxed);
    slot.outcome.store(outcome, relaxed);
    slot.pastWriter.store(m_pendingResync.pastWriter, relaxed);
    slot.writerAgeNs.store(m_pendingResync.writerAgeNs, relaxed);
    const Engine *e = (*inputUnits)[size_t(i)].get();
    slot.writerGapFrames.store(e->gapFrames.load(relaxed), relaxed);
    slot.writerStepsBack.store(e->stepsBack.load(relaxed), relaxed);
    slot.outputSkippedFrames.store(outputSkippedFrames.load(relaxed), relaxed);
    m_resyncsLogged.store(k + 1, std::memory_order_release);
}

Output::Resync Output::resync(uint64_t k) const
{
    constexpr auto relaxed = std::memory_order_relaxed;
    const ResyncSlot &slot = m_resyncs[k % kResyncLog];
    return {slot.source.load(relaxed),
            slot.outcome.load(relaxed),
            slot.pastWriter.load(relaxed),
            slot.writerAgeNs.load(relaxed),
            slot.writerGapFrames.load(relaxed),
            slot.writerStepsBack.load(relaxed),
            slot.outputSkippedFrames.load(relaxed)};
}

void Output::noteHoldDropped(int i)
{
    // A wait under way ends without a read: only its length is kept.
    noteRead(i, ReadOutcome::WaitEnded, 0, 0);
}

void Output::followSourceClocks(uint64_t outputClock)
{
    for (int i = 0; i < kSourceCount && inputUnits && size_t(i) < inputUnits->size(); ++i) {
        const Engine *e = (*inputUnits)[size_t(i)].get();
        const bool same = !resampleEverySource && outputClock != 0 && e &&
                          e->clockID.load(std::memory_order_relaxed) == outputClock;
        if (same == sources[size_t(i)].sameClock)
            continue;
        // A source on this clock keeps its distance by itself: it is copied, not resampled,
        // and not drift-controlled. Its input time restarts with its varispeed's, so it is
        // anchored anew either way.
        sources[size_t(i)].sameClock = same;
        sources[size_t(i)].onOutputClock.store(same, std::memory_order_relaxed);
        sources[size_t(i)].varispeed->setPassThrough(same);
        sources[size_t(i)].lastSampleTime.store(kNoSampleTime, std::memory_order_relaxed);
        sources[size_t(i)].holdAt = kNotHeld;
        noteHoldDropped(i);
    }
}

void Output::syncPulledSources()
{
    const bool mute = isMute.load(std::memory_order_relaxed);
    for (int i = 0; i < kSourceCount; ++i) {
        const bool want = enableArray[i] && !mute;
        if (want) {
            sources[size_t(i)].flushing = false;
            if (!sources[size_t(i)].pulled) {
                sources[size_t(i)].pulled = true;
                mixerUnit->setParameter(kMatrixMixerParam_Enable, AudioUnitScope::Input,
                                        uint32_t(i), 1.0f);
            }
        } else if (sources[size_t(i)].pulled) {
            if (!sources[size_t(i)].flushing) {
                // One more block, which the source callback fills with silence, so the
                // varispeed holds no stale samples when the source comes back.
                sources[size_t(i)].flushing = true;
            } else {
                sources[size_t(i)].flushing = false;
                sources[size_t(i)].pulled = false;
                mixerUnit->setParameter(kMatrixMixerParam_Enable, AudioUnitScope::Input,
                                        uint32_t(i), 0.0f);
                // Its input clock stops with it: the controller pauses and the source takes
                // its offset again when it comes back.
                sources[size_t(i)].lastSampleTime.store(kNoSampleTime, std::memory_order_relaxed);
            }
        }
    }
}

void Output::releaseUnpulledSources()
{
    for (int i = 0; i < kSourceCount; ++i) {
        const bool pulled = mixerUnit->busPulled(uint32_t(i));
        if (sources[size_t(i)].busPulled && !pulled) {
            // The mixer stopped pulling the source (not routed, muted, or every gain that
            // reaches the output is 0): its input clock stops with it. The controller pauses,
            // and when the source is pulled again it is anchored anew, from a clean
            // resampler, instead of playing on from where it stopped.
            sources[size_t(i)].lastSampleTime.store(kNoSampleTime, std::memory_order_relaxed);
            sources[size_t(i)].holdAt = kNotHeld;
            noteHoldDropped(i);
            sources[size_t(i)].varispeed->restart();
        }
        sources[size_t(i)].busPulled = pulled;
    }
}

OSStatus Output::pullRenderNotify(void *refCon, uint32_t *ioActionFlags,
                                  const AudioTimeStamp *inTimeStamp, uint32_t,
                                  uint32_t inNumberFrames, AudioBufferList *)
{
    if (!refCon || !ioActionFlags)
        return noErr;
    if (*ioActionFlags == kAudioUnitRenderAction_PreRender) {
        Output *o = static_cast<Output *>(refCon);
        if (inTimeStamp)
            o->followOutputClock(*inTimeStamp, inNumberFrames);
        o->followSourceClocks(inTimeStamp ? inTimeStamp->clockID : 0);
        o->syncPulledSources();
    } else if (*ioActionFlags == kAudioUnitRenderAction_PostRender)
        static_cast<Output *>(refCon)->releaseUnpulledSources();
    return noErr;
}

OSStatus Output::mixerRenderNotify(void *refCon, uint32_t *ioActionFlags, const AudioTimeStamp *,
                                   uint32_t, uint32_t, AudioBufferList *ioData)
{
    if (!refCon || !ioActionFlags || *ioActionFlags != kAudioUnitRenderAction_PostRender || !ioData)
        return noErr;
    Output *o = static_cast<Output *>(refCon);
    if (!o->isStart.load(std::memory_order_relaxed) || !o->enableArray.any())
        clearAudioBufferList(*ioData);
    o->volumeIntensity.store(Engine::level(ioData).value_or(0.0), std::memory_order_relaxed);
    return noErr;
}

void Output::startVarispeedTimer()
{
    if (computeVarispeedRateTimer)
        computeVarispeedRateTimer->cancel();
    const int period = 1000 / std::max(1, computeVarispeedCyclesPerSecond);
    // The handler holds no reference: the destructor cancels the timer and waits out a tick
    // under way, so the last reference is never dropped (and the mixer never destroyed) on
    // the timer's thread.
    computeVarispeedRateTimer =
        DriftTimerQueue::utility().schedule(std::chrono::milliseconds(period), [this] {
            for (int i = 0; i < kSourceCount; ++i)
                computeVarispeedRate(i);
        });
}

void Output::computeVarispeedRate(int i)
{
    if (i < 0 || i >= kSourceCount)
        return;
    Source &src = sources[size_t(i)];
    const bool hard = i < kHardwareSourceCount;
    // What the render thread asked for since the last tick: the source was anchored anew, so
    // the distances measured before no longer count, and perhaps the rate starts over.
    if (const uint32_t generation = src.anchorGeneration.load(std::memory_order_acquire);
        generation != src.controllerGeneration) {
        src.controllerGeneration = generation;
        src.drift.reset();
        src.offTicks = 0;
        if (src.restartRate.exchange(false, std::memory_order_relaxed)) {
            src.integral.store(0.0, std::memory_order_relaxed);
            src.varispeed->setRate(hard ? initialHardVarispeedRate : initialNullVarispeedRate);
        }
    }
    const double last = src.lastSampleTime.load(std::memory_order_relaxed);
    if (last == kNoSampleTime || onOutputClock(i))
        return;
    if (!inputUnits || int(inputUnits->size()) < i + 1)
        return;
    const Engine *e = (*inputUnits)[size_t(i)].get();
    if (!e)
        return;
    const double safety =
        (hard ? safetyHardOffset : safetyNullOffset).load(std::memory_order_relaxed);
    const double offset = src.sampleOffset.load(std::memory_order_relaxed);
    VarispeedUnit &unit = *src.varispeed;
    // From the block starts as they are, the distance jumps by up to two blocks from tick to
    // tick, which the controller's derivative term would turn into swings of the rate.
    const std::optional<double> lead = writerLead(i, *e);
    const double distance =
        lead ? *lead - offset + safety
             : e->lastSampleTime.load(std::memory_order_relaxed) - (last + offset - safety);
    if (lead) {
        // Drift moves the distance by a few frames a second, and the loop holds it within a
        // few of the safety offset. Further off, the timeline stepped: that is not fed to the
        // controller, whose derivative term would kick the rate to its limit, and if it
        // lasts the source is anchored anew.
        const double limit =
            std::max(kStepSeconds * m_outputRate * readSpeed(i), safety * kStepSafetyShare);
        if (std::abs(distance - safety) > limit) {
            if (++src.offTicks >= kStepTicks) {
                src.offTicks = 0;
                src.stepOff.store(int64_t(std::llround(distance - safety)),
                                  std::memory_order_relaxed);
                src.stepSeen.store(true, std::memory_order_release);
            }
            return;
        }
        src.offTicks = 0;
    }
    const DriftRateController::Step s =
        src.drift.step(distance, safety, src.integral.load(std::memory_order_relaxed), unit.rate(),
                       hard ? lowestHardVarispeedRate : lowestNullVarispeedRate,
                       hard ? highestHardVarispeedRate : highestNullVarispeedRate);
    if (!s.applied)
        return;
    src.integral.store(s.integral, std::memory_order_relaxed);
    unit.setRate(s.rate);
}
