// What the stream's supervisor and its line drivers share: the options, the
// node, the waker, the output universe, the input publisher, the outbox, the
// statistics, the state and the widget found.
#ifndef ENTTECDMXUSB_STREAM_CONTEXT_H
#define ENTTECDMXUSB_STREAM_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "callback_slot.h"
#include "event_waker.h"
#include "input_publisher.h"
#include "output_universe.h"
#include "pro_outbox.h"
#include <enttec/dmx_stream.h>
#include <enttecdmxusb/rs232.h>

namespace enttec {

// A write of one frame or message that cannot finish in this time means the
// node has stopped taking bytes; it is also what bounds Stop in that state.
const uint64_t kStreamWriteLimitMs = 40;

struct StreamContext {
    // Set by the stream's thread for itself: tells a callback's own calls
    // apart from another thread's.
    static thread_local const StreamContext* current;
    bool OnStreamThread() const { return current == this; }

    // Fixed for one Open.
    DmxStreamOptions opt;
    // A DMX USB PRO's label 6 messages a second: opt.rate, until SetRate.
    std::atomic<int> proRate{40};

    OutputUniverse universe;
    InputPublisher input;
    ProOutbox outbox;
    EventWaker waker;
    std::atomic<bool> stopping{false};
    std::atomic<bool> takesMessages{false};

    bool Stopping() const { return stopping.load(); }
    // Waits until `ns` on CLOCK_MONOTONIC or Stop; true when stopping.
    bool WaitOrStop(int64_t ns);

    // State, and its callback on the stream's thread.
    std::atomic<StreamState> state{StreamState::Stopped};
    CallbackSlot<StreamState> stateSlot;
    void SetState(StreamState s);

    // The stream's thread only (and Open before the thread starts).
    CRS232 port;
    // Before a close, which drops what the driver still holds: waits until
    // it holds nothing, at most limitNs (a node that no longer takes bytes).
    void AwaitOutputDrained(int64_t limitNs);
    DmxStreamStats own;
    // After an open on the thread, until the first frame goes out whole.
    enum class Probation { None, FirstOpen, Reopened } probation = Probation::None;
    // A frame (a PRO: a label 6 message) went out whole: counted, and ends a
    // probation.
    void FrameOut();
    // The node is proven (a reconnect when it was reopened): Running.
    void EndProbation();
    void PublishStats();

    DmxStreamStats Stats() const;
    void SetInfo(const WidgetInfo& found);
    WidgetInfo Info() const;

private:
    mutable std::mutex statsMu_;
    DmxStreamStats stats_;
    mutable std::mutex infoMu_;
    WidgetInfo info_;
};

}  // namespace enttec

#endif
