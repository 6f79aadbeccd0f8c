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

namespace bench {

using namespace enttec::rdm;
// bench::Frame builds a widget message.
using RdmFrame = enttec::rdm::Frame;

namespace {

const uint16_t PID_STATUS_MESSAGES = 0x0030;
const uint16_t NACK_UNKNOWN_PID = 0x0000;
const uint16_t NACK_FORMAT_ERROR = 0x0001;
const uint16_t NACK_UNSUPPORTED_COMMAND_CLASS = 0x0005;
const uint16_t NACK_DATA_OUT_OF_RANGE = 0x0006;
const uint16_t NACK_SUB_DEVICE_OUT_OF_RANGE = 0x0009;

const int SLOT_US = 44;
const int BREAK_MAB_US = 176 + 12;
const int TURNAROUND_US = 200;

using monotonic::NowNs;

std::vector<uint8_t> Be16(uint16_t v)
{
    return {uint8_t(v >> 8), uint8_t(v)};
}

std::vector<uint8_t> Text(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.begin() + std::min<size_t>(s.size(), MAX_LABEL));
}

Step Label5(const uint8_t* bytes, size_t n, int delayUs)
{
    std::vector<uint8_t> payload(n + 1, 0);   // status 0: no error seen
    std::copy(bytes, bytes + n, payload.begin() + 1);
    return Step::Message(PKT_DMXIN, payload, delayUs);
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
    }
    return "?";
}

DeviceInfo RdmResponder::Info() const
{
    DeviceInfo i;
    i.modelId = modelId;
    i.category = category;
    i.softwareVersion = softwareVersion;
    i.personality = personality;
    i.personalityCount = uint8_t(footprints.size());
    i.footprint = personality >= 1 && personality <= footprints.size() ? footprints[personality - 1] : 0;
    i.startAddress = i.footprint == 0 ? 0xFFFF : startAddress;
    i.subDevices = 0;
    i.sensors = sensors;
    return i;
}

int RdmLineTimeUs(size_t requestBytes, size_t answerBytes)
{
    return BREAK_MAB_US + int(requestBytes) * SLOT_US + TURNAROUND_US + int(answerBytes) * SLOT_US;
}

void RdmLine::Attach(WidgetEmulator& emu)
{
    emu.SetRdmHandler([this](int label, const std::vector<uint8_t>& payload) {
        return Handle(label, payload);
    });
}

void RdmLine::Add(const RdmResponder& r)
{
    std::lock_guard<std::mutex> lock(mu_);
    State s;
    s.r = r;
    responders_.push_back(std::move(s));
}

void RdmLine::Clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    responders_.clear();
}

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

bool RdmLine::Muted(Uid uid) const
{
    std::lock_guard<std::mutex> lock(mu_);
    for (const State& s : responders_)
        if (s.r.uid == uid)
            return s.muted;
    return false;
}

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

void RdmLine::ResetCounts()
{
    std::lock_guard<std::mutex> lock(mu_);
    counts_ = RdmLineCounts();
}

std::vector<Step> RdmLine::Handle(int label, const std::vector<uint8_t>& payload)
{
    std::lock_guard<std::mutex> lock(mu_);
    const Decoded d = ParseFrame(payload.data(), payload.size());
    if (d.fault != Fault::None) {
        ++counts_.badFrames;
        return {};
    }
    const RdmFrame& req = d.frame;
    const bool branch = req.commandClass == CommandClass::Discovery && req.pid == PID_DISC_UNIQUE_BRANCH;
    if (branch) {
        ++counts_.branches;
        // Only label 11 makes the widget listen for an undelimited answer.
        return label == PKT_RDM_DISCOVERY ? Branch(req, payload.size()) : std::vector<Step>();
    }
    if (req.commandClass == CommandClass::Discovery && req.pid == PID_DISC_MUTE)
        ++counts_.mutes;
    else if (req.commandClass == CommandClass::Discovery && req.pid == PID_DISC_UN_MUTE)
        ++counts_.unmutes;
    else
        ++counts_.requests;
    if (label != PKT_DMX_RDM)
        return {};
    std::vector<uint8_t> answer;
    for (State& s : responders_) {
        if (!s.r.present || s.r.behaviour == RdmBehaviour::Silent)
            continue;
        const bool mine = s.r.uid == req.destination ||
                          (IsBroadcast(req.destination) &&
                           (req.destination.manufacturer == 0xFFFF ||
                            req.destination.manufacturer == s.r.uid.manufacturer));
        if (!mine)
            continue;
        std::vector<uint8_t> r = Respond(s, req);
        if (!IsBroadcast(req.destination))
            answer = std::move(r);
    }
    if (answer.empty())
        return {};
    return {Label5(answer.data(), answer.size(), RdmLineTimeUs(payload.size(), answer.size()))};
}

