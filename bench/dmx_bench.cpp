// Benchmarks of the library on the test bench: a whole detection against the
// DMX USB PRO emulator, SendDMX of a full universe to a pseudo-terminal, the
// reader's throughput on received DMX (label 5) and input changes (label 9),
// and the break and mark the OPEN DMX USB frame really gets.
//
// The driver stand-in is linked in. It models the driver where the library
// needs it (the purge of detection, the break ioctls) and is detached for the
// timed sends and reads, which then go to the bare pseudo-terminal.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "enttecdmxusb.h"
#include "reader_bench_util.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// One DMX512 frame of 513 slots at 250000 baud: break 88 us, mark 8 us, then
// 513 slots of 11 bits (start, 8 data, 2 stop) at 4 us a bit.
constexpr double kFramePeriodUs = 88 + 8 + 513 * 44;
constexpr double kMinBreakUs = 88;
constexpr double kMinMarkUs = 8;
// A pseudo-terminal takes about 20 KiB from the master before its reader
// drains it, less in one write: batches stay well below.
constexpr size_t kBatchBytes = 8 * 1024;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// An interface opened on the emulator's node with the stand-in attached (so
// the purge of detection models the driver), then detached.
struct Rig {
    testbench::WidgetEmulator emu;
    std::unique_ptr<EnttecDMXUSB> dev;

    // An empty text when the interface is available.
    std::string Open(_EnttecInterfaces kind)
    {
        if (!emu.Ok())
            return "no pseudo-terminal";
        if (kind == OPEN_DMX_USB)
            emu.SetSilent(true);  // only a sink for the frames
        if (!standin::Attach(emu.NodePath()))
            return "stand-in cannot attach to " + emu.NodePath();
        dev.reset(new EnttecDMXUSB(kind, emu.NodePath()));
        standin::Detach();
        if (!dev->IsAvailable())
            return "interface not available on the emulator";
        emu.ClearReceived();
        return std::string();
    }

    ~Rig()
    {
        dev.reset();
        standin::Detach();
    }
};

// ---------------------------------------------------------------------------
// (a) Detection: the constructor of a DMX USB PRO object against the emulator.

void BM_Detection(benchmark::State& state)
{
    testbench::WidgetEmulator emu;
    if (!emu.Ok() || !standin::Attach(emu.NodePath())) {
        state.SkipWithError("no pseudo-terminal or stand-in");
        return;
    }
    const bool withReport = state.range(0) != 0;
    int64_t missed = 0;
    double zeroFrame = 0;
    for (auto _ : state) {
        std::optional<EnttecDMXUSB> dev;
        std::string report;
        const auto start = Clock::now();
        dev.emplace(DMX_USB_PRO, emu.NodePath());
        // What widgetcheck does next: both exchanges again, then the report.
        if (withReport && dev->IsAvailable())
            report = dev->GetConfiguration();
        state.SetIterationTime(SecondsSince(start));
        if (!dev->IsAvailable() || dev->GetSerialNumber() != "1234AB09" ||
            (withReport && report.empty()))
            ++missed;
        // The all-zero DMX message that opens the detection: first to last
        // of its 518 write calls, as the stand-in saw them come in.
        const std::vector<standin::Event> writes = standin::Trace(standin::Req::Write);
        if (writes.size() >= 518)
            zeroFrame += double(writes[517].ns - writes[0].ns) / 1e9;
        dev.reset();
        emu.ClearReceived();
        standin::ClearTrace();
    }
    standin::Detach();
    state.counters["missed"] = double(missed);
    state.counters["zero_frame_ms"] =
        state.iterations() > 0 ? zeroFrame / double(state.iterations()) * 1e3 : 0;
    if (missed != 0)
        state.SkipWithError("a detection against the emulator failed");
}
BENCHMARK(BM_Detection)
    ->ArgName("with_report")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// (b) SendDMX of a full universe (513 bytes from the start code) to the bare
// pseudo-terminal, the emulator draining it.

// The frame the library should write for an all-zero universe of 513.
Bytes ExpectedFrame(_EnttecInterfaces kind)
{
    const Bytes universe(513, 0);
    return kind == DMX_USB_PRO ? testbench::Frame(PKT_DMXOUT, universe) : universe;
}

