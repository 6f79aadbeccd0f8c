// Measurements of the continuous stream (DmxStream) on the test bench, as
// plain timed runs: a run of 5000 frames is one measurement, which Google
// Benchmark's iteration model does not fit.
//
//   stream_bench [calls] [timing] [cpu] [latency] [recovery]   (none given: all)
//       [--frames N] [--seconds S] [--cycles N] [--variants a,b,...]
//
// timing    OPEN DMX USB frames through the stand-in's wire model and the
//           receiver model: break, mark, frame-start lateness, cut frames,
//           for the stream idle / under load, normal priority / SCHED_FIFO,
//           and the interface object's SendDMX in a paced loop.
// cpu       CPU time of the stream's thread per frame (OPEN at 44 frames/s,
//           PRO at 40 messages/s), beside SendDMX in a paced loop.
// latency   SetSlots of a batch to the frame that carries it.
// recovery  replug to the first good frame, both kinds.
// calls     what a break is made of: the break ioctls' own time through the
//           stand-in, and the time taken from a thread spinning on the clock
//           for a break's length (normal priority and SCHED_FIFO).
//
// Load: one spinning thread per online CPU, at normal priority, started
// before the stream opens and stopped after it stops.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dmx_receiver.h"
#include "enttecdmxusb.h"
#include "monotonic_clock.h"
#include "test_support.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"
#include <enttec/dmx_stream.h>

using namespace enttec;

namespace {

using Bytes = std::vector<uint8_t>;

using monotonic::NowNs;
using monotonic::SleepUntilNs;

void SleepMs(int64_t ms) { SleepUntilNs(NowNs() + ms * 1000000); }

std::string LoadAverage()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Levels 1..255 (a slot left at 0 shows), differing with `seed`.
Bytes Pattern(int slots, int seed)
{
    Bytes b(static_cast<size_t>(slots));
    for (int i = 0; i < slots; ++i)
        b[size_t(i)] = uint8_t(1 + (i * 7 + seed) % 255);
    return b;
}

// ---------------------------------------------------------------------------
// Figures.

struct Spread {
    size_t n = 0;
    double min = 0, median = 0, p99 = 0, max = 0;
};

// Nearest rank, as the receiver model's summary.
double Rank(const std::vector<double>& sorted, double pct)
{
    if (sorted.empty())
        return 0;
    size_t k = size_t(std::ceil(pct / 100.0 * double(sorted.size())));
    k = std::min(std::max<size_t>(k, 1), sorted.size());
    return sorted[k - 1];
}

Spread SpreadOf(std::vector<double> v)
{
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.n = v.size();
    s.min = v.front();
    s.median = Rank(v, 50);
    s.p99 = Rank(v, 99);
    s.max = v.back();
    return s;
}

std::string Fmt(const Spread& s, int decimals = 1)
{
    if (s.n == 0)
        return "-";
    char buf[160];
    snprintf(buf, sizeof buf, "%.*f / %.*f / %.*f / %.*f", decimals, s.min, decimals, s.median, decimals,
             s.p99, decimals, s.max);
    return buf;
}

// ---------------------------------------------------------------------------
// Load and CPU time.

// One spinning thread per online CPU, at normal priority.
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
    ~SpinLoad() { Stop(); }
    void Stop()
    {
        stop_.store(true);
        for (std::thread& t : threads_)
            if (t.joinable())
                t.join();
    }
    int Threads() const { return int(threads_.size()); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sink_{0};
    std::vector<std::thread> threads_;
};

// The CPUs this process may run on, as nproc counts them: under
// `taskset -c 0-3` the loaded runs spin 4 threads on those 4 CPUs.
int OnlineCpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

std::set<pid_t> Tasks()
{
    std::set<pid_t> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.insert(pid_t(atoi(e->d_name)));
        closedir(d);
    }
    return out;
}

// The one task that is in `after` and not in `before` (0 when not exactly one).
pid_t NewTask(const std::set<pid_t>& before, const std::set<pid_t>& after)
{
    pid_t found = 0;
    int count = 0;
    for (pid_t t : after)
        if (!before.count(t)) {
            found = t;
            ++count;
        }
    return count == 1 ? found : 0;
}

// The CPU-time clock of another thread of this process, by its thread id:
// the kernel's encoding of a per-thread scheduler clock (what glibc's
// pthread_getcpuclockid builds from the thread's id). It reads the same
// run time that getrusage(RUSAGE_THREAD) reports on that thread, in
// nanoseconds instead of split into user and system ticks.
clockid_t ThreadClock(pid_t tid) { return clockid_t((~unsigned(tid) << 3) | 6u); }

