// The bridge's events as dmxusb bridge --json prints them and the Python
// module gives them.
#include "bridge_records.h"

namespace dmxusb {

using namespace enttec::net;

// The keys of the gateway's and universe discovery's events.
namespace {

// Called for every event; a kind without keys of its own here falls to the default and leaves the
// document as it was.
void AddGatewayKeys(const BridgeEvent& e, Json* doc)
{
    Json& d = *doc;
    switch (e.kind) {
    case BridgeEvent::Kind::RdmDiscovery:
        d["state"] = e.state;
        // The results belong to the end of a discovery, so its other states carry only "state".
        // "incomplete" is then always there as a boolean, while "reason" appears only when it is
        // true.
        if (e.state == "ended") {
            d["uids"] = e.uids;
            d["responders"] = e.responders;
            d["incomplete"] = !e.incomplete.empty();
            if (!e.incomplete.empty())
                d["reason"] = e.incomplete;
        }
        break;
    case BridgeEvent::Kind::RdmTodSent: d["to"] = e.to; break;
    case BridgeEvent::Kind::ArtRdmDropped:
        d["count"] = e.count;
        d["reason"] = e.reason;
        break;
    case BridgeEvent::Kind::NetworkSource:
    case BridgeEvent::Kind::NetworkSourceLost:
        d["name"] = e.name;
        d["cid"] = e.cid;
        d["address"] = e.address;
        d["universes"] = e.universes;
        break;
    case BridgeEvent::Kind::UniverseUnannounced: d["universe"] = e.universe; break;
    default: break;
    }
}

}  // namespace

Json BridgeEventRecord(const BridgeEvent& e, double epochSeconds)
{
    Json doc;
    doc["event"] = BridgeEventName(e.kind);
    doc["time"] = epochSeconds;
    // These kinds concern the network rather than one interface, so they get no "output" key;
    // neither does a reload.
    const bool heard =
        e.kind == BridgeEvent::Kind::NetworkSource || e.kind == BridgeEvent::Kind::NetworkSourceLost ||
        e.kind == BridgeEvent::Kind::UniverseUnannounced || e.kind == BridgeEvent::Kind::ArtRdmDropped;
    if (e.kind != BridgeEvent::Kind::Reload && !heard)
        doc["output"] = e.device;
    if (e.kind == BridgeEvent::Kind::Source || e.kind == BridgeEvent::Kind::SourceLost ||
        e.kind == BridgeEvent::Kind::SourceRefused) {
        if (e.protocol == Protocol::Sacn) {
            doc["protocol"] = "sacn";
            doc["universe"] = e.universe;
            doc["name"] = e.name;
            doc["cid"] = e.cid;
            doc["priority"] = e.priority;
            if (e.kind == BridgeEvent::Kind::SourceLost)
                doc["terminated"] = e.terminated;
        } else {
            // Art-Net has no priority, name, CID nor termination of its own.
            doc["protocol"] = "artnet";
            // For Art-Net e.universe holds the whole 15-bit port-address: net in the top 7 bits,
            // then 4 bits of subnet and 4 of universe. 4660 (0x1234) gives net 18, subnet 3,
            // universe 4. So "universe" is 0 to 15 here, but the full number in an sACN event.
            doc["port_address"] = e.universe;
            doc["net"] = e.universe >> 8;
            doc["subnet"] = (e.universe >> 4) & 15;
            doc["universe"] = e.universe & 15;
            doc["address"] = e.address;
        }
    }
    // A source lost by a reload says so (one lost by silence or its end has no reason key).
    if (e.kind == BridgeEvent::Kind::InterfaceLost ||
        (e.kind == BridgeEvent::Kind::SourceLost && !e.reason.empty()))
        doc["reason"] = e.reason;
    AddGatewayKeys(e, &doc);
    if (e.kind == BridgeEvent::Kind::Reload) {
        doc["kept"] = e.kept;
        doc["restarted"] = e.restarted;
        doc["added"] = e.added;
        doc["removed"] = e.removed;
    }
    return doc;
}

std::string BridgeEventJson(const BridgeEvent& e, double epochSeconds)
{
    // An indent of -1 keeps the record on one line, and false leaves UTF-8 unescaped. Names come
    // from the network and may hold invalid UTF-8: replace writes U+FFFD for it, where the default
    // handler would throw.
    return BridgeEventRecord(e, epochSeconds).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace dmxusb
