// The bridge's configuration walked field by field out of its JSON document
// (config_reader), and its file.
#include "bridge_config.h"

#include <cmath>
#include <string>
#include <vector>

#include <enttec/net/artnet.h>
#include <enttec/net/sacn.h>

#include "config_reader.h"
#include "text.h"

namespace dmxusb {

using namespace enttec;
using namespace enttec::net;

namespace {

using Doc = ConfigJson;

const char kNotAnArray[] = "the configuration is one JSON object ({...}), not an array";

// The top's lists, and each output's and input's members.
const ConfigRules& Rules()
{
    // A function-local static is built once, on the first call, and C++ makes that safe when two
    // threads come at the same time. Both the text and the file reader get the same rules this
    // way.
    static const ConfigRules kRules = [] {
        ConfigRules r;
        r.maxBytes = kBridgeConfigMaxBytes;
        r.maxDepth = kBridgeConfigMaxDepth;
        r.depthNote = " (a configuration has 3)";
        r.recorded = {"outputs", "inputs", "allow", "comment", "outputs[]", "inputs[]"};
        return r;
    }();
    return kRules;
}

// The document walked into a BridgeConfig; the first fault found stops it.
class Walker {
public:
    explicit Walker(const std::unordered_map<std::string, int>& lines) : f_(lines) {}

    // Entries go into *c as they are accepted, so after a false return it may be half filled and
    // ReadBridgeConfigText drops it.
    bool Top(const Doc& root, BridgeConfig* c)
    {
        // An array is not an object either, so this test has to come first for its own message to
        // be seen.
        if (root.is_array())
            return f_.Fail("", kNotAnArray);
        if (!root.is_object())
            return f_.Fail("", "the configuration is one JSON object ({...})");
        if (!f_.Keys(root, "", {"bind", "allow", "name", "outputs", "inputs", "http", "comment"}) ||
            !f_.Text(root, "bind", "", &c->bind) || !f_.Text(root, "name", "", &c->name))
            return false;
        // With nlohmann's JSON, operator[] on a const object must not be given a missing key,
        // hence contains() before each lookup here.
        if (root.contains("allow")) {
            const Doc& allow = root["allow"];
            if (!allow.is_array())
                return f_.Fail("allow", "not a list of networks");
            for (size_t i = 0; i < allow.size(); ++i) {
                // Indexes count from 0: a fault in the second network is reported at "allow[1]".
                const std::string at = "allow[" + std::to_string(i) + "]";
                // get_ref throws on a value of another type, so the type is settled before the
                // string is touched.
                if (!allow[i].is_string())
                    return f_.Fail(at, "not a string");
                if (!f_.NoNul(allow[i].get_ref<const std::string&>(), at))
                    return false;
                c->allow.push_back(allow[i].get<std::string>());
            }
        }
        // Both lists are proved to be arrays before an entry is walked. An object has a size()
        // too, but indexing it by number throws. It also means a wrong "inputs" is reported ahead
        // of a fault inside an output.
        for (const char* list : {"outputs", "inputs"})
            if (root.contains(list) && !root[list].is_array())
                return f_.Fail(list, "not a list");
        if (root.contains("outputs"))
            for (size_t i = 0; i < root["outputs"].size(); ++i) {
                // Each entry starts from BridgeOutput's own defaults, so a key left out cannot
                // inherit a value from the entry before, and it joins the list only once it has
                // been accepted.
                BridgeOutput o;
                if (!Output(root["outputs"][i], "outputs[" + std::to_string(i) + "]", &o))
                    return false;
                c->outputs.push_back(std::move(o));
            }
        if (root.contains("inputs"))
            for (size_t i = 0; i < root["inputs"].size(); ++i) {
                BridgeInput in;
                if (!Input(root["inputs"][i], "inputs[" + std::to_string(i) + "]", &in))
                    return false;
                c->inputs.push_back(std::move(in));
            }
        return true;
    }

    // "http": {"listen", "token_file", "comment"}; the listen address is
    // its program's to judge.
    bool Http(const Doc& root, std::string* listen, std::string* tokenFile)
    {
        // Without the section both strings stay as the caller passed them, empty in
        // ReadBridgeConfigText, which means no page.
        if (!root.contains("http"))
            return true;
        const Doc& h = root["http"];
        if (!f_.Keys(h, "http", {"listen", "token_file", "comment"}) ||
            !f_.Text(h, "listen", "http", listen) || !f_.Text(h, "token_file", "http", tokenFile))
            return false;
        // An empty address counts as missing, because outside this function an empty listen
        // already means that no page is wanted.
        if (listen->empty())
            return f_.Fail("http.listen", "missing: the page's [ADDR:]PORT, such as \"127.0.0.1:8512\"");
        return true;
    }

