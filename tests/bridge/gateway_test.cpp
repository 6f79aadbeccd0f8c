// The bridge as an Art-Net RDM gateway, end to end in a network namespace
// of its own: the test bench's console (its packets its own, not the
// library's) polls, reads the RDM bits, asks for the table, reads and sets
// the emulator's responders through ArtRdm, and sends what must be dropped:
// a discovery class, a broadcast, a request from outside the allow-list, a
// queue overflow. A flush's new table reaches both consoles unasked.
#include <algorithm>

#include "artnet_console.h"
#include "bridge_fixture.h"
#include "rdm_responders.h"

namespace bridgetest {
namespace {

using testbench::ArtConsole;
using testbench::ConsoleAnswer;
using testbench::ConsolePort;

const uint32_t kBridge = 0x7F000001;  // 127.0.0.1
const uint32_t kConsoleA = 0x7F000002;
const uint32_t kConsoleB = 0x7F000003;
const uint32_t kOutsider = 0x7F000009;
const uint32_t kBroadcast = 0x7FFFFFFF;  // 127.255.255.255, inside the namespace only
// Art-Net splits this into net 0 and a low byte of 0x12, subnet 1 and universe 2; Table sends the
// two parts apart, as kPa >> 8 and kPa & 0xFF.
const int kPa = 0x0012;  // 0.1.2
// No responder in these tests has this UID, so a request to it holds the line until it times out.
const uint64_t kNowhere = 0x4D4100000999ull;

// Sorted, because the tests compare whole vectors with the table: the order counts as well as the
// UIDs.
std::vector<uint64_t> Values(const std::vector<testbench::RdmResponder>& rs)
{
    std::vector<uint64_t> out;
    for (const testbench::RdmResponder& r : rs)
        out.push_back(r.uid.Value());
    std::sort(out.begin(), out.end());
    return out;
}

// One bridge with a single RDM output, index 0, on an emulated widget with three responders. The
// log is declared after the bridge and so is destroyed before it; the destructor therefore stops
// the bridge by hand, while the log its callback writes to still exists.
struct GatewayBridge {
    testbench::WidgetEmulator emu;
    testbench::RdmLine line;
    DmxBridge bridge;
    EventLog log;
    std::vector<testbench::RdmResponder> rig = testbench::ConsecutiveRdmResponders(3, 0x7FF0, 1);

