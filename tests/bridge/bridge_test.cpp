// The bridge end to end: sACN and Art-Net from loopback senders out through
// the PRO emulator and the OPEN DMX USB receiver model.
#include <cstdlib>
#include <memory>

#include <enttec/rdm/rdm_controller.h>

#include "bridge_fixture.h"
#include "run_program.h"

namespace bridgetest {
namespace {

// Runs a DmxBridge inside the test process, sends it datagrams from loopback sockets and judges it
// by three things: the messages or frames the emulated interface took, the counters from Stats()
// and the events gathered in the log. Each test fills in the configuration first, then starts the
// bridge, then sends. Output follows input with some delay, so the tests poll for a state up to
// this deadline instead of expecting it at once. Where something must not happen, they sleep for a
// short fixed time and then look.
const int kWaitMs = 3000;

// The members are destroyed in reverse order, so log goes before the bridge that holds its
// callback. TearDown stops the bridge before any of them is destroyed.
class BridgeTest : public ::testing::Test {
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
    // The text is returned because a fatal assertion in a helper would end just the helper.
    // Callers write ASSERT_EQ(Start(), "") so that a refused configuration ends the test itself.
    std::string Start()
    {
        const std::string error = bridge.Start(config).Text();
        EXPECT_EQ(error, "");
        return error;
    }
    // The reference points into s. Out(bridge.Stats(), 0).field works because the temporary lives
    // to the end of the full expression, but the reference must not be kept beyond it. A missing
    // output throws instead of reading past the vector.
    const BridgeOutputStats& Out(const BridgeStats& s, size_t i) { return s.outputs.at(i); }

    testbench::WidgetEmulator emu;
    BridgeConfig config;
    DmxBridge bridge;
    EventLog log;
};

TEST_F(BridgeTest, SacnPrioritiesDriveAProAndTheLowerTakesOverAfterLossOrAtOnceOnTermination)
{
    config.outputs.push_back(ProOutput(emu.NodePath(), 1));
    ASSERT_EQ(Start(), "");
    Udp a(Local(3)), b(Local(4));
    ASSERT_TRUE(a.Ok() && b.Ok());
    // The values are the source's number, its priority and its universe. The number also fills the
    // 16 CID bytes, which is how the loss event is matched to source 2 below.
    SacnSource low{1, 100, 1}, high{2, 150, 1};
    const Bytes lowLevels(512, 10), highLevels(512, 150);
    // The low source sends in both cases. If it paused along with the high one, it would time out
    // as well and there would be nothing to take over.
    auto sendBoth = [&](bool withHigh) {
        a.Send(Local(2), kSacnPort, low.Packet(lowLevels));
        if (withHigh)
            b.Send(Local(2), kSacnPort, high.Packet(highLevels));
    };
    sendBoth(true);
    ASSERT_TRUE(ProShows(emu, highLevels, kWaitMs));
    // The 150 source falls silent; the 100 source goes on (every 50 ms, at most 8 s).
    int64_t lastHighNs = NowNs();
    sendBoth(true);
    // Stamped after the send, so the measured silence is no longer than the real one and the lower
    // bound below stays strict.
    lastHighNs = NowNs();
    int64_t switchedNs = 0;
    for (int i = 0; i < 160 && !switchedNs; ++i) {
        sendBoth(false);
        SleepMs(50);
        const std::vector<Bytes> u = ProUniverses(emu);
        // Looks at the newest message alone, because older ones still hold the high levels.
        if (!u.empty() && u.back() == lowLevels)
            switchedNs = NowNs();
    }
    ASSERT_NE(switchedNs, 0) << "the 100 source never took over";
    // sACN's network data loss timeout is 2.5 s. A switch before that would mean that the bridge
    // gave up a source which was merely slow.
    EXPECT_GE(switchedNs - lastHighNs, 2500 * 1000000LL);
    EXPECT_EQ(log.Count(BridgeEvent::Kind::SourceLost), 1);

    // Back at 150, then terminated: the 100 source drives at once.
    sendBoth(true);
    ASSERT_TRUE(ProShows(emu, highLevels, kWaitMs));
    // The last packet still carries the high levels along with the terminated option. The option
    // has to win: applying those levels would keep the 150 source on the output.
    b.Send(Local(2), kSacnPort, high.Packet(highLevels, kSacnOptionTerminated));
    const int64_t terminatedNs = NowNs();
    sendBoth(false);
    ASSERT_TRUE(ProShows(emu, lowLevels, kWaitMs));
    // Far below the 2.5 s of a silent source, however loaded the machine.
    EXPECT_LT(NowNs() - terminatedNs, 2000 * 1000000LL);
    const std::vector<BridgeEvent> ev = log.Events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().kind, BridgeEvent::Kind::SourceLost);
    // Tells a source that signed off from one that timed out; both give a SourceLost event.
    EXPECT_TRUE(ev.back().terminated);
    EXPECT_EQ(ev.back().cid, CidText(std::vector<uint8_t>(16, 2).data()));
    EXPECT_EQ(ev.back().name, "test desk");
    EXPECT_EQ(ev.back().priority, 150);

