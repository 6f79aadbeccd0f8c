// BridgeWeb: a WebApi filled from a running DmxBridge's public API, for the
// tool and the Python module.
//
// The state comes from the bridge's statistics and the configuration it
// runs; the levels from OutputLevels (looked at while a stream is open); the
// events from the bridge's event callback, which the owner forwards to
// OnEvent with the event's JSON as --json prints it. The bridge offers no
// web source and no RDM on a running output yet: those writes answer 503.
#ifndef DMXUSB_WEB_BRIDGE_H
#define DMXUSB_WEB_BRIDGE_H

#include <functional>
#include <mutex>
#include <string>

#include <enttec/net/dmx_bridge.h>

#include "web_api.h"
#include "web_rules.h"

namespace enttec {
namespace web {

class BridgeWeb {
public:
    // `reload` rereads the configuration (as SIGHUP does); it runs on the
    // server's thread and returns at once.
    BridgeWeb(const net::DmxBridge* bridge, std::string version, double startedEpoch,
              std::function<WebReply()> reload);

    // The configuration the bridge runs now (after Start and each Reload).
    void SetConfig(const net::BridgeConfig& config);
    // An event of the bridge, with its JSON (from the bridge's callback).
    void OnEvent(const net::BridgeEvent& event, const std::string& json);

    WebApi Api();

private:
    std::string State();
    void Notify(const WebNotice& n);

    const net::DmxBridge* bridge_;
    std::string version_;
    double started_;
    std::function<WebReply()> reload_;
    std::mutex mu_;
    net::BridgeConfig config_;
    std::mutex sinkMu_;
    std::function<void(const WebNotice&)> sink_;
};

}  // namespace web
}  // namespace enttec

#endif
