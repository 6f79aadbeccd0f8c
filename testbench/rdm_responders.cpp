/*
 * Plays RDM responders on the emulated widget's line. The emulator calls Handle through the
 * handler set by Attach, and the steps it returns carry the answer as a label 5 message. Handle
 * sends discovery branches to Branch, which overlays the answers of several responders, and other
 * requests to Respond, which wraps each responder's behaviour around the parameter values and
 * changes made in Answer. One mutex guards the responders, counts and requests heard; Handle holds
 * it while the methods below it run. The rest makes responder lists from a seed, a UID range, JSON
 * text or command line options.
 */
#include "rdm_responders.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "enttecdmxusb.h"
#include "monotonic_clock.h"
#include "rdm_wire.h"

namespace bench {

// The responders' bytes are rdm_wire's, never the library's codec: only its
// Uid and DeviceInfo types carry values across.
using enttec::rdm::DeviceInfo;
using enttec::rdm::Uid;
namespace w = wire;

namespace {

// Eleven bits of 4 us each at 250 kbit/s.
const int SLOT_US = 44;
const int BREAK_MAB_US = 176 + 12;
const int TURNAROUND_US = 200;

using monotonic::NowNs;

// The manufacturer sits above the 32 device bits, so comparing the numbers orders UIDs as Branch
// needs: 7FF0:00000001 becomes 0x7FF000000001.
uint64_t Value(Uid u)
{
    return uint64_t(u.manufacturer) << 32 | u.device;
}

Uid UidOf(uint64_t v)
{
    return Uid{uint16_t(v >> 32), uint32_t(v)};
}

std::vector<uint8_t> Be16(uint16_t v)
{
    std::vector<uint8_t> out;
    w::Put16(&out, v);
    return out;
}

// Cuts at kMaxText bytes, not characters.
std::vector<uint8_t> Text(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.begin() + std::min<size_t>(s.size(), w::kMaxText));
}

// The bytes of the answer start at index 1, behind the status byte.
Step Label5(const std::vector<uint8_t>& bytes, int delayUs)
{
    std::vector<uint8_t> payload(bytes.size() + 1, 0);   // status 0: no error seen
    std::copy(bytes.begin(), bytes.end(), payload.begin() + 1);
    return Step::Message(PKT_DMXIN, payload, delayUs);
}

// "MMMM:DDDDDDDD" in hexadecimal, either case.
bool ReadUidText(const std::string& text, Uid* out)
{
    // Four digits, the colon and eight digits make 13; checking the length first keeps text[4] in
    // range.
    if (text.size() != 13 || text[4] != ':')
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 4)
            continue;
        const char c = text[i];
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0)
            return false;
        // Twelve digits of 4 bits fill the 48 bits of a UID exactly.
        v = v << 4 | uint64_t(d);
    }
    *out = UidOf(v);
    return true;
}

}  // namespace

// ParseRdmResponders compares the "behaviour" key with these names, so changing one changes the
// JSON it accepts.
const char* RdmBehaviourName(RdmBehaviour b)
{
    switch (b) {
    case RdmBehaviour::Normal: return "normal";
    case RdmBehaviour::Late: return "late";
    case RdmBehaviour::Overflow: return "overflow";
    case RdmBehaviour::Nack: return "nack";
    case RdmBehaviour::Silent: return "silent";
    }
    return "?";
}

// Personalities count from 1. One without a footprint entry gives 0 slots instead of a read past
// the vector.
uint16_t RdmResponder::Footprint() const
{
    return personality >= 1 && personality <= footprints.size() ? footprints[personality - 1] : 0;
}

// Holds the same values as DeviceInfoData, field by field; a change to one has to be made in the
// other.
DeviceInfo RdmResponder::Info() const
{
    DeviceInfo i;
    i.protocolVersion = 0x0100;
    i.modelId = modelId;
    i.category = category;
    i.softwareVersion = softwareVersion;
    i.personality = personality;
    i.personalityCount = uint8_t(footprints.size());
    i.footprint = Footprint();
    // A device that takes no slots has no start address and shows 0xFFFF instead, here as in both
    // GET answers.
    i.startAddress = i.footprint == 0 ? 0xFFFF : startAddress;
    i.subDevices = subDevices;
    i.sensors = sensors;
    return i;
}