    // Every label 6 message carried one packet's look, never a mix.
    for (const Bytes& u : ProUniverses(emu))
        EXPECT_TRUE(u == lowLevels || u == highLevels || u == Bytes(512, 0));
}

// Equal priorities are merged slot by slot, the highest level winning, and a source that leaves
// takes its share with it.
TEST_F(BridgeTest, EqualPrioritiesMergeHtpAndOneLostLeavesTheOther)
{
    config.outputs.push_back(ProOutput(emu.NodePath(), 9));
    ASSERT_EQ(Start(), "");
    Udp a(Local(3)), b(Local(4));
    SacnSource one{1, 100, 9}, two{2, 100, 9};
    a.Send(Local(2), kSacnPort, one.Packet({200, 0, 30, 0}));
    // One slot shorter than the other source. The missing fourth slot adds nothing to the merge
    // and does not shorten the result.
    b.Send(Local(2), kSacnPort, two.Packet({0, 100, 40}));
    // Slot by slot: max(200, 0) = 200, max(0, 100) = 100, max(30, 40) = 40, and the fourth slot is
    // the first source's 0.
    ASSERT_TRUE(ProShows(emu, {200, 100, 40, 0}, kWaitMs));
    BridgeStats s = bridge.Stats();
    EXPECT_EQ(Out(s, 0).liveSources, 2);
    EXPECT_EQ(Out(s, 0).taken[int(PacketOutcome::Applied)], 2u);
    // One of the two goes: the other's levels alone.
    b.Send(Local(2), kSacnPort, two.Packet({}, kSacnOptionTerminated));
    // The first source sends nothing new here. Its levels must come from what the merger kept of
    // its one packet, with slot 3 falling back from 40 to 30.
    ASSERT_TRUE(ProShows(emu, {200, 0, 30, 0}, kWaitMs));
    s = bridge.Stats();
    EXPECT_EQ(Out(s, 0).liveSources, 1);
    // A termination counts as a loss, just like a timeout.
    EXPECT_EQ(Out(s, 0).sourcesLost, 1u);
}

TEST_F(BridgeTest, SacnReachesTheOpenLineWholeFrames)
{
    emu.SetSilent(true);
    BridgeOutput o = ProOutput(emu.NodePath(), 5);
    o.kind = OPEN_DMX_USB;
    o.stream.rate = 30;
    config.outputs.push_back(o);
    ASSERT_EQ(Start(), "");
    Udp a(Local(3));
    SacnSource src{1, 100, 5};
    Bytes levels(512);
    // Gives 1 to 250 and then 1 again from slot 251. No slot is zero, so the look cannot pass for
    // a dark frame, and a slot dropped or shifted changes the comparison.
    for (int i = 0; i < 512; ++i)
        levels[size_t(i)] = uint8_t(1 + i % 250);
    // Each try sends the look again and then decodes the whole trace so far. The newest frame may
    // still be on its way when the trace is read, so a cut one just means another try.
    const bool arrived = WaitFor(
        [&] {
            a.Send(Local(2), kSacnPort, src.Packet(levels));
            const std::vector<testbench::ReceivedFrame> f = testbench::ReceiveFrames(standin::Trace());
            return !f.empty() && !f.back().cut && f.back().slots == levels;
        },
        kWaitMs);
    ASSERT_TRUE(arrived);
    for (const testbench::ReceivedFrame& f : testbench::ReceiveFrames(standin::Trace())) {
        EXPECT_FALSE(f.cut);
        // Dark frames are allowed because the line runs before the first packet arrives. A frame
        // mixing the two would show that levels changed in the middle of it.
        EXPECT_TRUE(f.slots == levels || f.slots == Bytes(512, 0));
    }
}

TEST_F(BridgeTest, ArtNetFromTwoAddressesMergedAndPollAnsweredPerOutput)
{
    testbench::WidgetEmulator second;
    ASSERT_TRUE(second.Ok());
    // Net 1, sub-net 2, universe 3: 256 + 32 + 3 = 291. With all three parts non-zero, a part lost
    // or swapped in the reply's port-address shows.
    BridgeOutput left = ProOutput(emu.NodePath(), 0, (1 << 8) | (2 << 4) | 3);
    left.name = "left";
    BridgeOutput right = ProOutput(second.NodePath(), 3, 7);
    right.name = "right";
    // Differs from the left output so that the LTP bit can be told from the merging bit in the
    // replies below.
    right.merge.merge = MergeMode::Ltp;
    config.outputs = {left, right};
    config.name = "bridge test";
    ASSERT_EQ(Start(), "");
    // Both senders use the Art-Net port itself, since replies to a poll are sent to that port and
    // not to a random source port.
    Udp c1(Local(3), kArtNetPort), c2(Local(4), kArtNetPort);
    ASSERT_TRUE(c1.Ok() && c2.Ok());
    c1.Send(Local(2), kArtNetPort, ArtDmxPacket(left.artnetPortAddress, {10, 90, 0, 1}));
    c2.Send(Local(2), kArtNetPort, ArtDmxPacket(left.artnetPortAddress, {80, 20}));
    // HTP over the two addresses: max(10, 80) = 80 and max(90, 20) = 90, then the last two slots
    // from the longer packet.
    ASSERT_TRUE(ProShows(emu, {80, 90, 0, 1}, kWaitMs));
    c1.Send(Local(2), kArtNetPort, ArtDmxPacket(7, {5, 5}));
    ASSERT_TRUE(ProShows(second, {5, 5}, kWaitMs));

    uint8_t poll[kArtPollBytes];
    ASSERT_EQ(EncodeArtPoll(ArtPoll(), poll, sizeof poll), size_t(kArtPollBytes));
    c1.Send(Local(2), kArtNetPort, Bytes(poll, poll + sizeof poll));
    std::vector<ArtPollReply> replies;
    Bytes got;
    uint32_t from = 0;
    // Waits the full time for each of the two expected replies, then just 300 ms for a third that
    // must not come. Stopping at two would miss a surplus reply.
    while (replies.size() < 3 && c1.Receive(&got, replies.size() < 2 ? kWaitMs : 300, &from)) {
        ArtPacket p;
        ASSERT_EQ(DecodeArtNet(got.data(), got.size(), &p), ArtReject::Ok);
        ASSERT_EQ(p.op, ArtOp::PollReply);
        EXPECT_EQ(from, Local(2));
        replies.push_back(p.reply);
    }
    ASSERT_EQ(replies.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const ArtPollReply& r = replies[i];
        // Replies are expected in the order of the configured outputs, with a bind index that
        // counts from 1.
        const BridgeOutput& o = config.outputs[i];
        EXPECT_EQ(r.bindIndex, i + 1);
        EXPECT_EQ(r.portType, 0x80);
        EXPECT_EQ(r.portAddress, o.artnetPortAddress);
        EXPECT_EQ(r.port, kArtNetPort);
        EXPECT_STREQ(r.shortName, "bridge test");
        EXPECT_EQ(std::string(r.longName), "bridge test: " + o.name);
        // The reply holds the address with its most significant byte first. The cast keeps the top
        // byte's shift in unsigned arithmetic, as a first byte of 128 or more would not fit in an
        // int.
        const uint32_t ip = uint32_t(r.ip[0]) << 24 | r.ip[1] << 16 | r.ip[2] << 8 | r.ip[3];
        EXPECT_EQ(ip, Local(2));
        // Art-Net 3 and 4's 15-bit port-addresses; no OEM's product; the maker of the controller's UID.
        EXPECT_EQ(r.status2 & 0x08, 0x08);
        EXPECT_EQ(r.oem, 0x00FF);
        EXPECT_EQ(r.esta, rdm::DefaultControllerUid("").manufacturer);
    }
    // The left output has two live senders and so reports merging. The right one has a single
    // sender and reports its LTP mode without the merging bit.
    EXPECT_EQ(replies[0].goodOutput, 0x80 | 0x08);  // output, merging
    EXPECT_EQ(replies[1].goodOutput, 0x80 | 0x02);  // output, LTP
    // The poller's own port was the only place the replies went: c2 saw none.
    EXPECT_FALSE(c2.Receive(&got, 100));
    // Status2 bit 0 while the node has a web page.
    EXPECT_EQ(replies[0].status2 & 0x01, 0);
    // Set on the running bridge, without a reload; the next poll has to show it.
    bridge.SetWebPage(true);
    SleepMs(150);  // past the poller's interval
    c1.Send(Local(2), kArtNetPort, Bytes(poll, poll + sizeof poll));
    ASSERT_TRUE(c1.Receive(&got, kWaitMs));
    ArtPacket p;
    ASSERT_EQ(DecodeArtNet(got.data(), got.size(), &p), ArtReject::Ok);
    // Bit 3, checked in the first replies, must still be there beside the new bit 0: 0x08 | 0x01 =
    // 0x09.
    EXPECT_EQ(p.reply.status2 & 0x09, 0x09);
}

// Goes through the three states in order: no ArtSync seen yet, synchronous mode, and the return to
// immediate output once the syncs stop.
TEST_F(BridgeTest, ArtSyncHoldsArtDmxUntilTheNextSync)
{
    config.outputs.push_back(ProOutput(emu.NodePath(), 0, 4));
    ASSERT_EQ(Start(), "");
    Udp c(Local(3), kArtNetPort);
    uint8_t sync[kArtSyncBytes];
    ASSERT_EQ(EncodeArtSync(sync, sizeof sync), size_t(kArtSyncBytes));
    c.Send(Local(2), kArtNetPort, ArtDmxPacket(4, {10, 10}));
    ASSERT_TRUE(ProShows(emu, {10, 10}, kWaitMs));
    // In synchronous mode the levels wait for the ArtSync that follows them.
    c.Send(Local(2), kArtNetPort, Bytes(sync, sync + sizeof sync));
    // Waiting for the count makes sure that the bridge is in synchronous mode before the next
    // ArtDmx is sent.
    ASSERT_TRUE(WaitFor([&] { return bridge.Stats().artSyncs == 1; }, kWaitMs));
    c.Send(Local(2), kArtNetPort, ArtDmxPacket(4, {50, 60}));
    // Applied means that the merger took the packet, not that it went out. That is why the count
    // can reach 2 while the output still shows the first look.
    ASSERT_TRUE(WaitFor([&] { return Out(bridge.Stats(), 0).taken[int(PacketOutcome::Applied)] == 2; },
                        kWaitMs));
    SleepMs(150);
    // The wait before this gives a wrongly released look time to appear. The list cannot be empty,
    // since the first look was already seen.
    EXPECT_EQ(ProUniverses(emu).back()[0], 10);
    c.Send(Local(2), kArtNetPort, Bytes(sync, sync + sizeof sync));
    EXPECT_TRUE(ProShows(emu, {50, 60}, kWaitMs));
    // Four seconds without an ArtSync: each ArtDmx goes out at once again.
    SleepMs(4100);
    // No ArtSync follows this packet. If the bridge were still in synchronous mode, the output
    // would stay at 50, 60.
    c.Send(Local(2), kArtNetPort, ArtDmxPacket(4, {70, 80}));
    EXPECT_TRUE(ProShows(emu, {70, 80}, kWaitMs));
}

TEST_F(BridgeTest, FloodOfMalformedAndDisallowedNeverChangesTheOutput)
{
    // Its counts bound every datagram the bridge reads: in a network of its
    // own, so that no other test's datagram to these ports is among them.
    if (!InNamespace()) {
        std::string why;
        // Runs this same test again inside the namespace, where InNamespace() is true and the body
        // below is executed. The name is given as text, so it has to be changed together with the
        // test's own.
        if (!RunInNamespace("BridgeTest.FloodOfMalformedAndDisallowedNeverChangesTheOutput", &why))
            GTEST_SKIP() << why;
        return;
    }
    // A /32 admits a single address. The malformed packets come from it, so they get past the
    // address check and reach the decoders.
    config.allow = {Ipv4Text(Local(3)) + "/32"};
    // The output takes universe 1 and port-address 1, so both kinds of flood are aimed at a live
    // output and cannot be dropped for lack of a taker.
    config.outputs.push_back(ProOutput(emu.NodePath(), 1, 1));
    ASSERT_EQ(Start(), "");
    Udp good(Local(3)), outsider(Local(5));
    SacnSource src{1, 100, 1};
    const Bytes look(512, 10);
    good.Send(Local(2), kSacnPort, src.Packet(look));
    ASSERT_TRUE(ProShows(emu, look, kWaitMs));

    // Priority 200 would beat the good source's 100, so a single packet let through would turn the
    // whole output to 255.
    SacnSource intruder{9, 200, 1};
    const Bytes bright(512, 255);
    std::vector<Bytes> malformed;
    // The slots begin at byte 126, with the start code just before them. A cut at 125 leaves the
    // headers whole and ends right before the start code.
    for (int cut : {1, 40, 125}) {
        Bytes p = src.Packet(bright);
        p.resize(size_t(cut));
        malformed.push_back(p);
    }
    {
        Bytes p = src.Packet(bright);
        p[4] = 'X';  // identifier
        malformed.push_back(p);
        p = src.Packet(bright);
        p[118] = 0xA0;  // address type
        malformed.push_back(p);
        p = src.Packet(bright);
        // sACN priorities run from 0 to 200, so this is the first value beyond the range.
        p[108] = 201;  // priority
        malformed.push_back(p);
        p = ArtDmxPacket(1, bright);
        // The length is stored high byte first, and 512 is 0x0200. With the low byte at 0xFF it
        // reads 0x02FF = 767, which is odd and also more than 512.
        p[17] = 0xFF;  // odd length
        malformed.push_back(p);
        p = ArtDmxPacket(1, bright);
        // Art-Net receivers expect version 14 or later, so 13 is the nearest value to refuse.
        p[11] = 13;  // protocol version
        malformed.push_back(p);
    }
    // Bounded: 40 rounds, each a burst of every kind, 2 ms apart.
    int sentOutside = 0;
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 10; ++i) {
            outsider.Send(Local(2), kSacnPort, intruder.Packet(bright));
            outsider.Send(Local(2), kArtNetPort, ArtDmxPacket(1, bright));
            sentOutside += 2;
        }
        // The port follows from the first byte: Art-Net packets start with "Art-Net", sACN ones
        // with a zero byte. The size is tested first, so the one-byte cut goes to the sACN port.
        for (const Bytes& p : malformed)
            good.Send(Local(2), p.size() > 10 && p[0] == 'A' ? kArtNetPort : kSacnPort, p);
        SleepMs(2);
    }
    // The last flood datagram read, the counters settle.
    BridgeStats s;
    ASSERT_TRUE(WaitFor(
        [&] {
            s = bridge.Stats();
            return s.sacnRejected[int(SacnReject::Priority)] +
                           s.artRejected[int(ArtReject::ProtocolVersion)] >
                       0 &&
                   s.dropped[int(BridgeDrop::NotAllowed)] > 0;
        },
        kWaitMs));
    SleepMs(200);
    s = bridge.Stats();
    EXPECT_GT(s.dropped[int(BridgeDrop::NotAllowed)], 0u);
    // At most, not exactly: UDP may lose datagrams when a burst fills the socket's buffer. The
    // flood sends 40 x 10 x 2 = 800 of them from outside.
    EXPECT_LE(s.dropped[int(BridgeDrop::NotAllowed)], uint64_t(sentOutside));
    for (SacnReject r :
         {SacnReject::TooShort, SacnReject::Identifier, SacnReject::AddressType, SacnReject::Priority})
        EXPECT_GT(s.sacnRejected[int(r)], 0u) << SacnRejectName(r);
    for (ArtReject r : {ArtReject::Length, ArtReject::ProtocolVersion})
        EXPECT_GT(s.artRejected[int(r)], 0u) << ArtRejectName(r);
    // The one accepted packet is the first look. Together with the single Applied below, this
    // shows that nothing from the flood reached the merger.
    EXPECT_EQ(s.sacnRejected[int(SacnReject::Ok)], 1u);
    EXPECT_EQ(s.artRejected[int(ArtReject::Ok)], 0u);
    EXPECT_EQ(Out(s, 0).taken[int(PacketOutcome::Applied)], 1u);
    EXPECT_EQ(Out(s, 0).liveSources, 1);
    for (const Bytes& u : ProUniverses(emu))
        EXPECT_TRUE(u == look || u == Bytes(512, 0));
}

