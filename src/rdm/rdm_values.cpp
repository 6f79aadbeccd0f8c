/*
 * Translates RDM parameter data between wire bytes and typed values, guided by the per-PID record
 * that FindPid returns. Incoming data goes through DecodeValue, which picks a layout by the
 * record's kind and yields nothing when the length does not suit it; AnswerFits reduces that to
 * yes or no. Outgoing data starts as words of text: CommandProblem tells whether the PID allows
 * the command, and EncodeSetData turns the words into bytes. Both report trouble as a message,
 * with an empty string meaning success. No state is kept between calls.
 */
#include <enttec/rdm/rdm_values.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "byte_order.h"

namespace enttec {
namespace rdm {

namespace {

// A whole number in [lo, hi]: decimal, or 0x hexadecimal where `hex`.
bool Number(const std::string& text, long lo, long hi, bool hex, long* out)
{
    // strtol itself would accept a sign or a leading space, so these are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would look
    // like a new one.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, hex ? 0 : 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

std::string Named(uint16_t pid)
{
    const char* name = PidName(pid);
    return name ? name : "this PID";
}

}  // namespace

// Layout: personality number, big-endian footprint, then text. Bytes 01 00 04 52 47 42 give
// personality 1, footprint 4 and "RGB"; exactly 3 bytes give an empty description.
std::optional<PersonalityDescription> DecodePersonalityDescription(const uint8_t* data, int length)
{
    if (!data || length < 3 || length > 3 + kMaxLabel)
        return std::nullopt;
    PersonalityDescription d;
    d.personality = data[0];
    d.footprint = GetBe16(data + 1);
    d.description.assign(reinterpret_cast<const char*>(data + 3), size_t(length - 3));
    // The text ends at its first NUL, if it has one; whatever follows is dropped.
    d.description.erase(std::find(d.description.begin(), d.description.end(), '\0'),
                        d.description.end());
    return d;
}

// Only the field belonging to v.kind is filled in, so callers must look at kind before reading the
// value.
std::optional<PidValue> DecodeValue(uint16_t pid, const uint8_t* data, int length)
{
    const PidInfo* info = FindPid(pid);
    if (!info || length < 0 || (length > 0 && !data))
        return std::nullopt;
    PidValue v;
    v.kind = info->kind;
    switch (info->kind) {
    case ValueKind::None: return std::nullopt;
    case ValueKind::Text:
        if (length > kMaxLabel)
            return std::nullopt;
        v.text.assign(reinterpret_cast<const char*>(data), size_t(length));
        v.text.erase(std::find(v.text.begin(), v.text.end(), '\0'), v.text.end());
        return v;
    case ValueKind::PidList:
        if (length % 2 != 0)
            return std::nullopt;
        for (int i = 0; i + 1 < length; i += 2)
            v.pids.push_back(GetBe16(data + i));
        return v;
    case ValueKind::DeviceInfo: {
        const auto d = DecodeDeviceInfo(data, length);
        if (!d)
            return std::nullopt;
        v.info = *d;
        return v;
    }
    case ValueKind::Personality:
        if (length != 2)
            return std::nullopt;
        v.current = data[0];
        v.count = data[1];
        return v;
    case ValueKind::PersonalityDescription: {
        const auto d = DecodePersonalityDescription(data, length);
        if (!d)
            return std::nullopt;
        v.description = *d;
        return v;
    }
    case ValueKind::StartAddress:
        if (length != 2)
            return std::nullopt;
        v.address = GetBe16(data);
        return v;
    case ValueKind::OnOff:
        if (length != 1)
            return std::nullopt;
        v.on = data[0] != 0;
        return v;
    }
    return std::nullopt;
}

// A PID with no record or no known layout passes, since there is nothing to hold its answer
// against.
bool AnswerFits(uint16_t pid, const uint8_t* data, int length)
{
    const PidInfo* info = FindPid(pid);
    if (!info || info->kind == ValueKind::None)
        return true;
    return DecodeValue(pid, data, length).has_value();
}

std::string CommandProblem(CommandClass cc, uint16_t pid)
{
    const PidInfo* info = FindPid(pid);
    if (!info)
        return "";
    const bool get = cc == CommandClass::Get;
    if (get ? info->get : info->set)
        return "";
    if (!info->get && !info->set)
        return Named(pid) + " is no parameter to get or set (it belongs to discovery)";
    return Named(pid) + (get ? " can only be set, not read (get)" : " can only be read (get), not set");
}

// On every failure `out` is left empty, so a partial encoding never reaches the caller.
std::string EncodeSetData(uint16_t pid, const std::vector<std::string>& words, std::vector<uint8_t>* out)
{
    out->clear();
    const PidInfo* info = FindPid(pid);
    // Unknown PIDs, those that cannot be set and kinds without a case below fall through to raw
    // bytes, one per word: "0x10" "255" becomes 10 FF.
    const ValueKind kind = info && info->set ? info->kind : ValueKind::None;
    long v = 0;
    switch (kind) {
    case ValueKind::StartAddress:
        if (words.size() != 1 || !Number(words[0], 1, 512, false, &v))
            return Named(pid) + " takes one start address, 1 to 512";
        out->resize(2);
        // High byte first: address 300 is sent as 01 2C.
        PutBe16(out->data(), uint16_t(v));
        return "";
    case ValueKind::Personality:
        if (words.size() != 1 || !Number(words[0], 1, 255, false, &v))
            return Named(pid) + " takes one personality number, 1 to 255";
        *out = {uint8_t(v)};
        return "";
    case ValueKind::OnOff:
        if (words.size() != 1 ||
            (strcasecmp(words[0].c_str(), "on") != 0 && strcasecmp(words[0].c_str(), "off") != 0))
            return Named(pid) + " takes on or off";
        *out = {uint8_t(strcasecmp(words[0].c_str(), "on") == 0 ? 1 : 0)};
        return "";
    case ValueKind::Text: {
        std::string text;
        // Words are rejoined with single spaces; no words at all make an empty text, which is
        // accepted.
        for (const std::string& w : words)
            text += (text.empty() ? "" : " ") + w;
        if (text.size() > size_t(kMaxLabel))
            return Named(pid) + " is at most " + std::to_string(kMaxLabel) + " bytes";
        out->assign(text.begin(), text.end());
        return "";
    }
    default: break;
    }
    for (const std::string& w : words) {
        if (!Number(w, 0, 255, true, &v)) {
            out->clear();
            return "'" + w + "' is no byte (0 to 255, decimal or 0x hexadecimal)";
        }
        out->push_back(uint8_t(v));
    }
    if (out->size() > size_t(kMaxData)) {
        out->clear();
        return "at most " + std::to_string(kMaxData) + " bytes of parameter data";
    }
    return "";
}

}  // namespace rdm
}  // namespace enttec
