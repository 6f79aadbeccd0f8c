/*
 * Carries what the stream's thread and its callers share: stoppable waits, state changes, and
 * locked copies of the statistics and widget info.
 */
#include "stream_context.h"

#include "monotonic_clock.h"

namespace enttec {

thread_local const StreamContext* StreamContext::current = nullptr;

bool StreamContext::WaitOrStop(int64_t ns)
{
    while (!Stopping()) {
        if (monotonic::NowNs() >= ns)
            return false;
        // The waker also fires for other events, such as a universe change, so the loop checks the
        // stop flag and the clock again.
        waker.WaitUntil(ns);
    }
    return true;
}

void StreamContext::AwaitOutputDrained(int64_t limitNs)
{
    const int64_t end = monotonic::NowNs() + limitNs;
    // Looks about once a millisecond until the driver's queue is empty or the limit passes.
    while (port.OutputPending() > 0 && monotonic::NowNs() < end)
        monotonic::SleepUntilNs(monotonic::NowNs() + 1000000);
}

void StreamContext::SetState(StreamState s)
{
    state.store(s);
    stateSlot.Call(s);
}

void StreamContext::FrameOut()
{
    ++own.framesSent;
    EndProbation();
}

void StreamContext::EndProbation()
{
    if (probation == Probation::None)
        return;
    if (probation == Probation::Reopened)
        ++own.reconnects;
    // Cleared first so later frames return early; statistics go out before the state, so a Running
    // callback already sees the new reconnect count.
    probation = Probation::None;
    PublishStats();
    SetState(StreamState::Running);
}

void StreamContext::PublishStats()
{
    std::lock_guard<std::mutex> lock(statsMu_);
    stats_ = own;
}

DmxStreamStats StreamContext::Stats() const
{
    std::lock_guard<std::mutex> lock(statsMu_);
    return stats_;
}

void StreamContext::SetInfo(const WidgetInfo& found)
{
    std::lock_guard<std::mutex> lock(infoMu_);
    info_ = found;
}

WidgetInfo StreamContext::Info() const
{
    std::lock_guard<std::mutex> lock(infoMu_);
    return info_;
}

}  // namespace enttec