int64_t ClockNs(clockid_t clock)
{
    timespec t;
    if (clock_gettime(clock, &t) != 0)
        return -1;
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// getrusage(RUSAGE_THREAD) of the calling thread: user + system, ns.
int64_t OwnRusageNs()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return (int64_t(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000 +
           (int64_t(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000;
}

// utime + stime of a thread of this process from /proc (clock ticks, as
// getrusage(RUSAGE_THREAD) gives them on that thread), ns; -1 when unread.
int64_t TaskStatNs(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(f, line))
        return -1;
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Fields after the command: state is field 3; utime 14, stime 15.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < line.size()) {
        const size_t end = line.find(' ', at);
        fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    if (fields.size() < 13)
        return -1;
    const long tick = sysconf(_SC_CLK_TCK);
    const int64_t ticks = atoll(fields[11].c_str()) + atoll(fields[12].c_str());
    return ticks * (1000000000 / tick);
}

// Context switches of a thread of this process: involuntary (preempted while
// runnable) or voluntary (it waited: each sleep or poll that blocked);
// -1 when unread.
int64_t TaskSwitches(pid_t tid, bool voluntary)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    const std::string key = voluntary ? "voluntary_ctxt_switches:" : "nonvoluntary_ctxt_switches:";
    while (std::getline(f, line))
        if (line.compare(0, key.size(), key) == 0)
            return atoll(line.c_str() + key.size());
    return -1;
}

int64_t TaskPreemptions(pid_t tid) { return TaskSwitches(tid, false); }

int64_t OwnPreemptions()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nivcsw;
}

int64_t OwnWaits()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

// Time a thread of this process spent runnable but waiting for a CPU
// (schedstat's run delay), ns; -1 when unread. "thread-self" for the caller.
int64_t RunDelayNs(const std::string& task)
{
    std::ifstream f("/proc/" + task + "/schedstat");
    int64_t run = 0, delay = -1;
    f >> run >> delay;
    return f ? delay : -1;
}

std::string TaskPath(pid_t tid) { return "self/task/" + std::to_string(tid); }

// Machine-wide time taken from the guest's threads: interrupts, softirqs
// and (in a virtual machine) time the host ran something else, summed over
// every CPU, in ms (from /proc/stat).
struct Taken {
    double irqMs = 0, softirqMs = 0, stealMs = 0;
};

Taken TakenNow()
{
    std::ifstream f("/proc/stat");
    std::string cpu;
    int64_t v[8] = {};
    f >> cpu;
    for (int64_t& x : v)
        f >> x;
    const double ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
    Taken t;
    t.irqMs = double(v[5]) * ms;
    t.softirqMs = double(v[6]) * ms;
    t.stealMs = double(v[7]) * ms;
    return t;
}

Taken TakenSince(const Taken& a)
{
    const Taken b = TakenNow();
    Taken d;
    d.irqMs = b.irqMs - a.irqMs;
    d.softirqMs = b.softirqMs - a.softirqMs;
    d.stealMs = b.stealMs - a.stealMs;
    return d;
}

bool CheckThreadClock()
{
    clockid_t own;
    if (pthread_getcpuclockid(pthread_self(), &own) != 0)
        return false;
    return own == ThreadClock(pid_t(gettid()));
}

const char* PolicyName(int policy)
{
    switch (policy) {
    case SCHED_OTHER: return "SCHED_OTHER";
    case SCHED_FIFO: return "SCHED_FIFO";
    case SCHED_RR: return "SCHED_RR";
    default: return "?";
    }
}

// ---------------------------------------------------------------------------
// OPEN DMX USB frames as the receiver model sees them.

struct FrameFigures {
    std::string name;
    std::string problem;  // empty when the run went through
    double breakSetUs = 0, mabSetUs = 0;
    size_t frames = 0;
    double fps = 0;
    size_t cut = 0;
    std::string faults;  // per-fault counts, when any
    size_t belowBreak = 0, belowMark = 0, wrongSlots = 0;
    Spread breakUs, mabUs, lateUs;
    bool lateFromGrid = false;  // lateness against deadlines rebuilt from the starts
    size_t restarts = 0;  // times the rebuilt deadlines start again from a frame
    size_t earlierThanGrid = 0;  // starts before their rebuilt deadline (0 when it holds)
    // The stream's own statistics.
    bool stream = false;
    int policy = -1;
    bool realtimeRefused = false;
    uint64_t framesSent = 0, lateFrames = 0;
    double worstLateUs = 0;
    int loadThreads = 0;
    int64_t preemptions = -1;  // of the sending thread during the run
    std::string worstBreaks, worstMarks;
    double runDelayMs = -1;  // of the sending thread during the run
    Taken taken;  // machine-wide during the run
    size_t overBy20 = 0;  // frames with break or mark more than 20 us over
    std::string loadBefore, loadAfter;
    double seconds = 0;
};

std::string FaultText(const std::vector<testbench::ReceivedFrame>& frames)
{
    static const struct {
        unsigned bit;
        const char* name;
    } kNames[] = {{testbench::kCutByBreak, "cut_by_break"}, {testbench::kLostInBreak, "lost_in_break"},
                  {testbench::kFlushed, "flushed"},         {testbench::kForeignBytes, "foreign"},
                  {testbench::kShortBreak, "short_break"},  {testbench::kShortMark, "short_mark"},
                  {testbench::kTooLong, "too_long"}};
    std::string out;
    for (const auto& n : kNames) {
        size_t c = 0;
        for (const testbench::ReceivedFrame& f : frames)
            c += (f.faults & n.bit) != 0;
        if (c)
            out += std::string(out.empty() ? "" : " ") + n.name + " " + std::to_string(c);
    }
    return out;
}

// "frame N: X us" for the `count` frames with the largest value, ranked.
std::string Worst(const std::vector<testbench::ReceivedFrame>& frames, bool mark, size_t count)
{
    std::vector<std::pair<int64_t, size_t>> v;
    for (size_t i = 0; i < frames.size(); ++i)
        v.emplace_back(mark ? frames[i].mabNs : frames[i].breakNs, i);
    std::sort(v.rbegin(), v.rend());
    std::string out;
    char buf[64];
    for (size_t i = 0; i < std::min(count, v.size()); ++i) {
        snprintf(buf, sizeof buf, "%sframe %zu: %.1f", i ? ", " : "", v[i].second,
                 double(v[i].first) / 1000.0);
        out += buf;
    }
    return out;
}

// Break, mark, cut frames and slots of `frames` against the settings;
// `lateNs` per frame when known (else empty).
void Measure(const std::vector<testbench::ReceivedFrame>& frames, const Bytes& slots,
             std::vector<double> lateUs, FrameFigures* f)
{
    std::vector<double> br, mk;
    for (const testbench::ReceivedFrame& r : frames) {
        br.push_back(double(r.breakNs) / 1000.0);
        if (br.back() < f->breakSetUs)
            ++f->belowBreak;
        if (r.mabNs >= 0) {
            mk.push_back(double(r.mabNs) / 1000.0);
            if (mk.back() < f->mabSetUs)
                ++f->belowMark;
        }
        if (double(r.breakNs) / 1000.0 > f->breakSetUs + 20 ||
            (r.mabNs >= 0 && double(r.mabNs) / 1000.0 > f->mabSetUs + 20))
            ++f->overBy20;
        if (r.cut)
            ++f->cut;
        if (r.mabNs < 0 || r.startCode != 0 || r.slots != slots)
            ++f->wrongSlots;
    }
    f->frames = frames.size();
    if (frames.size() > 1)
        f->fps =
            double(frames.size() - 1) * 1e9 / double(frames.back().startNs - frames.front().startNs);
    f->faults = FaultText(frames);
    f->worstBreaks = Worst(frames, false, 4);
    f->worstMarks = Worst(frames, true, 4);
    f->breakUs = SpreadOf(br);
    f->mabUs = SpreadOf(mk);
    f->lateUs = SpreadOf(std::move(lateUs));
}

// The stand-in records each call of the stream's thread in a vector; were it
// to grow during the run, the copy would land inside a break or a mark. Calls
// on the node fill it to `events` and ClearTrace keeps the capacity.
void PregrowTrace(const std::string& node, size_t events)
{
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    for (size_t i = 0; i < events; ++i)
        ioctl(fd, TIOCCBRK);
    close(fd);
    standin::ClearTrace();
}

struct TimingVariant {
    std::string name;
    bool stream = true;  // false: SendDMX in a paced loop
    bool load = false;
    bool fifo = false;
};

// Each frame's start against its deadline, the deadlines rebuilt from the
// starts (restarts and starts before the deadline counted in *fig).
std::vector<double> LatenessFromRebuiltGrid(const std::vector<testbench::ReceivedFrame>& received,
                                            int64_t period, FrameFigures* fig)
{
    // The deadlines, rebuilt as the stream makes them: the first one is
    // found from the first frames (a break never starts before its deadline,
    // so it is at most the earliest start less i periods), then each is the
    // one before plus a period, or, after a frame more than 1 ms late, that
    // frame's start plus a period (the stream starts its grid again there
    // rather than send frames closer than a period).
    int64_t first = INT64_MAX;
    for (size_t i = 0; i < std::min<size_t>(received.size(), 40); ++i)
        first = std::min(first, received[i].startNs - int64_t(i) * period);
    std::vector<double> late;
    // Twice: the second time from a first deadline moved back by the
    // earliest start before it (the first 40 frames give an estimate a few
    // microseconds late).
    for (int pass = 0; pass < 2; ++pass) {
        late.clear();
        fig->restarts = 0;
        fig->earlierThanGrid = 0;
        int64_t deadline = first, earliest = 0;
        for (const testbench::ReceivedFrame& fr : received) {
            late.push_back(double(fr.startNs - deadline) / 1000.0);
            if (fr.startNs < deadline) {
                ++fig->earlierThanGrid;
                if (fig->restarts == 0)
                    earliest = std::min(earliest, fr.startNs - deadline);
            }
            // A frame more than 1 ms late starts the grid again from its break.
            if (fr.startNs - deadline > 1000000) {
                deadline = fr.startNs + period;
                ++fig->restarts;
            } else {
                deadline += period;
            }
        }
        first += earliest;
    }
    return late;
}

// The stream, 40 frames/s, break 176 us, mark 16 us, 512 slots, until
// `frames` frames went out.
FrameFigures RunStreamTiming(const TimingVariant& v, int frames)
{
    FrameFigures f;
    f.name = v.name;
    f.stream = true;
    DmxStreamOptions opt;
    opt.realtime = v.fifo;
    f.breakSetUs = opt.breakUs;
    f.mabSetUs = opt.mabUs;
    const Bytes levels = Pattern(512, 3);

    testbench::WidgetEmulator emu;
    emu.SetSilent(true);
    if (!emu.Ok() || !standin::Attach(emu.NodePath())) {
        f.problem = "no pseudo-terminal or stand-in";
        return f;
    }
    standin::Reset();
    PregrowTrace(emu.NodePath(), size_t(frames) * 4 + 4096);
    f.loadBefore = LoadAverage();
    std::unique_ptr<SpinLoad> load;
    if (v.load)
        load.reset(new SpinLoad(OnlineCpus()));
    f.loadThreads = load ? load->Threads() : 0;

    DmxStream stream;
    stream.SetSlots(1, levels.data(), 512);
    const int64_t start = NowNs();
    const std::set<pid_t> before = Tasks();
    const StreamResult r = stream.Open(emu.NodePath(), OPEN_DMX_USB, opt);
    if (r != StreamResult::Ok) {
        f.problem = std::string("Open: ") + StreamResultText(r);
        standin::Detach();
        return f;
    }
    const pid_t tid = NewTask(before, Tasks());
    const int64_t preempted0 = tid ? TaskPreemptions(tid) : -1;
    const int64_t delay0 = tid ? RunDelayNs(TaskPath(tid)) : -1;
    const Taken taken0 = TakenNow();
    const int64_t limit =
        start + (int64_t(frames) * 1000000000LL / opt.rate) * 3 / 2 + 10 * 1000000000LL;
    while (stream.Stats().framesSent < uint64_t(frames) && NowNs() < limit &&
           stream.State() == StreamState::Running) {
        SleepMs(200);
        emu.ClearReceived();  // what the sink kept of the frames
    }
    const int64_t preempted1 = tid ? TaskPreemptions(tid) : -1;
    if (preempted0 >= 0 && preempted1 >= 0)
        f.preemptions = preempted1 - preempted0;
    const int64_t delay1 = tid ? RunDelayNs(TaskPath(tid)) : -1;
    if (delay0 >= 0 && delay1 >= 0)
        f.runDelayMs = double(delay1 - delay0) / 1e6;
    f.taken = TakenSince(taken0);
    stream.Stop();
    f.seconds = double(NowNs() - start) / 1e9;
    const DmxStreamStats st = stream.Stats();
    load.reset();
    f.loadAfter = LoadAverage();
    const std::vector<standin::Event> trace = standin::Trace();
    standin::Detach();

    f.policy = st.policy;
    f.realtimeRefused = st.realtimeRefused;
    f.framesSent = st.framesSent;
    f.lateFrames = st.lateFrames;
    f.worstLateUs = double(st.worstLateNs) / 1000.0;
    if (st.framesSent < uint64_t(frames))
        f.problem = "only " + std::to_string(st.framesSent) + " frames went out";

    const std::vector<testbench::ReceivedFrame> received = testbench::ReceiveFrames(trace);
    const std::vector<double> late = LatenessFromRebuiltGrid(received, 1000000000LL / opt.rate, &f);
    f.lateFromGrid = true;
    Measure(received, levels, late, &f);
    return f;
}

// Receiver frames of a trace window that starts at a frame's BreakOn.
std::vector<testbench::ReceivedFrame> Window(const std::vector<standin::Event>& a,
                                             const std::vector<standin::Event>& b)
{
    std::vector<standin::Event> w;
    w.reserve(a.size() + b.size());
    w.insert(w.end(), a.begin(), a.end());
    w.insert(w.end(), b.begin(), b.end());
    return testbench::ReceiveFrames(w);
}

// The interface object's SendDMX (break 88 us, mark 8 us, 513 one-byte
// writes) at 40 frames/s, paced with clock_nanosleep to absolute deadlines.
// The trace is taken after each frame (each write of the object is an event)
// and judged two frames at a time, so a frame is judged with the next break.
FrameFigures RunSendDmxTiming(const TimingVariant& v, int frames)
{
    FrameFigures f;
    f.name = v.name;
    f.breakSetUs = 88;
    f.mabSetUs = 8;
    const Bytes levels = Pattern(512, 5);
    testbench::WidgetEmulator emu;
    emu.SetSilent(true);
    if (!emu.Ok() || !standin::Attach(emu.NodePath())) {
        f.problem = "no pseudo-terminal or stand-in";
        return f;
    }
    standin::Reset();
    EnttecDMXUSB dev(OPEN_DMX_USB, emu.NodePath());
    if (!dev.IsAvailable()) {
        standin::Detach();
        f.problem = "OPEN DMX USB object not available";
        return f;
    }
    for (int i = 1; i <= 512; ++i)
        dev.SetCanalDMX(i, levels[size_t(i - 1)]);
    f.loadBefore = LoadAverage();
    std::unique_ptr<SpinLoad> load;
    if (v.load)
        load.reset(new SpinLoad(OnlineCpus()));
    f.loadThreads = load ? load->Threads() : 0;

    const int64_t period = 1000000000LL / 40;
    std::vector<testbench::ReceivedFrame> received;
    std::vector<double> late;
    std::vector<standin::Event> previous;
    standin::ClearTrace();
    const int64_t preempted0 = OwnPreemptions();
    const int64_t delay0 = RunDelayNs("thread-self");
    const Taken taken0 = TakenNow();
    const int64_t first = NowNs() + 10 * 1000000;
    for (int i = 0; i < frames; ++i) {
        const int64_t deadline = first + int64_t(i) * period;
        SleepUntilNs(deadline);
        dev.SendDMX();
        std::vector<standin::Event> chunk = standin::Trace();
        standin::ClearTrace();
        for (const standin::Event& e : chunk)
            if (e.req == standin::Req::BreakOn) {
                late.push_back(double(e.ns - deadline) / 1000.0);
                break;
            }
        if (!previous.empty()) {
            const std::vector<testbench::ReceivedFrame> two = Window(previous, chunk);
            if (!two.empty())
                received.push_back(two.front());
        }
        previous = std::move(chunk);
        if (i % 40 == 0)
            emu.ClearReceived();
    }
    const std::vector<testbench::ReceivedFrame> last = testbench::ReceiveFrames(previous);
    if (!last.empty())
        received.push_back(last.front());
    f.seconds = double(NowNs() - first) / 1e9;
    f.preemptions = OwnPreemptions() - preempted0;
    f.runDelayMs = double(RunDelayNs("thread-self") - delay0) / 1e6;
    f.taken = TakenSince(taken0);
    load.reset();
    f.loadAfter = LoadAverage();
    standin::Detach();
    if (received.size() != size_t(frames))
        f.problem =
            std::to_string(received.size()) + " frames received of " + std::to_string(frames) + " sent";
    Measure(received, levels, late, &f);
    return f;
}

void PrintFrameFigures(const FrameFigures& f)
{
    printf("-- %s\n", f.name.c_str());
    if (!f.problem.empty())
        printf("   PROBLEM: %s\n", f.problem.c_str());
    if (f.stream)
        printf("   policy (stream statistics): %s%s; framesSent %" PRIu64 ", lateFrames %" PRIu64
               ", worstLate %.1f us\n",
               PolicyName(f.policy), f.realtimeRefused ? " (SCHED_FIFO refused)" : "", f.framesSent,
               f.lateFrames, f.worstLateUs);
    else
        printf("   policy: SCHED_OTHER (the calling thread), timer slack as inherited\n");
    printf("   load threads %d; load average %s -> %s; %.1f s; involuntary context switches of the "
           "sending thread %" PRId64 "; frames with break or mark > 20 us over %zu\n",
           f.loadThreads, f.loadBefore.c_str(), f.loadAfter.c_str(), f.seconds, f.preemptions,
           f.overBy20);
    printf("   frames %zu (%.2f/s), cut %zu%s%s, wrong slots %zu\n", f.frames, f.fps, f.cut,
           f.faults.empty() ? "" : ": ", f.faults.c_str(), f.wrongSlots);
    printf("   break us (setting %.0f) min / median / p99 / max: %s; p99 overshoot %.1f; below "
           "setting %zu\n",
           f.breakSetUs, Fmt(f.breakUs).c_str(), f.breakUs.p99 - f.breakSetUs, f.belowBreak);
    printf("   mark  us (setting %.0f) min / median / p99 / max: %s; p99 overshoot %.1f; below "
           "setting %zu\n",
           f.mabSetUs, Fmt(f.mabUs).c_str(), f.mabUs.p99 - f.mabSetUs, f.belowMark);
    printf("   sending thread waited for a CPU %.1f ms in all; machine-wide irq %.0f ms, softirq %.0f "
           "ms, steal %.0f ms (sums over every CPU)\n",
           f.runDelayMs, f.taken.irqMs, f.taken.softirqMs, f.taken.stealMs);
    printf("   largest breaks (us): %s\n   largest marks (us): %s\n", f.worstBreaks.c_str(),
           f.worstMarks.c_str());
    printf("   frame start late us%s p50 / p99 / max: %.1f / %.1f / %.1f\n",
           f.lateFromGrid ? " (against the deadlines rebuilt from the starts)" : "", f.lateUs.median,
           f.lateUs.p99, f.lateUs.max);
    if (f.lateFromGrid)
        printf("   rebuilt deadlines: %zu restart(s) after a frame over 1 ms late, %zu "
               "start(s) before the deadline\n",
               f.restarts, f.earlierThanGrid);
    fflush(stdout);
}

int RunTiming(int frames, const std::vector<std::string>& only)
{
    const std::vector<TimingVariant> all = {
        {"stream idle, normal priority", true, false, false},
        {"stream idle, SCHED_FIFO", true, false, true},
        {"stream loaded, normal priority", true, true, false},
        {"stream loaded, SCHED_FIFO", true, true, true},
        {"SendDMX idle", false, false, false},
        {"SendDMX loaded", false, true, false},
    };
    static const char* keys[] = {"stream-idle",      "stream-idle-fifo", "stream-load",
                                 "stream-load-fifo", "senddmx-idle",     "senddmx-load"};
    printf("== timing: OPEN DMX USB, 40 frames/s, %d frames a variant; stream break 176 us, "
           "mark 16 us; SendDMX 88 / 8 us\n",
           frames);
    std::vector<FrameFigures> results;
    for (size_t i = 0; i < all.size(); ++i) {
        if (!only.empty() && std::find(only.begin(), only.end(), keys[i]) == only.end())
            continue;
        results.push_back(all[i].stream ? RunStreamTiming(all[i], frames)
                                        : RunSendDmxTiming(all[i], frames));
        PrintFrameFigures(results.back());
    }
    printf("\n| variant | policy | frames | cut | break min / median / p99 / max (us) | "
           "break p99 over | mark min / median / p99 / max (us) | mark p99 over | start late "
           "p50 / p99 / max (us) |\n| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
    int bad = 0;
    for (const FrameFigures& f : results) {
        printf("| %s | %s | %zu | %zu | %s | %.1f | %s | %.1f | %.1f / %.1f / %.1f |\n", f.name.c_str(),
               f.stream ? PolicyName(f.policy) : "SCHED_OTHER", f.frames, f.cut, Fmt(f.breakUs).c_str(),
               f.breakUs.p99 - f.breakSetUs, Fmt(f.mabUs).c_str(), f.mabUs.p99 - f.mabSetUs,
               f.lateUs.median, f.lateUs.p99, f.lateUs.max);
        bad += !f.problem.empty();
    }
    fflush(stdout);
    return bad;
}

// ---------------------------------------------------------------------------
// CPU time per frame.

struct CpuFigures {
    std::string name;
    std::string problem;
    double seconds = 0;
    uint64_t frames = 0;
    double clockNs = 0;  // thread CPU clock over the window
    double rusageNs = 0;  // getrusage(RUSAGE_THREAD) / task stat ticks over the window
    int64_t waits = 0;  // voluntary context switches (blocking waits) over the window
};

void PrintCpu(const CpuFigures& c)
{
    const double pct = c.seconds > 0 ? c.clockNs / (c.seconds * 1e9) * 100 : 0;
    const double pctRusage = c.seconds > 0 ? c.rusageNs / (c.seconds * 1e9) * 100 : 0;
    printf("| %s | %.1f | %" PRIu64 " (%.1f/s) | %.1f | %.3f %% | %.3f %% | %.0f |%s%s\n",
           c.name.c_str(), c.seconds, c.frames, c.seconds > 0 ? double(c.frames) / c.seconds : 0,
           c.frames ? c.clockNs / double(c.frames) / 1000.0 : 0, pct, pctRusage,
           c.seconds > 0 ? double(c.waits) / c.seconds : 0,
           c.problem.empty() ? "" : " PROBLEM: ", c.problem.c_str());
    fflush(stdout);
}

// A stream of either kind for `seconds` after a second of warm-up, with the
// stand-in detached (the bare pseudo-terminal: the library's cost and the
// kernel's, not the test stand-in's). `proInput` makes the emulator send a
// label 5 full frame every 25 ms; `changeEveryMs` > 0 changes slot 1 that
// often from another thread.
CpuFigures RunStreamCpu(const std::string& name, _EnttecInterfaces kind, DmxStreamOptions opt,
                        double seconds, int changeEveryMs, bool proInput)
{
    CpuFigures c;
    c.name = name;
    testbench::WidgetEmulator emu;
    if (kind == OPEN_DMX_USB)
        emu.SetSilent(true);
    if (!emu.Ok()) {
        c.problem = "no pseudo-terminal";
        return c;
    }
    DmxStream stream;
    const Bytes levels = Pattern(512, 7);
    stream.SetSlots(1, levels.data(), 512);
    const std::set<pid_t> before = Tasks();
    const StreamResult r = stream.Open(emu.NodePath(), kind, opt);
    if (r != StreamResult::Ok) {
        c.problem = std::string("Open: ") + StreamResultText(r);
        return c;
    }
    const pid_t tid = NewTask(before, Tasks());
    if (tid == 0) {
        c.problem = "cannot tell the stream's thread";
        return c;
    }
    std::atomic<bool> stop{false};
    std::thread changer;
    if (changeEveryMs > 0 || proInput)
        changer = std::thread([&] {
            const Bytes universe = [] {
                Bytes u(513, 0);
                for (int i = 1; i <= 512; ++i)
                    u[size_t(i)] = uint8_t(i * 3 == 0x7E ? 1 : i * 3);
                return u;
            }();
            const Bytes in = testbench::DmxInPayload(0, universe);
            int64_t next = NowNs();
            int64_t nextIn = next;
            uint8_t level = 0;
            while (!stop.load()) {
                const int64_t now = NowNs();
                if (changeEveryMs > 0 && now >= next) {
                    stream.SetSlot(1, ++level);
                    next += int64_t(changeEveryMs) * 1000000;
                }
                if (proInput && now >= nextIn) {
                    emu.PushMessage(PKT_DMXIN, in);
                    nextIn += 25 * 1000000;
                }
                SleepMs(1);
            }
        });
    SleepMs(1000);
    emu.ClearReceived();
    const clockid_t clock = ThreadClock(tid);
    const uint64_t frames0 = stream.Stats().framesSent;
    const int64_t cpu0 = ClockNs(clock), stat0 = TaskStatNs(tid), t0 = NowNs();
    const int64_t waits0 = TaskSwitches(tid, true);
    const int64_t end = t0 + int64_t(seconds * 1e9);
    while (NowNs() < end) {
        SleepMs(500);
        emu.ClearReceived();
    }
    const uint64_t frames1 = stream.Stats().framesSent;
    const int64_t cpu1 = ClockNs(clock), stat1 = TaskStatNs(tid), t1 = NowNs();
    c.waits = TaskSwitches(tid, true) - waits0;
    const uint64_t inputs = stream.Stats().inputFrames;
    stop.store(true);
    if (changer.joinable())
        changer.join();
    stream.Stop();
    c.seconds = double(t1 - t0) / 1e9;
    c.frames = frames1 - frames0;
    c.clockNs = double(cpu1 - cpu0);
    c.rusageNs = double(stat1 - stat0);
    if (cpu0 < 0 || cpu1 < 0)
        c.problem = "thread clock unreadable";
    if (proInput && inputs == 0)
        c.problem = "no input frame taken";
    return c;
}

// The interface object's SendDMX at `rate` a second, paced with
// clock_nanosleep, on a thread whose getrusage(RUSAGE_THREAD) is read.
CpuFigures RunSendDmxCpu(const std::string& name, _EnttecInterfaces kind, int rate, double seconds)
{
    CpuFigures c;
    c.name = name;
    testbench::WidgetEmulator emu;
    if (kind == OPEN_DMX_USB)
        emu.SetSilent(true);
    if (!emu.Ok()) {
        c.problem = "no pseudo-terminal";
        return c;
    }
    // The detection's purge needs the modelled driver; the sends do not.
    standin::Attach(emu.NodePath());
    EnttecDMXUSB dev(kind, emu.NodePath());
    standin::Detach();
    if (!dev.IsAvailable()) {
        c.problem = "interface not available";
        return c;
    }
    const Bytes levels = Pattern(512, 9);
    for (int i = 1; i <= 512; ++i)
        dev.SetCanalDMX(i, levels[size_t(i - 1)]);
    std::thread loop([&] {
        const int64_t period = 1000000000LL / rate;
        int64_t deadline = NowNs();
        // A second of warm-up, as for the stream.
        for (int i = 0; i < rate; ++i) {
            SleepUntilNs(deadline += period);
            dev.SendDMX();
        }
        const int64_t cpu0 = ClockNs(CLOCK_THREAD_CPUTIME_ID), ru0 = OwnRusageNs(), t0 = NowNs();
        const int64_t waits0 = OwnWaits();
        const int total = int(seconds * rate);
        for (int i = 0; i < total; ++i) {
            SleepUntilNs(deadline += period);
            dev.SendDMX();
            if (i % rate == 0)
                emu.ClearReceived();
        }
        const int64_t cpu1 = ClockNs(CLOCK_THREAD_CPUTIME_ID), ru1 = OwnRusageNs(), t1 = NowNs();
        c.waits = OwnWaits() - waits0;
        c.seconds = double(t1 - t0) / 1e9;
        c.frames = uint64_t(total);
        c.clockNs = double(cpu1 - cpu0);
        c.rusageNs = double(ru1 - ru0);
    });
    loop.join();
    return c;
}

int RunCpu(double seconds)
{
    printf("== cpu: thread CPU time over %.0f s after 1 s of warm-up, stand-in detached (bare "
           "pseudo-terminal)\n",
           seconds);
    if (!CheckThreadClock())
        printf("   note: the thread-clock encoding does not match pthread_getcpuclockid here\n");
    printf("| run | s | frames | CPU us / frame | CPU %% of a core (thread clock) | (getrusage "
           "ticks) | waits/s |\n| --- | --- | --- | --- | --- | --- | --- |\n");
    int bad = 0;
    // 44/s with the frame's own overhead: break 100, mark 12 and as many
    // slots as that holds (510).
    DmxStreamOptions open44;
    open44.rate = 44;
    open44.breakUs = 100;
    open44.mabUs = 12;
    while (OpenMaxRate(open44.breakUs, open44.mabUs, open44.slots) < open44.rate)
        --open44.slots;
    std::vector<CpuFigures> runs;
    runs.push_back(
        RunStreamCpu("stream OPEN 44/s (break 100, mark 12, " + std::to_string(open44.slots) + " slots)",
                     OPEN_DMX_USB, open44, seconds, 0, false));
    PrintCpu(runs.back());
    runs.push_back(RunSendDmxCpu("SendDMX OPEN 44/s paced", OPEN_DMX_USB, 44, seconds));
    PrintCpu(runs.back());
    DmxStreamOptions pro;
    pro.rate = 40;
    runs.push_back(
        RunStreamCpu("stream PRO 40/s, slot 1 changed every 5 ms", DMX_USB_PRO, pro, seconds, 5, false));
    PrintCpu(runs.back());
    runs.push_back(RunStreamCpu("stream PRO 40/s, changes + 40 label 5 input frames/s", DMX_USB_PRO, pro,
                                seconds, 5, true));
    PrintCpu(runs.back());
    runs.push_back(
        RunStreamCpu("stream PRO, no change (1 refresh/s)", DMX_USB_PRO, pro, seconds, 0, false));
    PrintCpu(runs.back());
    runs.push_back(RunSendDmxCpu("SendDMX PRO 40/s paced", DMX_USB_PRO, 40, seconds));
    PrintCpu(runs.back());
    for (const CpuFigures& c : runs)
        bad += !c.problem.empty();
    return bad;
}

// ---------------------------------------------------------------------------
// Update to wire.

// A batch of 32 slots at slot 1: slots 1 and 2 carry the sequence number,
// the rest follow from it, so a torn batch shows.
Bytes Batch(uint16_t seq)
{
    Bytes b(32);
    b[0] = uint8_t(seq & 0xFF);
    b[1] = uint8_t(seq >> 8);
    for (size_t i = 2; i < b.size(); ++i)
        b[i] = uint8_t(seq * 13 + i * 29);
    return b;
}

// The sequence number a universe (slots from 1) carries; -1 when the batch
// in it is not whole.
int BatchIn(const uint8_t* slots, size_t n)
{
    if (n < 32)
        return -1;
    const uint16_t seq = uint16_t(slots[0] | (slots[1] << 8));
    const Bytes want = Batch(seq);
    return std::equal(want.begin(), want.end(), slots) ? int(seq) : -1;
}

struct LatencyFigures {
    std::string name;
    std::string problem;
    size_t batches = 0, carried = 0, torn = 0;
    Spread ms;
    Spread breakMs;  // OPEN: to the carrying frame's break
};

// Batches from another thread at random gaps of 30 to 80 ms (longer than a
// frame period, so every batch is carried); each batch's time is taken just
// before its SetSlots.
// For each batch, the end of the mark of the first frame that carries it
// and that frame's start; the count of torn frames.
size_t CarriedByFrames(const std::vector<testbench::ReceivedFrame>& frames, const Bytes& levels,
                       std::vector<int64_t>* carriedNs, std::vector<int64_t>* breakNs)
{
    size_t torn = 0;
    for (const testbench::ReceivedFrame& f : frames) {
        if (f.mabNs < 0)
            continue;
        const int seq = BatchIn(f.slots.data(), f.slots.size());
        const bool initial =
            f.slots.size() >= 32 && std::equal(levels.begin(), levels.begin() + 32, f.slots.begin());
        if (seq < 0 && !initial)
            ++torn;
        if (seq >= 0 && size_t(seq) < carriedNs->size() && (*carriedNs)[size_t(seq)] < 0) {
            (*carriedNs)[size_t(seq)] = f.startNs + f.breakNs + f.mabNs;
            (*breakNs)[size_t(seq)] = f.startNs;
        }
    }
    return torn;
}

// For each batch, the end byte of the first label 6 message that carries
// it; the count of torn messages.
size_t CarriedByMessages(const std::vector<testbench::Message>& messages, const Bytes& levels,
                         std::vector<int64_t>* carriedNs)
{
    size_t torn = 0;
    for (const testbench::Message& m : messages) {
        if (m.payload.size() < 33)
            continue;
        const int seq = BatchIn(m.payload.data() + 1, m.payload.size() - 1);
        if (seq < 0 && !std::equal(levels.begin(), levels.begin() + 32, m.payload.begin() + 1))
            ++torn;
        if (seq >= 0 && size_t(seq) < carriedNs->size() && (*carriedNs)[size_t(seq)] < 0)
            (*carriedNs)[size_t(seq)] = m.ns;
    }
    return torn;
}

LatencyFigures RunLatency(_EnttecInterfaces kind, double seconds)
{
    LatencyFigures l;
    l.name = kind == OPEN_DMX_USB ? "OPEN 40 frames/s (to the carrying frame's start code)"
                                  : "PRO rate 40 (to the label 6 message's end byte)";
    testbench::WidgetEmulator emu;
    if (kind == OPEN_DMX_USB)
        emu.SetSilent(true);
    if (!emu.Ok() || !standin::Attach(emu.NodePath())) {
        l.problem = "no pseudo-terminal or stand-in";
        return l;
    }
    standin::Reset();
    PregrowTrace(emu.NodePath(), size_t(seconds * 40 * 4) + 4096);
    DmxStream stream;
    const Bytes levels = Pattern(512, 11);
    stream.SetSlots(1, levels.data(), 512);
    const StreamResult r = stream.Open(emu.NodePath(), kind, DmxStreamOptions());
    if (r != StreamResult::Ok) {
        l.problem = std::string("Open: ") + StreamResultText(r);
        standin::Detach();
        return l;
    }
    SleepMs(300);
    emu.ClearReceived();  // the detection's all-zero frame and the first ones
    std::vector<int64_t> setNs;
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> gap(30, 80);
    std::vector<testbench::Message> messages;
    const int64_t end = NowNs() + int64_t(seconds * 1e9);
    int64_t next = NowNs();
    while (NowNs() < end && setNs.size() < 60000) {
        next += int64_t(gap(rng)) * 1000000;
        SleepUntilNs(next);
        const Bytes b = Batch(uint16_t(setNs.size()));
        setNs.push_back(NowNs());
        stream.SetSlots(1, b.data(), int(b.size()));
        if (kind == DMX_USB_PRO && setNs.size() % 20 == 0) {
            for (const testbench::Message& m : emu.Messages())
                if (m.label == PKT_DMXOUT && m.endOk)
                    messages.push_back(m);
            emu.ClearReceived();
        }
    }
    SleepMs(200);
    stream.Stop();
    l.batches = setNs.size();
    std::vector<int64_t> carriedNs(setNs.size(), -1), breakNs(setNs.size(), -1);
    if (kind == OPEN_DMX_USB) {
        l.torn =
            CarriedByFrames(testbench::ReceiveFrames(standin::Trace()), levels, &carriedNs, &breakNs);
    } else {
        for (const testbench::Message& m : emu.Messages())
            if (m.label == PKT_DMXOUT && m.endOk)
                messages.push_back(m);
        l.torn = CarriedByMessages(messages, levels, &carriedNs);
    }
    standin::Detach();
    std::vector<double> ms, brk;
    for (size_t i = 0; i < setNs.size(); ++i) {
        if (carriedNs[i] < 0)
            continue;
        ++l.carried;
        ms.push_back(double(carriedNs[i] - setNs[i]) / 1e6);
        if (breakNs[i] >= 0)
            brk.push_back(double(breakNs[i] - setNs[i]) / 1e6);
    }
    l.ms = SpreadOf(ms);
    l.breakMs = SpreadOf(brk);
    if (l.carried != l.batches)
        l.problem = std::to_string(l.batches - l.carried) + " batches never carried";
    return l;
}

int RunLatencies(double seconds)
{
    printf("== latency: SetSlots of a 32-slot batch (random gaps 30..80 ms) to the wire, %.0f s "
           "a kind\n",
           seconds);
    printf("| kind | batches | carried | torn frames | ms min / p50 / p99 / max | to the break "
           "(OPEN) |\n| --- | --- | --- | --- | --- | --- |\n");
    int bad = 0;
    for (_EnttecInterfaces kind : {OPEN_DMX_USB, DMX_USB_PRO}) {
        const LatencyFigures l = RunLatency(kind, seconds);
        printf("| %s | %zu | %zu | %zu | %s | %s |%s%s\n", l.name.c_str(), l.batches, l.carried, l.torn,
               Fmt(l.ms, 2).c_str(), Fmt(l.breakMs, 2).c_str(),
               l.problem.empty() ? "" : " PROBLEM: ", l.problem.c_str());
        fflush(stdout);
        bad += !l.problem.empty();
    }
    return bad;
}

// ---------------------------------------------------------------------------
// Recovery.

using testsupport::OpenDescriptors;

struct RecoveryFigures {
    std::string name;
    std::string problem;
    int cycles = 0, recovered = 0;
    Spread ms;  // replug to the end of the first good frame
    Spread lostMs;  // unplug to State() == Lost
    uint64_t reconnects = 0;
    double unpluggedCpuUsPerS = 0;  // the stream's thread while unplugged
    int fdsBefore = 0, fdsAfter = 0;
};

// The end of the first whole output after `sinceNs` that carries `levels`:
// OPEN the end of its last slot in the receiver model, PRO the end byte of
// the label 6 message; -1 when none.
int64_t FirstGoodOutput(_EnttecInterfaces kind, const testbench::WidgetEmulator& emu, int64_t sinceNs,
                        const Bytes& levels)
{
    if (kind == OPEN_DMX_USB) {
        for (const testbench::ReceivedFrame& f : testbench::ReceiveFrames(standin::Trace()))
            if (f.startNs >= sinceNs && !f.cut && f.mabNs >= 0 && f.startCode == 0 && f.slots == levels)
                return f.startNs + f.breakNs + f.mabNs + int64_t(513) * kOpenSlotNs;
        return -1;
    }
    for (const testbench::Message& m : emu.Messages())
        if (m.label == PKT_DMXOUT && m.endOk && m.ns >= sinceNs && m.payload.size() == 513 &&
            std::equal(levels.begin(), levels.end(), m.payload.begin() + 1) && m.payload[0] == 0)
            return m.ns;
    return -1;
}

// Unplugs and waits at most 2 s for Lost; the time it took in *lostMs.
bool UnplugUntilLost(testbench::WidgetEmulator& emu, DmxStream& stream, std::vector<double>* lostMs)
{
    const int64_t unplugNs = NowNs();
    emu.Unplug();
    const int64_t lostLimit = unplugNs + 2000000000LL;
    while (stream.State() != StreamState::Lost && NowNs() < lostLimit)
        SleepMs(1);
    if (stream.State() != StreamState::Lost)
        return false;
    lostMs->push_back(double(NowNs() - unplugNs) / 1e6);
    return true;
}

// What the cycles of a recovery run measured.
struct CycleTimes {
    std::vector<double> ms, lostMs;
    int64_t unpluggedCpu = 0, unpluggedNs = 0;
};

// The unplug / replug cycles on a running stream (its thread `tid`, 0 when
// unknown); false with rf->problem set when one could not be made.
bool RunCycles(testbench::WidgetEmulator& emu, DmxStream& stream, pid_t tid, _EnttecInterfaces kind,
               const Bytes& levels, RecoveryFigures* rf, CycleTimes* t)
{
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> hold(200, 500);
    for (int c = 0; c < rf->cycles; ++c) {
        SleepMs(300);
        if (!UnplugUntilLost(emu, stream, &t->lostMs)) {
            rf->problem = "not lost after an unplug";
            return false;
        }
        // Nothing is written while lost: the trace and the emulator's
        // messages can be cleared without cutting a frame in two.
        SleepMs(5);
        standin::ClearTrace();
        emu.ClearReceived();
        const int64_t cpu0 = tid ? ClockNs(ThreadClock(tid)) : -1, t0 = NowNs();
        SleepMs(hold(rng));
        const int64_t cpu1 = tid ? ClockNs(ThreadClock(tid)) : -1;
        if (cpu0 >= 0 && cpu1 >= 0) {
            t->unpluggedCpu += cpu1 - cpu0;
            t->unpluggedNs += NowNs() - t0;
        }
        const int64_t replugNs = NowNs();
        if (!emu.Replug()) {
            rf->problem = "replug failed";
            return false;
        }
        SleepMs(700);
        const int64_t goodNs = FirstGoodOutput(kind, emu, replugNs, levels);
        if (goodNs >= 0) {
            ++rf->recovered;
            t->ms.push_back(double(goodNs - replugNs) / 1e6);
        }
    }
    return true;
}

// The stream opened by the kernel name under a dev root of its own, reopening
// through the by-id link; each cycle: 300 ms running, unplug, 200..500 ms
// unplugged (random, so the replug falls anywhere in the 250 ms reconnect
// period), replug, then the time until the first whole frame with the
// current universe: OPEN the end of its last slot in the receiver model, PRO
// the end byte of the label 6 message that carries it.
RecoveryFigures RunRecovery(_EnttecInterfaces kind, int cycles)
{
    RecoveryFigures rf;
    rf.name = kind == OPEN_DMX_USB ? "OPEN DMX USB" : "DMX USB PRO";
    rf.cycles = cycles;
    char tmpl[] = "/tmp/stream-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        rf.problem = "mkdtemp failed";
        return rf;
    }
    const std::string root = tmpl;
    const Bytes levels = Pattern(512, 13);
    CycleTimes t;
    rf.fdsBefore = OpenDescriptors();
    {
        testbench::WidgetEmulator emu;
        if (kind == OPEN_DMX_USB)
            emu.SetSilent(true);
        if (!emu.Ok() || !emu.SetDevRoot(root, 0) || !standin::Follow(emu.LinkPath())) {
            rf.problem = "no emulator under a dev root";
            return rf;
        }
        standin::Reset();
        DmxStream stream;
        stream.SetSlots(1, levels.data(), 512);
        DmxStreamOptions opt;
        opt.devRoot = root;
        const std::set<pid_t> before = Tasks();
        const StreamResult r = stream.Open(emu.KernelPath(), kind, opt);
        const pid_t tid = NewTask(before, Tasks());
        if (r != StreamResult::Ok) {
            rf.problem = std::string("Open: ") + StreamResultText(r);
            standin::Detach();
            return rf;
        }
        RunCycles(emu, stream, tid, kind, levels, &rf, &t);
        rf.reconnects = stream.Stats().reconnects;
        stream.Stop();
        standin::Detach();
    }
    rf.fdsAfter = OpenDescriptors();
    std::string cmd = "rm -rf '" + root + "'";
    (void)!system(cmd.c_str());
    rf.ms = SpreadOf(t.ms);
    rf.lostMs = SpreadOf(t.lostMs);
    rf.unpluggedCpuUsPerS =
        t.unpluggedNs > 0 ? double(t.unpluggedCpu) / 1000.0 / (double(t.unpluggedNs) / 1e9) : -1;
    if (rf.problem.empty() && rf.recovered != cycles)
        rf.problem = std::to_string(cycles - rf.recovered) + " cycles without a good frame in 0.7 s";
    return rf;
}

int RunRecoveries(int cycles)
{
    printf("== recovery: %d unplug / replug cycles a kind\n", cycles);
    printf("| kind | recovered | replug to first good frame ms min / p50 / p99 / max | unplug to "
           "lost ms (p50 / max) | reconnects | stream CPU unplugged (us/s) | fds before / "
           "after |\n| --- | --- | --- | --- | --- | --- | --- |\n");
    int bad = 0;
    for (_EnttecInterfaces kind : {OPEN_DMX_USB, DMX_USB_PRO}) {
        const RecoveryFigures r = RunRecovery(kind, cycles);
        printf("| %s | %d / %d | %s | %.1f / %.1f | %" PRIu64 " | %.1f | %d / %d |%s%s\n",
               r.name.c_str(), r.recovered, r.cycles, Fmt(r.ms, 1).c_str(), r.lostMs.median,
               r.lostMs.max, r.reconnects, r.unpluggedCpuUsPerS, r.fdsBefore, r.fdsAfter,
               r.problem.empty() ? "" : " PROBLEM: ", r.problem.c_str());
        fflush(stdout);
        bad += !r.problem.empty();
    }
    return bad;
}

// ---------------------------------------------------------------------------
// What a break is made of, beside the timing runs: the break ioctls' own
// time through the stand-in, and the time taken from a thread that spins on
// the clock for a break's length (interrupts, the host), for a normal and a
// SCHED_FIFO thread.

struct CallFigures {
    std::string name;
    Spread onUs, offUs, gapUs;
};

CallFigures RunCalls(bool fifo, int rounds, const std::string& node)
{
    CallFigures c;
    c.name = fifo ? "SCHED_FIFO" : "normal priority";
    std::thread t([&] {
        if (fifo) {
            sched_param sp{};
            sp.sched_priority = 50;
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0)
                c.name += " (refused)";
        }
        const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        std::vector<double> on, off, gap;
        for (int i = 0; i < rounds; ++i) {
            const int64_t t0 = NowNs();
            ioctl(fd, TIOCSBRK);
            const int64_t t1 = NowNs();
            // A break's length spun on the clock, as the stream spins its
            // end: the longest step between two readings is time taken away.
            int64_t last = t1, worst = 0;
            while (last < t1 + 176000) {
                const int64_t now = NowNs();
                worst = std::max(worst, now - last);
                last = now;
            }
            const int64_t t2 = NowNs();
            ioctl(fd, TIOCCBRK);
            const int64_t t3 = NowNs();
            on.push_back(double(t1 - t0) / 1000.0);
            off.push_back(double(t3 - t2) / 1000.0);
            gap.push_back(double(worst) / 1000.0);
            if (i % 64 == 63)
                standin::ClearTrace();
            SleepUntilNs(NowNs() + 2000000);
        }
        close(fd);
        c.onUs = SpreadOf(on);
        c.offUs = SpreadOf(off);
        c.gapUs = SpreadOf(gap);
    });
    t.join();
    return c;
}

