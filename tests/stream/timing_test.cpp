// What the stream's timing and its thread promise, each against the fault
// that breaks it: breaks on an absolute grid, late frames counted and no
// burst after the thread was held off, the break timed alone, a PRO that
// keeps its rate under continuous changes, SCHED_FIFO when asked, every
// asynchronous signal blocked on the stream's thread, output flushed before
// the node closes.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include "stream_fixture.h"

using namespace enttec;

namespace streamtest {
namespace {

using OpenTimeTest = StreamFixture;

const int64_t kPeriod40 = 25000000;

// Frames whose break starts within [0, 1 ms] of their grid: start + k x
// period, anchored at the earliest start of each run of frames between
// late ones (a frame more than 1 ms late starts the grid again).
size_t OnTheGrid(const std::vector<testbench::ReceivedFrame>& frames, int64_t period)
{
    size_t on = 0;
    for (size_t from = 0; from < frames.size();) {
        size_t to = from + 1;
        while (to < frames.size() && frames[to].startNs - frames[to - 1].startNs <= period + 1000000)
            ++to;
        int64_t anchor = INT64_MAX;
        for (size_t k = from; k < to; ++k)
            anchor = std::min(anchor, frames[k].startNs - int64_t(k - from) * period);
        for (size_t k = from; k < to; ++k) {
            const int64_t off = frames[k].startNs - (anchor + int64_t(k - from) * period);
            on += off >= 0 && off <= 1000000;
        }
        from = to;
    }
    return on;
}

TEST_F(OpenTimeTest, BreaksStartOnAnAbsoluteGrid)
{
    ASSERT_EQ(OpenOpen(), StreamResult::Ok);
    SleepMs(2000);
    stream.Stop();
    const auto frames = Received();
    ASSERT_GE(frames.size(), 60u);
    // A deadline made from the time of the last frame drifts by the frame's
    // own overhead each period, and after a few frames is off the grid.
    EXPECT_GE(OnTheGrid(frames, kPeriod40), frames.size() * 9 / 10);
}

// Runs a SCHED_FIFO thread that spins on `cpu` for `ms`, with the stream's
// thread moved there: the stream is held off that long. false when the
// policy or the affinity is refused.
bool HoldOff(long tid, int cpu, int ms)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(pid_t(tid), sizeof one, &one) != 0)
        return false;
    std::atomic<int> ok{-1};
    std::thread spinner([&] {
        sched_param sp{};
        sp.sched_priority = 90;
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0 ||
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) {
            ok = 0;
            return;
        }
        ok = 1;
        const int64_t end = NowNs() + int64_t(ms) * 1000000;
        while (NowNs() < end) {
        }
    });
    spinner.join();
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        CPU_SET(c, &all);
    sched_setaffinity(pid_t(tid), sizeof all, &all);
    return ok == 1;
}

TEST_F(OpenTimeTest, HeldOffThreadCountsLateFramesAndSendsNoBurst)
{
    const std::set<long> before = Tasks();
    ASSERT_EQ(OpenOpen(), StreamResult::Ok);
    const long tid = NewTask(before);
    ASSERT_NE(tid, 0);
    SleepMs(500);
    const uint64_t lateBefore = stream.Stats().lateFrames;
    const int64_t held = NowNs();
    if (!HoldOff(tid, 0, 300))
        GTEST_SKIP() << "SCHED_FIFO or the affinity refused";
    const int64_t released = NowNs();
    SleepMs(700);
    stream.Stop();
    const DmxStreamStats st = stream.Stats();
    EXPECT_GT(st.lateFrames, lateBefore);
    EXPECT_GE(st.worstLateNs, 200000000LL);
    const auto frames = Received();
    size_t after = 0;
    for (size_t k = 1; k < frames.size(); ++k) {
        if (frames[k - 1].startNs < held)
            continue;
        ++after;
        // No catch-up: never two breaks closer than a period (less the
        // slack of one late wake-up).
        EXPECT_GE(frames[k].startNs - frames[k - 1].startNs, kPeriod40 - 1000000)
            << "frame " << k << ", " << (frames[k].startNs - released) / 1000000
            << " ms after the release";
    }
    EXPECT_GE(after, 10u);
}

TEST_F(OpenTimeTest, LastBreakIsTheBreakAloneAndLastMarkTheMark)
{
    DmxStreamOptions opt;
    opt.breakUs = 92;
    opt.mabUs = 1000;
    ASSERT_EQ(OpenOpen(opt), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().framesSent >= 5; }, 2000));
    stream.Stop();
    const DmxStreamStats st = stream.Stats();
    EXPECT_GE(st.lastBreakNs, 92000);
    EXPECT_LT(st.lastBreakNs, 92000 + 1000000);
    EXPECT_GE(st.lastMabNs, 1000000);
}

class KindTimeTest : public StreamFixture, public ::testing::WithParamInterface<_EnttecInterfaces> {
protected:
    StreamResult OpenKind(DmxStreamOptions opt = DmxStreamOptions())
    {
        opt.input = InputMode::Off;
        return GetParam() == OPEN_DMX_USB ? OpenOpen(opt) : OpenPro(opt);
    }
};

