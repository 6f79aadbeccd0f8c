// RDM (Remote Device Management, ANSI E1.20) frames as bytes: building a
// request, checking and taking apart a response, the discovery answer, and
// the data of the first parameters. Pure functions on caller buffers: no I/O,
// no allocation; every result is a value.
#ifndef ENTTECDMXUSB_RDM_CODEC_H
#define ENTTECDMXUSB_RDM_CODEC_H

#include <cstddef>
#include <cstdint>
#include <optional>

namespace enttec {
namespace rdm {

const uint8_t kStartCode = 0xCC;
const uint8_t kSubStartCode = 0x01;
// Slots 0..23, before the parameter data.
const int kHeaderSize = 24;
const int kMaxData = 231;
// Message length 255 plus the two checksum bytes.
const int kMaxFrame = 257;
// Preamble (at most 7 x 0xFE), separator 0xAA, 12 UID bytes, 4 checksum bytes.
const int kMaxPreamble = 7;
const int kDiscoveryAnswerMax = kMaxPreamble + 1 + 16;

enum class CommandClass : uint8_t {
    Discovery = 0x10,
    DiscoveryResponse = 0x11,
    Get = 0x20,
    GetResponse = 0x21,
    Set = 0x30,
    SetResponse = 0x31,
};

enum class ResponseType : uint8_t { Ack = 0x00, AckTimer = 0x01, NackReason = 0x02, AckOverflow = 0x03 };

const uint16_t kPidDiscUniqueBranch = 0x0001;
const uint16_t kPidDiscMute = 0x0002;
const uint16_t kPidDiscUnMute = 0x0003;
const uint16_t kPidQueuedMessage = 0x0020;
const uint16_t kPidSupportedParameters = 0x0050;
const uint16_t kPidDeviceInfo = 0x0060;
const uint16_t kPidDeviceModelDescription = 0x0080;
const uint16_t kPidManufacturerLabel = 0x0081;
const uint16_t kPidDeviceLabel = 0x0082;
const uint16_t kPidSoftwareVersionLabel = 0x00C0;
const uint16_t kPidDmxPersonality = 0x00E0;
const uint16_t kPidDmxPersonalityDescription = 0x00E1;
const uint16_t kPidDmxStartAddress = 0x00F0;
const uint16_t kPidIdentifyDevice = 0x1000;

// QUEUED_MESSAGE's status type that asks for everything.
const uint8_t kStatusError = 0x04;
const uint16_t kSubDeviceRoot = 0x0000;
const uint16_t kSubDeviceAll = 0xFFFF;
// Labels and texts are at most this long (not zero-terminated on the line).
const int kMaxLabel = 32;

struct Uid {
    uint16_t manufacturer = 0;
    uint32_t device = 0;

    constexpr uint64_t Value() const { return uint64_t(manufacturer) << 32 | device; }
    static constexpr Uid FromValue(uint64_t v) { return Uid{uint16_t(v >> 32), uint32_t(v)}; }
    friend constexpr bool operator==(Uid a, Uid b) { return a.Value() == b.Value(); }
    friend constexpr bool operator!=(Uid a, Uid b) { return a.Value() != b.Value(); }
    friend constexpr bool operator<(Uid a, Uid b) { return a.Value() < b.Value(); }
};

const Uid kBroadcast{0xFFFF, 0xFFFFFFFF};
const uint64_t kUidMax = 0xFFFFFFFFFFFFull;
// Prototyping manufacturer IDs 0x7FF0..0x7FFF: a controller without its own.
const uint16_t kPrototypeManufacturer = 0x7FF0;

// All devices, or all devices of one maker: no response comes.
constexpr bool IsBroadcast(Uid u) { return u.device == 0xFFFFFFFF; }

// "MMMM:DDDDDDDD" in upper-case hexadecimal, zero-terminated (14 bytes).
void FormatUid(Uid uid, char out[14]);
// Reads that text in either case; nothing else around it.
std::optional<Uid> ParseUid(const char* text);
// 6 bytes big-endian.
void WriteUid(Uid uid, uint8_t* out);
Uid ReadUid(const uint8_t* in);

// One RDM frame, request or response. `data` points at the parameter data:
// the caller's for encoding, inside the decoded bytes after a decode.
struct Frame {
    Uid destination;
    Uid source;
    uint8_t transaction = 0;
    uint8_t portOrType = 1;  // request: port ID 1..255; response: ResponseType
    uint8_t messageCount = 0;
    uint16_t subDevice = kSubDeviceRoot;
    CommandClass commandClass = CommandClass::Get;
    uint16_t pid = 0;
    const uint8_t* data = nullptr;
    int dataLength = 0;  // 0..kMaxData

