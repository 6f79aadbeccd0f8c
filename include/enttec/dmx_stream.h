// DmxStream: keeps one Enttec interface on one node lit, on a thread of its
// own. The output universe is refreshed continuously (OPEN DMX USB: the
// stream makes break, mark-after-break and slots itself on absolute
// deadlines, and a frame more than 1 ms late starts them again from its own
// break rather than catch up; DMX USB PRO: label 6 as soon as the universe
// changed, at `rate` a second on average (see kProBurstMessages), and at
// least once a second), levels can be changed and faded from any thread
// (a fade's levels computed on the stream's thread for each frame), DMX USB
// PRO input is read in the background, and a node that hangs up or vanishes
// is reopened until it comes back. The stream holds its node alone (an
// exclusive lock taken at every open, reopens included): a node another
// program holds is Busy.
//
// Threads: Open and Stop belong to one owner (never call them concurrently);
// every other operation may be called from any thread at any time. The
// stream's thread blocks every asynchronous signal, so a caller's handlers
// run on the caller's threads only and never cut the stream's waits.
#ifndef ENTTECDMXUSB_DMX_STREAM_H
#define ENTTECDMXUSB_DMX_STREAM_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <enttec/widget_probe.h>
#include <enttecdmxusb/enttecdmxusb.h>

