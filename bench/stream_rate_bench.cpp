// A DMX USB PRO's rate as a token bucket, and fades, against the emulator:
//  - latency: changes (a SetSlots each) at 33 a second, with an unrelated
//    change every 2 s a few milliseconds after one of them; each change's
//    time to the end byte of the first label 6 message that carries it (the
//    emulator's arrival) and to that message's write (the library's part),
//    and the most label 6 writes in any 1 s window; with no load of its own
//    and with every core busy, at normal priority and SCHED_FIFO;
//  - fades: a 2 s fade of all 512 slots, on an OPEN DMX USB at 40 frames/s
//    and on a PRO at rate 40: the frames (messages) that carry its steps
//    and the time from its start to the frame with its targets.
//   stream_rate_bench [latency] [fades] [--seconds S] [--fades N]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include <enttec/dmx_stream.h>

#include "dmx_receiver.h"
#include "monotonic_clock.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"

using namespace enttec;

namespace {

using Bytes = std::vector<uint8_t>;
using monotonic::NowNs;
using monotonic::SleepUntilNs;

std::string LoadAverage()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The CPUs this process may run on, as nproc counts them: under
// `taskset -c 0-3` the loaded runs spin 4 threads on those 4 CPUs.
int UsableCpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

// One spinning thread per usable CPU, at normal priority.
class SpinLoad {
public:
    explicit SpinLoad(int threads)
    {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                uint64_t x = 1;
                while (!stop_.load(std::memory_order_relaxed))
                    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
                sink_.fetch_add(x, std::memory_order_relaxed);
            });
    }
    ~SpinLoad()
    {
        stop_.store(true);
        for (std::thread& t : threads_)
            t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sink_{0};
    std::vector<std::thread> threads_;
};

struct Spread {
    size_t n = 0;
    double p50 = 0, p99 = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v)
{
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    auto rank = [&](double pct) {
        size_t k = size_t(std::ceil(pct / 100.0 * double(v.size())));
        return v[std::min(std::max<size_t>(k, 1), v.size()) - 1];
    };
    s.n = v.size();
    s.p50 = rank(50);
    s.p99 = rank(99);
    s.max = v.back();
    return s;
}

// The most of `ns` (sorted) in any window of 1 s.
size_t MostInASecond(const std::vector<int64_t>& ns)
{
    size_t most = 0;
    for (size_t i = 0, j = 0; i < ns.size(); ++i) {
        while (j < ns.size() && ns[j] - ns[i] <= 1000000000LL)
            ++j;
        most = std::max(most, j - i);
    }
    return most;
}

// ---------------------------------------------------------------------------
// Latency at 33 changes a second, with an extra change every 2 s.

struct LatencyFigures {
    std::string problem;
    Spread regular, extra, all, toWrite;
    size_t changes = 0, carried = 0, mostWrites = 0, mostArrivals = 0;
    double messagesPerSecond = 0;
    int policy = 0;
};

// Change k sets slots 1 and 2 to k (slot 1 low byte, slot 2 high byte); an
// extra change sets slot 100 to its own count.
struct Change {
    int64_t ns;
    int slot;
    uint16_t value;
    bool extra;
};

// Makes the changes on the stream for `seconds`: 33 a second, and an extra
// one every 2 s.
std::vector<Change> MakeChanges(DmxStream& stream, double seconds)
{
    std::vector<Change> changes;
    const int64_t period = 1000000000LL / 33;
    const int64_t start = NowNs();
    const int64_t end = start + int64_t(seconds * 1e9);
    int64_t next = start, nextExtra = start + 2000000000LL + 5000000;
    uint16_t count = 0, extras = 0;
    while (next < end) {
        const bool extra = nextExtra < next;
        SleepUntilNs(extra ? nextExtra : next);
        if (extra) {
            ++extras;
            const uint8_t v = uint8_t(extras);
            changes.push_back({NowNs(), 100, uint16_t(v), true});
            stream.SetSlot(100, v);
            // A few milliseconds after a regular change, as an unrelated
            // source's change would come.
            nextExtra += 2000000000LL;
        } else {
            ++count;
            const uint8_t b[2] = {uint8_t(count & 0xFF), uint8_t(count >> 8)};
            changes.push_back({NowNs(), 1, count, false});
            stream.SetSlots(1, b, 2);
            next += period;
        }
    }
    return changes;
}

// For each change, the first of the messages (`times` in order, `payloads`
// from the start code on) at or after it that carries it: the values only
// rise, so a value at least the change's. The delay in ms, -1 when none did.
std::vector<double> DelaysToCarry(const std::vector<Change>& changes, const std::vector<int64_t>& times,
                                  const std::vector<Bytes>& payloads)
{
    std::vector<double> delays;
    size_t from = 0;
    for (const Change& c : changes) {
        while (from < times.size() && times[from] < c.ns)
            ++from;
        double ms = -1;
        for (size_t i = from; i < times.size() && ms < 0; ++i) {
            const Bytes& p = payloads[i];
            const uint16_t v = c.slot == 1 ? uint16_t(p[1] | (p[2] << 8)) : p[100];
            if (c.slot == 1 ? v >= c.value : v == uint8_t(c.value))
                ms = double(times[i] - c.ns) / 1e6;
        }
        delays.push_back(ms);
    }
    return delays;
}

