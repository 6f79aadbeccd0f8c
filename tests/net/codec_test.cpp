// The codecs against hand-made packets: good ones decode to their fields,
// each field made wrong gives its named reason, the encoders give back the
// hand-made bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "packets.h"
#include <enttec/net/artnet.h>
#include <enttec/net/sacn.h>

using namespace enttec::net;

namespace nettest {
namespace {

// Neighbouring bytes differ by 3 and the sequence repeats only after 256 bytes (1, 4, 7 and so on,
// modulo 256), so levels decoded one place off do not match.
Bytes Ramp(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 3 + 1);
    return b;
}

// The same fields in the encoder's struct; its slots are f's.
SacnData DataOf(const SacnFields& f)
{
    SacnData d;
    std::memset(d.cid, f.cidByte, 16);
    // Copies the characters without a terminating zero, so the rest of sourceName has to be zero
    // already, and the name must leave room for one.
    std::memcpy(d.sourceName, f.name.data(), f.name.size());
    d.priority = uint8_t(f.priority);
    d.syncAddress = uint16_t(f.syncAddress);
    d.sequence = uint8_t(f.sequence);
    d.options = uint8_t(f.options);
    d.universe = uint16_t(f.universe);
    d.startCode = uint8_t(f.startCode);
    // No copy is made: f has to stay alive, with its slots unchanged, for as long as the result is
    // used.
    d.slots = f.slots.data();
    d.slotCount = int(f.slots.size());
    return d;
}

// A good packet made wrong one way, and the reason the decoder must give.
template <class Reject>
struct Spoiled {
    const char* what;
    std::function<void(Bytes&)> spoil;
    Reject reason;
};

// Each case on its own copy of `good`.
template <class Packet, class Reject>
void ExpectEachReason(const Bytes& good, const std::vector<Spoiled<Reject>>& cases,
                      Reject (*decode)(const uint8_t*, size_t, Packet*), const char* (*name)(Reject))
{
    for (const Spoiled<Reject>& c : cases) {
        Bytes b = good;
        c.spoil(b);
        Packet p;
        const Reject got = decode(b.data(), b.size(), &p);
        EXPECT_EQ(got, c.reason) << c.what << ": " << name(got);
    }
}

TEST(SacnDecode, GoodDataPacketGivesItsFields)
{
    SacnFields f;
    f.priority = 150;
    f.universe = 63999;
    f.sequence = 200;
    f.options = kSacnOptionForceSync;
    f.syncAddress = 7;
    f.slots = Ramp(512);
    const Bytes b = SacnPacketOf(f);
    // 126 bytes come before the slots, the last of them the start code at offset 125, so 512 slots
    // give 638.
    ASSERT_EQ(b.size(), 638u);
    SacnPacket p;
    ASSERT_EQ(DecodeSacn(b.data(), b.size(), &p), SacnReject::Ok);
    ASSERT_EQ(p.kind, SacnPacket::Kind::Data);
    EXPECT_EQ(p.data.cid[0], 0x11);
    EXPECT_EQ(p.data.cid[15], 0x11);
    EXPECT_EQ(SacnNameLength(p.data), 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data.sourceName)), "desk");
    EXPECT_EQ(p.data.priority, 150);
    EXPECT_EQ(p.data.universe, 63999);
    EXPECT_EQ(p.data.sequence, 200);
    EXPECT_EQ(p.data.options, kSacnOptionForceSync);
    EXPECT_EQ(p.data.syncAddress, 7);
    EXPECT_EQ(p.data.startCode, 0);
    ASSERT_EQ(p.data.slotCount, 512);
    // The slots are not copied: the pointer leads into the decoded buffer, which must outlive the
    // packet.
    EXPECT_EQ(p.data.slots, b.data() + 126);
    EXPECT_EQ(Bytes(p.data.slots, p.data.slots + 512), f.slots);
}

