// The responders' JSON list and dmxemu's RDM options.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>

#include "config_reader.h"
#include "rdm_responders.h"
#include "rdm_wire.h"
#include "text.h"

namespace testbench {

using dmxusb::ConfigError;
using dmxusb::ConfigFields;
using dmxusb::ConfigPath;
using enttec::rdm::Uid;
using json = dmxusb::ConfigJson;
namespace w = wire;

namespace {

// Puts the manufacturer above the 32 device bits, the form that w::IsBroadcast tests and the set
// of seen uids compares: 7FF0:00000001 becomes 0x7FF000000001.
uint64_t Value(Uid u) { return uint64_t(u.manufacturer) << 32 | u.device; }

// "MMMM:DDDDDDDD" in hexadecimal, either case.
bool ReadUidText(const std::string& text, Uid* out)
{
    // The length is tested first, so text[4] exists; 13 is four digits, the colon and eight
    // digits. *out is written only after every digit has been read.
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

// One key's value being read: a fault is kept in `fields`, with the key's
// line and the responder's name ("responder N") as its path.
struct Field {
    const std::string& key;
    const json& obj;  // the responder
    const json& v;  // obj[key]
    const std::string& at;  // the responder's path in the document
    const std::string& who;  // "responder N"
    ConfigFields* fields;

    // fields->Fail gets the key's real path, and only afterwards is error.path replaced by the
    // responder's name. The false it returns lets a reader end with return Fail(...).
    bool Fail(const std::string& what) const
    {
        fields->Fail(ConfigPath(at, key), what);
        fields->error.path = who;
        return false;
    }
    bool Number(long lo, long hi, long* n) const
    {
        const std::string what =
            key + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
        // fields->Int works in int, so limits that fit one go through it. Of the keys in
        // kNumberKeys only software_version, up to 0xFFFFFFFF, takes the path below.
        if (hi <= INT32_MAX) {
            int i = 0;
            if (!fields->Int(obj, key, at, int(lo), int(hi), &i))
                return Fail(what);
            *n = i;
            return true;
        }
        if (!v.is_number_integer() || v.get<long>() < lo || v.get<long>() > hi)
            return Fail(what);
        *n = v.get<long>();
        return true;
    }
    bool Text(std::string* s) const
    {
        std::string t;
        if (!fields->Text(obj, key, at, &t)) {
            // A NUL byte: the reader's message says so.
            if (v.is_string()) {
                fields->error.path = who;
                return false;
            }
            return Fail(key + " must be a text of at most 32 bytes");
        }
        // size() counts bytes, not characters: 17 letters of two UTF-8 bytes each make 34 and are
        // refused.
        if (t.size() > size_t(w::kMaxText))
            return Fail(key + " must be a text of at most 32 bytes");
        *s = t;
        return true;
    }
    bool Bool(bool* b) const
    {
        if (!fields->Bool(obj, key, at, b))
            return Fail(key + " must be true or false");
        return true;
    }
};

// A number key: its range and where it goes.
struct NumberKey {
    const char* key;
    long lo, hi;
    std::function<void(RdmResponder&, long)> set;
};

// ReadKey checks lo and hi before it calls set, and each range fits the type that set casts to, so
// no value is cut short. A new key needs a range that keeps this true.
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
    // The order matters: get needs a string, and uid holds a value only once ReadUidText has
    // succeeded. IsBroadcast catches device FFFFFFFF under any manufacturer, such as
    // 7FF0:FFFFFFFF; the last test also turns away FFFF:00000001.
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
    // The names given replace those the responder started with. A fault further on leaves a
    // partial list, but ReadList then drops the whole responder.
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
    // The accepted words are those of RdmBehaviourName, in the same case. A new behaviour must be
    // added to this list and to the message below before a file can name it. A value that is not a
    // string matches nothing and gets the same message.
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
    // The table is tried first, then the keys with a reader of their own. The first match returns,
    // so a key that reaches the end is unknown, and a misspelt one is a fault instead of being
    // ignored.
    for (const NumberKey& k : kNumberKeys)
        if (f.key == k.key) {
            long n = 0;
            if (!f.Number(k.lo, k.hi, &n))
                return false;
            k.set(*r, n);
            return true;
        }
    // Noted before the value is checked, which is enough: a bad uid makes ReadResponder return
    // before it looks at haveUid.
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
    return f.Fail("unknown key \"" + dmxusb::Shown(f.key) + "\"");
}

// The responder at `at` into *r; its keys are read in the text's order.
bool ReadResponder(const json& o, const std::string& at, const std::string& who, ConfigFields* fields,
                   std::set<uint64_t>* seen, RdmResponder* r)
{
    const auto fail = [&](const std::string& what) {
        fields->Fail(at, what);
        fields->error.path = who;
        return false;
    };
    if (!o.is_object())
        return fail("not an object");
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it)
        keys.push_back(it.key());
    // Sorting by line makes the fault on the earliest line the one reported, whatever order the
    // object iterates in. Keys on one line compare equal, and the stable sort keeps them in the
    // object's order.
    std::stable_sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
        return fields->LineOf(ConfigPath(at, a)) < fields->LineOf(ConfigPath(at, b));
    });
    bool haveUid = false, sharedUid = false;
    for (const std::string& key : keys)
        if (!ReadKey(Field{key, o, o[key], at, who, fields}, r, &haveUid, &sharedUid))
            return false;
    if (!haveUid)
        return fail("no uid");
    // Checked after all the keys, since personality may stand before footprints in the text.
    // Personalities count from 1: with footprints [4, 10] the last is 2, and 3 fails. Without a
    // footprints key the responder's initial list decides.
    if (r->personality > r->footprints.size())
        return fail("personality is beyond the footprints given");
    // The insert comes first, so a uid is recorded even when it is marked as shared. The flag
    // counts on the later responder: if responders 1 and 3 have the same uid, responder 3 must
    // carry it, and having it on responder 1 alone does not help.
    if (!seen->insert(Value(r->uid)).second && !sharedUid)
        return fail("a second responder with the same uid (say \"shared_uid\": true if it is meant)");
    return true;
}