// The figures of a run from its changes, the stream's label 6 writes and the
// messages the emulator took.
void Figure(LatencyFigures* f, const std::vector<Change>& changes, const std::vector<int64_t>& writes,
            const std::vector<Bytes>& written, const std::vector<int64_t>& arrivals,
            const std::vector<Bytes>& arrived, double seconds)
{
    std::vector<double> regular, extra, all, toWrite;
    const std::vector<double> toCarry = DelaysToCarry(changes, arrivals, arrived);
    for (size_t i = 0; i < changes.size(); ++i) {
        if (toCarry[i] < 0)
            continue;
        (changes[i].extra ? extra : regular).push_back(toCarry[i]);
        all.push_back(toCarry[i]);
        ++f->carried;
    }
    for (const double ms : DelaysToCarry(changes, writes, written))
        if (ms >= 0)
            toWrite.push_back(ms);
    f->toWrite = SpreadOf(toWrite);
    f->changes = changes.size();
    f->regular = SpreadOf(regular);
    f->extra = SpreadOf(extra);
    f->all = SpreadOf(all);
    f->mostWrites = MostInASecond(writes);
    f->mostArrivals = MostInASecond(arrivals);
    f->messagesPerSecond = double(arrivals.size()) / seconds;
    if (f->carried != f->changes)
        f->problem = std::to_string(f->changes - f->carried) + " changes never carried";
}

LatencyFigures RunLatency(double seconds, bool realtime)
{
    LatencyFigures f;
    testbench::WidgetEmulator emu;
    if (!emu.Ok() || !standin::Attach(emu.NodePath())) {
        f.problem = "no pseudo-terminal or stand-in";
        return f;
    }
    standin::Reset();
    DmxStream stream;
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    opt.realtime = realtime;
    const StreamResult r = stream.Open(emu.NodePath(), DMX_USB_PRO, opt);
    if (r != StreamResult::Ok) {
        f.problem = std::string("Open: ") + StreamResultText(r);
        standin::Detach();
        return f;
    }
    SleepUntilNs(NowNs() + 300000000);
    emu.ClearReceived();
    standin::ClearTrace();
    const std::vector<Change> changes = MakeChanges(stream, seconds);
    SleepUntilNs(NowNs() + 200000000);
    f.policy = stream.Stats().policy;
    // The library's own part: the write of the label 6 message (its entry,
    // timed by the stand-in on the stream's thread).
    std::vector<int64_t> writes;
    std::vector<Bytes> written;
    for (const standin::Event& e : standin::Trace(standin::Req::Write))
        if (e.bytes.size() >= 106 && e.bytes[0] == 0x7E && e.bytes[1] == PKT_DMXOUT) {
            writes.push_back(e.ns);
            written.push_back(Bytes(e.bytes.begin() + 4, e.bytes.end()));  // start code on
        }
    stream.Stop();
    standin::Detach();
    std::vector<int64_t> arrivals;
    std::vector<Bytes> arrived;
    for (const testbench::Message& m : emu.Messages())
        if (m.label == PKT_DMXOUT && m.endOk && m.payload.size() >= 101) {
            arrivals.push_back(m.ns);
            arrived.push_back(m.payload);
        }
    Figure(&f, changes, writes, written, arrivals, arrived, seconds);
    return f;
}

int RunLatencies(double seconds)
{
    printf("== PRO rate 40: SetSlots at 33 a second and an extra change every 2 s, to the label 6 "
           "message's end byte on the emulator, %.0f s each\n",
           seconds);
    printf("| load | changes | carried | to the end byte, ms p50 / p99 / max | regular | extra | to "
           "the write | messages/s | most writes in 1 s | most arrivals in 1 s |\n");
    printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
    int bad = 0;
    const struct {
        bool loaded, realtime;
    } runs[] = {{false, false}, {true, false}, {true, true}};
    for (const auto& run : runs) {
        LatencyFigures f;
        {
            std::unique_ptr<SpinLoad> load(run.loaded ? new SpinLoad(UsableCpus()) : nullptr);
            f = RunLatency(seconds, run.realtime);
        }
        const std::string name = std::string(run.loaded ? "every core spinning" : "no load of its own") +
                                 (f.policy == SCHED_FIFO ? ", SCHED_FIFO" : ", SCHED_OTHER");
        auto fmt = [](const Spread& s) {
            char b[96];
            snprintf(b, sizeof b, "%.2f / %.2f / %.2f", s.p50, s.p99, s.max);
            return std::string(b);
        };
        printf("| %s | %zu | %zu | %s | %s | %s | %s | %.1f | %zu | %zu |%s%s\n", name.c_str(),
               f.changes, f.carried, fmt(f.all).c_str(), fmt(f.regular).c_str(), fmt(f.extra).c_str(),
               fmt(f.toWrite).c_str(), f.messagesPerSecond, f.mostWrites, f.mostArrivals,
               f.problem.empty() ? "" : " PROBLEM: ", f.problem.c_str());
        fflush(stdout);
        bad += !f.problem.empty();
    }
    return bad;
}

