#include "dmx_stream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>

#include "callback_slot.h"
#include "discovery.h"
#include "monotonic_clock.h"
#include "pro_outbox.h"
#include "stream_waker.h"
#include "widget_parser.h"

namespace enttec {

static_assert(DmxStream::kMaxMessagePayload == ProOutbox::kMaxPayload &&
                  DmxStream::kOutboxMessages == ProOutbox::kMessages,
              "the outbox is the header's");

namespace {

const int64_t SLOT_NS = kOpenSlotNs;
// A write of one frame or message that cannot finish in this time means the
// node has stopped taking bytes; it is also what bounds Stop in that state.
const uint64_t WRITE_LIMIT_MS = 40;
// The driver may hold bytes past the computed time (a slower wire than
// modelled); waiting longer than this for it means the node is stuck.
const int64_t DRAIN_LIMIT_NS = 100 * 1000000LL;
// What Stop gives a last change to go out, and the driver to send it.
const uint64_t LAST_LIMIT_MS = 15;
const int64_t RECONNECT_NS = 250 * 1000000LL;
// Longest a PRO wait lasts with nothing to do (a change or a queued message
// wakes it at once): the parser's clock must tick to give up a cut message.
const int64_t PRO_POLL_NS = 50 * 1000000LL;
const int64_t PRO_REFRESH_NS = 1000 * 1000000LL;
// Detection slice while reconnecting, so Stop is never held up by a whole
// detection limit.
const int RECONNECT_PROBE_MS = 50;
// Sleeps end this early and the rest is spun on the clock: a wake-up from
// clock_nanosleep is often tens of microseconds late.
const int64_t SPIN_NS = 100000;
const int64_t LATE_NS = 1000000;
const int FIFO_PRIORITY = 50;

using monotonic::NowNs;
using monotonic::SleepUntilNs;

// Returns at or after `ns`, as close to it as the machine allows.
void preciseUntil(int64_t ns)
{
    if (ns - NowNs() > SPIN_NS)
        SleepUntilNs(ns - SPIN_NS);
    while (NowNs() < ns) {
    }
}

// Every signal a process sends (kill, timers, terminal signals); the ones a
// fault raises in the faulting thread stay open.
sigset_t asynchronousSignals()
{
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
        sigdelset(&set, sig);
    return set;
}

}  // namespace

StreamOptionsCheck CheckStreamOptionFields(_EnttecInterfaces kind, const DmxStreamOptions& o)
{
    const bool open = kind == OPEN_DMX_USB;
    const DmxStreamOptions defaults;
    struct Rule {
        bool bad;
        const char* field;
    };
    const Rule rules[] = {
        {kind != OPEN_DMX_USB && kind != DMX_USB_PRO, "kind"},
        {o.rate < kStreamRateMin || o.rate > (open ? kOpenRateMax : kProRateMax), "rate"},
        {o.breakUs < kBreakUsMin || o.breakUs > kBreakUsMax ||
             (!open && o.breakUs != defaults.breakUs),
         "breakUs"},
        {o.mabUs < kMabUsMin || o.mabUs > kMabUsMax || (!open && o.mabUs != defaults.mabUs),
         "mabUs"},
        {o.slots < kSlotsMin || o.slots > kSlotsMax, "slots"},
        {o.detectMs < kDetectMsMin || o.detectMs > kDetectMsMax, "detectMs"},
        {open && !o.output, "output"},
        {o.startLost && !o.reconnect, "startLost"},
    };
    for (const Rule& r : rules)
        if (r.bad)
            return {StreamResult::BadOptions, r.field};
    if (open && OpenFrameNs(o.breakUs, o.mabUs, o.slots) > 1000000000LL / o.rate)
        return {StreamResult::RateTooHigh, "rate"};
    return {};
}

StreamResult CheckStreamOptions(_EnttecInterfaces kind, const DmxStreamOptions& o)
{
    return CheckStreamOptionFields(kind, o).result;
}

const char* StreamResultText(StreamResult r)
{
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
    }
    return "unknown";
}

struct DmxStream::Impl {
    // Set by the stream's thread for itself: tells a callback's own calls
    // apart from another thread's.
    static thread_local const Impl* current;

    // Fixed for one Open.
    _EnttecInterfaces kind = OPEN_DMX_USB;
    DmxStreamOptions opt;
    std::string reopenPath;

