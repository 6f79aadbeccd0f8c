/*
 * Rebuilds DMX frames from a time-stamped trace of driver calls and condenses them into statistics
 * that can be printed and read back. ReceiveFrames sorts the events, LineEvents turns them into
 * breaks and timed bytes, and PlaceBytes gives each byte to a break; the timing and length checks
 * come last because they need finished frames. Trace files take the same path once EventsFromTrace
 * has converted their lines. No state is kept between calls, and inside ReceiveFrames one index k
 * names a break, its frame and its wanted flag.
 */
#include "dmx_receiver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace testbench {
namespace {

// One start bit, 8 data bits and 2 stop bits make 11 bits of 4000 ns each.
constexpr int64_t kDefaultByteNs = 44000;  // 250000 baud, 8N2
constexpr int64_t kMinBreakNs = 88000;
constexpr int64_t kMinMarkNs = 8000;
constexpr size_t kMaxSlots = 512;
// As the end of a break it means the break is still held. Being the largest value, it makes every
// byte that starts after such a break count as lying under it.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

struct Break {
    int64_t on = 0;
    int64_t off = kNever;
};

// writeNs decides which frame the byte was meant for, while start and end decide where it arrives.
// The two can differ when bytes queue up.
struct WireByte {
    int64_t start = 0;
    int64_t end = 0;
    int64_t writeNs = 0;  // the write call that handed it over
    uint8_t value = 0;
    bool flushed = false;
};

// Index of the last break with on <= t, -1 when none.
int BreakBefore(const std::vector<Break>& breaks, int64_t t)
{
    // Needs the breaks in ascending order of their start. With breaks at 100 and 500, t = 99 gives
    // -1, t = 100 gives 0 and t = 500 gives 1.
    auto it = std::upper_bound(breaks.begin(), breaks.end(), t,
                               [](int64_t v, const Break& b) { return v < b.on; });
    return int(it - breaks.begin()) - 1;
}

Spread SpreadOf(std::vector<int64_t> ns)
{
    Spread s;
    if (ns.empty())
        return s;
    std::sort(ns.begin(), ns.end());
    auto rank = [&](double p) {
        // The rank counts from 1. With 4 values the median is rank 2, so ns[1], and p99 is
        // ceil(3.96) = 4, so ns[3].
        size_t r = size_t(std::ceil(p * double(ns.size())));
        return double(ns[r == 0 ? 0 : r - 1]) / 1000.0;
    };
    s.min = double(ns.front()) / 1000.0;
    s.median = rank(0.5);
    s.p99 = rank(0.99);
    s.max = double(ns.back()) / 1000.0;
    return s;
}

std::string SpreadText(const Spread& s)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "min %.1f median %.1f p99 %.1f max %.1f", s.min, s.median, s.p99,
                  s.max);
    return buf;
}

// Reads what SpreadText prints. A "-" has no number after it and gives false. The labels are
// compared only after the numbers are read, so *s may have changed even when the result is false.
bool ParseSpread(const std::string& text, Spread* s)
{
    std::istringstream in(text);
    std::string k1, k2, k3, k4;
    return bool(in >> k1 >> s->min >> k2 >> s->median >> k3 >> s->p99 >> k4 >> s->max) && k1 == "min" &&
           k2 == "median" && k3 == "p99" && k4 == "max";
}

