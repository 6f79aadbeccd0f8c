// A configuration put in place, all or nothing: what runs (outputs, inputs,
// sockets, the loop's epoll set), and a new configuration's resources,
// gathered before anything running changes and then committed.
#ifndef ENTTECDMXUSB_NET_BRIDGE_APPLY_H
#define ENTTECDMXUSB_NET_BRIDGE_APPLY_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <enttec/net/dmx_bridge.h>

#include "bridge_inputs.h"
#include "bridge_outputs.h"
#include "bridge_sockets.h"

namespace enttec {
namespace net {
namespace bridge {

// What the bridge runs; the loop reads it under the bridge's lock, and
// only the owner's thread (Start, Reload, Stop) changes it.
struct RunState {
    BridgeConfig config;
    uint32_t bind = 0;
    std::vector<Cidr> allow;
    std::vector<std::unique_ptr<Output>> outputs;
    std::vector<std::unique_ptr<Input>> inputs;
    Sockets sockets;
    int epollFd = -1;
    std::vector<int> retiredEpolls;  // replaced by a reload; the loop closes them
    uint64_t generation = 0;  // one more at each new epoll set
    // Every stream stopped, every input terminated, every descriptor closed.
    void Close();
};

// What a configuration's outputs and inputs need of the bridge.
struct Context {
    int wakeFd = -1;  // in every epoll set
    std::function<void()> wake;  // for the streams' state changes
    const uint8_t* cid = nullptr;  // the inputs' CID
    std::vector<BridgeEvent>* events = nullptr;  // under the bridge's lock
};

// Where a new output's or input's stream comes from.
struct StreamSource {
    int keptOutput = -1;  // an old output that runs on
    int keptInput = -1;  // an old input that runs on
    // An old output's or input's stream object, reopened on its own node at
    // the commit (its descriptor is kept; only a thread is made).
    int streamOfOutput = -1;
    int streamOfInput = -1;
    bool Reused() const { return streamOfOutput >= 0 || streamOfInput >= 0; }
};

// A new configuration's resources: its locks and sockets, its epoll set,
// its new inputs' sockets and its new streams (begun; those reopened on a
// running node wait for the commit).
struct Gathered {
    Sockets sockets;
    int epollFd = -1;
    std::vector<StreamSource> outputFrom, inputFrom;
    std::vector<std::unique_ptr<Output>> outputs;  // null where kept
    std::vector<std::unique_ptr<Input>> inputs;  // null where kept
    void Release();
};

// fd added to an epoll set for reading; false with errno set.
bool AddToEpoll(int epollFd, int fd);
// Everything configuration c on address bind needs beyond what runs; the
// error when one cannot be made (then Release what was).
BridgeError Gather(const RunState& running, const BridgeConfig& c, uint32_t bind, const Context& ctx,
                   Gathered* g);
// The old streams the new configuration reopens, stopped and begun with the
// new settings. When one cannot start, each is given back and begun as it
// was, and the error (nothing else has changed; those that could not begin
// again are in its `stopped`).
BridgeError ReopenTaken(RunState& running, Gathered& g, const Context& ctx);
// The gathered configuration in place of the running one: kept outputs
// take their new merge settings, the sources of restarted and removed
// outputs each get SourceLost, dropped inputs are terminated. A Reload
// event with the changes when `reload`.
void Commit(RunState& running, const BridgeConfig& c, uint32_t bind, Gathered& g, const Context& ctx,
            bool reload, int64_t now);

}  // namespace bridge
}  // namespace net
}  // namespace enttec

#endif