    // Output universe: start code and 512 slots, and a count of changes.
    mutable std::mutex outMu;
    uint8_t universe[513] = {};
    uint64_t version = 0;
    bool wakeOnChange = false;

    // Stop, level changes and queued messages wake the thread.
    StreamWaker waker;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::atomic<StreamState> state{StreamState::Stopped};
    ProOutbox outbox;
    std::atomic<bool> takesMessages{false};

    mutable std::mutex statsMu;
    DmxStreamStats stats;
    mutable std::mutex infoMu;
    WidgetInfo info;

    mutable std::mutex inMu;
    mutable monotonic::CondVar inCv;
    DmxInputFrame published;
    bool inputOpen = false;   // false once Stop began: waiters give up

    CallbackSlot<DmxInputFrame> inputSlot;
    CallbackSlot<WidgetMessage> messageSlot;
    CallbackSlot<StreamState> stateSlot;

    // Stream thread only (and Open before the thread starts).
    CRS232 port;
    bool portOpen = false;
    int lowLatencyFound = -1;
    WidgetParser parser{ParseMode::Framed};
    DmxStreamStats own;
    DmxInputFrame local;
    uint64_t sentVersion = 0;
    int64_t wireFreeNs = 0;
    // After an open on the thread, until the first frame goes out whole.
    enum class Probation { None, FirstOpen, Reopened } probation = Probation::None;
    uint8_t frame[513] = {};
    uint8_t message[ProOutbox::kMaxEncoded] = {};
    uint8_t rx[4096] = {};

    StreamResult openNode(const std::string& node, int detectMs, bool sliced);
    StreamResult detect(int detectMs, bool sliced);
    void closeNode();
    bool sendMode();
    void run();
    void runOpen();
    void runPro();
    bool writeOutbox();
    void markLost();
    void frameOut();
    void sendLast();
    void reopen(bool first);
    void setState(StreamState s);
    // Waits until `ns` on CLOCK_MONOTONIC or Stop; true when stopping.
    bool waitOrStop(int64_t ns);
    bool stopRequested() const { return stopping.load(); }
    void publishStats();
    void takeMessage(const WidgetMessage& m);
    void publishInput(const WidgetMessage& m);
    uint64_t snapshot();
};

thread_local const DmxStream::Impl* DmxStream::Impl::current = nullptr;

bool DmxStream::Impl::waitOrStop(int64_t ns)
{
    while (!stopRequested()) {
        if (NowNs() >= ns)
            return false;
        waker.WaitUntil(ns);
    }
    return true;
}

void DmxStream::Impl::setState(StreamState s)
{
    state.store(s);
    stateSlot.Call(s);
}

uint64_t DmxStream::Impl::snapshot()
{
    std::lock_guard<std::mutex> lock(outMu);
    memcpy(frame, universe, sizeof frame);
    return version;
}

void DmxStream::Impl::publishStats()
{
    own.resyncs = parser.Resyncs();
    std::lock_guard<std::mutex> lock(statsMu);
    stats = own;
}