namespace enttec {

enum class StreamState { Stopped, Running, Lost };

enum class StreamResult {
    Ok,
    BadOptions,  // an option out of its range, or a kind other than the two
    RateTooHigh,  // OPEN DMX USB: OpenFrameNs(break, mark, slots) exceeds 1 / rate
    AlreadyOpen,  // Open on a stream that runs (or is lost): Stop first
    NoSuchNode,  // the path names nothing
    PermissionDenied,  // the node cannot be opened for reading and writing
    NotATerminal,  // the path is a regular file or no terminal (the line cannot be set up)
    OpenFailed,  // any other failure to open the node
    NoAnswer,  // DMX USB PRO: no configuration reply within detectMs
    Busy,  // the node is held by another open (an exclusive lock); nothing was written
    NoResources,  // the system is out of what the stream needs: descriptors or memory for
    // the node or the stream's wake-up (eventfd), or its thread could not
    // start; nothing runs (DmxStream::OpenErrno tells the errno)
};
// A short English text for each result ("ok", "rate too high", ...).
const char* StreamResultText(StreamResult r);
// The result of a failed open(2) of a node, by its errno: ENOENT, ENOTDIR
// NoSuchNode; EACCES, EPERM, EROFS PermissionDenied; EBUSY (the node lock
// taken) Busy; EMFILE, ENFILE, ENOMEM, EAGAIN NoResources; any other
// OpenFailed (0 gives Ok).
StreamResult StreamResultOfErrno(int err);

// The ranges of DmxStreamOptions, inclusive.
constexpr int kStreamRateMin = 1;
constexpr int kOpenRateMax = 44;  // OPEN DMX USB frames a second
constexpr int kProRateMax = 40;  // DMX USB PRO label 6 messages a second
constexpr int kBreakUsMin = 92;  // OPEN DMX USB only
constexpr int kBreakUsMax = 1000;
constexpr int kMabUsMin = 12;  // OPEN DMX USB only
constexpr int kMabUsMax = 1000;
constexpr int kSlotsMin = 1;
constexpr int kSlotsMax = 512;
constexpr int kDetectMsMin = 50;  // DMX USB PRO only
constexpr int kDetectMsMax = 10000;

// DMX USB PRO: the rate is kept as a token bucket of this many label 6
// messages, filled at `rate` a second: a change goes out at once while the
// recent average is under the rate (after an unrelated message too), and
// no second of writes holds more than rate + kProBurstMessages messages
// (Stop's last change, sent at once, aside). Outbox messages (SendMessage)
// are not counted.
constexpr int kProBurstMessages = 2;

// One slot on the OPEN DMX USB line: start bit, 8 data bits, 2 stop bits at
// 250000 baud.
constexpr int64_t kOpenSlotNs = 44000;
// What the stream spends on one OPEN DMX USB frame beyond its time on the
// line (the break ioctls, the wait for the driver's queue, tcdrain, the
// write call), with a margin; measured in bench/stream_bench (overhead).
constexpr int64_t kOpenFrameOverheadNs = 100000;
// The time one OPEN DMX USB frame takes the stream: break + mark + start
// code and slots x kOpenSlotNs + kOpenFrameOverheadNs. A rate is held when
// this fits in 1 / rate.
constexpr int64_t OpenFrameNs(int breakUs, int mabUs, int slots)
{
    return int64_t(breakUs + mabUs) * 1000 + int64_t(slots + 1) * kOpenSlotNs + kOpenFrameOverheadNs;
}
// The highest rate (at most kOpenRateMax) that frames of these settings
// hold; 0 when the settings are out of range.
constexpr int OpenMaxRate(int breakUs, int mabUs, int slots)
{
    if (breakUs < kBreakUsMin || breakUs > kBreakUsMax || mabUs < kMabUsMin || mabUs > kMabUsMax ||
        slots < kSlotsMin || slots > kSlotsMax)
        return 0;
    const int64_t rate = 1000000000LL / OpenFrameNs(breakUs, mabUs, slots);
    return rate < kOpenRateMax ? int(rate) : kOpenRateMax;
}

// Fades. The rounding rule: a slot fading from `from` to `to` over
// durationNs has, elapsedNs after the fade began, the level
// from + (to - from) x elapsedNs / durationNs rounded to the nearest whole
// level, a half rounded toward `to` (away from `from`); `from` until the
// fade begins, `to` from durationNs on. So the levels of a fade never go
// back, never pass the target, and end exactly on it.
constexpr uint8_t FadeLevel(uint8_t from, uint8_t to, int64_t elapsedNs, int64_t durationNs)
{
    if (elapsedNs <= 0)
        return from;
    if (elapsedNs >= durationNs)
        return to;
    const int64_t span = to >= from ? int64_t(to - from) : int64_t(from - to);
    // Nearest, a half up: (2 x span x elapsed + duration) / (2 x duration).
    const int64_t step = (2 * span * elapsedNs + durationNs) / (2 * durationNs);
    return uint8_t(to >= from ? from + step : from - step);
}
// The longest fade: a day.
constexpr int64_t kFadeMsMax = 24LL * 3600 * 1000;
// One slot of a fade and the level it goes to.
struct FadeTarget {
    int slot;  // 1..512
    uint8_t level;
};

// DMX USB PRO receive mode. Off sends no receive-mode request (the widget
// keeps the mode it has); input that comes anyway is still read and
// published.
enum class InputMode { Off, AllFrames, ChangesOnly };

struct DmxStreamOptions {
    int rate = 40;  // OPEN 1..44 frames/s (see OpenMaxRate); PRO 1..40 label 6
        // messages/s on average (kProBurstMessages)
    int breakUs = 176;  // OPEN 92..1000; PRO: leave at 176 (the widget times its own)
    int mabUs = 16;  // OPEN 12..1000; PRO: leave at 16
    int slots = 512;  // 1..512
    bool reconnect = true;  // reopen a lost node every 250 ms
    bool realtime = false;  // ask for SCHED_FIFO (priority 50) for the stream's thread
    InputMode input = InputMode::AllFrames;  // PRO only
    std::string devRoot = "/dev";  // where dmx/ and serial/by-id are looked up
    int detectMs = 1000;  // PRO detection limit, 50..10000
    bool output = true;  // PRO: false sends no DMX output message at all, the
        // detection's included (listen only: the widget keeps
        // the look it holds); OPEN: must be true
    // Open checks the options and returns Ok at once without touching the
    // node; the stream starts Lost and its thread opens (and, for a PRO,
    // detects) the node on the reconnect loop, so several streams open side
    // by side. Needs reconnect.
    bool startLost = false;
};

struct DmxStreamStats {
    uint64_t framesSent = 0;  // OPEN frames / PRO label 6 messages written whole
    uint64_t lateFrames = 0;  // OPEN: breaks that began more than 1 ms after their deadline
    int64_t worstLateNs = 0;  // OPEN: the latest break start after its deadline
    int64_t lastBreakNs = 0;  // OPEN: the last break and mark as timed by the stream
    int64_t lastMabNs = 0;
    uint64_t reconnects = 0;  // times the node came back and a frame went out whole after it
    uint64_t reopenFailures = 0;  // reopen attempts that failed (open, detection, or no
        // frame out whole before the node was lost again)
    uint64_t lostCount = 0;  // times the stream became Lost
    uint64_t inputFrames = 0;  // PRO: input messages taken (labels 5 and 9)
    uint64_t resyncs = 0;  // PRO: the parser's resynchronisations
    int policy = 0;  // SCHED_OTHER or SCHED_FIFO, in force on the stream's thread
    bool realtimeRefused = false;  // SCHED_FIFO was asked and refused
    bool lowLatency = false;  // PRO: the ASYNC_LOW_LATENCY request was taken
};

struct DmxInputFrame {
    uint64_t sequence = 0;  // 1 for the first input message, then one more for each
    int status = -1;  // status byte of the last label 5 with a payload (-1: none yet)
    uint8_t startCode = 0;
    // Slots 1..512 of the input universe: slots[0] is slot 1 (where the
    // interface object's GetDMXIn()[1] is channel 1, after the start code).
    uint8_t slots[512] = {};
    int length = 0;  // payload length of the last input message's header
};

// The check Open makes first, before it looks at the node: Ok, BadOptions or
// RateTooHigh. BadOptions also for a DMX USB PRO given a break or mark other
// than the defaults (OPEN DMX USB options), and for startLost without
// reconnect; the DMX USB PRO's own options are not looked at for an OPEN
// DMX USB.
StreamResult CheckStreamOptions(_EnttecInterfaces kind, const DmxStreamOptions& opt);
// The same check, with the option at fault: its member name ("rate",
// "breakUs", "mabUs", "slots", "detectMs", "output", "startLost"), or "kind";
// nullptr when the result is Ok. min..max: the values that field may take
// with these settings (RateTooHigh: up to the highest rate the frame
// fits); 0..0 for a field without a range (kind, output, startLost).
struct StreamOptionsCheck {
    StreamResult result = StreamResult::Ok;
    const char* field = nullptr;
    int min = 0;
    int max = 0;
};
StreamOptionsCheck CheckStreamOptionFields(_EnttecInterfaces kind, const DmxStreamOptions& opt);

// What DmxStream::Open gives, in one value: the result, the errno behind it
// (as OpenErrno tells it) and, for BadOptions and RateTooHigh, the option at
// fault and its range (as CheckStreamOptionFields gives them; nullptr and
// 0..0 otherwise). It converts to its StreamResult, so that
// `stream.Open(...) == StreamResult::Ok` reads as the result alone.
struct StreamOpenResult {
    StreamResult result = StreamResult::Ok;
    int err = 0;
    const char* field = nullptr;
    int min = 0;
    int max = 0;
    operator StreamResult() const { return result; }
};

class MessageSubscribers;

// One listener's share of a stream's widget messages
// (DmxStream::SubscribeMessages): while it lives its callback is called.
// Reset, or its destruction, ends it with the SetInputCallback contract:
// from another thread it waits for a call in progress and the callback is
// never called again; from inside a callback it applies at once (that call
// runs to its end). Movable, not copyable; a default one subscribes to
// nothing. The stream must outlive every subscription to it (a debug build
// asserts when a stream goes while one is live); moving the stream keeps its
// subscriptions.
class MessageSubscription {
public:
    MessageSubscription() = default;
    ~MessageSubscription();
    MessageSubscription(MessageSubscription&& other) noexcept;
    MessageSubscription& operator=(MessageSubscription&& other) noexcept;
    MessageSubscription(const MessageSubscription&) = delete;
    MessageSubscription& operator=(const MessageSubscription&) = delete;

