// The bridge's setup, its resources and what it does when they are not
// there: one bridge per address and port, a reload that cannot gather every
// resource changes nothing, every setup call's failure is a result, and a
// stall is not taken for a loss.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include "bridge_child.h"
#include "bridge_fixture.h"
#include "fail_inject.h"

namespace bridgetest {
namespace {

using failinject::Call;

const int kWaitMs = 3000;

int OpenDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

BridgeConfig OneOutput(uint32_t bind, const std::string& device, int universe, int artnet = -1)
{
    BridgeConfig c;
    c.bind = Ipv4Text(bind);
    c.outputs.push_back(ProOutput(device, universe, artnet));
    return c;
}

std::string InUseBy(uint32_t bind, int port, int pid, const std::string& name)
{
    return Ipv4Text(bind) + ":" + std::to_string(port) + ": in use by PID " + std::to_string(pid) +
           " (" + name + ")";
}

TEST(BridgeListen, ASecondBridgeOnTheSameAddressAndPortIsRefusedNamingTheFirst)
{
    BridgeChild first({Ipv4Text(Local(2)), "1:0"});
    ASSERT_TRUE(first.WaitOut("started\n", kWaitMs)) << first.Out();

    DmxBridge second;
    const std::string sacn = second.Start(OneOutput(Local(2), "/nonexistent/ttyUSB1", 1)).Text();
    EXPECT_NE(sacn.find(InUseBy(Local(2), kSacnPort, first.Pid(), "bridge_child")), std::string::npos)
        << sacn;
    EXPECT_FALSE(second.Running());
    const std::string art = second.Start(OneOutput(Local(2), "/nonexistent/ttyUSB1", 0, 3)).Text();
    EXPECT_NE(art.find(InUseBy(Local(2), kArtNetPort, first.Pid(), "bridge_child")), std::string::npos)
        << art;

    // On another address it runs beside the first; a reload onto the first's
    // address is refused and leaves it listening where it was.
    const BridgeConfig own = OneOutput(Local(3), "/nonexistent/ttyUSB1", 1);
    ASSERT_EQ(second.Start(own).Text(), "");
    BridgeConfig moved = own;
    moved.bind = Ipv4Text(Local(2));
    EXPECT_NE(second.Reload(moved).Text().find("in use by PID " + std::to_string(first.Pid())),
              std::string::npos);
    Udp sender(Local(4));
    SacnSource src{1, 100, 1};
    ASSERT_TRUE(WaitFor(
        [&] {
            sender.Send(Local(3), kSacnPort, src.Packet({5}));
            return second.Stats().outputs.at(0).liveSources == 1;
        },
        kWaitMs));

    // A bridge of this process holds its address too.
    DmxBridge third;
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    const std::string mine = third.Start(own).Text();
    EXPECT_NE(mine.find(InUseBy(Local(3), kSacnPort, getpid(), comm)), std::string::npos) << mine;

    // Once the first has gone, its address is free.
    ASSERT_TRUE(first.Close());
    EXPECT_EQ(second.Reload(moved).Text(), "");
}

// The body runs in a child process of its own (DMX_BRIDGE_CHILD set), where
// the descriptor limit can be lowered without touching the other tests.
bool RunInChild(const std::string& test)
{
    if (std::getenv("DMX_BRIDGE_CHILD"))
        return false;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const testbench::ProgramResult r =
        testbench::RunProgram({std::string(self, n > 0 ? size_t(n) : 0), "--gtest_filter=" + test},
                              {"DMX_BRIDGE_CHILD=1"}, 90000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return true;
}

// Every kind of resource beyond `running`: a second port (its lock and
// socket), the multicast socket, an epoll set, an input's socket, new streams.
BridgeConfig NeedingEveryResource(const BridgeConfig& running, const std::string& secondNode)
{
    BridgeConfig next = running;
    next.outputs.push_back(ProOutput(secondNode, 2, 5));
    BridgeInput in;
    in.device = "/nonexistent/ttyUSB-input";
    in.sacnUniverse = 9;
    in.to = Ipv4Text(Local(6));
    next.inputs.push_back(in);
    return next;
}

TEST(BridgeReload, OneThatCannotGatherEveryResourceChangesNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    // The address and undefined sanitizer build: UBSan's vptr check probes
    // memory through a pipe, which a process out of descriptors cannot
    // make, and reports every object it then checks as invalid.
    GTEST_SKIP() << "not with the undefined behaviour sanitizer's vptr check (it needs descriptors)";
#endif
    if (RunInChild("BridgeReload.OneThatCannotGatherEveryResourceChangesNothing"))
        return;
    testbench::WidgetEmulator emu, second;
    AttachStandin(emu);
    ASSERT_TRUE(second.Ok());
    EventLog log;
    DmxBridge bridge;
    bridge.SetEventCallback(log.Callback());
    const BridgeConfig running = OneOutput(Local(2), emu.NodePath(), 1);
    ASSERT_EQ(bridge.Start(running).Text(), "");
    Udp sender(Local(3));
    SacnSource src{1, 100, 1};
    sender.Send(Local(2), kSacnPort, src.Packet({10}));
    ASSERT_TRUE(ProShows(emu, {10}, kWaitMs));
    const int detections = emu.Requests(3);

    const BridgeConfig next = NeedingEveryResource(running, second.NodePath());

    // No descriptor beyond a limit just above those open.
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = rlim_t(OpenDescriptors() + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    int failures = 0;
    bool applied = false;
    for (int spare = 0; spare < 40 && !applied; ++spare) {
        const int before = OpenDescriptors();
        std::vector<int> filler;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
        ASSERT_GE(int(filler.size()), spare);
        for (int i = 0; i < spare; ++i) {
            close(filler.back());
            filler.pop_back();
        }
        const std::string error = bridge.Reload(next).Text();
        for (int fd : filler)
            close(fd);
        if (error.empty()) {
            applied = true;
            break;
        }
        ++failures;
        // Nothing changed: one output, not reopened, still merging, nothing left open.
        EXPECT_EQ(OpenDescriptors(), before) << "spare " << spare << ": " << error;
        const BridgeStats s = bridge.Stats();
        ASSERT_EQ(s.outputs.size(), 1u) << error;
        EXPECT_EQ(s.outputs[0].device, emu.NodePath());
        EXPECT_EQ(log.Count(BridgeEvent::Kind::Reload), 0) << error;
        EXPECT_EQ(log.Count(BridgeEvent::Kind::SourceLost), 0) << error;
        sender.Send(Local(2), kSacnPort, src.Packet({uint8_t(20 + spare)}));
        EXPECT_TRUE(ProShows(emu, {uint8_t(20 + spare)}, kWaitMs)) << error;
        EXPECT_EQ(emu.Requests(3), detections) << error;
    }
    EXPECT_GE(failures, 5);  // the locks, the sockets, the epoll set, the input, the streams
    ASSERT_TRUE(applied);
    ASSERT_TRUE(WaitFor([&] { return log.Count(BridgeEvent::Kind::Reload) == 1; }, kWaitMs));
    EXPECT_EQ(bridge.Stats().outputs.size(), 2u);
    sender.Send(Local(2), kSacnPort, src.Packet({77}));
    EXPECT_TRUE(ProShows(emu, {77}, kWaitMs));
    EXPECT_EQ(emu.Requests(3), detections);
    SacnSource other{2, 100, 2};
    EXPECT_TRUE(WaitFor(
        [&] {
            sender.Send(Local(2), kSacnPort, other.Packet({88}));
            return ProShows(second, {88}, 50);
        },
        kWaitMs));
    bridge.Stop();
}

class BridgeSetupFailure : public ::testing::Test {
protected:
    void SetUp() override { AttachStandin(emu); }
    void TearDown() override
    {
        failinject::Clear();
        standin::Detach();
    }
    // After a refused start: nothing runs and nothing is held; with the
    // failure gone, the same bridge starts and its output runs.
    void ExpectNothingLeftThenStarts(DmxBridge& bridge, int descriptors)
    {
        EXPECT_FALSE(bridge.Running());
        EXPECT_EQ(OpenDescriptors(), descriptors);
        failinject::Clear();
        ASSERT_EQ(bridge.Start(config).Text(), "");
        Udp sender(Local(3));
        SacnSource src{1, 100, 1};
        sender.Send(Local(2), kSacnPort, src.Packet({42}));
        EXPECT_TRUE(ProShows(emu, {42}, kWaitMs));
        bridge.Stop();
    }

    testbench::WidgetEmulator emu;
    BridgeConfig config = OneOutput(Local(2), emu.NodePath(), 1);
};

TEST_F(BridgeSetupFailure, TheBridgesOwnWakeUpDescriptor)
{
    // At construction, and again at Start.
    failinject::Fail(Call::Eventfd, 0, 2);
    DmxBridge bridge;
    const int descriptors = OpenDescriptors();
    EXPECT_EQ(bridge.Start(config).Text(), std::string("eventfd: ") + std::strerror(EMFILE));
    EXPECT_EQ(failinject::Failures(Call::Eventfd), 2);
    ExpectNothingLeftThenStarts(bridge, descriptors);
}

TEST_F(BridgeSetupFailure, EachCallRefusedAtStartIsItsResult)
{
    const struct {
        Call call;
        int skip;
        int times;
        std::string error;
    } cases[] = {
        // The output's stream: its eventfd at construction and at Open.
        {Call::Eventfd, 0, 2,
         "outputs[0]: the stream cannot start: out of system resources (" +
             std::string(std::strerror(EMFILE)) + ")"},
        {Call::EpollCreate1, 0, 1, "epoll_create1: " + std::string(std::strerror(EMFILE))},
        {Call::EpollCtl, 0, 1, "epoll_ctl: " + std::string(std::strerror(ENOMEM))},
        // The stream's thread first, then the bridge's.
        {Call::PthreadCreate, 0, 1,
         "outputs[0]: the stream cannot start: out of system resources (" +
             std::string(std::strerror(EAGAIN)) + ")"},
        {Call::PthreadCreate, 1, 1, "the bridge's thread: " + std::string(std::strerror(EAGAIN))},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(failinject::CallName(k.call) + std::string(" after ") + std::to_string(k.skip));
        DmxBridge bridge;
        const int descriptors = OpenDescriptors();
        failinject::Fail(k.call, k.skip, k.times);
        EXPECT_EQ(bridge.Start(config).Text(), k.error);
        EXPECT_EQ(failinject::Failures(k.call), k.times);
        ExpectNothingLeftThenStarts(bridge, descriptors);
    }
}

TEST_F(BridgeSetupFailure, ARefusedReloadLeavesTheRunningConfiguration)
{
    testbench::WidgetEmulator second;
    ASSERT_TRUE(second.Ok());
    EventLog log;
    DmxBridge bridge;
    bridge.SetEventCallback(log.Callback());
    ASSERT_EQ(bridge.Start(config).Text(), "");
    Udp sender(Local(3));
    SacnSource src{1, 100, 1};
    sender.Send(Local(2), kSacnPort, src.Packet({30}));
    ASSERT_TRUE(ProShows(emu, {30}, kWaitMs));
    const int detections = emu.Requests(3);

    BridgeConfig added = config;
    added.outputs.push_back(ProOutput(second.NodePath(), 2));
    failinject::Fail(Call::EpollCreate1);
    EXPECT_EQ(bridge.Reload(added).Text(), "epoll_create1: " + std::string(std::strerror(EMFILE)));
    failinject::Fail(Call::PthreadCreate);
    EXPECT_NE(bridge.Reload(added).Text().find("outputs[1]: the stream cannot start"),
              std::string::npos);
    EXPECT_EQ(bridge.Stats().outputs.size(), 1u);

    // A new detection time reopens the output's own stream: only its thread
    // is made again, and when that is refused the old settings run again.
    BridgeConfig redetect = config;
    redetect.outputs[0].stream.detectMs = 700;
    failinject::Clear();
    failinject::Fail(Call::PthreadCreate);
    EXPECT_NE(bridge.Reload(redetect).Text().find("outputs[0]: the stream cannot start"),
              std::string::npos);
    EXPECT_EQ(failinject::Failures(Call::PthreadCreate), 1);
    failinject::Clear();
    EXPECT_TRUE(WaitFor([&] { return emu.Requests(3) > detections; }, kWaitMs));
    sender.Send(Local(2), kSacnPort, src.Packet({31}));
    EXPECT_TRUE(ProShows(emu, {31}, kWaitMs));
    EXPECT_EQ(log.Count(BridgeEvent::Kind::Reload), 0);
    EXPECT_EQ(bridge.Stats().outputs.at(0).liveSources, 1);

    ASSERT_EQ(bridge.Reload(added).Text(), "");
    EXPECT_TRUE(WaitFor([&] { return log.Count(BridgeEvent::Kind::Reload) == 1; }, kWaitMs));
    bridge.Stop();
}

// Senders that go on through a stall of the bridge's process: sACN sources
// (each on its universe) and Art-Net senders on port-address 0, each from an
// address of its own, each round followed by an ArtSync from the first.
struct StallMix {
    std::vector<int> sacnUniverses;
    int artSenders = 0;
    std::vector<std::string> outputs;  // bridge_child's OUTPUT arguments
};

class Senders {
public:
    explicit Senders(const StallMix& mix)
    {
        uint8_t id = 1;
        for (int u : mix.sacnUniverses)
            sacn_.push_back(SacnSource{id++, 100, u});
        for (int i = 0; i < mix.artSenders; ++i)
            art_.push_back(std::make_unique<Udp>(Local(4 + i)));
    }
    void Round(uint32_t to)
    {
        for (SacnSource& s : sacn_)
            sacnOut_.Send(to, kSacnPort, s.Packet({1}));
        for (auto& a : art_)
            a->Send(to, kArtNetPort, ArtDmxPacket(0, {2, 2}));
        if (!art_.empty()) {
            uint8_t sync[kArtSyncBytes];
            EncodeArtSync(sync, sizeof sync);
            art_[0]->Send(to, kArtNetPort, Bytes(sync, sync + sizeof sync));
        }
    }
    size_t Count() const { return sacn_.size() + art_.size(); }

private:
    Udp sacnOut_{Local(3)};
    std::vector<SacnSource> sacn_;
    std::vector<std::unique_ptr<Udp>> art_;
};

size_t Occurrences(const std::string& text, const std::string& word)
{
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
        ++n;
    return n;
}

TEST(BridgeStall, PacketsQueuedDuringAStallAreReadBeforeAnySourceIsJudgedLost)
{
    const StallMix mixes[] = {
        {{1}, 0, {"1"}},
        // Three sources on one universe, one on another, two Art-Net senders and ArtSync.
        {{1, 1, 1, 2}, 2, {"1:0", "2"}},
    };
    for (const StallMix& mix : mixes) {
        SCOPED_TRACE(std::to_string(mix.sacnUniverses.size()) + " sACN, " +
                     std::to_string(mix.artSenders) + " Art-Net");
        std::vector<std::string> args = {Ipv4Text(Local(2))};
        args.insert(args.end(), mix.outputs.begin(), mix.outputs.end());
        BridgeChild bridge(args);
        ASSERT_TRUE(bridge.WaitOut("started\n", kWaitMs)) << bridge.Out();
        Senders senders(mix);
        ASSERT_TRUE(WaitFor(
            [&] {
                senders.Round(Local(2));
                SleepMs(20);
                return Occurrences(bridge.Out(), "source\n") == senders.Count();
            },
            kWaitMs))
            << bridge.Out();
        // Stopped for longer than the sACN loss time while every sender goes on.
        ASSERT_EQ(kill(bridge.Pid(), SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(waitpid(bridge.Pid(), &status, WUNTRACED), bridge.Pid());
        ASSERT_TRUE(WIFSTOPPED(status));
        const int64_t end = NowNs() + 5000 * 1000000LL;
        while (NowNs() < end) {
            senders.Round(Local(2));
            SleepMs(2);
        }
        ASSERT_EQ(kill(bridge.Pid(), SIGCONT), 0);
        for (int i = 0; i < 40; ++i) {
            senders.Round(Local(2));
            SleepMs(25);
        }
        const std::string out = bridge.Out();
        EXPECT_EQ(out.find("source_lost"), std::string::npos) << out;
        EXPECT_EQ(Occurrences(out, "source\n"), senders.Count()) << out;
    }
}

}  // namespace
}  // namespace bridgetest
