#pragma once

#include "platform/audio/AudioUnitTypes.h"

#include <array>
#include <atomic>

/** The render notifications of one unit: a few slots that the control thread fills while the
    unit is stopped and the audio thread walks without locking. */
class RenderNotifyList {
public:
    static constexpr int kCapacity = 4;

    /** Control thread. kAudioUnitErr_CannotDoInCurrentContext when every slot is taken. */
    OSStatus add(AURenderCallback proc, void *refCon)
    {
        if (!proc)
            return kAudioUnitErr_InvalidParameter;
        for (auto &slot : m_slots) {
            if (!slot.proc.load(std::memory_order_acquire)) {
                slot.refCon.store(refCon, std::memory_order_relaxed);
                slot.proc.store(proc, std::memory_order_release);
                return noErr;
            }
        }
        return kAudioUnitErr_CannotDoInCurrentContext;
    }

    /** Control thread, while the unit is not rendering. */
    OSStatus remove(AURenderCallback proc, void *refCon)
    {
        for (auto &slot : m_slots) {
            if (slot.proc.load(std::memory_order_acquire) == proc &&
                slot.refCon.load(std::memory_order_relaxed) == refCon) {
                slot.proc.store(nullptr, std::memory_order_release);
                return noErr;
            }
        }
        return kAudioUnitErr_InvalidParameter;
    }

    /** Audio thread: calls every notification with `flags`. */
    void call(uint32_t flags, const AudioTimeStamp &ts, uint32_t bus, uint32_t frames,
              AudioBufferList *data) const
    {
        for (const auto &slot : m_slots) {
            if (AURenderCallback proc = slot.proc.load(std::memory_order_acquire)) {
                uint32_t f = flags;
                proc(slot.refCon.load(std::memory_order_relaxed), &f, &ts, bus, frames, data);
            }
        }
    }

private:
    struct Slot {
        std::atomic<AURenderCallback> proc{nullptr};
        std::atomic<void *> refCon{nullptr};
    };
    std::array<Slot, kCapacity> m_slots;
};