TEST_F(BridgeTest, AbsentInterfaceIsReportedAndWaitedForWhileTheOthersRun)
{
    // The missing device comes first in the list, so a start that gave up at the first failure
    // would leave the working output dark.
    config.outputs.push_back(ProOutput("/nonexistent/ttyUSB9", 1));
    config.outputs.push_back(ProOutput(emu.NodePath(), 2));
    // A device that cannot be opened is no configuration error. It is reported by an event and
    // shown as waiting.
    ASSERT_EQ(Start(), "");
    Udp a(Local(3));
    SacnSource src{1, 100, 2};
    a.Send(Local(2), kSacnPort, src.Packet({1, 2, 3}));
    ASSERT_TRUE(ProShows(emu, {1, 2, 3}, kWaitMs));
    ASSERT_TRUE(WaitFor([&] { return log.Count(BridgeEvent::Kind::InterfaceLost) == 1; }, kWaitMs));
    BridgeEvent lost;
    for (const BridgeEvent& e : log.Events())
        if (e.kind == BridgeEvent::Kind::InterfaceLost)
            lost = e;
    EXPECT_EQ(lost.output, 0);
    EXPECT_EQ(lost.device, "/nonexistent/ttyUSB9");
    EXPECT_FALSE(lost.reason.empty());
    const BridgeStats s = bridge.Stats();
    EXPECT_TRUE(Out(s, 0).waiting);
    EXPECT_FALSE(Out(s, 1).waiting);
}

