// The names and texts of the bridge's public values: events, drops, errors.
#include <enttec/net/dmx_bridge.h>

namespace enttec {
namespace net {

// The switch has no default label, so that a compiler that checks switches can point out a kind
// added without a name; the "?" at the end is for a value outside the enumerators. The two
// functions below are built the same way.
const char* BridgeEventName(BridgeEvent::Kind kind)
{
    switch (kind) {
    case BridgeEvent::Kind::Source: return "source";
    case BridgeEvent::Kind::SourceLost: return "source_lost";
    case BridgeEvent::Kind::InterfaceLost: return "interface_lost";
    case BridgeEvent::Kind::InterfaceBack: return "interface_back";
    case BridgeEvent::Kind::Reload: return "reload";
    case BridgeEvent::Kind::SourceRefused: return "source_refused";
    case BridgeEvent::Kind::RdmDiscovery: return "rdm_discovery";
    case BridgeEvent::Kind::RdmTodSent: return "rdm_tod_sent";
    case BridgeEvent::Kind::ArtRdmDropped: return "artrdm_dropped";
    case BridgeEvent::Kind::NetworkSource: return "network_source";
    case BridgeEvent::Kind::NetworkSourceLost: return "network_source_lost";
    case BridgeEvent::Kind::UniverseUnannounced: return "universe_unannounced";
    }
    return "?";
}

const char* BridgeDropName(BridgeDrop d)
{
    switch (d) {
    case BridgeDrop::NotAllowed: return "not allowed";
    case BridgeDrop::NoOutput: return "no output";
    case BridgeDrop::NotForUs: return "not for us";
    case BridgeDrop::Oversize: return "oversize";
    }
    return "?";
}

const char* BridgeErrorKindName(BridgeError::Kind kind)
{
    switch (kind) {
    case BridgeError::Kind::None: return "none";
    case BridgeError::Kind::Config: return "config";
    case BridgeError::Kind::Running: return "running";
    case BridgeError::Kind::AddressInUse: return "address in use";
    case BridgeError::Kind::Resources: return "resources";
    case BridgeError::Kind::System: return "system";
    case BridgeError::Kind::Stream: return "stream";
    }
    return "?";
}

// Puts the path, if there is one, before the message, then lists what was left stopped. Path "a",
// message "bad" and stopped devices "x" and "y" give "a: bad; could not start again as it ran, and
// is stopped: x y".
std::string BridgeError::Text() const
{
    std::string text = path.empty() ? message : path + ": " + message;
    if (!stopped.empty()) {
        text += "; could not start again as it ran, and is stopped:";
        for (const std::string& d : stopped)
            text += " " + d;
    }
    return text;
}

// Adds up the reject counters of both protocols. Index 0 is passed over, and so are sACN's
// Discovery and Art-Net's OpCode, whose packets are not counted as malformed.
uint64_t BridgeStats::Malformed() const
{
    uint64_t n = 0;
    // The arrays are indexed by the reject enums' values, so a new reason below the count is
    // included here unless it is excepted like Discovery.
    for (int i = 1; i < kSacnRejectCount; ++i)
        if (i != int(SacnReject::Discovery))
            n += sacnRejected[i];
    for (int i = 1; i < kArtRejectCount; ++i)
        if (i != int(ArtReject::OpCode))
            n += artRejected[i];
    return n;
}

}  // namespace net
}  // namespace enttec
