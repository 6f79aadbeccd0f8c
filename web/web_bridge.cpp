/*
 * Serves the web page from a running bridge: Api hands the server a set of functions that read the
 * bridge's statistics, write through its console, or pass on to RDM. Two locks divide the state.
 * mu_ guards the configuration and the records of consoles, discoveries and identifying
 * responders; sinkMu_ guards the notice sink. The bridge is called and notices are sent with mu_
 * free, so neither a slow call nor a sink that asks for the state can block on it.
 */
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
        // Any state other than "started" counts as the end of the discovery.
        if (event.state == "started")
            discovering_.insert(event.output);
        else
            discovering_.erase(event.output);
    }
    Notify({WebNotice::Kind::Bridge, -1, json});
}

void BridgeWeb::Notify(const WebNotice& n)
{
    // The sink runs under sinkMu_, which is how subscribe can promise that the old one is no
    // longer running when it returns. A sink must therefore not call subscribe itself: the mutex
    // is not recursive.
    std::lock_guard<std::mutex> lock(sinkMu_);
    if (sink_)
        sink_(n);
}

std::string BridgeWeb::State()
{
    const net::BridgeStats stats = bridge_->Stats();
    std::lock_guard<std::mutex> lock(mu_);
    Json doc = dmxusb::BridgePageState(config_, stats, version_, started_, kDefaultPriority);
    // The console taken: its source is the page's (the bridge merges it as
    // one of its own under the name "web").
    for (const auto& kv : consoles_) {
        // A console may be recorded for an output that a later configuration no longer has.
        // Indexing past the end would make the JSON array grow with nulls, so such entries are
        // skipped.
        if (kv.first < 0 || size_t(kv.first) >= doc["outputs"].size())
            continue;
        Json& o = doc["outputs"][size_t(kv.first)];
        o["console"] = Json::object({{"taken", true}, {"priority", kv.second}});
        for (Json& src : o["sources"])
            if (src.value("name", "") == "web" && src.value("protocol", "") == "sacn") {
                src["protocol"] = "web";
                src["cid"] = nullptr;
            }
    }
    // Names can hold bytes that are not valid UTF-8; by default dump would throw on them, here it
    // replaces them.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

WebReply BridgeWeb::Console(int output, bool take, int priority)
{
    if (!bridge_->WebConsole(output, take, priority))
        return WebReply::Fail(404, "not_found", "no output " + std::to_string(output));
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (take)
            consoles_[output] = priority;
        else
            consoles_.erase(output);
    }
    Notify({WebNotice::Kind::State, output, ""});
    Notify({WebNotice::Kind::Levels, output, ""});
    return WebReply::Ok();
}

// The functions capture this, so the BridgeWeb must outlive the WebApi and its copies.
WebApi BridgeWeb::Api()
{
    WebApi a;
    a.state = [this] { return State(); };
    a.levels = [this](int output, Levels* out) { return bridge_->OutputLevels(output, out->data()); };
    // Levels notices are sent only for the page's own writes; changes from other sources are found
    // by polling.
    a.pollLevels = true;
    a.console = [this](int output, bool take, int priority) { return Console(output, take, priority); };
    a.setLevels = [this](int output, const std::vector<std::pair<int, int>>& slots) {
        // A false result is answered as 409, the console not being taken. consoles_ is left alone,
        // so State goes on reporting the priority given when it was taken.
        if (!bridge_->WebConsole(output, true, 0, &slots))
            return WebReply::Fail(409, "not_taken",
                                  "take the console of output " + std::to_string(output) +
                                      " first (POST .../console {\"take\": true})");
        Notify({WebNotice::Kind::Levels, output, ""});
        return WebReply::Ok();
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