TEST_F(BridgeTest, InterfaceLostAndBackAfterAReplug)
{
    char tmpl[] = "/tmp/dmxbridge-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string devRoot = tmpl;
    ASSERT_TRUE(emu.SetDevRoot(devRoot, 0));
    ASSERT_TRUE(standin::Follow(emu.LinkPath()));
    BridgeOutput o = ProOutput(emu.LinkPath(), 1);
    // The stream has to look for the device in the same temporary tree in which the emulator keeps
    // its link.
    o.stream.devRoot = devRoot;
    config.outputs.push_back(o);
    ASSERT_EQ(Start(), "");
    Udp a(Local(3));
    SacnSource src{1, 100, 1};
    a.Send(Local(2), kSacnPort, src.Packet({7}));
    ASSERT_TRUE(ProShows(emu, {7}, kWaitMs));
    emu.Unplug();
    // The loss must be seen before the replug. Replugging sooner could let the change of node pass
    // without an InterfaceLost event.
    ASSERT_TRUE(WaitFor([&] { return log.Count(BridgeEvent::Kind::InterfaceLost) == 1; }, kWaitMs));
    ASSERT_TRUE(emu.Replug());
    standin::Reresolve();
    ASSERT_TRUE(WaitFor([&] { return log.Count(BridgeEvent::Kind::InterfaceBack) == 1; }, kWaitMs));
    // The last look goes out again on the new node.
    EXPECT_TRUE(ProShows(emu, {7}, kWaitMs));
    EXPECT_GE(Out(bridge.Stats(), 0).interfaceLosses, 1u);
    // The bridge stops before the emulator does and before the tree is removed, so that its stream
    // does not see a second unplug.
    bridge.Stop();
    emu.Stop();
    (void)!system(("rm -rf '" + devRoot + "'").c_str());
}