StreamResult DmxStream::Impl::openNode(const std::string& node, int detectMs, bool sliced)
{
    // No controlling terminal: a process without one (a service) would take
    // the node as its own and die of SIGHUP when it is unplugged.
    if (port.OpenSerial(node, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return StreamResult::NoSuchNode;
        if (err == EACCES || err == EPERM || err == EROFS)
            return StreamResult::PermissionDenied;
        if (err == EBUSY)
            return StreamResult::Busy;
        return StreamResult::OpenFailed;
    }
    portOpen = true;
    if (port.IsRegularFile() != 0) {
        closeNode();
        return StreamResult::NotATerminal;
    }
    if ((kind == OPEN_DMX_USB ? SetUpOpenLine(port) : SetUpProLine(port)) != 0) {
        closeNode();
        return StreamResult::NotATerminal;
    }
    // The line set-up leaves the descriptor blocking; every write of the
    // stream must be bounded.
    if (port.SetNonBlocking(true) != 0) {
        closeNode();
        return StreamResult::OpenFailed;
    }
    wireFreeNs = 0;
    if (kind == OPEN_DMX_USB)
        return StreamResult::Ok;
    return detect(detectMs, sliced);
}

StreamResult DmxStream::Impl::detect(int detectMs, bool sliced)
{
    lowLatencyFound = port.GetLowLatency();
    own.lowLatency = lowLatencyFound == 1 || port.SetLowLatency(true) == 0;
    parser.Reset();
    WidgetInfo found;
    ProbeResult r = ProbeResult::NoAnswer;
    const int64_t end = NowNs() + int64_t(detectMs) * 1000000;
    do {
        const int left = int((end - NowNs()) / 1000000);
        if (left <= 0)
            break;
        r = ProbeWidget(port, sliced ? std::min(left, RECONNECT_PROBE_MS) : left, &found, &parser);
    } while (sliced && r == ProbeResult::NoAnswer && !stopRequested());
    if (r != ProbeResult::Detected || (opt.input != InputMode::Off && !sendMode())) {
        closeNode();
        return StreamResult::NoAnswer;
    }
    {
        std::lock_guard<std::mutex> lock(infoMu);
        info = found;
    }
    // The detection sent an all-zero frame: the current universe follows at once.
    sentVersion = ~uint64_t(0);
    return StreamResult::Ok;
}

bool DmxStream::Impl::sendMode()
{
    const uint8_t mode = opt.input == InputMode::ChangesOnly ? 1 : 0;
    const size_t size = EncodeWidgetMessage(PKT_DMXIN_MODE, &mode, 1, message, sizeof message);
    return port.SendBlock(reinterpret_cast<const char*>(message), size, WRITE_LIMIT_MS) ==
           int64_t(size);
}

void DmxStream::Impl::closeNode()
{
    if (!portOpen)
        return;
    if (kind == OPEN_DMX_USB && wireFreeNs > NowNs())
        SleepUntilNs(wireFreeNs);
    if (kind == DMX_USB_PRO && lowLatencyFound == 0)
        port.SetLowLatency(false);
    // Whatever the driver still holds is dropped: closing a node with output
    // queued waits for it to drain, without bound on a stalled device.
    port.flushOutput();
    port.CloseSerial();
    portOpen = false;
    lowLatencyFound = -1;
}

void DmxStream::Impl::sendLast()
{
    // A widget keeps sending the last universe it got: a change made just
    // before Stop (a blackout, say) must reach it.
    uint64_t current;
    {
        std::lock_guard<std::mutex> lock(outMu);
        current = version;
    }
    if (opt.output && current != sentVersion) {
        sentVersion = snapshot();
        const size_t size =
            EncodeWidgetMessage(PKT_DMXOUT, frame, opt.slots + 1, message, sizeof message);
        if (port.SendBlock(reinterpret_cast<const char*>(message), size, LAST_LIMIT_MS) ==
            int64_t(size)) {
            ++own.framesSent;
        }
    }
    // closeNode drops what the driver still holds: give it a moment to go.
    const int64_t end = NowNs() + int64_t(LAST_LIMIT_MS) * 1000000;
    while (port.OutputPending() > 0 && NowNs() < end)
        SleepUntilNs(NowNs() + 1000000);
}

void DmxStream::Impl::markLost()
{
    closeNode();
    if (probation != Probation::None) {
        // Opened, but not one frame went out whole: a failed attempt.
        probation = Probation::None;
        ++own.reopenFailures;
    } else {
        ++own.lostCount;
        setState(StreamState::Lost);
    }
    publishStats();
}

void DmxStream::Impl::frameOut()
{
    if (probation == Probation::None)
        return;
    if (probation == Probation::Reopened)
        ++own.reconnects;
    probation = Probation::None;
    publishStats();
    setState(StreamState::Running);
}

void DmxStream::Impl::reopen(bool first)
{
    if (openNode(reopenPath, opt.detectMs, true) != StreamResult::Ok) {
        ++own.reopenFailures;
        publishStats();
        return;
    }
    // Running, and counted, once a frame has gone out whole.
    probation = first ? Probation::FirstOpen : Probation::Reopened;
}

void DmxStream::Impl::run()
{
    current = this;
    // The stream's own thread only: a timer slack of 1 ns lets its sleeps
    // end when asked instead of up to 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    if (opt.realtime) {
        sched_param sp{};
        sp.sched_priority = FIFO_PRIORITY;
        own.realtimeRefused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0;
    }
    int policy = SCHED_OTHER;
    sched_param sp{};
    if (pthread_getschedparam(pthread_self(), &policy, &sp) == 0)
        own.policy = policy;
    publishStats();
    stateSlot.Call(state.load());

    bool first = opt.startLost;
    while (!stopRequested()) {
        if (portOpen) {
            if (kind == OPEN_DMX_USB)
                runOpen();
            else
                runPro();
            continue;
        }
        if (!opt.reconnect) {
            waitOrStop(INT64_MAX / 2);
            break;
        }
        if (!first && waitOrStop(NowNs() + RECONNECT_NS))
            break;
        reopen(first);
        first = false;
    }
    if (portOpen && kind == DMX_USB_PRO)
        sendLast();
    closeNode();
    publishStats();
    setState(StreamState::Stopped);
}