    void Reset();
    bool Active() const { return id_ != 0; }

private:
    friend class DmxStream;
    MessageSubscription(std::weak_ptr<MessageSubscribers> list, uint64_t id);
    std::weak_ptr<MessageSubscribers> list_;
    uint64_t id_ = 0;
};

class DmxStream {
public:
    DmxStream();
    ~DmxStream();  // Stop()
    DmxStream(const DmxStream&) = delete;
    DmxStream& operator=(const DmxStream&) = delete;
    // The running stream moves with its thread; the moved-from stream is
    // Stopped and may be opened again. Assignment stops this stream first.
    // Never from one of the stream's callbacks.
    DmxStream(DmxStream&& other) noexcept;
    DmxStream& operator=(DmxStream&& other) noexcept;

    // Opens the node, sets the line up, detects a DMX USB PRO (on the
    // caller's thread, at most detectMs) and starts the thread. Levels set
    // before Open are kept and carried by the first frame of an OPEN DMX
    // USB. A DMX USB PRO's detection asks for the widget's parameters only
    // and writes no DMX, so the widget keeps the look it holds until the
    // stream's first label 6, which carries the levels and goes out at once
    // (output off: never). After a reconnect too, the first frame or message
    // carries the stream's current look. AlreadyOpen exactly while State()
    // is not Stopped (after a Stop from a callback, Open joins the ended
    // thread itself).
    StreamOpenResult Open(const std::string& path, _EnttecInterfaces kind,
                          const DmxStreamOptions& opt = DmxStreamOptions());
    // The last Open's errno (its StreamOpenResult::err): the errno behind its failure: the node's open(2) (for
    // NoSuchNode, PermissionDenied, Busy, OpenFailed, NoResources; see
    // StreamResultOfErrno), the failed call of the line's set-up
    // (NotATerminal, OpenFailed), or the eventfd or thread creation
    // (NoResources). 0 after an Ok, and for a result without one
    // (BadOptions, RateTooHigh, AlreadyOpen, NoAnswer, a regular file).
    int OpenErrno() const;
    // Stops and joins the thread and closes the node; returns within 100 ms
    // in every state. Unless the stream is Lost, the latest look goes out
    // before the node closes when the last frame did not carry it: one last
    // label 6 for a DMX USB PRO, one last frame for an OPEN DMX USB (a
    // widget, and a receiver, hold the last they got). The output universe
    // is kept. No-op when stopped. Called
    // from a callback it only asks the thread to end (a later Stop, Open or
    // the destructor joins it); never destroy the stream from there.
    void Stop();