TEST_F(BridgeTest, ReloadKeepsUnchangedOutputsRunningAndRefusesABadConfig)
{
    testbench::WidgetEmulator second;
    ASSERT_TRUE(second.Ok());
    config.outputs = {ProOutput(emu.NodePath(), 1), ProOutput(second.NodePath(), 2)};
    ASSERT_EQ(Start(), "");
    Udp a(Local(3));
    SacnSource one{1, 100, 1}, two{2, 100, 2};
    a.Send(Local(2), kSacnPort, one.Packet({11}));
    a.Send(Local(2), kSacnPort, two.Packet({22}));
    ASSERT_TRUE(ProShows(emu, {11}, kWaitMs));
    ASSERT_TRUE(ProShows(second, {22}, kWaitMs));
    // Detection sends label 3 requests, so their number shows whether a stream was opened anew. A
    // kept stream leaves it unchanged and a reopened one raises it.
    const int detectFirst = emu.Requests(3), detectSecond = second.Requests(3);
    ASSERT_GE(detectFirst, 1);

    BridgeConfig bad = config;
    // sACN universes end at 63999. The error has to name the second output's field, and the
    // running configuration must stay as it was.
    bad.outputs[1].sacnUniverse = 64000;
    EXPECT_NE(bridge.Reload(bad).Text().find("outputs[1].sacn"), std::string::npos);

    // The second output's detection time changes (its stream is reopened); the first's does not.
    BridgeConfig next = config;
    next.outputs[1].stream.detectMs = 700;
    ASSERT_EQ(bridge.Reload(next).Text(), "");
    // Waits until the reopened stream asks its widget again, so the packets below meet the new
    // stream and not the old one.
    ASSERT_TRUE(WaitFor([&] { return second.Requests(3) > detectSecond; }, kWaitMs));
    ASSERT_TRUE(WaitFor([&] { return log.Count(BridgeEvent::Kind::Reload) == 1; }, kWaitMs));
    a.Send(Local(2), kSacnPort, one.Packet({12}));
    a.Send(Local(2), kSacnPort, two.Packet({23}));
    ASSERT_TRUE(ProShows(emu, {12}, kWaitMs));
    ASSERT_TRUE(ProShows(second, {23}, kWaitMs));
    EXPECT_EQ(emu.Requests(3), detectFirst);
    // The kept output kept its merger: its source is still live.
    const BridgeStats s = bridge.Stats();
    EXPECT_EQ(Out(s, 0).sourcesSeen, 1u);
    EXPECT_EQ(Out(s, 0).stream.lostCount, 0u);
}

