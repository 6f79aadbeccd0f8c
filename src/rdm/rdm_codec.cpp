/*
 * Packs and unpacks RDM (ANSI E1.20) messages and the values inside them, and looks up names for
 * parameters, categories and faults. A request is built with EncodeFrame; its reply goes through
 * DecodeResponse, which parses the frame and then matches it against that request. Discovery
 * answers take a separate path, since they carry a specially coded UID and no frame header. The
 * only state is constant tables, and parsed parameter data points into the caller's bytes.
 */
#include <enttec/rdm/rdm_codec.h>

#include <cstring>

#include "byte_order.h"
#include "hex_digit.h"

namespace enttec {
namespace rdm {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// The class may be any byte cast from the wire, so a value that is no enumerator must come out
// false here.
bool IsResponseClass(CommandClass c)
{
    return c == CommandClass::DiscoveryResponse || c == CommandClass::GetResponse ||
           c == CommandClass::SetResponse;
}

// The two flags follow what E1.20 allows as GET and as SET: DEVICE_LABEL has both, DISC_MUTE
// neither. Names must be in upper case, because PidByName folds only the caller's text.
const PidInfo kPids[] = {
    {kPidDiscUniqueBranch, "DISC_UNIQUE_BRANCH", false, false, ValueKind::None},
    {kPidDiscMute, "DISC_MUTE", false, false, ValueKind::None},
    {kPidDiscUnMute, "DISC_UN_MUTE", false, false, ValueKind::None},
    {kPidQueuedMessage, "QUEUED_MESSAGE", true, false, ValueKind::None},
    {kPidSupportedParameters, "SUPPORTED_PARAMETERS", true, false, ValueKind::PidList},
    {kPidDeviceInfo, "DEVICE_INFO", true, false, ValueKind::DeviceInfo},
    {kPidDeviceModelDescription, "DEVICE_MODEL_DESCRIPTION", true, false, ValueKind::Text},
    {kPidManufacturerLabel, "MANUFACTURER_LABEL", true, false, ValueKind::Text},
    {kPidDeviceLabel, "DEVICE_LABEL", true, true, ValueKind::Text},
    {kPidSoftwareVersionLabel, "SOFTWARE_VERSION_LABEL", true, false, ValueKind::Text},
    {kPidDmxPersonality, "DMX_PERSONALITY", true, true, ValueKind::Personality},
    {kPidDmxPersonalityDescription, "DMX_PERSONALITY_DESCRIPTION", true, false,
     ValueKind::PersonalityDescription},
    {kPidDmxStartAddress, "DMX_START_ADDRESS", true, true, ValueKind::StartAddress},
    {kPidIdentifyDevice, "IDENTIFY_DEVICE", true, true, ValueKind::OnOff},
};

// ANSI E1.20's product categories (DEVICE_INFO), without their prefix.
struct Category {
    // The high byte is the broad category and the low byte the detail, with 0xFF for the rest of
    // that group: 0x01FF is another kind of fixture.
    uint16_t number;
    const char* name;
};
const Category kCategories[] = {
    {0x0000, "NOT_DECLARED"},
    {0x0100, "FIXTURE"},
    {0x0101, "FIXTURE_FIXED"},
    {0x0102, "FIXTURE_MOVING_YOKE"},
    {0x0103, "FIXTURE_MOVING_MIRROR"},
    {0x01FF, "FIXTURE_OTHER"},
    {0x0200, "FIXTURE_ACCESSORY"},
    {0x0201, "FIXTURE_ACCESSORY_COLOR"},
    {0x0202, "FIXTURE_ACCESSORY_YOKE"},
    {0x0203, "FIXTURE_ACCESSORY_MIRROR"},
    {0x0204, "FIXTURE_ACCESSORY_EFFECT"},
    {0x0205, "FIXTURE_ACCESSORY_BEAM"},
    {0x02FF, "FIXTURE_ACCESSORY_OTHER"},
    {0x0300, "PROJECTOR"},
    {0x0301, "PROJECTOR_FIXED"},
    {0x0302, "PROJECTOR_MOVING_YOKE"},
    {0x0303, "PROJECTOR_MOVING_MIRROR"},
    {0x03FF, "PROJECTOR_OTHER"},
    {0x0400, "ATMOSPHERIC"},
    {0x0401, "ATMOSPHERIC_EFFECT"},
    {0x0402, "ATMOSPHERIC_PYRO"},
    {0x04FF, "ATMOSPHERIC_OTHER"},
    {0x0500, "DIMMER"},
    {0x0501, "DIMMER_AC_INCANDESCENT"},
    {0x0502, "DIMMER_AC_FLUORESCENT"},
    {0x0503, "DIMMER_AC_COLDCATHODE"},
    {0x0504, "DIMMER_AC_NONDIM"},
    {0x0505, "DIMMER_AC_ELV"},
    {0x0506, "DIMMER_AC_OTHER"},
    {0x0507, "DIMMER_DC_LEVEL"},
    {0x0508, "DIMMER_DC_PWM"},
    {0x0509, "DIMMER_CS_LED"},
    {0x05FF, "DIMMER_OTHER"},
    {0x0600, "POWER"},
    {0x0601, "POWER_CONTROL"},
    {0x0602, "POWER_SOURCE"},
    {0x06FF, "POWER_OTHER"},
    {0x0700, "SCENIC"},
    {0x0701, "SCENIC_DRIVE"},
    {0x07FF, "SCENIC_OTHER"},
    {0x0800, "DATA"},
    {0x0801, "DATA_DISTRIBUTION"},
    {0x0802, "DATA_CONVERSION"},
    {0x08FF, "DATA_OTHER"},
    {0x0900, "AV"},
    {0x0901, "AV_AUDIO"},
    {0x0902, "AV_VIDEO"},
    {0x09FF, "AV_OTHER"},
    {0x0A00, "MONITOR"},
    {0x0A01, "MONITOR_ACLINEPOWER"},
    {0x0A02, "MONITOR_DCPOWER"},
    {0x0A03, "MONITOR_ENVIRONMENTAL"},
    {0x0AFF, "MONITOR_OTHER"},
    {0x7000, "CONTROL"},
    {0x7001, "CONTROL_CONTROLLER"},
    {0x7002, "CONTROL_BACKUPDEVICE"},
    {0x70FF, "CONTROL_OTHER"},
    {0x7100, "TEST"},
    {0x7101, "TEST_EQUIPMENT"},
    {0x71FF, "TEST_OTHER"},
    {0x7FFF, "OTHER"},
};

}  // namespace

// Fills all 14 bytes: four digits, a colon, eight digits and the terminator. Manufacturer 0x1234
// with device 0xABCD gives "1234:0000ABCD".
void FormatUid(Uid uid, char out[14])
{
    // The shift runs 12, 8, 4, 0, so the highest digit comes first and leading zeros are kept.
    for (int i = 0; i < 4; ++i)
        out[i] = kHexDigits[(uid.manufacturer >> (12 - 4 * i)) & 0xF];
    out[4] = ':';
    for (int i = 0; i < 8; ++i)
        out[5 + i] = kHexDigits[(uid.device >> (28 - 4 * i)) & 0xF];
    out[13] = '\0';
}

// The inverse of FormatUid, and as strict: exactly 13 characters with the colon at index 4, so
// blanks or dropped leading zeros are refused, as is null.
std::optional<Uid> ParseUid(const char* text)
{
    if (!text || std::strlen(text) != 13 || text[4] != ':')
        return std::nullopt;
    // Twelve digits make 48 bits: the manufacturer ends up in bits 32 to 47 and the device in the
    // low 32.
    uint64_t v = 0;
    for (int i = 0; i < 13; ++i) {
        if (i == 4)
            continue;
        const int d = HexDigit(text[i]);
        if (d < 0)
            return std::nullopt;
        v = v << 4 | uint64_t(d);
    }
    return Uid::FromValue(v);
}

// Writes six bytes, most significant first; the caller provides the room.
void WriteUid(Uid uid, uint8_t* out)
{
    PutBe16(out, uid.manufacturer);
    PutBe32(out + 2, uid.device);
}

Uid ReadUid(const uint8_t* in) { return Uid{GetBe16(in), GetBe32(in + 2)}; }

const char* FaultText(Fault f)
{
    switch (f) {
    case Fault::None: return "ok";
    case Fault::Short: return "frame too short";
    case Fault::StartCode: return "wrong start code";
    case Fault::SubStartCode: return "wrong sub-start code";
    case Fault::Length: return "message length does not match the frame";
    case Fault::Checksum: return "bad checksum";
    case Fault::Destination: return "not addressed to this controller";
    case Fault::Source: return "not from the device asked";
    case Fault::Transaction: return "another transaction number";
    case Fault::CommandClass: return "wrong command class";
    case Fault::ResponseType: return "unknown response type";
    case Fault::Pid: return "another parameter";
    case Fault::SubDevice: return "another sub-device";
    case Fault::DataLength: return "wrong parameter data length";
    }
    return "unknown fault";
}

// A plain byte sum modulo 65536. A frame's length field is one byte, so its sum is at most 255 *
// 255 = 65025 and does not wrap.
uint16_t Checksum(const uint8_t* bytes, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += bytes[i];
    return uint16_t(sum);
}

// Returns the bytes to send, checksum included, or 0 with nothing written when the data length, a
// pointer or the capacity does not fit.
size_t EncodeFrame(const Frame& f, uint8_t* out, size_t cap)
{
    if (f.dataLength < 0 || f.dataLength > kMaxData || (f.dataLength > 0 && !f.data) || !out)
        return 0;
    // The length field counts from the start code to the last data byte, without the checksum: two
    // data bytes give 24 + 2 = 26, and 28 bytes are sent.
    const size_t length = size_t(kHeaderSize + f.dataLength);
    if (cap < length + 2)
        return 0;
    out[0] = kStartCode;
    out[1] = kSubStartCode;
    out[2] = uint8_t(length);
    WriteUid(f.destination, out + 3);
    WriteUid(f.source, out + 9);
    out[15] = f.transaction;
    out[16] = f.portOrType;
    out[17] = f.messageCount;
    PutBe16(out + 18, f.subDevice);
    out[20] = uint8_t(f.commandClass);
    PutBe16(out + 21, f.pid);
    out[23] = uint8_t(f.dataLength);
    // The data may overlap its place in the output, hence memmove. It must not lie in the header's
    // bytes, which have been written over by now.
    if (f.dataLength > 0)
        std::memmove(out + kHeaderSize, f.data, size_t(f.dataLength));
    // Must come last, since it sums every byte before it, the data included.
    PutBe16(out + length, Checksum(out, length));
    return length + 2;
}

// Checks the frame by itself, without regard to who sent it or why. On a fault the frame is left
// as constructed, so look at the fault before the fields.
Decoded ParseFrame(const uint8_t* b, size_t n)
{
    Decoded d;
    // The header and checksum alone are the shortest frame; this also makes the data length at
    // byte 23 readable below.
    if (!b || n < size_t(kHeaderSize + 2)) {
        d.fault = Fault::Short;
        return d;
    }
    if (b[0] != kStartCode) {
        d.fault = Fault::StartCode;
        return d;
    }
    if (b[1] != kSubStartCode) {
        d.fault = Fault::SubStartCode;
        return d;
    }
    const size_t length = b[2];
    // The two lengths must agree: with 2 in byte 23 the message length must be 26. This bounds the
    // data before anything uses it.
    if (length < size_t(kHeaderSize) || length != size_t(kHeaderSize) + b[23]) {
        d.fault = Fault::Length;
        return d;
    }
    // A frame cut off before its checksum counts as Short, while extra bytes after the checksum
    // count as Length.
    if (n < length + 2) {
        d.fault = Fault::Short;
        return d;
    }
    if (n > length + 2) {
        d.fault = Fault::Length;
        return d;
    }
    if (Checksum(b, length) != GetBe16(b + length)) {
        d.fault = Fault::Checksum;
        return d;
    }
    Frame& f = d.frame;
    f.destination = ReadUid(b + 3);
    f.source = ReadUid(b + 9);
    f.transaction = b[15];
    f.portOrType = b[16];
    f.messageCount = b[17];
    f.subDevice = GetBe16(b + 18);
    // The cast accepts every byte value; whether it is a response class is judged in
    // DecodeResponse.
    f.commandClass = CommandClass(b[20]);
    f.pid = GetBe16(b + 21);
    f.dataLength = b[23];
    // Null rather than a pointer to the checksum when there is no data.
    f.data = f.dataLength > 0 ? b + kHeaderSize : nullptr;
    return d;
}

// Decides whether a frame answers this request. Only the first mismatch is reported, and the
// parsed frame stays filled in, so the caller can still see what arrived.
Decoded DecodeResponse(const Frame& request, const uint8_t* bytes, size_t n)
{
    Decoded d = ParseFrame(bytes, n);
    if (d.fault != Fault::None)
        return d;
    const Frame& f = d.frame;
    // A queued message comes back as the answer to the request it belongs
    // to, which may have been a SET.
    const bool queued =
        request.pid == kPidQueuedMessage && request.commandClass == CommandClass::Get &&
        (f.commandClass == CommandClass::GetResponse || f.commandClass == CommandClass::SetResponse);
    // A response class is its request's plus one: GET 0x20 is answered by 0x21. The UIDs must be
    // swapped and the transaction number the same. Two requests loosen the match: QUEUED_MESSAGE
    // may be answered with another parameter, and a request to all sub-devices by any one of them.
    // ACK_TIMER and NACK_REASON carry one 16-bit value, so other data lengths are refused.
    if (!IsResponseClass(f.commandClass) ||
        (!queued && uint8_t(f.commandClass) != uint8_t(uint8_t(request.commandClass) + 1)))
        d.fault = Fault::CommandClass;
    else if (f.destination != request.source)
        d.fault = Fault::Destination;
    else if (f.source != request.destination)
        d.fault = Fault::Source;
    else if (f.transaction != request.transaction)
        d.fault = Fault::Transaction;
    else if (f.portOrType > uint8_t(ResponseType::AckOverflow))
        d.fault = Fault::ResponseType;
    else if (f.pid != request.pid && request.pid != kPidQueuedMessage)
        d.fault = Fault::Pid;
    else if (f.subDevice != request.subDevice && request.subDevice != kSubDeviceAll)
        d.fault = Fault::SubDevice;
    else if ((f.Type() == ResponseType::AckTimer || f.Type() == ResponseType::NackReason) &&
             f.dataLength != 2)
        d.fault = Fault::DataLength;
    return d;
}

// Writes the preamble, the 0xAA separator, 12 bytes of UID and 4 of checksum, hence the preamble +
// 17 bytes of room. Returns the size, or 0 with nothing written.
size_t EncodeDiscoveryAnswer(Uid uid, int preamble, uint8_t* out, size_t cap)
{
    if (preamble < 0 || preamble > kMaxPreamble || !out || cap < size_t(preamble + 17))
        return 0;
    uint8_t* p = out;
    for (int i = 0; i < preamble; ++i)
        *p++ = 0xFE;
    *p++ = 0xAA;
    uint8_t raw[6];
    WriteUid(uid, raw);
    uint8_t* encoded = p;
    // Each byte goes out twice, with the odd bits set in the first copy and the even bits in the
    // second: 0x12 becomes 0xBA, 0x57.
    for (uint8_t b : raw) {
        *p++ = b | 0xAA;
        *p++ = b | 0x55;
    }
    // Taken over the 12 encoded bytes, not the six raw ones; the decoder sums the same bytes.
    const uint16_t sum = Checksum(encoded, 12);
    for (uint8_t b : {uint8_t(sum >> 8), uint8_t(sum)}) {
        *p++ = b | 0xAA;
        *p++ = b | 0x55;
    }
    return size_t(p - out);
}

// No bytes at all leave the outcome as constructed. Bytes that do not decode count as a collision,
// because devices answering at once garble each other, and the search then has to narrow its
// range.
DiscoveryDecoded DecodeDiscoveryAnswer(const uint8_t* b, size_t n)
{
    DiscoveryDecoded d;
    if (!b || n == 0)
        return d;
    d.outcome = DiscoveryOutcome::Collision;
    size_t i = 0;
    // A shortened or absent preamble is accepted, since its first bytes can be lost when the line
    // turns around.
    while (i < n && i < size_t(kMaxPreamble) && b[i] == 0xFE)
        ++i;
    // Exactly 16 bytes must follow the separator, so trailing noise also makes it a collision.
    if (i >= n || b[i] != 0xAA || n - i - 1 != 16)
        return d;
    const uint8_t* e = b + i + 1;
    uint8_t decoded[8];
    for (int k = 0; k < 8; ++k) {
        // Each pair carries the bits the other forces to one.
        if ((e[2 * k] & 0xAA) != 0xAA || (e[2 * k + 1] & 0x55) != 0x55)
            return d;
        // The AND clears the forced bits again: 0xBA & 0x57 is 0x12.
        decoded[k] = e[2 * k] & e[2 * k + 1];
    }
    if (Checksum(e, 12) != GetBe16(decoded + 6))
        return d;
    d.outcome = DiscoveryOutcome::Answer;
    d.uid = ReadUid(decoded);
    return d;
}

// The parameter data of DISC_UNIQUE_BRANCH: the lower bound, then the upper, six bytes each. Their
// order is not checked.
void WriteBranchRange(Uid lower, Uid upper, uint8_t out[12])
{
    WriteUid(lower, out);
    WriteUid(upper, out + 6);
}

// Compares the same ten fields that EncodeDeviceInfo and DecodeDeviceInfo carry; a field added to
// one belongs in all three.
bool operator==(const DeviceInfo& a, const DeviceInfo& b)
{
    return a.protocolVersion == b.protocolVersion && a.modelId == b.modelId &&
           a.category == b.category && a.softwareVersion == b.softwareVersion &&
           a.footprint == b.footprint && a.personality == b.personality &&
           a.personalityCount == b.personalityCount && a.startAddress == b.startAddress &&
           a.subDevices == b.subDevices && a.sensors == b.sensors;
}

// The layout is fixed and big-endian, and its last byte is the sensor count at 18, so the caller's
// buffer must hold 19 bytes.
void EncodeDeviceInfo(const DeviceInfo& info, uint8_t out[kDeviceInfoSize])
{
    PutBe16(out, info.protocolVersion);
    PutBe16(out + 2, info.modelId);
    PutBe16(out + 4, info.category);
    PutBe32(out + 6, info.softwareVersion);
    PutBe16(out + 10, info.footprint);
    out[12] = info.personality;
    out[13] = info.personalityCount;
    PutBe16(out + 14, info.startAddress);
    PutBe16(out + 16, info.subDevices);
    out[18] = info.sensors;
}

// Any length but the exact one is refused, as is null; the field values themselves are not
// range-checked.
std::optional<DeviceInfo> DecodeDeviceInfo(const uint8_t* p, int length)
{
    if (!p || length != kDeviceInfoSize)
        return std::nullopt;
    DeviceInfo i;
    i.protocolVersion = GetBe16(p);
    i.modelId = GetBe16(p + 2);
    i.category = GetBe16(p + 4);
    i.softwareVersion = GetBe32(p + 6);
    i.footprint = GetBe16(p + 10);
    i.personality = p[12];
    i.personalityCount = p[13];
    i.startAddress = GetBe16(p + 14);
    i.subDevices = GetBe16(p + 16);
    i.sensors = p[18];
    return i;
}

// The reason code is the index into the table, so the order of the texts is part of their meaning.
// Codes run from 0 to 10; 11 and above give null.
const char* NackReasonText(uint16_t reason)
{
    static const char* const kTexts[] = {
        "unknown PID",
        "format error",
        "hardware fault",
        "proxy reject",
        "write protect",
        "unsupported command class",
        "data out of range",
        "buffer full",
        "packet size unsupported",
        "sub-device out of range",
        "proxy buffer full",
    };
    return reason < sizeof kTexts / sizeof kTexts[0] ? kTexts[reason] : nullptr;
}

// Hands out the table itself, not a copy. The count is written unconditionally, so its pointer
// must not be null.
const PidInfo* PidTable(size_t* count)
{
    *count = sizeof kPids / sizeof kPids[0];
    return kPids;
}

// The entry returned lives in the constant table, so the pointer stays valid; an unlisted
// parameter gives null.
const PidInfo* FindPid(uint16_t pid)
{
    for (const PidInfo& e : kPids)
        if (e.pid == pid)
            return &e;
    return nullptr;
}

const char* PidName(uint16_t pid)
{
    const PidInfo* e = FindPid(pid);
    return e ? e->name : nullptr;
}

// Only exact numbers match: an unlisted detail such as 0x0104 gives null and does not fall back to
// FIXTURE.
const char* ProductCategoryName(uint16_t category)
{
    for (const Category& c : kCategories)
        if (c.number == category)
            return c.name;
    return nullptr;
}

// Ignores the case of ASCII letters in the caller's text, so "device_info" finds DEVICE_INFO.
std::optional<uint16_t> PidByName(const char* name)
{
    if (!name)
        return std::nullopt;
    for (const PidInfo& e : kPids) {
        size_t i = 0;
        while (e.name[i] && name[i] &&
               (name[i] == e.name[i] ||
                (name[i] >= 'a' && name[i] <= 'z' && name[i] - 'a' + 'A' == e.name[i])))
            ++i;
        // Both strings must end together; otherwise "DMX_PERSONALITY" would also match the start
        // of DMX_PERSONALITY_DESCRIPTION.
        if (!e.name[i] && !name[i])
            return e.pid;
    }
    return std::nullopt;
}

}  // namespace rdm
}  // namespace enttec
