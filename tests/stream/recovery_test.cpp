// Faults and their bounds: unplug and replug of either kind (through the
// stable link when opened by the kernel name), descriptors after many
// cycles, Stop within 100 ms in every state, and a caller's signals.
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "stream_fixture.h"

using namespace enttec;

namespace streamtest {
namespace {

class ReplugTest : public StreamFixture, public ::testing::WithParamInterface<_EnttecInterfaces> {
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        UseDevRoot();
    }
    StreamResult OpenKind(DmxStreamOptions opt = DmxStreamOptions())
    {
        opt.input = InputMode::Off;
        // By the kernel name: after a replug the node is ttyUSB1.
        return GetParam() == OPEN_DMX_USB ? OpenOpen(opt, emu.KernelPath())
                                          : OpenPro(opt, emu.KernelPath());
    }
    // CLOCK_MONOTONIC of the first output after `since` that carries `levels`
    // in slots 1..n; 0 when none.
    int64_t FirstOutputWith(int64_t since, const Bytes& levels)
    {
        for (const Output& o : Outputs(GetParam(), emu))
            if (o.ns > since && o.whole && o.slots.size() >= levels.size() &&
                std::equal(levels.begin(), levels.end(), o.slots.begin()))
                return o.ns;
        return 0;
    }
};

// The first output back carries the look: no zeros blink before it.
TEST_P(ReplugTest, OutputResumesWithTheCurrentLookFirstWithinHalfASecond)
{
    ASSERT_EQ(OpenKind(), StreamResult::Ok);
    const std::string firstName = emu.KernelPath();
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().framesSent >= 1; }, 2000));
    emu.Unplug();
    ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Lost; }, 1000));
    EXPECT_EQ(stream.Stats().lostCount, 1u);
    // Changed while unplugged: the stream resumes with it.
    const Bytes levels = Pattern(512, 21);
    stream.SetSlots(1, levels.data(), 512);
    SleepMs(300);
    EXPECT_EQ(stream.State(), StreamState::Lost);
    ASSERT_TRUE(emu.Replug());
    const int64_t back = NowNs();
    ASSERT_NE(emu.KernelPath(), firstName);
    int64_t resumed = 0;
    ASSERT_TRUE(WaitFor([&] { return (resumed = FirstOutputWith(back, levels)) != 0; }, 3000));
    EXPECT_LE(resumed - back, 500000000LL);
    EXPECT_EQ(stream.State(), StreamState::Running);
    EXPECT_EQ(stream.Stats().reconnects, 1u);
    for (const Output& o : Outputs(GetParam(), emu)) {
        if (o.ns > back) {
            ASSERT_TRUE(o.whole);
            ASSERT_GE(o.slots.size(), levels.size());
            EXPECT_TRUE(std::equal(levels.begin(), levels.end(), o.slots.begin()))
                << "an output back without the look: slot 1 " << int(o.slots[0]);
        }
    }
}

TEST_P(ReplugTest, StartedLostOnAPresentNodeOpensAtOnceWithoutAReconnect)
{
    DmxStreamOptions opt;
    opt.startLost = true;
    const int64_t opened = NowNs();
    ASSERT_EQ(OpenKind(opt), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Running; }, 3000));
    EXPECT_EQ(stream.Stats().reconnects, 0u) << "the first open is no reconnect";
    int64_t first = 0;
    ASSERT_TRUE(WaitFor([&] { return (first = FirstOutputWith(opened, Bytes())) != 0; }, 3000));
    // The reconnect loop waits 250 ms between attempts; the first attempt
    // does not wait.
    EXPECT_LT(first - opened, 250000000LL) << "the first open waited for the reconnect interval";
}

TEST_P(ReplugTest, WithoutReconnectTheStreamStaysLost)
{
    DmxStreamOptions opt;
    opt.reconnect = false;
    ASSERT_EQ(OpenKind(opt), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().framesSent >= 2; }, 2000));
    emu.Unplug();
    ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Lost; }, 1000));
    ASSERT_TRUE(emu.Replug());
    SleepMs(700);
    EXPECT_EQ(stream.State(), StreamState::Lost);
    EXPECT_EQ(stream.Stats().reconnects, 0u);
}

// Reopening every 250 ms is a few system calls: a thread that loops instead
// would use a whole core.
TEST_P(ReplugTest, WhileUnpluggedTheStreamSleeps)
{
    const std::set<long> before = Tasks();
    ASSERT_EQ(OpenKind(), StreamResult::Ok);
    const long tid = NewTask(before);
    ASSERT_NE(tid, 0);
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().framesSent >= 1; }, 2000));
    emu.Unplug();
    ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Lost; }, 1000));
    const int64_t cpu0 = TaskCpuNs(tid), wall0 = NowNs();
    SleepMs(1000);
    const int64_t cpu = TaskCpuNs(tid) - cpu0, wall = NowNs() - wall0;
    ASSERT_GE(cpu0, 0);
    EXPECT_EQ(stream.State(), StreamState::Lost);
    EXPECT_LT(double(cpu) / double(wall), 0.02)
        << cpu / 1000 << " us of CPU in " << wall / 1000000 << " ms";
}

