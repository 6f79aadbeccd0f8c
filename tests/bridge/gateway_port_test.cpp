// The gateway's port on a stream to the emulator and its responders, with
// the test bench's own Art-Net console on a loopback address of the test's:
// the table (TodNak first, then the discovery's), unasked tables to every
// requester when responders come and go, ArtTodControl, ArtRdm answers with
// the console's transaction, silence for a silent UID, the queue of 8.
#include <gtest/gtest.h>

#include <algorithm>

#include "artnet_console.h"
#include "bridge_fixture.h"
#include "bridge_gateway.h"
#include "rdm_responders.h"

namespace bridgetest {
namespace {

using bridge::GatewayEvent;
using bridge::GatewayPort;
using bridge::GatewayPortConfig;
using testbench::ArtConsole;
using testbench::ConsoleAnswer;

const int kPortAddress = 0x0102;

uint64_t Value(rdm::Uid u) { return u.Value(); }

struct GatewayRig {
    testbench::WidgetEmulator emu;
    testbench::RdmLine line;
    DmxStream stream;
    Udp out{Local(1)};
    std::unique_ptr<GatewayPort> port;

    explicit GatewayRig(const std::vector<testbench::RdmResponder>& responders, int intervalS = 60)
    {
        line.Attach(emu);
        for (const testbench::RdmResponder& r : responders)
            line.Add(r);
        DmxStreamOptions o;
        o.input = InputMode::Off;
        o.reconnect = false;
        ok = stream.Open(emu.NodePath(), DMX_USB_PRO, o) == StreamResult::Ok;
        GatewayPortConfig c;
        c.output = 0;
        c.portAddress = kPortAddress;
        c.bindIndex = 2;
        c.intervalS = intervalS;
        c.controller.responseLimitMs = 250;
        port.reset(new GatewayPort(c, [this](uint32_t to, const uint8_t* b, size_t n) {
            return out.Send(to, kArtNetPort, Bytes(b, b + n));
        }));
    }
    ~GatewayRig()
    {
        port.reset();
        stream.Stop();
        emu.Stop();
    }
    // The events until one of `kind` came (within timeoutMs), all of them.
    std::vector<GatewayEvent> EventsUntil(GatewayEvent::Kind kind, int timeoutMs)
    {
        std::vector<GatewayEvent> all;
        WaitFor(
            [&] {
                for (const GatewayEvent& e : port->TakeEvents())
                    all.push_back(e);
                return std::any_of(all.begin(), all.end(),
                                   [kind](const GatewayEvent& e) { return e.kind == kind; });
            },
            timeoutMs);
        return all;
    }
    bool ok = false;
};

// A request as a console sends it, decoded as the bridge would.
ArtRdm Decoded(const Bytes& artRdm, ArtRdmPacket* keep)
{
    EXPECT_EQ(DecodeArtRdm(artRdm.data(), artRdm.size(), keep), ArtRdmReject::Ok);
    return keep->rdm;
}

TEST(GatewayPort, TableNakThenDiscoveredThenUnaskedToEachRequester)
{
    const std::vector<testbench::RdmResponder> rig = testbench::ConsecutiveRdmResponders(3, 0x7FF0, 1);
    GatewayRig g(rig);
    ASSERT_TRUE(g.ok);
    ArtConsole a(Local(2)), b(Local(3));
    ASSERT_TRUE(a.Ok() && b.Ok());
    // Before the first discovery: TodNak, and both remembered.
    g.port->TodRequest(Local(2), NowNs());
    g.port->TodRequest(Local(3), NowNs());
    const auto nak = a.WaitTod(kPortAddress, 2000);
    ASSERT_TRUE(nak.has_value());
    EXPECT_TRUE(nak->nak);
    ASSERT_TRUE(g.port->Start(g.stream));

    const std::vector<GatewayEvent> events = g.EventsUntil(GatewayEvent::Kind::DiscoveryEnded, 20000);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, GatewayEvent::Kind::DiscoveryStarted);
    EXPECT_EQ(events.back().kind, GatewayEvent::Kind::DiscoveryEnded);
    EXPECT_EQ(events.back().uids.size(), 3u);
    EXPECT_EQ(events.back().responders.size(), 3u) << "each read DEVICE_INFO";
    std::vector<uint64_t> want;
    for (const testbench::RdmResponder& r : rig)
        want.push_back(Value(r.uid));
    // The first table after a TodNak is a change: both get it unasked.
    for (ArtConsole* c : {&a, &b}) {
        auto tod = c->WaitTod(kPortAddress, 5000);
        if (tod && tod->nak)
            tod = c->WaitTod(kPortAddress, 5000);
        ASSERT_TRUE(tod.has_value());
        EXPECT_FALSE(tod->nak);
        EXPECT_EQ(tod->uids, want);
        EXPECT_EQ(tod->from, Local(1));
    }
    EXPECT_EQ(g.port->GoodOutputB() & 0xB0, 0x20) << "RDM on, no discovery running, background on";

