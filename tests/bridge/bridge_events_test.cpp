// What the bridge tells of its sources: a reload that takes a universe from
// an output loses its sources as the universe they were on, and a source
// beyond an output's limit is told once, however many others churn.
#include <chrono>
#include <map>
#include <thread>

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

// A source that stops stays in the output's sources, held with a growing
// age, while the output holds the look it made, and goes when the hold ends.
TEST_F(BridgeEventsTest, AStoppedSourceIsHeldWithItsAgeWhileItsLookIsHeldAndGoneAfter)
{
    config.outputs = {ProOutput(emu.NodePath(), 1)};
    config.outputs[0].merge.loss = LossMode::Blackout;
    config.outputs[0].merge.holdNs = 3000 * 1000000LL;
    ASSERT_EQ(bridge.Start(config).Text(), "");
    Udp sender(Local(3));
    SacnSource one{1, 100, 1};
    ASSERT_TRUE(WaitFor(
        [&] {
            sender.Send(Local(2), kSacnPort, one.Packet({77}));
            return ProShows(emu, {77}, 50);
        },
        kWaitMs));
    auto sources = [&] { return bridge.Stats().outputs.at(0).sources; };
    std::vector<BridgeSourceStats> now = sources();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_FALSE(now[0].held);
    EXPECT_LT(now[0].ageMs, 2500);

    // Silent past the network timeout: lost, and held.
    ASSERT_TRUE(WaitFor(
        [&] {
            now = sources();
            return now.size() == 1 && now[0].held;
        },
        6000));
    EXPECT_GE(now[0].ageMs, 2500);
    EXPECT_EQ(bridge.Stats().outputs.at(0).liveSources, 0);
    EXPECT_EQ(Lost().size(), 1u);
    const int64_t firstAge = now[0].ageMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    now = sources();
    if (!now.empty()) {
        EXPECT_TRUE(now[0].held);
        EXPECT_GT(now[0].ageMs, firstAge);
    }

    // The hold ends: the look goes dark and the source with it.
    ASSERT_TRUE(ProShows(emu, {0}, 5000));
    EXPECT_TRUE(WaitFor([&] { return sources().empty(); }, kWaitMs));
}

// A new source ends the held look: the lost one leaves the list at once.
TEST_F(BridgeEventsTest, ANewSourceEndsTheHoldOfTheLostOne)
{
    config.outputs = {ProOutput(emu.NodePath(), 1)};
    ASSERT_EQ(bridge.Start(config).Text(), "");
    Udp sender(Local(3)), other(Local(4));
    SacnSource one{1, 100, 1}, two{2, 100, 1};
    std::string held;
    ASSERT_TRUE(WaitFor(
        [&] {
            sender.Send(Local(2), kSacnPort, one.Packet({30}));
            return ProShows(emu, {30}, 50);
        },
        kWaitMs));
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::vector<BridgeSourceStats> s = bridge.Stats().outputs.at(0).sources;
            held = s.size() == 1 && s[0].held ? s[0].id : "";
            return !held.empty();
        },
        6000));
    ASSERT_TRUE(WaitFor(
        [&] {
            other.Send(Local(2), kSacnPort, two.Packet({40}));
            return ProShows(emu, {40}, 50);
        },
        kWaitMs));
    const std::vector<BridgeSourceStats> s = bridge.Stats().outputs.at(0).sources;
    ASSERT_EQ(s.size(), 1u);
    EXPECT_FALSE(s[0].held);
    EXPECT_NE(s[0].id, held);
}

}  // namespace
}  // namespace bridgetest