// The breaks and the bytes on the wire, from the line events in time order.
void LineEvents(const std::vector<const standin::Event*>& events, std::vector<Break>* breaksOut,
                std::vector<WireByte>* bytesOut)
{
    std::vector<Break>& breaks = *breaksOut;
    std::vector<WireByte>& bytes = *bytesOut;
    bool inBreak = false;
    int64_t wireFree = 0;  // for traces without the stand-in's wire times
    for (const standin::Event* e : events) {
        if (e->result < 0)
            continue;
        switch (e->req) {
        case standin::Req::BreakOn:
            // A repeated BreakOn keeps the start of the break already running, and a BreakOff with
            // no break running is ignored.
            if (!inBreak)
                breaks.push_back(Break{e->ns, kNever});
            inBreak = true;
            break;
        case standin::Req::BreakOff:
            if (inBreak)
                breaks.back().off = e->ns;
            inBreak = false;
            break;
        case standin::Req::FlushOut:
        case standin::Req::FlushBoth:
            // Only a modelled wire loses bytes to a flush.
            if (e->outq > 0) {
                // Walks back from the newest byte and stops at the first one already finished. A
                // byte half sent counts as lost: with ends at 88000, 132000 and 176000, a flush at
                // 100000 marks the last two.
                for (auto it = bytes.rbegin(); it != bytes.rend() && it->end > e->ns; ++it)
                    it->flushed = true;
                // The next write must not wait behind bytes that were thrown away. The minimum
                // leaves a wire that was already free as it is.
                wireFree = std::min(wireFree, e->ns);
            }
            break;
        case standin::Req::Write: {
            int64_t byteNs = e->byteNs > 0 ? e->byteNs : kDefaultByteNs;
            // Without a recorded wire time, a write starts at its call or when the earlier bytes
            // are out, whichever is later. 513 bytes written at 0 hold the wire until 22572000 ns,
            // so a write called at 20000000 starts only then.
            int64_t tx = e->txNs > 0 ? e->txNs : std::max(e->ns, wireFree);
            // After a short write only the accepted bytes go on the wire, and never more than the
            // trace recorded.
            size_t n = std::min(size_t(e->result), e->bytes.size());
            for (size_t i = 0; i < n; ++i) {
                WireByte b;
                b.start = tx + int64_t(i) * byteNs;
                b.end = b.start + byteNs;
                b.writeNs = e->ns;
                b.value = e->bytes[i];
                bytes.push_back(b);
            }
            wireFree = tx + int64_t(n) * byteNs;
            break;
        }
        default: break;
        }
    }
}

// Each byte to the frame a receiver sees it in, or a fault of the frame it
// was written for. Index k of the frames matches breaks[k].
std::vector<ReceivedFrame> PlaceBytes(const std::vector<Break>& breaks, std::vector<WireByte>& bytes,
                                      std::vector<bool>* wantedOut)
{
    std::vector<ReceivedFrame> frames(breaks.size());
    std::vector<bool>& wanted = *wantedOut;
    wanted.assign(breaks.size(), false);
    for (size_t k = 0; k < breaks.size(); ++k) {
        frames[k].startNs = breaks[k].on;
        // A break that never ended gets length 0 here; ReceiveFrames drops its frame later.
        frames[k].breakNs = breaks[k].off == kNever ? 0 : breaks[k].off - breaks[k].on;
    }
    // The first byte to arrive becomes the start code and the rest become slots, so the bytes must
    // be in wire order. Equal starts keep the order of writing.
    std::stable_sort(bytes.begin(), bytes.end(),
                     [](const WireByte& a, const WireByte& b) { return a.start < b.start; });
    for (const WireByte& b : bytes) {
        // With breaks starting at 0 and 25000000, a byte written at 1000000 that starts at
        // 26000000 has owner 0 but lies in window 1. If it is received there, frame 1 is marked
        // foreign and frame 0 cut.
        int owner = BreakBefore(breaks, b.writeNs);
        // The window the byte lies in: after break `at`, before the next one.
        int at = BreakBefore(breaks, b.start);
        bool underBreak = at >= 0 && b.start < breaks[at].off;
        // A byte ending exactly when the next break starts is still whole.
        bool cutByNext = size_t(at + 1) < breaks.size() && b.end > breaks[at + 1].on;
        bool visible = at >= 0 && !b.flushed && !underBreak && !cutByNext;
        // Marked even for a lost byte, so that a frame whose bytes all vanished is still reported
        // with its fault.
        if (owner >= 0)
            wanted[owner] = true;
        if (visible) {
            ReceivedFrame& f = frames[at];
            // A negative mark means no byte has arrived yet. A visible byte never starts before
            // the break's end, so the mark set here is at least 0 and this branch runs once per
            // frame.
            if (f.mabNs < 0) {
                f.mabNs = b.start - breaks[at].off;
                f.startCode = b.value;
            } else {
                f.slots.push_back(b.value);
            }
            wanted[at] = true;
            if (owner != at) {
                f.faults |= kForeignBytes;
                // Its own frame lost them to a later break.
                if (owner >= 0)
                    frames[owner].faults |= kCutByBreak;
            }
            continue;
        }
        if (owner < 0)
            continue;  // before the first break: no receiver is listening yet
        // The flush is tested first, since a flushed byte may also overlap a break. The last case
        // takes bytes broken by the next break and those that slid under a later one.
        if (b.flushed)
            frames[owner].faults |= kFlushed;
        else if (at == owner && underBreak)
            frames[owner].faults |= kLostInBreak;
        else
            frames[owner].faults |= kCutByBreak;
    }

    return frames;
}

}  // namespace

