// Show files: what an hour costs (a static look of 24 and of 512 lit slots,
// a chase of 40 changes a second on 24 slots), and where an hour of play is
// against the recording's clock: the player with a fake clock whose wakes
// come late (0..2 ms, one in fifty 10 ms), beside a loop that sleeps a
// frame's time after each change; with --real S, S seconds on the real clock.
//   show_bench [--real SECONDS]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <time.h>

#include <enttec/show/show_player.h>

using namespace enttec::show;

namespace {

constexpr int64_t kHourMs = 3600 * 1000;

ShowHeader OneUniverse()
{
    ShowHeader h;
    ShowUniverse u;
    u.number = 1;
    h.universes = {u};
    return h;
}

// An hour of the recorder's calls: a tick each 100 ms, a change every
// `everyMs` (0: one look at the start) on `slots` slots.
std::vector<uint8_t> Hour(int slots, int64_t everyMs, int64_t hourMs = kHourMs)
{
    ShowEncoder enc;
    enc.Begin(OneUniverse());
    uint8_t look[512] = {};
    int64_t nextChange = 0;
    int step = 0;
    for (int64_t t = 0; t <= hourMs; ++t) {
        if (t == nextChange) {
            for (int i = 0; i < slots; ++i)
                look[i] = uint8_t(everyMs ? 1 + (i * 37 + step * 11) % 255 : 200);
            enc.Take(0, t, look, 512);
            ++step;
            nextChange = everyMs ? t + everyMs : -1;
        }
        if (t % 100 == 0)
            enc.Tick(t);
    }
    enc.End(hourMs);
    return enc.Pending();
}

void Sizes()
{
    struct Case {
        const char* name;
        int slots;
        int64_t everyMs;
        double limitBytes;
    };
    const Case cases[] = {
        {"static look, 24 lit slots", 24, 0, 100e3},
        {"static look, 512 lit slots", 512, 0, 250e3},
        {"chase, 40 changes/s on 24 slots", 24, 25, 20e6},
    };
    std::printf("size of an hour, one universe:\n");
    for (const Case& c : cases) {
        const size_t bytes = Hour(c.slots, c.everyMs).size();
        std::printf("  %-34s %10zu bytes (limit %.0f) %s\n", c.name, bytes, c.limitBytes,
                    double(bytes) <= c.limitBytes ? "ok" : "OVER");
    }
}

struct Drift {
    double firstMinuteMs = 0;  // mean error of the changes in the first minute
    double lastMinuteMs = 0;
    double maxMs = 0;
};

Drift Measure(const std::vector<std::pair<int64_t, int64_t>>& dueAndSent, int64_t spanNs)
{
    Drift d;
    double first = 0, last = 0;
    int nf = 0, nl = 0;
    for (auto [due, sent] : dueAndSent) {
        const double err = double(sent - due) / 1e6;
        d.maxMs = std::max(d.maxMs, err);
        if (due < 60000000000LL) {
            first += err;
            ++nf;
        } else if (due >= spanNs - 60000000000LL) {
            last += err;
            ++nl;
        }
    }
    d.firstMinuteMs = nf ? first / nf : 0;
    d.lastMinuteMs = nl ? last / nl : 0;
    return d;
}

int64_t Late(std::mt19937& rng)
{
    std::uniform_int_distribution<int> ms2(0, 2000000);
    std::uniform_int_distribution<int> one(0, 49);
    return one(rng) == 0 ? 10000000 : ms2(rng);
}

// The recorded times of the changes, in order.
std::vector<int64_t> Times(const std::vector<uint8_t>& bytes)
{
    ShowReader r;
    r.OpenBytes(bytes);
    std::vector<int64_t> times;
    ShowChange c;
    int64_t last = -1;
    while (r.Next(&c) == ReadStatus::Change) {
        if (c.timeMs != last)
            times.push_back(c.timeMs);
        last = c.timeMs;
    }
    times.push_back(r.EndMs());
    return times;
}

void FakeClockHour()
{
    ShowPlayer player;
    const std::vector<uint8_t> bytes = Hour(24, 25);
    if (!player.OpenBytes(bytes, PlayerOptions()).Ok())
        std::abort();
    const std::vector<int64_t> times = Times(bytes);
    size_t k = 1;
    int64_t worstScheduleNs = 0;
    const int64_t start = 1000000000;
    std::vector<std::pair<int64_t, int64_t>> seen;
    seen.reserve(150000);
    int64_t now = start, next = 0;
    PlayerOutput out;
    out.send = [&](const uint8_t*, int) {
        // The player's own time of the change it sends: the deadline it gave.
        seen.emplace_back(next, now);
    };
    player.SetOutput(0, out);
    std::mt19937 rng(7);
    player.Start(now);
    next = start;
    next = player.Step(now);
    while (next != INT64_MAX) {
        const int64_t due = next;
        if (k < times.size())
            worstScheduleNs =
                std::max<int64_t>(worstScheduleNs, std::llabs(due - start - times[k++] * 1000000));
        now = due + Late(rng);
        next = due;
        next = player.Step(now);
    }
    const Drift p = Measure(seen, kHourMs * 1000000);
    // The sleeping loop: each change a frame's time after the last one went.
    std::mt19937 rng2(7);
    std::vector<std::pair<int64_t, int64_t>> naive;
    int64_t t = start;
    for (int64_t k = 1; k <= kHourMs / 25; ++k) {
        t += 25000000 + Late(rng2);
        naive.emplace_back(start + k * 25000000, t);
    }
    const Drift n = Measure(naive, kHourMs * 1000000);
    std::printf("an hour of a 40/s chase, wakes 0..2 ms late (1 in 50: 10 ms), fake clock:\n");
    std::printf("  player: mean error first minute %.3f ms, last minute %.3f ms, drift %.3f ms/h, "
                "worst %.3f ms; ends at %.3f ms after the recording's end\n",
                p.firstMinuteMs, p.lastMinuteMs, p.lastMinuteMs - p.firstMinuteMs, p.maxMs,
                double(now - start - kHourMs * 1000000) / 1e6);
    std::printf("  player: each deadline against start + recorded time, %zu changes: worst %lld ns\n",
                k - 1, (long long)worstScheduleNs);
    std::printf("  a loop sleeping 25 ms after each change: drift %.0f ms/h\n",
                n.lastMinuteMs - n.firstMinuteMs);
}

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void RealClock(int seconds)
{
    ShowPlayer player;
    if (!player.OpenBytes(Hour(24, 25, int64_t(seconds) * 1000), PlayerOptions()).Ok())
        std::abort();
    std::vector<std::pair<int64_t, int64_t>> seen;
    seen.reserve(size_t(seconds) * 50);
    int64_t due = 0;
    PlayerOutput out;
    const int64_t start = NowNs();
    out.send = [&](const uint8_t*, int) { seen.emplace_back(due - start, NowNs() - start); };
    player.SetOutput(0, out);
    player.Start(start);
    due = start;
    int64_t next = player.Step(start);
    while (next != INT64_MAX) {
        const timespec ts = {time_t(next / 1000000000), long(next % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
        due = next;
        next = player.Step(NowNs());
    }
    const Drift d = Measure(seen, int64_t(seconds) * 1000000000);
    std::printf("%d s of a 40/s chase on the real clock (clock_nanosleep, SCHED_OTHER):\n", seconds);
    std::printf("  mean lateness first minute %.3f ms, last minute %.3f ms, worst %.3f ms; "
                "drift %.3f ms over the run\n",
                d.firstMinuteMs, d.lastMinuteMs, d.maxMs, d.lastMinuteMs - d.firstMinuteMs);
}

}  // namespace

int main(int argc, char** argv)
{
    Sizes();
    FakeClockHour();
    if (argc == 3 && std::strcmp(argv[1], "--real") == 0)
        RealClock(std::atoi(argv[2]));
    return 0;
}
