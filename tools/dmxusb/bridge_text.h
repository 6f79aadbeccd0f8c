// The bridge's lines as dmxusb bridge prints them: an event as a line of
// text, the status line, a device as a line shows it.
#ifndef DMXUSB_BRIDGE_TEXT_H
#define DMXUSB_BRIDGE_TEXT_H

#include <cstddef>
#include <string>

#include <enttec/net/dmx_bridge.h>

namespace dmxusb {

// "source lost: sACN universe 1 from \"desk\" (cid ...), priority 100 on /dev/ttyUSB0 (reload)".
std::string BridgeEventText(const enttec::net::BridgeEvent& e);
// "bridge: 2 outputs running, 3 sources  ttyUSB0 running 2 sources  ..." in
// at most `width` columns: the outputs' node names give way to their last
// path part first, then fields go from the end. `idle`: nothing runs.
std::string BridgeStatusLine(const enttec::net::BridgeStats& s, bool idle, size_t width);
// A device path from a file or the command line, escaped and cut as a line shows it.
std::string DeviceShown(const std::string& device);

}  // namespace dmxusb

#endif
