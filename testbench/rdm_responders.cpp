#include "rdm_responders.h"

#include <time.h>

#include <algorithm>
#include <random>
#include <set>

#include "monotonic_clock.h"
#include "rdm_wire.h"
#include "widget_labels.h"

namespace testbench {

// The responders' bytes are rdm_wire's, never the library's codec: only its
// Uid and DeviceInfo types carry values across.
using enttec::rdm::DeviceInfo;
using enttec::rdm::Uid;
namespace w = wire;

namespace {

const int kSlotUs = 44;
const int kBreakMabUs = 176 + 12;
const int kTurnaroundUs = 200;
// What a controller waits after a request before it takes it as unanswered.
const int kNoAnswerUs = 2800;

using monotonic::NowNs;

uint64_t Value(Uid u) { return uint64_t(u.manufacturer) << 32 | u.device; }

Uid UidOf(uint64_t v) { return Uid{uint16_t(v >> 32), uint32_t(v)}; }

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

Step Label5(const std::vector<uint8_t>& bytes, int delayUs)
{
    std::vector<uint8_t> payload(bytes.size() + 1, 0);  // status 0: no error seen
    std::copy(bytes.begin(), bytes.end(), payload.begin() + 1);
    return Step::Message(label::kReceivedDmx, payload, delayUs);
}

}  // namespace

const char* RdmBehaviourName(RdmBehaviour b)
{
    switch (b) {
    case RdmBehaviour::Normal: return "normal";
    case RdmBehaviour::Late: return "late";
    case RdmBehaviour::Overflow: return "overflow";
    case RdmBehaviour::Nack: return "nack";
    case RdmBehaviour::Silent: return "silent";
    case RdmBehaviour::Empty: return "empty";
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

int RdmLineTimeUs(size_t requestBytes, size_t answerBytes)
{
    return kBreakMabUs + int(requestBytes) * kSlotUs + kTurnaroundUs + int(answerBytes) * kSlotUs;
}

void RdmLine::Attach(WidgetEmulator& emu)
{
    emu.SetRdmHandler(
        [this](int label, const std::vector<uint8_t>& payload) { return Handle(label, payload); });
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

void RdmLine::SetModel(RdmLineModel model)
{
    std::lock_guard<std::mutex> lock(mu_);
    model_ = model;
}

void RdmLine::SetNoAnswerMessages(bool on)
{
    std::lock_guard<std::mutex> lock(mu_);
    noAnswerMessages_ = on;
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

std::vector<Step> RdmLine::OrNoAnswer(std::vector<Step> steps, size_t requestSize)
{
    if (!steps.empty() || !noAnswerMessages_)
        return steps;
    ++counts_.noAnswer;
    return {Step::Message(label::kRdmReceiveTimeout, {},
                          RdmLineTimeUs(requestSize, 0) - kTurnaroundUs + kNoAnswerUs)};
}

std::vector<Step> RdmLine::Handle(int labelNumber, const std::vector<uint8_t>& payload)
{
    std::lock_guard<std::mutex> lock(mu_);
    w::Request req;
    if (!w::ReadRequest(payload, &req)) {
        ++counts_.badFrames;
        return OrNoAnswer({}, payload.size());
    }
    const bool branch = req.commandClass == w::kDiscovery && req.pid == w::kDiscUniqueBranch;
    if (branch) {
        ++counts_.branches;
        // Only label 11 makes the widget listen for an undelimited answer.
        return OrNoAnswer(labelNumber == label::kSendRdmDiscovery ? Branch(req, payload.size())
                                                                  : std::vector<Step>(),
                          payload.size());
    }
    if (req.commandClass == w::kDiscovery && req.pid == w::kDiscMute)
        ++counts_.mutes;
    else if (req.commandClass == w::kDiscovery && req.pid == w::kDiscUnMute)
        ++counts_.unmutes;
    else
        ++counts_.requests;
    if (req.commandClass != w::kDiscovery)
        heard_.push_back({NowNs(), payload});
    if (labelNumber != label::kSendRdm)
        return OrNoAnswer({}, payload.size());
    std::vector<std::vector<uint8_t>> answers;
    for (State& s : responders_) {
        if (!s.r.present || s.r.behaviour == RdmBehaviour::Silent ||
            !w::Addresses(req.destination, Value(s.r.uid)))
            continue;
        std::vector<uint8_t> r = Respond(s, req);
        // Nobody answers a broadcast (it is applied all the same).
        if (!w::IsBroadcast(req.destination) && !r.empty())
            answers.push_back(std::move(r));
    }
    if (answers.empty())
        return OrNoAnswer({}, payload.size());
    std::vector<uint8_t> answer = Combine(answers);
    if (answers.size() > 1) {
        ++counts_.garbled;
        if (w::ChecksumHolds(answer))
            answer.back() ^= 0x01;
    }
    return {Label5(answer, RdmLineTimeUs(payload.size(), answer.size()))};
}

std::vector<uint8_t> RdmLine::Combine(const std::vector<std::vector<uint8_t>>& drivers) const
{
    std::vector<uint8_t> line = drivers[0];
    for (size_t k = 1; k < drivers.size(); ++k) {
        const std::vector<uint8_t>& a = drivers[k];
        for (size_t i = 0; i < a.size(); ++i) {
            if (i >= line.size())
                line.push_back(a[i]);
            else if (model_ == RdmLineModel::WiredAnd || i % 2 == 0)
                line[i] = uint8_t(line[i] & a[i]);
            else
                line[i] = uint8_t(line[i] | a[i]);
        }
    }
    return line;
}

std::vector<Step> RdmLine::Branch(const w::Request& req, size_t requestSize)
{
    if (req.data.size() != 12)
        return {};
    const uint64_t lower = w::Get48(&req.data[0]);
    const uint64_t upper = w::Get48(&req.data[6]);
    std::vector<std::vector<uint8_t>> answers;
    for (const State& s : responders_) {
        const uint64_t v = Value(s.r.uid);
        if (!s.r.present || s.muted || s.r.behaviour == RdmBehaviour::Silent || v < lower || v > upper)
            continue;
        answers.push_back(w::DiscoveryAnswer(v, std::clamp(s.r.preamble, 0, w::kMaxPreamble)));
    }
    if (answers.empty())
        return {};
    std::vector<uint8_t> line = Combine(answers);
    const bool same = std::all_of(answers.begin(), answers.end(),
                                  [&](const std::vector<uint8_t>& a) { return a == answers[0]; });
    if (answers.size() > 1) {
        ++counts_.collisions;
        if (model_ == RdmLineModel::Mixed && !same && w::IsCleanDiscoveryAnswer(line))
            line.back() ^= 0x01;
    }
    return {Label5(line, RdmLineTimeUs(requestSize, line.size()))};
}

std::vector<uint8_t> RdmLine::Reply(const State& s, const w::Request& req, uint8_t type,
                                    const std::vector<uint8_t>& data, uint8_t cc, uint16_t pid) const
{
    return w::Response(req, Value(s.r.uid), type, uint8_t(std::min<size_t>(s.queue.size(), 255)), cc,
                       pid, data);
}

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

    if (s.r.behaviour == RdmBehaviour::Nack)
        return Reply(s, req, w::kNack, Be16(s.r.nackReason), cc, req.pid);

    if (s.r.behaviour == RdmBehaviour::Late && req.pid == w::kQueuedMessage &&
        req.commandClass == w::kGet) {
        if (s.queue.empty())
            return Reply(s, req, w::kAck, {}, cc, w::kStatusMessages);
        Queued& q = s.queue.front();
        const int64_t now = NowNs();
        if (q.readyNs > now) {
            const int64_t tenths = (q.readyNs - now + 99999999) / 100000000;
            return Reply(s, req, w::kAckTimer, Be16(uint16_t(tenths)), cc, w::kQueuedMessage);
        }
        Queued taken = std::move(q);
        s.queue.pop_front();
        return Reply(s, req, taken.type, taken.data, taken.commandClass, taken.pid);
    }

    uint8_t type = w::kAck;
    std::vector<uint8_t> data;
    Answer(s, req, &type, &data);
    if (s.r.behaviour == RdmBehaviour::Empty && req.commandClass == w::kGet)
        return Reply(s, req, w::kAck, {}, cc, req.pid);

    if (s.r.behaviour == RdmBehaviour::Late) {
        Queued q;
        q.readyNs = NowNs() + int64_t(s.r.ackTimerMs) * 1000000;
        q.commandClass = cc;
        q.pid = req.pid;
        q.type = type;
        q.data = std::move(data);
        s.queue.push_back(std::move(q));
        return Reply(s, req, w::kAckTimer, Be16(uint16_t((s.r.ackTimerMs + 99) / 100)), cc, req.pid);
    }
    if (s.r.behaviour == RdmBehaviour::Overflow && type == w::kAck &&
        data.size() > size_t(std::max(1, s.r.overflowChunk))) {
        const size_t chunk = size_t(std::max(1, s.r.overflowChunk));
        std::vector<uint8_t> key = {req.commandClass, uint8_t(req.pid >> 8), uint8_t(req.pid)};
        key.insert(key.end(), req.data.begin(), req.data.end());
        if (key != s.overflowKey) {
            s.overflowKey = key;
            s.overflowAt = 0;
        }
        const size_t at = std::min(s.overflowAt, data.size());
        const size_t n = std::min(chunk, data.size() - at);
        std::vector<uint8_t> part(data.begin() + long(at), data.begin() + long(at + n));
        const bool last = at + n >= data.size();
        s.overflowAt = last ? 0 : at + n;
        if (last)
            s.overflowKey.clear();
        return Reply(s, req, last ? w::kAck : w::kAckOverflow, part, cc, req.pid);
    }
    return Reply(s, req, type, data, cc, req.pid);
}

namespace {

// DMX_PERSONALITY_DESCRIPTION, a GET with the personality asked: it, its
// footprint, its text; empty with *nack set when refused.
std::vector<uint8_t> DescribePersonality(const RdmResponder& r, const w::Request& req, uint16_t* nack)
{
    const uint8_t* pd = req.data.data();
    if (r.personalityNames.empty())
        *nack = w::kUnknownPid;
    else if (req.commandClass != w::kGet)
        *nack = w::kUnsupportedCommandClass;
    else if (req.data.size() != 1)
        *nack = w::kFormatError;
    else if (pd[0] < 1 || pd[0] > r.footprints.size())
        *nack = w::kDataOutOfRange;
    else {
        std::vector<uint8_t> d = {pd[0]};
        w::Put16(&d, r.footprints[pd[0] - 1]);
        const std::vector<uint8_t> text =
            Text(pd[0] <= r.personalityNames.size() ? r.personalityNames[pd[0] - 1] : std::string());
        d.insert(d.end(), text.begin(), text.end());
        return d;
    }
    return {};
}

}  // namespace

void RdmLine::Answer(State& s, const w::Request& req, uint8_t* type, std::vector<uint8_t>* data)
{
    RdmResponder& r = s.r;
    const bool get = req.commandClass == w::kGet;
    const int pdl = int(req.data.size());
    const uint8_t* pd = req.data.data();
    auto nack = [&](uint16_t reason) {
        *type = w::kNack;
        *data = Be16(reason);
    };
    // The root, every sub-device (SET only), or one of its own.
    const bool own =
        req.subDevice == w::kRootDevice || (req.subDevice >= 1 && req.subDevice <= r.subDevices);
    if (!own && (get || req.subDevice != w::kAllSubDevices))
        return nack(w::kSubDeviceOutOfRange);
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
        r.label.assign(reinterpret_cast<const char*>(pd), size_t(pdl));
        return;
    case w::kDmxPersonality:
        if (get)
            return getOnly({r.personality, uint8_t(r.footprints.size())});
        if (pdl != 1)
            return nack(w::kFormatError);
        if (pd[0] < 1 || pd[0] > r.footprints.size())
            return nack(w::kDataOutOfRange);
        r.personality = pd[0];
        return;
    case w::kDmxPersonalityDescription: {
        uint16_t reason = w::kUnknownPid;
        *data = DescribePersonality(r, req, &reason);
        if (data->empty())
            return nack(reason);
        return;
    }
    case w::kDmxStartAddress:
        if (get)
            return getOnly(Be16(r.Footprint() == 0 ? 0xFFFF : r.startAddress));
        if (pdl != 2)
            return nack(w::kFormatError);
        if (w::Get16(pd) < 1 || w::Get16(pd) > 512)
            return nack(w::kDataOutOfRange);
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
    default: return nack(w::kUnknownPid);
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

}  // namespace testbench
