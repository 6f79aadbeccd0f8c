#include <enttec/net/dmx_bridge.h>

#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "bridge_config.h"

namespace enttec {
namespace net {

namespace bridge {

bool SameStream(const BridgeOutput& a, const BridgeOutput& b)
{
    const DmxStreamOptions &x = a.stream, &y = b.stream;
    return a.device == b.device && a.kind == b.kind && x.rate == y.rate && x.breakUs == y.breakUs &&
           x.mabUs == y.mabUs && x.slots == y.slots && x.reconnect == y.reconnect &&
           x.input == y.input && x.devRoot == y.devRoot && x.detectMs == y.detectMs &&
           x.output == y.output;
}

bool SameMerge(const BridgeOutput& a, const BridgeOutput& b)
{
    const MergerOptions &x = a.merge, &y = b.merge;
    return a.sacnUniverse == b.sacnUniverse && a.artnetPortAddress == b.artnetPortAddress &&
           a.name == b.name && x.merge == y.merge && x.loss == y.loss && x.holdNs == y.holdNs &&
           x.artnetPriority == y.artnetPriority && x.maxSacnSources == y.maxSacnSources &&
           x.maxArtSources == y.maxArtSources && x.sacnTimeoutNs == y.sacnTimeoutNs &&
           x.artTimeoutNs == y.artTimeoutNs;
}

bool SameInput(const BridgeInput& a, const BridgeInput& b)
{
    return a.device == b.device && a.sacnUniverse == b.sacnUniverse && a.priority == b.priority &&
           a.to == b.to && a.devRoot == b.devRoot;
}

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
    const size_t slash = text.find('/');
    uint32_t address = 0;
    if (!ParseIpv4(text.substr(0, slash), &address))
        return false;
    int bits = 32;
    if (slash != std::string::npos) {
        const std::string b = text.substr(slash + 1);
        if (b.empty() || b.size() > 2 || b.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bits = std::stoi(b);
        if (bits > 32)
            return false;
    }
    const uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    if ((address & ~mask) != 0)
        return false;
    out->network = address;
    out->mask = mask;
    return true;
}

std::string CidText(const uint8_t cid[16])
{
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", cid[0],
                  cid[1], cid[2], cid[3], cid[4], cid[5], cid[6], cid[7], cid[8], cid[9], cid[10],
                  cid[11], cid[12], cid[13], cid[14], cid[15]);
    return text;
}

std::string CheckBridgeConfig(const BridgeConfig& c)
{
    uint32_t bind = 0;
    if (!ParseIpv4(c.bind, &bind))
        return "bind: '" + c.bind + "' is no IPv4 address";
    if (IN_MULTICAST(bind) || bind == 0xFFFFFFFFu)
        return "bind: '" + c.bind + "' is no unicast address";
    for (size_t i = 0; i < c.allow.size(); ++i) {
        Cidr cidr;
        if (!ParseCidr(c.allow[i], &cidr))
            return "allow[" + std::to_string(i) + "]: '" + c.allow[i] +
                   "' is no network such as 10.0.0.0/8";
    }
    if (c.outputs.empty() && c.inputs.empty())
        return "outputs: no output (and no input) is given";
    std::vector<std::string> devices;
    auto used = [&](const std::string& d) -> std::string {
        for (size_t i = 0; i < devices.size(); ++i)
            if (devices[i] == d)
                return std::to_string(i);
        devices.push_back(d);
        return "";
    };
    for (size_t i = 0; i < c.outputs.size(); ++i) {
        const BridgeOutput& o = c.outputs[i];
        const std::string at = "outputs[" + std::to_string(i) + "].";
        if (o.device.empty())
            return at + "device: missing";
        if (!used(o.device).empty())
            return at + "device: '" + o.device + "' is given twice";
        if (o.sacnUniverse == 0 && o.artnetPortAddress < 0)
            return at + "sacn: an output needs an sACN universe or an Art-Net port-address";
        if (o.sacnUniverse < 0 || o.sacnUniverse > kSacnMaxUniverse)
            return at + "sacn: " + std::to_string(o.sacnUniverse) + " is outside 1..63999";
        if (o.artnetPortAddress > kArtMaxPortAddress)
            return at + "artnet: " + std::to_string(o.artnetPortAddress) + " is outside 0..32767";
        if (o.merge.artnetPriority < 0 || o.merge.artnetPriority > kSacnMaxPriority)
            return at + "priority: " + std::to_string(o.merge.artnetPriority) + " is outside 0..200";
        if (o.merge.holdNs < 0)
            return at + "hold: below 0";
        if (o.kind != OPEN_DMX_USB && o.kind != DMX_USB_PRO)
            return at + "kind: neither pro nor open";
        const StreamResult r = CheckStreamOptions(o.kind, o.stream);
        if (r == StreamResult::RateTooHigh)
            return at + "rate: break, mark and " + std::to_string(o.stream.slots) +
                   " slots do not fit in 1/" + std::to_string(o.stream.rate) + " s";
        if (r != StreamResult::Ok)
            return at + "rate, break or mab: out of range for this kind";
    }
    for (size_t i = 0; i < c.inputs.size(); ++i) {
        const BridgeInput& in = c.inputs[i];
        const std::string at = "inputs[" + std::to_string(i) + "].";
        if (in.device.empty())
            return at + "device: missing";
        if (!used(in.device).empty())
            return at + "device: '" + in.device + "' is given twice";
        if (in.sacnUniverse < 1 || in.sacnUniverse > kSacnMaxUniverse)
            return at + "sacn: " + std::to_string(in.sacnUniverse) + " is outside 1..63999";
        if (in.priority < 0 || in.priority > kSacnMaxPriority)
            return at + "priority: " + std::to_string(in.priority) + " is outside 0..200";
        uint32_t to = 0;
        if (!in.to.empty() && (!ParseIpv4(in.to, &to) || to == 0 || to == 0xFFFFFFFFu))
            return at + "to: '" + in.to + "' is no unicast or multicast address";
    }
    return "";
}

}  // namespace net
}  // namespace enttec
