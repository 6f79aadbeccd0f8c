// DmxStream: keeps one Enttec interface on one node lit, on a thread of its
// own. The output universe is refreshed continuously (OPEN DMX USB: the
// stream makes break, mark-after-break and slots itself on absolute
// deadlines; DMX USB PRO: label 6 whenever the universe changed, coalesced
// to at most `rate` a second, and at least once a second), levels can be
// changed from any thread, DMX USB PRO input is read in the background, and
// a node that hangs up or vanishes is reopened until it comes back.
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

#include "enttecdmxusb.h"
#include "widget_probe.h"

namespace enttec {

enum class StreamState { Stopped, Running, Lost };

enum class StreamResult {
    Ok,
    BadOptions,        // an option out of its range, or a kind other than the two
    RateTooHigh,       // OPEN DMX USB: break + mark + (slots + 1) x 44 us exceeds 1 / rate
    AlreadyOpen,       // Open on a stream that runs (or is lost): Stop first
    NoSuchNode,        // the path names nothing
    PermissionDenied,  // the node cannot be opened for reading and writing
    NotATerminal,      // the path is a regular file or no terminal (the line cannot be set up)
    OpenFailed,        // any other failure to open the node
    NoAnswer,          // DMX USB PRO: no configuration reply within detectMs
    Busy,              // the node is held by another open (an exclusive lock); nothing was written
};
// A short English text for each result ("ok", "rate too high", ...).
const char* StreamResultText(StreamResult r);

// DMX USB PRO receive mode. Off sends no receive-mode request (the widget
// keeps the mode it has); input that comes anyway is still read and
// published.
enum class InputMode { Off, AllFrames, ChangesOnly };

struct DmxStreamOptions {
    int rate = 40;            // OPEN 1..44 frames/s; PRO at most 1..40 label 6 messages/s
    int breakUs = 176;        // OPEN 92..1000
    int mabUs = 16;           // OPEN 12..1000
    int slots = 512;          // 1..512
    bool reconnect = true;    // reopen a lost node every 250 ms
    bool realtime = false;    // ask for SCHED_FIFO (priority 50) for the stream's thread
    InputMode input = InputMode::AllFrames;   // PRO only
    std::string devRoot = "/dev";             // where serial/by-id is looked up
    int detectMs = 1000;      // PRO detection limit, 50..10000
    bool output = true;       // PRO: false sends no label 6 at all (listen only); OPEN: must be true
    // Open checks the options and returns Ok at once without touching the
    // node; the stream starts Lost and its thread opens (and, for a PRO,
    // detects) the node on the reconnect loop, so several streams open side
    // by side. Needs reconnect.
    bool startLost = false;
};

struct DmxStreamStats {
    uint64_t framesSent = 0;   // OPEN frames / PRO label 6 messages written whole
    uint64_t lateFrames = 0;   // OPEN: breaks that began more than 1 ms after their deadline
    int64_t worstLateNs = 0;   // OPEN: the latest break start after its deadline
    int64_t lastBreakNs = 0;   // OPEN: the last break and mark as timed by the stream
    int64_t lastMabNs = 0;
    uint64_t reconnects = 0;   // times the node came back and a frame went out whole after it
    uint64_t reopenFailures = 0;   // reopen attempts that failed (open, detection, or no
                                   // frame out whole before the node was lost again)
    uint64_t lostCount = 0;    // times the stream became Lost
    uint64_t inputFrames = 0;  // PRO: input messages taken (labels 5 and 9)
    uint64_t resyncs = 0;      // PRO: the parser's resynchronisations
    int policy = 0;            // SCHED_OTHER or SCHED_FIFO, in force on the stream's thread
    bool realtimeRefused = false;   // SCHED_FIFO was asked and refused
    bool lowLatency = false;   // PRO: the ASYNC_LOW_LATENCY request was taken
};

struct DmxInputFrame {
    uint64_t sequence = 0;     // 1 for the first input message, then one more for each
    int status = -1;           // status byte of the last label 5 with a payload (-1: none yet)
    uint8_t startCode = 0;
    uint8_t slots[512] = {};   // slots 1..512 of the input universe
    int length = 0;            // payload length of the last input message's header
};

// The check Open makes first, before it looks at the node: Ok, BadOptions or
// RateTooHigh.
StreamResult CheckStreamOptions(_EnttecInterfaces kind, const DmxStreamOptions& opt);

class DmxStream {
public:
    DmxStream();
    ~DmxStream();   // Stop()
    DmxStream(const DmxStream&) = delete;
    DmxStream& operator=(const DmxStream&) = delete;
    // The running stream moves with its thread; the moved-from stream is
    // Stopped and may be opened again. Assignment stops this stream first.
    // Never from one of the stream's callbacks.
    DmxStream(DmxStream&& other) noexcept;
    DmxStream& operator=(DmxStream&& other) noexcept;

    // Opens the node, sets the line up, detects a DMX USB PRO (on the
    // caller's thread, at most detectMs) and starts the thread. Levels set
    // before Open are kept and carried by the first frame.
    StreamResult Open(const std::string& path, _EnttecInterfaces kind,
                      const DmxStreamOptions& opt = DmxStreamOptions());
    // Stops and joins the thread and closes the node; returns within 100 ms
    // in every state. A DMX USB PRO gets a change not yet sent before the
    // node closes. The output universe is kept. No-op when stopped. Called
    // from the input callback it only asks the thread to end (a later Stop,
    // or the destructor, joins it); never destroy the stream from there.
    void Stop();

    // Output universe, from any thread; a caller waits at most for a copy
    // of the universe. A batch set in one call goes out whole in one frame.
    bool SetSlot(int slot, uint8_t level);                    // slot 1..512
    bool SetSlots(int first, const uint8_t* levels, int n);   // slots first..first+n-1
    void Blackout();                                          // every slot 0
    void GetOutput(uint8_t out[512]) const;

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
    // Called on the stream's thread with the new state on every change of
    // State(): first, as the thread starts, the state Open left (Running, or
    // Lost with startLost), then each Lost and Running, last Stopped as the
    // thread ends. The same contract as SetInputCallback.
    void SetStateCallback(std::function<void(StreamState)> cb);

    // DMX USB PRO, while open (Running or Lost): queues one widget message
    // (label 0..255, 0..kMaxMessagePayload payload bytes, copied) in a
    // fixed outbox of kOutboxMessages; the stream's thread is woken at once
    // and writes it between label 6 messages. False when the outbox is
    // full, the kind is OPEN DMX USB, the label or length is out of range,
    // or the stream is stopped. Messages not yet written when Stop comes
    // are dropped.
    static constexpr int kMaxMessagePayload = 600;
    static constexpr int kOutboxMessages = 8;
    bool SendMessage(int label, const uint8_t* payload, int length);

    StreamState State() const;
    DmxStreamStats Stats() const;
    WidgetInfo Info() const;   // DMX USB PRO: what the last detection found

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace enttec

#endif
