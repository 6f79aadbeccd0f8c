// The responders' JSON list and dmxemu's RDM options.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "rdm_responders.h"
#include "rdm_wire.h"

namespace bench {

using enttec::rdm::Uid;
using nlohmann::json;
namespace w = wire;

namespace {

uint64_t Value(Uid u) { return uint64_t(u.manufacturer) << 32 | u.device; }

// "MMMM:DDDDDDDD" in hexadecimal, either case.
bool ReadUidText(const std::string& text, Uid* out)
{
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
        v = v << 4 | uint64_t(d);
    }
    *out = Uid{uint16_t(v >> 32), uint32_t(v)};
    return true;
}

// One key's value being read: what is wrong with it goes to *problem.
struct Field {
    const std::string& key;
    const json& v;
    const std::string& where;
    std::string* problem;

    bool Fail(const std::string& what) const
    {
        *problem = where + what;
        return false;
    }
    bool Number(long lo, long hi, long* n) const
    {
        if (!v.is_number_integer() || v.get<long>() < lo || v.get<long>() > hi)
            return Fail(key + " must be a whole number from " + std::to_string(lo) + " to " +
                        std::to_string(hi));
        *n = v.get<long>();
        return true;
    }
    bool Text(std::string* s) const
    {
        if (!v.is_string() || v.get<std::string>().size() > size_t(w::kMaxText))
            return Fail(key + " must be a text of at most 32 bytes");
        *s = v.get<std::string>();
        return true;
    }
    bool Bool(bool* b) const
    {
        if (!v.is_boolean())
            return Fail(key + " must be true or false");
        *b = v.get<bool>();
        return true;
    }
};

// A number key: its range and where it goes.
struct NumberKey {
    const char* key;
    long lo, hi;
    std::function<void(RdmResponder&, long)> set;
};

const NumberKey kNumberKeys[] = {
    {"model_id", 0, 0xFFFF, [](RdmResponder& r, long n) { r.modelId = uint16_t(n); }},
    {"category", 0, 0xFFFF, [](RdmResponder& r, long n) { r.category = uint16_t(n); }},
    {"software_version", 0, 0xFFFFFFFFL,
     [](RdmResponder& r, long n) { r.softwareVersion = uint32_t(n); }},
    {"sensors", 0, 255, [](RdmResponder& r, long n) { r.sensors = uint8_t(n); }},
    {"personality", 1, 255, [](RdmResponder& r, long n) { r.personality = uint8_t(n); }},
    {"start_address", 1, 512, [](RdmResponder& r, long n) { r.startAddress = uint16_t(n); }},
    {"preamble", 0, w::kMaxPreamble, [](RdmResponder& r, long n) { r.preamble = int(n); }},
    {"ack_timer_ms", 0, 25000, [](RdmResponder& r, long n) { r.ackTimerMs = int(n); }},
    {"overflow_chunk", 1, w::kMaxData, [](RdmResponder& r, long n) { r.overflowChunk = int(n); }},
    {"nack_reason", 0, 0xFFFF, [](RdmResponder& r, long n) { r.nackReason = uint16_t(n); }},
    {"sub_devices", 0, 512, [](RdmResponder& r, long n) { r.subDevices = uint16_t(n); }},
};

bool ReadUid(const Field& f, RdmResponder* r)
{
    Uid uid;
    if (!f.v.is_string() || !ReadUidText(f.v.get<std::string>(), &uid) || w::IsBroadcast(Value(uid)) ||
        uid.manufacturer == 0xFFFF)
        return f.Fail("uid must be MMMM:DDDDDDDD in hexadecimal, no broadcast");
    r->uid = uid;
    return true;
}

bool ReadNames(const Field& f, RdmResponder* r)
{
    if (!f.v.is_array() || f.v.size() > 255)
        return f.Fail("personality_names must be an array of at most 255 texts");
    r->personalityNames.clear();
    for (const json& t : f.v) {
        if (!t.is_string() || t.get<std::string>().size() > size_t(w::kMaxText))
            return f.Fail("a personality name is a text of at most 32 bytes");
        r->personalityNames.push_back(t.get<std::string>());
    }
    return true;
}

bool ReadFootprints(const Field& f, RdmResponder* r)
{
    if (!f.v.is_array() || f.v.empty() || f.v.size() > 255)
        return f.Fail("footprints must be an array of 1 to 255 footprints");
    r->footprints.clear();
    for (const json& n : f.v) {
        if (!n.is_number_integer() || n.get<long>() < 0 || n.get<long>() > 512)
            return f.Fail("a footprint is 0 to 512 slots");
        r->footprints.push_back(uint16_t(n.get<long>()));
    }
    return true;
}

bool ReadBehaviour(const Field& f, RdmResponder* r)
{
    for (RdmBehaviour b : {RdmBehaviour::Normal, RdmBehaviour::Late, RdmBehaviour::Overflow,
                           RdmBehaviour::Nack, RdmBehaviour::Silent, RdmBehaviour::Empty})
        if (f.v.is_string() && f.v.get<std::string>() == RdmBehaviourName(b)) {
            r->behaviour = b;
            return true;
        }
    return f.Fail("behaviour must be normal, late, overflow, nack, silent or empty");
}

// One key of a responder's object into *r (uid and shared_uid noted).
bool ReadKey(const Field& f, RdmResponder* r, bool* haveUid, bool* sharedUid)
{
    for (const NumberKey& k : kNumberKeys)
        if (f.key == k.key) {
            long n = 0;
            if (!f.Number(k.lo, k.hi, &n))
                return false;
            k.set(*r, n);
            return true;
        }
    if (f.key == "uid") {
        *haveUid = true;
        return ReadUid(f, r);
    }
    if (f.key == "manufacturer")
        return f.Text(&r->manufacturer);
    if (f.key == "model")
        return f.Text(&r->model);
    if (f.key == "label")
        return f.Text(&r->label);
    if (f.key == "software")
        return f.Text(&r->software);
    if (f.key == "identify")
        return f.Bool(&r->identify);
    if (f.key == "shared_uid")
        return f.Bool(sharedUid);
    if (f.key == "personality_names")
        return ReadNames(f, r);
    if (f.key == "footprints")
        return ReadFootprints(f, r);
    if (f.key == "behaviour")
        return ReadBehaviour(f, r);
    return f.Fail("unknown key \"" + f.key + "\"");
}

bool ReadResponder(const json& o, const std::string& where, std::set<uint64_t>* seen, RdmResponder* r,
                   std::string* problem)
{
    if (!o.is_object()) {
        *problem = where + "not an object";
        return false;
    }
    bool haveUid = false, sharedUid = false;
    for (auto it = o.begin(); it != o.end(); ++it)
        if (!ReadKey(Field{it.key(), it.value(), where, problem}, r, &haveUid, &sharedUid))
            return false;
    if (!haveUid)
        *problem = where + "no uid";
    else if (r->personality > r->footprints.size())
        *problem = where + "personality is beyond the footprints given";
    else if (!seen->insert(Value(r->uid)).second && !sharedUid)
        *problem =
            where + "a second responder with the same uid (say \"shared_uid\": true if it is meant)";
    else
        return true;
    return false;
}

bool ReadFile(const char* path, std::vector<RdmResponder>* out, std::string* problem)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        *problem = std::string("--rdm: cannot read ") + path;
        return false;
    }
    std::vector<RdmResponder> read;
    if (!ParseRdmResponders(text.str(), &read, problem)) {
        *problem = std::string("--rdm ") + path + ": " + *problem;
        return false;
    }
    out->insert(out->end(), read.begin(), read.end());
    return true;
}

}  // namespace