void DmxStream::Impl::runOpen()
{
    const int64_t period = 1000000000LL / opt.rate;
    const int64_t breakNs = int64_t(opt.breakUs) * 1000;
    const int64_t mabNs = int64_t(opt.mabUs) * 1000;
    const size_t size = size_t(opt.slots) + 1;
    int64_t deadline = NowNs();
    while (!stopRequested()) {
        // Never a break while the last frame's slots can still be on the
        // wire: first the time they take, then what the driver says it still
        // holds (bounded: a node that stopped taking bytes is lost), then
        // tcdrain for what the chip itself holds, which only a driver that
        // asks the chip can know. tcdrain has no limit, so it only runs once
        // the driver's own queue is empty, and in the gap before the deadline.
        const bool wrote = wireFreeNs != 0;
        if (wireFreeNs - NowNs() > 2000000 && waitOrStop(wireFreeNs - 1000000))
            return;
        preciseUntil(wireFreeNs);
        const int64_t drainEnd = NowNs() + DRAIN_LIMIT_NS;
        for (int pending = port.OutputPending(); pending > 0; pending = port.OutputPending()) {
            if (NowNs() > drainEnd) {
                markLost();
                return;
            }
            preciseUntil(NowNs() + pending * SLOT_NS);
        }
        if (wrote)
            port.WaitForTxEmpty();
        const int64_t start = std::max(deadline, NowNs());
        if (start - NowNs() > 2 * SPIN_NS + 1000000 && waitOrStop(start - 1000000))
            return;
        preciseUntil(start);

        snapshot();
        if (port.SetSerialBreak(1) != 0) {
            markLost();
            return;
        }
        const int64_t breakStart = NowNs();
        preciseUntil(breakStart + breakNs);
        if (port.SetSerialBreak(0) != 0) {
            markLost();
            return;
        }
        const int64_t markStart = NowNs();
        preciseUntil(markStart + mabNs);
        const int64_t writeStart = NowNs();
        const int64_t put = port.SendBlock(reinterpret_cast<const char*>(frame), size, WRITE_LIMIT_MS);
        const int64_t written = NowNs();
        if (put != int64_t(size)) {
            // The node is gone or stopped taking bytes: nothing to wait for.
            wireFreeNs = 0;
            markLost();
            return;
        }
        // The first byte left no later than the write returned.
        wireFreeNs = written + int64_t(size) * SLOT_NS;

        const int64_t late = breakStart - deadline;
        ++own.framesSent;
        frameOut();
        if (late > LATE_NS)
            ++own.lateFrames;
        own.worstLateNs = std::max(own.worstLateNs, late);
        own.lastBreakNs = markStart - breakStart;
        own.lastMabNs = writeStart - markStart;
        publishStats();

        deadline += period;
        // Far behind (the thread was held off): start again from now rather
        // than send a burst of frames.
        if (deadline < written - period)
            deadline = written;
    }
}

bool DmxStream::Impl::writeOutbox()
{
    for (size_t size = outbox.Pop(message); size > 0; size = outbox.Pop(message)) {
        if (port.SendBlock(reinterpret_cast<const char*>(message), size, WRITE_LIMIT_MS) !=
            int64_t(size))
            return false;
    }
    return true;
}

