// sACN synchronisation and universe discovery through the bridge, in a
// network namespace of its own: two outputs that one source syncs take each
// look together and never before its sync (sent to the sync address's group,
// which the bridge joins); a source's announcement is heard; an input's
// universe is announced.
#include <algorithm>

#include "bridge_fixture.h"
#include <enttec/net/sacn_discovery.h>

namespace bridgetest {
namespace {

const uint32_t kBridge = 0x7F000001;
const uint32_t kSender = 0x7F000002;
const int kSyncAddress = 100;

bool Namespaced(const char* test)
{
    if (InNamespace())
        return true;
    std::string why;
    RunInNamespace(std::string("SyncDiscoveryBridge.") + test, &why);
    return false;
}

// When each emulator first took a label 6 message whose slot 1 is `level`.
int64_t FirstWith(const testbench::WidgetEmulator& emu, uint8_t level)
{
    for (const testbench::Message& m : emu.Messages())
        if (m.label == 6 && m.endOk && m.payload.size() > 1 && m.payload[1] == level)
            return m.ns;
    return -1;
}

Bytes SyncPacket(uint8_t id, uint8_t sequence)
{
    SacnSync s;
    std::memset(s.cid, id, 16);
    s.sequence = sequence;
    s.syncAddress = kSyncAddress;
    Bytes out(kSacnSyncBytes);
    out.resize(EncodeSacnSync(s, out.data(), out.size()));
    return out;
}

// Data of `src` for a synchronisation address.
Bytes SyncedData(SacnSource& src, uint8_t level)
{
    Bytes b = src.Packet(Bytes(512, level));
    b[109] = uint8_t(kSyncAddress >> 8);
    b[110] = uint8_t(kSyncAddress);
    return b;
}

TEST(SyncDiscoveryBridge, TwoOutputsTakeEachSyncedLookTogether)
{
    if (!Namespaced("TwoOutputsTakeEachSyncedLookTogether"))
        return;
    testbench::WidgetEmulator one, two;
    ASSERT_TRUE(one.Ok() && two.Ok());
    BridgeConfig config;
    config.outputs = {ProOutput(one.NodePath(), 1), ProOutput(two.NodePath(), 2)};
    DmxBridge bridge;
    ASSERT_EQ(bridge.Start(config).Text(), "");
    Udp sender(kSender);
    SacnSource a{7, 100, 1}, b{7, 100, 2};
    // Before a first sync the data applies at once.
    sender.Send(kBridge, kSacnPort, SyncedData(a, 1));
    ASSERT_TRUE(ProShows(one, {1}, 5000));
    uint8_t sequence = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            sender.Send(SacnGroup(kSyncAddress), kSacnPort, SyncPacket(7, sequence++));
            return bridge.Stats().sacnSyncs > 0;
        },
        5000))
        << "the sync address's group is joined";
    for (uint8_t level = 10; level < 16; ++level) {
        sender.Send(kBridge, kSacnPort, SyncedData(a, level));
        SleepMs(150);  // applied at once, the first would lead by this much
        sender.Send(kBridge, kSacnPort, SyncedData(b, level));
        SleepMs(50);
        const int64_t syncNs = NowNs();
        sender.Send(SacnGroup(kSyncAddress), kSacnPort, SyncPacket(7, sequence++));
        ASSERT_TRUE(ProShows(one, {level}, 3000) && ProShows(two, {level}, 3000)) << int(level);
        const int64_t t1 = FirstWith(one, level), t2 = FirstWith(two, level);
        EXPECT_GE(t1, syncNs) << "held until the sync";
        EXPECT_GE(t2, syncNs) << "held until the sync";
        EXPECT_LT(std::abs(t1 - t2), 100 * 1000000LL) << "taken in one pass";
    }
    EXPECT_GE(bridge.Stats().sacnHeld, 12u);
}

TEST(SyncDiscoveryBridge, AnnouncementsHeardAndSent)
{
    if (!Namespaced("AnnouncementsHeardAndSent"))
        return;
    testbench::WidgetEmulator out, in;
    ASSERT_TRUE(out.Ok() && in.Ok());
    in.StreamInput(40);
    Udp listener(0x7F000005, kSacnPort);
    BridgeConfig config;
    config.name = "stage left";
    config.outputs = {ProOutput(out.NodePath(), 4)};
    BridgeInput input;
    input.device = in.NodePath();
    input.sacnUniverse = 9;
    input.to = "127.0.0.5";
    config.inputs = {input};
    DmxBridge bridge;
    EventLog log;
    bridge.SetEventCallback(log.Callback());
    ASSERT_EQ(bridge.Start(config).Text(), "");

    // The bridge's own list, to the input's unicast destination.
    Bytes b;
    SacnUniverseList list;
    ASSERT_TRUE(WaitFor(
        [&] {
            return listener.Receive(&b, 100) &&
                   DecodeSacnDiscovery(b.data(), b.size(), &list) == SacnDiscoveryReject::Ok;
        },
        5000));
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.UniverseAt(0), 9);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.sourceName)), "stage left");

    // A source's list, to the discovery group.
    Udp sender(kSender);
    SacnUniverseList theirs;
    std::memset(theirs.cid, 0x33, 16);
    std::memcpy(theirs.sourceName, "desk", 4);
    const uint16_t universes[2] = {4, 5};
    Bytes page(kSacnDiscoveryMaxPacket);
    page.resize(EncodeSacnDiscovery(theirs, universes, 2, page.data(), page.size()));
    ASSERT_TRUE(WaitFor(
        [&] {
            sender.Send(SacnGroup(kSacnDiscoveryUniverse), kSacnPort, page);
            return log.Count(BridgeEvent::Kind::NetworkSource) > 0;
        },
        5000));
    const std::vector<BridgeEvent> events = log.Events();
    const auto heard = std::find_if(events.begin(), events.end(), [](const BridgeEvent& e) {
        return e.kind == BridgeEvent::Kind::NetworkSource;
    });
    EXPECT_EQ(heard->name, "desk");
    EXPECT_EQ(heard->cid, "33333333-3333-3333-3333-333333333333");
    EXPECT_EQ(heard->address, "127.0.0.2");
    EXPECT_EQ(heard->universes, (std::vector<int>{4, 5}));
    ASSERT_EQ(bridge.Stats().networkSources.size(), 1u);
}

}  // namespace
}  // namespace bridgetest