std::vector<Step> RdmLine::Branch(const RdmFrame& req, size_t requestSize)
{
    if (req.dataLength != 12)
        return {};
    const uint64_t lower = ReadUid(req.data).Value();
    const uint64_t upper = ReadUid(req.data + 6).Value();
    std::vector<std::vector<uint8_t>> answers;
    for (const State& s : responders_) {
        const uint64_t v = s.r.uid.Value();
        if (!s.r.present || s.muted || s.r.behaviour == RdmBehaviour::Silent || v < lower || v > upper)
            continue;
        uint8_t out[DISCOVERY_ANSWER_MAX];
        const size_t n = EncodeDiscoveryAnswer(s.r.uid, std::clamp(s.r.preamble, 0, MAX_PREAMBLE), out,
                                               sizeof out);
        answers.emplace_back(out, out + n);
    }
    if (answers.empty())
        return {};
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
        if (DecodeDiscoveryAnswer(line.data(), line.size()).outcome == DiscoveryOutcome::Answer)
            line.back() ^= 0x01;
    }
    return {Label5(line.data(), line.size(), RdmLineTimeUs(requestSize, line.size()))};
}

std::vector<uint8_t> RdmLine::Reply(const State& s, const RdmFrame& req, uint8_t type,
                                    const std::vector<uint8_t>& data, CommandClass cc,
                                    uint16_t pid) const
{
    RdmFrame f;
    f.destination = req.source;
    f.source = s.r.uid;
    f.transaction = req.transaction;
    f.portOrType = type;
    f.messageCount = uint8_t(std::min<size_t>(s.queue.size(), 255));
    f.subDevice = req.subDevice;
    f.commandClass = cc;
    f.pid = pid;
    f.data = data.data();
    f.dataLength = int(data.size());
    uint8_t out[MAX_FRAME];
    const size_t n = EncodeFrame(f, out, sizeof out);
    return std::vector<uint8_t>(out, out + n);
}

std::vector<uint8_t> RdmLine::Respond(State& s, const RdmFrame& req)
{
    const CommandClass cc = CommandClass(uint8_t(uint8_t(req.commandClass) + 1));
    if (req.commandClass == CommandClass::Discovery) {
        if (req.pid == PID_DISC_MUTE || req.pid == PID_DISC_UN_MUTE) {
            s.muted = req.pid == PID_DISC_MUTE;
            return Reply(s, req, uint8_t(ResponseType::Ack), {0x00, 0x00}, cc, req.pid);
        }
        return {};
    }
    if (req.commandClass != CommandClass::Get && req.commandClass != CommandClass::Set)
        return {};

    const uint8_t ack = uint8_t(ResponseType::Ack);
    const uint8_t nack = uint8_t(ResponseType::NackReason);
    if (s.r.behaviour == RdmBehaviour::Nack)
        return Reply(s, req, nack, Be16(s.r.nackReason), cc, req.pid);

    if (s.r.behaviour == RdmBehaviour::Late && req.pid == PID_QUEUED_MESSAGE &&
        req.commandClass == CommandClass::Get) {
        if (s.queue.empty())
            return Reply(s, req, ack, {}, cc, PID_STATUS_MESSAGES);
        Queued& q = s.queue.front();
        const int64_t now = NowNs();
        if (q.readyNs > now) {
            const int64_t tenths = (q.readyNs - now + 99999999) / 100000000;
            return Reply(s, req, uint8_t(ResponseType::AckTimer), Be16(uint16_t(tenths)), cc,
                         PID_QUEUED_MESSAGE);
        }
        Queued taken = std::move(q);
        s.queue.pop_front();
        return Reply(s, req, taken.type, taken.data, taken.commandClass, taken.pid);
    }

    uint8_t type = ack;
    std::vector<uint8_t> data;
    Answer(s, req, &type, &data);

    if (s.r.behaviour == RdmBehaviour::Late) {
        Queued q;
        q.readyNs = NowNs() + int64_t(s.r.ackTimerMs) * 1000000;
        q.commandClass = cc;
        q.pid = req.pid;
        q.type = type;
        q.data = std::move(data);
        s.queue.push_back(std::move(q));
        return Reply(s, req, uint8_t(ResponseType::AckTimer),
                     Be16(uint16_t((s.r.ackTimerMs + 99) / 100)), cc, req.pid);
    }
    if (s.r.behaviour == RdmBehaviour::Overflow && type == ack &&
        data.size() > size_t(std::max(1, s.r.overflowChunk))) {
        const size_t chunk = size_t(std::max(1, s.r.overflowChunk));
        std::vector<uint8_t> key = {uint8_t(req.commandClass), uint8_t(req.pid >> 8), uint8_t(req.pid)};
        key.insert(key.end(), req.data, req.data + req.dataLength);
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
        return Reply(s, req, last ? ack : uint8_t(ResponseType::AckOverflow), part, cc, req.pid);
    }
    return Reply(s, req, type, data, cc, req.pid);
}

