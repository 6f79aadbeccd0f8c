// The bridge's lines as dmxusb bridge prints them: its events in text and
// its status line.
#include "bridge_text.h"

#include <string>
#include <utility>
#include <vector>

#include "text.h"

namespace dmxusb {

using namespace enttec;
using namespace enttec::net;

// A device path from a file or the command line, as a line may show it.
std::string DeviceShown(const std::string& device) { return Shown(device, 200); }

namespace {

// An Art-Net port-address as people write it: NET.SUB.UNI.
std::string PortAddressText(int pa)
{
    // The low four bits are UNI, the next four SUB and the rest NET, so 291 (0x123) prints as
    // "1.2.3".
    return std::to_string(pa >> 8) + "." + std::to_string((pa >> 4) & 15) + "." +
           std::to_string(pa & 15);
}

const char* StateText(const BridgeOutputStats& o)
{
    // Waiting is tested first, so a waiting output reads "waiting" whatever its stream state.
    // Without it, any state but Running reads "lost".
    return o.waiting ? "waiting" : o.state == StreamState::Running ? "running" : "lost";
}

// The gateway's and universe discovery's events.
std::string GatewayEventText(const BridgeEvent& e)
{
    // Each uid brings its own leading space, so the list can follow a colon directly and stays
    // empty when there are no responders.
    std::string list;
    for (const std::string& u : e.uids)
        list += " " + u;
    std::string universes;
    for (int u : e.universes)
        universes += (universes.empty() ? "" : ",") + std::to_string(u);
    // Built for every kind, though only the two network source events print it.
    const std::string heard = ShownQuoted(e.name, 64) + " (cid " + e.cid + ") at " + e.address;
    switch (e.kind) {
    case BridgeEvent::Kind::RdmDiscovery:
        // Any other state is told as the end of a discovery.
        if (e.state == "started")
            return "rdm discovery started on " + DeviceShown(e.device);
        // Two uids A and B with one entry in responders give "2 responders: A B (1 with
        // DEVICE_INFO)". The colon and the incomplete note appear only when there is something
        // after them.
        return "rdm discovery ended on " + DeviceShown(e.device) + ": " +
               Count(e.uids.size(), "responder") + (list.empty() ? "" : ":" + list) + " (" +
               std::to_string(e.responders.size()) + " with DEVICE_INFO)" +
               (e.incomplete.empty() ? "" : " (incomplete: " + e.incomplete + ")");
    case BridgeEvent::Kind::RdmTodSent:
        return "rdm table of " + DeviceShown(e.device) + " sent to " + e.to;
    case BridgeEvent::Kind::ArtRdmDropped:
        return "artrdm dropped: " + std::to_string(e.count) + " (" + e.reason + ")";
    case BridgeEvent::Kind::NetworkSource:
        return "network source: " + heard + " announces " +
               (universes.empty() ? "no universe" : universes);
    case BridgeEvent::Kind::NetworkSourceLost: return "network source lost: " + heard;
    case BridgeEvent::Kind::UniverseUnannounced:
        return "universe unannounced: " + std::to_string(e.universe) + " is in no source's list";
    // Kinds that neither this switch nor BridgeEventText's handles give an empty text.
    default: return "";
    }
}

// A reload's outputs by what became of them.
using ReloadList = std::pair<const char*, const std::vector<std::string>*>;
// The pointers lead into the event, so the result must not outlive it. The order here is the order
// in which a reload's line names its lists.
std::vector<ReloadList> ReloadLists(const BridgeEvent& e)
{
    return {
        {"kept", &e.kept}, {"restarted", &e.restarted}, {"added", &e.added}, {"removed", &e.removed}};
}
}  // namespace

// "bridge: 2 outputs running, 3 sources  ttyUSB0 running 2 sources  ..." in
// at most `width` columns: the outputs' node names give way to their last
// path part first, then fields go from the end. `idle`: nothing runs.
std::string BridgeStatusLine(const BridgeStats& s, bool idle, size_t width)
{
    size_t running = 0;
    // Malformed datagrams are the starting value, and the entries of s.dropped are added to them,
    // so the line shows a single dropped figure.
    uint64_t sources = 0, dropped = s.Malformed();
    for (const BridgeOutputStats& o : s.outputs) {
        // Adds 0 or 1 by the same test that makes StateText say "running", so the total agrees
        // with the fields.
        running += !o.waiting && o.state == StreamState::Running;
        sources += uint64_t(o.liveSources);
    }
    for (uint64_t d : s.dropped)
        dropped += d;
    const size_t n = s.outputs.size();
    // With both of two outputs running it begins "2 outputs running", with one of them "1 of 2
    // outputs running". When idle, the counts are left out altogether.
    const std::string summary =
        idle ? "nothing runs, waiting for a reload"
             : (running == n ? Count(n, "output")
                             : std::to_string(running) + " of " + Count(n, "output")) +
                   " running, " + Count(sources, "source");
    std::vector<std::string> fields;
    // The first pass shows whole device paths, the second only their last part. The first line
    // that fits is returned; otherwise fields leaves the loop holding the short names.
    for (bool whole : {true, false}) {
        fields = {summary};
        // For a device without a slash rfind gives npos, and npos + 1 wraps to 0, so the name is
        // kept whole.
        for (const BridgeOutputStats& o : s.outputs)
            fields.push_back(DeviceShown(whole ? o.device : o.device.substr(o.device.rfind('/') + 1)) +
                             " " + StateText(o) + " " + Count(uint64_t(o.liveSources), "source"));
        fields.push_back(Count(s.datagrams, "datagram"));
        fields.push_back(std::to_string(dropped) + " dropped");
        std::string line = "bridge";
        for (size_t i = 0; i < fields.size(); ++i)
            line += (i == 0 ? ": " : "  ") + fields[i];
        if (Columns(line) <= width)
            return line;
    }
    // The summary stays, cut if it must be.
    if (Columns("bridge: " + summary) > width)
        return FitLine("bridge: " + summary, {}, width);
    // The fields here are those of the second pass, with the summary first, so it is the last to
    // go when fields are dropped from the end.
    return FitLine("bridge", fields, width);
}

std::string BridgeEventText(const BridgeEvent& e)
{
    const std::string where = " on " + DeviceShown(e.device);
    const bool sacn = e.protocol == Protocol::Sacn;
    // Made before the kind is known; the kinds that name no source leave it unused. A protocol
    // other than sACN is worded as Art-Net.
    const std::string source =
        sacn ? "sACN universe " + std::to_string(e.universe) + " from " + ShownQuoted(e.name, 64) +
                   " (cid " + e.cid + "), priority " + std::to_string(e.priority)
             : "Art-Net port-address " + PortAddressText(e.universe) + " from " + e.address;
    switch (e.kind) {
    case BridgeEvent::Kind::Source: return "source: " + source + where;
    case BridgeEvent::Kind::SourceLost:
        // A reload is named even if the stream was also terminated. "No data" is what remains when
        // neither holds.
        return "source lost: " + source + where +
               (e.reason == "reload" ? " (reload)"
                : e.terminated       ? " (stream terminated)"
                                     : " (no data)");
    case BridgeEvent::Kind::InterfaceLost:
        return "interface lost: " + DeviceShown(e.device) + " (" + e.reason + "), waiting for it";
    case BridgeEvent::Kind::InterfaceBack: return "interface back: " + DeviceShown(e.device);
    case BridgeEvent::Kind::SourceRefused:
        return "source refused: " + source + where + " (too many sources)";
    case BridgeEvent::Kind::Reload: {
        std::string changes;
        for (const auto& l : ReloadLists(e))
            if (!l.second->empty()) {
                // The first list that isn't empty opens the bracket and later ones follow a
                // semicolon, as in " (kept: A B; added: C)". The return below closes the bracket
                // only if one was opened.
                changes += std::string(changes.empty() ? " (" : "; ") + l.first + ":";
                for (const std::string& d : *l.second)
                    changes += " " + DeviceShown(d);
            }
        return "reload: configuration applied" + (changes.empty() ? changes : changes + ")");
    }
    default: return GatewayEventText(e);
    }
}

}  // namespace dmxusb