std::vector<uint8_t> RdmResponder::DeviceInfoData() const
{
    // Protocol 1.0, model, category, software version, footprint,
    // personality and count, start address, sub-devices, sensors: 19 bytes.
    std::vector<uint8_t> d;
    w::Put16(&d, 0x0100);
    w::Put16(&d, modelId);
    w::Put16(&d, category);
    w::Put32(&d, softwareVersion);
    w::Put16(&d, Footprint());
    d.push_back(personality);
    d.push_back(uint8_t(footprints.size()));
    w::Put16(&d, Footprint() == 0 ? 0xFFFF : startAddress);
    w::Put16(&d, subDevices);
    d.push_back(sensors);
    return d;
}

// Break and mark, request, turnaround and answer in a row: 26 bytes each way give 188 + 1144 + 200
// + 1144 = 2676 us.
int RdmLineTimeUs(size_t requestBytes, size_t answerBytes)
{
    return BREAK_MAB_US + int(requestBytes) * SLOT_US + TURNAROUND_US + int(answerBytes) * SLOT_US;
}

// The handler keeps a pointer to this line, which therefore has to live as long as the emulator
// may call it.
void RdmLine::Attach(WidgetEmulator& emu)
{
    emu.SetRdmHandler([this](int label, const std::vector<uint8_t>& payload) {
        return Handle(label, payload);
    });
}

// Does not compare UIDs. With two alike, the lookups by UID below find the one added first.
void RdmLine::Add(const RdmResponder& r)
{
    std::lock_guard<std::mutex> lock(mu_);
    State s;
    s.r = r;
    responders_.push_back(std::move(s));
}

// Drops the responders with their mute flags and queues; counts and requests heard stay.
void RdmLine::Clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    responders_.clear();
}

// Changes only the flag, so a responder taken away and brought back still has its mute state,
// queue and settings. False when no responder has the UID.
bool RdmLine::SetPresent(Uid uid, bool present)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (State& s : responders_)
        if (s.r.uid == uid) {
            s.r.present = present;
            return true;
        }
    return false;
}

// Sets the flag directly, with no request on the line and no count.
bool RdmLine::SetMuted(Uid uid, bool muted)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (State& s : responders_)
        if (s.r.uid == uid) {
            s.muted = muted;
            return true;
        }
    return false;
}

// Hands out a copy, including what SET requests have changed so far; *out is untouched when the
// UID is unknown.
bool RdmLine::Get(Uid uid, RdmResponder* out) const
{
    std::lock_guard<std::mutex> lock(mu_);
    for (const State& s : responders_)
        if (s.r.uid == uid) {
            *out = s.r;
            return true;
        }
    return false;
}

// False for an unknown UID as well as for an unmuted responder.
bool RdmLine::Muted(Uid uid) const
{
    std::lock_guard<std::mutex> lock(mu_);
    for (const State& s : responders_)
        if (s.r.uid == uid)
            return s.muted;
    return false;
}

// In the order added, with those not present included.
std::vector<Uid> RdmLine::Uids() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Uid> out;
    for (const State& s : responders_)
        out.push_back(s.r.uid);
    return out;
}

RdmLineCounts RdmLine::Counts() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
}

// Leaves the list given by Requests() as it is.
void RdmLine::ResetCounts()
{
    std::lock_guard<std::mutex> lock(mu_);
    counts_ = RdmLineCounts();
}

std::vector<RdmLine::Heard> RdmLine::Requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return heard_;
}