void DmxStream::Impl::runPro()
{
    const int64_t gap = 1000000000LL / opt.rate;
    const size_t payload = size_t(opt.slots) + 1;
    int64_t lastSend = NowNs() - PRO_REFRESH_NS;
    auto sink = [this](const WidgetMessage& m) { takeMessage(m); };
    if (!opt.output)
        frameOut();   // listening only: the detection was the proof
    while (!stopRequested()) {
        if (!writeOutbox()) {
            markLost();
            return;
        }
        const int64_t now = NowNs();
        int64_t until = now + PRO_POLL_NS;
        if (opt.output) {
            uint64_t current;
            {
                std::lock_guard<std::mutex> lock(outMu);
                current = version;
            }
            const bool changed = current != sentVersion;
            if ((changed && now - lastSend >= gap) || now - lastSend >= PRO_REFRESH_NS) {
                sentVersion = snapshot();
                const size_t size =
                    EncodeWidgetMessage(PKT_DMXOUT, frame, int(payload), message, sizeof message);
                if (port.SendBlock(reinterpret_cast<const char*>(message), size, WRITE_LIMIT_MS) !=
                    int64_t(size)) {
                    markLost();
                    return;
                }
                lastSend = now;
                ++own.framesSent;
                frameOut();
                publishStats();
                continue;
            }
            if (changed)
                until = std::min(until, lastSend + gap);
            until = std::min(until, lastSend + PRO_REFRESH_NS);
        }
        if (!waker.WaitUntil(until, port.GetPortDescriptor()).readable) {
            parser.Tick(NowNs() / 1000000);
            continue;
        }
        const int64_t got = port.RecvAvailable(reinterpret_cast<char*>(rx), sizeof rx, 0);
        if (got == RX_TIMEOUT) {
            parser.Tick(NowNs() / 1000000);
            continue;
        }
        if (got <= 0) {
            markLost();
            return;
        }
        parser.Tick(NowNs() / 1000000);
        parser.Feed(rx, size_t(got), sink);
        publishStats();
    }
}

void DmxStream::Impl::takeMessage(const WidgetMessage& m)
{
    messageSlot.Call(m);
    const bool dmx = m.label == PKT_DMXIN && (m.payloadLength < 2 || m.payload[1] == 0);
    if (dmx || m.label == PKT_DMXIN_UPDATE)
        publishInput(m);
}

void DmxStream::Impl::publishInput(const WidgetMessage& m)
{
    if (m.label == PKT_DMXIN && m.status >= 0)
        local.status = m.status;
    local.length = m.length;
    local.sequence += 1;
    const uint8_t* in = parser.Universe();
    local.startCode = in[0];
    memcpy(local.slots, in + 1, sizeof local.slots);
    ++own.inputFrames;
    {
        std::lock_guard<std::mutex> lock(inMu);
        published = local;
    }
    inCv.NotifyAll();
    inputSlot.Call(local);
}

DmxStream::DmxStream() : impl_(new Impl) {}

DmxStream::~DmxStream()
{
    Stop();
}

DmxStream::DmxStream(DmxStream&& other) noexcept : impl_(std::move(other.impl_)) {}