void BM_SendDMX(benchmark::State& state)
{
    const auto kind = _EnttecInterfaces(state.range(0));
    Rig rig;
    const std::string problem = rig.Open(kind);
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    const bool counted = alloccount::SelfTest();

    // Counting pass, one frame through the stand-in: write calls and bytes.
    standin::Attach(rig.emu.NodePath());
    rig.dev->SendDMX();
    const double writes = double(standin::WriteCount());
    const double breaks = double(standin::Trace(standin::Req::BreakOn).size());
    const bool bytesOk = standin::WrittenBytes() == ExpectedFrame(kind);
    standin::Detach();
    if (!bytesOk) {
        state.SkipWithError("SendDMX wrote something other than the full frame");
        return;
    }

    double busy = 0;
    uint64_t allocations = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        alloccount::Arm();
        const auto start = Clock::now();
        rig.dev->SendDMX();
        busy += SecondsSince(start);
        allocations += alloccount::Disarm();
        if (++frames % 256 == 0) {
            state.PauseTiming();
            rig.emu.ClearReceived();  // what it kept of the frames
            state.ResumeTiming();
        }
    }
    const double perFrameUs = frames > 0 ? busy / double(frames) * 1e6 : 0;
    state.counters["us_per_frame"] = perFrameUs;
    state.counters["frame_share_pct"] = perFrameUs / kFramePeriodUs * 100;
    state.counters["writes_per_frame"] = writes;
    state.counters["breaks_per_frame"] = breaks;
    // -1: not measured (sanitizer build, or the counter failed its self-test).
    state.counters["allocs_per_frame"] =
        counted && frames > 0 ? double(allocations) / double(frames) : -1;
    state.counters["allocs_total"] = counted ? double(allocations) : -1;
    state.SetLabel(kind == DMX_USB_PRO ? "DMX USB PRO message" : "OPEN DMX USB raw frame");
}
BENCHMARK(BM_SendDMX)
    ->ArgName("kind")
    ->Arg(DMX_USB_PRO)
    ->Arg(OPEN_DMX_USB)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// For comparison, not the library: the same 518-byte message handed to the
// same pseudo-terminal in one write call.
void BM_SendOneWriteReference(benchmark::State& state)
{
    Rig rig;
    const std::string problem = rig.Open(DMX_USB_PRO);
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    const int fd = open(rig.emu.NodePath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the node again");
        return;
    }
    const Bytes frame = ExpectedFrame(DMX_USB_PRO);
    int64_t frames = 0, shortWrites = 0;
    for (auto _ : state) {
        if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size()))
            ++shortWrites;
        if (++frames % 256 == 0) {
            state.PauseTiming();
            rig.emu.ClearReceived();
            state.ResumeTiming();
        }
    }
    close(fd);
    state.counters["short_writes"] = double(shortWrites);
    state.SetLabel("one write(2) of the whole message");
}
BENCHMARK(BM_SendOneWriteReference)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// (c) The reader: one recieve per message, messages already in the
// pseudo-terminal (batches written by the emulator while the clock is paused).

// Changes at `count` offsets of the first group, levels from `seed`.
std::vector<std::pair<int, uint8_t>> Changes(int count, int seed)
{
    std::vector<std::pair<int, uint8_t>> c;
    for (int i = 0; i < count; ++i)
        c.emplace_back(i * (40 / count), uint8_t(seed + 3 * i));
    return c;
}