// ---------------------------------------------------------------------------
// Fades: how many frames carry a 2 s fade's steps.

struct FadeFigures {
    std::string problem;
    std::vector<size_t> steps;  // frames (messages) with levels between
    std::vector<double> toTargetMs;  // Fade call to the first frame with the targets
    size_t torn = 0;
};

FadeFigures RunFades(_EnttecInterfaces kind, int fades)
{
    FadeFigures f;
    testbench::WidgetEmulator emu;
    if (kind == OPEN_DMX_USB)
        emu.SetSilent(true);
    if (!emu.Ok() || !standin::Attach(emu.NodePath())) {
        f.problem = "no pseudo-terminal or stand-in";
        return f;
    }
    standin::Reset();
    DmxStream stream;
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    const StreamResult r = stream.Open(emu.NodePath(), kind, opt);
    if (r != StreamResult::Ok) {
        f.problem = std::string("Open: ") + StreamResultText(r);
        standin::Detach();
        return f;
    }
    for (int i = 0; i < fades; ++i) {
        const uint8_t from = i % 2 == 0 ? 0 : 255, to = uint8_t(255 - from);
        const Bytes start(512, from), target(512, to);
        stream.SetSlots(1, start.data(), 512);
        SleepUntilNs(NowNs() + 300000000);
        standin::ClearTrace();
        emu.ClearReceived();
        const int64_t began = NowNs();
        stream.Fade(1, target.data(), 512, 2000);
        stream.WaitFades(10000);
        SleepUntilNs(NowNs() + 200000000);
        std::vector<std::pair<int64_t, Bytes>> out;
        if (kind == OPEN_DMX_USB) {
            for (const testbench::ReceivedFrame& fr : testbench::ReceiveFrames(standin::Trace()))
                if (!fr.cut && fr.slots.size() == 512)
                    out.push_back({fr.startNs, fr.slots});
        } else {
            for (const testbench::Message& m : emu.Messages())
                if (m.label == PKT_DMXOUT && m.endOk && m.payload.size() == 513)
                    out.push_back({m.ns, Bytes(m.payload.begin() + 1, m.payload.end())});
        }
        size_t steps = 0;
        double toTarget = -1;
        for (const auto& o : out) {
            if (std::count(o.second.begin(), o.second.end(), o.second[0]) != 512)
                ++f.torn;
            const uint8_t l = o.second[0];
            steps += l != from && l != to;
            if (l == to && toTarget < 0)
                toTarget = double(o.first - began) / 1e6;
        }
        f.steps.push_back(steps);
        f.toTargetMs.push_back(toTarget);
    }
    stream.Stop();
    standin::Detach();
    return f;
}

int RunFadeParts(int fades)
{
    printf("== a 2 s fade of all 512 slots (0 to 255 and back), %d fades a kind, rate 40: the frames "
           "(messages) with its steps, and its Fade call to the first with its targets\n",
           fades);
    printf("| kind | fades | steps each (min / max; 2 s x 40 = 80) | to the targets ms (min / max) "
           "| torn |\n| --- | --- | --- | --- | --- |\n");
    int bad = 0;
    for (_EnttecInterfaces kind : {OPEN_DMX_USB, DMX_USB_PRO}) {
        const FadeFigures f = RunFades(kind, fades);
        const auto steps = std::minmax_element(f.steps.begin(), f.steps.end());
        const auto ms = std::minmax_element(f.toTargetMs.begin(), f.toTargetMs.end());
        if (f.steps.empty()) {
            printf("| %s | 0 | - | - | - | PROBLEM: %s\n", kind == OPEN_DMX_USB ? "OPEN" : "PRO",
                   f.problem.c_str());
            ++bad;
            continue;
        }
        printf("| %s 40 | %zu | %zu / %zu | %.1f / %.1f | %zu |\n",
               kind == OPEN_DMX_USB ? "OPEN frames/s" : "PRO messages/s", f.steps.size(), *steps.first,
               *steps.second, *ms.first, *ms.second, f.torn);
        fflush(stdout);
    }
    return bad;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 60;
    int fades = 5;
    std::vector<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = atof(argv[++i]);
        else if (a == "--fades" && i + 1 < argc)
            fades = atoi(argv[++i]);
        else if (a == "latency" || a == "fades")
            parts.push_back(a);
        else {
            fprintf(stderr, "usage: stream_rate_bench [latency] [fades] [--seconds S] [--fades N]\n");
            return 2;
        }
    }
    if (parts.empty())
        parts = {"latency", "fades"};
    printf("stream_rate_bench: nproc %d (the CPUs it may run on; loaded runs spin as many threads), "
           "load average %s\n",
           UsableCpus(), LoadAverage().c_str());
    int bad = 0;
    for (const std::string& p : parts) {
        bad += p == "latency" ? RunLatencies(seconds) : RunFadeParts(fades);
        printf("\n");
    }
    printf("stream_rate_bench: load average at the end %s; %d run(s) with a problem\n",
           LoadAverage().c_str(), bad);
    return bad == 0 ? 0 : 1;
}
