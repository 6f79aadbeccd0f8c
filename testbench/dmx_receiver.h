// What a DMX512 receiver on the OPEN DMX USB line sees, rebuilt from the
// driver stand-in's trace (in-process Trace() or a DMX_STANDIN_TRACE file).
//
// Each break that ends (BreakOn, then BreakOff) starts a frame. Bytes go on
// the wire as the stand-in's wire model put them there (Write: txNs and
// byteNs; a trace without them, from another speed, is serialised at 44 us a
// byte from each write's call). A byte reaches the receiver when it lies
// wholly between a break's end and the next break's start and was not
// discarded by an output flush; the frame it lands in is the window it lies
// in. A byte belongs to the frame of the last break that started before its
// write call. A frame is cut when a receiver would see it broken: bytes of
// it lost to the next break (the break began while they were on the wire),
// lost under its own break (written while the break held the line), thrown
// away by a flush, bytes of an earlier frame in it, a break under 88 us or a
// mark under 8 us (a receiver may not take them), or more than 512 slots.
#ifndef DMX_TESTBENCH_DMX_RECEIVER_H
#define DMX_TESTBENCH_DMX_RECEIVER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "run_program.h"
#include "usbserial_standin.h"

namespace testbench {

// Why a frame is cut (bits of ReceivedFrame::faults).
enum FrameFault : unsigned {
    kCutByBreak = 1u << 0,  // the next break began while its bytes were on the wire
    kLostInBreak = 1u << 1,  // bytes of it went out while its own break held the line
    kFlushed = 1u << 2,  // an output flush threw bytes of it away
    kForeignBytes = 1u << 3,  // bytes written for an earlier frame arrived in it
    kShortBreak = 1u << 4,  // break under 88 us
    kShortMark = 1u << 5,  // mark after break under 8 us
    kTooLong = 1u << 6,  // more than 512 slots
};

struct ReceivedFrame {
    int64_t breakNs = 0;  // length of the break
    int64_t mabNs = -1;  // break end to the start code's start bit; -1: no byte came
    int64_t startNs = 0;  // CLOCK_MONOTONIC when the break began
    uint8_t startCode = 0;  // valid when mabNs >= 0
    std::vector<uint8_t> slots;  // levels after the start code, as received
    bool cut = false;  // faults != 0
    unsigned faults = 0;  // FrameFault bits
};

// The frames in the order of their breaks. A break that nothing was written
// for and nothing arrived in gives no frame.
std::vector<ReceivedFrame> ReceiveFrames(const std::vector<standin::Event>& trace);
// Trace-file lines as events (unknown names skipped).
std::vector<standin::Event> EventsFromTrace(const std::vector<TraceLine>& lines);
std::vector<ReceivedFrame> ReceiveFramesFromFile(const std::string& tracePath);

// Minimum / median / 99th percentile / maximum (nearest rank), microseconds.
struct Spread {
    double min = 0, median = 0, p99 = 0, max = 0;
};

struct ReceiverSummary {
    size_t frames = 0;
    double fps = 0;  // (frames - 1) over the time from the first break to the last
    size_t cut = 0;
    size_t cutByBreak = 0, lostInBreak = 0, flushed = 0, foreign = 0, shortBreak = 0, shortMark = 0,
           tooLong = 0;  // frames with each fault
    bool haveTimes = false;  // breakUs / mabUs filled (at least one frame with a byte)
    Spread breakUs, mabUs;
    int lastStartCode = -1;  // -1: no frame, or the last one had no byte
    size_t lastSlots = 0;  // slot count of the last frame
    std::vector<uint8_t> lastFirstSlots;  // its first slots (at most `firstSlots`)
};

ReceiverSummary Summarise(const std::vector<ReceivedFrame>& frames, size_t firstSlots = 16);

// The summary as text, one "key: value" line each (what dmxemu --open prints):
//   frames: 400
//   fps: 40.00
//   cut: 0
//   faults: cut_by_break 0 lost_in_break 0 flushed 0 foreign 0 short_break 0 short_mark 0 too_long 0
//   break_us: min 176.0 median 178.2 p99 185.3 max 190.1      ("-" when no frame)
//   mab_us: min 16.0 median 17.1 p99 20.0 max 25.0            ("-" when no frame)
//   last_start_code: 0                                         ("-" when none)
//   last_slots: 512
//   last_first_slots: 255 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0       ("-" when none)
std::string FormatSummary(const ReceiverSummary& s);
// Reads that text back, wherever it sits among other lines (e.g. a program's
// standard error); false when the "frames:" line is missing.
bool ParseSummary(const std::string& text, ReceiverSummary* out);

}  // namespace testbench

#endif