std::vector<ReceivedFrame> ReceiveFrames(const std::vector<standin::Event>& trace)
{
    std::vector<const standin::Event*> events;
    for (const standin::Event& e : trace)
        events.push_back(&e);
    // Stable, so that calls with the same time stamp keep their trace order, such as a BreakOff
    // followed by a Write.
    std::stable_sort(events.begin(), events.end(),
                     [](const standin::Event* a, const standin::Event* b) { return a->ns < b->ns; });

    std::vector<Break> breaks;
    std::vector<WireByte> bytes;
    LineEvents(events, &breaks, &bytes);
    std::vector<bool> wanted;
    std::vector<ReceivedFrame> frames = PlaceBytes(breaks, bytes, &wanted);

    std::vector<ReceivedFrame> out;
    for (size_t k = 0; k < frames.size(); ++k) {
        ReceivedFrame& f = frames[k];
        // Only the last break can lack an end, and without one it has no length to judge.
        if (breaks[k].off == kNever || !wanted[k])
            continue;
        // The limits themselves pass: a break of exactly 88000 ns is not short. A mark of -1 is
        // skipped below, and slots leaves out the start code, so 513 received bytes are not too
        // long.
        if (f.breakNs < kMinBreakNs)
            f.faults |= kShortBreak;
        if (f.mabNs >= 0 && f.mabNs < kMinMarkNs)
            f.faults |= kShortMark;
        if (f.slots.size() > kMaxSlots)
            f.faults |= kTooLong;
        f.cut = f.faults != 0;
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<standin::Event> EventsFromTrace(const std::vector<TraceLine>& lines)
{
    std::vector<standin::Event> events;
    for (const TraceLine& t : lines) {
        standin::Event e;
        if (!standin::ParseReq(t.name, &e.req))
            continue;
        e.ns = t.ns;
        e.result = t.result;
        e.bytes = t.bytes;
        // A missing time becomes 0, which makes LineEvents work out the wire times itself. A
        // missing outq becomes -1, so a flush then discards nothing.
        e.txNs = t.Num("tx", 0);
        e.byteNs = t.Num("byte_ns", 0);
        e.outq = int(t.Num("outq", -1));
        // One field serves two meanings, picked by the request.
        e.arg = int(t.Num(e.req == standin::Req::SendBreak ? "duration" : "action", 0));
        e.modem = int(t.Num("lines", 0));
        e.serial.flags = int(t.Num("flags", 0));
        e.serial.custom_divisor = int(t.Num("divisor", 0));
        e.serial.baud_base = int(t.Num("baud_base", 0));
        e.attr.c_iflag = tcflag_t(t.Num("iflag", 0));
        e.attr.c_oflag = tcflag_t(t.Num("oflag", 0));
        e.attr.c_cflag = tcflag_t(t.Num("cflag", 0));
        e.attr.c_lflag = tcflag_t(t.Num("lflag", 0));
        events.push_back(std::move(e));
    }
    return events;
}

std::vector<ReceivedFrame> ReceiveFramesFromFile(const std::string& tracePath)
{
    return ReceiveFrames(EventsFromTrace(ReadTraceFile(tracePath)));
}

ReceiverSummary Summarise(const std::vector<ReceivedFrame>& frames, size_t firstSlots)
{
    ReceiverSummary s;
    s.frames = frames.size();
    std::vector<int64_t> breaks, marks;
    for (const ReceivedFrame& f : frames) {
        s.cut += f.cut;
        // A frame with several faults counts under each, so these counts can add up to more than
        // s.cut.
        s.cutByBreak += (f.faults & kCutByBreak) != 0;
        s.lostInBreak += (f.faults & kLostInBreak) != 0;
        s.flushed += (f.faults & kFlushed) != 0;
        s.foreign += (f.faults & kForeignBytes) != 0;
        s.shortBreak += (f.faults & kShortBreak) != 0;
        s.shortMark += (f.faults & kShortMark) != 0;
        s.tooLong += (f.faults & kTooLong) != 0;
        breaks.push_back(f.breakNs);
        // A frame without a byte adds its break length but no mark.
        if (f.mabNs >= 0)
            marks.push_back(f.mabNs);
    }
    // Counts the intervals, not the frames: 401 frames whose first and last breaks are 10 s apart
    // give 40 fps. The test also keeps the divisor above zero.
    if (frames.size() >= 2 && frames.back().startNs > frames.front().startNs)
        s.fps = double(frames.size() - 1) * 1e9 / double(frames.back().startNs - frames.front().startNs);
    s.haveTimes = !marks.empty();
    s.breakUs = SpreadOf(breaks);
    s.mabUs = SpreadOf(marks);
    if (!frames.empty()) {
        const ReceivedFrame& last = frames.back();
        s.lastStartCode = last.mabNs >= 0 ? last.startCode : -1;
        s.lastSlots = last.slots.size();
        s.lastFirstSlots.assign(last.slots.begin(),
                                last.slots.begin() + std::min(firstSlots, last.slots.size()));
    }
    return s;
}

// ParseSummary looks for these keys and fault names, so a change of wording here must be made
// there too. Times are rounded to 0.1 us and do not read back exactly.
std::string FormatSummary(const ReceiverSummary& s)
{
    std::string out;
    char buf[256];
    std::snprintf(buf, sizeof buf, "frames: %zu\nfps: %.2f\ncut: %zu\n", s.frames, s.fps, s.cut);
    out += buf;
    std::snprintf(buf, sizeof buf,
                  "faults: cut_by_break %zu lost_in_break %zu flushed %zu foreign %zu "
                  "short_break %zu short_mark %zu too_long %zu\n",
                  s.cutByBreak, s.lostInBreak, s.flushed, s.foreign, s.shortBreak, s.shortMark,
                  s.tooLong);
    out += buf;
    out += "break_us: " + (s.frames ? SpreadText(s.breakUs) : std::string("-")) + "\n";
    out += "mab_us: " + (s.haveTimes ? SpreadText(s.mabUs) : std::string("-")) + "\n";
    out += "last_start_code: " +
           (s.lastStartCode >= 0 ? std::to_string(s.lastStartCode) : std::string("-")) + "\n";
    out += "last_slots: " + std::to_string(s.lastSlots) + "\n";
    std::string first;
    for (uint8_t v : s.lastFirstSlots)
        first += (first.empty() ? "" : " ") + std::to_string(unsigned(v));
    out += "last_first_slots: " + (first.empty() ? std::string("-") : first) + "\n";
    return out;
}

bool ParseSummary(const std::string& text, ReceiverSummary* out)
{
    ReceiverSummary s;
    bool haveFrames = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first ": ", so a line such as "dmxemu: receiver summary" yields an unknown
        // key and is passed over.
        size_t colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        std::string value = line.substr(colon + 2);
        std::istringstream v(value);
        if (key == "frames") {
            haveFrames = bool(v >> s.frames);
        } else if (key == "fps") {
            v >> s.fps;
        } else if (key == "cut") {
            v >> s.cut;
        } else if (key == "faults") {
            std::string name;
            size_t n;
            // Pairs are matched by name, so their order is free and an unknown name is ignored.
            while (v >> name >> n) {
                if (name == "cut_by_break")
                    s.cutByBreak = n;
                else if (name == "lost_in_break")
                    s.lostInBreak = n;
                else if (name == "flushed")
                    s.flushed = n;
                else if (name == "foreign")
                    s.foreign = n;
                else if (name == "short_break")
                    s.shortBreak = n;
                else if (name == "short_mark")
                    s.shortMark = n;
                else if (name == "too_long")
                    s.tooLong = n;
            }
        } else if (key == "break_us") {
            // A "-" leaves the zeros in place. Whether times exist is taken from the mab_us line
            // alone.
            ParseSpread(value, &s.breakUs);
        } else if (key == "mab_us") {
            s.haveTimes = ParseSpread(value, &s.mabUs);
        } else if (key == "last_start_code") {
            s.lastStartCode = value == "-" ? -1 : std::atoi(value.c_str());
        } else if (key == "last_slots") {
            v >> s.lastSlots;
        } else if (key == "last_first_slots") {
            unsigned level;
            // A "-" fails to read as a number, which leaves the list empty.
            while (v >> level)
                s.lastFirstSlots.push_back(uint8_t(level));
        }
    }
    // The caller's summary stays untouched unless a frame count was read; a null out just asks
    // whether there is one.
    if (haveFrames && out)
        *out = s;
    return haveFrames;
}

}  // namespace testbench
