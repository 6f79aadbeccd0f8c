/*
 * Implements the public DmxStream as a thin layer over a supervisor and its shared context, and
 * checks options before a stream is opened. Levels and fades go to the context's universe, while
 * messages go to its outbox and wake the stream's thread. Callbacks are handed over together with
 * whether the caller is that thread. A moved-from stream has no impl_, so each method tests for
 * that and gives a neutral answer; Open creates a new one.
 */
#include <enttec/dmx_stream.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "message_subscribers.h"
#include "monotonic_clock.h"
#include "pro_outbox.h"
#include "stream_supervisor.h"

namespace enttec {

// The public constants repeat the outbox's own limits; a change to just one side stops the build
// here.
static_assert(DmxStream::kMaxMessagePayload == ProOutbox::kMaxPayload &&
                  DmxStream::kOutboxMessages == ProOutbox::kMessages,
              "the outbox is the header's");

// Reports the first rule broken, in table order, with the field's name and its allowed range. A
// range of 0 to 0 marks a field that has no numeric limits to show.
StreamOptionsCheck CheckStreamOptionFields(_EnttecInterfaces kind, const DmxStreamOptions& o)
{
    const bool open = kind == OPEN_DMX_USB;
    const DmxStreamOptions defaults;
    struct Rule {
        bool bad;
        const char* field;
        int min, max;
    };
    // A DMX USB PRO's break and mark are its own: only the defaults pass.
    const int breakMin = open ? kBreakUsMin : defaults.breakUs;
    // For other kinds than OPEN_DMX_USB, minimum and maximum are both the default, so a changed
    // break or mark is refused instead of being silently ignored.
    const int breakMax = open ? kBreakUsMax : defaults.breakUs;
    const int mabMin = open ? kMabUsMin : defaults.mabUs;
    const int mabMax = open ? kMabUsMax : defaults.mabUs;
    const int rateMax = open ? kOpenRateMax : kProRateMax;
    // kind comes first: an unknown kind gets the PRO limits above, so a later field's message
    // would mislead.
    const Rule rules[] = {
        {kind != OPEN_DMX_USB && kind != DMX_USB_PRO, "kind", 0, 0},
        {o.rate < kStreamRateMin || o.rate > rateMax, "rate", kStreamRateMin, rateMax},
        {o.breakUs < breakMin || o.breakUs > breakMax, "breakUs", breakMin, breakMax},
        {o.mabUs < mabMin || o.mabUs > mabMax, "mabUs", mabMin, mabMax},
        {o.slots < kSlotsMin || o.slots > kSlotsMax, "slots", kSlotsMin, kSlotsMax},
        {o.detectMs < kDetectMsMin || o.detectMs > kDetectMsMax, "detectMs", kDetectMsMin, kDetectMsMax},
        {open && !o.output, "output", 0, 0},
        {o.startLost && !o.reconnect, "startLost", 0, 0},
    };
    for (const Rule& r : rules)
        if (r.bad)
            return {StreamResult::BadOptions, r.field, r.min, r.max};
    // Fields in range can still make a frame longer than its period. At rate 40 the period is
    // 25000000 ns; a frame of exactly that length passes, a longer one is refused with the highest
    // rate that fits. This runs after the table so that the division and the frame length use
    // checked values.
    if (open && OpenFrameNs(o.breakUs, o.mabUs, o.slots) > 1000000000LL / o.rate)
        return {StreamResult::RateTooHigh, "rate", kStreamRateMin,
                OpenMaxRate(o.breakUs, o.mabUs, o.slots)};
    return {};
}

StreamResult CheckStreamOptions(_EnttecInterfaces kind, const DmxStreamOptions& o)
{
    return CheckStreamOptionFields(kind, o).result;
}

const char* StreamResultText(StreamResult r)
{
    // There is no default case, so compilers can warn when a new enumerator lacks its text. A
    // value outside the enumeration falls through to "unknown".
    switch (r) {
    case StreamResult::Ok: return "ok";
    case StreamResult::BadOptions: return "bad options";
    case StreamResult::RateTooHigh: return "rate too high for the frame";
    case StreamResult::AlreadyOpen: return "already open";
    case StreamResult::NoSuchNode: return "no such node";
    case StreamResult::PermissionDenied: return "permission denied";
    case StreamResult::NotATerminal: return "not a terminal";
    case StreamResult::OpenFailed: return "open failed";
    case StreamResult::NoAnswer: return "no answer";
    case StreamResult::Busy: return "in use by another program";
    case StreamResult::NoResources: return "out of system resources";
    }
    return "unknown";
}

// Several errno values share one result, so the exact cause is lost here; OpenErrno gives the
// number for an open. An unlisted value such as EIO becomes OpenFailed.
StreamResult StreamResultOfErrno(int err)
{
    switch (err) {
    case 0: return StreamResult::Ok;
    case ENOENT:
    case ENOTDIR: return StreamResult::NoSuchNode;
    case EACCES:
    case EPERM:
    case EROFS: return StreamResult::PermissionDenied;
    case EBUSY: return StreamResult::Busy;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN: return StreamResult::NoResources;
    default: return StreamResult::OpenFailed;
    }
}

// Held by pointer, so moving a DmxStream leaves the supervisor and context at the same address,
// and references to them stay valid.
struct DmxStream::Impl {
    StreamSupervisor supervisor;
    StreamContext& ctx() { return supervisor.Context(); }
};

DmxStream::DmxStream() : impl_(new Impl) {}

DmxStream::~DmxStream() { Stop(); }

DmxStream::DmxStream(DmxStream&& other) noexcept : impl_(std::move(other.impl_)) {}

// The stream held until now is stopped before it is replaced. Without the self test, assigning a
// stream to itself would stop it.
DmxStream& DmxStream::operator=(DmxStream&& other) noexcept
{
    if (this != &other) {
        Stop();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

StreamOpenResult DmxStream::Open(const std::string& path, _EnttecInterfaces kind,
                                 const DmxStreamOptions& opt)
{
    // Only a moved-from object gets here without an Impl. The nothrow form turns a failed
    // allocation into NoResources instead of an exception.
    if (!impl_)
        impl_.reset(new (std::nothrow) Impl);
    if (!impl_)
        return {StreamResult::NoResources, ENOMEM};
    return impl_->supervisor.Open(path, kind, opt);
}

int DmxStream::OpenErrno() const { return impl_ ? impl_->supervisor.LastOpen().err : 0; }

void DmxStream::Stop()
{
    if (impl_)
        impl_->supervisor.Stop();
}

bool DmxStream::SetSlot(int slot, uint8_t level) { return SetSlots(slot, &level, 1); }

// Slots count from 1. The range is not checked here; the answer is the universe's.
bool DmxStream::SetSlots(int first, const uint8_t* levels, int n)
{
    return impl_ && impl_->ctx().universe.Set(first, levels, n);
}

void DmxStream::Blackout()
{
    static const uint8_t kZeros[512] = {};
    SetSlots(1, kZeros, 512);
}

// Turns a block of consecutive slots into single targets for the overload below. Writing the limit
// as 513 - first avoids overflow for a huge n: first 510 allows n up to 3, slots 510 to 512.
bool DmxStream::Fade(int first, const uint8_t* levels, int n, int64_t durationMs)
{
    if (!levels || n < 1 || first < 1 || first > 512 || n > 513 - first)
        return false;
    // The check above keeps n within 512, and only the first n entries are filled and passed on.
    FadeTarget targets[512];
    for (int i = 0; i < n; ++i)
        targets[i] = {first + i, levels[i]};
    return Fade(targets, n, durationMs);
}

bool DmxStream::Fade(const FadeTarget* targets, int n, int64_t durationMs)
{
    return impl_ && impl_->ctx().universe.Fade(targets, n, durationMs);
}

bool DmxStream::FadesRunning() const { return impl_ && impl_->ctx().universe.Fading(); }

// Without an impl_ no fade can be running, so the wait is over at once and the answer is true.
bool DmxStream::WaitFades(int timeoutMs) const
{
    return !impl_ || impl_->ctx().universe.WaitFades(timeoutMs);
}

void DmxStream::GetOutput(uint8_t out[512]) const
{
    if (impl_)
        impl_->ctx().universe.Get(out);
    else
        memset(out, 0, 512);
}

bool DmxStream::WaitInput(uint64_t afterSequence, int timeoutMs, DmxInputFrame* out) const
{
    return impl_ && impl_->ctx().input.Wait(afterSequence, timeoutMs, out);
}

// Telling the slot which thread calls lets a callback replace itself; it would otherwise wait for
// its own call to end.
void DmxStream::SetInputCallback(std::function<void(const DmxInputFrame&)> cb)
{
    if (impl_)
        impl_->ctx().input.SetInputCallback(std::move(cb), impl_->ctx().OnStreamThread());
}

void DmxStream::SetMessageCallback(std::function<void(const WidgetMessage&)> cb)
{
    if (impl_)
        impl_->ctx().input.SetMessageCallback(std::move(cb), impl_->ctx().OnStreamThread());
}

// An empty callback is not added to the list, and the caller gets a default subscription.
MessageSubscription DmxStream::SubscribeMessages(std::function<void(const WidgetMessage&)> cb)
{
    if (!impl_ || !cb)
        return MessageSubscription();
    const std::shared_ptr<MessageSubscribers>& list = impl_->ctx().input.Subscribers();
    return MessageSubscription(list, list->Add(std::move(cb)));
}

void DmxStream::SetStateCallback(std::function<void(StreamState)> cb)
{
    if (impl_)
        impl_->ctx().stateSlot.Set(std::move(cb), impl_->ctx().OnStreamThread());
}

// Refused unless the stream currently takes messages, so the limit is the PRO's. The rate is
// stored before the wake, so that the woken thread finds the new value.
bool DmxStream::SetRate(int rate)
{
    if (!impl_ || !impl_->ctx().takesMessages.load() || rate < kStreamRateMin || rate > kProRateMax)
        return false;
    impl_->ctx().proRate.store(rate);
    impl_->ctx().waker.Wake();
    return true;
}

// True means queued, not written; WaitMessagesWritten tells when the queue has gone out. The push
// comes before the wake, or the thread could wake to an empty outbox and miss the message until
// later.
bool DmxStream::SendMessage(int label, const uint8_t* payload, int length)
{
    if (!impl_ || !impl_->ctx().takesMessages.load())
        return false;
    if (!impl_->ctx().outbox.Push(label, payload, length))
        return false;
    impl_->ctx().waker.Wake();
    return true;
}

// Waits for the messages queued up to this call, not for later ones. If 7 were pushed and 5 are
// done at the call, it returns true once done reaches 7, even if an eighth is pending. It polls
// the counters, and gives false when the stream leaves Running, a message is dropped or time runs
// out.
bool DmxStream::WaitMessagesWritten(int timeoutMs) const
{
    if (!impl_)
        return false;
    const StreamContext& ctx = impl_->ctx();
    const ProOutbox::Tally asked = ctx.outbox.Count();
    // A negative timeout counts as 0. Widening before the multiplication matters: 3000 ms is
    // 3000000000 ns, too much for a 32-bit int.
    const int64_t end = monotonic::NowNs() + int64_t(std::max(timeoutMs, 0)) * 1000000;
    for (;;) {
        if (ctx.state.load() != StreamState::Running)
            return false;
        // In order: once one pending at the call is dropped, the answer is no.
        const ProOutbox::Tally tally = ctx.outbox.Count();
        if (tally.dropped != asked.dropped)
            return false;
        // Tested before the deadline, so a timeout of 0 still gives true when all is already
        // written.
        if (tally.done >= asked.pushed)
            return true;
        const int64_t now = monotonic::NowNs();
        if (now >= end)
            return false;
        // A message takes the thread a write: look again each 0.5 ms.
        monotonic::SleepUntilNs(std::min(end, now + 500000));
    }
}

StreamState DmxStream::State() const { return impl_ ? impl_->ctx().state.load() : StreamState::Stopped; }

DmxStreamStats DmxStream::Stats() const { return impl_ ? impl_->ctx().Stats() : DmxStreamStats(); }

WidgetInfo DmxStream::Info() const { return impl_ ? impl_->ctx().Info() : WidgetInfo(); }

}  // namespace enttec
