// The bridge's address inside a network namespace of the test's own: a bind
// address that comes after the start (a lighting network's card that comes
// up late) is waited for, and its groups joined when it comes; the groups
// that cannot be joined are counted for the configuration that runs.
#include <fstream>
#include <thread>

#include "bridge_fixture.h"

namespace bridgetest {
namespace {

const int kWaitMs = 3000;
// A documentation address (RFC 5737), on no interface until the test adds it.
const char kLateAddress[] = "192.0.2.5";

bool IpAddr(const std::string& verb)
{
    return testbench::RunProgram({"ip", "addr", verb, std::string(kLateAddress) + "/32", "dev", "lo"},
                                 {}, 10000)
               .status == 0;
}

TEST(BridgeAddress, ABindAddressThatComesLaterReceivesAndItsGroupsAreJoined)
{
    if (!InNamespace()) {
        std::string why;
        if (!RunInNamespace("BridgeAddress.ABindAddressThatComesLaterReceivesAndItsGroupsAreJoined",
                            &why))
            GTEST_SKIP() << why;
        return;
    }
    testbench::WidgetEmulator emu, second;
    ASSERT_TRUE(emu.Ok() && second.Ok());
    BridgeConfig config;
    config.bind = kLateAddress;
    config.outputs = {ProOutput(emu.NodePath(), 1), ProOutput(second.NodePath(), 0, 3)};
    DmxBridge bridge;
    ASSERT_EQ(bridge.Start(config).Text(), "");
    EXPECT_TRUE(bridge.Stats().waitingForAddress);
    EXPECT_EQ(bridge.Stats().joinFailures, 0u);
    uint32_t late = 0;
    ASSERT_TRUE(ParseIpv4(kLateAddress, &late));
    std::thread add([] {
        SleepMs(3000);
        IpAddr("add");
    });
    // Until it is there nothing arrives; then multicast and unicast do.
    Udp sender(0x7F000003);
    in_addr ifaddr;
    ifaddr.s_addr = htonl(0x7F000003);
    ASSERT_EQ(setsockopt(sender.Fd(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr), 0);
    SacnSource src{1, 100, 1};
    const bool multicast = WaitFor(
        [&] {
            sender.Send(SacnGroup(1), kSacnPort, src.Packet({61}));
            return ProShows(emu, {61}, 50);
        },
        10000);
    add.join();
    ASSERT_TRUE(multicast);
    EXPECT_FALSE(bridge.Stats().waitingForAddress);
    EXPECT_EQ(bridge.Stats().joinFailures, 0u);
    EXPECT_TRUE(WaitFor(
        [&] {
            sender.Send(late, kArtNetPort, ArtDmxPacket(3, {62, 63}));
            return ProShows(second, {62, 63}, 50);
        },
        kWaitMs));
    bridge.Stop();
    IpAddr("del");
}

TEST(BridgeAddress, GroupsNotJoinedAreCountedForTheConfigurationThatRuns)
{
    if (!InNamespace()) {
        std::string why;
        if (!RunInNamespace("BridgeAddress.GroupsNotJoinedAreCountedForTheConfigurationThatRuns", &why))
            GTEST_SKIP() << why;
        return;
    }
    // No socket of this namespace may join a group.
    std::ofstream("/proc/sys/net/ipv4/igmp_max_memberships") << 0;
    BridgeConfig config;
    config.bind = "127.0.0.2";
    config.outputs = {ProOutput("/nonexistent/ttyUSB1", 1), ProOutput("/nonexistent/ttyUSB2", 2)};
    DmxBridge bridge;
    // Each universe's group, and universe discovery's, which the loop joins
    // on its next tick: the count settles there, and a reload must not add to it.
    const auto settlesAt = [&](uint64_t n) {
        return WaitFor([&] { return bridge.Stats().joinFailures == n; }, kWaitMs);
    };
    ASSERT_EQ(bridge.Start(config).Text(), "");
    ASSERT_TRUE(settlesAt(3)) << bridge.Stats().joinFailures;
    for (int i = 0; i < 3; ++i) {
        config.name = "reload " + std::to_string(i);
        ASSERT_EQ(bridge.Reload(config).Text(), "");
        EXPECT_TRUE(settlesAt(3)) << "reload " << i << ": " << bridge.Stats().joinFailures;
    }
    config.outputs.pop_back();
    ASSERT_EQ(bridge.Reload(config).Text(), "");
    EXPECT_TRUE(settlesAt(2)) << bridge.Stats().joinFailures;
}

}  // namespace
}  // namespace bridgetest
