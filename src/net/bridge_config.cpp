/*
 * Checks a bridge configuration, compares parts of two configurations, and turns IPv4 addresses
 * and networks from text into numbers and back. CheckBridgeConfig goes from the bind address
 * through the allow list and the outputs to the inputs, and stops at the first fault, returned
 * with a path such as outputs[2].rdm; an empty fault means that all passed. The comparisons tell
 * apart a change of the stream, of the sources and of the merge, so that each can be handled on
 * its own. Nothing here keeps state between calls.
 */
#include <enttec/net/dmx_bridge.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "bridge_reuse.h"

namespace enttec {
namespace net {

namespace bridge {

// Compares the options one by one, so a stream option added later has to be added here too, or a
// change of it goes unseen.
bool SameStream(const BridgeOutput& a, const BridgeOutput& b)
{
    const DmxStreamOptions &x = a.stream, &y = b.stream;
    // A DMX USB PRO's rate changes on the running stream.
    const bool rate = x.rate == y.rate || a.kind == DMX_USB_PRO;
    return a.device == b.device && a.kind == b.kind && rate && x.breakUs == y.breakUs &&
           x.mabUs == y.mabUs && x.slots == y.slots && x.reconnect == y.reconnect &&
           x.input == y.input && x.devRoot == y.devRoot && x.detectMs == y.detectMs &&
           x.output == y.output;
}

// The RDM interval counts even while rdm is off, so changing it alone makes the two differ.
bool SameSources(const BridgeOutput& a, const BridgeOutput& b)
{
    return a.sacnUniverse == b.sacnUniverse && a.artnetPortAddress == b.artnetPortAddress &&
           a.rdm == b.rdm && a.rdmIntervalS == b.rdmIntervalS;
}

// Kept apart from SameStream and SameSources because an output that runs on can take new merge
// settings.
bool SameMergeOptions(const BridgeOutput& a, const BridgeOutput& b)
{
    const MergerOptions &x = a.merge, &y = b.merge;
    return x.merge == y.merge && x.loss == y.loss && x.holdNs == y.holdNs &&
           x.artnetPriority == y.artnetPriority && x.maxSacnSources == y.maxSacnSources &&
           x.maxArtSources == y.maxArtSources && x.sacnTimeoutNs == y.sacnTimeoutNs &&
           x.artTimeoutNs == y.artTimeoutNs && x.artSyncTimeoutNs == y.artSyncTimeoutNs;
}

// The destination is compared as text, not as a parsed address.
bool SameInput(const BridgeInput& a, const BridgeInput& b)
{
    return a.device == b.device && a.sacnUniverse == b.sacnUniverse && a.priority == b.priority &&
           a.to == b.to && a.devRoot == b.devRoot;
}

// Needs texts that CheckBridgeConfig has passed: the result of the parse is not looked at, and one
// entry is added for each text, in the same order.
std::vector<Cidr> AllowList(const std::vector<std::string>& allow)
{
    std::vector<Cidr> out;
    for (const std::string& a : allow) {
        Cidr c;
        ParseCidr(a, &c);
        out.push_back(c);
    }
    return out;
}

}  // namespace bridge

bool ParseIpv4(const std::string& text, uint32_t* out)
{
    in_addr a;
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *out = ntohl(a.s_addr);
    return true;
}

std::string Ipv4Text(uint32_t address)
{
    char text[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = htonl(address);
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

bool ParseCidr(const std::string& text, Cidr* out)
{
    // Without a slash, find gives npos and substr takes the whole text, so a bare address becomes
    // a /32.
    const size_t slash = text.find('/');
    uint32_t address = 0;
    if (!ParseIpv4(text.substr(0, slash), &address))
        return false;
    int bits = 32;
    if (slash != std::string::npos) {
        const std::string b = text.substr(slash + 1);
        // One or two digits and nothing else: this keeps signs and spaces out, and std::stoi can
        // neither throw nor overflow.
        if (b.empty() || b.size() > 2 || b.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bits = std::stoi(b);
        if (bits > 32)
            return false;
    }
    // A 32-bit value must not be shifted by 32, so /0 gets its mask separately. For /8 the shift
    // is 24 and the mask 0xFF000000.
    const uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    if ((address & ~mask) != 0)
        return false;
    out->network = address;
    out->mask = mask;
    return true;
}

std::string CidText(const uint8_t cid[16])
{
    // 32 hex digits, 4 hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", cid[0], cid[1],
                  cid[2], cid[3], cid[4], cid[5], cid[6], cid[7], cid[8], cid[9], cid[10], cid[11],
                  cid[12], cid[13], cid[14], cid[15]);
    return text;
}

std::string BridgeConfigError::Text() const { return path.empty() ? message : path + ": " + message; }

namespace {

BridgeConfigError Fault(std::string path, std::string message)
{
    BridgeConfigError e;
    e.path = std::move(path);
    e.message = std::move(message);
    return e;
}

// A value of the configuration as a message quotes it: cut after 40 bytes
// (at a character's start) with an ellipsis.
std::string Quoted(const std::string& text)
{
    const size_t most = 40;
    if (text.size() <= most)
        return "'" + text + "'";
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a two-byte character sits at bytes
    // 39 and 40, text[40] is such a byte, so the cut moves back to 39 and the character is left
    // out whole.
    size_t cut = most;
    while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80)
        --cut;
    return "'" + text.substr(0, cut) + "\u2026'";
}

std::string Outside(long value, long min, long max)
{
    return std::to_string(value) + " is outside " + std::to_string(min) + ".." + std::to_string(max);
}

// The stream's option as the configuration names it, with its value.
std::pair<const char*, int> StreamField(const std::string& field, const DmxStreamOptions& o)
{
    if (field == "rate")
        return {"rate", o.rate};
    if (field == "breakUs")
        return {"break", o.breakUs};
    if (field == "mabUs")
        return {"mab", o.mabUs};
    if (field == "slots")
        return {"slots", o.slots};
    if (field == "detectMs")
        return {"detect", o.detectMs};
    // A field without a name of its own goes under "stream", with 0 in place of a value.
    return {field == "kind" ? "kind" : "stream", 0};
}

// The stream's own check, of the options as the bridge opens them: its
// ranges are the only ones.
BridgeConfigError CheckStream(const BridgeOutput& o, const std::string& at)
{
    // A copy, so that setting the two flags does not alter the caller's configuration.
    DmxStreamOptions opt = o.stream;
    opt.startLost = opt.reconnect = true;
    const StreamOptionsCheck c = CheckStreamOptionFields(o.kind, opt);
    if (c.result == StreamResult::Ok)
        return {};
    const std::pair<const char*, int> f = StreamField(c.field, opt);
    const std::string path = at + f.first;
    const char* kind = o.kind == OPEN_DMX_USB ? " for an OPEN DMX USB" : " for a DMX USB PRO";
    // Comes before the range messages because max here is the highest rate that fits, and would
    // otherwise be printed as the end of a range.
    if (c.result == StreamResult::RateTooHigh)
        return Fault(path, "break, mark and " + std::to_string(opt.slots) + " slots do not fit in 1/" +
                               std::to_string(opt.rate) + " s (" + std::to_string(c.max) + " at most)");
    if (std::string(c.field) == "kind")
        return Fault(path, "neither pro nor open");
    // Equal non-zero limits leave a single value, so the message says whose setting it is; the
    // next test would print a range such as 5..5.
    if (c.min == c.max && c.max != 0)
        return Fault(path, "only for an OPEN DMX USB (a DMX USB PRO times its own)");
    if (c.max != 0)
        return Fault(path, Outside(f.second, c.min, c.max) + kind);
    return Fault(path, std::string(c.field) + " is not allowed" + kind);
}

}  // namespace

BridgeConfigError CheckBridgeConfig(const BridgeConfig& c)
{
    uint32_t bind = 0;
    if (!ParseIpv4(c.bind, &bind))
        return Fault("bind", Quoted(c.bind) + " is no IPv4 address");
    if (IN_MULTICAST(bind) || bind == 0xFFFFFFFFu)
        return Fault("bind", Quoted(c.bind) + " is no unicast address");
    for (size_t i = 0; i < c.allow.size(); ++i) {
        Cidr cidr;
        if (!ParseCidr(c.allow[i], &cidr))
            return Fault("allow[" + std::to_string(i) + "]",
                         Quoted(c.allow[i]) + " is no network such as 10.0.0.0/8");
    }
    if (c.outputs.empty() && c.inputs.empty())
        return Fault("outputs", "no output (and no input) is given");
    // A set, so that a rig of thousands is checked in linear time.
    std::unordered_set<std::string> devices;
    // insert reports false when the text is already there. Outputs and inputs share the set, so a
    // device named once in each is caught as well.
    auto twice = [&](const std::string& d) { return !devices.insert(d).second; };
    for (size_t i = 0; i < c.outputs.size(); ++i) {
        const BridgeOutput& o = c.outputs[i];
        const std::string at = "outputs[" + std::to_string(i) + "].";
        if (o.device.empty())
            return Fault(at + "device", "missing");
        if (twice(o.device))
            return Fault(at + "device", Quoted(o.device) + " is given twice");
        // Universe 0 and a negative port-address mean that the protocol is not used, and one of
        // the two must be. This has to come before the range check below, which lets 0 through: 0
        // gets that far only beside an Art-Net port-address, while -1 is refused there.
        if (o.sacnUniverse == 0 && o.artnetPortAddress < 0)
            return Fault(at + "sacn", "an output needs an sACN universe or an Art-Net port-address");
        if (o.sacnUniverse < 0 || o.sacnUniverse > kSacnMaxUniverse)
            return Fault(at + "sacn", Outside(o.sacnUniverse, 1, kSacnMaxUniverse));
        if (o.artnetPortAddress > kArtMaxPortAddress)
            return Fault(at + "artnet", Outside(o.artnetPortAddress, 0, kArtMaxPortAddress));
        if (o.rdm && o.kind == OPEN_DMX_USB)
            return Fault(at + "rdm", "an OPEN DMX USB cannot do RDM (it has no receiver)");
        if (o.rdm && o.artnetPortAddress < 0)
            return Fault(at + "rdm", "RDM over Art-Net needs an Art-Net port-address");
        // Checked even when rdm is off, so a bad interval is not left to show up when RDM is
        // turned on.
        if (o.rdmIntervalS < 10 || o.rdmIntervalS > 3600)
            return Fault(at + "rdm_interval", Outside(o.rdmIntervalS, 10, 3600));
        if (o.merge.artnetPriority < 0 || o.merge.artnetPriority > kSacnMaxPriority)
            return Fault(at + "priority", Outside(o.merge.artnetPriority, 0, kSacnMaxPriority));
        if (o.merge.holdNs < 0)
            return Fault(at + "hold", "below 0");
        // The output's own fields come first, so a fault in them is reported before one in its
        // stream options.
        const BridgeConfigError stream = CheckStream(o, at);
        if (!stream.Ok())
            return stream;
    }
    for (size_t i = 0; i < c.inputs.size(); ++i) {
        const BridgeInput& in = c.inputs[i];
        const std::string at = "inputs[" + std::to_string(i) + "].";
        if (in.device.empty())
            return Fault(at + "device", "missing");
        if (twice(in.device))
            return Fault(at + "device", Quoted(in.device) + " is given twice");
        // An input has no Art-Net alternative, so 0 is refused here, unlike for an output.
        if (in.sacnUniverse < 1 || in.sacnUniverse > kSacnMaxUniverse)
            return Fault(at + "sacn", Outside(in.sacnUniverse, 1, kSacnMaxUniverse));
        if (in.priority < 0 || in.priority > kSacnMaxPriority)
            return Fault(at + "priority", Outside(in.priority, 0, kSacnMaxPriority));
        uint32_t to = 0;
        if (!in.to.empty() && (!ParseIpv4(in.to, &to) || to == 0 || to == 0xFFFFFFFFu))
            return Fault(at + "to", Quoted(in.to) + " is no unicast or multicast address");
    }
    return {};
}

}  // namespace net
}  // namespace enttec
