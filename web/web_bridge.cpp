#include "web_bridge.h"

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge_records.h"

namespace enttec {
namespace web {

using Json = nlohmann::json;
using net::BridgeConfig;

namespace {

const char kNoWebSource[] = "this bridge offers no web source yet";

}  // namespace

BridgeWeb::BridgeWeb(net::DmxBridge* bridge, std::string version, double startedEpoch,
                     std::function<WebReply()> reload)
    : bridge_(bridge), version_(std::move(version)), started_(startedEpoch), reload_(std::move(reload))
{
}

void BridgeWeb::SetConfig(const BridgeConfig& config)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        config_ = config;
    }
    Notify({WebNotice::Kind::State, -1, ""});
}

void BridgeWeb::OnEvent(const net::BridgeEvent& event, const std::string& json)
{
    if (event.kind == net::BridgeEvent::Kind::RdmDiscovery) {
        std::lock_guard<std::mutex> lock(mu_);
        if (event.state == "started")
            discovering_.insert(event.output);
        else
            discovering_.erase(event.output);
    }
    Notify({WebNotice::Kind::Bridge, -1, json});
}

void BridgeWeb::Notify(const WebNotice& n)
{
    std::lock_guard<std::mutex> lock(sinkMu_);
    if (sink_)
        sink_(n);
}

std::string BridgeWeb::State()
{
    const net::BridgeStats stats = bridge_->Stats();
    std::lock_guard<std::mutex> lock(mu_);
    const Json doc = dmxusb::BridgePageState(config_, stats, version_, started_, kDefaultPriority);
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

WebApi BridgeWeb::Api()
{
    WebApi a;
    a.state = [this] { return State(); };
    a.levels = [this](int output, Levels* out) { return bridge_->OutputLevels(output, out->data()); };
    a.pollLevels = true;
    a.console = [](int, bool, int) { return WebReply::Fail(503, "not_offered", kNoWebSource); };
    a.setLevels = [](int, const std::vector<std::pair<int, int>>&) {
        return WebReply::Fail(503, "not_offered", kNoWebSource);
    };
    a.rdm = [this](int output) { return Rdm(output); };
    a.rdmDiscover = [this](int output) { return Discover(output); };
    a.identify = [this](int output, RdmTarget uid, bool on) { return Identify(output, uid, on); };
    a.address = [this](int output, RdmTarget uid, int address) { return Address(output, uid, address); };
    a.reload = [this] {
        return reload_ ? reload_() : WebReply::Fail(503, "not_offered", "no reload here");
    };
    a.subscribe = [this](std::function<void(const WebNotice&)> sink) {
        std::lock_guard<std::mutex> lock(sinkMu_);
        sink_ = std::move(sink);
    };
    return a;
}

}  // namespace web
}  // namespace enttec
