#include <enttec/net/sacn.h>

#include <cstring>

namespace enttec {
namespace net {

namespace {

const uint8_t kIdentifier[12] = {0x41, 0x53, 0x43, 0x2D, 0x45, 0x31, 0x2E, 0x31, 0x37, 0, 0, 0};
const uint32_t kRootData = 0x00000004;
const uint32_t kRootExtended = 0x00000008;
const uint32_t kFramingData = 0x00000002;
const uint32_t kFramingSync = 0x00000001;
const uint32_t kFramingDiscovery = 0x00000002;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v)
{
    Put16(p, uint16_t(v >> 16));
    Put16(p + 2, uint16_t(v));
}
// A flags-and-length field that covers the packet from `at` to its end.
bool LengthCovers(const uint8_t* p, size_t n, size_t at)
{
    return Get16(p + at) == (0x7000 | (n - at)) && n - at <= 0x0FFF;
}
bool UniverseOk(uint16_t u) { return u >= 1 && u <= kSacnMaxUniverse; }

void PutRoot(uint8_t* p, size_t n, uint32_t vector, const uint8_t cid[16])
{
    Put16(p, 0x0010);
    Put16(p + 2, 0x0000);
    std::memcpy(p + 4, kIdentifier, sizeof kIdentifier);
    Put16(p + 16, uint16_t(0x7000 | (n - 16)));
    Put32(p + 18, vector);
    std::memcpy(p + 22, cid, 16);
    Put16(p + 38, uint16_t(0x7000 | (n - 38)));
}

}  // namespace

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
    if (n < 44)
        return SacnReject::TooShort;
    if (Get16(p) != 0x0010 || Get16(p + 2) != 0x0000)
        return SacnReject::Preamble;
    if (std::memcmp(p + 4, kIdentifier, sizeof kIdentifier) != 0)
        return SacnReject::Identifier;
    if (!LengthCovers(p, n, 16))
        return SacnReject::RootLength;
    const uint32_t root = Get32(p + 18);
    if (root != kRootData && root != kRootExtended)
        return SacnReject::RootVector;
    if (!LengthCovers(p, n, 38))
        return SacnReject::FramingLength;
    const uint32_t framing = Get32(p + 40);

    if (root == kRootExtended) {
        if (framing == kFramingDiscovery)
            return SacnReject::Discovery;
        if (framing != kFramingSync)
            return SacnReject::FramingVector;
        if (n != size_t(kSacnSyncBytes))
            return n < size_t(kSacnSyncBytes) ? SacnReject::TooShort : SacnReject::FramingLength;
        const uint16_t address = Get16(p + 45);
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
    if (Get16(p + 119) != 0x0000)
        return SacnReject::FirstAddress;
    if (Get16(p + 121) != 0x0001)
        return SacnReject::Increment;
    const uint16_t count = Get16(p + 123);
    if (count < 1 || count > 513 || size_t(count) != n - 125)
        return SacnReject::PropertyCount;
    const uint16_t universe = Get16(p + 113);
    if (!UniverseOk(universe))
        return SacnReject::Universe;
    if (p[108] > kSacnMaxPriority)
        return SacnReject::Priority;

    SacnData& d = out->data;
    out->kind = SacnPacket::Kind::Data;
    std::memcpy(d.cid, p + 22, 16);
    std::memcpy(d.sourceName, p + 44, 64);
    d.priority = p[108];
    d.syncAddress = Get16(p + 109);
    d.sequence = p[111];
    d.options = p[112];
    d.universe = universe;
    d.startCode = p[125];
    d.slots = p + 126;
    d.slotCount = count - 1;
    return SacnReject::Ok;
}

size_t EncodeSacnData(const SacnData& d, uint8_t* out, size_t cap)
{
    if (d.slotCount < 0 || d.slotCount > 512 || (d.slotCount > 0 && !d.slots) ||
        !UniverseOk(d.universe) || d.priority > kSacnMaxPriority)
        return 0;
    const size_t n = size_t(kSacnHeaderBytes) + size_t(d.slotCount);
    if (cap < n)
        return 0;
    PutRoot(out, n, kRootData, d.cid);
    Put32(out + 40, kFramingData);
    std::memcpy(out + 44, d.sourceName, 64);
    out[108] = d.priority;
    Put16(out + 109, d.syncAddress);
    out[111] = d.sequence;
    out[112] = d.options;
    Put16(out + 113, d.universe);
    Put16(out + 115, uint16_t(0x7000 | (n - 115)));
    out[117] = 0x02;
    out[118] = 0xA1;
    Put16(out + 119, 0x0000);
    Put16(out + 121, 0x0001);
    Put16(out + 123, uint16_t(1 + d.slotCount));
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
    Put32(out + 40, kFramingSync);
    out[44] = s.sequence;
    Put16(out + 45, s.syncAddress);
    out[47] = 0;
    out[48] = 0;
    return n;
}

uint32_t SacnGroup(int universe)
{
    return 0xEFFF0000u | (uint32_t(universe) & 0xFFFF);
}

int SacnNameLength(const SacnData& d)
{
    int n = 0;
    while (n < 64 && d.sourceName[n] != 0)
        ++n;
    return n;
}

}  // namespace net
}  // namespace enttec
