// DmxBridge: sACN and Art-Net universes from the network out through the
// interfaces, several at once, and a DMX USB PRO's input back onto the
// network as sACN.
//
// One thread waits on every socket (epoll) and reads in batches (recvmmsg);
// each output has its own DmxStream (its own thread and timing) and its own
// Merger. A datagram from outside the allowed networks is dropped before it
// is decoded; every drop is counted by reason. The merged levels of an
// output reach its stream in one SetSlots call per batch of datagrams, so a
// frame never mixes two packets. Outputs whose interface is absent are
// waited for; the bridge runs meanwhile.
//
// Threads: Start, Reload and Stop belong to one owner; Stats may be called
// from any thread. The event callback runs on the bridge's thread (input
// sends run on the input stream's thread). The bridge's thread blocks every
// asynchronous signal; it is named "dmxbridge".
#ifndef ENTTECDMXUSB_DMX_BRIDGE_H
#define ENTTECDMXUSB_DMX_BRIDGE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <enttec/dmx_stream.h>
#include <enttec/net/merger.h>
#include <enttec/rdm/rdm_controller.h>

namespace enttec {
namespace net {

// An IPv4 network, host byte order.
struct Cidr {
    uint32_t network = 0;
    uint32_t mask = 0;
    bool Contains(uint32_t address) const { return (address & mask) == network; }
};
// "10.0.0.0/8", "192.168.1.7" (a /32); false for anything else (host bits
// set beyond the prefix are refused: "10.0.0.1/8").
bool ParseCidr(const std::string& text, Cidr* out);
// A dotted IPv4 address, host byte order.
bool ParseIpv4(const std::string& text, uint32_t* out);
std::string Ipv4Text(uint32_t address);
// A CID as its UUID text (8-4-4-4-12 lowercase hex).
std::string CidText(const uint8_t cid[16]);

struct BridgeOutput {
    std::string device;
    _EnttecInterfaces kind = DMX_USB_PRO;
    int sacnUniverse = 0;  // 1..63999, 0: none
    int artnetPortAddress = -1;  // 0..32767, -1: none
    std::string name;  // in ArtPollReply's long name ("" : the device)
    // An Art-Net RDM gateway port (a DMX USB PRO with a port-address): its
    // own discovery, ArtTodData and ArtRdm; background discovery every
    // rdmIntervalS (10..3600).
    bool rdm = false;
    int rdmIntervalS = 60;
    MergerOptions merge;
    DmxStreamOptions stream;  // the bridge asks for realtime itself
};

struct BridgeInput {
    std::string device;  // a DMX USB PRO
    int sacnUniverse = 1;
    int priority = 100;
    std::string to;  // unicast or multicast address; "": the universe's group
    std::string devRoot = "/dev";
};

struct BridgeConfig {
    std::string bind = "0.0.0.0";  // listen address; also ArtPollReply's and the multicast interface
    std::vector<std::string> allow;  // CIDR; empty: every source
    std::string name = "dmxusb bridge";  // short name and source name
    std::vector<BridgeOutput> outputs;
    std::vector<BridgeInput> inputs;
};

// What is wrong with a configuration: the field's path ("outputs[1].rate"),
// the line of the file that gave it (the library knows no file: 0, for a
// reader of files to fill in) and the message ("45 is outside 1..44 for an
// OPEN DMX USB"). An empty message: the configuration can run.
struct BridgeConfigError {
    std::string path;
    int line = 0;
    std::string message;
    bool Ok() const { return message.empty(); }
    std::string Text() const;  // "path: message" ("message" without a path)
};
// The first fault of a configuration (the stream options' ranges are
// CheckStreamOptionFields'); Ok() when it can run.
BridgeConfigError CheckBridgeConfig(const BridgeConfig& config);

struct BridgeEvent {
    enum class Kind {
        Source,
        SourceLost,
        InterfaceLost,
        InterfaceBack,
        Reload,
        SourceRefused,
        RdmDiscovery,
        RdmTodSent,
        ArtRdmDropped,
        NetworkSource,
        NetworkSourceLost,
        UniverseUnannounced,
    };
    Kind kind = Kind::Source;
    int output = -1;  // index in the configuration's outputs (-1: Reload, and
        // SourceLost of an output the reload removed)
    std::string device;
    Protocol protocol = Protocol::Sacn;
    int universe = 0;  // sACN universe or Art-Net port-address
    std::string name;  // sACN source name
    std::string cid;  // sACN
    std::string address;  // Art-Net (and the sACN sender's, for information)
    int priority = 0;
    bool terminated = false;  // SourceLost: stream terminated, not silence
    // InterfaceLost: what the stream last gave; SourceLost: "reload" when a
    // reload took the source's universe from the output or the output away
    // (universe is then the one the source was on), else "".
    std::string reason;
    // Reload: the outputs (by device) whose stream and merger run on
    // (settings that need no reopen changed in place), those reopened or
    // merged anew (their sources each got a SourceLost first), and those
    // added and removed.
    std::vector<std::string> kept, restarted, added, removed;
    // RdmDiscovery: "started" or "ended"; at the end the UIDs found
    // (MMMM:DDDDDDDD) and why it was cut short ("" when complete).
    std::string state;
    std::vector<std::string> uids;
    std::vector<std::string> responders;  // of uids, those whose DEVICE_INFO answered
    std::string incomplete;
    // RdmTodSent: the requester sent the table unasked.
    std::string to;
    // ArtRdmDropped: how many in the last second, with `reason`.
    uint64_t count = 0;
    // NetworkSource, NetworkSourceLost: what universe discovery heard
    // (name, cid, address and these); UniverseUnannounced: `universe`.
    std::vector<int> universes;
};
// "source", "source_lost", "interface_lost", "interface_back", "reload",
// "source_refused" (a source beyond an output's limit: once per source, and
// again after it was silent for its loss time), "rdm_discovery",
// "rdm_tod_sent", "artrdm_dropped" (at most once a second a reason),
// "network_source", "network_source_lost", "universe_unannounced".
const char* BridgeEventName(BridgeEvent::Kind kind);

// Why a datagram went no further than the bridge.
enum class BridgeDrop {
    NotAllowed,  // its source is outside the allowed networks
    NoOutput,  // no output takes its universe or port-address
    NotForUs,  // a unicast datagram to another local address
    Oversize,  // longer than any packet of the protocol
};
constexpr int kBridgeDropCount = static_cast<int>(BridgeDrop::Oversize) + 1;
const char* BridgeDropName(BridgeDrop d);  // "not allowed", ...

struct BridgeSourceStats {
    Protocol protocol = Protocol::Sacn;
    std::string id;  // CID text or address
    std::string name;
    int priority = 0;
    uint64_t packets = 0;
    uint64_t sequenceFaults = 0;
    int64_t ageMs = 0;  // since its last packet
    // Timed out, but its look is still the output's: kept with the others of
    // its universe that stopped with it, or lost and held by the output.
    bool held = false;
};

struct BridgeOutputStats {
    std::string device;
    StreamState state = StreamState::Stopped;
    bool waiting = false;  // interface absent or not answering
    uint64_t taken[kPacketOutcomeCount] = {};  // the merger's: applied, and dropped by reason
    uint64_t sequenceFaults = 0;
    uint64_t sourcesSeen = 0;
    uint64_t sourcesLost = 0;
    uint64_t interfaceLosses = 0;
    uint64_t batches = 0;  // SetSlots calls
    uint64_t sourcesRefused = 0;  // SourceRefused events
    uint64_t refusalsUntold = 0;  // refused sources not told: too many others were refused meanwhile
    int liveSources = 0;
    std::vector<BridgeSourceStats> sources;
    // An RDM gateway port: the table of its last discovery (MMMM:DDDDDDDD).
    bool rdm = false;
    std::vector<std::string> rdmUids;
    DmxStreamStats stream;
};

struct BridgeStats {
    uint64_t datagrams = 0;
    uint64_t reads = 0;  // recvmmsg calls that gave datagrams
    uint64_t sacnRejected[kSacnRejectCount] = {};  // [Ok]: taken
    uint64_t artRejected[kArtRejectCount] = {};
    uint64_t dropped[kBridgeDropCount] = {};
    uint64_t sacnSyncs = 0;
    uint64_t artPolls = 0;
    uint64_t artPollReplies = 0;
    uint64_t artSyncs = 0;
    uint64_t inputPacketsSent = 0;
    uint64_t joinFailures = 0;  // groups of the running configuration not joined
    uint64_t artRdm = 0;  // ArtTodRequest, ArtTodControl and ArtRdm taken
    uint64_t artRdmDropped = 0;  // ArtRdm dropped (artrdm_dropped events)
    uint64_t sacnLists = 0;  // universe discovery pages taken
    uint64_t sacnHeld = 0;  // sACN data held for its sync
    // What universe discovery hears (name, cid, address, universes).
    std::vector<BridgeEvent> networkSources;
    bool waitingForAddress = false;  // the bind address is not on any interface yet
    std::vector<BridgeOutputStats> outputs;
    // Malformed datagrams (every reject but Ok, Discovery and OpCode).
    uint64_t Malformed() const;
};

// Why Start or Reload did not apply a configuration.
struct BridgeError {
    enum class Kind {
        None,  // applied
        Config,  // the configuration's fault (path names the field)
        Running,  // Start on a bridge that runs
        AddressInUse,  // another bridge, or another program, listens on the address and port
        Resources,  // a descriptor, memory or a thread refused (err)
        System,  // another call refused (err): a socket's bind, ...
        Stream,  // an interface's stream could not start (path "outputs[1]", stream)
    };
    Kind kind = Kind::None;
    std::string path;  // "outputs[1].rate", "inputs[0]"; "" for the whole bridge
    int line = 0;  // the library knows no file: 0, for a reader of files to fill in
    int err = 0;  // the errno, where a call refused
    StreamResult stream = StreamResult::Ok;  // Stream: the stream's result
    std::string message;  // "the stream cannot start: out of system resources (...)"
    // A refused Reload that could not put everything back as it ran: the
    // outputs and inputs (by device) left stopped. Empty: nothing changed.
    std::vector<std::string> stopped;
    bool Ok() const { return kind == Kind::None; }
    // "path: message", and what was left stopped.
    std::string Text() const;
};
const char* BridgeErrorKindName(BridgeError::Kind kind);  // "none", "config", ...

class DmxBridge {
public:
    DmxBridge();
    ~DmxBridge();  // Stop()
    DmxBridge(const DmxBridge&) = delete;
    DmxBridge& operator=(const DmxBridge&) = delete;