std::vector<Step> RdmLine::Handle(int label, const std::vector<uint8_t>& payload)
{
    // Held to the end, for Branch, Respond and Answer too. They must not call the public methods
    // that lock, as std::mutex cannot be taken twice by one thread.
    std::lock_guard<std::mutex> lock(mu_);
    w::Request req;
    if (!w::ReadRequest(payload, &req)) {
        ++counts_.badFrames;
        return {};
    }
    const bool branch = req.commandClass == w::kDiscovery && req.pid == w::kDiscUniqueBranch;
    if (branch) {
        ++counts_.branches;
        // Only label 11 makes the widget listen for an undelimited answer.
        return label == PKT_RDM_DISCOVERY ? Branch(req, payload.size()) : std::vector<Step>();
    }
    if (req.commandClass == w::kDiscovery && req.pid == w::kDiscMute)
        ++counts_.mutes;
    else if (req.commandClass == w::kDiscovery && req.pid == w::kDiscUnMute)
        ++counts_.unmutes;
    else
        ++counts_.requests;
    // Kept ahead of the label check and the search for a responder, so requests that nobody
    // answers are listed too.
    if (req.commandClass != w::kDiscovery)
        heard_.push_back({NowNs(), payload});
    // Under another label the request has been counted, but no responder sees it and nothing is
    // applied.
    if (label != PKT_DMX_RDM)
        return {};
    std::vector<uint8_t> answer;
    for (State& s : responders_) {
        if (!s.r.present || s.r.behaviour == RdmBehaviour::Silent ||
            !w::Addresses(req.destination, Value(s.r.uid)))
            continue;
        // Has to run before the broadcast test: this call is what applies a broadcast mute or SET
        // to each responder.
        std::vector<uint8_t> r = Respond(s, req);
        // Nobody answers a broadcast (it is applied all the same).
        if (!w::IsBroadcast(req.destination))
            answer = std::move(r);
    }
    // Empty after a broadcast, when nobody present was addressed, or when Respond had no answer
    // for the command class or PID.
    if (answer.empty())
        return {};
    return {Label5(answer, RdmLineTimeUs(payload.size(), answer.size()))};
}

std::vector<Step> RdmLine::Branch(const w::Request& req, size_t requestSize)
{
    // The data are the lower and the upper UID of the range, 6 bytes each.
    if (req.data.size() != 12)
        return {};
    const uint64_t lower = w::Get48(&req.data[0]);
    const uint64_t upper = w::Get48(&req.data[6]);
    std::vector<std::vector<uint8_t>> answers;
    for (const State& s : responders_) {
        const uint64_t v = Value(s.r.uid);
        // Both ends belong to the range. Muted responders keep quiet, which lets a search find the
        // remaining ones.
        if (!s.r.present || s.muted || s.r.behaviour == RdmBehaviour::Silent || v < lower || v > upper)
            continue;
        // Clamped because Add takes a responder with any preamble; only the JSON reader checks the
        // range.
        answers.push_back(w::DiscoveryAnswer(v, std::clamp(s.r.preamble, 0, w::kMaxPreamble)));
    }
    if (answers.empty())
        return {};
    // Overlays the answers position by position, so their order does not matter. A longer answer
    // goes on alone past the end of the shorter ones.
    std::vector<uint8_t> line = answers[0];
    for (size_t k = 1; k < answers.size(); ++k) {
        const std::vector<uint8_t>& a = answers[k];
        for (size_t i = 0; i < a.size(); ++i) {
            if (i >= line.size())
                line.push_back(a[i]);
            else
                line[i] = i % 2 == 0 ? uint8_t(line[i] & a[i]) : uint8_t(line[i] | a[i]);
        }
    }
    if (answers.size() > 1) {
        ++counts_.collisions;
        // A collision can still read as one clean answer: two equal answers, for example, merge
        // into themselves bit for bit.
        if (w::IsCleanDiscoveryAnswer(line))
            line.back() ^= 0x01;
    }
    return {Label5(line, RdmLineTimeUs(requestSize, line.size()))};
}

// The message count is the queue length at the time of the call, held to 255 to fit its byte, so
// callers push or pop before they reply. Class and PID are passed apart from the request because a
// collected message carries those of an earlier one.
std::vector<uint8_t> RdmLine::Reply(const State& s, const w::Request& req, uint8_t type,
                                    const std::vector<uint8_t>& data, uint8_t cc, uint16_t pid) const
{
    return w::Response(req, Value(s.r.uid), type, uint8_t(std::min<size_t>(s.queue.size(), 255)), cc, pid,
                       data);
}

