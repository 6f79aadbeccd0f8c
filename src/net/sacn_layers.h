// What the sACN packets share (not installed): the root layer's preamble,
// identifier and vectors, the framing vectors, and the flags-and-length
// fields, for the data and sync codec and the universe discovery codec.
#ifndef ENTTECDMXUSB_SACN_LAYERS_H
#define ENTTECDMXUSB_SACN_LAYERS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "byte_order.h"

namespace enttec {
namespace net {
namespace sacnlayers {

const uint8_t kIdentifier[12] = {0x41, 0x53, 0x43, 0x2D, 0x45, 0x31, 0x2E, 0x31, 0x37, 0, 0, 0};
const uint32_t kRootData = 0x00000004;
const uint32_t kRootExtended = 0x00000008;
const uint32_t kFramingData = 0x00000002;
const uint32_t kFramingSync = 0x00000001;
const uint32_t kFramingDiscovery = 0x00000002;

// A flags-and-length field that covers the packet from `at` to its end.
inline bool LengthCovers(const uint8_t* p, size_t n, size_t at)
{
    return GetBe16(p + at) == (0x7000 | (n - at)) && n - at <= 0x0FFF;
}

// The root layer of an `n`-byte packet and the framing layer's length.
inline void PutRoot(uint8_t* p, size_t n, uint32_t vector, const uint8_t cid[16])
{
    PutBe16(p, 0x0010);
    PutBe16(p + 2, 0x0000);
    std::memcpy(p + 4, kIdentifier, sizeof kIdentifier);
    PutBe16(p + 16, uint16_t(0x7000 | (n - 16)));
    PutBe32(p + 18, vector);
    std::memcpy(p + 22, cid, 16);
    PutBe16(p + 38, uint16_t(0x7000 | (n - 38)));
}

}  // namespace sacnlayers
}  // namespace net
}  // namespace enttec

#endif