    // Checks the configuration, binds the sockets, joins the groups, starts
    // opening every interface (side by side, absent ones waited for) and the
    // thread. Ok() when running, else why not (nothing is left open then):
    // the configuration's fault, a port another bridge listens on (named
    // with its PID), or a descriptor, stream or thread the system refused.
    // A bind address that is on no interface yet is waited for: the sockets
    // take it when it comes (IP_FREEBIND), and the groups are joined then
    // (BridgeStats::waitingForAddress meanwhile).
    BridgeError Start(const BridgeConfig& config);
    // Applies a new configuration, all or nothing: every socket, lock and
    // new stream it needs is made before anything running changes, and
    // when one cannot be, nothing changes (Ok() when applied, else why not).
    // Outputs and inputs whose settings did not change keep their streams
    // running untouched; a DMX USB PRO's rate and the merge settings are
    // changed on the running stream and merger (the look stays, and so do
    // the sources). Other changes reopen the
    // interface; a stream reopened on its own node keeps its descriptor, so
    // only its thread is made again (were that refused, the old settings
    // are restored and the reload refused; were even that refused, the
    // error's `stopped` names it).
    BridgeError Reload(const BridgeConfig& config);
    void Stop();
    bool Running() const;

    void SetEventCallback(std::function<void(const BridgeEvent&)> cb);
    BridgeStats Stats() const;