void RdmLine::Answer(State& s, const RdmFrame& req, uint8_t* type, std::vector<uint8_t>* data)
{
    RdmResponder& r = s.r;
    const bool get = req.commandClass == CommandClass::Get;
    const int pdl = req.dataLength;
    const uint8_t* pd = req.data;
    auto nack = [&](uint16_t reason) {
        *type = uint8_t(ResponseType::NackReason);
        *data = Be16(reason);
    };
    if (req.subDevice != SUB_DEVICE_ROOT && req.subDevice != SUB_DEVICE_ALL)
        return nack(NACK_SUB_DEVICE_OUT_OF_RANGE);
    if (get && req.subDevice == SUB_DEVICE_ALL)
        return nack(NACK_SUB_DEVICE_OUT_OF_RANGE);
    auto getOnly = [&](std::vector<uint8_t> value) {
        if (!get)
            return nack(NACK_UNSUPPORTED_COMMAND_CLASS);
        if (pdl != 0)
            return nack(NACK_FORMAT_ERROR);
        *data = std::move(value);
    };
    switch (req.pid) {
    case PID_DEVICE_INFO: {
        uint8_t raw[DEVICE_INFO_SIZE];
        EncodeDeviceInfo(r.Info(), raw);
        return getOnly(std::vector<uint8_t>(raw, raw + DEVICE_INFO_SIZE));
    }
    case PID_SUPPORTED_PARAMETERS:
        return getOnly({0x00, 0x80, 0x00, 0x81, 0x00, 0x82, 0x00, 0xE0});
    case PID_DEVICE_MODEL_DESCRIPTION: return getOnly(Text(r.model));
    case PID_MANUFACTURER_LABEL: return getOnly(Text(r.manufacturer));
    case PID_SOFTWARE_VERSION_LABEL: return getOnly(Text(r.software));
    case PID_DEVICE_LABEL:
        if (get)
            return getOnly(Text(r.label));
        if (pdl > MAX_LABEL)
            return nack(NACK_FORMAT_ERROR);
        r.label.assign(reinterpret_cast<const char*>(pd), size_t(pdl));
        return;
    case PID_DMX_PERSONALITY:
        if (get)
            return getOnly({r.personality, uint8_t(r.footprints.size())});
        if (pdl != 1)
            return nack(NACK_FORMAT_ERROR);
        if (pd[0] < 1 || pd[0] > r.footprints.size())
            return nack(NACK_DATA_OUT_OF_RANGE);
        r.personality = pd[0];
        return;
    case PID_DMX_START_ADDRESS:
        if (get)
            return getOnly(Be16(r.Info().startAddress));
        if (pdl != 2)
            return nack(NACK_FORMAT_ERROR);
        if (uint16_t(pd[0] << 8 | pd[1]) < 1 || uint16_t(pd[0] << 8 | pd[1]) > 512)
            return nack(NACK_DATA_OUT_OF_RANGE);
        r.startAddress = uint16_t(pd[0] << 8 | pd[1]);
        return;
    case PID_IDENTIFY_DEVICE:
        if (get)
            return getOnly({uint8_t(r.identify ? 1 : 0)});
        if (pdl != 1)
            return nack(NACK_FORMAT_ERROR);
        if (pd[0] > 1)
            return nack(NACK_DATA_OUT_OF_RANGE);
        r.identify = pd[0] == 1;
        return;
    default:
        return nack(NACK_UNKNOWN_PID);
    }
}

