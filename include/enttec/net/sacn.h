// Streaming ACN (E1.31) data and synchronisation packets: decoding and
// encoding on byte buffers. No I/O, no allocation, no exceptions; a decoded
// packet's slots point into the buffer it was decoded from.
#ifndef ENTTECDMXUSB_SACN_H
#define ENTTECDMXUSB_SACN_H

#include <cstddef>
#include <cstdint>

namespace enttec {
namespace net {

const int kSacnPort = 5568;
const int kSacnMaxUniverse = 63999;
const int kSacnMaxPriority = 200;
const int kSacnHeaderBytes = 126;  // up to and with the start code
const int kSacnMaxPacket = 638;  // a full universe
const int kSacnSyncBytes = 49;
const uint8_t kSacnOptionPreview = 0x80;
const uint8_t kSacnOptionTerminated = 0x40;
const uint8_t kSacnOptionForceSync = 0x20;
const uint8_t kStartCodeLevels = 0x00;
const uint8_t kStartCodePriorities = 0xDD;

// Why a datagram is not taken as an sACN packet. Discovery is well formed
// (universe discovery, which a receiver does not need); every other reason
// but Ok marks it malformed.
enum class SacnReject {
    Ok,
    TooShort,  // shorter than the smallest packet of its kind
    Preamble,  // preamble size not 0x0010 or post-amble size not 0
    Identifier,  // not "ASC-E1.17" and three zeros
    RootLength,  // root flags and length not 0x7 | (length - 16)
    RootVector,  // neither data (4) nor extended (8)
    FramingLength,  // framing flags and length not 0x7 | (length - 38)
    FramingVector,  // data: not 2; extended: neither sync (1) nor discovery (2)
    DmpLength,  // DMP flags and length not 0x7 | (length - 115)
    DmpVector,  // not 0x02 set property
    AddressType,  // not 0xA1
    FirstAddress,  // not 0
    Increment,  // not 1
    PropertyCount,  // not 1 + slots, or above 513
    Universe,  // universe or synchronisation universe outside 1..63999
    Priority,  // above 200
    Discovery,  // a universe discovery packet
};
constexpr int kSacnRejectCount = static_cast<int>(SacnReject::Discovery) + 1;
// "ok", "too short", "identifier", ...
const char* SacnRejectName(SacnReject r);

struct SacnData {
    uint8_t cid[16] = {};
    uint8_t sourceName[64] = {};  // UTF-8 as sent, zero-padded
    uint8_t priority = 100;
    uint16_t syncAddress = 0;
    uint8_t sequence = 0;
    uint8_t options = 0;
    uint16_t universe = 1;
    uint8_t startCode = 0;
    const uint8_t* slots = nullptr;  // slot 1 first
    int slotCount = 0;  // 0..512
};

struct SacnSync {
    uint8_t cid[16] = {};
    uint8_t sequence = 0;
    uint16_t syncAddress = 1;
};

struct SacnPacket {
    enum class Kind { Data, Sync } kind = Kind::Data;
    SacnData data;  // Kind::Data
    SacnSync sync;  // Kind::Sync
};

// Takes a data or synchronisation packet apart; *out is complete only for Ok.
SacnReject DecodeSacn(const uint8_t* p, size_t n, SacnPacket* out);

// The packet's length (126 + slotCount, or 49), written to out; 0 when it
// does not fit in `cap` or a field is out of range (universe, priority,
// slotCount above 512, slots missing).
size_t EncodeSacnData(const SacnData& d, uint8_t* out, size_t cap);
size_t EncodeSacnSync(const SacnSync& s, uint8_t* out, size_t cap);

// The multicast group of a universe, host byte order (239.255.hi.lo).
uint32_t SacnGroup(int universe);
// The source name's length up to its first zero (at most 64).
int SacnNameLength(const SacnData& d);

}  // namespace net
}  // namespace enttec

#endif
