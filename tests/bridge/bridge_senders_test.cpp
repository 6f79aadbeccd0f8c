// The bridge and the senders it takes from and answers: the allow-list's
// networks, the ArtPoll limits (per poller, and in all), ArtSync, which
// holds only the Art-Net levels of the sender that syncs, and senders that
// stop together.
#include "bridge_fixture.h"

namespace bridgetest {
namespace {

const int kWaitMs = 3000;

class BridgeSendersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AttachStandin(emu);
        config.bind = Ipv4Text(Local(2));
    }
    void TearDown() override
    {
        bridge.Stop();
        standin::Detach();
    }
    static Bytes Poll()
    {
        uint8_t poll[kArtPollBytes];
        EncodeArtPoll(ArtPoll(), poll, sizeof poll);
        return Bytes(poll, poll + sizeof poll);
    }
    static Bytes Sync()
    {
        uint8_t sync[kArtSyncBytes];
        EncodeArtSync(sync, sizeof sync);
        return Bytes(sync, sync + sizeof sync);
    }
    // The ArtPollReplies that reach `u` within timeoutMs of the last one.
    static int Replies(const Udp& u, int timeoutMs)
    {
        int n = 0;
        Bytes got;
        ArtPacket p;
        while (u.Receive(&got, timeoutMs))
            n += DecodeArtNet(got.data(), got.size(), &p) == ArtReject::Ok && p.op == ArtOp::PollReply;
        return n;
    }

    testbench::WidgetEmulator emu;
    BridgeConfig config;
    DmxBridge bridge;
};

TEST_F(BridgeSendersTest, AllowListTakesEveryAddressOfItsNetworkAndNoOther)
{
    config.allow = {"127.0.0.0/24"};
    config.outputs.push_back(ProOutput(emu.NodePath(), 1));
    ASSERT_EQ(bridge.Start(config).Text(), "");
    // Senders bound to their loopback addresses, so the datagrams come from them.
    Udp inside(0x7F000003), outside(0x7F000103);
    ASSERT_TRUE(inside.Ok() && outside.Ok());
    SacnSource low{1, 100, 1}, high{2, 200, 1};
    const Bytes look(512, 10), intruder(512, 255);
    inside.Send(Local(2), kSacnPort, low.Packet(look));
    ASSERT_TRUE(ProShows(emu, look, kWaitMs));
    // Both to the one socket, so the outsider's was read once the second inside
    // one is taken. (The drop count alone would not do: the group socket, on
    // every address, also reads other tests' unicast to the port.)
    outside.Send(Local(2), kSacnPort, high.Packet(intruder));
    inside.Send(Local(2), kSacnPort, low.Packet(look));
    ASSERT_TRUE(WaitFor(
        [&] { return bridge.Stats().outputs.at(0).taken[int(PacketOutcome::Applied)] == 2; }, kWaitMs));
    const BridgeStats s = bridge.Stats();
    EXPECT_GE(s.dropped[int(BridgeDrop::NotAllowed)], 1u);
    EXPECT_EQ(s.outputs[0].liveSources, 1);
    EXPECT_EQ(s.outputs[0].sourcesSeen, 1u);
    for (const Bytes& u : ProUniverses(emu))
        EXPECT_TRUE(u == look || u == Bytes(512, 0));
}

TEST_F(BridgeSendersTest, TwoArtPollsFromOnePollerTenMillisecondsApartBringOneSetOfReplies)
{
    config.outputs.push_back(ProOutput(emu.NodePath(), 0, 5));
    config.outputs.push_back(ProOutput("/nonexistent/ttyUSB9", 0, 6));
    ASSERT_EQ(bridge.Start(config).Text(), "");
    // A bridge thread held up for the poller's 100 ms between the two polls
    // would answer both rightly: such a round is tried again, with a new
    // poller; answering every poll fails every round.
    int sets = 0;
    for (int round = 0; round < 3; ++round) {
        Udp poller(Local(3 + round), kArtNetPort);
        ASSERT_TRUE(poller.Ok());
        const int64_t sentNs = NowNs();
        poller.Send(Local(2), kArtNetPort, Poll());
        SleepMs(10);
        poller.Send(Local(2), kArtNetPort, Poll());
        const bool quick = NowNs() - sentNs < 50 * 1000000LL;
        const int replies = Replies(poller, 500);
        EXPECT_EQ(replies % 2, 0) << "a set is one reply per Art-Net output";
        sets = replies / 2;
        if (sets == 1 && quick)
            break;
    }
    EXPECT_EQ(sets, 1);
    EXPECT_EQ(bridge.Stats().artPolls % 2, 0u);
    // Past the poller's interval it is answered again.
    Udp poller(Local(9), kArtNetPort);
    poller.Send(Local(2), kArtNetPort, Poll());
    EXPECT_EQ(Replies(poller, 500), 2);
    SleepMs(150);
    poller.Send(Local(2), kArtNetPort, Poll());
    EXPECT_EQ(Replies(poller, 500), 2);
}