TEST(SacnDecode, SlotCountsFromNoneToFull)
{
    // With 0 slots the packet ends at the start code, after 126 bytes, and is still good; one byte
    // fewer is refused in the next test.
    for (size_t slots : {0u, 1u, 24u, 511u, 512u}) {
        SacnFields f;
        f.slots = Ramp(slots);
        const Bytes b = SacnPacketOf(f);
        SacnPacket p;
        ASSERT_EQ(DecodeSacn(b.data(), b.size(), &p), SacnReject::Ok) << slots;
        EXPECT_EQ(p.data.slotCount, int(slots));
    }
}

TEST(SacnDecode, EachFieldWrongGivesItsReason)
{
    const std::vector<Spoiled<SacnReject>> cases = {
        {"preamble", [](Bytes& b) { Put16(b, 0, 0x0011); }, SacnReject::Preamble},
        {"post-amble", [](Bytes& b) { Put16(b, 2, 0x0001); }, SacnReject::Preamble},
        {"identifier", [](Bytes& b) { b[9] = 'X'; }, SacnReject::Identifier},
        {"identifier padding", [](Bytes& b) { b[15] = 1; }, SacnReject::Identifier},
        {"root length", [](Bytes& b) { Put16(b, 16, 0x7000 | 621); }, SacnReject::RootLength},
        {"root flags", [](Bytes& b) { Put16(b, 16, 0x6000 | 622); }, SacnReject::RootLength},
        {"root vector", [](Bytes& b) { Put32(b, 18, 3); }, SacnReject::RootVector},
        {"framing length", [](Bytes& b) { Put16(b, 38, 0x7000 | 599); }, SacnReject::FramingLength},
        {"framing vector", [](Bytes& b) { Put32(b, 40, 1); }, SacnReject::FramingVector},
        {"dmp length", [](Bytes& b) { Put16(b, 115, 0x7000 | 522); }, SacnReject::DmpLength},
        {"dmp flags", [](Bytes& b) { Put16(b, 115, 0xF000 | 523); }, SacnReject::DmpLength},
        {"dmp vector", [](Bytes& b) { b[117] = 0x01; }, SacnReject::DmpVector},
        {"address type", [](Bytes& b) { b[118] = 0xA2; }, SacnReject::AddressType},
        {"first address", [](Bytes& b) { Put16(b, 119, 1); }, SacnReject::FirstAddress},
        {"increment", [](Bytes& b) { Put16(b, 121, 2); }, SacnReject::Increment},
        {"property count", [](Bytes& b) { Put16(b, 123, 512); }, SacnReject::PropertyCount},
        {"universe 0", [](Bytes& b) { Put16(b, 113, 0); }, SacnReject::Universe},
        {"universe 64000", [](Bytes& b) { Put16(b, 113, 64000); }, SacnReject::Universe},
        {"priority 201", [](Bytes& b) { b[108] = 201; }, SacnReject::Priority},
        {"cut short", [](Bytes& b) { b.resize(40); }, SacnReject::TooShort},
        {"no start code",
         [](Bytes& b) {
             b.resize(125);
             Put16(b, 16, 0x7000 | 109);
             Put16(b, 38, 0x7000 | 87);
         },
         SacnReject::TooShort},
        // One byte more than every length says: the root length is checked first.
        {"trailing byte", [](Bytes& b) { b.push_back(0); }, SacnReject::RootLength},
    };
    ExpectEachReason(SacnPacketOf(SacnFields()), cases, DecodeSacn, SacnRejectName);
}

TEST(SacnDecode, PriorityAndUniverseBoundsAreTaken)
{
    for (int priority : {0, 200})
        for (int universe : {1, 63999}) {
            SacnFields f;
            f.priority = priority;
            f.universe = universe;
            const Bytes b = SacnPacketOf(f);
            SacnPacket p;
            EXPECT_EQ(DecodeSacn(b.data(), b.size(), &p), SacnReject::Ok) << priority << " " << universe;
        }
}