// An empty result means no answer. The order of the checks matters: discovery comes before the
// behaviours, so a responder that refuses or delays everything else can still be found and muted.
std::vector<uint8_t> RdmLine::Respond(State& s, const w::Request& req)
{
    const uint8_t cc = w::ResponseClass(req.commandClass);
    if (req.commandClass == w::kDiscovery) {
        if (req.pid == w::kDiscMute || req.pid == w::kDiscUnMute) {
            s.muted = req.pid == w::kDiscMute;
            return Reply(s, req, w::kAck, {0x00, 0x00}, cc, req.pid);
        }
        return {};
    }
    if (req.commandClass != w::kGet && req.commandClass != w::kSet)
        return {};

    // Comes before Answer, so a refused SET changes nothing.
    if (s.r.behaviour == RdmBehaviour::Nack)
        return Reply(s, req, w::kNack, Be16(s.r.nackReason), cc, req.pid);

    // The only way to collect a delayed answer. For the other behaviours this PID has no case in
    // Answer and is refused as unknown.
    if (s.r.behaviour == RdmBehaviour::Late && req.pid == w::kQueuedMessage && req.commandClass == w::kGet) {
        // Nothing waiting is answered by a status message reply without data.
        if (s.queue.empty())
            return Reply(s, req, w::kAck, {}, cc, w::kStatusMessages);
        // Oldest first: a later answer has to wait until this one is ready and taken.
        Queued& q = s.queue.front();
        const int64_t now = NowNs();
        if (q.readyNs > now) {
            // Rounded up to tenths of a second so that the time told is not too short: 250 ms left
            // gives 3.
            const int64_t tenths = (q.readyNs - now + 99999999) / 100000000;
            return Reply(s, req, w::kAckTimer, Be16(uint16_t(tenths)), cc, w::kQueuedMessage);
        }
        // Moved out first, as pop_front destroys the entry, and popped before the reply so that
        // its message count leaves this one out.
        Queued taken = std::move(q);
        s.queue.pop_front();
        return Reply(s, req, taken.type, taken.data, taken.commandClass, taken.pid);
    }

    uint8_t type = w::kAck;
    std::vector<uint8_t> data;
    // Runs at once for a late responder too: a SET takes effect now and only its answer waits.
    Answer(s, req, &type, &data);

    if (s.r.behaviour == RdmBehaviour::Late) {
        Queued q;
        q.readyNs = NowNs() + int64_t(s.r.ackTimerMs) * 1000000;
        q.commandClass = cc;
        q.pid = req.pid;
        q.type = type;
        q.data = std::move(data);
        s.queue.push_back(std::move(q));
        // Rounded up as above, 250 ms to 3 tenths. The answer just queued is already in the
        // message count.
        return Reply(s, req, w::kAckTimer, Be16(uint16_t((s.r.ackTimerMs + 99) / 100)), cc, req.pid);
    }
    // Only an acknowledged answer longer than one chunk is split; refusals go out whole. The
    // minimum of 1 keeps a chunk from being empty, which would never reach the end.
    if (s.r.behaviour == RdmBehaviour::Overflow && type == w::kAck &&
        data.size() > size_t(std::max(1, s.r.overflowChunk))) {
        const size_t chunk = size_t(std::max(1, s.r.overflowChunk));
        // Marks the transfer in progress. The same class, PID and data ask for the next part; a
        // request that is split under another key starts again at 0.
        std::vector<uint8_t> key = {req.commandClass, uint8_t(req.pid >> 8), uint8_t(req.pid)};
        key.insert(key.end(), req.data.begin(), req.data.end());
        if (key != s.overflowKey) {
            s.overflowKey = key;
            s.overflowAt = 0;
        }
        // The data are built anew for each part and may have become shorter since the last one.
        const size_t at = std::min(s.overflowAt, data.size());
        const size_t n = std::min(chunk, data.size() - at);
        std::vector<uint8_t> part(data.begin() + long(at), data.begin() + long(at + n));
        // 70 bytes in chunks of 32 go out from 0, 32 and 64 as 32, 32 and 6 bytes: two overflow
        // replies, then the closing acknowledgement.
        const bool last = at + n >= data.size();
        s.overflowAt = last ? 0 : at + n;
        // Forgotten at the end, so that the same request later starts a new transfer.
        if (last)
            s.overflowKey.clear();
        return Reply(s, req, last ? w::kAck : w::kAckOverflow, part, cc, req.pid);
    }
    return Reply(s, req, type, data, cc, req.pid);
}

