#pragma once

#include "platform/audio/AudioSystem.h"

#include <initializer_list>
#include <vector>

/** Stops the IOs whose ids it watches when it goes (ids still 0 were never started). Declared
    after the clients of those IOs, it keeps a check that fails and returns early from leaving
    an IO running whose client went with the test function's stack. */
class StoppedOnExit {
public:
    StoppedOnExit(AudioSystem &system, std::initializer_list<AudioSystem::IOID *> ios)
        : m_system(system), m_ios(ios)
    {
    }
    ~StoppedOnExit()
    {
        for (AudioSystem::IOID *io : m_ios)
            if (*io)
                m_system.stopIO(*io);
    }
    StoppedOnExit(const StoppedOnExit &) = delete;
    StoppedOnExit &operator=(const StoppedOnExit &) = delete;

private:
    AudioSystem &m_system;
    std::vector<AudioSystem::IOID *> m_ios;
};