    // An output's RDM gateway (rdm on, its stream running), for a page or a
    // program beside the consoles: a full discovery started (false: no such
    // gateway; the table then comes in Stats and the events), or a GET or
    // SET through the gateway's own controller, the one on that line,
    // waited for on the caller's thread (NotSent: no such gateway). Any
    // thread.
    bool RdmDiscover(int output);
    rdm::Result RdmRequest(int output, rdm::CommandClass cc, rdm::Uid uid, uint16_t pid,
                           const std::vector<uint8_t>& data = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;

public:
    // For a page that shows the bridge (web/): the merged levels of output
    // `index` (its place in the configuration) as they are now, slots
    // 1..512; false when there is no such output. Any thread.
    bool OutputLevels(int index, uint8_t levels[512]) const;
    // While on, ArtPollReply's Status2 bit 0 says the node has a web page.
    void SetWebPage(bool on);
    // The web page's console on output `index`: with `slots` nullptr, taken
    // (a source named "web" of the page's own, merged by the output's rules
    // at `priority`, kept while taken) or released (a source that ends its
    // stream); else those slots (1..512) of a taken console set. False: no
    // such output, or (slots) not taken. Any thread.
    bool WebConsole(int index, bool take, int priority,
                    const std::vector<std::pair<int, int>>* slots = nullptr);
};

}  // namespace net
}  // namespace enttec

#endif