int RunCallsPart(int rounds)
{
    printf("== calls: %d rounds: TIOCSBRK and TIOCCBRK through the stand-in, and the longest "
           "step of a 176 us spin on the clock between them (time taken from the thread)\n",
           rounds);
    testbench::WidgetEmulator emu;
    emu.SetSilent(true);
    if (!emu.Ok() || !standin::Attach(emu.NodePath())) {
        printf("PROBLEM: no pseudo-terminal or stand-in\n");
        return 1;
    }
    printf("| thread | TIOCSBRK us min / median / p99 / max | TIOCCBRK us | longest step in the "
           "spin us |\n| --- | --- | --- | --- |\n");
    for (int run = 0; run < 4; ++run) {
        const bool fifo = run % 2 == 1, loaded = run >= 2;
        std::unique_ptr<SpinLoad> load;
        if (loaded)
            load.reset(new SpinLoad(OnlineCpus()));
        const CallFigures c = RunCalls(fifo, rounds, emu.NodePath());
        load.reset();
        printf("| %s, %s | %s | %s | %s |\n", c.name.c_str(), loaded ? "loaded" : "idle",
               Fmt(c.onUs).c_str(), Fmt(c.offUs).c_str(), Fmt(c.gapUs).c_str());
        fflush(stdout);
    }
    standin::Detach();
    return 0;
}