// Responders' lists are small; a generous bound all the same.
const dmxusb::ConfigRules& Rules()
{
    // Built once, on the first call, and used for texts and files alike. maxBytes and maxBytesText
    // state the same size and must change together.
    static const dmxusb::ConfigRules kRules = [] {
        dmxusb::ConfigRules r;
        r.noun = "list of responders";
        r.maxBytes = 16 << 20;
        r.maxBytesText = "16 MiB";
        r.depthNote = " (a list of responders has 4)";
        r.topArray = true;
        r.recorded = {"[]", "responders", "responders[]"};
        return r;
    }();
    return kRules;
}

// A path of the document as the messages name it: "[1].uid" and
// "responders[1].uid" are "responder 2: uid".
std::string Who(const std::string& path)
{
    // The path comes back unchanged unless an index stands at its start or right after
    // "responders". The test close <= open + 1 covers both "[]" and a bracket that closes before
    // one opens.
    const size_t open = path.find('[');
    const size_t close = path.find(']');
    if (open == std::string::npos || close == std::string::npos || close <= open + 1 ||
        (open != 0 && path.compare(0, open, "responders") != 0))
        return path;
    const std::string digits = path.substr(open + 1, close - open - 1);
    // With nine digits at most, std::stol below cannot overflow.
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return path;
    // Indexes count from 0 and the messages from 1, and a dot after the bracket is dropped. "[0]"
    // with nothing behind it gives just "responder 1".
    const std::string rest = path.substr(close + 1);
    return "responder " + std::to_string(std::stol(digits) + 1) +
           (rest.empty() ? "" : ": " + rest.substr(rest[0] == '.' ? 1 : 0));
}

