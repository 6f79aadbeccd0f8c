#include "stream_supervisor.h"

#include <cerrno>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include "masked_thread.h"
#include "monotonic_clock.h"
#include <enttec/discovery.h>

namespace enttec {

namespace {

const int64_t kReconnectNs = 250 * 1000000LL;
const int kFifoPriority = 50;

// The stream's own thread: a timer slack of 1 ns lets its sleeps end when
// asked instead of up to 50 us later; SCHED_FIFO when asked.
void setUpThread(StreamContext& ctx)
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    if (ctx.opt.realtime) {
        sched_param sp{};
        sp.sched_priority = kFifoPriority;
        ctx.own.realtimeRefused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0;
    }
    int policy = SCHED_OTHER;
    sched_param sp{};
    if (pthread_getschedparam(pthread_self(), &policy, &sp) == 0)
        ctx.own.policy = policy;
}

}  // namespace

StreamResult StreamSupervisor::OpenNode(const std::string& node, bool sliced, int* err)
{
    // No controlling terminal: a process without one (a service) would take
    // the node as its own and die of SIGHUP when it is unplugged.
    *err = 0;
    if (ctx_.port.OpenSerial(node, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) != 0) {
        *err = errno;
        return StreamResultOfErrno(*err);
    }
    portOpen_ = true;
    if (ctx_.port.IsRegularFile() != 0) {
        CloseNode();
        return StreamResult::NotATerminal;
    }
    const int detectMs = ctx_.opt.detectMs;
    const StreamResult r = std::visit([&](auto& d) { return d.SetUp(detectMs, sliced); }, *driver_);
    if (r != StreamResult::Ok) {
        // What the failed set-up call left; a detection has none.
        *err = r == StreamResult::NoAnswer ? 0 : errno;
        CloseNode();
    }
    return r;
}

void StreamSupervisor::CloseNode()
{
    if (!portOpen_)
        return;
    std::visit([](auto& d) { d.BeforeClose(); }, *driver_);
    // Whatever the driver still holds is dropped: closing a node with output
    // queued waits for it to drain, without bound on a stalled device.
    ctx_.port.flushOutput();
    ctx_.port.CloseSerial();
    portOpen_ = false;
}

void StreamSupervisor::MarkLost()
{
    CloseNode();
    if (ctx_.probation != StreamContext::Probation::None) {
        // Opened, but not one frame went out whole: a failed attempt.
        ctx_.probation = StreamContext::Probation::None;
        ++ctx_.own.reopenFailures;
    } else {
        ++ctx_.own.lostCount;
        ctx_.SetState(StreamState::Lost);
    }
    ctx_.PublishStats();
}

void StreamSupervisor::Reopen(bool first)
{
    int err = 0;
    if (OpenNode(reopenPath_, true, &err) != StreamResult::Ok) {
        ++ctx_.own.reopenFailures;
        ctx_.PublishStats();
        return;
    }
    // Running, and counted, once a frame has gone out whole.
    ctx_.probation = first ? StreamContext::Probation::FirstOpen : StreamContext::Probation::Reopened;
}

void StreamSupervisor::Run()
{
    StreamContext::current = &ctx_;
    setUpThread(ctx_);
    ctx_.PublishStats();
    {
        const std::lock_guard<std::mutex> lock(setUpMu_);
        setUp_ = true;
    }
    setUpCv_.notify_all();
    ctx_.stateSlot.Call(ctx_.state.load());
    bool first = ctx_.opt.startLost;
    while (!ctx_.Stopping()) {
        if (portOpen_) {
            if (std::visit([](auto& d) { return d.Run(); }, *driver_) == LineEnd::Lost)
                MarkLost();
            continue;
        }
        if (!ctx_.opt.reconnect) {
            ctx_.WaitOrStop(INT64_MAX / 2);
            break;
        }
        if (!first && ctx_.WaitOrStop(monotonic::NowNs() + kReconnectNs))
            break;
        // No frames while lost, but the fades' time runs on.
        ctx_.universe.StepFades(monotonic::NowNs());
        Reopen(first);
        first = false;
    }
    ctx_.universe.CloseFades();
    // The last change goes out unless the node is lost (or still on trial).
    if (portOpen_ && ctx_.state.load() == StreamState::Running)
        std::visit([](auto& d) { d.Last(); }, *driver_);
    CloseNode();
    ctx_.PublishStats();
    ctx_.SetState(StreamState::Stopped);
}

