#include "open_line_driver.h"

#include <algorithm>

#include "frame_grid.h"
#include "monotonic_clock.h"
#include <enttec/widget_rules.h>
#include <enttecdmxusb/enttecdmxusb.h>

namespace enttec {

namespace {

using monotonic::NowNs;

// The driver may hold bytes past the computed time (a slower wire than
// modelled); waiting longer than this for it means the node is stuck.
const int64_t kDrainLimitNs = 100 * 1000000LL;
// What the last frame is given to leave the driver before the close, as the
// PRO's last message is: it keeps Stop well inside its bound.
const int64_t kLastFrameLimitNs = 15 * 1000000LL;
// Sleeps end this early and the rest is spun on the clock: a wake-up from
// clock_nanosleep is often tens of microseconds late.
const int64_t kSpinNs = 100000;

// Returns at or after `ns`, as close to it as the machine allows.
void preciseUntil(int64_t ns)
{
    if (ns - NowNs() > kSpinNs)
        monotonic::SleepUntilNs(ns - kSpinNs);
    while (NowNs() < ns) {
    }
}

}  // namespace

StreamResult OpenLineDriver::SetUp(int, bool)
{
    wireFreeNs_ = 0;
    // A frame goes out at once whatever the universe holds.
    sentVersion_ = ~uint64_t(0);
    if (SetUpOpenLine(ctx_.port) != 0)
        return StreamResult::NotATerminal;
    // The line set-up leaves the descriptor blocking; every write of the
    // stream must be bounded.
    return ctx_.port.SetNonBlocking(true) == 0 ? StreamResult::Ok : StreamResult::OpenFailed;
}

void OpenLineDriver::BeforeClose()
{
    if (wireFreeNs_ == 0)
        return;
    if (wireFreeNs_ > NowNs())
        monotonic::SleepUntilNs(wireFreeNs_);
    // A driver may start the wire later than the write returned: the last
    // frame gets a moment to leave.
    ctx_.AwaitOutputDrained(kLastFrameLimitNs);
    wireFreeNs_ = 0;
}

void OpenLineDriver::Last()
{
    // A batch set just before Stop must reach the line: a receiver holds the
    // last frame it got. The wait for the wire is Stop's own, bounded as the
    // close's.
    if (ctx_.universe.Version() == sentVersion_ || !AwaitWireFree(nullptr, kLastFrameLimitNs))
        return;
    int64_t breakStart = 0;
    SendFrame(NowNs(), &breakStart);
}

bool OpenLineDriver::AwaitWireFree(bool* stopped, int64_t drainLimitNs)
{
    // Never a break while the last frame's slots can still be on the wire:
    // first the time they take, then what the driver says it still holds
    // (bounded: a node that stopped taking bytes is lost), then tcdrain for
    // what the chip itself holds, which only a driver that asks the chip can
    // know. tcdrain has no limit, so it only runs once the driver's own
    // queue is empty, and in the gap before the deadline.
    const bool wrote = wireFreeNs_ != 0;
    if (stopped && wireFreeNs_ - NowNs() > kWakerWaitMinNs &&
        ctx_.WaitOrStop(wireFreeNs_ - kWakeEarlyNs)) {
        *stopped = true;
        return true;
    }
    preciseUntil(wireFreeNs_);
    const int64_t drainEnd = NowNs() + drainLimitNs;
    for (int pending = ctx_.port.OutputPending(); pending > 0; pending = ctx_.port.OutputPending()) {
        if (NowNs() > drainEnd)
            return false;
        preciseUntil(NowNs() + pending * kOpenSlotNs);
    }
    if (wrote)
        ctx_.port.WaitForTxEmpty();
    return true;
}

bool OpenLineDriver::SendFrame(int64_t deadline, int64_t* breakStart)
{
    const DmxStreamOptions& opt = ctx_.opt;
    const size_t size = size_t(opt.slots) + 1;
    ctx_.universe.StepFades(NowNs());
    sentVersion_ = ctx_.universe.Snapshot(frame_);
    if (ctx_.port.SetSerialBreak(1) != 0)
        return false;
    *breakStart = NowNs();
    preciseUntil(*breakStart + int64_t(opt.breakUs) * 1000);
    if (ctx_.port.SetSerialBreak(0) != 0)
        return false;
    const int64_t markStart = NowNs();
    preciseUntil(markStart + int64_t(opt.mabUs) * 1000);
    const int64_t writeStart = NowNs();
    const int64_t put =
        ctx_.port.SendBlock(reinterpret_cast<const char*>(frame_), size, kStreamWriteLimitMs);
    const int64_t written = NowNs();
    if (put != int64_t(size)) {
        // The node is gone or stopped taking bytes: nothing to wait for.
        wireFreeNs_ = 0;
        return false;
    }
    // The first byte left no later than the write returned.
    wireFreeNs_ = written + int64_t(size) * kOpenSlotNs;

    DmxStreamStats& own = ctx_.own;
    const int64_t late = *breakStart - deadline;
    if (FrameGrid::Late(late))
        ++own.lateFrames;
    own.worstLateNs = std::max(own.worstLateNs, late);
    own.lastBreakNs = markStart - *breakStart;
    own.lastMabNs = writeStart - markStart;
    ctx_.FrameOut();
    ctx_.PublishStats();
    return true;
}

LineEnd OpenLineDriver::Run()
{
    FrameGrid grid(ctx_.opt.rate, NowNs());
    while (!ctx_.Stopping()) {
        bool stopped = false;
        if (!AwaitWireFree(&stopped, kDrainLimitNs))
            return LineEnd::Lost;
        if (stopped)
            return LineEnd::Stopped;
        const int64_t start = grid.BreakAtNs(NowNs());
        if (start - NowNs() > kWakerWaitMinNs && ctx_.WaitOrStop(start - kWakeEarlyNs))
            return LineEnd::Stopped;
        preciseUntil(start);
        int64_t breakStart = 0;
        if (!SendFrame(grid.DeadlineNs(), &breakStart))
            return LineEnd::Lost;
        grid.Began(breakStart);
    }
    return LineEnd::Stopped;
}

}  // namespace enttec