// Closing a node with output queued waits for it to drain, without bound on
// a stalled device: what the driver holds is dropped first.
TEST_P(KindTimeTest, OutputIsFlushedBeforeTheNodeCloses)
{
    ASSERT_EQ(OpenKind(), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().framesSent >= 2; }, 2000));
    stream.Stop();
    // The last close of the node came after a flush, with no write between.
    bool flushed = false, closed = false, flushedBeforeClose = false;
    for (const standin::Event& e : standin::Trace()) {
        if (e.req == standin::Req::Write)
            flushed = false;
        if (e.req == standin::Req::FlushOut || e.req == standin::Req::FlushBoth)
            flushed = true;
        if (e.req == standin::Req::Close) {
            closed = true;
            flushedBeforeClose = flushed;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(flushedBeforeClose);
}

long ThreadPolicy(long tid) { return sched_getscheduler(pid_t(tid)); }

TEST_P(KindTimeTest, RealtimeGivesSchedFifoWherePermitted)
{
    DmxStreamOptions opt;
    opt.realtime = true;
    // From the moment Open returns, the stats tell the policy in force.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(OpenKind(opt), StreamResult::Ok);
        const DmxStreamStats st = stream.Stats();
        EXPECT_EQ(st.policy, st.realtimeRefused ? SCHED_OTHER : SCHED_FIFO) << "open " << i;
        stream.Stop();
    }
    const std::set<long> before = Tasks();
    ASSERT_EQ(OpenKind(opt), StreamResult::Ok);
    const long tid = NewTask(before);
    ASSERT_NE(tid, 0);
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().framesSent >= 1; }, 2000));
    const DmxStreamStats st = stream.Stats();
    if (st.realtimeRefused) {
        EXPECT_EQ(st.policy, SCHED_OTHER);
        GTEST_SKIP() << "SCHED_FIFO refused here";
    }
    EXPECT_EQ(st.policy, SCHED_FIFO);
    EXPECT_EQ(ThreadPolicy(tid), SCHED_FIFO);
    stream.Stop();

    // Not asked: the policy the caller has.
    const std::set<long> again = Tasks();
    ASSERT_EQ(OpenKind(), StreamResult::Ok);
    const long other = NewTask(again);
    ASSERT_NE(other, 0);
    EXPECT_EQ(ThreadPolicy(other), SCHED_OTHER);
    EXPECT_EQ(stream.Stats().policy, SCHED_OTHER);
}

// The stream thread's blocked signals, as the kernel has them.
uint64_t BlockedSignals(long tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

TEST_P(KindTimeTest, StreamThreadBlocksEveryAsynchronousSignal)
{
    const std::set<long> before = Tasks();
    ASSERT_EQ(OpenKind(), StreamResult::Ok);
    const long tid = NewTask(before);
    ASSERT_NE(tid, 0);
    // Read once the thread runs: it is created with every signal blocked.
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().framesSent >= 1; }, 2000));
    const uint64_t blocked = BlockedSignals(tid);
    auto bit = [](int sig) { return uint64_t(1) << (sig - 1); };
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD,
                    SIGWINCH, SIGRTMIN})
        EXPECT_NE(blocked & bit(sig), 0u) << "signal " << sig;
    // A fault in the stream's own code still reaches it.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        EXPECT_EQ(blocked & bit(sig), 0u) << "signal " << sig;
    // The caller's own mask is as it was.
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindTimeTest, ::testing::Values(OPEN_DMX_USB, DMX_USB_PRO),
                         [](const ::testing::TestParamInfo<_EnttecInterfaces>& i) {
                             return std::string(i.param == OPEN_DMX_USB ? "Open" : "Pro");
                         });

using ProTimeTest = StreamFixture;

TEST_F(ProTimeTest, AtLeast38MessagesASecondAtRate40UnderContinuousChanges)
{
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
    ASSERT_TRUE(emu.WaitForRequests(PKT_DMXOUT, 1, 1000));
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i) {
            stream.SetSlot(1, uint8_t(i));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    const int64_t from = NowNs();
    SleepMs(3000);
    const int64_t to = NowNs();
    stop = true;
    changer.join();
    stream.Stop();
    size_t during = 0;
    for (const DmxOut& m : DmxMessages(emu))
        during += m.ns >= from && m.ns <= to;
    const double seconds = double(to - from) / 1e9;
    EXPECT_GE(double(during) / seconds, 38.0) << during << " in " << seconds << " s";
    EXPECT_LE(double(during), 40 * seconds + 2);  // the rate, and the bucket's depth
}

// A change after a quiet spell wakes the stream's thread: it goes out at
// once, not at the thread's next look (up to 50 ms later).
TEST_F(ProTimeTest, ChangeAfterAQuietSpellGoesOutAtOnce)
{
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
    ASSERT_TRUE(emu.WaitForRequests(PKT_DMXOUT, 1, 1000));
    int prompt = 0;
    for (int i = 1; i <= 10; ++i) {
        SleepMs(60 + 7 * i);  // past the rate's gap, at varied points of the thread's wait
        const int64_t set = NowNs();
        stream.SetSlot(1, uint8_t(i));
        int64_t arrived = 0;
        ASSERT_TRUE(WaitFor(
            [&] {
                for (const DmxOut& m : DmxMessages(emu))
                    if (m.universe[1] == uint8_t(i) && m.ns >= set)
                        arrived = m.ns;
                return arrived != 0;
            },
            1000))
            << "change " << i;
        prompt += arrived - set < 15000000;
    }
    EXPECT_GE(prompt, 8) << "changes out within 15 ms";
}

}  // namespace
}  // namespace streamtest
