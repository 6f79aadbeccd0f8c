/*
 * Turns sACN (ANSI E1.31) data and sync packets into structs and back, and gives each refusal
 * reason a printable name. Decoding works inward through the layers, and the output is written
 * only after the last check for that kind of packet. Decoded slots are not copied: they point into
 * the caller's packet, which has to outlive them. Universe discovery packets are recognised but
 * refused with a reject value of their own.
 */
#include <enttec/net/sacn.h>

#include <cstring>

#include "byte_order.h"
#include "sacn_layers.h"

namespace enttec {
namespace net {

namespace {

using namespace sacnlayers;

bool UniverseOk(uint16_t u) { return u >= 1 && u <= kSacnMaxUniverse; }

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks a name; a value
// outside the enum falls through to "?".
const char* SacnRejectName(SacnReject r)
{
    switch (r) {
    case SacnReject::Ok: return "ok";
    case SacnReject::TooShort: return "too short";
    case SacnReject::Preamble: return "preamble";
    case SacnReject::Identifier: return "identifier";
    case SacnReject::RootLength: return "root length";
    case SacnReject::RootVector: return "root vector";
    case SacnReject::FramingLength: return "framing length";
    case SacnReject::FramingVector: return "framing vector";
    case SacnReject::DmpLength: return "dmp length";
    case SacnReject::DmpVector: return "dmp vector";
    case SacnReject::AddressType: return "address type";
    case SacnReject::FirstAddress: return "first address";
    case SacnReject::Increment: return "address increment";
    case SacnReject::PropertyCount: return "property count";
    case SacnReject::Universe: return "universe range";
    case SacnReject::Priority: return "priority range";
    case SacnReject::Discovery: return "discovery";
    }
    return "?";
}

SacnReject DecodeSacn(const uint8_t* p, size_t n, SacnPacket* out)
{
    // 44 bytes reach the end of the framing vector at 40 to 43, which covers the reads made before
    // the packet kind is known.
    if (n < 44)
        return SacnReject::TooShort;
    if (GetBe16(p) != 0x0010 || GetBe16(p + 2) != 0x0000)
        return SacnReject::Preamble;
    if (std::memcmp(p + 4, kIdentifier, sizeof kIdentifier) != 0)
        return SacnReject::Identifier;
    // Length fields must match the received size exactly: 638 bytes leave 622 from offset 16, so
    // the field must be 0x726E.
    if (!LengthCovers(p, n, 16))
        return SacnReject::RootLength;
    const uint32_t root = GetBe32(p + 18);
    if (root != kRootData && root != kRootExtended)
        return SacnReject::RootVector;
    if (!LengthCovers(p, n, 38))
        return SacnReject::FramingLength;
    // The framing vector means nothing without the root vector: data and discovery both use 2, so
    // the root decides first.
    const uint32_t framing = GetBe32(p + 40);

    if (root == kRootExtended) {
        if (framing == kFramingDiscovery)
            return SacnReject::Discovery;
        if (framing != kFramingSync)
            return SacnReject::FramingVector;
        if (n != size_t(kSacnSyncBytes))
            return n < size_t(kSacnSyncBytes) ? SacnReject::TooShort : SacnReject::FramingLength;
        const uint16_t address = GetBe16(p + 45);
        if (!UniverseOk(address))
            return SacnReject::Universe;
        out->kind = SacnPacket::Kind::Sync;
        std::memcpy(out->sync.cid, p + 22, 16);
        out->sync.sequence = p[44];
        out->sync.syncAddress = address;
        return SacnReject::Ok;
    }

    if (framing != kFramingData)
        return SacnReject::FramingVector;
    if (n < size_t(kSacnHeaderBytes))
        return SacnReject::TooShort;
    if (!LengthCovers(p, n, 115))
        return SacnReject::DmpLength;
    if (p[117] != 0x02)
        return SacnReject::DmpVector;
    if (p[118] != 0xA1)
        return SacnReject::AddressType;
    if (GetBe16(p + 119) != 0x0000)
        return SacnReject::FirstAddress;
    if (GetBe16(p + 121) != 0x0001)
        return SacnReject::Increment;
    // The property count includes the start code: a full universe of 512 slots gives 513, which is
    // 638 - 125. A packet with a start code and no slots is accepted.
    const uint16_t count = GetBe16(p + 123);
    if (count < 1 || count > 513 || size_t(count) != n - 125)
        return SacnReject::PropertyCount;
    const uint16_t universe = GetBe16(p + 113);
    if (!UniverseOk(universe))
        return SacnReject::Universe;
    if (p[108] > kSacnMaxPriority)
        return SacnReject::Priority;

    SacnData& d = out->data;
    out->kind = SacnPacket::Kind::Data;
    std::memcpy(d.cid, p + 22, 16);
    std::memcpy(d.sourceName, p + 44, 64);
    d.priority = p[108];
    // Not put through UniverseOk, because 0 is legal here: it means the data waits for no sync
    // packet.
    d.syncAddress = GetBe16(p + 109);
    d.sequence = p[111];
    d.options = p[112];
    d.universe = universe;
    d.startCode = p[125];
    d.slots = p + 126;
    d.slotCount = count - 1;
    return SacnReject::Ok;
}

// Returns the packet's size, or 0 with nothing written when a field is out of range or the buffer
// is too small. The start code and options go out as given.
size_t EncodeSacnData(const SacnData& d, uint8_t* out, size_t cap)
{
    if (d.slotCount < 0 || d.slotCount > 512 || (d.slotCount > 0 && !d.slots) ||
        !UniverseOk(d.universe) || d.priority > kSacnMaxPriority)
        return 0;
    const size_t n = size_t(kSacnHeaderBytes) + size_t(d.slotCount);
    if (cap < n)
        return 0;
    PutRoot(out, n, kRootData, d.cid);
    PutBe32(out + 40, kFramingData);
    std::memcpy(out + 44, d.sourceName, 64);
    out[108] = d.priority;
    PutBe16(out + 109, d.syncAddress);
    out[111] = d.sequence;
    out[112] = d.options;
    PutBe16(out + 113, d.universe);
    // Counts from this field to the end: with 512 slots, 638 - 115 = 523, written as 0x720B.
    PutBe16(out + 115, uint16_t(0x7000 | (n - 115)));
    out[117] = 0x02;
    out[118] = 0xA1;
    PutBe16(out + 119, 0x0000);
    PutBe16(out + 121, 0x0001);
    PutBe16(out + 123, uint16_t(1 + d.slotCount));
    out[125] = d.startCode;
    if (d.slotCount > 0)
        std::memcpy(out + 126, d.slots, size_t(d.slotCount));
    return n;
}

size_t EncodeSacnSync(const SacnSync& s, uint8_t* out, size_t cap)
{
    const size_t n = size_t(kSacnSyncBytes);
    if (cap < n || !UniverseOk(s.syncAddress))
        return 0;
    PutRoot(out, n, kRootExtended, s.cid);
    PutBe32(out + 40, kFramingSync);
    out[44] = s.sequence;
    PutBe16(out + 45, s.syncAddress);
    // The last two bytes are reserved; they are cleared so that old buffer contents do not go out.
    out[47] = 0;
    out[48] = 0;
    return n;
}

// The multicast group as a host-order number, with the universe in the low 16 bits: universe 258
// gives 0xEFFF0102.
uint32_t SacnGroup(int universe) { return 0xEFFF0000u | (uint32_t(universe) & 0xFFFF); }

// A name that fills all 64 bytes has no terminator, so the bound is what ends the scan.
int SacnNameLength(const SacnData& d)
{
    int n = 0;
    while (n < 64 && d.sourceName[n] != 0)
        ++n;
    return n;
}

}  // namespace net
}  // namespace enttec
