// The stream's output universe: start code 0 and slots 1..512, changed by
// any thread in whole batches, with a count of changes; its fades, stepped
// by the stream's thread for each frame; a line driver that wants to hear
// of a change arms a waker.
#ifndef ENTTECDMXUSB_OUTPUT_UNIVERSE_H
#define ENTTECDMXUSB_OUTPUT_UNIVERSE_H

#include <cstdint>
#include <mutex>

#include "event_waker.h"
#include "fade_table.h"
#include "monotonic_clock.h"

namespace enttec {

class OutputUniverse {
public:
    // Slots first..first+n-1, each fade on them ended; false (nothing
    // changed) when out of range.
    bool Set(int first, const uint8_t* levels, int n);
    void Get(uint8_t out[512]) const;
    // Counts the changes (a fade's steps among them).
    uint64_t Version() const;
    // Copies the 513 bytes and gives the version they are.
    uint64_t Snapshot(uint8_t frame[513]) const;
    // Wakes `waker` on each change and each fade begun from now on; nullptr
    // stops it.
    void WakeOnChange(EventWaker* waker);

    // Fades (see DmxStream::Fade): refused (false) until OpenFades and from
    // CloseFades on, and for targets or a duration out of range. A duration
    // of 0 sets the levels at once.
    bool Fade(const FadeTarget* targets, int n, int64_t durationMs);
    bool Fading() const;
    // True when no fade runs, at once or within timeoutMs.
    bool WaitFades(int timeoutMs) const;
    // The stream's thread, before a frame: every fade to its level at nowNs.
    void StepFades(int64_t nowNs);
    void OpenFades();
    // Every fade ends where it is, and Fade is refused.
    void CloseFades();

private:
    // Under mu_: wakes the fades' waiters when none runs any longer.
    void FadesChanged(int before);

    mutable std::mutex mu_;
    mutable monotonic::CondVar fadesEnded_;
    uint8_t universe_[513] = {};
    uint64_t version_ = 0;
    EventWaker* waker_ = nullptr;
    FadeTable fades_;
    bool fadesOpen_ = false;
};

}  // namespace enttec

#endif