TEST_F(BridgeTest, AThirdArtNetSenderIsRefusedOnceWithAnEvent)
{
    config.outputs.push_back(ProOutput(emu.NodePath(), 0, 9));
    ASSERT_EQ(Start(), "");
    Udp c1(Local(3)), c2(Local(4)), c3(Local(5));
    c1.Send(Local(2), kArtNetPort, ArtDmxPacket(9, {10, 1}));
    c2.Send(Local(2), kArtNetPort, ArtDmxPacket(9, {20, 2}));
    // Two senders fill the output's merge, and the highest levels are 20 and 2. Sender 3 comes too
    // late for a place.
    ASSERT_TRUE(ProShows(emu, {20, 2}, kWaitMs));
    for (int i = 0; i < 5; ++i)
        c3.Send(Local(2), kArtNetPort, ArtDmxPacket(9, {200, 200}));
    // Each refused packet is counted, so the counter reaches 5 while the event is raised just
    // once.
    ASSERT_TRUE(WaitFor(
        [&] { return Out(bridge.Stats(), 0).taken[int(PacketOutcome::TooManySources)] == 5; }, kWaitMs));
    ASSERT_TRUE(WaitFor([&] { return log.Count(BridgeEvent::Kind::SourceRefused) == 1; }, kWaitMs));
    SleepMs(50);
    EXPECT_EQ(log.Count(BridgeEvent::Kind::SourceRefused), 1);  // once, not per packet
    for (const BridgeEvent& e : log.Events())
        if (e.kind == BridgeEvent::Kind::SourceRefused) {
            EXPECT_STREQ(BridgeEventName(e.kind), "source_refused");
            EXPECT_EQ(e.address, Ipv4Text(Local(5)));
            EXPECT_EQ(e.protocol, Protocol::ArtNet);
            EXPECT_EQ(e.universe, 9);
            EXPECT_EQ(e.output, 0);
            EXPECT_EQ(e.device, emu.NodePath());
        }
    // Had the refused levels been merged, both slots would show 200.
    EXPECT_TRUE(ProShows(emu, {20, 2}, 100));
}

// Settings that need no reopen change the running output; a stream setting
// reopens its output, whose sources are lost first; the reload event names
// each output's fate.
TEST_F(BridgeTest, AReloadChangesMergeSettingsInPlaceAndNamesWhatItKeptRestartedAddedAndRemoved)
{
    testbench::WidgetEmulator second;
    ASSERT_TRUE(second.Ok());
    // Three outputs are enough for four fates: the first is kept, the second restarted, and the
    // third entry's device is replaced, which counts as one removed and one added.
    config.outputs = {ProOutput(emu.NodePath(), 1), ProOutput(second.NodePath(), 2),
                      ProOutput("/nonexistent/ttyUSB-gone", 3)};
    ASSERT_EQ(Start(), "");
    Udp a(Local(3));
    SacnSource one{1, 100, 1}, two{2, 100, 2};
    a.Send(Local(2), kSacnPort, one.Packet({40, 41}));
    a.Send(Local(2), kSacnPort, two.Packet({50}));
    ASSERT_TRUE(ProShows(emu, {40, 41}, kWaitMs));
    ASSERT_TRUE(ProShows(second, {50}, kWaitMs));
    // Marks where the messages before the reload end; the check at the end of the test covers
    // those from here on.
    const size_t shown = ProUniverses(emu).size();
    const int detectFirst = emu.Requests(3), detectSecond = second.Requests(3);

    BridgeConfig next = config;
    next.outputs[0].merge.merge = MergeMode::Ltp;
    next.outputs[0].merge.loss = LossMode::Blackout;
    next.outputs[0].merge.holdNs = 2000 * 1000000LL;
    // A stream setting, unlike the merge settings above, so this output is closed and opened
    // again.
    next.outputs[1].stream.detectMs = 800;
    next.outputs[2] = ProOutput("/nonexistent/ttyUSB-new", 4);
    ASSERT_EQ(bridge.Reload(next).Text(), "");
    // The kept output's source is still live, without a packet since.
    const BridgeStats s = bridge.Stats();
    EXPECT_EQ(Out(s, 0).liveSources, 1);
    EXPECT_EQ(Out(s, 0).sourcesSeen, 1u);
    ASSERT_TRUE(WaitFor([&] { return log.Count(BridgeEvent::Kind::Reload) == 1; }, kWaitMs));
    const std::vector<BridgeEvent> events = log.Events();
    std::vector<BridgeEvent> lost;
    BridgeEvent reload;
    for (const BridgeEvent& e : events) {
        if (e.kind == BridgeEvent::Kind::Reload)
            reload = e;
        if (e.kind == BridgeEvent::Kind::SourceLost)
            lost.push_back(e);
    }
    EXPECT_EQ(reload.kept, std::vector<std::string>{emu.NodePath()});
    EXPECT_EQ(reload.restarted, std::vector<std::string>{second.NodePath()});
    EXPECT_EQ(reload.added, std::vector<std::string>{"/nonexistent/ttyUSB-new"});
    EXPECT_EQ(reload.removed, std::vector<std::string>{"/nonexistent/ttyUSB-gone"});
    // Exactly one loss: the restarted output's source. The kept output's source goes on, and the
    // removed output had none to lose.
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].device, second.NodePath());
    EXPECT_EQ(lost[0].output, 1);
    EXPECT_EQ(lost[0].universe, 2);

    // The restarted output has lost its levels and shows a look again only after a new packet,
    // which is held back until its widget has been detected.
    ASSERT_TRUE(WaitFor([&] { return second.Requests(3) > detectSecond; }, kWaitMs));
    a.Send(Local(2), kSacnPort, two.Packet({51}));
    EXPECT_TRUE(ProShows(second, {51}, kWaitMs));
    a.Send(Local(2), kSacnPort, one.Packet({42, 41}));
    ASSERT_TRUE(ProShows(emu, {42, 41}, kWaitMs));
    // The first output never went dark nor was detected again.
    EXPECT_EQ(emu.Requests(3), detectFirst);
    const std::vector<Bytes> frames = ProUniverses(emu);
    for (size_t i = shown; i < frames.size(); ++i)
        EXPECT_NE(frames[i][0], 0) << "frame " << i;
}