    // A responder goes: AtcFlush forgets, discovers and sends the new table
    // to the flusher and, as it changed, to the other requester too.
    ASSERT_TRUE(g.line.SetPresent(rig[1].uid, false));
    g.port->TodControl(Local(2), TodControl::Flush, NowNs());
    EXPECT_TRUE(a.WaitTod(kPortAddress, 2000)->nak) << "flushed: no table while it discovers";
    for (ArtConsole* c : {&a, &b}) {
        auto tod = c->WaitTod(kPortAddress, 20000);
        ASSERT_TRUE(tod.has_value());
        EXPECT_EQ(tod->uids, (std::vector<uint64_t>{want[0], want[2]}));
    }
    g.port->TodControl(Local(2), TodControl::IncOff, NowNs());
    EXPECT_EQ(g.port->GoodOutputB() & 0x10, 0x10) << "background discovery off";
    auto tod = a.WaitTod(kPortAddress, 2000);
    ASSERT_TRUE(tod.has_value()) << "every ArtTodControl is answered with the table";
    EXPECT_EQ(tod->uids.size(), 2u);
}

TEST(GatewayPort, RequestsAnsweredToTheirSenderWithItsTransaction)
{
    std::vector<testbench::RdmResponder> rig = testbench::ConsecutiveRdmResponders(2, 0x7FF0, 1);
    rig[0].startAddress = 33;
    testbench::RdmResponder silent;
    silent.uid = rdm::Uid{0x4D41, 0x99};
    silent.behaviour = testbench::RdmBehaviour::Silent;
    rig.push_back(silent);
    GatewayRig g(rig);
    ASSERT_TRUE(g.ok);
    ASSERT_TRUE(g.port->Start(g.stream));
    g.EventsUntil(GatewayEvent::Kind::DiscoveryEnded, 20000);
    ArtConsole a(Local(2)), b(Local(3), ArtConsole::kPort, 0x7FF100000043ull);
    ArtRdmPacket keep;

    const Bytes ra =
        ArtConsole::ArtRdmOf(kPortAddress, a.Request(Value(rig[0].uid), 0x20, rdm::kPidDeviceInfo));
    const Bytes rb =
        ArtConsole::ArtRdmOf(kPortAddress, b.Request(Value(rig[1].uid), 0x20, rdm::kPidDeviceInfo));
    ASSERT_TRUE(g.port->Request(Local(2), Decoded(ra, &keep)));
    ASSERT_TRUE(g.port->Request(Local(3), Decoded(rb, &keep)));
    const ConsoleAnswer x = a.WaitRdm(ra[24 + 14], 3000), y = b.WaitRdm(rb[24 + 14], 3000);
    ASSERT_TRUE(x.got && y.got);
    EXPECT_TRUE(x.checksumOk);
    EXPECT_EQ(x.destination, a.Uid());
    EXPECT_EQ(y.destination, b.Uid());
    EXPECT_EQ(x.source, Value(rig[0].uid));
    EXPECT_EQ(x.commandClass, 0x21);
    EXPECT_EQ(x.portAddress, kPortAddress);
    EXPECT_EQ(x.fifoMax, 8);
    ASSERT_EQ(x.data.size(), 19u);
    EXPECT_EQ(x.data[14] << 8 | x.data[15], 33);

    // A silent UID: nothing comes back.
    const Bytes rs =
        ArtConsole::ArtRdmOf(kPortAddress, a.Request(Value(silent.uid), 0x20, rdm::kPidDeviceInfo));
    ASSERT_TRUE(g.port->Request(Local(2), Decoded(rs, &keep)));
    EXPECT_FALSE(a.WaitRdm(rs[24 + 14], 1000).got);

    // Twenty at once from each of six hosts: at most 8 wait besides the
    // one on the line, and at most 2 of them from one host.
    int taken = 0, fromFirst = 0;
    for (int i = 0; i < 20; ++i)
        for (int host = 2; host < 8; ++host) {
            const Bytes r = ArtConsole::ArtRdmOf(
                kPortAddress, a.Request(Value(silent.uid), 0x20, rdm::kPidDeviceInfo));
            const bool took = g.port->Request(Local(host), Decoded(r, &keep));
            taken += took;
            fromFirst += took && host == 2;
        }
    EXPECT_GE(taken, 8);
    EXPECT_LE(taken, 12);
    EXPECT_LE(fromFirst, 4);
}

}  // namespace
}  // namespace bridgetest
