// The bridge's DMX-in senders: a DMX USB PRO's input sent as one sACN
// source, from the input stream's thread.
#ifndef ENTTECDMXUSB_NET_BRIDGE_INPUTS_H
#define ENTTECDMXUSB_NET_BRIDGE_INPUTS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <netinet/in.h>

#include <enttec/net/dmx_bridge.h>
#include <enttec/net/sacn.h>

#include "bridge_outputs.h"

namespace enttec {
namespace net {
namespace bridge {

struct Input {
    BridgeInput config;
    uint32_t bind = 0;
    std::unique_ptr<BridgeStream> open;
    int fd = -1;
    sockaddr_in to{};
    SacnData packet;  // the fixed fields; levels per frame
    std::atomic<uint8_t> sequence{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> stopping{false};
};

// An input sending from `bind` as a source of the bridge's CID (varied by
// universe) named "NAME DEVICE", with its socket and `stream`, not yet
// begun (nullptr: one is to be given before BeginInput). nullptr with
// *error set when its socket cannot be made.
std::unique_ptr<Input> MakeInput(const BridgeInput& config, uint32_t bind, const uint8_t cid[16],
                                 const std::string& name, std::unique_ptr<BridgeStream> stream,
                                 BridgeError* error);
// Opens the input's stream (see BridgeStream::Begin); its frames are sent.
StreamResult BeginInput(Input& in, const std::function<void()>& wake, int* err);
// Stops the stream (unless it was taken for another), sends the
// stream-terminated packets and closes the socket.
void EndInput(Input& in);

}  // namespace bridge
}  // namespace net
}  // namespace enttec

#endif