// A node that opens but takes no bytes: each reopening is a failed attempt,
// not a reconnect, and the stream stays Lost (one loss) until a frame goes
// out whole.
TEST_P(ReplugTest, ReopenCountsOnlyWhenAFrameWentOutWhole)
{
    ASSERT_EQ(OpenKind(), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().framesSent >= 1; }, 2000));
    std::mutex mu;
    std::vector<StreamState> states;
    StopOnExit stopFirst{stream};
    stream.SetStateCallback([&](StreamState s) {
        std::lock_guard<std::mutex> lock(mu);
        states.push_back(s);
    });
    standin::Fail(standin::Req::Write);
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().reopenFailures >= 3; }, 3000));
    DmxStreamStats st = stream.Stats();
    EXPECT_EQ(stream.State(), StreamState::Lost);
    EXPECT_EQ(st.reconnects, 0u);
    EXPECT_EQ(st.lostCount, 1u);
    standin::Fail(standin::Req::Write, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Running; }, 3000));
    st = stream.Stats();
    EXPECT_EQ(st.reconnects, 1u);
    EXPECT_EQ(st.lostCount, 1u);
    stream.Stop();
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(states,
              (std::vector<StreamState>{StreamState::Lost, StreamState::Running, StreamState::Stopped}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReplugTest, ::testing::Values(OPEN_DMX_USB, DMX_USB_PRO),
                         [](const ::testing::TestParamInfo<_EnttecInterfaces>& i) {
                             return std::string(i.param == OPEN_DMX_USB ? "Open" : "Pro");
                         });

using CycleTest = StreamFixture;

TEST_F(CycleTest, HundredReplugsLeaveTheSameDescriptorsOpen)
{
    UseDevRoot();
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    ASSERT_EQ(OpenPro(opt, emu.KernelPath()), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().framesSent >= 1; }, 2000));
    const int before = OpenDescriptors();
    for (uint64_t i = 1; i <= 100; ++i) {
        emu.Unplug();
        ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Lost; }, 2000)) << i;
        ASSERT_TRUE(emu.Replug());
        ASSERT_TRUE(WaitFor(
            [&] { return stream.State() == StreamState::Running && stream.Stats().reconnects == i; },
            3000))
            << "cycle " << i;
    }
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(stream.Stats().lostCount, 100u);
    stream.Stop();
    EXPECT_EQ(OpenDescriptors(), before - 1);  // the stream's node
}

// The package's udev rule names the node dmx/pro-SERIAL: the stream reopens
// by that name as by the by-id link, here the only stable name it has.
TEST_F(CycleTest, ReopensByTheDmxNameAlone)
{
    char tmpl[] = "/tmp/dmxstream-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    devRoot = tmpl;
    emu.SetDmxName("pro-1234AB09", false);
    ASSERT_TRUE(emu.SetDevRoot(devRoot, 0));
    ASSERT_TRUE(standin::Follow(devRoot + "/dmx/pro-1234AB09"));
    standin::Reset();
    ASSERT_NE(access(emu.LinkPath().c_str(), F_OK), 0) << "no by-id link";
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    ASSERT_EQ(OpenPro(opt, emu.KernelPath()), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().framesSent >= 1; }, 2000));
    const std::string firstName = emu.KernelPath();
    emu.Unplug();
    ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Lost; }, 2000));
    ASSERT_TRUE(emu.Replug());
    ASSERT_NE(emu.KernelPath(), firstName);
    EXPECT_TRUE(WaitFor(
        [&] { return stream.State() == StreamState::Running && stream.Stats().reconnects == 1; }, 3000));
}

