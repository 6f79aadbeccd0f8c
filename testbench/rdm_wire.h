// The emulated responders' own RDM bytes: reading a request, writing a
// response and a discovery answer, written from the facts of the standard
// alone and sharing no code (nor constants) with the library's codec, so a
// fault in the codec is not mirrored here and the tests see it.
#ifndef DMX_TESTBENCH_RDM_WIRE_H
#define DMX_TESTBENCH_RDM_WIRE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testbench {
namespace wire {

constexpr uint8_t kStartCode = 0xCC;
constexpr uint8_t kSubStartCode = 0x01;
constexpr int kHeader = 24;  // slots 0..23
constexpr int kMaxData = 231;

// Command classes.
constexpr uint8_t kDiscovery = 0x10, kGet = 0x20, kSet = 0x30;
// A response's class is its request's + 1.
constexpr uint8_t ResponseClass(uint8_t cc) { return uint8_t(cc + 1); }
// Response types.
constexpr uint8_t kAck = 0x00, kAckTimer = 0x01, kNack = 0x02, kAckOverflow = 0x03;

// Parameter IDs.
constexpr uint16_t kDiscUniqueBranch = 0x0001, kDiscMute = 0x0002, kDiscUnMute = 0x0003;
constexpr uint16_t kQueuedMessage = 0x0020, kStatusMessages = 0x0030;
constexpr uint16_t kSupportedParameters = 0x0050, kDeviceInfo = 0x0060;
constexpr uint16_t kDeviceModelDescription = 0x0080, kManufacturerLabel = 0x0081, kDeviceLabel = 0x0082;
constexpr uint16_t kSoftwareVersionLabel = 0x00C0;
constexpr uint16_t kDmxPersonality = 0x00E0, kDmxPersonalityDescription = 0x00E1;
constexpr uint16_t kDmxStartAddress = 0x00F0, kIdentifyDevice = 0x1000;

// NACK reasons.
constexpr uint16_t kUnknownPid = 0x0000, kFormatError = 0x0001, kUnsupportedCommandClass = 0x0005,
                   kDataOutOfRange = 0x0006, kSubDeviceOutOfRange = 0x0009;

constexpr uint16_t kRootDevice = 0x0000, kAllSubDevices = 0xFFFF;
constexpr int kMaxText = 32;
constexpr int kMaxPreamble = 7;

// A UID as 48 bits: manufacturer << 32 | device.
constexpr uint64_t kAllDevices = 0xFFFFFFFFFFFFull;
// All devices, or all devices of one manufacturer.
constexpr bool IsBroadcast(uint64_t uid) { return (uid & 0xFFFFFFFFu) == 0xFFFFFFFFu; }
// The destination names this UID (itself, everyone, or its maker's broadcast).
constexpr bool Addresses(uint64_t destination, uint64_t uid)
{
    return destination == uid || (IsBroadcast(destination) &&
                                  ((destination >> 32) == 0xFFFF || (destination >> 32) == (uid >> 32)));
}

struct Request {
    uint64_t destination = 0;
    uint64_t source = 0;
    uint8_t transaction = 0;
    uint8_t port = 0;
    uint16_t subDevice = 0;
    uint8_t commandClass = 0;
    uint16_t pid = 0;
    std::vector<uint8_t> data;
};

// One whole request frame, from its start code through its checksum; false
// when the start codes, the message length or the checksum are wrong.
bool ReadRequest(const std::vector<uint8_t>& bytes, Request* out);

// The response of `from` to `to`: the request's transaction and sub-device,
// the given type, queued message count, class and PID, and the checksum.
std::vector<uint8_t> Response(const Request& to, uint64_t from, uint8_t type, uint8_t messageCount,
                              uint8_t commandClass, uint16_t pid, const std::vector<uint8_t>& data);

// Whether the last two bytes are the sum of those before them (a frame
// from its start code through its checksum).
bool ChecksumHolds(const std::vector<uint8_t>& frame);

// A responder's answer to DISC_UNIQUE_BRANCH: the preamble (0..7 x 0xFE),
// 0xAA, each UID byte as b | 0xAA then b | 0x55, the checksum the same way.
std::vector<uint8_t> DiscoveryAnswer(uint64_t uid, int preamble);
// Whether the bytes still read as one clean answer (what a mix of several
// must never do).
bool IsCleanDiscoveryAnswer(const std::vector<uint8_t>& bytes);

// Big-endian fields.
void Put16(std::vector<uint8_t>* out, uint16_t v);
void Put32(std::vector<uint8_t>* out, uint32_t v);
uint16_t Get16(const uint8_t* p);
uint64_t Get48(const uint8_t* p);

}  // namespace wire
}  // namespace testbench

#endif
