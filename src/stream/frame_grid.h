// The OPEN DMX USB frame grid: each break is due on an absolute deadline a
// period after the one before, so lateness never adds up. A break that
// began more than kFrameLateNs after its deadline is a late frame, and the
// grid starts again from that break: catching up would send frames closer
// than a period. A value type given the times: no clock.
#ifndef ENTTECDMXUSB_FRAME_GRID_H
#define ENTTECDMXUSB_FRAME_GRID_H

#include <algorithm>
#include <cstdint>

namespace enttec {

// A break this long after its deadline makes a late frame.
constexpr int64_t kFrameLateNs = 1000000;
// A wait on the stream's waker ends this long before the moment it waits
// for (the waker's wake-ups come late by up to about that); the rest is
// slept finely and spun.
constexpr int64_t kWakeEarlyNs = 1000000;
// A wait shorter than this is not given to the waker at all (so Stop cannot
// cut it, and it is never longer than this).
constexpr int64_t kWakerWaitMinNs = 2000000;

class FrameGrid {
public:
    FrameGrid(int rate, int64_t startNs)
        : periodNs_(1000000000LL / std::max(rate, 1)), deadlineNs_(startNs)
    {
    }
    int64_t PeriodNs() const { return periodNs_; }
    int64_t DeadlineNs() const { return deadlineNs_; }
    // When the next break is to begin, at nowNs: its deadline, or now when
    // that has passed.
    int64_t BreakAtNs(int64_t nowNs) const { return std::max(deadlineNs_, nowNs); }
    // The break began at breakNs: how late it was (ns after its deadline),
    // and the next deadline set.
    int64_t Began(int64_t breakNs)
    {
        const int64_t late = breakNs - deadlineNs_;
        deadlineNs_ = late > kFrameLateNs ? breakNs + periodNs_ : deadlineNs_ + periodNs_;
        return late;
    }
    static bool Late(int64_t lateNs) { return lateNs > kFrameLateNs; }

private:
    int64_t periodNs_;
    int64_t deadlineNs_;
};

}  // namespace enttec

#endif
