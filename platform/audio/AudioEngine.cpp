/*
 * Runs up to two device streams, one capturing into the input node and one playing from the output
 * node. A start prepares the source chain if that has not been done, clears away the previous run,
 * then starts capture before playback, and sets the running flag last. Both stopping and
 * restarting release the streams through the same helper, which relies on a stream id of 0 meaning
 * there is none.
 */
#include "platform/audio/AudioEngine.h"

AudioEngine::AudioEngine(std::shared_ptr<AudioSystem> system)
    : m_system(system), m_input(system), m_output(system)
{
}

AudioEngine::~AudioEngine()
{
    // The meter usually belongs to the engine's owner, which may be going too.
    setLevelMeter(nullptr);
    stop();
}

OSStatus AudioEngine::prepare()
{
    if (m_output.currentDevice() != kAudioObjectUnknown && m_output.source()) {
        const double rate = m_output.outputFormat().sampleRate;
        m_output.prepare(rate);
        if (const OSStatus s = m_output.source()->prepare(kMaxFramesPerSlice, rate); s != noErr)
            return s;
    }
    m_prepared = true;
    return noErr;
}

OSStatus AudioEngine::start()
{
    if (isRunning())
        return noErr;
    if (!m_system)
        return kAudioUnitErr_Uninitialized;
    const bool capture = m_input.currentDevice() != kAudioObjectUnknown;
    const bool playback = m_output.currentDevice() != kAudioObjectUnknown && m_output.source();
    if (!capture && !playback)
        return kAudioUnitErr_Uninitialized;
    if (!m_prepared)
        if (const OSStatus s = prepare(); s != noErr)
            return s;
    // Streams of a run that ended by itself are still registered with the system.
    m_running.store(false, std::memory_order_release);
    releaseIO();
    // isRunning() also looks at these errors, so one kept from the last run would make the new run
    // count as stopped. They are cleared before the streams start, so that a stream failing right
    // away still leaves its status.
    m_input.clearIOError();
    m_output.clearIOError();
    if (capture) {
        if (const OSStatus s = m_system->startCapture(m_input.currentDevice(), m_input.channelMap(),
                                                      &m_input, m_captureIO);
            s != noErr) {
            m_captureIO = 0;
            return s;
        }
    }
    if (playback) {
        if (const OSStatus s = m_system->startPlayback(
                m_output.currentDevice(), m_output.channelMap(),
                m_output.source()->outputChannelCount(), &m_output, m_playbackIO);
            s != noErr) {
            m_playbackIO = 0;
            // Capture may already be running here, so it is ended too; this also raises
            // stopCount().
            stop();
            return s;
        }
    }
    m_running.store(true, std::memory_order_release);
    return noErr;
}

void AudioEngine::stop()
{
    m_stops.fetch_add(1, std::memory_order_acq_rel);
    m_running.store(false, std::memory_order_release);
    releaseIO();
    if (m_level) // no render runs any more
        m_level->store(0.0, std::memory_order_relaxed);
}

void AudioEngine::releaseIO()
{
    if (m_captureIO)
        m_system->stopIO(m_captureIO);
    if (m_playbackIO)
        m_system->stopIO(m_playbackIO);
    // With the ids at 0, a repeated call stops nothing twice.
    m_captureIO = m_playbackIO = 0;
}
