// The bridge's configuration beyond its check (which is public): which
// changes a reload can leave running, and the allow-list as networks.
#ifndef ENTTECDMXUSB_NET_BRIDGE_REUSE_H
#define ENTTECDMXUSB_NET_BRIDGE_REUSE_H

#include <string>
#include <vector>

#include <enttec/net/dmx_bridge.h>

namespace enttec {
namespace net {
namespace bridge {

// The same interface opened the same way, but for a DMX USB PRO's rate
// (DmxStream::SetRate): its stream can keep running.
bool SameStream(const BridgeOutput& a, const BridgeOutput& b);
// The same universe and port-address: the merger's sources are still its own.
bool SameSources(const BridgeOutput& a, const BridgeOutput& b);
bool SameMergeOptions(const BridgeOutput& a, const BridgeOutput& b);
bool SameInput(const BridgeInput& a, const BridgeInput& b);
// The networks of a checked allow-list.
std::vector<Cidr> AllowList(const std::vector<std::string>& allow);

}  // namespace bridge
}  // namespace net
}  // namespace enttec

#endif