// Gives the result through *type and *data, which the caller presets to an acknowledgement without
// data; a SET that succeeds leaves both alone. Sub-devices have no values of their own here: an
// accepted request for one reads or changes those of the root.
void RdmLine::Answer(State& s, const w::Request& req, uint8_t* type, std::vector<uint8_t>* data)
{
    RdmResponder& r = s.r;
    const bool get = req.commandClass == w::kGet;
    const int pdl = int(req.data.size());
    // May be null when the request has no data, so the length is checked before a byte is read.
    const uint8_t* pd = req.data.data();
    auto nack = [&](uint16_t reason) {
        *type = w::kNack;
        *data = Be16(reason);
    };
    // The root, every sub-device (SET only), or one of its own.
    const bool own = req.subDevice == w::kRootDevice || (req.subDevice >= 1 && req.subDevice <= r.subDevices);
    if (!own && (get || req.subDevice != w::kAllSubDevices))
        return nack(w::kSubDeviceOutOfRange);
    // Serves the parameters that cannot be set, and the GET half of the others, where it refuses a
    // request that carries data.
    auto getOnly = [&](std::vector<uint8_t> value) {
        if (!get)
            return nack(w::kUnsupportedCommandClass);
        if (pdl != 0)
            return nack(w::kFormatError);
        *data = std::move(value);
    };
    switch (req.pid) {
    case w::kDeviceInfo: return getOnly(r.DeviceInfoData());
    case w::kSupportedParameters: {
        // Two bytes for each PID, high byte first. The personality description is listed only when
        // there are names, matching the case below that otherwise calls it unknown.
        std::vector<uint8_t> list = {0x00, 0x80, 0x00, 0x81, 0x00, 0x82, 0x00, 0xE0};
        if (!r.personalityNames.empty())
            w::Put16(&list, w::kDmxPersonalityDescription);
        return getOnly(list);
    }
    case w::kDeviceModelDescription: return getOnly(Text(r.model));
    case w::kManufacturerLabel: return getOnly(Text(r.manufacturer));
    case w::kSoftwareVersionLabel: return getOnly(Text(r.software));
    case w::kDeviceLabel:
        if (get)
            return getOnly(Text(r.label));
        if (pdl > w::kMaxText)
            return nack(w::kFormatError);
        // A SET without data is valid and empties the label.
        r.label.assign(reinterpret_cast<const char*>(pd), size_t(pdl));
        return;
    case w::kDmxPersonality:
        if (get)
            return getOnly({r.personality, uint8_t(r.footprints.size())});
        if (pdl != 1)
            return nack(w::kFormatError);
        // Counted from 1, with footprints setting the upper end. Choosing another personality also
        // changes the footprint shown in the device info.
        if (pd[0] < 1 || pd[0] > r.footprints.size())
            return nack(w::kDataOutOfRange);
        r.personality = pd[0];
        return;
    case w::kDmxPersonalityDescription: {
        // GET with the personality asked: it, its footprint, its text.
        if (r.personalityNames.empty())
            return nack(w::kUnknownPid);
        if (!get)
            return nack(w::kUnsupportedCommandClass);
        if (pdl != 1)
            return nack(w::kFormatError);
        if (pd[0] < 1 || pd[0] > r.footprints.size())
            return nack(w::kDataOutOfRange);
        std::vector<uint8_t> d = {pd[0]};
        w::Put16(&d, r.footprints[pd[0] - 1]);
        // There may be fewer names than footprints: with three footprints and two names,
        // personality 3 is described with an empty text.
        const std::vector<uint8_t> text =
            Text(pd[0] <= r.personalityNames.size() ? r.personalityNames[pd[0] - 1] : std::string());
        d.insert(d.end(), text.begin(), text.end());
        *data = d;
        return;
    }
    case w::kDmxStartAddress:
        if (get)
            return getOnly(Be16(r.Footprint() == 0 ? 0xFFFF : r.startAddress));
        if (pdl != 2)
            return nack(w::kFormatError);
        if (w::Get16(pd) < 1 || w::Get16(pd) > 512)
            return nack(w::kDataOutOfRange);
        // Stored even while the footprint is 0. GET then goes on showing 0xFFFF until a
        // personality with slots is chosen.
        r.startAddress = w::Get16(pd);
        return;
    case w::kIdentifyDevice:
        if (get)
            return getOnly({uint8_t(r.identify ? 1 : 0)});
        if (pdl != 1)
            return nack(w::kFormatError);
        if (pd[0] > 1)
            return nack(w::kDataOutOfRange);
        r.identify = pd[0] == 1;
        return;
    default:
        return nack(w::kUnknownPid);
    }
}

