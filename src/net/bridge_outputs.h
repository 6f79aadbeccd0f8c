// The bridge's interfaces: a stream opened beside the others, and an output
// (its stream, its merger, the sources it refused).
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
// the stream's thread finds the node; absent ones are waited for there. The
// object may be begun again after End (a restarted output keeps it, and
// with it the stream's wake-up descriptor).
struct BridgeStream {
    std::atomic<bool> everUp{false};
    bool opened = false;
    int64_t startNs = 0;
    int detectMs = 1000;
    // Last, so that it stops before the flag its callback sets goes.
    std::unique_ptr<DmxStream> stream = std::make_unique<DmxStream>();

    // Opens with startLost and reconnect; `wake` runs on each state change
    // (on the stream's thread). Ok, or why the stream could not start
    // (NoResources: its descriptor or thread), with its errno in *err.
    StreamResult Begin(const std::string& path, _EnttecInterfaces kind, DmxStreamOptions opt,
                       const std::function<void()>& wake, int* err);
    void End() { stream->Stop(); }
    // Absent or silent: lost after running, or not found yet after an
    // attempt, or when the first attempt has had its time (a detection).
    bool Down() const;
    bool Up() const { return opened && stream->State() == StreamState::Running; }
    const char* Reason() const;  // InterfaceLost's reason
};

// "outputs[1]: the stream cannot start: out of system resources (Too many open files)",
// of kind Resources (NoResources) or Stream.
BridgeError StreamStartError(const std::string& at, StreamResult r, int err);

struct Output {
    BridgeOutput config;
    int index = 0;  // in the configuration's outputs
    std::unique_ptr<BridgeStream> open;
    std::unique_ptr<Merger> merger;
    std::vector<BridgeEvent>* events = nullptr;  // guarded by the bridge's lock
    bool reportedDown = false;
    uint64_t batches = 0;
    uint64_t sourcesRefused = 0;
    uint64_t refusalsUntold = 0;
    static constexpr size_t kRefusedRemembered = 64;

    // Opens the stream (see BridgeStream::Begin).
    StreamResult Begin(const std::function<void()>& wake, int* err);
    // A new merger from config.merge; its source events go to *events.
    void SetMerger();
    // A SourceLost for each live source, with `reason` (the merger is to go).
    void LoseSources(const char* reason);
    // A packet the merger refused (TooManySources): a SourceRefused event,
    // once per source until it has been silent for its loss time. Beyond
    // kRefusedRemembered sources refused and not yet silent, the others are
    // counted (refusalsUntold), not told.
    void Refused(const MergeInput& in, int64_t now);
    // Gives changed levels to the stream.
    void Flush();
    // An InterfaceLost or InterfaceBack event when the interface changed.
    bool StateEvent(BridgeEvent* ev);
    BridgeOutputStats Stats() const;

private:
    // Told, and to be told again once silent for `quiet`.
    bool AlreadyTold(Protocol protocol, const uint8_t* cid, uint32_t address, int64_t now,
                     int64_t quiet);
    struct RefusedSource {
        Protocol protocol = Protocol::Sacn;
        uint8_t cid[16] = {};
        uint32_t address = 0;
        int64_t lastNs = 0;
    };
    std::vector<RefusedSource> refused_;
};

// An output of `config` (realtime asked for) with its merger and `stream`,
// not yet begun (nullptr: one is to be given before Begin).
std::unique_ptr<Output> MakeOutput(const BridgeOutput& config, std::vector<BridgeEvent>* events,
                                   std::unique_ptr<BridgeStream> stream);

}  // namespace bridge
}  // namespace net
}  // namespace enttec

#endif