bool ParseRdmResponders(const std::string& text, std::vector<RdmResponder>* out, std::string* problem)
{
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
        RdmResponder r;
        if (!ReadResponder((*list)[k], "responder " + std::to_string(k + 1) + ": ", &seen, &r, problem))
            return false;
        out->push_back(r);
    }
    return true;
}

void RdmSetup::ApplyTo(RdmLine& line) const
{
    line.SetModel(model);
    line.SetNoAnswerMessages(noAnswerMessages);
    for (const RdmResponder& r : responders)
        line.Add(r);
}

const char kRdmOptionsHelp[] =
    "\n"
    "RDM responders on the line (labels 7 and 11; answers come as label 5):\n"
    "  --rdm FILE               RDM responders on the line, from a JSON file: an\n"
    "                           array of objects with \"uid\" (MMMM:DDDDDDDD) and\n"
    "                           optionally manufacturer, model, label, software,\n"
    "                           footprints, personality_names, personality,\n"
    "                           start_address, identify, sub_devices,\n"
    "                           model_id, category, software_version, sensors,\n"
    "                           behaviour (normal, late, overflow, nack, silent,\n"
    "                           empty), preamble, ack_timer_ms, overflow_chunk,\n"
    "                           nack_reason, shared_uid (true: a second responder\n"
    "                           with the UID of another)\n"
    "  --rdm-random N           N responders with random UIDs (1 to 1000)\n"
    "  --rdm-seed S             the seed of the --rdm-random after it (default 1)\n"
    "  --rdm-consecutive N      N responders 7FF0:00000001, 7FF0:00000002, ...\n"
    "  --rdm-wired-and          answers at once combine bit by bit as a wired AND\n"
    "                           (default: mixed, never a clean answer)\n"
    "  --rdm-no-timeout         no label 12 after a request that heard nothing (as\n"
    "                           older firmware)\n";

int TakeRdmOption(int argc, char** argv, int* i, RdmSetup* out, std::string* problem)
{
    static uint32_t seed = 1;
    const std::string a = argv[*i];
    if (a == "--rdm-wired-and" || a == "--rdm-no-timeout") {
        if (a == "--rdm-wired-and")
            out->model = RdmLineModel::WiredAnd;
        else
            out->noAnswerMessages = false;
        return 1;
    }
    if (a != "--rdm" && a != "--rdm-random" && a != "--rdm-consecutive" && a != "--rdm-seed")
        return 0;
    if (*i + 1 >= argc || argv[*i + 1][0] == '\0') {
        *problem = a + " needs a value";
        return -1;
    }
    const char* value = argv[++*i];
    if (a == "--rdm")
        return ReadFile(value, &out->responders, problem) ? 1 : -1;
    char* end = nullptr;
    const long n = std::strtol(value, &end, 0);
    const bool isSeed = a == "--rdm-seed";
    if (end == value || *end != '\0' || n < (isSeed ? 0 : 1) || n > (isSeed ? 0x7FFFFFFFL : 1000)) {
        *problem =
            a + ": \"" + value + "\" is not " + (isSeed ? "a seed (0 or more)" : "a count of 1 to 1000");
        return -1;
    }
    if (isSeed) {
        seed = uint32_t(n);
        return 1;
    }
    const std::vector<RdmResponder> made = a == "--rdm-random"
                                               ? RandomRdmResponders(int(n), seed)
                                               : ConsecutiveRdmResponders(int(n), 0x7FF0, 1);
    out->responders.insert(out->responders.end(), made.begin(), made.end());
    return 1;
}

}  // namespace bench