// The same count and seed give the same list everywhere: the C++ standard fixes the engine's
// output, and the plain remainder avoids the library distributions, whose results may differ.
std::vector<RdmResponder> RandomRdmResponders(int n, uint32_t seed)
{
    std::mt19937_64 rng(seed);
    std::set<uint64_t> seen;
    std::vector<RdmResponder> out;
    while (int(out.size()) < n) {
        const uint64_t v = rng() & w::kAllDevices;
        // The insert comes last, so only usable values are remembered. A rejected value is drawn
        // again, so the list still reaches n.
        if (w::IsBroadcast(v) || (v >> 32) == 0xFFFF || v == 0 || !seen.insert(v).second)
            continue;
        RdmResponder r;
        r.uid = UidOf(v);
        r.preamble = int(rng() % (w::kMaxPreamble + 1));
        out.push_back(r);
    }
    return out;
}

std::vector<RdmResponder> ConsecutiveRdmResponders(int n, uint16_t manufacturer, uint32_t first)
{
    std::vector<RdmResponder> out;
    for (int i = 0; i < n; ++i) {
        RdmResponder r;
        r.uid = Uid{manufacturer, first + uint32_t(i)};
        out.push_back(r);
    }
    return out;
}

// Stops at the first problem and describes it in *problem. *out is cleared once the list is found
// and then filled one by one, so on failure it may hold the responders before the bad one.
bool ParseRdmResponders(const std::string& text, std::vector<RdmResponder>* out,
                        std::string* problem)
{
    using nlohmann::json;
    // With exceptions turned off, bad text gives a discarded value instead of a throw.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        *problem = "not JSON";
        return false;
    }
    // Points into doc, which has to outlive the loop.
    const json* list = &doc;
    if (doc.is_object() && doc.contains("responders"))
        list = &doc["responders"];
    if (!list->is_array()) {
        *problem = "expected an array of responders (or {\"responders\": [...]})";
        return false;
    }
    out->clear();
    std::set<uint64_t> seen;
    for (size_t k = 0; k < list->size(); ++k) {
        const json& o = (*list)[k];
        // Counted from 1 in the messages.
        const std::string where = "responder " + std::to_string(k + 1) + ": ";
        if (!o.is_object()) {
            *problem = where + "not an object";
            return false;
        }
        RdmResponder r;
        bool haveUid = false;
        for (auto it = o.begin(); it != o.end(); ++it) {
            const std::string& key = it.key();
            const json& v = it.value();
            // Writes *n only when the value is in range, so the narrowing casts below lose
            // nothing. A number written as 1.0 is not an integer here and is refused.
            auto number = [&](long lo, long hi, long* n) {
                if (!v.is_number_integer() || v.get<long>() < lo || v.get<long>() > hi) {
                    *problem = where + key + " must be a whole number from " + std::to_string(lo) +
                               " to " + std::to_string(hi);
                    return false;
                }
                *n = v.get<long>();
                return true;
            };
            auto textValue = [&](std::string* s) {
                if (!v.is_string() || v.get<std::string>().size() > size_t(w::kMaxText)) {
                    *problem = where + key + " must be a text of at most 32 bytes";
                    return false;
                }
                *s = v.get<std::string>();
                return true;
            };
            long n = 0;
            bool ok = true;
            if (key == "uid") {
                Uid uid;
                // ReadUidText has to come before the two tests on uid, which it fills.
                if (!v.is_string() || !ReadUidText(v.get<std::string>(), &uid) || w::IsBroadcast(Value(uid)) ||
                    uid.manufacturer == 0xFFFF) {
                    *problem = where + "uid must be MMMM:DDDDDDDD in hexadecimal, no broadcast";
                    return false;
                }
                r.uid = uid;
                haveUid = true;
            } else if (key == "manufacturer") {
                ok = textValue(&r.manufacturer);
            } else if (key == "model") {
                ok = textValue(&r.model);
            } else if (key == "label") {
                ok = textValue(&r.label);
            } else if (key == "software") {
                ok = textValue(&r.software);
            } else if (key == "model_id") {
                // The comma expression stores the value and yields true, and runs only when number
                // succeeded; otherwise ok is false and the problem is already set.
                ok = number(0, 0xFFFF, &n) && (r.modelId = uint16_t(n), true);
            } else if (key == "category") {
                ok = number(0, 0xFFFF, &n) && (r.category = uint16_t(n), true);
            } else if (key == "software_version") {
                ok = number(0, 0xFFFFFFFFL, &n) && (r.softwareVersion = uint32_t(n), true);
            } else if (key == "sensors") {
                ok = number(0, 255, &n) && (r.sensors = uint8_t(n), true);
            } else if (key == "personality") {
                ok = number(1, 255, &n) && (r.personality = uint8_t(n), true);
            } else if (key == "start_address") {
                ok = number(1, 512, &n) && (r.startAddress = uint16_t(n), true);
            } else if (key == "preamble") {
                ok = number(0, w::kMaxPreamble, &n) && (r.preamble = int(n), true);
            } else if (key == "ack_timer_ms") {
                // At most 25000 ms, which goes out as 250 tenths of a second.
                ok = number(0, 25000, &n) && (r.ackTimerMs = int(n), true);
            } else if (key == "overflow_chunk") {
                ok = number(1, w::kMaxData, &n) && (r.overflowChunk = int(n), true);
            } else if (key == "nack_reason") {
                ok = number(0, 0xFFFF, &n) && (r.nackReason = uint16_t(n), true);
            } else if (key == "sub_devices") {
                ok = number(0, 512, &n) && (r.subDevices = uint16_t(n), true);
            } else if (key == "personality_names") {
                if (!v.is_array() || v.size() > 255) {
                    *problem = where + "personality_names must be an array of at most 255 texts";
                    return false;
                }
                r.personalityNames.clear();
                for (const json& t : v) {
                    if (!t.is_string() || t.get<std::string>().size() > size_t(w::kMaxText)) {
                        *problem = where + "a personality name is a text of at most 32 bytes";
                        return false;
                    }
                    r.personalityNames.push_back(t.get<std::string>());
                }
            } else if (key == "identify") {
                if (!v.is_boolean()) {
                    *problem = where + "identify must be true or false";
                    return false;
                }
                r.identify = v.get<bool>();
            } else if (key == "footprints") {
                if (!v.is_array() || v.empty() || v.size() > 255) {
                    *problem = where + "footprints must be an array of 1 to 255 footprints";
                    return false;
                }
                // The list given replaces the default footprints instead of adding to them.
                r.footprints.clear();
                for (const json& f : v) {
                    if (!f.is_number_integer() || f.get<long>() < 0 || f.get<long>() > 512) {
                        *problem = where + "a footprint is 0 to 512 slots";
                        return false;
                    }
                    r.footprints.push_back(uint16_t(f.get<long>()));
                }
            } else if (key == "behaviour") {
                bool known = false;
                // A value that is not a string matches no name and ends in the same message.
                for (RdmBehaviour b : {RdmBehaviour::Normal, RdmBehaviour::Late, RdmBehaviour::Overflow,
                                       RdmBehaviour::Nack, RdmBehaviour::Silent})
                    if (v.is_string() && v.get<std::string>() == RdmBehaviourName(b)) {
                        r.behaviour = b;
                        known = true;
                    }
                if (!known) {
                    *problem = where + "behaviour must be normal, late, overflow, nack or silent";
                    return false;
                }
            } else {
                *problem = where + "unknown key \"" + key + "\"";
                return false;
            }
            if (!ok)
                return false;
        }
        if (!haveUid) {
            *problem = where + "no uid";
            return false;
        }
        // Checked after all the keys, since personality may come before footprints in the object.
        // Without a footprints key the default list counts.
        if (r.personality > r.footprints.size()) {
            *problem = where + "personality is beyond the footprints given";
            return false;
        }
        if (!seen.insert(Value(r.uid)).second) {
            *problem = where + "a second responder with the same uid";
            return false;
        }
        out->push_back(r);
    }
    return true;
}