TEST(SacnDecode, SyncAndDiscoveryPackets)
{
    Bytes sync = SacnSyncOf(0x22, 9, 4000);
    SacnPacket p;
    ASSERT_EQ(DecodeSacn(sync.data(), sync.size(), &p), SacnReject::Ok);
    EXPECT_EQ(p.kind, SacnPacket::Kind::Sync);
    EXPECT_EQ(p.sync.sequence, 9);
    EXPECT_EQ(p.sync.syncAddress, 4000);
    EXPECT_EQ(p.sync.cid[3], 0x22);

    Bytes badAddress = SacnSyncOf(0x22, 9, 0);
    EXPECT_EQ(DecodeSacn(badAddress.data(), badAddress.size(), &p), SacnReject::Universe);
    Bytes longer = sync;
    longer.push_back(0);
    // A sync packet has a fixed size of 49 bytes, giving lengths 33 and 11. With one byte more,
    // both are adjusted to 50 - 16 = 34 and 50 - 38 = 12, so they agree with the datagram and the
    // refusal comes from the fixed size.
    Put16(longer, 16, 0x7000 | 34);
    Put16(longer, 38, 0x7000 | 12);
    EXPECT_EQ(DecodeSacn(longer.data(), longer.size(), &p), SacnReject::FramingLength);
    Bytes otherVector = sync;
    Put32(otherVector, 40, 7);
    EXPECT_EQ(DecodeSacn(otherVector.data(), otherVector.size(), &p), SacnReject::FramingVector);
    // Vector 2 is recognised but refused with a reason of its own; an unknown vector such as 7
    // gives FramingVector.
    Bytes discovery = sync;
    Put32(discovery, 40, 2);
    EXPECT_EQ(DecodeSacn(discovery.data(), discovery.size(), &p), SacnReject::Discovery);
}

TEST(SacnEncode, GivesTheHandMadeBytes)
{
    SacnFields f;
    f.priority = 120;
    // 258 is 0x0102, two different bytes, so a swapped byte order shows.
    f.universe = 258;
    f.sequence = 77;
    f.options = kSacnOptionTerminated;
    f.slots = Ramp(100);
    const Bytes want = SacnPacketOf(f);
    SacnData d = DataOf(f);
    uint8_t out[kSacnMaxPacket];
    ASSERT_EQ(EncodeSacnData(d, out, sizeof out), want.size());
    EXPECT_EQ(Bytes(out, out + want.size()), want);
    // One byte less than the 126 + 100 = 226 needed: the encoder returns 0 and not the size of a
    // shortened packet.
    EXPECT_EQ(EncodeSacnData(d, out, want.size() - 1), 0u);
    d.universe = 0;
    EXPECT_EQ(EncodeSacnData(d, out, sizeof out), 0u);
    // Valid again, so that the next refusal comes from the priority alone.
    d.universe = 1;
    d.priority = 201;
    EXPECT_EQ(EncodeSacnData(d, out, sizeof out), 0u);

    SacnSync s;
    std::memset(s.cid, 0x22, 16);
    s.sequence = 9;
    s.syncAddress = 4000;
    ASSERT_EQ(EncodeSacnSync(s, out, sizeof out), 49u);
    EXPECT_EQ(Bytes(out, out + 49), SacnSyncOf(0x22, 9, 4000));
}

TEST(SacnGroupAddress, IsHighAndLowByteOfTheUniverse)
{
    // The universe fills the low 16 bits below a fixed 0xEFFF: 63999 is 0xF9FF, giving 0xEFFFF9FF.
    EXPECT_EQ(SacnGroup(1), 0xEFFF0001u);
    EXPECT_EQ(SacnGroup(0x1234), 0xEFFF1234u);
    EXPECT_EQ(SacnGroup(63999), 0xEFFFF9FFu);
}

TEST(ArtNetDecode, GoodArtDmx)
{
    const Bytes levels = Ramp(512);
    const Bytes b = ArtDmxOf(0x1234 & 0x7FFF, levels, 42);
    ArtPacket p;
    ASSERT_EQ(DecodeArtNet(b.data(), b.size(), &p), ArtReject::Ok);
    ASSERT_EQ(p.op, ArtOp::Dmx);
    EXPECT_EQ(p.version, 14);
    EXPECT_EQ(p.dmx.sequence, 42);
    EXPECT_EQ(p.dmx.portAddress, 0x1234);
    ASSERT_EQ(p.dmx.length, 512);
    EXPECT_EQ(Bytes(p.dmx.data, p.dmx.data + 512), levels);
    // The OpCode is little-endian: 00 50.
    EXPECT_EQ(b[8], 0x00);
    EXPECT_EQ(b[9], 0x50);
}