void StreamSupervisor::Reset(const DmxStreamOptions& opt)
{
    ctx_.opt = opt;
    ctx_.proRate.store(opt.rate);
    ctx_.stopping.store(false);
    ctx_.own = DmxStreamStats();
    ctx_.probation = StreamContext::Probation::None;
    ctx_.input.Open();
    ctx_.SetInfo(WidgetInfo());
    ctx_.outbox.Clear();
}

int StreamSupervisor::StartThread()
{
    {
        const std::lock_guard<std::mutex> lock(setUpMu_);
        setUp_ = false;
    }
    const int err = StartMaskedThread(&thread_, [this] { Run(); });
    if (err == 0) {
        std::unique_lock<std::mutex> lock(setUpMu_);
        setUpCv_.wait(lock, [this] { return setUp_; });
    }
    return err;
}

StreamOpenResult StreamSupervisor::Open(const std::string& path, _EnttecInterfaces kind,
                                        const DmxStreamOptions& opt)
{
    lastOpen_ = StreamOpenResult();
    if (thread_.joinable()) {
        // Stopped from a callback: the thread has ended, or is ending.
        if (ctx_.state.load() != StreamState::Stopped) {
            lastOpen_.result = StreamResult::AlreadyOpen;
            return lastOpen_;
        }
        thread_.join();
    }
    const StreamOptionsCheck checked = CheckStreamOptionFields(kind, opt);
    if (checked.result != StreamResult::Ok) {
        lastOpen_ = {checked.result, 0, checked.field, checked.min, checked.max};
        return lastOpen_;
    }
    int err = 0;
    lastOpen_.result = Start(path, kind, opt, &err);
    lastOpen_.err = err;
    return lastOpen_;
}

StreamResult StreamSupervisor::Start(const std::string& path, _EnttecInterfaces kind,
                                     const DmxStreamOptions& opt, int* err)
{
    // Without its waker the thread could not be woken, and Stop would wait
    // for it without end: nothing starts.
    if ((*err = ctx_.waker.Open()) != 0)
        return StreamResult::NoResources;
    Reset(opt);
    // The one choice of line driver by interface kind.
    if (kind == OPEN_DMX_USB)
        driver_.emplace(std::in_place_type<OpenLineDriver>, ctx_);
    else
        driver_.emplace(std::in_place_type<ProLineDriver>, ctx_);
    // A kernel name may change when the interface is plugged in again; its
    // stable link (dmx/ name or by-id) does not.
    reopenPath_ = FindStableLink(path, opt.devRoot);
    if (reopenPath_.empty())
        reopenPath_ = path;
    const StreamResult opened = opt.startLost ? StreamResult::Ok : OpenNode(path, false, err);
    if (opened != StreamResult::Ok) {
        ctx_.input.Close();
        return opened;
    }
    ctx_.PublishStats();
    ctx_.state.store(opt.startLost ? StreamState::Lost : StreamState::Running);
    ctx_.takesMessages.store(std::visit([](auto& d) { return d.kTakesMessages; }, *driver_));
    ctx_.universe.OpenFades();
    if ((*err = StartThread()) != 0) {
        ctx_.universe.CloseFades();
        ctx_.takesMessages.store(false);
        CloseNode();
        ctx_.state.store(StreamState::Stopped);
        ctx_.input.Close();
        return StreamResult::NoResources;
    }
    return StreamResult::Ok;
}

void StreamSupervisor::Stop()
{
    ctx_.takesMessages.store(false);
    ctx_.input.Close();
    // From a callback: the thread ends after it and a later Stop joins it.
    // (Open may still be storing the thread's handle meanwhile.)
    const bool self = ctx_.OnStreamThread();
    if (!self && !thread_.joinable())
        return;
    ctx_.stopping.store(true);
    ctx_.waker.Wake();
    if (self)
        return;
    thread_.join();
    ctx_.universe.CloseFades();
    ctx_.state.store(StreamState::Stopped);
}

}  // namespace enttec