const char RDM_OPTIONS_HELP[] =
    "\n"
    "RDM responders on the line (labels 7 and 11; answers come as label 5):\n"
    "  --rdm FILE               RDM responders on the line, from a JSON file: an\n"
    "                           array of objects with \"uid\" (MMMM:DDDDDDDD) and\n"
    "                           optionally manufacturer, model, label, software,\n"
    "                           footprints, personality_names, personality,\n"
    "                           start_address, identify, sub_devices,\n"
    "                           model_id, category, software_version, sensors,\n"
    "                           behaviour (normal, late, overflow, nack, silent),\n"
    "                           preamble, ack_timer_ms, overflow_chunk, nack_reason\n"
    "  --rdm-random N           N responders with random UIDs (1 to 1000)\n"
    "  --rdm-seed S             the seed of the --rdm-random after it (default 1)\n"
    "  --rdm-consecutive N      N responders 7FF0:00000001, 7FF0:00000002, ...\n";

// Gives 0 when the argument is not one of these options, 1 when it was taken, with *i moved on to
// its value, and -1 with *problem set. Responders are added behind those of earlier options.
int TakeRdmOption(int argc, char** argv, int* i, std::vector<RdmResponder>* out,
                  std::string* problem)
{
    // Kept from call to call, so a seed holds for each --rdm-random that follows it until another
    // is given.
    static uint32_t seed = 1;
    const std::string a = argv[*i];
    if (a != "--rdm" && a != "--rdm-random" && a != "--rdm-consecutive" && a != "--rdm-seed")
        return 0;
    if (*i + 1 >= argc || argv[*i + 1][0] == '\0') {
        *problem = a + " needs a value";
        return -1;
    }
    const char* value = argv[++*i];
    if (a == "--rdm") {
        std::ifstream in(value);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) {
            *problem = std::string("--rdm: cannot read ") + value;
            return -1;
        }
        // Read into a list of its own because ParseRdmResponders clears its output, which would
        // drop the responders of earlier options.
        std::vector<RdmResponder> read;
        if (!ParseRdmResponders(text.str(), &read, problem)) {
            *problem = std::string("--rdm ") + value + ": " + *problem;
            return -1;
        }
        out->insert(out->end(), read.begin(), read.end());
        return 1;
    }
    char* end = nullptr;
    // Base 0 also takes hexadecimal and octal: 0x10 is 16 and 010 is 8.
    const long n = std::strtol(value, &end, 0);
    // The first test catches text without any digits, the second one anything left after the
    // number, such as "5x".
    if (end == value || *end != '\0' || n < (a == "--rdm-seed" ? 0 : 1) ||
        n > (a == "--rdm-seed" ? 0x7FFFFFFFL : 1000)) {
        *problem = a + ": \"" + value + "\" is not " +
                   (a == "--rdm-seed" ? "a seed (0 or more)" : "a count of 1 to 1000");
        return -1;
    }
    if (a == "--rdm-seed") {
        seed = uint32_t(n);
        return 1;
    }
    const std::vector<RdmResponder> made = a == "--rdm-random" ? RandomRdmResponders(int(n), seed)
                               : ConsecutiveRdmResponders(int(n), 0x7FF0, 1);
    out->insert(out->end(), made.begin(), made.end());
    return 1;
}

}  // namespace bench
