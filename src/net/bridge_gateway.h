// The bridge as an Art-Net RDM gateway: for each DMX USB PRO output with
// RDM on, a port with its table of devices (TOD), its discovery and its
// queue of ArtRdm requests, served on a thread of its own through the RDM
// controller on the output's stream (the one controller on that line).
//
// The bridge's thread hands each port what it takes (ArtTodRequest,
// ArtTodControl, ArtRdm, already allowed) and reads its state for
// ArtPollReply; the port's thread runs discovery and the requests and sends
// answers through `send` (a sendto on the bridge's Art-Net socket, safe from
// any thread). Events and drops are gathered for the bridge's thread.
#ifndef ENTTECDMXUSB_NET_BRIDGE_GATEWAY_H
#define ENTTECDMXUSB_NET_BRIDGE_GATEWAY_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <enttec/dmx_stream.h>
#include <enttec/net/artnet_rdm.h>
#include <enttec/rdm/rdm_controller.h>

namespace enttec {
namespace net {
namespace bridge {

const int kRdmQueueMax = 8;  // waiting besides the one on the line
const int kRdmQueuePerHost = 2;  // of those, from one address
const int kRdmRequesters = 32;
const int64_t kRequesterKeepNs = 600LL * 1000000000;
const int kRdmIntervalDefault = 60;  // s
const int kRdmIntervalMin = 10, kRdmIntervalMax = 3600;

// Why an ArtRdm (or another RDM packet) went no further.
enum class RdmDrop {
    Broadcast,  // not unicast to the bridge
    Discovery,  // a discovery command class
    NotGetOrSet,  // a response class, or another
    Malformed,  // the decoder refused it
    NoRdmPort,  // no output with RDM takes its port-address
    QueueFull,  // 8 already waiting on its port
};
constexpr int kRdmDropCount = static_cast<int>(RdmDrop::QueueFull) + 1;
const char* RdmDropName(RdmDrop d);  // "broadcast", "discovery class", ...

struct GatewayEvent {
    enum class Kind { DiscoveryStarted, DiscoveryEnded, TodSent } kind = Kind::DiscoveryStarted;
    int output = -1;
    std::vector<rdm::Uid> uids;  // DiscoveryEnded
    std::string incomplete;  // DiscoveryEnded: why it was cut short, "" when complete
    int64_t elapsedNs = 0;  // DiscoveryEnded: its own time
    std::vector<rdm::Uid> responders;  // DiscoveryEnded: those whose DEVICE_INFO answered
    uint32_t to = 0;  // TodSent (unasked)
};

// Sends one datagram to address:6454; false when it did not go.
using GatewaySend = std::function<bool(uint32_t to, const uint8_t* bytes, size_t n)>;

struct GatewayPortConfig {
    int output = -1;
    uint16_t portAddress = 0;
    uint8_t bindIndex = 1;
    int intervalS = kRdmIntervalDefault;
    // For tests: the controller's own settings (its limits).
    rdm::ControllerSettings controller;
};

class GatewayPort {
public:
    GatewayPort(const GatewayPortConfig& config, GatewaySend send);
    ~GatewayPort();  // Stop()
    GatewayPort(const GatewayPort&) = delete;
    GatewayPort& operator=(const GatewayPort&) = delete;

    // Starts the port's thread on a running DMX USB PRO stream, which must
    // outlive Stop; its first act is a full discovery.
    bool Start(DmxStream& stream);
    void Stop();
    const GatewayPortConfig& Config() const { return config_; }

    // ArtTodRequest listing this port, ArtTodControl for it: answered at
    // once with the table (TodNak until a first discovery has ended); the
    // sender is remembered for unasked tables.
    void TodRequest(uint32_t from, int64_t now);
    void TodControl(uint32_t from, TodControl command, int64_t now);
    // A unicast GET or SET for this port; false (QueueFull) when 8 wait,
    // or 2 from the same address.
    bool Request(uint32_t from, const ArtRdm& request);

    // A full discovery, asked by the bridge's owner; false when stopped.
    bool Rediscover();
    // A GET or SET through the port's controller on the caller's thread
    // (NotSent when the port is stopped).
    rdm::Result Call(rdm::CommandClass cc, rdm::Uid uid, uint16_t pid, const std::vector<uint8_t>& data);

    // ArtPollReply's GoodOutputB for this port (bit 7 clear: RDM on).
    uint8_t GoodOutputB() const;
    std::vector<rdm::Uid> Table() const;
    // The events since the last call.
    std::vector<GatewayEvent> TakeEvents();

private:
    struct Waiting {
        uint32_t from;
        uint16_t portAddress;
        std::vector<uint8_t> frame;  // from the start code
    };
    struct Requester {
        uint32_t address = 0;
        int64_t lastNs = 0;
    };
    void Run();
    void Discover(bool full);
    // A discovery's end: its table taken (and sent where it is due);
    // false when a stop or a flush came meanwhile.
    bool Publish(const rdm::Discovery& d);
    bool Stopping() const;
    void Serve(const Waiting& w);
    void Remember(uint32_t from, int64_t now);
    // Every block of the table to one address; requires mu_.
    void SendTable(uint32_t to);
    std::vector<uint32_t> LiveRequesters(int64_t now);

    GatewayPortConfig config_;
    GatewaySend send_;
    std::mutex callMu_;  // the controller, for Call beside Start and Stop
    std::unique_ptr<rdm::RdmController> controller_;
    std::thread thread_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool flush_ = true;  // a full discovery is due (the first, or AtcFlush)
    bool discovered_ = false;  // a first (or post-flush) discovery has ended
    bool discovering_ = false;
    bool background_ = true;
    int64_t nextNs_ = 0;  // the next incremental discovery
    std::vector<rdm::Uid> table_;
    std::deque<Waiting> queue_;
    Requester requesters_[kRdmRequesters];
    std::vector<uint32_t> flushers_;  // sent the table when the flush's discovery ends
    std::vector<GatewayEvent> events_;
    std::set<uint64_t> answered_;  // UIDs whose DEVICE_INFO answered (the port's thread only)
};

}  // namespace bridge
}  // namespace net
}  // namespace enttec

#endif
