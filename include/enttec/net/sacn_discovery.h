// sACN universe discovery: the list of universes a source sends, which every
// source multicasts to universe 64214 every 10 s. Decoding and encoding on
// byte buffers; no I/O, no allocation, no exceptions. A decoded list points
// into the buffer it was decoded from.
#ifndef ENTTECDMXUSB_SACN_DISCOVERY_H
#define ENTTECDMXUSB_SACN_DISCOVERY_H

#include <cstddef>
#include <cstdint>

namespace enttec {
namespace net {

const int kSacnDiscoveryUniverse = 64214;
const int kSacnDiscoveryHeader = 120;  // up to the first universe
const int kSacnDiscoveryPageMax = 512;  // universes a page
const int kSacnDiscoveryMaxPacket = kSacnDiscoveryHeader + 2 * kSacnDiscoveryPageMax;
const int kSacnDiscoveryIntervalMs = 10000;

// Why a datagram is not taken as universe discovery. NotDiscovery (another
// sACN packet: data or sync) is well formed; every other reason but Ok marks
// it malformed.
enum class SacnDiscoveryReject {
    Ok,
    TooShort,  // shorter than 120 bytes
    Preamble,  // preamble size not 0x0010 or post-amble size not 0
    Identifier,  // not "ASC-E1.17" and three zeros
    RootLength,  // root flags and length not 0x7 | (length - 16)
    RootVector,  // neither data (4) nor extended (8)
    FramingLength,  // framing flags and length not 0x7 | (length - 38)
    FramingVector,  // extended, but neither sync (1) nor discovery (2)
    DiscoveryLength,  // discovery layer's flags and length not 0x7 | (length - 112)
    DiscoveryVector,  // not 1 (universe list)
    Page,  // page after the last page
    Count,  // an odd number of bytes, or more than 512 universes
    Universe,  // a universe outside 1..63999
    Order,  // universes not in increasing order (or one twice)
    NotDiscovery,  // an sACN data or sync packet
};
constexpr int kSacnDiscoveryRejectCount = static_cast<int>(SacnDiscoveryReject::NotDiscovery) + 1;
// "ok", "too short", ..., "not discovery"
const char* SacnDiscoveryRejectName(SacnDiscoveryReject r);

struct SacnUniverseList {
    uint8_t cid[16] = {};
    uint8_t sourceName[64] = {};  // UTF-8 as sent, zero-padded
    uint8_t page = 0;
    uint8_t lastPage = 0;
    const uint8_t* universes = nullptr;  // 2 bytes each, big-endian, as on the wire
    int count = 0;  // 0..512
    uint16_t UniverseAt(int i) const { return uint16_t(universes[2 * i] << 8 | universes[2 * i + 1]); }
};

// *out is complete only for Ok.
SacnDiscoveryReject DecodeSacnDiscovery(const uint8_t* p, size_t n, SacnUniverseList* out);

// One page: `count` universes (0..512, increasing, 1..63999) from `universes`
// in host order; out's cid, sourceName, page and lastPage are l's (its
// universes and count are not used). The packet's length (120 + 2 count), 0
// when it does not fit `cap` or a field is out of range.
size_t EncodeSacnDiscovery(const SacnUniverseList& l, const uint16_t* universes, int count, uint8_t* out,
                           size_t cap);

// Pages a list of `total` universes needs (1 for an empty one).
int SacnDiscoveryPages(int total);

}  // namespace net
}  // namespace enttec

#endif