// ---------------------------------------------------------------------------
// The OPEN DMX USB frame's own overhead, and the tightest accepted rate.

struct OverheadFigures {
    std::string name, problem;
    int policy = 0;
    size_t frames = 0, late = 0, cut = 0;
    Spread overheadUs, drainUs;
    double fps = 0, worstLateUs = 0;
};

// What a frame costs beyond break + mark + slots x 44 us, per frame, from the
// stand-in's trace (entry times): from the end of the last frame's last slot
// on the modelled wire to the tcdrain before the next break (the write
// call's return, the wait on TIOCOUTQ, the spin), plus the break's and the
// mark's excess over their settings on the wire (the ioctls, the spin's
// overshoot, the write call's entry). tcdrain's own time is timed apart.
std::vector<double> FrameOverheads(const std::vector<standin::Event>& trace,
                                   const std::vector<testbench::ReceivedFrame>& frames,
                                   const DmxStreamOptions& opt)
{
    std::vector<double> pre;
    int64_t wireEnd = 0;
    for (const standin::Event& e : trace) {
        if (e.req == standin::Req::Write && e.result > 0)
            wireEnd = e.txNs + int64_t(e.result) * e.byteNs;
        else if (e.req == standin::Req::Drain && wireEnd != 0)
            pre.push_back(double(e.ns - wireEnd));
    }
    std::vector<double> out;
    for (size_t k = 1; k < frames.size() && k - 1 < pre.size(); ++k) {
        const double excess =
            double(frames[k].breakNs - opt.breakUs * 1000) + double(frames[k].mabNs - opt.mabUs * 1000);
        out.push_back((pre[k - 1] + excess) / 1000.0);
    }
    return out;
}