std::vector<RdmResponder> RandomRdmResponders(int n, uint32_t seed)
{
    std::mt19937_64 rng(seed);
    std::set<uint64_t> seen;
    std::vector<RdmResponder> out;
    while (int(out.size()) < n) {
        const uint64_t v = rng() & UID_MAX;
        const Uid uid = Uid::FromValue(v);
        if (IsBroadcast(uid) || uid.manufacturer == 0xFFFF || uid.Value() == 0 || !seen.insert(v).second)
            continue;
        RdmResponder r;
        r.uid = uid;
        r.preamble = int(rng() % (MAX_PREAMBLE + 1));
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

bool ParseRdmResponders(const std::string& text, std::vector<RdmResponder>* out,
                        std::string* problem)
{
    using nlohmann::json;
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        *problem = "not JSON";
        return false;
    }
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
                if (!v.is_string() || v.get<std::string>().size() > size_t(MAX_LABEL)) {
                    *problem = where + key + " must be a text of at most 32 bytes";
                    return false;
                }
                *s = v.get<std::string>();
                return true;
            };
            long n = 0;
            bool ok = true;
            if (key == "uid") {
                const auto uid = v.is_string() ? ParseUid(v.get<std::string>().c_str()) : std::nullopt;
                if (!uid || IsBroadcast(*uid) || uid->manufacturer == 0xFFFF) {
                    *problem = where + "uid must be MMMM:DDDDDDDD in hexadecimal, no broadcast";
                    return false;
                }
                r.uid = *uid;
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
                ok = number(0, MAX_PREAMBLE, &n) && (r.preamble = int(n), true);
            } else if (key == "ack_timer_ms") {
                ok = number(0, 25000, &n) && (r.ackTimerMs = int(n), true);
            } else if (key == "overflow_chunk") {
                ok = number(1, MAX_DATA, &n) && (r.overflowChunk = int(n), true);
            } else if (key == "nack_reason") {
                ok = number(0, 0xFFFF, &n) && (r.nackReason = uint16_t(n), true);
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
        if (r.personality > r.footprints.size()) {
            *problem = where + "personality is beyond the footprints given";
            return false;
        }
        if (!seen.insert(r.uid.Value()).second) {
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
    "                           footprints, personality, start_address, identify,\n"
    "                           model_id, category, software_version, sensors,\n"
    "                           behaviour (normal, late, overflow, nack, silent),\n"
    "                           preamble, ack_timer_ms, overflow_chunk, nack_reason\n"
    "  --rdm-random N           N responders with random UIDs (1 to 1000)\n"
    "  --rdm-seed S             the seed of the --rdm-random after it (default 1)\n"
    "  --rdm-consecutive N      N responders 7FF0:00000001, 7FF0:00000002, ...\n";

int TakeRdmOption(int argc, char** argv, int* i, std::vector<RdmResponder>* out,
                  std::string* problem)
{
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
        std::vector<RdmResponder> read;
        if (!ParseRdmResponders(text.str(), &read, problem)) {
            *problem = std::string("--rdm ") + value + ": " + *problem;
            return -1;
        }
        out->insert(out->end(), read.begin(), read.end());
        return 1;
    }
    char* end = nullptr;
    const long n = std::strtol(value, &end, 0);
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
                               : ConsecutiveRdmResponders(int(n), PROTOTYPE_MANUFACTURER, 1);
    out->insert(out->end(), made.begin(), made.end());
    return 1;
}

}  // namespace bench
