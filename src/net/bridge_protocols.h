// The protocols the bridge takes, a row each: the UDP port, the decoder
// (which counts what it rejects), the key that routes a packet to outputs
// and how a source is named. The loop has one dispatch over what a row's
// decoder gives; a new protocol, or a new message of one, is a row (or an
// action) and its codec.
#ifndef ENTTECDMXUSB_NET_BRIDGE_PROTOCOLS_H
#define ENTTECDMXUSB_NET_BRIDGE_PROTOCOLS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <enttec/net/artnet.h>
#include <enttec/net/artnet_rdm.h>
#include <enttec/net/dmx_bridge.h>
#include <enttec/net/merger.h>
#include <enttec/net/sacn.h>
#include <enttec/net/sacn_discovery.h>

namespace enttec {
namespace net {
namespace bridge {

// What one datagram asks of the bridge.
struct Message {
    enum class Action {
        None,  // counted, nothing more
        Levels,  // `input` for the outputs of `key`
        Sync,  // the sender's sync: its held levels apply (the outputs of the row)
        Poll,  // a poll to answer
        Rdm,  // ArtTodRequest, ArtTodControl or ArtRdm (`rdm`), or one malformed (`rdmReject`)
        SacnSync,  // an sACN sync packet (`sacn.sync`): what it holds back applies
        UniverseList,  // an sACN universe discovery page (`list`)
    };
    Action action = Action::None;
    int key = -1;
    MergeInput input;  // points into the packets below
    SacnPacket sacn;
    ArtPacket art;
    ArtRdmPacket rdm;
    ArtRdmReject rdmReject = ArtRdmReject::Ok;
    SacnUniverseList list;
};

struct ProtocolRow {
    Protocol protocol;
    const char* name;  // "sacn", "artnet"
    int port;
    // The output's routing key for this protocol; -1: it takes none.
    int (*key)(const BridgeOutput& o);
    // Takes a datagram from `sender` apart into *m, counting it in *counters.
    void (*decode)(const uint8_t* p, size_t n, uint32_t sender, BridgeStats* counters, Message* m);
    // A source's id in the statistics (its CID's text, or its address).
    std::string (*id)(const MergeSource& s);
    // The source's own fields of an event (name and CID, or none).
    void (*describe)(const MergeSource& s, BridgeEvent* e);
};

constexpr int kProtocolCount = 2;
const ProtocolRow& RowOf(Protocol protocol);
// The rows in Protocol order.
const ProtocolRow* ProtocolRows();

// A source's name as it sent it (up to 64 bytes, no padding).
std::string SourceName(const MergeSource& s);

}  // namespace bridge
}  // namespace net
}  // namespace enttec

#endif