    // Output universe, from any thread; a caller waits at most for a copy
    // of the universe. A batch set in one call goes out whole in one frame.
    bool SetSlot(int slot, uint8_t level);  // slot 1..512
    bool SetSlots(int first, const uint8_t* levels, int n);  // slots first..first+n-1
    void Blackout();  // every slot 0
    void GetOutput(uint8_t out[512]) const;

    // Fades, while open (Running or Lost; false when stopped, and for a slot
    // out of 1..512, n < 1 or a duration out of 0..kFadeMsMax): each slot
    // given goes from the level it has at the call (a slot that was fading:
    // where that fade had brought it, the old fade ended) to its target over
    // durationMs, by FadeLevel. The stream's thread computes the levels for
    // every frame it sends (OPEN DMX USB: each frame, so a fade of N s at
    // 40 frames/s takes N x 40 frames; DMX USB PRO: each label 6 message, a
    // fade's steps going out at the message rate) at the frame's own time,
    // and a fade ends with the first frame that carries its targets. One
    // call is one batch: its slots move together, every frame carrying them
    // all at the same point of the fade. A SetSlot, SetSlots or Blackout on
    // a fading slot ends that slot's fade (the level set is kept); Stop ends
    // every fade where it is. GetOutput gives the levels the last frame
    // carried. While Lost the fades' time runs on (stepped with each
    // reconnect attempt), and the first frame back carries where they are.
    // A duration of 0 sets the levels at once, as one batch. Nothing
    // allocated: the fades live in fixed tables of the stream.
    bool Fade(int first, const uint8_t* levels, int n, int64_t durationMs);  // first..first+n-1
    bool Fade(const FadeTarget* targets, int n, int64_t durationMs);  // any slots
    // True while a fade runs.
    bool FadesRunning() const;
    // Waits at most timeoutMs for every fade to end; true when none runs
    // (at once when none did). A fade begun meanwhile is waited for too.
    bool WaitFades(int timeoutMs) const;

