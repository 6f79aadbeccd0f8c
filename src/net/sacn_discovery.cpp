/*
 * Reads and writes the pages of E1.31 universe discovery, in which a source lists the universes it
 * sends. Decoding checks the root and framing layers, then the discovery layer, then walks the
 * whole list, and fills the output only when all of it holds. The decoded list stays inside the
 * caller's packet in big-endian order, so it needs byte-order reads and lasts only as long as that
 * buffer. Encoding takes a host-order array and holds it to the same range and order rules.
 */
#include <enttec/net/sacn_discovery.h>

#include <cstring>

#include <enttec/net/sacn.h>

#include "byte_order.h"
#include "sacn_layers.h"

namespace enttec {
namespace net {

namespace {

using namespace sacnlayers;

const uint32_t kDiscoveryList = 0x00000001;

// The root and framing layers; NotDiscovery for data and sync.
SacnDiscoveryReject CheckLayers(const uint8_t* p, size_t n)
{
    // There is no size check here: the caller must already have made sure of 44 bytes.
    if (GetBe16(p) != 0x0010 || GetBe16(p + 2) != 0x0000)
        return SacnDiscoveryReject::Preamble;
    if (std::memcmp(p + 4, kIdentifier, sizeof kIdentifier) != 0)
        return SacnDiscoveryReject::Identifier;
    if (!LengthCovers(p, n, 16))
        return SacnDiscoveryReject::RootLength;
    const uint32_t root = GetBe32(p + 18);
    // Told apart before the framing layer is looked at, so a data packet with a bad framing length
    // is still NotDiscovery.
    if (root == kRootData)
        return SacnDiscoveryReject::NotDiscovery;
    if (root != kRootExtended)
        return SacnDiscoveryReject::RootVector;
    if (!LengthCovers(p, n, 38))
        return SacnDiscoveryReject::FramingLength;
    const uint32_t framing = GetBe32(p + 40);
    if (framing == kFramingSync)
        return SacnDiscoveryReject::NotDiscovery;
    if (framing != kFramingDiscovery)
        return SacnDiscoveryReject::FramingVector;
    return SacnDiscoveryReject::Ok;
}

}  // namespace

const char* SacnDiscoveryRejectName(SacnDiscoveryReject r)
{
    switch (r) {
    case SacnDiscoveryReject::Ok: return "ok";
    case SacnDiscoveryReject::TooShort: return "too short";
    case SacnDiscoveryReject::Preamble: return "preamble";
    case SacnDiscoveryReject::Identifier: return "identifier";
    case SacnDiscoveryReject::RootLength: return "root length";
    case SacnDiscoveryReject::RootVector: return "root vector";
    case SacnDiscoveryReject::FramingLength: return "framing length";
    case SacnDiscoveryReject::FramingVector: return "framing vector";
    case SacnDiscoveryReject::DiscoveryLength: return "discovery length";
    case SacnDiscoveryReject::DiscoveryVector: return "discovery vector";
    case SacnDiscoveryReject::Page: return "page";
    case SacnDiscoveryReject::Count: return "universe count";
    case SacnDiscoveryReject::Universe: return "universe range";
    case SacnDiscoveryReject::Order: return "universe order";
    case SacnDiscoveryReject::NotDiscovery: return "not discovery";
    }
    return "?";
}

// The order of the checks decides which reason is reported when a packet has several defects. An
// empty list is valid and gives a count of 0.
SacnDiscoveryReject DecodeSacnDiscovery(const uint8_t* p, size_t n, SacnUniverseList* out)
{
    // A sync packet (49 bytes) is shorter than any list; it is told apart first.
    if (n < 44)
        return SacnDiscoveryReject::TooShort;
    const SacnDiscoveryReject layers = CheckLayers(p, n);
    if (layers != SacnDiscoveryReject::Ok)
        return layers;
    if (n < size_t(kSacnDiscoveryHeader))
        return SacnDiscoveryReject::TooShort;
    if (!LengthCovers(p, n, 112))
        return SacnDiscoveryReject::DiscoveryLength;
    if (GetBe32(p + 114) != kDiscoveryList)
        return SacnDiscoveryReject::DiscoveryVector;
    // Pages count from 0, so a list that fits on one page is page 0 of last page 0.
    if (p[118] > p[119])
        return SacnDiscoveryReject::Page;
    // Two bytes for each universe, so an odd remainder means a cut entry.
    const size_t bytes = n - size_t(kSacnDiscoveryHeader);
    if (bytes % 2 != 0 || bytes > size_t(2 * kSacnDiscoveryPageMax))
        return SacnDiscoveryReject::Count;
    const int count = int(bytes / 2);
    const uint8_t* list = p + kSacnDiscoveryHeader;
    // Starting from 0 lets the first entry pass the order test; after that each must be greater
    // than the one before, so 5, 5 is refused as well as 5, 3.
    int last = 0;
    for (int i = 0; i < count; ++i) {
        const int u = GetBe16(list + 2 * i);
        if (u < 1 || u > kSacnMaxUniverse)
            return SacnDiscoveryReject::Universe;
        if (u <= last)
            return SacnDiscoveryReject::Order;
        last = u;
    }
    std::memcpy(out->cid, p + 22, 16);
    std::memcpy(out->sourceName, p + 44, 64);
    out->page = p[118];
    out->lastPage = p[119];
    out->universes = list;
    out->count = count;
    return SacnDiscoveryReject::Ok;
}

// The universes come from the array and count arguments; the list fields of l are not read.
// Returns 0 before anything is written when the input breaks a rule or the buffer is too small.
size_t EncodeSacnDiscovery(const SacnUniverseList& l, const uint16_t* universes, int count, uint8_t* out,
                           size_t cap)
{
    if (count < 0 || count > kSacnDiscoveryPageMax || (count > 0 && !universes) || l.page > l.lastPage)
        return 0;
    for (int i = 0; i < count; ++i)
        if (universes[i] < 1 || universes[i] > kSacnMaxUniverse ||
            (i > 0 && universes[i] <= universes[i - 1]))
            return 0;
    const size_t n = size_t(kSacnDiscoveryHeader + 2 * count);
    if (cap < n)
        return 0;
    PutRoot(out, n, kRootExtended, l.cid);
    PutBe32(out + 40, kFramingDiscovery);
    std::memcpy(out + 44, l.sourceName, 64);
    // Four reserved bytes lie between the 64-byte name, which ends at 107, and the discovery layer
    // at 112.
    std::memset(out + 108, 0, 4);
    PutBe16(out + 112, uint16_t(0x7000 | (n - 112)));
    PutBe32(out + 114, kDiscoveryList);
    out[118] = l.page;
    out[119] = l.lastPage;
    for (int i = 0; i < count; ++i)
        PutBe16(out + kSacnDiscoveryHeader + 2 * i, universes[i]);
    return n;
}

// Rounds up, with at least one page even for no universes, since an empty list is still a page. At
// 512 to a page, 512 gives 1, 513 gives 2 and 1025 gives 3. The last page number is one less than
// the result.
int SacnDiscoveryPages(int total)
{
    return total <= kSacnDiscoveryPageMax ? 1
                                          : (total + kSacnDiscoveryPageMax - 1) / kSacnDiscoveryPageMax;
}

}  // namespace net
}  // namespace enttec
