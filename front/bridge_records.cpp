/*
 * Turns the bridge's statistics into JSON in two shapes. BridgeStatsRecord gives the full
 * counters, nesting one record per output and, inside each, that output's stream record.
 * BridgePageState gives a shorter view that joins each output's configuration with its statistics.
 * The two shapes word some things differently, such as the stream's state, and share the list of
 * network sources through a template. Nothing is kept between calls: each result is built afresh
 * from the arguments.
 */
#include <sched.h>

#include <algorithm>

#include <enttec/net/artnet.h>
#include <enttec/net/sacn.h>

#include "bridge_records.h"

namespace dmxusb {

using namespace enttec;
using namespace enttec::net;

namespace {

// Makes a display name usable as a key: "bad-start code" would become "bad_start_code".
std::string Key(const char* name)
{
    std::string k = name;
    std::replace(k.begin(), k.end(), ' ', '_');
    std::replace(k.begin(), k.end(), '-', '_');
    return k;
}

// counts must hold at least n values, and name must accept each index from 0 to n - 1. Zero counts
// are written too, so a reader finds the same keys every time. Two names that Key turns into the
// same word would share one entry, the later count replacing the earlier.
template <class Name>
Json Counts(const uint64_t* counts, int n, Name name)
{
    Json d = Json::object();
    for (int i = 0; i < n; ++i)
        d[Key(name(i))] = counts[i];
    return d;
}

// Any state other than Running and Lost reads "stopped" here, whereas PageStateWord calls it
// "opening".
const char* StateName(StreamState s)
{
    return s == StreamState::Running ? "running" : s == StreamState::Lost ? "lost" : "stopped";
}

Json OutputStats(const BridgeOutputStats& o)
{
    Json od;
    od["device"] = o.device;
    od["state"] = StateName(o.state);
    od["waiting"] = o.waiting;
    od["taken"] =
        Counts(o.taken, kPacketOutcomeCount, [](int i) { return PacketOutcomeName(PacketOutcome(i)); });
    od["sequence_faults"] = o.sequenceFaults;
    od["sources_seen"] = o.sourcesSeen;
    od["sources_lost"] = o.sourcesLost;
    od["interface_losses"] = o.interfaceLosses;
    od["batches"] = o.batches;
    od["live_sources"] = o.liveSources;
    // Made an array explicitly: a default-constructed value is null, so an output without sources
    // would otherwise show null instead of [].
    Json sources = Json::array();
    for (const BridgeSourceStats& src : o.sources)
        sources.push_back(Json{{"protocol", src.protocol == Protocol::Sacn ? "sacn" : "artnet"},
                               {"id", src.id},
                               {"name", src.name},
                               {"priority", src.priority},
                               {"packets", src.packets},
                               {"sequence_faults", src.sequenceFaults},
                               {"age_ms", src.ageMs},
                               {"held", src.held}});
    od["sources"] = sources;
    od["stream"] = StreamStatsRecord(o.stream);
    return od;
}

}  // namespace

Json StreamStatsRecord(const DmxStreamStats& s)
{
    Json d;
    d["frames_sent"] = s.framesSent;
    d["late_frames"] = s.lateFrames;
    d["worst_late_ns"] = s.worstLateNs;
    d["last_break_ns"] = s.lastBreakNs;
    d["last_mab_ns"] = s.lastMabNs;
    d["reconnects"] = s.reconnects;
    d["reopen_failures"] = s.reopenFailures;
    d["lost_count"] = s.lostCount;
    d["input_frames"] = s.inputFrames;
    d["resyncs"] = s.resyncs;
    // Any policy but SCHED_FIFO is reported as SCHED_OTHER.
    d["policy"] = s.policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_OTHER";
    d["realtime_refused"] = s.realtimeRefused;
    d["low_latency"] = s.lowLatency;
    return d;
}

// What universe discovery hears: each source's name, CID, address and the
// universes it announces, as its network_source event gives them.
template <class J>
J NetworkSources(const BridgeStats& s)
{
    // J is the JSON type of the caller, which lets the statistics and the page each build the list
    // in their own type. It starts as an array so that no sources gives [].
    J list = J::array();
    for (const BridgeEvent& e : s.networkSources)
        list.push_back(
            {{"name", e.name}, {"cid", e.cid}, {"address", e.address}, {"universes", e.universes}});
    return list;
}

Json BridgeStatsRecord(const BridgeStats& s)
{
    Json d;
    d["datagrams"] = s.datagrams;
    d["reads"] = s.reads;
    // Computed by the statistics themselves, unlike the plain counters around it.
    d["malformed"] = s.Malformed();
    d["dropped"] =
        Counts(s.dropped, kBridgeDropCount, [](int i) { return BridgeDropName(BridgeDrop(i)); });
    d["sacn_rejected"] =
        Counts(s.sacnRejected, kSacnRejectCount, [](int i) { return SacnRejectName(SacnReject(i)); });
    d["artnet_rejected"] =
        Counts(s.artRejected, kArtRejectCount, [](int i) { return ArtRejectName(ArtReject(i)); });
    d["sacn_syncs"] = s.sacnSyncs;
    d["art_polls"] = s.artPolls;
    d["art_poll_replies"] = s.artPollReplies;
    d["art_syncs"] = s.artSyncs;
    d["input_packets_sent"] = s.inputPacketsSent;
    d["join_failures"] = s.joinFailures;
    d["network_sources"] = NetworkSources<Json>(s);
    Json outputs = Json::array();
    for (const BridgeOutputStats& o : s.outputs)
        outputs.push_back(OutputStats(o));
    d["outputs"] = outputs;
    return d;
}

namespace {

using PageJson = nlohmann::json;

const char* PageStateWord(const BridgeOutputStats& s)
{
    if (s.state == StreamState::Running)
        return "running";
    return s.state == StreamState::Lost ? "lost" : "opening";
}

PageJson PageUniverse(const BridgeOutput& o)
{
    // Negative means no Art-Net and becomes JSON null. Zero is a real port-address and gives net
    // 0, subnet 0, universe 0; 291 (0x123) gives 1, 2 and 3.
    if (o.artnetPortAddress < 0)
        return nullptr;
    const int p = o.artnetPortAddress;
    return PageJson{{"net", p >> 8}, {"subnet", (p >> 4) & 15}, {"universe", p & 15}};
}

PageJson PageSources(const BridgeOutputStats& s)
{
    PageJson list = PageJson::array();
    for (const BridgeSourceStats& src : s.sources) {
        // src.id is the CID of an sACN source but the address of an Art-Net one, so it goes under
        // one key and the other is left null ("cid") or empty ("address").
        const bool sacn = src.protocol == Protocol::Sacn;
        list.push_back({{"protocol", sacn ? "sacn" : "artnet"},
                        {"name", src.name},
                        {"cid", sacn ? PageJson(src.id) : PageJson(nullptr)},
                        {"address", sacn ? "" : src.id},
                        {"priority", src.priority},
                        {"packets", src.packets},
                        {"age_ms", src.ageMs},
                        {"state", src.held ? "held" : "live"}});
    }
    return list;
}

// c and s must describe the same output; the caller pairs them by index.
PageJson PageOutput(int index, const BridgeOutput& c, const BridgeOutputStats& s, int consolePriority)
{
    const bool pro = c.kind == DMX_USB_PRO;
    PageJson o = {{"index", index},
                  {"device", c.device},
                  {"kind", pro ? "pro" : "open"},
                  {"state", PageStateWord(s)},
                  {"sacn", c.sacnUniverse > 0 ? PageJson(c.sacnUniverse) : PageJson(nullptr)},
                  {"artnet", PageUniverse(c)},
                  {"rate", c.stream.rate},
                  {"merge", c.merge.merge == MergeMode::Htp ? "htp" : "ltp"},
                  {"loss", c.merge.loss == LossMode::Hold ? "hold" : "blackout"},
                  {"sources", PageSources(s)},
                  {"console", {{"taken", false}, {"priority", consolePriority}}}};
    // The same counter goes under a key that depends on the kind, so a reader must look at "kind"
    // or accept either name.
    o[pro ? "messages" : "frames"] = s.stream.framesSent;
    if (pro)
        o["rdm"] = {{"responders", 0}, {"discovering", false}};
    return o;
}

}  // namespace

PageJson BridgePageState(const BridgeConfig& config, const BridgeStats& stats,
                         const std::string& version, double startedEpoch, int consolePriority)
{
    PageJson outputs = PageJson::array();
    // Relies on both lists being in the same order. It stops at the shorter one, so with three
    // outputs configured and two in the statistics, two are listed and nothing is read past the
    // end.
    for (size_t i = 0; i < config.outputs.size() && i < stats.outputs.size(); ++i)
        outputs.push_back(PageOutput(int(i), config.outputs[i], stats.outputs[i], consolePriority));
    PageJson inputs = PageJson::array();
    for (const BridgeInput& in : config.inputs)
        inputs.push_back({{"device", in.device}, {"sacn", in.sacnUniverse}, {"priority", in.priority}});
    // Each inner pair starts with a string, which makes nlohmann build an object from the braces.
    // The cast drops the fraction of the start time: 12.9 becomes 12.
    return {{"version", version},
            {"name", config.name},
            {"started", int64_t(startedEpoch)},
            {"outputs", outputs},
            {"inputs", inputs},
            {"network_sources", NetworkSources<PageJson>(stats)}};
}

}  // namespace dmxusb