// Stops the stream this object runs before taking over the other's. Without the self test,
// assigning a stream to itself would stop it.
DmxStream& DmxStream::operator=(DmxStream&& other) noexcept
{
    if (this != &other) {
        Stop();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

StreamResult DmxStream::Open(const std::string& path, _EnttecInterfaces kind,
                             const DmxStreamOptions& opt)
{
    if (!impl_)
        impl_.reset(new (std::nothrow) Impl);
    if (!impl_)
        return StreamResult::OpenFailed;
    Impl& s = *impl_;
    if (s.thread.joinable()) {
        // Stopped from a callback: the thread has ended, or is ending.
        if (s.state.load() != StreamState::Stopped)
            return StreamResult::AlreadyOpen;
        s.thread.join();
    }
    const StreamResult checked = CheckStreamOptions(kind, opt);
    if (checked != StreamResult::Ok)
        return checked;
    s.kind = kind;
    s.opt = opt;
    // A kernel name may change when the interface is plugged in again; its
    // stable link does not.
    s.reopenPath = FindByIdLink(path, opt.devRoot);
    if (s.reopenPath.empty())
        s.reopenPath = path;
    s.stopping.store(false);
    s.own = DmxStreamStats();
    s.local = DmxInputFrame();
    {
        std::lock_guard<std::mutex> lock(s.inMu);
        s.published = DmxInputFrame();
        s.inputOpen = true;
    }
    {
        std::lock_guard<std::mutex> lock(s.infoMu);
        s.info = WidgetInfo();
    }
    {
        std::lock_guard<std::mutex> lock(s.outMu);
        s.wakeOnChange = kind == DMX_USB_PRO;
    }
    s.outbox.Clear();
    s.parser = WidgetParser(ParseMode::Framed);
    s.sentVersion = 0;
    s.probation = Impl::Probation::None;
    StreamResult opened = opt.startLost ? StreamResult::Ok : s.openNode(path, opt.detectMs, false);
    if (opened == StreamResult::Ok) {
        s.publishStats();
        s.state.store(opt.startLost ? StreamState::Lost : StreamState::Running);
        s.takesMessages.store(kind == DMX_USB_PRO);
        // The thread inherits the mask: a caller's signal never lands on it.
        const sigset_t blocked = asynchronousSignals();
        sigset_t previous;
        pthread_sigmask(SIG_BLOCK, &blocked, &previous);
        try {
            s.thread = std::thread([&s] { s.run(); });
        } catch (const std::system_error&) {
            s.takesMessages.store(false);
            s.closeNode();
            s.state.store(StreamState::Stopped);
            opened = StreamResult::OpenFailed;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    if (opened != StreamResult::Ok) {
        std::lock_guard<std::mutex> lock(s.inMu);
        s.inputOpen = false;
    }
    return opened;
}

void DmxStream::Stop()
{
    if (!impl_)
        return;
    Impl& s = *impl_;
    s.takesMessages.store(false);
    {
        std::lock_guard<std::mutex> lock(s.inMu);
        s.inputOpen = false;
    }
    s.inCv.NotifyAll();
    // From the callback: the thread ends after it and a later Stop joins it.
    // (Open may still be storing the thread's handle meanwhile.)
    const bool self = Impl::current == &s;
    if (!self && !s.thread.joinable())
        return;
    s.stopping.store(true);
    s.waker.Wake();
    if (self)
        return;
    s.thread.join();
    s.state.store(StreamState::Stopped);
}

bool DmxStream::SetSlot(int slot, uint8_t level)
{
    return SetSlots(slot, &level, 1);
}

bool DmxStream::SetSlots(int first, const uint8_t* levels, int n)
{
    if (!impl_ || !levels || n < 1 || first < 1 || first > 512 || n > 513 - first)
        return false;
    Impl& s = *impl_;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(s.outMu);
        if (memcmp(s.universe + first, levels, size_t(n)) != 0) {
            memcpy(s.universe + first, levels, size_t(n));
            ++s.version;
            wake = s.wakeOnChange;
        }
    }
    if (wake)
        s.waker.Wake();
    return true;
}

void DmxStream::Blackout()
{
    static const uint8_t zeros[512] = {};
    SetSlots(1, zeros, 512);
}

void DmxStream::GetOutput(uint8_t out[512]) const
{
    if (!impl_) {
        memset(out, 0, 512);
        return;
    }
    std::lock_guard<std::mutex> lock(impl_->outMu);
    memcpy(out, impl_->universe + 1, 512);
}

bool DmxStream::WaitInput(uint64_t afterSequence, int timeoutMs, DmxInputFrame* out) const
{
    if (!impl_)
        return false;
    Impl& s = *impl_;
    std::unique_lock<std::mutex> lock(s.inMu);
    s.inCv.WaitUntil(lock, NowNs() + int64_t(std::max(timeoutMs, 0)) * 1000000, [&] {
        return s.published.sequence > afterSequence || !s.inputOpen;
    });
    if (s.published.sequence <= afterSequence)
        return false;
    if (out)
        *out = s.published;
    return true;
}

void DmxStream::SetInputCallback(std::function<void(const DmxInputFrame&)> cb)
{
    if (impl_)
        impl_->inputSlot.Set(std::move(cb), Impl::current == impl_.get());
}

void DmxStream::SetMessageCallback(std::function<void(const WidgetMessage&)> cb)
{
    if (impl_)
        impl_->messageSlot.Set(std::move(cb), Impl::current == impl_.get());
}

void DmxStream::SetStateCallback(std::function<void(StreamState)> cb)
{
    if (impl_)
        impl_->stateSlot.Set(std::move(cb), Impl::current == impl_.get());
}

bool DmxStream::SendMessage(int label, const uint8_t* payload, int length)
{
    if (!impl_ || !impl_->takesMessages.load())
        return false;
    if (!impl_->outbox.Push(label, payload, length))
        return false;
    impl_->waker.Wake();
    return true;
}

StreamState DmxStream::State() const
{
    return impl_ ? impl_->state.load() : StreamState::Stopped;
}

DmxStreamStats DmxStream::Stats() const
{
    if (!impl_)
        return DmxStreamStats();
    std::lock_guard<std::mutex> lock(impl_->statsMu);
    return impl_->stats;
}

WidgetInfo DmxStream::Info() const
{
    if (!impl_)
        return WidgetInfo();
    std::lock_guard<std::mutex> lock(impl_->infoMu);
    return impl_->info;
}

}  // namespace enttec
