// The C++ side of the Python benchmark: an OPEN DMX USB DmxStream (rate 40,
// break 176 us, mark 16 us, 512 slots) while the main thread sets all 512
// slots 44 times a second, as python_stream_load.py does; prints one JSON
// object.
//   stream_setter NODE SECONDS [realtime]
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <enttec/dmx_stream.h>

namespace {

// Measures what a paced level-setting loop costs in CPU time while the stream runs beside it.
// Clock readings taken once the stream is open serve as baselines, and the differences after the
// loop are divided by wall time. The process figure counts user and system time of all threads, so
// it covers the stream's work too and can exceed 100 percent.
double Seconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double ProcessCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: stream_setter NODE SECONDS [realtime]\n");
        return 2;
    }
    const double seconds = std::atof(argv[2]);
    enttec::DmxStreamOptions opt;
    opt.realtime = argc > 3 && std::strcmp(argv[3], "realtime") == 0;
    enttec::DmxStream stream;
    const enttec::StreamResult r = stream.Open(argv[1], OPEN_DMX_USB, opt);
    if (r != enttec::StreamResult::Ok) {
        std::fprintf(stderr, "stream_setter: %s: %s\n", argv[1], enttec::StreamResultText(r));
        return 1;
    }
    const int64_t periodNs = 1000000000LL / 44;
    // Read after Open has succeeded, so the cost of opening the interface stays out of the
    // results.
    const double start = Seconds(CLOCK_MONOTONIC), cpu0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
    const double process0 = ProcessCpu();
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    uint8_t levels[512];
    long sets = 0;
    while (Seconds(CLOCK_MONOTONIC) - start < seconds) {
        // The level steps by one per set and wraps from 255 to 0, so successive sets differ in
        // every slot.
        std::memset(levels, int(sets & 0xFF), sizeof levels);
        stream.SetSlots(1, levels, 512);
        ++sets;
        next.tv_nsec += periodNs;
        // clock_nanosleep refuses a nanosecond field of 1000000000 or more, so the excess is
        // carried: 990000000 + 22727272 becomes 12727272 and one second more.
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        // Sleeping to an absolute deadline keeps the time spent in SetSlots from stretching the
        // period. After a late pass the deadline may already be past, and the call returns at once
        // until the loop has caught up.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    const double wall = Seconds(CLOCK_MONOTONIC) - start;
    const double mainCpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0, processCpu = ProcessCpu() - process0;
    const enttec::DmxStreamStats st = stream.Stats();
    stream.Stop();
    std::printf(
        "{\"program\": \"cpp-stream\", \"sets\": %ld, \"sets_per_s\": %.2f, \"main_thread_cpu_pct\": "
        "%.3f, "
        "\"process_cpu_pct\": %.3f, \"frames_sent\": %llu, \"late_frames\": %llu, \"policy\": \"%s\"}\n",
        sets, sets / wall, 100 * mainCpu / wall, 100 * processCpu / wall,
        (unsigned long long)st.framesSent, (unsigned long long)st.lateFrames,
        st.policy == 1 ? "SCHED_FIFO" : "SCHED_OTHER");
    return 0;
}