// tcdrain and TIOCOUTQ on an idle line through the stand-in, as the stream
// calls them before each break.
Spread DrainCalls(const std::string& node, bool fifo)
{
    std::vector<double> us;
    std::thread t([&] {
        if (fifo) {
            sched_param sp{};
            sp.sched_priority = 50;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        }
        const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        for (int i = 0; i < 2000; ++i) {
            int pending = 0;
            const int64_t t0 = NowNs();
            ioctl(fd, TIOCOUTQ, &pending);
            tcdrain(fd);
            us.push_back(double(NowNs() - t0) / 1000.0);
            if (i % 64 == 63)
                standin::ClearTrace();
        }
        close(fd);
    });
    t.join();
    return SpreadOf(us);
}

OverheadFigures RunOverhead(const std::string& name, DmxStreamOptions opt, bool load, int frames)
{
    OverheadFigures f;
    f.name = name;
    testbench::WidgetEmulator emu;
    emu.SetSilent(true);
    if (!emu.Ok() || !standin::Attach(emu.NodePath())) {
        f.problem = "no pseudo-terminal or stand-in";
        return f;
    }
    standin::Reset();
    PregrowTrace(emu.NodePath(), size_t(frames) * 5 + 4096);
    f.drainUs = DrainCalls(emu.NodePath(), opt.realtime);
    standin::ClearTrace();
    std::unique_ptr<SpinLoad> spin;
    if (load)
        spin.reset(new SpinLoad(OnlineCpus()));
    DmxStream stream;
    stream.SetSlots(1, Pattern(512, 5).data(), 512);
    const StreamResult r = stream.Open(emu.NodePath(), OPEN_DMX_USB, opt);
    if (r != StreamResult::Ok) {
        f.problem = std::string("Open: ") + StreamResultText(r);
        standin::Detach();
        return f;
    }
    const int64_t limit = NowNs() + int64_t(frames) * 2000000000LL / opt.rate + 5000000000LL;
    while (stream.Stats().framesSent < uint64_t(frames) && NowNs() < limit) {
        SleepMs(200);
        emu.ClearReceived();
    }
    stream.Stop();
    spin.reset();
    const DmxStreamStats st = stream.Stats();
    const std::vector<standin::Event> trace = standin::Trace();
    standin::Detach();
    const std::vector<testbench::ReceivedFrame> received = testbench::ReceiveFrames(trace);
    f.policy = st.policy;
    f.frames = received.size();
    f.late = st.lateFrames;
    f.worstLateUs = double(st.worstLateNs) / 1000.0;
    for (const testbench::ReceivedFrame& fr : received)
        f.cut += fr.cut;
    if (received.size() > 1)
        f.fps = double(received.size() - 1) * 1e9 /
                double(received.back().startNs - received.front().startNs);
    f.overheadUs = SpreadOf(FrameOverheads(trace, received, opt));
    return f;
}

