// What the bridge tells of its sources: a reload that takes a universe from
// an output loses its sources as the universe they were on, and a source
// beyond an output's limit is told once, however many others churn.
#include <map>

#include "bridge_fixture.h"

namespace bridgetest {
namespace {

const int kWaitMs = 3000;

class BridgeEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AttachStandin(emu);
        config.bind = Ipv4Text(Local(2));
        bridge.SetEventCallback(log.Callback());
    }
    void TearDown() override
    {
        bridge.Stop();
        standin::Detach();
    }
    std::vector<BridgeEvent> Lost() const
    {
        std::vector<BridgeEvent> lost;
        for (const BridgeEvent& e : log.Events())
            if (e.kind == BridgeEvent::Kind::SourceLost)
                lost.push_back(e);
        return lost;
    }

    testbench::WidgetEmulator emu;
    BridgeConfig config;
    DmxBridge bridge;
    EventLog log;
};

TEST_F(BridgeEventsTest, AReloadLosesTheSourcesOfAMovedOrRemovedOutputAsTheUniverseTheyWereOn)
{
    config.outputs = {ProOutput(emu.NodePath(), 1), ProOutput("/nonexistent/ttyUSB-removed", 5)};
    ASSERT_EQ(bridge.Start(config).Text(), "");
    Udp sender(Local(3));
    SacnSource one{1, 100, 1}, five{5, 100, 5};
    ASSERT_TRUE(WaitFor(
        [&] {
            sender.Send(Local(2), kSacnPort, one.Packet({9}));
            sender.Send(Local(2), kSacnPort, five.Packet({9}));
            return log.Count(BridgeEvent::Kind::Source) == 2;
        },
        kWaitMs));

    BridgeConfig next = config;
    next.outputs.pop_back();
    next.outputs[0].sacnUniverse = 2;
    ASSERT_EQ(bridge.Reload(next).Text(), "");
    ASSERT_TRUE(WaitFor([&] { return log.Count(BridgeEvent::Kind::Reload) == 1; }, kWaitMs));
    std::map<std::string, BridgeEvent> byDevice;
    for (const BridgeEvent& e : Lost())
        byDevice[e.device] = e;
    ASSERT_EQ(byDevice.size(), 2u);
    const BridgeEvent& moved = byDevice[emu.NodePath()];
    EXPECT_EQ(moved.universe, 1);
    EXPECT_EQ(moved.reason, "reload");
    EXPECT_FALSE(moved.terminated);
    EXPECT_EQ(moved.cid, CidText(Bytes(16, 1).data()));
    const BridgeEvent& removed = byDevice["/nonexistent/ttyUSB-removed"];
    EXPECT_EQ(removed.universe, 5);
    EXPECT_EQ(removed.reason, "reload");
    EXPECT_EQ(removed.output, -1);
    // A loss by silence has no reason: the moved output's new source is lost that way.
    SacnSource two{2, 100, 2};
    sender.Send(Local(2), kSacnPort, two.Packet({7}));
    ASSERT_TRUE(ProShows(emu, {7}, kWaitMs));
    ASSERT_TRUE(WaitFor([&] { return Lost().size() == 3; }, 5000));
    EXPECT_EQ(Lost().back().universe, 2);
    EXPECT_EQ(Lost().back().reason, "");
}

// More CIDs than the limit, some ending their streams and coming back: each
// refused source is told once while it goes on sending.
TEST_F(BridgeEventsTest, ARefusedSourceIsToldOnceUntilSilentWhateverTheChurn)
{
    config.outputs = {ProOutput(emu.NodePath(), 1)};
    ASSERT_EQ(bridge.Start(config).Text(), "");
    Udp sender(Local(3));
    std::vector<SacnSource> sources;
    for (int i = 1; i <= 39; ++i)
        sources.push_back(SacnSource{uint8_t(i), 100, 1});
    const int rounds = 30;
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < sources.size(); ++i) {
            // Every fifth source ends its stream each third round, and comes back after.
            const bool ends = i % 5 == 0 && round % 3 == 1;
            sender.Send(Local(2), kSacnPort,
                        sources[i].Packet({uint8_t(i)}, ends ? kSacnOptionTerminated : 0));
        }
        SleepMs(10);
    }
    // Every datagram read (a busy machine's socket may drop some: they need not all come).
    const uint64_t packets = uint64_t(rounds) * sources.size();
    WaitFor([&] { return bridge.Stats().datagrams >= packets; }, kWaitMs);
    SleepMs(100);
    std::map<std::string, int> refused;
    for (const BridgeEvent& e : log.Events())
        if (e.kind == BridgeEvent::Kind::SourceRefused)
            ++refused[e.cid];
    ASSERT_FALSE(refused.empty());
    for (const auto& r : refused)
        EXPECT_EQ(r.second, 1) << r.first;
    const BridgeOutputStats o = bridge.Stats().outputs.at(0);
    EXPECT_EQ(o.sourcesRefused, refused.size());
    EXPECT_EQ(o.refusalsUntold, 0u);
    EXPECT_GT(o.taken[int(PacketOutcome::TooManySources)], refused.size());
}

}  // namespace
}  // namespace bridgetest
