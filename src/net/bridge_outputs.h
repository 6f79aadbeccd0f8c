// The bridge's interfaces: a stream opened beside the others, and an output
// (its stream, its merger).
#ifndef ENTTECDMXUSB_NET_BRIDGE_OUTPUTS_H
#define ENTTECDMXUSB_NET_BRIDGE_OUTPUTS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <enttec/dmx_stream.h>
#include <enttec/net/dmx_bridge.h>
#include <enttec/net/merger.h>

namespace enttec {
namespace net {
namespace bridge {

// A stream opened beside the others: Open returns at once (start-lost) and
// the stream's thread finds the node; absent ones are waited for there.
struct BridgeStream {
    std::atomic<bool> everUp{false};
    bool opened = false;
    int64_t startNs = 0;
    int detectMs = 1000;
    // Last, so that it stops before the flag its callback sets goes.
    std::unique_ptr<DmxStream> stream = std::make_unique<DmxStream>();

    // Opens with startLost and reconnect; `wake` runs on each state change
    // (on the stream's thread).
    void Begin(const std::string& path, _EnttecInterfaces kind, DmxStreamOptions opt,
               const std::function<void()>& wake);
    void End() { stream->Stop(); }
    // Absent or silent: lost after running, or not found yet after an
    // attempt, or when the first attempt has had its time (a detection).
    bool Down() const;
    bool Up() const { return opened && stream->State() == StreamState::Running; }
    const char* Reason() const;   // InterfaceLost's reason
};

struct Output {
    BridgeOutput config;
    int index = 0;   // in the configuration's outputs
    std::unique_ptr<BridgeStream> open;
    std::unique_ptr<Merger> merger;
    bool reportedDown = false;
    uint64_t batches = 0;

    // A new merger from config.merge; its source events go to *events as
    // BridgeEvents (the merger runs under the lock that guards *events).
    void SetMerger(std::vector<BridgeEvent>* events);
    // Gives changed levels to the stream.
    void Flush();
    // An InterfaceLost or InterfaceBack event when the interface changed.
    bool StateEvent(BridgeEvent* ev);
    BridgeOutputStats Stats() const;
};

// An output with its stream opening (realtime asked for).
std::unique_ptr<Output> NewOutput(const BridgeOutput& config, const std::function<void()>& wake);

}  // namespace bridge
}  // namespace net
}  // namespace enttec

#endif
