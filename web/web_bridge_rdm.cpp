// BridgeWeb's RDM: through an output's gateway (DmxBridge::RdmDiscover and
// RdmRequest), which runs beside the output's DMX, so its rate holds.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include <enttec/rdm/rdm_codec.h>

#include "web_bridge.h"

namespace enttec {
namespace web {

using Json = nlohmann::json;

namespace {

const char kNoGateway[] =
    "RDM from the page needs the output's RDM gateway (\"rdm\": true, with an Art-Net "
    "port-address, on a DMX USB PRO)";

// Lower-case hex at fixed width: 0x1a2b and 0x34 give "1a2b:00000034", 13 characters, which fit
// the buffer with the terminating zero.
std::string UidText(rdm::Uid uid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%08x", uid.manufacturer, unsigned(uid.device));
    return text;
}

bool ParseUidText(const std::string& text, rdm::Uid* out)
{
    unsigned m = 0, d = 0;
    char tail = 0;
    // Exactly two conversions must succeed. The length alone would let "1:2 and more." through;
    // there %c also matches, the count is 3 and the text is refused.
    if (text.size() != 13 || std::sscanf(text.c_str(), "%4x:%8x%c", &m, &d, &tail) != 2)
        return false;
    out->manufacturer = uint16_t(m);
    out->device = d;
    return true;
}

// Null for a request that failed, so one missing label does not spoil the record. Labels may be
// padded with zeros, so the text ends at the first; with none, find gives npos and substr keeps it
// all.
Json TextOrNull(const rdm::Result& r)
{
    if (!r.Ok())
        return nullptr;
    std::string s(r.data.begin(), r.data.end());
    return Json(s.substr(0, s.find('\0')));
}

// Turns an RDM result into an HTTP answer: a refusal by the responder is 400 with its reason, or
// "NACK" when the reason has no text; no gateway or no usable answer is 503.
WebReply Outcome(const rdm::Result& r)
{
    switch (r.status) {
    case rdm::Status::Ok: return WebReply::Ok();
    case rdm::Status::NotSent: return WebReply::Fail(503, "not_offered", kNoGateway);
    case rdm::Status::Nack:
        return WebReply::Fail(
            400, "rdm_nack",
            std::string("the responder refused it: ") +
                (rdm::NackReasonText(r.nackReason) ? rdm::NackReasonText(r.nackReason) : "NACK"));
    default:
        return WebReply::Fail(503, "rdm_no_answer", std::string("RDM: ") + rdm::StatusText(r.status));
    }
}

}  // namespace

bool BridgeWeb::Gateway(int output)
{
    const net::BridgeStats s = bridge_->Stats();
    return output >= 0 && size_t(output) < s.outputs.size() && s.outputs[size_t(output)].rdm;
}

// One responder in the keys of dmxusb rdm discover --json, and its label.
std::string BridgeWeb::Responder(int output, rdm::Uid uid)
{
    // Each call is a request on the line that is waited for, and a responder takes four of them.
    // They all come before mu_ is locked, so that events and other state are not held up
    // meanwhile.
    const auto get = [&](uint16_t pid) {
        return bridge_->RdmRequest(output, rdm::CommandClass::Get, uid, pid);
    };
    const rdm::Result info = get(rdm::kPidDeviceInfo);
    rdm::DeviceInfo d;
    bool have = false;
    if (info.Ok())
        if (const auto decoded = rdm::DecodeDeviceInfo(info.data.data(), int(info.data.size()))) {
            d = *decoded;
            have = true;
        }
    const auto number = [have](int v) { return have ? Json(v) : Json(nullptr); };
    Json o = {{"uid", UidText(uid)},
              {"manufacturer", TextOrNull(get(rdm::kPidManufacturerLabel))},
              {"model", TextOrNull(get(rdm::kPidDeviceModelDescription))},
              {"start_address", have && d.footprint != 0 ? Json(d.startAddress) : Json(nullptr)},
              {"footprint", number(d.footprint)},
              {"personality", number(d.personality)},
              {"personality_count", number(d.personalityCount)},
              {"label", TextOrNull(get(rdm::kPidDeviceLabel))}};
    std::lock_guard<std::mutex> lock(mu_);
    // This is what the page last set successfully, not a value read from the responder.
    o["identify"] = identifying_.count(UidText(uid) + "@" + std::to_string(output)) != 0;
    return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Asks the responders one after another, so the reply takes as long as all their requests: 10
// responders mean 40. A UID text that does not parse is left out of the list.
WebReply BridgeWeb::Rdm(int output)
{
    if (!Gateway(output))
        return WebReply::Fail(503, "not_offered", kNoGateway);
    const net::BridgeStats s = bridge_->Stats();
    Json list = Json::array();
    for (const std::string& text : s.outputs[size_t(output)].rdmUids) {
        rdm::Uid uid;
        if (ParseUidText(text, &uid))
            list.push_back(Json::parse(Responder(output, uid), nullptr, false));
    }
    bool discovering;
    {
        // Locked only after the loop, since Responder takes mu_ itself and would deadlock.
        std::lock_guard<std::mutex> lock(mu_);
        discovering = discovering_.count(output) != 0;
    }
    const Json doc = {{"output", output}, {"discovering", discovering}, {"responders", list}};
    return WebReply::Ok(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Does not wait for the result: 202 says that the discovery has started, and the responders appear
// in later calls of Rdm.
WebReply BridgeWeb::Discover(int output)
{
    if (!bridge_->RdmDiscover(output))
        return WebReply::Fail(503, "not_offered", kNoGateway);
    {
        std::lock_guard<std::mutex> lock(mu_);
        discovering_.insert(output);
    }
    Notify({WebNotice::Kind::State, output, ""});
    return WebReply{202, "{\"started\":true}", "", ""};
}

WebReply BridgeWeb::Identify(int output, RdmTarget target, bool on)
{
    const rdm::Uid uid{target.manufacturer, target.device};
    const WebReply r = Outcome(bridge_->RdmRequest(output, rdm::CommandClass::Set, uid,
                                                   rdm::kPidIdentifyDevice, {uint8_t(on)}));
    // Recorded only once the responder has accepted, so a refusal or silence leaves the old mark.
    // The key carries the output too, as a UID may be seen on more than one.
    if (r.status == 200) {
        std::lock_guard<std::mutex> lock(mu_);
        const std::string key = UidText(uid) + "@" + std::to_string(output);
        if (on)
            identifying_.insert(key);
        else
            identifying_.erase(key);
    }
    return r;
}

WebReply BridgeWeb::Address(int output, RdmTarget target, int address)
{
    const rdm::Uid uid{target.manufacturer, target.device};
    // The start address goes out high byte first: 300 (0x012C) is sent as 1, 44.
    return Outcome(bridge_->RdmRequest(output, rdm::CommandClass::Set, uid, rdm::kPidDmxStartAddress,
                                       {uint8_t(address >> 8), uint8_t(address & 0xFF)}));
}

}  // namespace web
}  // namespace enttec