TEST_F(BridgeTest, AReloadOfAProsRateKeepsItsStreamAndTheLookNeverDips)
{
    config.outputs.push_back(ProOutput(emu.NodePath(), 1));
    ASSERT_EQ(Start(), "");
    Udp a(Local(3));
    SacnSource src{1, 100, 1};
    a.Send(Local(2), kSacnPort, src.Packet({60, 61}));
    ASSERT_TRUE(ProShows(emu, {60, 61}, kWaitMs));
    const int detections = emu.Requests(3);
    const size_t shown = ProUniverses(emu).size();
    // Each call starts from the fixture's configuration, so nothing but the rate differs from one
    // reload to the next.
    auto reload = [&](int rate) {
        BridgeConfig next = config;
        next.outputs[0].stream.rate = rate;
        ASSERT_EQ(bridge.Reload(next).Text(), "");
    };
    reload(20);
    reload(1);
    // One message a second now: a burst of changes over a second gives at
    // most the rate, the bucket's two and one more as the second ends.
    const size_t before = ProUniverses(emu).size();
    const int64_t start = NowNs();
    for (int i = 0; i < 20; ++i) {
        // Values run from 63 to 82, each different from the one before, so each packet asks for a
        // new message and the rate limit has to hold some back.
        a.Send(Local(2), kSacnPort, src.Packet({uint8_t(63 + i), 61}));
        SleepMs(50);
    }
    const int64_t burstMs = (NowNs() - start) / 1000000;
    // For a burst of 1000 to 1999 ms the bound is 4 + 1 = 5 messages, against 20 changes sent. It
    // grows with the measured time, so a slow machine does not fail it.
    EXPECT_LE(ProUniverses(emu).size() - before, size_t(4 + burstMs / 1000)) << burstMs << " ms";
    // The last value, 63 + 19 = 82, must go out although values between were skipped. The limit
    // may delay the newest look but not lose it.
    ASSERT_TRUE(ProShows(emu, {82, 61}, kWaitMs));
    reload(40);
    ASSERT_TRUE(WaitFor([&] { return log.Count(BridgeEvent::Kind::Reload) == 3; }, kWaitMs));
    for (const BridgeEvent& e : log.Events()) {
        if (e.kind == BridgeEvent::Kind::Reload) {
            EXPECT_EQ(e.kept, std::vector<std::string>{emu.NodePath()});
        }
    }
    a.Send(Local(2), kSacnPort, src.Packet({62, 61}));
    ASSERT_TRUE(ProShows(emu, {62, 61}, kWaitMs));
    EXPECT_EQ(emu.Requests(3), detections);
    EXPECT_EQ(log.Count(BridgeEvent::Kind::SourceLost), 0);
    // No all-zero (detection) message since: every one holds the look.
    const std::vector<Bytes> frames = ProUniverses(emu);
    // Slot 1 takes the values 60, 63 to 82 and 62, and slot 2 stays at 61. A dark message would
    // break both conditions.
    for (size_t i = shown; i < frames.size(); ++i)
        EXPECT_TRUE(frames[i][0] >= 60 && frames[i][1] == 61) << "message " << i;
}

