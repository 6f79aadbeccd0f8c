// BridgeWeb: a WebApi filled from a running DmxBridge's public API, for the
// tool and the Python module.
//
// The state comes from the bridge's statistics and the configuration it
// runs; the levels from OutputLevels (looked at while a stream is open); the
// events from the bridge's event callback, which the owner forwards to
// OnEvent with the event's JSON as --json prints it; the console through
// DmxBridge::WebConsole; RDM through the output's gateway (an output with
// "rdm" on), the calls waited for on the server's thread.
#ifndef DMXUSB_WEB_BRIDGE_H
#define DMXUSB_WEB_BRIDGE_H

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <enttec/net/dmx_bridge.h>
#include <enttec/rdm/rdm_codec.h>

#include "web_api.h"
#include "web_rules.h"

namespace enttec {
namespace web {

class BridgeWeb {
public:
    // `reload` rereads the configuration (as SIGHUP does); it runs on the
    // server's thread and returns at once.
    BridgeWeb(net::DmxBridge* bridge, std::string version, double startedEpoch,
              std::function<WebReply()> reload);

    // The configuration the bridge runs now (after Start and each Reload).
    void SetConfig(const net::BridgeConfig& config);
    // An event of the bridge, with its JSON (from the bridge's callback).
    void OnEvent(const net::BridgeEvent& event, const std::string& json);

    WebApi Api();

private:
    std::string State();
    void Notify(const WebNotice& n);
    WebReply Console(int output, bool take, int priority);
    // RDM (web_bridge_rdm.cpp).
    bool Gateway(int output);
    std::string Responder(int output, rdm::Uid uid);
    WebReply Rdm(int output);
    WebReply Discover(int output);
    WebReply Identify(int output, RdmTarget target, bool on);
    WebReply Address(int output, RdmTarget target, int address);

    net::DmxBridge* bridge_;
    std::string version_;
    double started_;
    std::function<WebReply()> reload_;
    std::mutex mu_;
    net::BridgeConfig config_;
    std::map<int, int> consoles_;  // outputs whose console is taken, at their priority
    std::set<int> discovering_;  // outputs whose discovery the page started
    std::set<std::string> identifying_;  // "UID@OUTPUT" the page set identifying
    std::mutex sinkMu_;
    std::function<void(const WebNotice&)> sink_;
};

}  // namespace web
}  // namespace enttec

#endif
