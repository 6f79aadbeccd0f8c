/*
 * Converts between structs and the four Art-Net datagrams that carry RDM: requests for, blocks of
 * and control over a table of device UIDs, and single RDM packets. DecodeArtRdm checks the common
 * prefix, then hands the datagram to the decoder for its opcode, which fills its own member of
 * ArtRdmPacket. The encoders check their input, clear the whole datagram and fill it in, returning
 * its size or 0 when refused. Decoded UID lists and RDM packets point into the caller's buffer,
 * which must outlive them.
 */
#include <enttec/net/artnet_rdm.h>

#include <cstring>

#include "byte_order.h"
#include <enttec/net/artnet.h>

namespace enttec {
namespace net {

namespace {

const uint8_t kId[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};

// Zeroes all n bytes first, so positions an encoder doesn't set go out as 0. The caller must have
// compared n with the buffer's capacity, and must write its own fields afterwards.
void PutHead(uint8_t* p, ArtRdmOp op, size_t n)
{
    std::memset(p, 0, n);
    std::memcpy(p, kId, 8);
    PutLe16(p + 8, uint16_t(op));
    PutBe16(p + 10, kArtProtocolVersion);
}

// The net is the upper seven bits of a 15 bit port-address, so a set top bit makes the address
// invalid.
bool NetOk(uint8_t net) { return (net & 0x80) == 0; }

ArtRdmReject DecodeTodRequest(const uint8_t* p, size_t n, ArtTodRequest* r)
{
    // The size is checked twice: here so that the count in byte 23 can be read, then again with
    // the count added, before the addresses are copied.
    if (n < size_t(kArtTodRequestFixed))
        return ArtRdmReject::TooShort;
    const int count = p[23];
    if (count < 1 || count > kArtTodMaxAddresses)
        return ArtRdmReject::AdCount;
    if (n < size_t(kArtTodRequestFixed + count))
        return ArtRdmReject::TooShort;
    if (!NetOk(p[21]))
        return ArtRdmReject::PortAddress;
    if (p[22] != kTodFull)
        return ArtRdmReject::Command;
    r->net = p[21];
    r->command = p[22];
    r->count = count;
    // Entries past count become 0, so a struct used for several packets keeps no addresses from an
    // earlier one.
    std::memset(r->address, 0, sizeof r->address);
    std::memcpy(r->address, p + kArtTodRequestFixed, size_t(count));
    return ArtRdmReject::Ok;
}

ArtRdmReject DecodeTodData(const uint8_t* p, size_t n, ArtTodData* d)
{
    if (n < size_t(kArtTodDataHeader))
        return ArtRdmReject::TooShort;
    if (p[12] != kArtRdmVersion)
        return ArtRdmReject::RdmVersion;
    if (p[13] < 1 || p[13] > 4)
        return ArtRdmReject::Port;
    if (!NetOk(p[21]))
        return ArtRdmReject::PortAddress;
    if (p[22] != kTodFull && p[22] != kTodNak)
        return ArtRdmReject::Command;
    const uint16_t total = GetBe16(p + 24);
    const int count = p[27];
    // The count is for this block and the total for the whole table, so a block can't hold more
    // than the total. An empty table (0 of 0) passes.
    if (count > kArtTodMaxUids || count > total)
        return ArtRdmReject::UidCount;
    if (n < size_t(kArtTodDataHeader + 6 * count))
        return ArtRdmReject::TooShort;
    d->rdmVersion = p[12];
    d->port = p[13];
    d->bindIndex = p[20];
    // High byte from 21, low byte from 23: 0x01 and 0x23 give 0x0123. Byte 22 between them is the
    // command.
    d->portAddress = uint16_t(p[21] << 8 | p[23]);
    d->command = p[22];
    d->uidTotal = total;
    d->blockCount = p[26];
    // Points into the datagram, six bytes for each UID; the size check above covers all of them.
    d->uids = p + kArtTodDataHeader;
    d->uidCount = count;
    return ArtRdmReject::Ok;
}

ArtRdmReject DecodeTodControl(const uint8_t* p, size_t n, ArtTodControlPacket* c)
{
    if (n < size_t(kArtTodControlBytes))
        return ArtRdmReject::TooShort;
    if (!NetOk(p[21]))
        return ArtRdmReject::PortAddress;
    // Every value from 0 to IncOff is taken, which makes this the bound for the cast to TodControl
    // below.
    if (p[22] > uint8_t(TodControl::IncOff))
        return ArtRdmReject::Command;
    c->portAddress = uint16_t(p[21] << 8 | p[23]);
    c->command = TodControl(p[22]);
    return ArtRdmReject::Ok;
}

ArtRdmReject DecodeRdm(const uint8_t* p, size_t n, ArtRdm* r)
{
    if (n < size_t(kArtRdmHeader + kArtRdmMinPacket))
        return ArtRdmReject::TooShort;
    if (p[12] != kArtRdmVersion)
        return ArtRdmReject::RdmVersion;
    if (!NetOk(p[21]))
        return ArtRdmReject::PortAddress;
    if (p[22] != kArProcess)
        return ArtRdmReject::Command;
    // The RDM packet is whatever follows the header, so its length comes from the datagram's size.
    // The limit must be tested before the copy into the fixed frame array.
    const size_t length = n - size_t(kArtRdmHeader);
    if (length > size_t(kArtRdmMaxPacket))
        return ArtRdmReject::RdmPacket;
    // The frame as the line carries it, start code first, for the RDM codec's checks.
    uint8_t frame[rdm::kMaxFrame];
    // Art-Net carries the packet without its start code, but ParseFrame wants it; hence the copy,
    // one byte longer than the packet.
    frame[0] = rdm::kStartCode;
    std::memcpy(frame + 1, p + kArtRdmHeader, length);
    const rdm::Decoded decoded = rdm::ParseFrame(frame, length + 1);
    if (decoded.fault != rdm::Fault::None)
        return ArtRdmReject::RdmPacket;
    r->rdmVersion = p[12];
    r->fifoAvail = p[19];
    r->fifoMax = p[20];
    r->portAddress = uint16_t(p[21] << 8 | p[23]);
    r->command = p[22];
    r->packet = p + kArtRdmHeader;
    r->packetLength = int(length);
    r->frame = decoded.frame;
    // ParseFrame worked on the local copy, which is gone after the return, so the data pointer is
    // moved to the same bytes in the datagram. kHeaderSize counts the start code, which p doesn't
    // have, hence the - 1.
    r->frame.data = decoded.frame.dataLength > 0 ? p + kArtRdmHeader + rdm::kHeaderSize - 1 : nullptr;
    return ArtRdmReject::Ok;
}

}  // namespace

const char* ArtRdmRejectName(ArtRdmReject r)
{
    switch (r) {
    case ArtRdmReject::Ok: return "ok";
    case ArtRdmReject::TooShort: return "too short";
    case ArtRdmReject::Identifier: return "identifier";
    case ArtRdmReject::ProtocolVersion: return "protocol version";
    case ArtRdmReject::OpCode: return "opcode";
    case ArtRdmReject::PortAddress: return "port-address";
    case ArtRdmReject::Command: return "command";
    case ArtRdmReject::AdCount: return "address count";
    case ArtRdmReject::RdmVersion: return "rdm version";
    case ArtRdmReject::Port: return "port";
    case ArtRdmReject::UidCount: return "uid count";
    case ArtRdmReject::RdmPacket: return "rdm packet";
    }
    return "?";
}

ArtRdmReject DecodeArtRdm(const uint8_t* p, size_t n, ArtRdmPacket* out)
{
    if (n < 10)
        return ArtRdmReject::TooShort;
    if (std::memcmp(p, kId, 8) != 0)
        return ArtRdmReject::Identifier;
    const uint16_t op = GetLe16(p + 8);
    // The opcode is judged before the version, so a foreign packet is reported as OpCode even when
    // it is too short to hold a version.
    if (op != uint16_t(ArtRdmOp::TodRequest) && op != uint16_t(ArtRdmOp::TodData) &&
        op != uint16_t(ArtRdmOp::TodControl) && op != uint16_t(ArtRdmOp::Rdm))
        return ArtRdmReject::OpCode;
    if (n < 12)
        return ArtRdmReject::TooShort;
    const uint16_t version = GetBe16(p + 10);
    if (version < kArtProtocolVersion)
        return ArtRdmReject::ProtocolVersion;
    ArtRdmReject r = ArtRdmReject::Ok;
    switch (ArtRdmOp(op)) {
    case ArtRdmOp::TodRequest: r = DecodeTodRequest(p, n, &out->todRequest); break;
    case ArtRdmOp::TodData: r = DecodeTodData(p, n, &out->todData); break;
    case ArtRdmOp::TodControl: r = DecodeTodControl(p, n, &out->todControl); break;
    case ArtRdmOp::Rdm: r = DecodeRdm(p, n, &out->rdm); break;
    }
    // The decoders above write their member only after their last check, and op and version are
    // set only here, so a rejected datagram leaves *out as it was.
    if (r == ArtRdmReject::Ok) {
        out->op = ArtRdmOp(op);
        out->version = version;
    }
    return r;
}

size_t EncodeArtTodRequest(const ArtTodRequest& r, uint8_t* out, size_t cap)
{
    if (r.count < 1 || r.count > kArtTodMaxAddresses || !NetOk(r.net))
        return 0;
    const size_t n = size_t(kArtTodRequestFixed + r.count);
    if (cap < n)
        return 0;
    PutHead(out, ArtRdmOp::TodRequest, n);
    out[21] = r.net;
    out[22] = r.command;
    out[23] = uint8_t(r.count);
    std::memcpy(out + kArtTodRequestFixed, r.address, size_t(r.count));
    return n;
}

size_t EncodeArtTodData(const ArtTodData& d, uint8_t* out, size_t cap)
{
    if (d.uidCount < 0 || d.uidCount > kArtTodMaxUids || d.uidCount > d.uidTotal ||
        (d.uidCount > 0 && !d.uids) || d.port < 1 || d.port > 4 || d.portAddress > 0x7FFF)
        return 0;
    const size_t n = size_t(kArtTodDataHeader + 6 * d.uidCount);
    if (cap < n)
        return 0;
    PutHead(out, ArtRdmOp::TodData, n);
    out[12] = d.rdmVersion;
    out[13] = d.port;
    out[20] = d.bindIndex;
    out[21] = uint8_t(d.portAddress >> 8);
    out[22] = d.command;
    out[23] = uint8_t(d.portAddress);
    PutBe16(out + 24, d.uidTotal);
    out[26] = d.blockCount;
    out[27] = uint8_t(d.uidCount);
    // uids may be null when the count is 0, and memcpy must not get a null pointer even for zero
    // bytes.
    if (d.uidCount > 0)
        std::memcpy(out + kArtTodDataHeader, d.uids, size_t(6 * d.uidCount));
    return n;
}

size_t EncodeArtTodControl(const ArtTodControlPacket& c, uint8_t* out, size_t cap)
{
    const size_t n = size_t(kArtTodControlBytes);
    if (cap < n || c.portAddress > 0x7FFF)
        return 0;
    PutHead(out, ArtRdmOp::TodControl, n);
    out[21] = uint8_t(c.portAddress >> 8);
    out[22] = uint8_t(c.command);
    out[23] = uint8_t(c.portAddress);
    return n;
}

size_t EncodeArtRdm(const ArtRdm& r, uint8_t* out, size_t cap)
{
    if (r.packetLength < kArtRdmMinPacket || r.packetLength > kArtRdmMaxPacket || !r.packet ||
        r.portAddress > 0x7FFF)
        return 0;
    const size_t n = size_t(kArtRdmHeader + r.packetLength);
    if (cap < n)
        return 0;
    PutHead(out, ArtRdmOp::Rdm, n);
    out[12] = r.rdmVersion;
    out[19] = r.fifoAvail;
    out[20] = r.fifoMax;
    out[21] = uint8_t(r.portAddress >> 8);
    out[22] = r.command;
    out[23] = uint8_t(r.portAddress);
    // The bytes sent come from r.packet alone; the decoded view in r.frame isn't read, so changing
    // it has no effect here.
    std::memcpy(out + kArtRdmHeader, r.packet, size_t(r.packetLength));
    return n;
}

int ArtTodBlocks(int total)
{
    // Rounds up, but an empty table still needs one block to say that it is empty: 0 gives 1,
    // kArtTodMaxUids gives 1, and one UID more gives 2.
    return total <= kArtTodMaxUids ? 1 : (total + kArtTodMaxUids - 1) / kArtTodMaxUids;
}

size_t EncodeArtTodBlock(const ArtTodData& head, const rdm::Uid* table, int total, int block,
                         uint8_t* out, size_t cap)
{
    // The total travels in 16 bits and the block number in 8, so larger values are refused rather
    // than cut off.
    if (total < 0 || total > 0xFFFF || block < 0 || block >= ArtTodBlocks(total) || block > 0xFF)
        return 0;
    const int first = block * kArtTodMaxUids;
    // Each block is full except perhaps the last, which takes the remainder.
    const int count = total - first < kArtTodMaxUids ? total - first : kArtTodMaxUids;
    uint8_t uids[6 * kArtTodMaxUids];
    for (int i = 0; i < count; ++i)
        rdm::WriteUid(table[first + i], uids + 6 * i);
    // Port, bind index, address and command come from head; only the four fields that describe
    // this block are replaced. Pointing at the local uids is fine because EncodeArtTodData copies
    // them before it returns.
    ArtTodData d = head;
    d.uidTotal = uint16_t(total);
    d.blockCount = uint8_t(block);
    d.uids = uids;
    d.uidCount = count;
    return EncodeArtTodData(d, out, cap);
}

}  // namespace net
}  // namespace enttec