    // Waits at most timeoutMs for an input frame with a sequence number above
    // afterSequence and copies the latest one; false when none came (or the
    // stream stopped meanwhile).
    bool WaitInput(uint64_t afterSequence, int timeoutMs, DmxInputFrame* out) const;
    // Called on the stream's thread for each input message, after it is
    // published; keep it short (it delays the stream). Once SetInputCallback
    // returns on another thread, the old callback is not running and is never
    // called again (so it waits for a call in progress). Called from inside
    // the callback, the change applies after that call. nullptr removes it.
    void SetInputCallback(std::function<void(const DmxInputFrame&)> cb);
    // DMX USB PRO: called on the stream's thread for every widget message
    // taken from the line while running, whatever its label (DMX input, RDM
    // responses, replies), with its payload view (valid during the call
    // only; see WidgetMessage, ParseMode::Framed); the same contract as
    // SetInputCallback. What a detection reads is its own.
    // A label 5 whose start code is not 0 reaches only this callback: it is
    // not DMX input.
    void SetMessageCallback(std::function<void(const WidgetMessage&)> cb);
    // The same messages to any number of listeners (an RDM controller, a
    // logger, a bridge), each called after the message callback, in the
    // order they subscribed, for as long as the returned subscription
    // lives. Inactive on a moved-from stream.
    [[nodiscard]] MessageSubscription SubscribeMessages(std::function<void(const WidgetMessage&)> cb);
    // Called on the stream's thread with the new state on every change of
    // State(): first, as the thread starts, the state Open left (Running, or
    // Lost with startLost), then each Lost and Running, last Stopped as the
    // thread ends. The same contract as SetInputCallback.
    void SetStateCallback(std::function<void(StreamState)> cb);

    // DMX USB PRO, while open: a new rate of label 6 messages
    // (kStreamRateMin..kProRateMax) from the next message on, without a
    // reopen (no detection, the look stays). False for an OPEN DMX USB (its
    // frame timing is set at Open), a stopped stream or a rate out of range.
    bool SetRate(int rate);

    static constexpr int kMaxMessagePayload = 600;
    static constexpr int kOutboxMessages = 8;
    // DMX USB PRO, while open (Running or Lost): queues one widget message
    // (label 0..255, 0..kMaxMessagePayload payload bytes, copied) in a
    // fixed outbox of kOutboxMessages; the stream's thread is woken at once
    // and writes it between label 6 messages. False when the outbox is
    // full, the kind is OPEN DMX USB, the label or length is out of range,
    // or the stream is stopped. Messages not yet written when Stop comes
    // are dropped, and so is one whose write fails (the node is lost).
    bool SendMessage(int label, const uint8_t* payload, int length);
    // Waits at most timeoutMs until every message queued before the call
    // and not yet written has been written to the node whole; false when the
    // time ran out, one of them was dropped (by Stop, or a loss: a message
    // dropped is never written), or the stream is not Running (never opened,
    // stopped, lost). A message dropped before the call does not answer for
    // later calls.
    bool WaitMessagesWritten(int timeoutMs) const;

    StreamState State() const;
    DmxStreamStats Stats() const;
    WidgetInfo Info() const;  // DMX USB PRO: what the last detection found

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace enttec

#endif
