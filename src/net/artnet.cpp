/*
 * Converts between Art-Net datagrams and plain structs for poll, poll reply, DMX and sync packets,
 * and reads port-addresses typed as text. DecodeArtNet checks identifier, opcode and version, then
 * the fields of that one packet type, and fills the matching part of ArtPacket. The encoders
 * return the number of bytes written, or 0 with the buffer untouched when a value is out of range
 * or the buffer too small. Nothing here allocates or keeps state.
 */
#include <enttec/net/artnet.h>

#include <cstdlib>
#include <cstring>

#include "byte_order.h"

namespace enttec {
namespace net {

namespace {

const uint8_t kId[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};

void PutHeader(uint8_t* p, ArtOp op)
{
    std::memcpy(p, kId, 8);
    PutLe16(p + 8, uint16_t(op));
}
void PutVersion(uint8_t* p) { PutBe16(p + 10, kArtProtocolVersion); }
// Copies a text field, always leaving its last byte 0.
void PutText(uint8_t* p, const char* text, size_t size)
{
    // Stops at size - 1 characters, so an 18 byte field takes 17; the second loop clears the rest
    // so no old buffer bytes go out.
    size_t i = 0;
    for (; i + 1 < size && text[i]; ++i)
        p[i] = uint8_t(text[i]);
    for (; i < size; ++i)
        p[i] = 0;
}
void GetText(char* text, const uint8_t* p, size_t size)
{
    std::memcpy(text, p, size);
    // A sender may fill the whole field without a terminator; the last byte is given up so the
    // text can be used as a C string.
    text[size - 1] = 0;
}

}  // namespace

const char* ArtRejectName(ArtReject r)
{
    switch (r) {
    case ArtReject::Ok: return "ok";
    case ArtReject::TooShort: return "too short";
    case ArtReject::Identifier: return "identifier";
    case ArtReject::ProtocolVersion: return "protocol version";
    case ArtReject::Length: return "length";
    case ArtReject::PortAddress: return "port-address";
    case ArtReject::OpCode: return "opcode";
    }
    return "?";
}

ArtReject DecodeArtNet(const uint8_t* p, size_t n, ArtPacket* out)
{
    // Ten bytes cover the identifier and the opcode, all that is read before the packet type is
    // known.
    if (n < 10)
        return ArtReject::TooShort;
    if (std::memcmp(p, kId, 8) != 0)
        return ArtReject::Identifier;
    const uint16_t op = GetLe16(p + 8);

    // A poll reply has the node's address at byte 10, where the other types carry the protocol
    // version, so it must be handled before the version check.
    if (op == uint16_t(ArtOp::PollReply)) {
        if (n < size_t(kArtPollReplyBytes))
            return ArtReject::TooShort;
        ArtPollReply& r = out->reply;
        out->op = ArtOp::PollReply;
        std::memcpy(r.ip, p + 10, 4);
        r.port = GetLe16(p + 14);
        r.firmware = GetBe16(p + 16);
        r.oem = GetBe16(p + 20);
        r.status1 = p[23];
        r.esta = GetLe16(p + 24);
        GetText(r.shortName, p + 26, 18);
        GetText(r.longName, p + 44, 64);
        GetText(r.nodeReport, p + 108, 64);
        r.portType = p[174];
        r.goodOutput = p[182];
        // Seven, four and four bits from three places: values 1, 2 and 3 in bytes 18, 19 and 190
        // give 0x123, which is 291. EncodeArtPollReply splits it the same way.
        r.portAddress = uint16_t((p[18] & 0x7F) << 8 | (p[19] & 0x0F) << 4 | (p[190] & 0x0F));
        r.acnPriority = p[194];
        std::memcpy(r.mac, p + 201, 6);
        std::memcpy(r.bindIp, p + 207, 4);
        r.bindIndex = p[211];
        r.status2 = p[212];
        r.goodOutputB = p[213];
        return ArtReject::Ok;
    }
    if (op != uint16_t(ArtOp::Dmx) && op != uint16_t(ArtOp::Poll) && op != uint16_t(ArtOp::Sync))
        return ArtReject::OpCode;
    if (n < 12)
        return ArtReject::TooShort;
    const uint16_t version = GetBe16(p + 10);
    // Only older versions are refused; a newer one passes and is handed on in out->version.
    if (version < kArtProtocolVersion)
        return ArtReject::ProtocolVersion;
    out->version = version;

    if (op == uint16_t(ArtOp::Poll)) {
        // Art-Net 4 adds optional fields after the first 14 bytes.
        if (n < size_t(kArtPollBytes))
            return ArtReject::TooShort;
        out->op = ArtOp::Poll;
        out->poll.flags = p[12];
        out->poll.diagPriority = p[13];
        return ArtReject::Ok;
    }
    if (op == uint16_t(ArtOp::Sync)) {
        if (n < size_t(kArtSyncBytes))
            return ArtReject::TooShort;
        out->op = ArtOp::Sync;
        return ArtReject::Ok;
    }
    if (n < size_t(kArtDmxHeaderBytes))
        return ArtReject::TooShort;
    const int length = GetBe16(p + 16);
    // The length must be even, 2 to 512, and lie wholly inside the datagram; extra bytes after the
    // slots are tolerated. This check keeps data + length within the buffer.
    if (length < 2 || length > 512 || length % 2 != 0 || size_t(kArtDmxHeaderBytes + length) > n)
        return ArtReject::Length;
    if (p[15] & 0x80)
        return ArtReject::PortAddress;
    out->op = ArtOp::Dmx;
    out->dmx.sequence = p[12];
    out->dmx.physical = p[13];
    out->dmx.portAddress = GetLe16(p + 14);
    // No copy is made: the pointer is good only as long as the caller keeps p alive and unchanged.
    out->dmx.data = p + kArtDmxHeaderBytes;
    out->dmx.length = length;
    return ArtReject::Ok;
}

size_t EncodeArtDmx(const ArtDmx& d, uint8_t* out, size_t cap)
{
    if (d.portAddress > kArtMaxPortAddress || d.length < 2 || d.length > 512 || d.length % 2 != 0 ||
        !d.data)
        return 0;
    const size_t n = size_t(kArtDmxHeaderBytes + d.length);
    if (cap < n)
        return 0;
    PutHeader(out, ArtOp::Dmx);
    PutVersion(out);
    out[12] = d.sequence;
    out[13] = d.physical;
    PutLe16(out + 14, d.portAddress);
    PutBe16(out + 16, uint16_t(d.length));
    std::memcpy(out + kArtDmxHeaderBytes, d.data, size_t(d.length));
    return n;
}

size_t EncodeArtPollReply(const ArtPollReply& r, uint8_t* out, size_t cap)
{
    const size_t n = size_t(kArtPollReplyBytes);
    if (cap < n || r.portAddress > kArtMaxPortAddress)
        return 0;
    // Clears the fields that are not set below, so it has to come before the first Put.
    std::memset(out, 0, n);
    PutHeader(out, ArtOp::PollReply);
    std::memcpy(out + 10, r.ip, 4);
    PutLe16(out + 14, r.port);
    PutBe16(out + 16, r.firmware);
    out[18] = uint8_t(r.portAddress >> 8);
    out[19] = uint8_t(r.portAddress >> 4 & 0x0F);
    PutBe16(out + 20, r.oem);
    out[23] = r.status1;
    PutLe16(out + 24, r.esta);
    PutText(out + 26, r.shortName, 18);
    PutText(out + 44, r.longName, 64);
    PutText(out + 108, r.nodeReport, 64);
    out[173] = 1;
    out[174] = r.portType;
    out[182] = r.goodOutput;
    out[190] = uint8_t(r.portAddress & 0x0F);
    out[194] = r.acnPriority;
    std::memcpy(out + 201, r.mac, 6);
    std::memcpy(out + 207, r.bindIp, 4);
    out[211] = r.bindIndex;
    out[212] = r.status2;
    out[213] = r.goodOutputB;
    return n;
}

size_t EncodeArtPoll(const ArtPoll& p, uint8_t* out, size_t cap)
{
    if (cap < size_t(kArtPollBytes))
        return 0;
    PutHeader(out, ArtOp::Poll);
    PutVersion(out);
    out[12] = p.flags;
    out[13] = p.diagPriority;
    return size_t(kArtPollBytes);
}

size_t EncodeArtSync(uint8_t* out, size_t cap)
{
    if (cap < size_t(kArtSyncBytes))
        return 0;
    PutHeader(out, ArtOp::Sync);
    PutVersion(out);
    out[12] = 0;
    out[13] = 0;
    return size_t(kArtSyncBytes);
}

// Takes one number or three dotted parts: "291" and "1.2.3" both give 291 (1 << 8 | 2 << 4 | 3).
// Two parts are refused, and *out is written only on success.
bool ParsePortAddress(const char* text, int* out)
{
    long part[3] = {0, 0, 0};
    const long limit[3] = {127, 15, 15};
    int count = 0;
    const char* s = text;
    for (;;) {
        // Testing for a digit first refuses empty text, signs, leading spaces and a trailing dot,
        // some of which strtol would accept; count == 3 stops a fourth part before it is stored
        // past the array.
        if (*s < '0' || *s > '9' || count == 3)
            return false;
        char* end = nullptr;
        part[count] = std::strtol(s, &end, 10);
        // "00.0.1", "007": a leading zero is a typing slip more often than a number.
        if (end - s > 5 || (end - s > 1 && *s == '0'))
            return false;
        ++count;
        s = end;
        if (*s == 0)
            break;
        if (*s != '.')
            return false;
        ++s;
    }
    if (count == 1) {
        if (part[0] > kArtMaxPortAddress)
            return false;
        *out = int(part[0]);
        return true;
    }
    if (count != 3)
        return false;
    for (int i = 0; i < 3; ++i)
        if (part[i] > limit[i])
            return false;
    *out = int(part[0] << 8 | part[1] << 4 | part[2]);
    return true;
}

}  // namespace net
}  // namespace enttec