    // The library's check, its message at the field's line.
    bool Check(const BridgeConfig& c)
    {
        // The check looks at the configuration as a whole, so it must run after Top has filled it.
        const BridgeConfigError problem = CheckBridgeConfig(c);
        if (problem.Ok())
            return true;
        // A configuration that runs nothing is one (the packaged file, until edited).
        if (problem.path == "outputs" && c.outputs.empty() && c.inputs.empty())
            return true;
        return f_.Fail(problem.path, Shown(problem.message, 400));
    }

    // The first fault, as the library's error.
    BridgeConfigError Error() const { return {f_.error.path, f_.error.line, f_.error.message}; }

private:
    // Shared by outputs and inputs, for which the device is the one key both must have.
    bool Device(const Doc& obj, const std::string& path, std::string* out)
    {
        if (!obj.contains("device"))
            return f_.Fail(ConfigPath(path, "device"), "missing");
        if (!f_.Text(obj, "device", path, out))
            return false;
        // The empty() guard keeps "" from being reported as a relative path.
        if (!out->empty() && (*out)[0] != '/')
            return f_.Fail(ConfigPath(path, "device"),
                           "'" + Shown(*out) +
                               "' is a relative path: give it from / (a service runs in /)");
        return true;
    }
    // The stream's options: their ranges are the library's (CheckBridgeConfig).
    bool StreamOptions(const Doc& o, const std::string& at, BridgeOutput* out)
    {
        // Needs out->kind, so Output sets that before it calls here.
        DmxStreamOptions& s = out->stream;
        if (!f_.Whole(o, "rate", at, &s.rate) || !f_.Whole(o, "break", at, &s.breakUs) ||
            !f_.Whole(o, "mab", at, &s.mabUs) || !f_.Whole(o, "slots", at, &s.slots))
            return false;
        // What counts is that the key is there, not its value: a "break" on a DMX USB PRO is
        // refused even if it equals the default. With both keys given, the fault is reported at
        // "break".
        if (out->kind != OPEN_DMX_USB && (o.contains("break") || o.contains("mab")))
            return f_.Fail(ConfigPath(at, o.contains("break") ? "break" : "mab"),
                           "only for an OPEN DMX USB (\"kind\": \"open\")");
        return true;
    }
    bool Output(const Doc& o, const std::string& at, BridgeOutput* out)
    {
        if (!f_.Keys(o, at,
                     {"device", "kind", "sacn", "artnet", "priority", "merge", "loss", "hold", "rate",
                      "break", "mab", "slots", "name", "rdm", "rdm_interval", "comment"}))
            return false;
        if (!f_.Bool(o, "rdm", at, &out->rdm) ||
            !f_.Int(o, "rdm_interval", at, 10, 3600, &out->rdmIntervalS))
            return false;
        // Zero stands for the first word of each pair given to Choice, so an output that names
        // none of them is "pro", "htp" and "hold".
        int open = 0, ltp = 0, blackout = 0;
        if (!Device(o, at, &out->device) || !f_.Text(o, "name", at, &out->name) ||
            !f_.Choice(o, "kind", at, "pro", "open", &open) ||
            !f_.Int(o, "sacn", at, 1, kSacnMaxUniverse, &out->sacnUniverse) ||
            !f_.Int(o, "priority", at, 0, kSacnMaxPriority, &out->merge.artnetPriority) ||
            !f_.Choice(o, "merge", at, "htp", "ltp", &ltp) ||
            !f_.Choice(o, "loss", at, "hold", "blackout", &blackout))
            return false;
        out->kind = open ? OPEN_DMX_USB : DMX_USB_PRO;
        out->merge.merge = ltp ? MergeMode::Ltp : MergeMode::Htp;
        out->merge.loss = blackout ? LossMode::Blackout : LossMode::Hold;
        // Set for each output here, and no key of the document can change it.
        out->stream.input = InputMode::Off;
        if (!StreamOptions(o, at, out))
            return false;
        // Comes after "loss" has been read, since blackout decides whether the key is allowed at
        // all.
        if (o.contains("hold")) {
            const Doc& h = o["hold"];
            if (!blackout)
                return f_.Fail(ConfigPath(at, "hold"),
                               "only with \"loss\": \"blackout\" (a held look stays until a "
                               "source comes)");
            if (!h.is_number() || h.get<double>() < 0 || h.get<double>() > 86400)
                return f_.Fail(ConfigPath(at, "hold"), "not a number of seconds, 0 to 86400");
            // Fractions are kept: 2.5 becomes 2500000000 ns. The range test above bounds the
            // product at 86400 * 1e9 = 8.64e13, well inside int64_t, so the rounding cannot
            // overflow.
            out->merge.holdNs = int64_t(std::llround(h.get<double>() * 1e9));
        }
        if (o.contains("artnet")) {
            const Doc& a = o["artnet"];
            int pa = -1;
            bool ok = false;
            // A negative number or one with a fraction is not unsigned, so -1 and 1.5 match
            // neither branch and leave ok false.
            if (a.is_number_unsigned()) {
                // Compared at 64 bits before narrowing: 4294967296 cut to a 32-bit int would be 0,
                // a valid port-address.
                ok = a.get<uint64_t>() <= uint64_t(kArtMaxPortAddress);
                pa = ok ? int(a.get<uint64_t>()) : -1;
            } else if (a.is_string()) {
                const std::string& s = a.get_ref<const std::string&>();
                // c_str() is read as ending at the first NUL, so without the find a string such as
                // "1.2.3", a NUL and more text could pass as "1.2.3".
                ok = s.find('\0') == std::string::npos && ParsePortAddress(s.c_str(), &pa);
            }
            if (!ok)
                return f_.Fail(ConfigPath(at, "artnet"),
                               "not a port-address, 0 to 32767 or \"NET.SUB.UNI\"");
            out->artnetPortAddress = pa;
        }
        // The two "not given" values differ because 0 is a valid port-address, while sACN
        // universes start at 1.
        if (out->sacnUniverse == 0 && out->artnetPortAddress < 0)
            return f_.Fail(at, "needs \"sacn\" or \"artnet\"");
        return true;
    }
    bool Input(const Doc& o, const std::string& at, BridgeInput* out)
    {
        if (!f_.Keys(o, at, {"device", "sacn", "priority", "to", "comment"}))
            return false;
        if (!Device(o, at, &out->device))
            return false;
        // Tested apart because Int lets an absent key through, as it does for an output that has
        // only "artnet".
        if (!o.contains("sacn"))
            return f_.Fail(ConfigPath(at, "sacn"), "missing");
        return f_.Int(o, "sacn", at, 1, kSacnMaxUniverse, &out->sacnUniverse) &&
               f_.Int(o, "priority", at, 0, kSacnMaxPriority, &out->priority) &&
               f_.Text(o, "to", at, &out->to);
    }