    ResponseType Type() const { return ResponseType(portOrType); }
};

// Why a frame was not taken.
enum class Fault {
    None,
    Short,  // fewer bytes than a header and checksum, or than its message length says
    StartCode,  // slot 0 is not 0xCC
    SubStartCode,  // slot 1 is not 0x01
    Length,  // message length below 24, not 24 + PDL, or bytes after the checksum
    Checksum,
    Destination,  // a response not to the request's source
    Source,  // a response not from the request's destination
    Transaction,
    CommandClass,  // not the request's + 1
    ResponseType,  // not one of the four
    Pid,  // not the request's (a QUEUED_MESSAGE answer carries the PID, and
    // GET_RESPONSE or SET_RESPONSE, of the request it belongs to)
    SubDevice,
    DataLength,  // ACK_TIMER or NACK_REASON without exactly 2 bytes
};
// A short English text ("bad checksum", ...).
const char* FaultText(Fault f);

// Sum of the bytes modulo 65536.
uint16_t Checksum(const uint8_t* bytes, size_t n);

// Writes the frame with its checksum; returns its size (26 + PDL), or 0 when
// it does not fit `cap` or the data length is out of 0..kMaxData (or data is
// null with a length above 0).
size_t EncodeFrame(const Frame& frame, uint8_t* out, size_t cap);

struct Decoded {
    Fault fault = Fault::None;
    Frame frame;  // meaningful only without a fault
};
// Takes apart exactly one frame of n bytes: start codes, message length
// against the bytes, checksum.
Decoded ParseFrame(const uint8_t* bytes, size_t n);
// ParseFrame, then everything that ties a response to its request:
// addresses, transaction number, command class, response type, PID,
// sub-device, and the data length the response type needs.
Decoded DecodeResponse(const Frame& request, const uint8_t* bytes, size_t n);

// The discovery answer of one responder: `preamble` (0..7) bytes of 0xFE,
// 0xAA, the UID's bytes each as b | 0xAA then b | 0x55, then the checksum of
// those 12 bytes the same way. Returns the size, 0 when it does not fit or
// the preamble is out of range.
size_t EncodeDiscoveryAnswer(Uid uid, int preamble, uint8_t* out, size_t cap);

enum class DiscoveryOutcome {
    Silence,  // no bytes
    Answer,  // one clean answer
    Collision,  // bytes that are no clean answer: more than one responder
};
struct DiscoveryDecoded {
    DiscoveryOutcome outcome = DiscoveryOutcome::Silence;
    Uid uid;  // Answer only
};
DiscoveryDecoded DecodeDiscoveryAnswer(const uint8_t* bytes, size_t n);

// DISC_UNIQUE_BRANCH parameter data: lower then upper UID (12 bytes).
void WriteBranchRange(Uid lower, Uid upper, uint8_t out[12]);

// DEVICE_INFO's 19 bytes.
const int kDeviceInfoSize = 19;
struct DeviceInfo {
    uint16_t protocolVersion = 0x0100;
    uint16_t modelId = 0;
    uint16_t category = 0;
    uint32_t softwareVersion = 0;
    uint16_t footprint = 0;
    uint8_t personality = 1;
    uint8_t personalityCount = 1;
    uint16_t startAddress = 0xFFFF;
    uint16_t subDevices = 0;
    uint8_t sensors = 0;

    friend bool operator==(const DeviceInfo& a, const DeviceInfo& b);
};
void EncodeDeviceInfo(const DeviceInfo& info, uint8_t out[kDeviceInfoSize]);
// Exactly 19 bytes, else nothing.
std::optional<DeviceInfo> DecodeDeviceInfo(const uint8_t* data, int length);

// The NACK reason in words ("unknown PID", "data out of range", ...);
// "reason 0xNNNN" texts are left to the caller: nullptr for a code outside
// the standard's list.
const char* NackReasonText(uint16_t reason);

// How the data of a PID reads, for display and for a SET given in words
// (rdm_values.h).
enum class ValueKind : uint8_t {
    None,  // no value of its own: the discovery PIDs, QUEUED_MESSAGE (its
    // answer is another PID's)
    Text,  // up to kMaxLabel bytes of text
    PidList,  // 2-byte PIDs (SUPPORTED_PARAMETERS)
    DeviceInfo,  // DEVICE_INFO's 19 bytes
    Personality,  // GET: current (1), count (1); SET: a personality, 1..255
    PersonalityDescription,  // GET with a personality (1): it (1), its footprint (2), text
    StartAddress,  // 2 bytes, 1..512
    OnOff,  // 1 byte: 0 off, 1 on
};
// The parameters this project knows: each PID above with its standard name,
// the command classes it takes (the discovery PIDs take neither: they are no
// parameters to get or set) and the kind of its value.
struct PidInfo {
    uint16_t pid;
    const char* name;
    bool get;
    bool set;
    ValueKind kind;
};
// The table, in increasing PID order: *count entries.
const PidInfo* PidTable(size_t* count);
// The entry of a PID, nullptr for one outside the table.
const PidInfo* FindPid(uint16_t pid);
// The standard's name of a PID of the table ("DMX_START_ADDRESS"), nullptr
// for others; and back, in any case.
const char* PidName(uint16_t pid);
std::optional<uint16_t> PidByName(const char* name);

// The standard's name of a product category (DEVICE_INFO), without its
// PRODUCT_CATEGORY_ prefix ("FIXTURE_FIXED"); nullptr for a number outside
// the standard's list.
const char* ProductCategoryName(uint16_t category);

}  // namespace rdm
}  // namespace enttec

#endif