// Stop within 100 ms wherever the stream is; each case first brings the
// state it names about, and shows that it did.
class StopTest;
struct StopCase {
    const char* name;
    _EnttecInterfaces kind;
    std::function<void(StopTest&, DmxStreamOptions&)> before;  // before Open
    std::function<void(StopTest&)> after;  // brings the state about
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public StreamFixture, public ::testing::WithParamInterface<StopCase> {
public:
    // Changes the whole universe on every call (so every label 6 or frame
    // differs) with the node no longer reading, until the stream is lost:
    // it was inside a write the node did not take.
    void FloodUntilLost()
    {
        emu.HoldInput(true);
        const int64_t end = NowNs() + 5000000000LL;
        for (int i = 0; stream.Stats().lostCount == 0; ++i) {
            ASSERT_LT(NowNs(), end) << "the node never stalled the stream";
            stream.SetSlots(1, Pattern(512, i).data(), 512);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        EXPECT_GE(stream.Stats().framesSent, 1u);
    }

    testbench::WidgetEmulator& Emu() { return emu; }
    DmxStream& Stream() { return stream; }
    void Lay() { UseDevRoot(); }
};

TEST_P(StopTest, ReturnsWithinAHundredMilliseconds)
{
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    GetParam().before(*this, opt);
    if (!devRoot.empty())
        opt.devRoot = devRoot;
    if (GetParam().kind == OPEN_DMX_USB)
        emu.SetSilent(true);
    const std::string path = devRoot.empty() ? emu.NodePath() : emu.KernelPath();
    ASSERT_EQ(stream.Open(path, GetParam().kind, opt), StreamResult::Ok);
    GetParam().after(*this);
    const int64_t t0 = NowNs();
    stream.Stop();
    const int64_t took = NowNs() - t0;
    EXPECT_LT(took, 100000000LL) << took / 1000 << " us";
    EXPECT_EQ(stream.State(), StreamState::Stopped);
}

void Nothing(StopTest&, DmxStreamOptions&) {}

void Unplugged(StopTest& t)
{
    t.Emu().Unplug();
    ASSERT_TRUE(WaitFor([&] { return t.Stream().State() == StreamState::Lost; }, 1000));
    SleepMs(100);
}

INSTANTIATE_TEST_SUITE_P(
    States, StopTest,
    ::testing::Values(
        StopCase{"OpenBetweenFramesAtOnePerSecond", OPEN_DMX_USB,
                 [](StopTest&, DmxStreamOptions& o) { o.rate = 1; },
                 [](StopTest& t) {
                     ASSERT_TRUE(WaitFor([&] { return t.Stream().Stats().framesSent >= 1; }, 1000));
                     SleepMs(300);
                 }},
        StopCase{"ProRunning", DMX_USB_PRO, Nothing,
                 [](StopTest& t) {
                     SleepMs(200);
                     EXPECT_EQ(t.Stream().State(), StreamState::Running);
                 }},
        StopCase{"OpenUnplugged", OPEN_DMX_USB, [](StopTest& t, DmxStreamOptions&) { t.Lay(); },
                 Unplugged},
        // Back, but no longer answering: the stream is inside its detection.
        StopCase{"ProDetectingAfterReplug", DMX_USB_PRO, [](StopTest& t, DmxStreamOptions&) { t.Lay(); },
                 [](StopTest& t) {
                     Unplugged(t);
                     t.Emu().SetSilent(true);
                     t.Emu().ClearReceived();
                     ASSERT_TRUE(t.Emu().Replug());
                     SleepMs(400);
                     EXPECT_EQ(t.Stream().State(), StreamState::Lost);
                     EXPECT_GE(t.Emu().Requests(PKT_GETCFG), 1);  // asking, unanswered
                 }},
        StopCase{"ProNodeNotReading", DMX_USB_PRO, Nothing, [](StopTest& t) { t.FloodUntilLost(); }},
        StopCase{"OpenNodeNotReading", OPEN_DMX_USB, Nothing, [](StopTest& t) { t.FloodUntilLost(); }}),
    [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

// Signals: counted on the threads that may take them (the test's own) and
// on any other.
thread_local bool tCallerThread = false;
std::atomic<int> gCallerHits{0};
std::atomic<int> gOtherHits{0};
void OnSignal(int)
{
    if (tCallerThread)
        ++gCallerHits;
    else
        ++gOtherHits;
}

sigset_t Usr1()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    return set;
}

// Every thread but the test's own and the stream's has SIGUSR1 blocked: the
// main thread blocks it while each test's emulator thread starts, and opens
// it only for the test body (Open included, so a stream thread that did not
// block signals itself would have it open too).
class SignalTest : public StreamFixture, public ::testing::WithParamInterface<int> {
protected:
    static void SetUpTestSuite()
    {
        const sigset_t set = Usr1();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    static void TearDownTestSuite()
    {
        const sigset_t set = Usr1();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
};

TEST_P(SignalTest, SignalsEveryTwoMillisecondsNeverReachTheStream)
{
    tCallerThread = true;
    gCallerHits = 0;
    gOtherHits = 0;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sa.sa_flags = GetParam();
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    const sigset_t usr1 = Usr1();
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    ASSERT_EQ(OpenOpen(), StreamResult::Ok);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        while (!stop.load()) {
            kill(getpid(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    SleepMs(1500);
    stop = true;
    sender.join();
    stream.Stop();
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_GT(gCallerHits.load(), 100);
    EXPECT_EQ(gOtherHits.load(), 0);
    const auto frames = Received();
    ASSERT_GE(frames.size(), 30u);
    for (const auto& f : frames) {
        ASSERT_FALSE(f.cut);
        ASSERT_GE(f.breakNs, 176000);
        ASSERT_GE(f.mabNs, 16000);
        ASSERT_EQ(f.slots.size(), 512u);
    }
}

INSTANTIATE_TEST_SUITE_P(Handlers, SignalTest, ::testing::Values(SA_RESTART, 0),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param ? "WithRestart" : "WithoutRestart");
                         });

}  // namespace
}  // namespace streamtest