TEST(ArtNetDecode, EachFieldWrongGivesItsReason)
{
    const std::vector<Spoiled<ArtReject>> cases = {
        {"identifier", [](Bytes& b) { b[0] = 'a'; }, ArtReject::Identifier},
        {"identifier zero", [](Bytes& b) { b[7] = ' '; }, ArtReject::Identifier},
        {"opcode", [](Bytes& b) { b[9] = 0x51; }, ArtReject::OpCode},
        {"opcode big-endian",
         [](Bytes& b) {
             b[8] = 0x50;
             b[9] = 0x00;
         },
         ArtReject::OpCode},
        {"version 13", [](Bytes& b) { b[11] = 13; }, ArtReject::ProtocolVersion},
        {"length odd", [](Bytes& b) { Put16(b, 16, 23); }, ArtReject::Length},
        {"length 514",
         [](Bytes& b) {
             Put16(b, 16, 514);
             b.resize(18 + 514);
         },
         ArtReject::Length},
        {"length 0", [](Bytes& b) { Put16(b, 16, 0); }, ArtReject::Length},
        {"length beyond datagram", [](Bytes& b) { b.resize(18 + 22); }, ArtReject::Length},
        {"net top bit", [](Bytes& b) { b[15] = 0x80; }, ArtReject::PortAddress},
        {"header cut", [](Bytes& b) { b.resize(17); }, ArtReject::TooShort},
        {"no opcode", [](Bytes& b) { b.resize(9); }, ArtReject::TooShort},
    };
    ExpectEachReason(ArtDmxOf(1, Ramp(24)), cases, DecodeArtNet, ArtRejectName);
    // A later protocol version is taken.
    Bytes later = ArtDmxOf(1, Ramp(24));
    later[11] = 15;
    ArtPacket p;
    EXPECT_EQ(DecodeArtNet(later.data(), later.size(), &p), ArtReject::Ok);
}

TEST(ArtNetDecode, PollAndSync)
{
    ArtPacket p;
    Bytes poll = ArtPollOf();
    // The flags at offset 12 and the priority at 13 are the last fields read, so a poll needs at
    // least 14 bytes; 13 are refused below.
    poll[12] = 0x06;
    poll[13] = 0x10;
    ASSERT_EQ(DecodeArtNet(poll.data(), poll.size(), &p), ArtReject::Ok);
    EXPECT_EQ(p.op, ArtOp::Poll);
    EXPECT_EQ(p.poll.flags, 0x06);
    EXPECT_EQ(p.poll.diagPriority, 0x10);
    // Art-Net 4 fields after the first 14 bytes are accepted.
    Bytes poll4 = poll;
    poll4.resize(22, 0x7F);
    EXPECT_EQ(DecodeArtNet(poll4.data(), poll4.size(), &p), ArtReject::Ok);
    Bytes shortPoll = poll;
    shortPoll.resize(13);
    EXPECT_EQ(DecodeArtNet(shortPoll.data(), shortPoll.size(), &p), ArtReject::TooShort);
    Bytes oldPoll = poll;
    oldPoll[11] = 13;
    EXPECT_EQ(DecodeArtNet(oldPoll.data(), oldPoll.size(), &p), ArtReject::ProtocolVersion);

    Bytes sync = ArtHeader(0x5200, 14);
    ASSERT_EQ(DecodeArtNet(sync.data(), sync.size(), &p), ArtReject::Ok);
    EXPECT_EQ(p.op, ArtOp::Sync);
    sync.resize(13);
    EXPECT_EQ(DecodeArtNet(sync.data(), sync.size(), &p), ArtReject::TooShort);
}

