#include "web_bridge.h"

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

namespace enttec {
namespace web {

using Json = nlohmann::json;
using net::BridgeConfig;
using net::BridgeOutput;
using net::BridgeOutputStats;

namespace {

const char kNoWebSource[] = "this bridge offers no web source yet";
const char kNoRdm[] = "this bridge offers no RDM on a running output yet";

const char* StateWord(const BridgeOutputStats& s)
{
    if (s.state == StreamState::Running)
        return "running";
    return s.state == StreamState::Lost ? "lost" : "opening";
}

Json Universe(const BridgeOutput& o)
{
    if (o.artnetPortAddress < 0)
        return nullptr;
    const int p = o.artnetPortAddress;
    return Json{{"net", p >> 8}, {"subnet", (p >> 4) & 15}, {"universe", p & 15}};
}

Json Sources(const BridgeOutputStats& s)
{
    Json list = Json::array();
    for (const net::BridgeSourceStats& src : s.sources) {
        const bool sacn = src.protocol == net::Protocol::Sacn;
        list.push_back({{"protocol", sacn ? "sacn" : "artnet"},
                        {"name", src.name},
                        {"cid", sacn ? Json(src.id) : Json(nullptr)},
                        {"address", sacn ? "" : src.id},
                        {"priority", src.priority},
                        {"packets", src.packets},
                        {"age_ms", nullptr},
                        {"state", "live"}});
    }
    return list;
}

Json OutputJson(int index, const BridgeOutput& c, const BridgeOutputStats& s)
{
    const bool pro = c.kind == DMX_USB_PRO;
    Json o = {{"index", index},
              {"device", c.device},
              {"kind", pro ? "pro" : "open"},
              {"state", StateWord(s)},
              {"sacn", c.sacnUniverse > 0 ? Json(c.sacnUniverse) : Json(nullptr)},
              {"artnet", Universe(c)},
              {"rate", c.stream.rate},
              {"merge", c.merge.merge == net::MergeMode::Htp ? "htp" : "ltp"},
              {"loss", c.merge.loss == net::LossMode::Hold ? "hold" : "blackout"},
              {"sources", Sources(s)},
              {"console", {{"taken", false}, {"priority", kDefaultPriority}}}};
    o[pro ? "messages" : "frames"] = s.stream.framesSent;
    if (pro)
        o["rdm"] = {{"responders", 0}, {"discovering", false}};
    return o;
}

}  // namespace

BridgeWeb::BridgeWeb(const net::DmxBridge* bridge, std::string version, double startedEpoch,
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

void BridgeWeb::OnEvent(const net::BridgeEvent&, const std::string& json)
{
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
    Json outputs = Json::array();
    for (size_t i = 0; i < config_.outputs.size() && i < stats.outputs.size(); ++i)
        outputs.push_back(OutputJson(int(i), config_.outputs[i], stats.outputs[i]));
    Json inputs = Json::array();
    for (const net::BridgeInput& in : config_.inputs)
        inputs.push_back({{"device", in.device}, {"sacn", in.sacnUniverse}, {"priority", in.priority}});
    Json doc = {{"version", version_},
                {"name", config_.name},
                {"started", int64_t(started_)},
                {"outputs", outputs},
                {"inputs", inputs}};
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
    a.rdm = [](int) { return WebReply::Fail(503, "not_offered", kNoRdm); };
    a.rdmDiscover = [](int) { return WebReply::Fail(503, "not_offered", kNoRdm); };
    a.identify = [](int, RdmTarget, bool) { return WebReply::Fail(503, "not_offered", kNoRdm); };
    a.address = [](int, RdmTarget, int) { return WebReply::Fail(503, "not_offered", kNoRdm); };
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