// The list in `text`; on a fault, where and what.
bool ReadList(const std::string& text, std::vector<RdmResponder>* out, ConfigError* error)
{
    const dmxusb::ConfigDoc doc = dmxusb::ReadConfigDoc(text, Rules());
    if (!doc.ok) {
        *error = doc.error;
        error->path = Who(error->path);
        return false;
    }
    ConfigFields fields(doc.lines);
    const json* list = &doc.root;
    // Stays empty for a list at the top, whose paths begin "[0]"; under the key they begin
    // "responders[0]".
    std::string at;
    if (doc.root.is_object() && doc.root.contains("responders")) {
        list = &doc.root["responders"];
        at = "responders";
    }
    if (!list->is_array()) {
        fields.Fail(at, "expected an array of responders (or {\"responders\": [...]})");
        *error = fields.error;
        return false;
    }
    // Cleared only once there is an array to read, so an earlier fault leaves *out alone. A fault
    // in a later responder leaves those before it in *out.
    out->clear();
    // Lives for one list: uids are compared within it, not with responders that other options have
    // added.
    std::set<uint64_t> seen;
    for (size_t k = 0; k < list->size(); ++k) {
        RdmResponder r;
        if (!ReadResponder((*list)[k], at + "[" + std::to_string(k) + "]",
                           "responder " + std::to_string(k + 1), &fields, &seen, &r)) {
            *error = fields.error;
            return false;
        }
        out->push_back(r);
    }
    return true;
}

bool ReadFile(const char* path, std::vector<RdmResponder>* out, std::string* problem)
{
    const dmxusb::ConfigFileText file = dmxusb::ReadConfigFileText(path, Rules());
    if (!file.ok) {
        std::string why = file.error.message;
        // The problem text already says "cannot read", so the same words at the front of the
        // reader's message are taken off.
        const std::string cannot = "cannot be read: ";
        if (why.compare(0, cannot.size(), cannot) == 0)
            why.erase(0, cannot.size());
        *problem = "--rdm: cannot read " + dmxusb::Shown(path, 1000) + ": " + why;
        return false;
    }
    // ReadList clears its target, so the file is read into a list of its own. Responders from
    // earlier options survive, and a faulty file adds nothing.
    std::vector<RdmResponder> read;
    ConfigError error;
    if (!ReadList(file.text, &read, &error)) {
        *problem = "--rdm " + dmxusb::ConfigErrorText(path, error);
        return false;
    }
    out->insert(out->end(), read.begin(), read.end());
    return true;
}

}  // namespace

// Unlike ReadFile, this hands *out straight to ReadList, so what it held is replaced and not added
// to.
bool ParseRdmResponders(const std::string& text, std::vector<RdmResponder>* out, std::string* problem)
{
    ConfigError error;
    if (ReadList(text, out, &error))
        return true;
    *problem = dmxusb::ConfigErrorText("", error);
    return false;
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

// Returns 1 when argv[*i] was one of these options and was taken, 0 when it is not one of them and
// nothing was changed, and -1 with *problem set. An option with a value moves *i onto that value,
// so the caller's next step passes both.
int TakeRdmOption(int argc, char** argv, int* i, RdmSetup* out, std::string* problem)
{
    // Static because --rdm-seed and the --rdm-random that uses it arrive in separate calls. It
    // holds until the next --rdm-seed.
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
    // The next argument is taken as the value even if it looks like an option; only a missing or
    // empty one is refused, and *i has not moved then.
    if (*i + 1 >= argc || argv[*i + 1][0] == '\0') {
        *problem = a + " needs a value";
        return -1;
    }
    const char* value = argv[++*i];
    if (a == "--rdm")
        return ReadFile(value, &out->responders, problem) ? 1 : -1;
    char* end = nullptr;
    // Base 0 reads 0x10 as 16 and 010 as 8. end == value means there were no digits, and a nonzero
    // *end means something is left over, as in 12x. A count too large for long comes back as
    // LONG_MAX and fails the upper limit.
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

}  // namespace testbench
