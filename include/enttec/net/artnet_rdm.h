// Art-Net 4's RDM packets: ArtTodRequest, ArtTodData, ArtTodControl and
// ArtRdm, decoded and encoded on byte buffers. No I/O, no allocation, no
// exceptions; decoded UIDs and RDM packets point into the buffer they were
// decoded from.
#ifndef ENTTECDMXUSB_ARTNET_RDM_H
#define ENTTECDMXUSB_ARTNET_RDM_H

#include <cstddef>
#include <cstdint>

#include <enttec/rdm/rdm_codec.h>

namespace enttec {
namespace net {

const int kArtTodRequestBytes = 56;  // with all 32 addresses
const int kArtTodRequestFixed = 24;  // before the addresses
const int kArtTodMaxAddresses = 32;
const int kArtTodDataHeader = 28;
const int kArtTodMaxUids = 200;  // a block
const int kArtTodControlBytes = 24;
const int kArtRdmHeader = 24;
// The RDM packet without its start code: 25 + PDL bytes.
const int kArtRdmMinPacket = rdm::kHeaderSize + 1;
const int kArtRdmMaxPacket = rdm::kMaxFrame - 1;
const uint8_t kArtRdmVersion = 0x01;
const uint8_t kTodFull = 0x00;
const uint8_t kTodNak = 0xFF;
const uint8_t kArProcess = 0x00;

enum class ArtRdmOp : uint16_t {
    TodRequest = 0x8000,
    TodData = 0x8100,
    TodControl = 0x8200,
    Rdm = 0x8300,
};

enum class TodControl : uint8_t {
    None = 0x00,
    Flush = 0x01,
    End = 0x02,
    IncOn = 0x03,
    IncOff = 0x04,
};

// Why a datagram is not taken as one of the four. OpCode (another
// operation) is well formed; every other reason but Ok marks it malformed.
enum class ArtRdmReject {
    Ok,
    TooShort,  // shorter than its fixed part, or than AdCount or UidCount say
    Identifier,  // not "Art-Net" and a zero
    ProtocolVersion,  // below 14
    OpCode,  // none of the four
    PortAddress,  // Net with its top bit set
    Command,  // ArtTodRequest not TodFull, ArtTodControl above AtcIncOff,
    // ArtTodData neither TodFull nor TodNak, ArtRdm not ArProcess
    AdCount,  // ArtTodRequest's AdCount outside 1..32
    RdmVersion,  // ArtTodData or ArtRdm not RDM version 1
    Port,  // ArtTodData's port outside 1..4
    UidCount,  // ArtTodData's UidCount above 200 or above UidTotal
    RdmPacket,  // ArtRdm's packet: sub-start code, length or checksum wrong
};
constexpr int kArtRdmRejectCount = static_cast<int>(ArtRdmReject::RdmPacket) + 1;
// "ok", "too short", ..., "rdm packet"
const char* ArtRdmRejectName(ArtRdmReject r);

struct ArtTodRequest {
    uint8_t net = 0;  // bits 14..8 of every port-address asked for
    uint8_t command = kTodFull;
    int count = 0;  // 1..32
    uint8_t address[kArtTodMaxAddresses] = {};  // low bytes (sub-net and universe)
    uint16_t PortAddress(int i) const { return uint16_t(net << 8 | address[i]); }
};

struct ArtTodData {
    uint8_t rdmVersion = kArtRdmVersion;
    uint8_t port = 1;  // 1..4
    uint8_t bindIndex = 1;
    uint16_t portAddress = 0;  // Net and Address
    uint8_t command = kTodFull;
    uint16_t uidTotal = 0;  // the whole table's
    uint8_t blockCount = 0;  // which block this is
    const uint8_t* uids = nullptr;  // 6 bytes each, as on the wire
    int uidCount = 0;  // 0..200
    rdm::Uid UidAt(int i) const { return rdm::ReadUid(uids + 6 * i); }
};

struct ArtTodControlPacket {
    uint16_t portAddress = 0;
    TodControl command = TodControl::None;
};

struct ArtRdm {
    uint8_t rdmVersion = kArtRdmVersion;
    uint8_t fifoAvail = 0;
    uint8_t fifoMax = 0;
    uint16_t portAddress = 0;
    uint8_t command = kArProcess;
    const uint8_t* packet = nullptr;  // from the sub-start code through the checksum
    int packetLength = 0;  // 25..256
    rdm::Frame frame;  // decoded; its data points into the datagram
};

struct ArtRdmPacket {
    ArtRdmOp op = ArtRdmOp::Rdm;
    uint16_t version = 0;
    ArtTodRequest todRequest;
    ArtTodData todData;
    ArtTodControlPacket todControl;
    ArtRdm rdm;
};

// *out is complete only for Ok. Longer datagrams than a packet's length are
// taken (Art-Net adds fields at the end); an ArtRdm's packet is what its
// message length says, and bytes after its checksum make it RdmPacket.
ArtRdmReject DecodeArtRdm(const uint8_t* p, size_t n, ArtRdmPacket* out);

// Each encoder writes the packet and returns its length; 0 when it does not
// fit `cap` or a field is out of range.
size_t EncodeArtTodRequest(const ArtTodRequest& r, uint8_t* out, size_t cap);  // 24 + count
size_t EncodeArtTodData(const ArtTodData& d, uint8_t* out, size_t cap);  // 28 + 6 uidCount
size_t EncodeArtTodControl(const ArtTodControlPacket& c, uint8_t* out, size_t cap);  // 24
// r.packet: the RDM packet without its start code (r.frame is not used).
size_t EncodeArtRdm(const ArtRdm& r, uint8_t* out, size_t cap);

// A whole table in blocks of at most 200: how many packets (1 for an empty
// table or a TodNak), and block `block` of it, with head's port, bind index,
// port-address and command, UidTotal `total` and the UIDs in order.
int ArtTodBlocks(int total);
size_t EncodeArtTodBlock(const ArtTodData& head, const rdm::Uid* table, int total, int block,
                         uint8_t* out, size_t cap);

}  // namespace net
}  // namespace enttec

#endif
