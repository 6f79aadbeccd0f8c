// dmxusb rdm get, set, identify and address: one parameter of one
// responder (or, for a SET, of every responder a broadcast UID names).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <strings.h>
#include <unistd.h>

#include "common.h"
#include "rdm_command.h"
#include "rdm_records.h"
#include "rdm_text.h"
#include "stream_open.h"
#include <enttec/rdm/rdm_controller.h>
#include <enttec/rdm/rdm_values.h>

namespace dmxusb {
namespace rdmtool {

using namespace enttec::rdm;

namespace {

// The human line of a value: text, list or number.
std::string ValueText(uint16_t pid, const std::vector<uint8_t>& d)
{
    // Values that do not decode fall back to hex, and so does DEVICE_INFO, whose many fields
    // PrintDeviceInfo prints instead; an answer without data gets words.
    const auto v = DecodeValue(pid, d.data(), int(d.size()));
    if (!v || v->kind == ValueKind::DeviceInfo)
        return d.empty() ? "(no data)" : Hex(d);
    switch (v->kind) {
    case ValueKind::Text: return TextShown(v->text);
    // The separator is added only once out holds something, so no space leads the line. An empty
    // list is a valid answer, since a responder lists only what it has beyond the required PIDs.
    case ValueKind::PidList: {
        std::string out;
        for (uint16_t p : v->pids)
            out += (out.empty() ? "" : " ") + PidLabel(p);
        return out.empty() ? "(none beyond the required)" : out;
    }
    case ValueKind::Personality: return std::to_string(v->current) + " of " + std::to_string(v->count);
    case ValueKind::PersonalityDescription:
        return std::to_string(v->description.personality) + ": " +
               std::to_string(v->description.footprint) + " slots, " +
               TextShown(v->description.description);
    case ValueKind::StartAddress: return std::to_string(v->address);
    case ValueKind::OnOff: return v->on ? "on" : "off";
    default: break;
    }
    return Hex(d);
}

// UID and PID operands: -1 to go on, else the exit status.
int TakeUidPid(const Command& c, const Args& a, size_t need, Uid* uid, uint16_t* pid)
{
    // The operand count is also the index of the first one missing: with only DEVICE given, index
    // 1 names UID. The cap at 2 keeps the index inside the table.
    if (a.operands.size() < need) {
        static const char* const kOperandNames[] = {"DEVICE", "UID", "PID"};
        return UsageError(c, std::string("no ") +
                                 kOperandNames[a.operands.size() < 3 ? a.operands.size() : 2] +
                                 " given");
    }
    const auto u = ParseUid(a.operands[1].c_str());
    if (!u)
        return UsageError(c, "'" + Shown(a.operands[1]) +
                                 "' is no UID: write MMMM:DDDDDDDD in hexadecimal");
    *uid = *u;
    // SetShortcut passes no pid because it knows the PID itself; its third operand is the value,
    // so it must not be parsed here.
    if (!pid)
        return -1;
    const std::string& p = a.operands[2];
    // Names are tried first; only a text that is no known name is read as a number.
    if (const auto named = PidByName(p.c_str())) {
        *pid = *named;
        return -1;
    }
    // Base 0 takes 0x00F0 and 240 alike, but a leading 0 means octal, so 010 is 8. The empty text
    // needs its own test, as strtol then leaves end on the terminator just as after a full number.
    // An overflowing number comes back as the largest or smallest long and fails the range test.
    long v = 0;
    char* end = nullptr;
    v = std::strtol(p.c_str(), &end, 0);
    if (p.empty() || *end != '\0' || v < 0 || v > 0xFFFF)
        return UsageError(c, "'" + Shown(p) +
                                 "' is no PID: give a number (0x00F0) or a name (DMX_START_ADDRESS)");
    *pid = uint16_t(v);
    return -1;
}

// Who a broadcast UID names, for people.
std::string BroadcastTarget(Uid uid)
{
    // Expects a UID already known to be a broadcast: only the manufacturer half is compared, the
    // device half is not looked at.
    if (uid.manufacturer == kBroadcast.manufacturer)
        return "all responders";
    char buf[64];
    std::snprintf(buf, sizeof buf, "all responders of manufacturer %04X", unsigned(uid.manufacturer));
    return buf;
}

// The personalities' descriptions, while the responder gives them.
std::vector<PersonalityDescription> PersonalityNames(RdmController& rdm, Uid uid, const DeviceInfo& info)
{
    std::vector<PersonalityDescription> names;
    // Personalities count from 1. The counter is an int because a uint8_t would wrap at 255 and
    // never pass a count of 255.
    for (int n = 1; n <= info.personalityCount; ++n) {
        const Typed<PersonalityDescription> d = rdm.GetPersonalityDescription(uid, uint8_t(n));
        // The first failure ends the asking and keeps the names read so far; descriptions are an
        // extra and do not fail the GET.
        if (!d.Ok())
            break;
        names.push_back(d.value);
    }
    return names;
}

// DEVICE_INFO for people, a field a line.
void PrintDeviceInfo(const DeviceInfo& i, const std::vector<PersonalityDescription>& names)
{
    const char* category = ProductCategoryName(i.category);
    // The version's high byte is the major number, so 0x0100 prints as 1.0. A category without a
    // name leaves all three of its %s empty. With a footprint of 0 the start address has no
    // meaning and prints as none. The to_string temporary lives until printf returns, so its c_str
    // is valid there.
    std::printf(
        "protocol version: %u.%u\nmodel id: 0x%04X\ncategory: 0x%04X%s%s%s\nsoftware version: %u\n"
        "footprint: %u\npersonality: %u of %u\nstart address: %s\nsub-devices: %u\nsensors: %u\n",
        unsigned(i.protocolVersion >> 8), unsigned(i.protocolVersion & 0xFF), unsigned(i.modelId),
        unsigned(i.category), category ? " (" : "", category ? category : "", category ? ")" : "",
        unsigned(i.softwareVersion), unsigned(i.footprint), unsigned(i.personality),
        unsigned(i.personalityCount), i.footprint == 0 ? "none" : std::to_string(i.startAddress).c_str(),
        unsigned(i.subDevices), unsigned(i.sensors));
    for (const PersonalityDescription& d : names)
        std::printf("personality %u: %u slots, %s\n", unsigned(d.personality), unsigned(d.footprint),
                    TextShown(d.description).c_str());
}

// `value`: for get the value read; for set (`sent` given) the value now set.
// A DEVICE_INFO read also has its fields, with `names`.
int PrintAnswer(const Args& a, Uid uid, uint16_t pid, const Result& r,
                const std::vector<uint8_t>* sent = nullptr,
                const std::vector<PersonalityDescription>& names = {})
{
    // Only a read is decoded as DEVICE_INFO. The struct stays in this scope because the JSON
    // answer below merely points to it.
    DeviceInfo info;
    bool isInfo = false;
    if (!sent && pid == kPidDeviceInfo)
        if (const auto d = DecodeDeviceInfo(r.data.data(), int(r.data.size()))) {
            info = *d;
            isInfo = true;
        }
    if (!a.json) {
        if (isInfo)
            PrintDeviceInfo(info, names);
        else
            std::printf("%s\n", ValueText(pid, r.data).c_str());
        return EXIT_DONE;
    }
    RdmAnswer answer;
    answer.uid = uid;
    answer.pid = pid;
    answer.data = r.data;
    // After a SET the value is what was sent, while data stays what the responder returned.
    answer.valueData = sent ? *sent : r.data;
    answer.deviceInfo = isInfo ? &info : nullptr;
    answer.personalities = names;
    answer.broadcast = r.broadcast;
    const Json doc = RdmAnswerJson(answer);
    PrintJson(doc);
    return EXIT_DONE;
}

// What is wrong with the data of an answer that does not fit its PID.
std::string MalformedText(const std::vector<uint8_t>& data)
{
    if (data.empty())
        return "no data where its value needs some";
    return std::to_string(data.size()) + " bytes (" + Hex(data) + "), not what its value needs";
}

// A footprint that runs past slot 512 from the start address just set leaves
// the responder's last slots without levels: a warning on standard error.
void WarnPastTheUniverse(RdmController& rdm, Uid uid, uint16_t start)
{
    // The footprint is asked for after the SET. If that fails there is no warning and no error,
    // because the SET itself has succeeded.
    const Typed<DeviceInfo> info = rdm.GetDeviceInfo(uid);
    if (!info.Ok() || info.value.footprint == 0)
        return;
    // Both ends count: start 510 with 6 slots ends at 515, so the last 3 slots, 513 to 515, get no
    // levels.
    const int last = int(start) + int(info.value.footprint) - 1;
    if (last <= 512)
        return;
    Error("warning: " + UidText(uid) + " takes " + std::to_string(info.value.footprint) +
          " slots from " + std::to_string(start) + ": its last " + std::to_string(last - 512) +
          " (513 to " + std::to_string(last) + ") are past slot 512 and get no levels");
}

}  // namespace

// All usage checks come before the interface is opened, so a bad command line fails the same way
// whether or not a device is there. A status of 0 or more from a helper is the exit status; a
// negative one means go on.
int Get(const Command& c, const Args& a)
{
    Uid uid;
    uint16_t pid = 0;
    int status = TakeUidPid(c, a, 3, &uid, &pid);
    if (status >= 0)
        return status;
    if (a.operands.size() > 3)
        return UsageError(c, "unexpected argument '" + Shown(a.operands[3]) + "'");
    const std::string refused = CommandProblem(CommandClass::Get, pid);
    if (!refused.empty())
        return UsageError(c, refused);
    if (IsBroadcast(uid))
        return UsageError(c, UidText(uid) +
                                 " is a broadcast UID: responders never answer one, so a GET to it "
                                 "can have no answer (set, identify and address may go to all)");
    DmxStream stream;
    status = Open(c, a, stream);
    if (status >= 0)
        return status;
    RdmController rdm(stream, SettingsOf(a));
    // A GET of QUEUED_MESSAGE must carry a status type as its one data byte. It is passed by
    // pointer, hence a variable of its own.
    static const uint8_t kAskStatusError = kStatusError;
    const Result r =
        pid == kPidQueuedMessage ? rdm.Get(uid, pid, &kAskStatusError, 1) : rdm.Get(uid, pid);
    if (!r.Ok())
        return RequestFailed(a, stream, uid, pid, r);
    // A responder that answers with data of the wrong shape is told apart by the word malformed
    // but shares the exit status for no response.
    if (!AnswerFits(pid, r.data.data(), int(r.data.size())))
        return Fail(UidText(uid) + " " + PidLabel(pid) + ": malformed answer: " + MalformedText(r.data),
                    "malformed", EXIT_NO_RESPONSE);
    std::vector<PersonalityDescription> names;
    if (pid == kPidDeviceInfo)
        if (const auto info = DecodeDeviceInfo(r.data.data(), int(r.data.size())))
            names = PersonalityNames(rdm, uid, *info);
    // Checked after the description requests too, since they use the same stream: when the
    // interface is lost, nothing is printed as a result.
    if (Lost(stream))
        return FailLost(a.operands[0]);
    return PrintAnswer(a, uid, pid, r, nullptr, names);
}

// Works in the order of Get, but accepts a broadcast UID and encodes the values before opening the
// interface, so a bad value never reaches the line.
int Set(const Command& c, const Args& a)
{
    Uid uid;
    uint16_t pid = 0;
    int status = TakeUidPid(c, a, 3, &uid, &pid);
    if (status >= 0)
        return status;
    const std::string refused = CommandProblem(CommandClass::Set, pid);
    if (!refused.empty())
        return UsageError(c, refused);
    // TakeUidPid has made sure of three operands, so begin() + 3 is at most the end and the list
    // may be empty.
    std::vector<std::string> values(a.operands.begin() + 3, a.operands.end());
    // A text may be empty, and a PID outside the table set without data.
    const PidInfo* known = FindPid(pid);
    if (values.empty() && known && !(known->set && known->kind == ValueKind::Text))
        return UsageError(c, "no VALUE given for " + PidLabel(pid));
    std::vector<uint8_t> data;
    const std::string problem = EncodeSetData(pid, values, &data);
    if (!problem.empty())
        return UsageError(c, Shown(problem, problem.size()));
    DmxStream stream;
    status = Open(c, a, stream);
    if (status >= 0)
        return status;
    RdmController rdm(stream, SettingsOf(a));
    const Result r = rdm.Set(uid, pid, data.data(), int(data.size()));
    if (!r.Ok())
        return RequestFailed(a, stream, uid, pid, r);
    // The address is sent high byte first: 0x01 0xFE is 510. After a broadcast there is no single
    // responder whose footprint could be asked for.
    if (pid == kPidDmxStartAddress && !r.broadcast)
        WarnPastTheUniverse(rdm, uid, uint16_t(data[0] << 8 | data[1]));
    if (a.json)
        return PrintAnswer(a, uid, pid, r, &data);
    if (r.broadcast)
        std::printf("%s: %s sent to %s; no answer is expected (responders do not answer a broadcast)\n",
                    UidText(uid).c_str(), PidLabel(pid).c_str(), BroadcastTarget(uid).c_str());
    else
        std::printf("%s: %s set\n", UidText(uid).c_str(), PidLabel(pid).c_str());
    return EXIT_DONE;
}

// Turns DEVICE UID VALUE into the operands of a plain set, DEVICE UID PID VALUE, and hands them to
// Set, so checks, encoding and output are the same. `what` names the value in the message when it
// is missing.
int SetShortcut(const Command& c, const Args& a, uint16_t pid, const char* what)
{
    Uid uid;
    int status = TakeUidPid(c, a, 2, &uid, nullptr);
    if (status >= 0)
        return status;
    // Fewer than three can only mean two here, as TakeUidPid has refused anything shorter.
    if (a.operands.size() != 3)
        return UsageError(c, a.operands.size() < 3
                                 ? std::string("no ") + what + " given"
                                 : "unexpected argument '" + Shown(a.operands[3]) + "'");
    Args set = a;
    // The PID travels as its name, which TakeUidPid looks up again, so pid must be one that has a
    // name.
    set.operands = {a.operands[0], a.operands[1], PidName(pid), a.operands[2]};
    return Set(c, set);
}

}  // namespace rdmtool
}  // namespace dmxusb
