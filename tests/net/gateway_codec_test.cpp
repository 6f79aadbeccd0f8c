// Art-Net's RDM packets and sACN universe discovery against bytes written
// out from the protocol tables: the encoders give them, the decoders take
// them back, and each field made wrong gives its named reason.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <enttec/net/artnet_rdm.h>
#include <enttec/net/sacn_discovery.h>

using namespace enttec;
using namespace enttec::net;

namespace {

using Bytes = std::vector<uint8_t>;

// Eight bytes, the closing zero included: ArtHead copies all of them, so the opcode starts at byte
// 8.
const uint8_t kArtId[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};

// Gives n bytes that are zero apart from the identifier, opcode and protocol version, so a test
// writes only the fields it wants non-zero. n must be at least 12, because byte 11 is written
// without a check.
Bytes ArtHead(uint16_t op, size_t n)
{
    Bytes b(n, 0);
    std::memcpy(b.data(), kArtId, 8);
    // The opcode goes low byte first, so 0x8300 becomes 0x00, 0x83. The other two-byte fields
    // built in these tests go high byte first.
    b[8] = uint8_t(op);
    b[9] = uint8_t(op >> 8);
    b[11] = 14;
    return b;
}

// An RDM frame from its start code, the checksum summed here.
Bytes RdmFrameOf(Bytes head)
{
    // A plain sum of the bytes, start code included, appended high byte first. The DEVICE_INFO
    // request sums to 891 = 0x037B, so it ends in 0x03, 0x7B.
    unsigned sum = 0;
    for (uint8_t v : head)
        sum += v;
    head.push_back(uint8_t(sum >> 8));
    head.push_back(uint8_t(sum));
    return head;
}

// GET DEVICE_INFO from 7FF0:00000009 to 4D41:01020304, transaction 5, port 1.
Bytes DeviceInfoRequest()
{
    // The message length 24 counts from the start code through the data length byte but not the
    // checksum, so the whole frame is 26 bytes.
    return RdmFrameOf({0xCC, 0x01, 24, 0x4D, 0x41, 1, 2, 3, 4,    0x7F, 0xF0, 0,
                       0,    0,    9,  5,    1,    0, 0, 0, 0x20, 0x00, 0x60, 0});
}
// Its ACK: 19 bytes of DEVICE_INFO.
Bytes DeviceInfoAnswer()
{
    // Source and destination are swapped against the request, while transaction 5 stays the same.
    // The message length is 24 + 19 = 43, and with the checksum the frame has 45 bytes.
    Bytes b = {0xCC, 0x01, 24 + 19, 0x7F, 0xF0, 0, 0, 0, 9,    0x4D, 0x41, 1,
               2,    3,    4,       5,    0x00, 0, 0, 0, 0x21, 0x00, 0x60, 19};
    // Byte 15 (101) is the one RequestAndAnswerBytes reads back through the decoded data pointer,
    // so changing this table means changing that check.
    const uint8_t info[19] = {1, 0, 0, 7, 1, 1, 0, 0, 0, 3, 0, 8, 1, 2, 0, 101, 0, 0, 0};
    b.insert(b.end(), info, info + 19);
    return RdmFrameOf(b);
}

// ArtRdm to port-address 0x0123 around `frame` (start code left off).
Bytes ArtRdmOf(const Bytes& frame, uint8_t avail, uint8_t max)
{
    // The port-address is split: its high byte 0x01 goes to byte 21 and its low byte 0x23 to byte
    // 23, with the command between them left at 0. Byte 12 is the RDM version.
    Bytes b = ArtHead(0x8300, 24);
    b[12] = 0x01;
    b[19] = avail;
    b[20] = max;
    b[21] = 0x01;
    b[23] = 0x23;
    // Only the copy of the start code is dropped. The checksum at the end still counts 0xCC, so a
    // decoder has to add it back when it checks the sum.
    b.insert(b.end(), frame.begin() + 1, frame.end());
    return b;
}

// One way to break a good packet and the reason the decoder must then give. The reason's type is a
// parameter so that Art-Net and sACN cases share the same runner.
template <class Reject>
struct Spoiled {
    const char* what;
    // Gets the whole vector, not a single byte, so a case can also cut or lengthen the packet.
    std::function<void(Bytes&)> spoil;
    Reject reason;
};

// Runs each case through the decoder. Packet and Reject are deduced from the decoder's signature,
// so callers pass just the function and the one that names its reasons.
template <class Packet, class Reject>
void ExpectEachReason(const Bytes& good, const std::vector<Spoiled<Reject>>& cases,
                      Reject (*decode)(const uint8_t*, size_t, Packet*), const char* (*name)(Reject))
{
    for (const Spoiled<Reject>& c : cases) {
        // A fresh copy for each case keeps one case's damage out of the next.
        Bytes b = good;
        c.spoil(b);
        Packet p;
        const Reject got = decode(b.data(), b.size(), &p);
        // EXPECT, not ASSERT, so a wrong reason is reported with its case's name and the remaining
        // cases still run.
        EXPECT_EQ(got, c.reason) << c.what << ": " << name(got);
    }
}

TEST(ArtTodData, OneBlockIsTheTableBytes)
{
    const rdm::Uid table[2] = {{0x4D41, 0x01020304}, {0x7FF0, 0x0000000A}};
    ArtTodData head;
    head.port = 2;
    head.bindIndex = 3;
    head.portAddress = 0x0123;
    uint8_t out[512];
    ASSERT_EQ(ArtTodBlocks(2), 1);
    const size_t n = EncodeArtTodBlock(head, table, 2, 0, out, sizeof out);
    // 28 header bytes and two UIDs of 6 make 40. From byte 20: bind index 3, net 0x01, command 0,
    // low address 0x23, total 0, 2, block 0, count 2.
    const Bytes want = {'A',  'r',  't', '-', 'N', 'e', 't',  0,    0x00, 0x81, 0, 14,  0x01, 2,
                        0,    0,    0,   0,   0,   0,   3,    0x01, 0x00, 0x23, 0, 2,   0,    2,
                        0x4D, 0x41, 1,   2,   3,   4,   0x7F, 0xF0, 0,    0,    0, 0x0A};
    EXPECT_EQ(Bytes(out, out + n), want);

    ArtRdmPacket p;
    // Decodes the hand-written bytes, not the encoder's output, so a mistake shared by both sides
    // can't hide.
    ASSERT_EQ(DecodeArtRdm(want.data(), want.size(), &p), ArtRdmReject::Ok);
    ASSERT_EQ(p.op, ArtRdmOp::TodData);
    EXPECT_EQ(p.todData.portAddress, 0x0123);
    EXPECT_EQ(p.todData.port, 2);
    EXPECT_EQ(p.todData.bindIndex, 3);
    EXPECT_EQ(p.todData.uidTotal, 2);
    ASSERT_EQ(p.todData.uidCount, 2);
    EXPECT_EQ(p.todData.UidAt(1), table[1]);
}

TEST(ArtTodData, TwoHundredAndOneUidsMakeTwoBlocks)
{
    // 201 is one more than a block holds, the smallest table that needs a second block.
    std::vector<rdm::Uid> table;
    for (uint32_t i = 0; i < 201; ++i)
        table.push_back({0x7FF0, i + 1});
    ArtTodData head;
    head.portAddress = 5;
    ASSERT_EQ(ArtTodBlocks(201), 2);
    uint8_t out[2048];
    for (int block = 0; block < 2; ++block) {
        const size_t n = EncodeArtTodBlock(head, table.data(), 201, block, out, sizeof out);
        const int count = block == 0 ? 200 : 1;
        // Block 0 is 28 + 6 * 200 = 1228 bytes and block 1 is 28 + 6 = 34.
        ASSERT_EQ(n, size_t(28 + 6 * count)) << block;
        // Bytes 22 to 27: command, low address byte, total, block number, count. The total stays
        // 201 in both blocks; only the last two bytes differ.
        EXPECT_EQ(Bytes(out + 22, out + 28), (Bytes{0x00, 5, 0, 201, uint8_t(block), uint8_t(count)}));
        // The block's first UID is the table's 200 * block-th.
        const uint32_t first = uint32_t(200 * block + 1);
        // For block 1 the first UID ends in 201, so its last two bytes are 0x00, 0xC9.
        EXPECT_EQ(Bytes(out + 28, out + 34),
                  (Bytes{0x7F, 0xF0, 0, 0, uint8_t(first >> 8), uint8_t(first)}))
            << block;
    }
    // Blocks are numbered from 0, so block 2 of two doesn't exist and the encoder writes no
    // packet.
    EXPECT_EQ(EncodeArtTodBlock(head, table.data(), 201, 2, out, sizeof out), 0u);
}

TEST(ArtTodData, NakAndEmptyTableAreOnePacketWithoutUids)
{
    ArtTodData head;
    head.command = kTodNak;
    head.portAddress = 0x7FFF;
    uint8_t out[64];
    ASSERT_EQ(ArtTodBlocks(0), 1);
    // With a count of 0 the table may be null. One block is still due, because an empty table has
    // to be reported too.
    ASSERT_EQ(EncodeArtTodBlock(head, nullptr, 0, 0, out, sizeof out), 28u);
    // From byte 21: net 0x7F, the NAK command 0xFF, low address 0xFF, then total, block and count
    // all zero. 0x7FFF is the highest port-address, as the net's top bit must be clear.
    EXPECT_EQ(Bytes(out + 21, out + 28), (Bytes{0x7F, 0xFF, 0xFF, 0, 0, 0, 0}));
}

TEST(ArtRdm, RequestAndAnswerBytes)
{
    const Bytes request = ArtRdmOf(DeviceInfoRequest(), 0, 0);
    ArtRdmPacket p;
    ASSERT_EQ(DecodeArtRdm(request.data(), request.size(), &p), ArtRdmReject::Ok);
    ASSERT_EQ(p.op, ArtRdmOp::Rdm);
    EXPECT_EQ(p.rdm.portAddress, 0x0123);
    // The 26-byte frame less its start code.
    EXPECT_EQ(p.rdm.packetLength, 25);
    EXPECT_EQ(p.rdm.frame.commandClass, rdm::CommandClass::Get);
    EXPECT_EQ(p.rdm.frame.pid, rdm::kPidDeviceInfo);
    EXPECT_EQ(p.rdm.frame.destination, (rdm::Uid{0x4D41, 0x01020304}));
    EXPECT_EQ(p.rdm.frame.transaction, 5);

    // The answer as a gateway sends it: FifoAvail 7 of FifoMax 8.
    const Bytes frame = DeviceInfoAnswer();
    ArtRdm answer;
    answer.fifoAvail = 7;
    answer.fifoMax = 8;
    answer.portAddress = 0x0123;
    // A borrowed pointer past the start code: `frame` must stay alive and unchanged until the
    // answer is encoded.
    answer.packet = frame.data() + 1;
    answer.packetLength = int(frame.size() - 1);
    uint8_t out[300];
    const size_t n = EncodeArtRdm(answer, out, sizeof out);
    const Bytes want = ArtRdmOf(frame, 7, 8);
    ASSERT_EQ(want.size(), 24u + 44u);
    EXPECT_EQ(Bytes(out, out + n), want);
    ASSERT_EQ(DecodeArtRdm(out, n, &p), ArtRdmReject::Ok);
    EXPECT_EQ(p.rdm.frame.commandClass, rdm::CommandClass::GetResponse);
    ASSERT_EQ(p.rdm.frame.dataLength, 19);
    // The decoded data points into the packet buffer instead of a copy: 24 header bytes, then the
    // 23 RDM bytes left before the data once the start code is gone. `out` must therefore outlive
    // any use of `p`.
    EXPECT_EQ(p.rdm.frame.data, out + 24 + 23);
    EXPECT_EQ(p.rdm.frame.data[15], 101);  // start address, low byte
}

TEST(ArtRdm, EachFieldWrongGivesItsReason)
{
    // The good packet is 24 + 25 = 49 bytes. With no start code, byte 24 is the sub-start code and
    // byte 25 the message length. A request without data is the shortest frame there is, so one
    // byte less is TooShort, while one byte more is a bad RDM packet.
    const std::vector<Spoiled<ArtRdmReject>> cases = {
        {"identifier", [](Bytes& b) { b[3] = 'x'; }, ArtRdmReject::Identifier},
        {"version 13", [](Bytes& b) { b[11] = 13; }, ArtRdmReject::ProtocolVersion},
        {"opcode", [](Bytes& b) { b[9] = 0x84; }, ArtRdmReject::OpCode},
        {"rdm version", [](Bytes& b) { b[12] = 0; }, ArtRdmReject::RdmVersion},
        {"net top bit", [](Bytes& b) { b[21] = 0x80; }, ArtRdmReject::PortAddress},
        {"command", [](Bytes& b) { b[22] = 1; }, ArtRdmReject::Command},
        {"sub-start code", [](Bytes& b) { b[24] = 0x02; }, ArtRdmReject::RdmPacket},
        {"checksum", [](Bytes& b) { b.back() ^= 1; }, ArtRdmReject::RdmPacket},
        {"message length", [](Bytes& b) { b[25] = 25; }, ArtRdmReject::RdmPacket},
        {"byte after checksum", [](Bytes& b) { b.push_back(0); }, ArtRdmReject::RdmPacket},
        {"shorter than any frame", [](Bytes& b) { b.pop_back(); }, ArtRdmReject::TooShort},
        {"no version", [](Bytes& b) { b.resize(11); }, ArtRdmReject::TooShort},
    };
    ExpectEachReason(ArtRdmOf(DeviceInfoRequest(), 0, 0), cases, DecodeArtRdm, ArtRdmRejectName);
}

TEST(ArtTodRequest, AddressesAndReasons)
{
    // 24 fixed bytes and room for 32 addresses, of which byte 23 says how many count.
    Bytes good = ArtHead(0x8000, 56);
    good[21] = 0x02;
    good[23] = 3;
    good[24] = 0x10;
    good[25] = 0x11;
    good[26] = 0xFF;
    ArtRdmPacket p;
    ASSERT_EQ(DecodeArtRdm(good.data(), good.size(), &p), ArtRdmReject::Ok);
    ASSERT_EQ(p.todRequest.count, 3);
    // The net in byte 21 applies to all addresses: 0x02 and 0x10 give 0x0210.
    EXPECT_EQ(p.todRequest.PortAddress(0), 0x0210);
    EXPECT_EQ(p.todRequest.PortAddress(2), 0x02FF);

    uint8_t out[64];
    const size_t n = EncodeArtTodRequest(p.todRequest, out, sizeof out);
    // The encoder sends only the addresses in use, 24 + 3 = 27 bytes, though the packet it was
    // decoded from had 56.
    EXPECT_EQ(Bytes(out, out + n), Bytes(good.begin(), good.begin() + 27));

    // The count is judged before the length: 33 addresses would need 57 bytes and the packet has
    // 56, yet the reason is AdCount. Cut to 26 bytes, the valid count of 3 no longer fits, which
    // is TooShort.
    const std::vector<Spoiled<ArtRdmReject>> cases = {
        {"no addresses", [](Bytes& b) { b[23] = 0; }, ArtRdmReject::AdCount},
        {"33 addresses", [](Bytes& b) { b[23] = 33; }, ArtRdmReject::AdCount},
        {"command", [](Bytes& b) { b[22] = 1; }, ArtRdmReject::Command},
        {"net top bit", [](Bytes& b) { b[21] = 0x81; }, ArtRdmReject::PortAddress},
        {"addresses cut", [](Bytes& b) { b.resize(26); }, ArtRdmReject::TooShort},
        {"fixed part cut", [](Bytes& b) { b.resize(23); }, ArtRdmReject::TooShort},
        {"version 13", [](Bytes& b) { b[11] = 13; }, ArtRdmReject::ProtocolVersion},
    };
    ExpectEachReason(good, cases, DecodeArtRdm, ArtRdmRejectName);
}

TEST(ArtTodControl, CommandsAndReasons)
{
    for (TodControl c :
         {TodControl::None, TodControl::Flush, TodControl::End, TodControl::IncOn, TodControl::IncOff}) {
        ArtTodControlPacket in;
        in.portAddress = 0x1234;
        in.command = c;
        uint8_t out[64];
        ASSERT_EQ(EncodeArtTodControl(in, out, sizeof out), 24u);
        // Built by hand for comparison; 0x1234 puts 0x12 at byte 21 and 0x34 at byte 23, around
        // the command.
        Bytes want = ArtHead(0x8200, 24);
        want[21] = 0x12;
        want[22] = uint8_t(c);
        want[23] = 0x34;
        EXPECT_EQ(Bytes(out, out + 24), want);
        ArtRdmPacket p;
        ASSERT_EQ(DecodeArtRdm(out, 24, &p), ArtRdmReject::Ok);
        EXPECT_EQ(p.todControl.command, c);
        EXPECT_EQ(p.todControl.portAddress, 0x1234);
    }
    const std::vector<Spoiled<ArtRdmReject>> cases = {
        {"command 5", [](Bytes& b) { b[22] = 5; }, ArtRdmReject::Command},
        {"net top bit", [](Bytes& b) { b[21] = 0x80; }, ArtRdmReject::PortAddress},
        {"cut", [](Bytes& b) { b.resize(23); }, ArtRdmReject::TooShort},
    };
    ExpectEachReason(ArtHead(0x8200, 24), cases, DecodeArtRdm, ArtRdmRejectName);
}

TEST(ArtTodData, DecodeReasons)
{
    // 28 header bytes and one UID of zeros, with RDM version 1, port 1, total 1 and count 1.
    Bytes good = ArtHead(0x8100, 34);
    good[12] = 1;
    good[13] = 1;
    good[25] = 1;
    good[27] = 1;
    const std::vector<Spoiled<ArtRdmReject>> cases = {
        {"port 0", [](Bytes& b) { b[13] = 0; }, ArtRdmReject::Port},
        {"port 5", [](Bytes& b) { b[13] = 5; }, ArtRdmReject::Port},
        {"rdm version", [](Bytes& b) { b[12] = 2; }, ArtRdmReject::RdmVersion},
        {"command", [](Bytes& b) { b[22] = 1; }, ArtRdmReject::Command},
        {"more than the total", [](Bytes& b) { b[27] = 2; }, ArtRdmReject::UidCount},
        {"201 in a block",
         [](Bytes& b) {
             // Raises the total to 256 + 1 = 257, so 201 is not more than the total and only the
             // limit of 200 per block can refuse it. The packet is still 34 bytes, so the count
             // must be judged before the length.
             b[24] = 1;
             b[27] = 201;
         },
         ArtRdmReject::UidCount},
        {"uids cut", [](Bytes& b) { b.resize(33); }, ArtRdmReject::TooShort},
    };
    ExpectEachReason(good, cases, DecodeArtRdm, ArtRdmRejectName);
}

// Universe discovery: "desk" with CID 16 x 0x42 announcing `universes`.
Bytes DiscoveryOf(const std::vector<uint16_t>& universes, uint8_t page = 0, uint8_t last = 0)
{
    // 120 fixed bytes and two per universe: four universes make 128.
    const size_t n = 120 + 2 * universes.size();
    Bytes b(n, 0);
    // Bytes 16 and 17 stay zero here because the root length depends on n and is filled in below.
    const uint8_t head[22] = {0x00, 0x10, 0x00, 0x00, 0x41, 0x53, 0x43, 0x2D, 0x45, 0x31, 0x2E,
                              0x31, 0x37, 0x00, 0x00, 0x00, 0,    0,    0x00, 0x00, 0x00, 0x08};
    std::memcpy(b.data(), head, sizeof head);
    // Each layer starts with 0x7 in the top four bits and a 12-bit length running from this byte
    // to the packet's end. For n = 128 the lengths are 112, 90 and 16, giving 0x70 0x70, 0x70 0x5A
    // and 0x70 0x10. The shift binds tighter than the OR.
    b[16] = uint8_t(0x70 | (n - 16) >> 8);
    b[17] = uint8_t(n - 16);
    std::memset(&b[22], 0x42, 16);
    b[38] = uint8_t(0x70 | (n - 38) >> 8);
    b[39] = uint8_t(n - 38);
    b[43] = 0x02;
    std::memcpy(&b[44], "desk", 4);
    b[112] = uint8_t(0x70 | (n - 112) >> 8);
    b[113] = uint8_t(n - 112);
    b[117] = 0x01;
    b[118] = page;
    b[119] = last;
    for (size_t i = 0; i < universes.size(); ++i) {
        // High byte first: 300 becomes 0x01, 0x2C.
        b[120 + 2 * i] = uint8_t(universes[i] >> 8);
        b[121 + 2 * i] = uint8_t(universes[i]);
    }
    return b;
}

TEST(SacnDiscovery, EncodesAndDecodesTheListBytes)
{
    // Ascending, as the encoder demands, and ending at 63999, the highest universe the decoder
    // takes.
    const std::vector<uint16_t> universes = {1, 2, 300, 63999};
    SacnUniverseList l;
    std::memset(l.cid, 0x42, 16);
    std::memcpy(l.sourceName, "desk", 4);
    uint8_t out[kSacnDiscoveryMaxPacket];
    const size_t n = EncodeSacnDiscovery(l, universes.data(), 4, out, sizeof out);
    const Bytes want = DiscoveryOf(universes);
    ASSERT_EQ(want.size(), 128u);
    EXPECT_EQ(Bytes(out, out + n), want);

    SacnUniverseList d;
    ASSERT_EQ(DecodeSacnDiscovery(want.data(), want.size(), &d), SacnDiscoveryReject::Ok);
    ASSERT_EQ(d.count, 4);
    EXPECT_EQ(d.UniverseAt(2), 300);
    EXPECT_EQ(d.UniverseAt(3), 63999);
    // Reads the name up to its first zero byte, so it also checks that the decoded name is
    // terminated.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.sourceName)), "desk");
    EXPECT_EQ(d.cid[15], 0x42);

    // An empty list and a full page are lists too; a page past 512 is not.
    EXPECT_EQ(EncodeSacnDiscovery(l, nullptr, 0, out, sizeof out), 120u);
    ASSERT_EQ(DecodeSacnDiscovery(out, 120, &d), SacnDiscoveryReject::Ok);
    EXPECT_EQ(d.count, 0);
    std::vector<uint16_t> many(513);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = uint16_t(i + 1);
    // The full page: 120 + 2 * 512 = 1144 bytes.
    EXPECT_EQ(EncodeSacnDiscovery(l, many.data(), 512, out, sizeof out), 1144u);
    EXPECT_EQ(EncodeSacnDiscovery(l, many.data(), 513, out, sizeof out), 0u);
    EXPECT_EQ(SacnDiscoveryPages(513), 2);
    const uint16_t unsorted[2] = {5, 4};
    // A falling list is refused outright, not sorted, so callers must sort first.
    EXPECT_EQ(EncodeSacnDiscovery(l, unsorted, 2, out, sizeof out), 0u);
}

TEST(SacnDiscovery, EachFieldWrongGivesItsReason)
{
    // The good packet has 126 bytes, its universes 1, 2 and 300 at bytes 120, 122 and 124. Root
    // vector 4 and framing vector 1 belong to other valid sACN packets and give NotDiscovery,
    // while unknown vectors give RootVector or FramingVector. Cut to 60 bytes, the root length of
    // 110 no longer matches the 44 bytes that follow byte 16.
    const std::vector<Spoiled<SacnDiscoveryReject>> cases = {
        {"preamble", [](Bytes& b) { b[1] = 0x11; }, SacnDiscoveryReject::Preamble},
        {"identifier", [](Bytes& b) { b[5] = 'X'; }, SacnDiscoveryReject::Identifier},
        {"root length", [](Bytes& b) { b[17] ^= 1; }, SacnDiscoveryReject::RootLength},
        {"root vector", [](Bytes& b) { b[21] = 9; }, SacnDiscoveryReject::RootVector},
        {"data packet", [](Bytes& b) { b[21] = 4; }, SacnDiscoveryReject::NotDiscovery},
        {"sync packet", [](Bytes& b) { b[43] = 1; }, SacnDiscoveryReject::NotDiscovery},
        {"framing length", [](Bytes& b) { b[39] ^= 1; }, SacnDiscoveryReject::FramingLength},
        {"framing vector", [](Bytes& b) { b[43] = 3; }, SacnDiscoveryReject::FramingVector},
        {"discovery length", [](Bytes& b) { b[113] ^= 1; }, SacnDiscoveryReject::DiscoveryLength},
        {"discovery vector", [](Bytes& b) { b[117] = 2; }, SacnDiscoveryReject::DiscoveryVector},
        {"page after last", [](Bytes& b) { b[118] = 1; }, SacnDiscoveryReject::Page},
        {"universe 0", [](Bytes& b) { b[121] = 0; }, SacnDiscoveryReject::Universe},
        {"universe 64000",
         [](Bytes& b) {
             // 0xFA00 is 64000. It replaces the last universe, so the list still rises and only
             // the range is wrong.
             b[124] = 0xFA;
             b[125] = 0x00;
         },
         SacnDiscoveryReject::Universe},
        {"twice", [](Bytes& b) { b[123] = 1; }, SacnDiscoveryReject::Order},
        {"cut", [](Bytes& b) { b.resize(60); }, SacnDiscoveryReject::RootLength},
    };
    ExpectEachReason(DiscoveryOf({1, 2, 300}), cases, DecodeSacnDiscovery, SacnDiscoveryRejectName);

    // An odd byte after the list, every length agreeing.
    Bytes odd = DiscoveryOf({1, 2});
    odd.push_back(0);
    // Raises the low byte of all three lengths, otherwise the root length would be refused first.
    // The list is then 5 bytes, not a whole number of universes. The lengths are small enough that
    // no carry is needed.
    for (size_t at : {16u, 38u, 112u})
        odd[at + 1] = uint8_t(odd[at + 1] + 1);
    SacnUniverseList l;
    EXPECT_EQ(DecodeSacnDiscovery(odd.data(), odd.size(), &l), SacnDiscoveryReject::Count);
    // Pages count from 0, so this is the middle one of three; a page below the last is accepted by
    // itself.
    const Bytes later = DiscoveryOf({7}, 1, 2);
    ASSERT_EQ(DecodeSacnDiscovery(later.data(), later.size(), &l), SacnDiscoveryReject::Ok);
    EXPECT_EQ(l.page, 1);
    EXPECT_EQ(l.lastPage, 2);
}

}  // namespace