// Runs recieve once per iteration over batches of alternating messages `a`
// and `b`; `check` looks at the object after the last message of a batch.
template <typename Check>
void RunReader(benchmark::State& state, Rig& rig, const Bytes& a, const Bytes& b, Check check)
{
    const size_t perBatch = std::max<size_t>(2, kBatchBytes / a.size()) & ~size_t(1);
    Bytes batch;
    for (size_t i = 0; i < perBatch; ++i)
        batch.insert(batch.end(), (i % 2 ? b : a).begin(), (i % 2 ? b : a).end());

    int64_t failed = 0;
    int64_t badContent = 0;
    int64_t unfilled = 0;
    size_t left = 0;
    {
        QuietStdout quiet;
        for (auto _ : state) {
            if (left == 0) {
                state.PauseTiming();
                rig.emu.ClearReceived();
                rig.emu.Push(batch);
                // Normally all in at once; otherwise the emulator goes on
                // writing while the reader reads, and that is counted.
                if (!rig.emu.WaitForSent(200))
                    ++unfilled;
                left = perBatch;
                state.ResumeTiming();
            }
            if (rig.dev->recieve() != 1)
                ++failed;
            if (--left == 0) {
                state.PauseTiming();
                if (!check())
                    ++badContent;
                state.ResumeTiming();
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["message_bytes"] = double(a.size());
    state.counters["batches_not_prefilled"] = double(unfilled);
    state.counters["failed"] = double(failed + badContent);
    if (failed != 0)
        state.SkipWithError("recieve did not take a message");
    else if (badContent != 0)
        state.SkipWithError("the input universe is not what was sent");
}

void BM_ReceiveDmxIn(benchmark::State& state)
{
    Rig rig;
    const std::string problem = rig.Open(DMX_USB_PRO);
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    const Bytes ua = Universe(1), ub = Universe(2);
    // Full length: status byte and the 513 slots.
    const Bytes a = testbench::Frame(PKT_DMXIN, testbench::DmxInPayload(0, ua));
    const Bytes b = testbench::Frame(PKT_DMXIN, testbench::DmxInPayload(0, ub));
    RunReader(state, rig, a, b, [&] {
        return rig.dev->GetDMXInLength() == 514 && std::equal(ub.begin(), ub.end(), rig.dev->GetDMXIn());
    });
    state.SetLabel("label 5, length 514");
}
BENCHMARK(BM_ReceiveDmxIn)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReceiveChanges(benchmark::State& state)
{
    Rig rig;
    const std::string problem = rig.Open(DMX_USB_PRO);
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    const int count = int(state.range(0));
    const auto ca = Changes(count, 10), cb = Changes(count, 100);
    const Bytes a = testbench::Frame(PKT_DMXIN_UPDATE, testbench::ChangePayload(0, ca));
    const Bytes b = testbench::Frame(PKT_DMXIN_UPDATE, testbench::ChangePayload(0, cb));
    RunReader(state, rig, a, b, [&] {
        for (const auto& c : cb)
            if (rig.dev->GetDMXIn()[c.first] != c.second)
                return false;
        return true;
    });
    state.SetLabel("label 9, " + std::to_string(count) + " changed slots");
}
BENCHMARK(BM_ReceiveChanges)
    ->ArgName("changes")
    ->Arg(1)
    ->Arg(40)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// (d) OPEN DMX USB: break = BreakOff - BreakOn, mark = first Write - BreakOff,
// from the stand-in's trace, over 1000 frames. Argument 1 runs the same with
// the calling thread's timer slack at 1 ns (PR_SET_TIMERSLACK), a setting a
// caller can make without touching the library.

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v)
{
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.min = v.front();
    s.max = v.back();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return s;
}

void BM_OpenFrameTiming(benchmark::State& state)
{
    testbench::WidgetEmulator emu;
    emu.SetSilent(true);
    if (!emu.Ok() || !standin::Attach(emu.NodePath())) {
        state.SkipWithError("no pseudo-terminal or stand-in");
        return;
    }
    EnttecDMXUSB dev(OPEN_DMX_USB, emu.NodePath());
    if (!dev.IsAvailable()) {
        standin::Detach();
        state.SkipWithError("OPEN DMX USB object not available");
        return;
    }
    const long slackBefore = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (state.range(0) != 0)
        prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    const long slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);

    std::vector<double> breaks, marks;
    int64_t malformed = 0;
    standin::ClearTrace();
    for (auto _ : state) {
        dev.SendDMX();
        state.PauseTiming();
        const std::vector<standin::Event> trace = standin::Trace();
        standin::ClearTrace();
        emu.ClearReceived();
        int64_t on = -1, off = -1, first = -1;
        size_t writes = 0;
        for (const standin::Event& e : trace) {
            if (e.req == standin::Req::BreakOn && on < 0)
                on = e.ns;
            else if (e.req == standin::Req::BreakOff && on >= 0 && off < 0)
                off = e.ns;
            else if (e.req == standin::Req::Write && off >= 0) {
                if (first < 0)
                    first = e.ns;
                ++writes;
            }
        }
        if (on < 0 || off < 0 || first < 0 || writes != 513) {
            ++malformed;
        } else {
            breaks.push_back(double(off - on) / 1000.0);
            marks.push_back(double(first - off) / 1000.0);
        }
        state.ResumeTiming();
    }
    prctl(PR_SET_TIMERSLACK, slackBefore, 0, 0, 0);
    standin::Detach();

    const Spread br = SpreadOf(breaks), mk = SpreadOf(marks);
    state.counters["break_min_us"] = br.min;
    state.counters["break_median_us"] = br.median;
    state.counters["break_max_us"] = br.max;
    state.counters["mark_min_us"] = mk.min;
    state.counters["mark_median_us"] = mk.median;
    state.counters["mark_max_us"] = mk.max;
    state.counters["break_overshoot_us"] = br.median - kMinBreakUs;
    state.counters["mark_overshoot_us"] = mk.median - kMinMarkUs;
    state.counters["timer_slack_ns"] = double(slack);
    state.counters["malformed"] = double(malformed);
    if (malformed != 0)
        state.SkipWithError("a frame without break, mark and 513 writes");
}
BENCHMARK(BM_OpenFrameTiming)
    ->ArgName("slack_1ns")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