TEST_F(BridgeSendersTest, PollsFromMoreThanFiftyAddressesWithinASecondBringAtMostFiftyReplySets)
{
    config.outputs.push_back(ProOutput(emu.NodePath(), 0, 5));
    ASSERT_EQ(bridge.Start(config).Text(), "");
    const int kPollers = 60;
    // The bridge counts its window from the first poll it answers; when it
    // has read every poll within a second of the first being sent, they all
    // fell in one window. A machine too slow for that gets another round
    // (new pollers, after the window).
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<Udp>> pollers;
        for (int i = 0; i < kPollers; ++i) {
            pollers.push_back(std::make_unique<Udp>(Local(10 + round * kPollers + i), kArtNetPort));
            ASSERT_TRUE(pollers.back()->Ok());
        }
        const uint64_t before = bridge.Stats().artPolls;
        const int64_t firstNs = NowNs();
        for (auto& p : pollers)
            p->Send(Local(2), kArtNetPort, Poll());
        ASSERT_TRUE(WaitFor([&] { return bridge.Stats().artPolls == before + kPollers; }, kWaitMs));
        const bool oneWindow = NowNs() - firstNs < 1000 * 1000000LL;
        int sets = 0;
        for (auto& p : pollers)
            sets += Replies(*p, sets == 0 ? 500 : 20);
        if (!oneWindow) {
            SleepMs(1100);
            continue;
        }
        EXPECT_EQ(sets, 50);
        return;
    }
    GTEST_SKIP() << "the bridge never read 60 polls within a second here";
}

TEST_F(BridgeSendersTest, ArtSyncHoldsOnlyTheArtNetOfTheSenderThatSyncsNeverSacn)
{
    config.outputs.push_back(ProOutput(emu.NodePath(), 1, 4));
    ASSERT_EQ(bridge.Start(config).Text(), "");
    Udp controller(Local(3), kArtNetPort), stranger(Local(4), kArtNetPort), desk(Local(5));
    ASSERT_TRUE(controller.Ok() && stranger.Ok() && desk.Ok());
    SacnSource sacn{1, 100, 1};
    controller.Send(Local(2), kArtNetPort, ArtDmxPacket(4, {10, 0}));
    desk.Send(Local(2), kSacnPort, sacn.Packet({0, 20}));
    ASSERT_TRUE(ProShows(emu, {10, 20}, kWaitMs));
    // An ArtSync from an address that sends no ArtDmx here changes nothing.
    stranger.Send(Local(2), kArtNetPort, Sync());
    ASSERT_TRUE(WaitFor([&] { return bridge.Stats().artSyncs == 1; }, kWaitMs));
    controller.Send(Local(2), kArtNetPort, ArtDmxPacket(4, {11, 0}));
    ASSERT_TRUE(ProShows(emu, {11, 20}, kWaitMs));
    // The controller syncs: its levels wait for its next ArtSync, sACN does not.
    controller.Send(Local(2), kArtNetPort, Sync());
    ASSERT_TRUE(WaitFor([&] { return bridge.Stats().artSyncs == 2; }, kWaitMs));
    controller.Send(Local(2), kArtNetPort, ArtDmxPacket(4, {12, 0}));
    desk.Send(Local(2), kSacnPort, sacn.Packet({0, 30}));
    ASSERT_TRUE(ProShows(emu, {11, 30}, kWaitMs));
    ASSERT_TRUE(WaitFor(
        [&] { return bridge.Stats().outputs.at(0).taken[int(PacketOutcome::Applied)] == 5; }, kWaitMs));
    desk.Send(Local(2), kSacnPort, sacn.Packet({0, 31}));
    ASSERT_TRUE(ProShows(emu, {11, 31}, kWaitMs));
    controller.Send(Local(2), kArtNetPort, Sync());
    EXPECT_TRUE(ProShows(emu, {12, 31}, kWaitMs));
    // The held level went out with the ArtSync, not before.
    for (const Bytes& u : ProUniverses(emu))
        if (u[0] == 12) {
            EXPECT_EQ(u[1], 31);
        }
}

TEST_F(BridgeSendersTest, SacnSourcesThatStopTogetherKeepTheirLookUntilTheHoldIsOver)
{
    BridgeOutput o = ProOutput(emu.NodePath(), 1);
    o.merge.loss = LossMode::Blackout;
    o.merge.holdNs = 1000 * 1000000LL;
    config.outputs.push_back(o);
    EventLog log;
    bridge.SetEventCallback(log.Callback());
    ASSERT_EQ(bridge.Start(config).Text(), "");
    Udp a(Local(3)), b(Local(4));
    SacnSource one{1, 100, 1}, two{2, 100, 1};
    const Bytes look = {100, 200};
    for (int i = 0; i < 4; ++i) {
        a.Send(Local(2), kSacnPort, one.Packet({100, 0}));
        b.Send(Local(2), kSacnPort, two.Packet({0, 200}));
        SleepMs(25);
    }
    ASSERT_TRUE(ProShows(emu, look, kWaitMs));
    // One stops 20 ms before the other.
    a.Send(Local(2), kSacnPort, one.Packet({100, 0}));
    SleepMs(20);
    b.Send(Local(2), kSacnPort, two.Packet({0, 200}));
    ASSERT_TRUE(WaitFor([&] { return log.Count(BridgeEvent::Kind::SourceLost) == 2; }, 6000));
    ASSERT_TRUE(ProShows(emu, {0, 0}, kWaitMs));
    // From the first whole look on, the PRO saw that look or black, never one slot alone.
    const std::vector<Bytes> u = ProUniverses(emu);
    size_t first = 0;
    while (first < u.size() && !std::equal(look.begin(), look.end(), u[first].begin()))
        ++first;
    for (size_t i = first; i < u.size(); ++i)
        EXPECT_TRUE((u[i][0] == 100 && u[i][1] == 200) || (u[i][0] == 0 && u[i][1] == 0))
            << int(u[i][0]) << " " << int(u[i][1]);
    EXPECT_EQ(bridge.Stats().outputs.at(0).liveSources, 0);
}

}  // namespace
}  // namespace bridgetest