TEST(ArtNetEncode, ArtDmxGivesTheHandMadeBytes)
{
    const Bytes levels = Ramp(30);
    ArtDmx d;
    d.sequence = 5;
    d.portAddress = 0x0123;
    d.data = levels.data();
    d.length = 30;
    uint8_t out[18 + 512];
    ASSERT_EQ(EncodeArtDmx(d, out, sizeof out), 48u);
    EXPECT_EQ(Bytes(out, out + 48), ArtDmxOf(0x0123, levels, 5));
    // Odd lengths are refused by the encoder too, and 32768 is the first port address that needs a
    // sixteenth bit. The length is put back to 30 in between so that each refusal has one cause.
    d.length = 31;
    EXPECT_EQ(EncodeArtDmx(d, out, sizeof out), 0u);
    d.length = 30;
    d.portAddress = 32768;
    EXPECT_EQ(EncodeArtDmx(d, out, sizeof out), 0u);
}

TEST(ArtNetEncode, PollReplyFieldsAtTheirOffsets)
{
    ArtPollReply r;
    const uint8_t ip[4] = {127, 0, 0, 2};
    std::memcpy(r.ip, ip, 4);
    std::memcpy(r.bindIp, ip, 4);
    std::strcpy(r.shortName, "a name longer than seventeen");
    std::strcpy(r.longName, "stage left 1");
    std::strcpy(r.nodeReport, "#0001 [0001] OK");
    r.portAddress = (5 << 8) | (3 << 4) | 9;
    r.goodOutput = 0x80 | 0x08;
    r.bindIndex = 2;
    uint8_t out[kArtPollReplyBytes];
    ASSERT_EQ(EncodeArtPollReply(r, out, sizeof out), 239u);
    EXPECT_EQ(std::memcmp(out, "Art-Net\0", 8), 0);
    EXPECT_EQ(out[8], 0x00);
    EXPECT_EQ(out[9], 0x21);
    EXPECT_EQ(Bytes(out + 10, out + 14), Bytes(ip, ip + 4));
    EXPECT_EQ(out[14], 0x36);  // 0x1936 little-endian
    EXPECT_EQ(out[15], 0x19);
    EXPECT_EQ(out[18], 5);  // NetSwitch
    EXPECT_EQ(out[19], 3);  // SubSwitch
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 26)), "a name longer tha");
    EXPECT_EQ(out[43], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 44)), "stage left 1");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 108)), "#0001 [0001] OK");
    EXPECT_EQ(out[172], 0);
    EXPECT_EQ(out[173], 1);  // one port
    EXPECT_EQ(out[174], 0x80);  // outputs DMX512 from Art-Net
    EXPECT_EQ(out[182], 0x88);  // GoodOutputA
    EXPECT_EQ(out[190], 9);  // SwOut
    EXPECT_EQ(out[200], 0x00);  // a node
    EXPECT_EQ(Bytes(out + 207, out + 211), Bytes(ip, ip + 4));
    EXPECT_EQ(out[211], 2);  // bind index
    for (int i = 228; i < 239; ++i)
        EXPECT_EQ(out[i], 0) << i;

    ArtPacket p;
    ASSERT_EQ(DecodeArtNet(out, sizeof out, &p), ArtReject::Ok);
    ASSERT_EQ(p.op, ArtOp::PollReply);
    EXPECT_EQ(p.reply.portAddress, r.portAddress);
    EXPECT_EQ(p.reply.bindIndex, 2);
    EXPECT_STREQ(p.reply.longName, "stage left 1");
}

TEST(ArtNetPortAddress, NumbersAndNetSubUni)
{
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    const Case cases[] = {
        {"0", true, 0},         {"32767", true, 32767},
        {"0.0.1", true, 1},     {"127.15.15", true, 32767},
        {"1.2.3", true, 0x123}, {"32768", false, 0},
        {"128.0.0", false, 0},  {"0.16.0", false, 0},
        {"0.0.16", false, 0},   {"1.2", false, 0},
        {"1.2.3.4", false, 0},  {"", false, 0},
        {"-1", false, 0},       {"1..2", false, 0},
        {"0x10", false, 0},     {"00.0.1", false, 0},
        {"0.00.1", false, 0},   {"007", false, 0},
        {"1.2.3 ", false, 0},
    };
    for (const Case& c : cases) {
        int v = -1;
        EXPECT_EQ(ParsePortAddress(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

}  // namespace
}  // namespace nettest