TEST_F(BridgeTest, ProInputGoesOutAsSacn)
{
    Udp listener(Local(6), kSacnPort);
    ASSERT_TRUE(listener.Ok());
    BridgeInput in;
    in.device = emu.NodePath();
    in.sacnUniverse = 7;
    in.priority = 120;
    // Sends to the listener's own address and not to the universe's multicast group, so the test
    // needs no group membership.
    in.to = Ipv4Text(Local(6));
    config.inputs.push_back(in);
    emu.StreamInput(40);
    ASSERT_EQ(Start(), "");
    std::vector<SacnData> got;
    Bytes b;
    std::vector<Bytes> keep;
    const int64_t end = NowNs() + 3000 * 1000000LL;
    while (got.size() < 5 && NowNs() < end && listener.Receive(&b, 500)) {
        SacnPacket p;
        const SacnReject r = DecodeSacn(b.data(), b.size(), &p);
        if (r == SacnReject::Discovery)
            continue;  // the bridge announces the universe there too
        ASSERT_EQ(r, SacnReject::Ok);
        ASSERT_EQ(p.kind, SacnPacket::Kind::Data);
        keep.push_back(b);
        got.push_back(p.data);
        // The decoded slots point into b, which the next Receive overwrites, so they are turned to
        // the kept copy. That pointer stays good while keep grows, since moving a vector leaves
        // its bytes where they are.
        got.back().slots = keep.back().data() + 126;
    }
    ASSERT_GE(got.size(), 5u);
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].universe, 7);
        EXPECT_EQ(got[i].priority, 120);
        // The difference is cut to 8 bits, so the step from 255 to 0 counts as 1 too.
        EXPECT_EQ(uint8_t(got[i].sequence - got[i - 1].sequence), 1);
        EXPECT_EQ(got[i].slotCount, 512);
        EXPECT_EQ(std::memcmp(got[i].cid, got[0].cid, 16), 0);
    }
    // Slot 1 is the emulator's frame counter.
    EXPECT_NE(got.front().slots[0], got.back().slots[0]);
    bridge.Stop();
    // Stopping terminates the stream for the receivers.
    bool terminated = false;
    // Frames sent before the stop may still be queued in the socket. They are read past until a
    // terminated one comes or 500 ms go by without a datagram.
    while (!terminated && listener.Receive(&b, 500)) {
        SacnPacket p;
        terminated = DecodeSacn(b.data(), b.size(), &p) == SacnReject::Ok &&
                     (p.data.options & kSacnOptionTerminated);
    }
    EXPECT_TRUE(terminated);
}

TEST(BridgeMulticast, JoinsTheUniverseGroupOnTheBindInterface)
{
    // Twenty-four groups and exact datagram counts need a network of the test's own, so it runs
    // itself again inside a namespace.
    if (!InNamespace()) {
        std::string why;
        if (!RunInNamespace("BridgeMulticast.JoinsTheUniverseGroupOnTheBindInterface", &why))
            GTEST_SKIP() << why;
        return;
    }
    testbench::WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    BridgeConfig config;
    config.bind = "127.0.0.2";
    // More groups than one socket may join (20 by default), the real output last.
    for (int u = 1; u <= 24; ++u)
        config.outputs.push_back(ProOutput("/nonexistent/ttyUSB" + std::to_string(u), u));
    config.outputs.push_back(ProOutput(emu.NodePath(), 0x0102));
    DmxBridge bridge;
    ASSERT_EQ(bridge.Start(config).Text(), "");
    // With 25 groups in all, a bridge that put them on a single socket would fail to join the last
    // ones, and the real output's group is the very last.
    EXPECT_EQ(bridge.Stats().joinFailures, 0u);
    Udp sender(0x7F000003);
    ASSERT_TRUE(sender.Ok());
    in_addr ifaddr;
    ifaddr.s_addr = htonl(0x7F000003);
    // Pins outgoing multicast to the loopback interface. Without this the routing table would
    // choose, and a fresh namespace may have no route for the group.
    ASSERT_EQ(setsockopt(sender.Fd(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr), 0);
    SacnSource src{1, 100, 0x0102};
    const Bytes levels(512, 77);
    // Sent to 239.255.1.2, the group of universe 0x0102; bounded retries.
    ASSERT_TRUE(WaitFor(
        [&] {
            // Sent again on each try, with a short look at the output in between, because a lost
            // datagram is not repeated by anyone else.
            sender.Send(SacnGroup(0x0102), kSacnPort, src.Packet(levels));
            return ProShows(emu, levels, 50);
        },
        kWaitMs));
    // A unicast datagram to another local address on the port is not the bridge's.
    SacnSource other{2, 200, 0x0102};
    sender.Send(0x7F000009, kSacnPort, other.Packet(Bytes(512, 1)));
    // The datagram is read and then dropped with its own reason. The counter proves that it
    // arrived, which an unchanged output alone would not.
    ASSERT_TRUE(
        WaitFor([&] { return bridge.Stats().dropped[int(BridgeDrop::NotForUs)] == 1; }, kWaitMs));
    EXPECT_TRUE(ProShows(emu, levels, 100));
    // A group no output takes is not joined: nothing arrives from it.
    const uint64_t before = bridge.Stats().datagrams;
    sender.Send(SacnGroup(500), kSacnPort, other.Packet(Bytes(512, 1)));
    SleepMs(200);
    // The count of all datagrams stands still, so the packet was kept out by the membership and
    // not read and dropped.
    EXPECT_EQ(bridge.Stats().datagrams, before);
}

}  // namespace
}  // namespace bridgetest