    GatewayBridge()
    {
        AttachStandin(emu);
        line.Attach(emu);
        for (const testbench::RdmResponder& r : rig)
            line.Add(r);
        // Set before Start, so that the events of the first discovery are in the log too.
        bridge.SetEventCallback(log.Callback());
    }
    ~GatewayBridge()
    {
        bridge.Stop();
        emu.Stop();  // before the line it answers with goes
        standin::Detach();
    }
    // Returns the text of the bridge's error, empty when it started. The default interval of 60 s
    // keeps background discovery out of the way of tests that start their own.
    std::string Start(int intervalS = 60)
    {
        BridgeConfig c;
        // Two single hosts. kOutsider is in the same loopback network but in neither entry.
        c.allow = {"127.0.0.2/32", "127.0.0.3/32"};
        BridgeOutput o = ProOutput(emu.NodePath(), 0, kPa);
        o.rdm = true;
        o.rdmIntervalS = intervalS;
        c.outputs.push_back(o);
        return bridge.Start(c).Text();
    }
    // The table once a discovery gave one: a TodNak until then, and the
    // table unasked when it ends (asked again now and then all the same).
    std::optional<testbench::ConsoleTod> Table(ArtConsole& c)
    {
        // Twenty rounds, each with one request and then about a second of listening. A TodNak at
        // 0.9 s starts one more wait of up to 1 s, so a round can last 1.9 s and the whole call
        // nearly 40 s. Asking also makes the console a requester, which the tests of unasked
        // tables depend on.
        for (int i = 0; i < 20; ++i) {
            c.RequestTod(kBridge, kPa >> 8, {kPa & 0xFF});
            const int64_t end = NowNs() + 1000000000;
            while (NowNs() < end) {
                auto tod = c.WaitTod(kPa, 1000);
                if (tod && !tod->nak)
                    return tod;
            }
        }
        return std::nullopt;
    }
    int Dropped(const char* reason)
    {
        // Adds up the counts and not the events, since one event can stand for several dropped
        // packets.
        uint64_t n = 0;
        for (const BridgeEvent& e : log.Events())
            if (e.kind == BridgeEvent::Kind::ArtRdmDropped && e.reason == reason)
                n += e.count;
        return int(n);
    }
};

// True inside the namespace, where the test body then runs. Outside it starts the named test in a
// namespace and returns false, and the caller must return at once. The name is passed as text, so
// it has to change together with the TEST it stands in.
bool InOwnNamespace(const char* test)
{
    if (InNamespace())
        return true;
    std::string why;
    if (!RunInNamespace(std::string("GatewayTest.") + test, &why) || !why.empty())
        std::printf("skipped: %s\n", why.c_str());
    return false;
}

TEST(GatewayTest, ConsoleFindsReadsAndSetsTheResponders)
{
    if (!InOwnNamespace("ConsoleFindsReadsAndSetsTheResponders"))
        return;
    GatewayBridge g;
    ASSERT_EQ(g.Start(), "");
    ArtConsole a(kConsoleA), b(kConsoleB, ArtConsole::kPort, 0x7FF100000043ull);
    ASSERT_TRUE(a.Ok() && b.Ok());
    // The table comes before the poll on purpose: one that is not a TodNak shows that a discovery
    // has ended, and the poll below expects none running.
    const auto tod = g.Table(a);
    ASSERT_TRUE(tod.has_value());
    EXPECT_EQ(tod->uids, Values(g.rig));

    const std::vector<ConsolePort> ports = a.Poll(kBridge, 500);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_TRUE(ports[0].NodeDoesRdm());
    EXPECT_TRUE(ports[0].RdmEnabled());
    EXPECT_FALSE(ports[0].DiscoveryRunning());
    EXPECT_FALSE(ports[0].BackgroundOff());

    for (uint64_t uid : tod->uids) {
        const ConsoleAnswer info = a.Get(kBridge, kPa, uid, rdm::kPidDeviceInfo);
        ASSERT_TRUE(info.got) << std::hex << uid;
        EXPECT_TRUE(info.checksumOk);
        EXPECT_EQ(info.destination, a.Uid());
        EXPECT_EQ(info.source, uid);
        EXPECT_EQ(info.portAddress, kPa);
        EXPECT_EQ(info.fifoMax, 8);
        EXPECT_EQ(info.data.size(), 19u);
        // The other console reads the same responders in turn, so answers for two hosts alternate
        // on one line.
        const ConsoleAnswer label = b.Get(kBridge, kPa, uid, rdm::kPidManufacturerLabel);
        ASSERT_TRUE(label.got);
        EXPECT_EQ(std::string(label.data.begin(), label.data.end()), g.rig[0].manufacturer);
    }
    // 0x01, 0x2C is 1 * 256 + 44 = 300, high byte first. Class 0x31 below is the response to a
    // SET.
    const ConsoleAnswer set =
        a.Set(kBridge, kPa, g.rig[1].uid.Value(), rdm::kPidDmxStartAddress, {0x01, 0x2C});
    ASSERT_TRUE(set.got);
    EXPECT_EQ(set.commandClass, 0x31);
    testbench::RdmResponder now;
    // Read from the emulated responder itself, so this shows that the value reached the line and
    // not just that an answer came back.
    ASSERT_TRUE(g.line.Get(g.rig[1].uid, &now));
    EXPECT_EQ(now.startAddress, 300);

    // A broadcast identify goes out once; nothing comes back.
    const uint8_t t = a.SendRdm(
        kBridge, kPa, a.Request(ArtConsole::kBroadcastUid, 0x30, rdm::kPidIdentifyDevice, {1}));
    // The wait also gives the request time to reach the line before the responders are looked at
    // below.
    EXPECT_FALSE(a.WaitRdm(t, 500).got);
    for (const testbench::RdmResponder& r : g.rig) {
        ASSERT_TRUE(g.line.Get(r.uid, &now));
        EXPECT_TRUE(now.identify);
    }
    // A UID nobody has: the console times out, as on a line.
    EXPECT_FALSE(a.Get(kBridge, kPa, kNowhere, rdm::kPidDeviceInfo, {}, 500).got);

    // The owner's requests go through the same controller.
    const rdm::Result own =
        g.bridge.RdmRequest(0, rdm::CommandClass::Get, g.rig[1].uid, rdm::kPidDmxStartAddress);
    ASSERT_EQ(own.status, rdm::Status::Ok) << rdm::StatusText(own.status);
    // Still the 300 that console A set above; this check depends on that step.
    EXPECT_EQ(own.data, (std::vector<uint8_t>{0x01, 0x2C}));
    // Only output 0 is configured, so a request for output 1 is refused without going out.
    EXPECT_EQ(g.bridge.RdmRequest(1, rdm::CommandClass::Get, g.rig[1].uid, rdm::kPidDeviceInfo).status,
              rdm::Status::NotSent);
    // Counted before the call. Taken after it, the count could already hold an event of the new
    // discovery, and the wait for two more could fail.
    const int started = g.log.Count(BridgeEvent::Kind::RdmDiscovery);
    ASSERT_TRUE(g.bridge.RdmDiscover(0));
    EXPECT_FALSE(g.bridge.RdmDiscover(1));
    EXPECT_TRUE(
        WaitFor([&] { return g.log.Count(BridgeEvent::Kind::RdmDiscovery) >= started + 2; }, 10000));
}

TEST(GatewayTest, WhatIsDroppedAndTheUnaskedTable)
{
    if (!InOwnNamespace("WhatIsDroppedAndTheUnaskedTable"))
        return;
    GatewayBridge g;
    ASSERT_EQ(g.Start(), "");
    ArtConsole a(kConsoleA), b(kConsoleB), outsider(kOutsider);
    ASSERT_TRUE(g.Table(a).has_value());
    // Console B has to ask once itself: the flush at the end sends the new table to those who have
    // asked.
    ASSERT_TRUE(g.Table(b).has_value());
    const uint64_t first = g.rig[0].uid.Value();

    // A discovery class, a broadcast and a request from outside --allow.
    const uint8_t d = a.SendRdm(kBridge, kPa, a.Request(first, 0x10, rdm::kPidDiscMute));
    // A second socket on console A's allowed address, so that the request is dropped for being a
    // broadcast and not for its sender.
    Udp caster(kConsoleA);
    const int one = 1;
    // Without this option the kernel refuses a send to a broadcast address.
    ASSERT_EQ(setsockopt(caster.Fd(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one), 0);
    const auto frame = a.Request(first, 0x20, rdm::kPidDeviceInfo);
    ASSERT_TRUE(caster.Send(kBroadcast, kArtNetPort, ArtConsole::ArtRdmOf(kPa, frame)));
    // Byte 15 of an RDM frame, counted from its start code, is the transaction number that WaitRdm
    // looks for.
    EXPECT_FALSE(a.WaitRdm(frame[15], 300).got) << "a broadcast ArtRdm is not taken";
    EXPECT_FALSE(a.WaitRdm(d, 300).got);
    EXPECT_FALSE(outsider.Get(kBridge, kPa, first, rdm::kPidDeviceInfo, {}, 300).got);
    // Exactly one of each: the outsider's request must not be counted under either reason. The
    // events may come after the packets, hence the wait.
    ASSERT_TRUE(
        WaitFor([&] { return g.Dropped("discovery class") == 1 && g.Dropped("broadcast") == 1; }, 3000));

    // Thirty at once to nowhere: two wait from this host, the rest are dropped.
    for (int i = 0; i < 30; ++i)
        a.SendRdm(kBridge, kPa, a.Request(kNowhere, 0x20, rdm::kPidDeviceInfo));
    // Sent while console A's requests still fill its share. The limit for each host is what leaves
    // room for this one.
    const ConsoleAnswer other = b.Get(kBridge, kPa, first, rdm::kPidDeviceInfo, {}, 3000);
    ASSERT_TRUE(other.got) << "another console is still served";
    EXPECT_LE(other.fifoAvail, 8);
    // Of 30, one can be on the line and two wait, which leaves 27 dropped. The bound of 26 allows
    // for one more taken when a request times out during the burst.
    ASSERT_TRUE(WaitFor([&] { return g.Dropped("queue full") >= 26; }, 3000));

    // A responder goes; the flush's new table reaches the other console unasked.
    ASSERT_TRUE(g.line.SetPresent(g.rig[2].uid, false));
    // 0x01 is AtcFlush, sent by console A alone.
    ASSERT_TRUE(a.Control(kBridge, kPa, 0x01));
    std::optional<testbench::ConsoleTod> seen;
    ASSERT_TRUE(WaitFor(
        [&] {
            auto t = b.WaitTod(kPa, 200);
            // A TodNak sent while the discovery runs is passed over; the wait goes on until a real
            // table comes.
            if (t && !t->nak)
                seen = t;
            return seen.has_value();
        },
        20000));
    // The responder taken away has the highest UID, so the first two sorted values are those left.
    EXPECT_EQ(seen->uids, (std::vector<uint64_t>{Values(g.rig)[0], Values(g.rig)[1]}));
    ASSERT_TRUE(WaitFor([&] { return g.log.Count(BridgeEvent::Kind::RdmTodSent) >= 2; }, 3000));
}

TEST(GatewayTest, AResponderThatComesIsToldToBothConsolesUnasked)
{
    if (!InOwnNamespace("AResponderThatComesIsToldToBothConsolesUnasked"))
        return;
    GatewayBridge g;
    // Taken off the line before Start, so that the first discovery finds two and the third is a
    // change later.
    ASSERT_TRUE(g.line.SetPresent(g.rig[2].uid, false));
    // 10 s is the shortest interval the configuration takes.
    ASSERT_EQ(g.Start(10), "");
    ArtConsole a(kConsoleA), b(kConsoleB);
    ASSERT_EQ(g.Table(a)->uids.size(), 2u);
    ASSERT_EQ(g.Table(b)->uids.size(), 2u);
    // Background discovery, every 10 s, finds it; nobody asks again.
    ASSERT_TRUE(g.line.SetPresent(g.rig[2].uid, true));
    for (ArtConsole* c : {&a, &b}) {
        std::optional<testbench::ConsoleTod> tod;
        ASSERT_TRUE(WaitFor(
            [&] {
                tod = c->WaitTod(kPa, 200);
                // A table that still has two UIDs does not end the wait. The 25 s leave room for
                // two intervals of 10 s and the discovery itself.
                return tod && tod->uids.size() == 3;
            },
            25000));
        EXPECT_EQ(tod->uids, Values(g.rig));
    }
}

TEST(GatewayTest, AckTimerComesBackAsItCameAndTheConsoleAsksTheQueue)
{
    if (!InOwnNamespace("AckTimerComesBackAsItCameAndTheConsoleAsksTheQueue"))
        return;
    GatewayBridge g;
    // A fourth responder, added before Start so that the first discovery finds it.
    testbench::RdmResponder late;
    late.uid = rdm::Uid{0x4D41, 0x00000005};
    late.behaviour = testbench::RdmBehaviour::Late;
    late.ackTimerMs = 200;
    g.line.Add(late);
    ASSERT_EQ(g.Start(), "");
    ArtConsole a(kConsoleA);
    ASSERT_TRUE(g.Table(a).has_value());
    const ConsoleAnswer timer = a.Get(kBridge, kPa, late.uid.Value(), rdm::kPidDeviceInfo);
    ASSERT_TRUE(timer.got);
    EXPECT_EQ(timer.responseType, 0x01) << "ACK_TIMER, not followed by the bridge";
    ASSERT_EQ(timer.data.size(), 2u);
    // The timer counts in tenths of a second: 200 ms comes as 0, 2, so this sleeps 2 * 100 + 50 =
    // 250 ms, a little past the time the responder asked for.
    SleepMs((timer.data[0] << 8 | timer.data[1]) * 100 + 50);
    const ConsoleAnswer queued =
        a.Get(kBridge, kPa, late.uid.Value(), rdm::kPidQueuedMessage, {rdm::kStatusError});
    ASSERT_TRUE(queued.got);
    EXPECT_EQ(queued.responseType, 0x00);
    // The answer to QUEUED_MESSAGE carries the PID of the request that was put off, with its 19
    // bytes of DEVICE_INFO.
    EXPECT_EQ(queued.pid, rdm::kPidDeviceInfo);
    EXPECT_EQ(queued.data.size(), 19u);
}

TEST(GatewayConfig, RdmOnlyOnAProWithAPortAddressAndAnIntervalInRange)
{
    struct Case {
        const char* what;
        _EnttecInterfaces kind;
        int artnet;
        int interval;
        const char* path;  // nullptr: taken
    };
    // Both ends of the range are inside it: 10 and 3600 are taken, 9 and 3601 refused. Each
    // refused case breaks one rule only, so the path names that one.
    const Case cases[] = {
        {"a PRO with a port-address", DMX_USB_PRO, 1, 60, nullptr},
        {"the bounds", DMX_USB_PRO, 1, 10, nullptr},
        {"the bounds", DMX_USB_PRO, 1, 3600, nullptr},
        {"an OPEN DMX USB", OPEN_DMX_USB, 1, 60, "outputs[0].rdm"},
        {"no port-address", DMX_USB_PRO, -1, 60, "outputs[0].rdm"},
        {"every 9 s", DMX_USB_PRO, 1, 9, "outputs[0].rdm_interval"},
        {"every 3601 s", DMX_USB_PRO, 1, 3601, "outputs[0].rdm_interval"},
    };
    for (const Case& c : cases) {
        BridgeConfig config;
        BridgeOutput o = ProOutput("/dev/ttyUSB0", 1, c.artnet);
        o.kind = c.kind;
        o.rdm = true;
        o.rdmIntervalS = c.interval;
        config.outputs.push_back(o);
        const BridgeConfigError e = CheckBridgeConfig(config);
        // A null path means no error is expected, and it must not reach the comparison with
        // e.path.
        if (!c.path)
            EXPECT_TRUE(e.Ok()) << c.what << ": " << e.Text();
        else
            EXPECT_EQ(e.path, c.path) << c.what << ": " << e.Text();
    }
}

}  // namespace
}  // namespace bridgetest