int RunOverheadPart(int frames)
{
    DmxStreamOptions base;  // 40/s, 176 / 16 us, 512 slots
    DmxStreamOptions tight;
    tight.rate = kOpenRateMax;
    tight.breakUs = kBreakUsMin;
    tight.mabUs = kMabUsMin;
    tight.slots = kSlotsMax;
    while (OpenMaxRate(tight.breakUs, tight.mabUs, tight.slots) < kOpenRateMax)
        --tight.slots;
    printf("== overhead: the OPEN frame's own cost beyond break + mark + slots x 44 us, against "
           "kOpenFrameOverheadNs = %lld us; %d frames a run. Tightest accepted at 44/s: break "
           "%d, mark %d, %d slots (%.1f us of a %.1f us period)\n",
           (long long)(kOpenFrameOverheadNs / 1000), frames, tight.breakUs, tight.mabUs, tight.slots,
           double(OpenFrameNs(tight.breakUs, tight.mabUs, tight.slots)) / 1000.0, 1e6 / kOpenRateMax);
    printf("| run | policy | frames | cut | late (> 1 ms) | frames/s | overhead us min / median "
           "/ p99 / max | TIOCOUTQ + tcdrain us | worst late us |\n"
           "| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
    int bad = 0;
    for (int run = 0; run < 8; ++run) {
        DmxStreamOptions opt = run < 4 ? base : tight;
        opt.realtime = run % 2 == 1;
        const bool load = run % 4 >= 2;
        const std::string name =
            std::string(run < 4 ? "40/s defaults" : "44/s tightest") + (load ? ", loaded" : ", idle");
        const OverheadFigures f = RunOverhead(name, opt, load, frames);
        printf("| %s | %s | %zu | %zu | %zu (%.2f %%) | %.3f | %s | %s | %.0f |%s%s\n", f.name.c_str(),
               PolicyName(f.policy), f.frames, f.cut, f.late,
               f.frames ? 100.0 * double(f.late) / double(f.frames) : 0.0, f.fps,
               Fmt(f.overheadUs).c_str(), Fmt(f.drainUs).c_str(), f.worstLateUs,
               f.problem.empty() ? "" : " PROBLEM: ", f.problem.c_str());
        fflush(stdout);
        bad += !f.problem.empty();
    }
    return bad;
}

std::vector<std::string> Split(const std::string& s)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= s.size()) {
        const size_t comma = s.find(',', at);
        out.push_back(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return out;
}

int Usage()
{
    fprintf(stderr, "usage: stream_bench [calls] [overhead] [timing] [cpu] [latency] [recovery]\n"
                    "                    [--frames N]\n"
                    "                    [--seconds S]\n"
                    "                    [--cycles N] [--variants stream-idle,stream-idle-fifo,"
                    "stream-load,\n"
                    "                    stream-load-fifo,senddmx-idle,senddmx-load]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int frames = 5000, cycles = 20;
    double seconds = 20;
    std::vector<std::string> parts, variants;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--frames" && hasValue)
            frames = atoi(argv[++i]);
        else if (a == "--seconds" && hasValue)
            seconds = atof(argv[++i]);
        else if (a == "--cycles" && hasValue)
            cycles = atoi(argv[++i]);
        else if (a == "--variants" && hasValue)
            variants = Split(argv[++i]);
        else if (a == "timing" || a == "cpu" || a == "latency" || a == "recovery" || a == "calls" ||
                 a == "overhead")
            parts.push_back(a);
        else
            return Usage();
    }
    if (frames < 2 || seconds <= 0 || cycles < 1)
        return Usage();
    if (parts.empty())
        parts = {"calls", "overhead", "timing", "cpu", "latency", "recovery"};
    printf("stream_bench: nproc %d, load average %s\n", OnlineCpus(), LoadAverage().c_str());
    int bad = 0;
    for (const std::string& p : parts) {
        if (p == "timing")
            bad += RunTiming(frames, variants);
        else if (p == "cpu")
            bad += RunCpu(seconds);
        else if (p == "latency")
            bad += RunLatencies(seconds);
        else if (p == "calls")
            bad += RunCallsPart(std::min(frames, 5000));
        else if (p == "overhead")
            bad += RunOverheadPart(std::min(frames, 2000));
        else
            bad += RunRecoveries(cycles);
        printf("\n");
    }
    printf("stream_bench: load average at the end %s; %d run(s) with a problem\n", LoadAverage().c_str(),
           bad);
    return bad == 0 ? 0 : 1;
}