    // Holds the first fault as well as the lines. Fail records it and returns false, so "return
    // f_.Fail(...)" both reports and stops the walk, and Error reads it back afterwards.
    ConfigFields f_;
};

// ok stays false and the configuration keeps its defaults.
BridgeConfigRead Refused(const ConfigError& e)
{
    BridgeConfigRead r;
    r.error = {e.path, e.line, e.message};
    return r;
}

}  // namespace

BridgeConfigRead ReadBridgeConfigText(const std::string& text)
{
    const ConfigDoc doc = ReadConfigDoc(text, Rules());
    if (!doc.ok)
        return Refused(doc.error);
    Walker walker(doc.lines);
    BridgeConfigRead r;
    // The order matters: && stops at the first false, so the fault reported is the first one met,
    // and Check sees only a configuration that was walked to its end.
    if (!walker.Top(doc.root, &r.config) || !walker.Http(doc.root, &r.httpListen, &r.httpTokenFile) ||
        !walker.Check(r.config)) {
        r.error = walker.Error();
        // Throws away the entries accepted before the fault, so a caller who overlooks ok does not
        // run half a configuration.
        r.config = BridgeConfig();
        return r;
    }
    r.ok = true;
    return r;
}

BridgeConfigRead ReadBridgeConfigFile(const std::string& path)
{
    const ConfigFileText file = ReadConfigFileText(path, Rules());
    if (!file.ok)
        return Refused(file.error);
    return ReadBridgeConfigText(file.text);
}

std::string BridgeConfigErrorText(const std::string& file, const BridgeConfigError& e)
{
    return ConfigErrorText(file, {e.path, e.line, e.message});
}

}  // namespace dmxusb
