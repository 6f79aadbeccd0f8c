// What the bridge does beyond levels, on its thread and under its lock: the
// Art-Net RDM gateway's ports, sACN synchronisation and universe discovery
// (heard, and sent for the inputs). The loop hands it the datagrams its rows
// decoded and ticks it; it gives back events and the held levels to apply.
#ifndef ENTTECDMXUSB_NET_BRIDGE_SERVICES_H
#define ENTTECDMXUSB_NET_BRIDGE_SERVICES_H

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "bridge_discovery.h"
#include "bridge_gateway.h"
#include "bridge_sync.h"
#include <enttec/net/artnet_rdm.h>
#include <enttec/net/dmx_bridge.h>
#include <enttec/net/sacn_discovery.h>

namespace enttec {
namespace net {
namespace bridge {

struct Output;
struct Sockets;

// Released levels into the mergers of their outputs (by index).
void ApplyHeldData(std::vector<HeldData>* held, const std::vector<std::unique_ptr<Output>>& outputs,
                   int64_t now);

class Services {
public:
    Services() = default;
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // The running configuration's: its name and CID for announcements, and
    // the Art-Net socket the gateway answers on (-1: none). Ports start at
    // the next Tick whose output's stream runs.
    void Configure(const BridgeConfig& config, uint32_t bind, const uint8_t cid[16], int artFd);
    // Every port stopped (before their streams may go: a reload, a stop).
    void StopPorts();

    // ArtTodRequest, ArtTodControl or ArtRdm from an allowed `from`,
    // `unicast` when sent to this host's own address.
    void TakeRdm(const ArtRdmPacket& p, uint32_t from, bool unicast, int64_t now);
    void TakeMalformed() { Drop(RdmDrop::Malformed); }
    void TakeList(const SacnUniverseList& l, uint32_t from, int64_t now);
    // sACN data for output `output`: true when it is held for its sync.
    bool Hold(int output, const SacnData& d, uint32_t from, int64_t now);
    // A sync packet: what it releases (apply them all in this pass).
    std::vector<HeldData> Sync(const SacnSync& s, int64_t now);

    // Ports started and stopped with their streams, syncs expired (their
    // held levels in *apply), announcements sent, events gathered.
    void Tick(const std::vector<std::unique_ptr<Output>>& outputs, int64_t now,
              std::vector<BridgeEvent>* events, std::vector<HeldData>* apply);
    // The multicast groups of the synchronisation addresses in use, and
    // the discovery universe's, not yet joined on `fd`.
    std::vector<int> GroupsToJoin();
    void Joined(int universe) { joined_.insert(universe); }
    // Joins them on the sockets' group socket (failures counted there).
    void JoinGroups(Sockets* sockets, uint32_t bind);

    // ArtPollReply's RDM bits of an output; false when it has no RDM port.
    bool PollBits(int output, uint8_t* goodOutputB) const;
    // The running gateway port of an output, nullptr when none.
    std::shared_ptr<GatewayPort> PortFor(int output) const;
    void AddStats(BridgeStats* s) const;

private:
    struct Port {
        int output = -1;
        const DmxStream* stream = nullptr;
        std::shared_ptr<GatewayPort> port;  // shared with a caller of RdmRequest
        bool running = false;
    };
    // An output's port of that port-address (`running`: only while its stream runs).
    Port* PortOf(uint16_t portAddress, bool running);
    void Drop(RdmDrop reason);
    void Announce(int64_t now);
    void WatchEvents(std::vector<BridgeEvent>* events);

    BridgeConfig config_;
    uint32_t bind_ = 0;
    uint8_t cid_[16] = {};
    int artFd_ = -1;
    int announceFd_ = -1;
    int64_t nextAnnounceNs_ = 0;
    std::vector<Port> ports_;
    SyncHold sync_;
    UniverseWatch watch_;
    std::set<int> joined_;
    uint64_t dropped_[kRdmDropCount] = {};
    uint64_t told_[kRdmDropCount] = {};
    int64_t nextDropNs_ = 0;
    uint64_t taken_ = 0, lists_ = 0, held_ = 0;
    std::vector<BridgeEvent> pending_;
};

}  // namespace bridge
}  // namespace net
}  // namespace enttec

#endif
