// Art-Net 4: decoding ArtDmx, ArtPoll, ArtSync (and ArtPollReply, for
// checking replies) and encoding ArtDmx and ArtPollReply, on byte buffers.
// No I/O, no allocation, no exceptions; decoded levels point into the
// buffer they were decoded from.
#ifndef ENTTECDMXUSB_ARTNET_H
#define ENTTECDMXUSB_ARTNET_H

#include <cstddef>
#include <cstdint>

namespace enttec {
namespace net {

const int kArtNetPort = 6454;
const int kArtProtocolVersion = 14;
const int kArtMaxPortAddress = 32767;
const int kArtDmxHeaderBytes = 18;
const int kArtPollBytes = 14;
const int kArtSyncBytes = 14;
const int kArtPollReplyBytes = 239;

enum class ArtOp : uint16_t {
    Poll = 0x2000,
    PollReply = 0x2100,
    Dmx = 0x5000,
    Sync = 0x5200,
};

// Why a datagram is not taken. OpCode (an operation this node does not
// take) is well formed; the other reasons but Ok mark it malformed.
enum class ArtReject {
    Ok,
    TooShort,  // shorter than the operation's fixed part
    Identifier,  // not "Art-Net" and a zero
    ProtocolVersion,  // below 14
    Length,  // ArtDmx length odd, below 2, above 512, or beyond the datagram
    PortAddress,  // ArtDmx Net byte with its top bit set
    OpCode,  // not ArtDmx, ArtPoll, ArtSync or ArtPollReply
};
constexpr int kArtRejectCount = static_cast<int>(ArtReject::OpCode) + 1;
// "ok", "too short", "identifier", ...
const char* ArtRejectName(ArtReject r);

struct ArtDmx {
    uint8_t sequence = 0;  // 0: not numbered
    uint8_t physical = 0;
    uint16_t portAddress = 0;  // 0..32767
    const uint8_t* data = nullptr;  // slot 1 first
    int length = 0;  // 2..512, even
};

struct ArtPoll {
    uint8_t flags = 0;
    uint8_t diagPriority = 0;
};

// One port of a node, as ArtPollReply describes it.
struct ArtPollReply {
    uint8_t ip[4] = {};  // the node's address, most significant first
    uint16_t port = kArtNetPort;
    uint16_t firmware = 0;
    uint16_t oem = 0;
    uint16_t esta = 0;
    uint8_t status1 = 0;
    char shortName[18] = {};  // zero-terminated (the last byte is always 0 on the wire)
    char longName[64] = {};
    char nodeReport[64] = {};
    uint16_t portAddress = 0;  // the output's: NetSwitch, SubSwitch, SwOut come from it
    uint8_t goodOutput = 0;  // 0x80 output, 0x08 merging, 0x02 LTP
    uint8_t acnPriority = 0;
    uint8_t mac[6] = {};
    uint8_t bindIp[4] = {};
    uint8_t bindIndex = 1;
    uint8_t status2 = 0;
    // Status1 bit 1: the node is an RDM gateway; GoodOutputB (one byte a
    // port): 0x80 RDM off on the port, 0x20 no discovery running, 0x10
    // background discovery off.
    uint8_t goodOutputB = 0x80;
    uint8_t portType = 0x80;  // 0x80: outputs DMX512 from Art-Net
};

struct ArtPacket {
    ArtOp op = ArtOp::Dmx;
    uint16_t version = 0;  // ArtDmx, ArtPoll, ArtSync
    ArtDmx dmx;
    ArtPoll poll;
    ArtPollReply reply;
};

// *out is complete only for Ok.
ArtReject DecodeArtNet(const uint8_t* p, size_t n, ArtPacket* out);

// The packet's length, written to out; 0 when it does not fit or a field is
// out of range (port-address, length odd or outside 2..512, data missing).
size_t EncodeArtDmx(const ArtDmx& d, uint8_t* out, size_t cap);
// 239 bytes, one port (number of ports 1).
size_t EncodeArtPollReply(const ArtPollReply& r, uint8_t* out, size_t cap);
// ArtPoll and ArtSync (protocol version 14), for controllers and tests.
size_t EncodeArtPoll(const ArtPoll& p, uint8_t* out, size_t cap);
size_t EncodeArtSync(uint8_t* out, size_t cap);

// NET.SUB.UNI (0-127, 0-15, 0-15) or a number 0..32767, each number without
// a leading zero ("00.0.1" and "007" are refused); false otherwise.
bool ParsePortAddress(const char* text, int* out);

}  // namespace net
}  // namespace enttec

#endif
