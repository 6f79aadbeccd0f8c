/*
 * Runs the RDM gateway ports, the sACN sync hold and the universe watch beside the path of the
 * levels. Configure builds a stopped port for each output with RDM and a port-address; Tick then
 * starts and stops it with the output's stream and drains its events. Packets come in through
 * TakeRdm, TakeList, Hold and Sync, and levels that are released or expire go back to the caller,
 * to be passed to ApplyHeldData. Drops are kept as running totals, of which Tick reports the
 * growth.
 */
#include "bridge_services.h"

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge_outputs.h"
#include "bridge_sockets.h"

namespace enttec {
namespace net {
namespace bridge {

namespace {

const int64_t kSecondNs = 1000000000;

std::string UidText(rdm::Uid u)
{
    char text[14];
    rdm::FormatUid(u, text);
    return text;
}

BridgeEvent HeardEvent(BridgeEvent::Kind kind, const HeardSource& s)
{
    BridgeEvent e;
    e.kind = kind;
    e.name = s.name;
    e.cid = s.cid;
    e.address = Ipv4Text(s.address);
    e.universes = s.universes;
    return e;
}

}  // namespace

Services::~Services()
{
    // The Art-Net descriptor is only borrowed, so the announcement socket is the one closed here.
    StopPorts();
    if (announceFd_ >= 0)
        close(announceFd_);
}

void Services::Configure(const BridgeConfig& config, uint32_t bind, const uint8_t cid[16], int artFd)
{
    // Stopped before the list is cleared: a caller of PortFor may still share a port, which then
    // outlives its entry here.
    StopPorts();
    config_ = config;
    bind_ = bind;
    std::copy(cid, cid + 16, cid_);
    artFd_ = artFd;
    ports_.clear();
    joined_.clear();  // the sockets may be new
    for (size_t i = 0; i < config.outputs.size(); ++i) {
        const BridgeOutput& o = config.outputs[i];
        if (!o.rdm || o.artnetPortAddress < 0)
            continue;
        Port p;
        p.output = int(i);
        GatewayPortConfig c;
        c.output = int(i);
        c.portAddress = uint16_t(o.artnetPortAddress);
        // The place, from 1, among the outputs with a port-address, whether or not they have RDM.
        // With port-addresses 5, -1 and 7 the third output gets 1 + 1 = 2.
        c.bindIndex =
            uint8_t(1 + std::count_if(config.outputs.begin(), config.outputs.begin() + long(i),
                                      [](const BridgeOutput& x) { return x.artnetPortAddress >= 0; }));
        c.intervalS = o.rdmIntervalS;
        // Copied into the callback, which so keeps the descriptor of this call; a new Art-Net
        // socket needs a new Configure.
        const int fd = artFd;
        p.port.reset(new GatewayPort(c, [fd](uint32_t to, const uint8_t* b, size_t n) {
            const sockaddr_in a = Sockaddr(to, kArtNetPort);
            // With a full send buffer this gives false at once instead of blocking the thread that
            // sends.
            return sendto(fd, b, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
                   ssize_t(n);
        }));
        ports_.push_back(std::move(p));
    }
    // Without inputs there is nothing to announce, so no socket is made.
    if (announceFd_ < 0 && !config.inputs.empty()) {
        announceFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        in_addr ifaddr{};
        ifaddr.s_addr = htonl(bind);
        if (announceFd_ >= 0)
            setsockopt(announceFd_, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
    }
}

void Services::StopPorts()
{
    // The entries stay, so PollBits still finds them and a later Tick can start them again.
    for (Port& p : ports_) {
        if (p.port)
            p.port->Stop();
        p.running = false;
        p.stream = nullptr;
    }
}

Services::Port* Services::PortOf(uint16_t portAddress, bool running)
{
    // The first match wins. With `running` set, a stopped port is passed over, so a second output
    // on the same port-address can serve while the first one's stream is down.
    for (Port& p : ports_)
        if (p.port->Config().portAddress == portAddress && (p.running || !running))
            return &p;
    return nullptr;
}

void Services::Drop(RdmDrop reason) { ++dropped_[int(reason)]; }

void Services::TakeRdm(const ArtRdmPacket& p, uint32_t from, bool unicast, int64_t now)
{
    ++taken_;
    switch (p.op) {
    case ArtRdmOp::TodRequest:
        // Table requests reach a port even while its stream is down; only ArtRdm below needs a
        // running one. Port-addresses without a port here are passed over and not counted as
        // drops.
        for (int i = 0; i < p.todRequest.count; ++i)
            if (Port* port = PortOf(p.todRequest.PortAddress(i), false))
                port->port->TodRequest(from, now);
        return;
    case ArtRdmOp::TodControl:
        if (Port* port = PortOf(p.todControl.portAddress, false))
            port->port->TodControl(from, p.todControl.command, now);
        return;
    case ArtRdmOp::TodData: return;  // another gateway's table
    case ArtRdmOp::Rdm: break;
    }
    const rdm::CommandClass cc = p.rdm.frame.commandClass;
    Port* port = PortOf(p.rdm.portAddress, true);
    // The order decides the reason counted, one for each refused packet: a broadcast Discovery
    // command counts as Broadcast. The request is queued only when none of the earlier tests
    // applies.
    if (!unicast)
        Drop(RdmDrop::Broadcast);
    else if (cc == rdm::CommandClass::Discovery)
        Drop(RdmDrop::Discovery);
    else if (cc != rdm::CommandClass::Get && cc != rdm::CommandClass::Set)
        Drop(RdmDrop::NotGetOrSet);
    else if (!port)
        Drop(RdmDrop::NoRdmPort);
    else if (!port->port->Request(from, p.rdm))
        Drop(RdmDrop::QueueFull);
}

void Services::TakeList(const SacnUniverseList& l, uint32_t from, int64_t now)
{
    ++lists_;
    watch_.Take(l, from, now);
}

bool Services::Hold(int output, const SacnData& d, uint32_t from, int64_t now)
{
    const bool held = sync_.Hold(output, d, from, now);
    // Adds 1 when held: a total since the start, not the number held now.
    held_ += held;
    return held;
}

std::vector<HeldData> Services::Sync(const SacnSync& s, int64_t now) { return sync_.Sync(s, now); }

std::vector<int> Services::GroupsToJoin()
{
    std::vector<int> out;
    // Asked afresh on each call, as the synchronisation addresses in use change with the traffic.
    // Groups are only added here, not left when an address falls out of use.
    std::set<int> want = sync_.Addresses();
    want.insert(kSacnDiscoveryUniverse);
    for (int u : want)
        if (!joined_.count(u))
            out.push_back(u);
    return out;
}

void Services::JoinGroups(Sockets* s, uint32_t bind)
{
    // The joiner comes first, because a socket bound to one unicast address gets no multicast.
    // While the bind address is absent there is no interface to join on, and the groups stay
    // wanted for a later call.
    const int fd = s->joiner >= 0 ? s->joiner : s->sacn;
    if (fd < 0 || s->waiting)
        return;
    for (int universe : GroupsToJoin()) {
        ip_mreq m{};
        m.imr_multiaddr.s_addr = htonl(SacnGroup(universe));
        m.imr_interface.s_addr = htonl(bind);
        // EADDRINUSE: a socket a reload kept has it already.
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 && errno != EADDRINUSE)
            ++s->joinFailures;
        // Marked even after a failure, so that it is counted once and not tried again on each
        // call; Configure clears the marks.
        Joined(universe);
    }
}

void ApplyHeldData(std::vector<HeldData>* held, const std::vector<std::unique_ptr<Output>>& outputs,
                   int64_t now)
{
    for (HeldData& h : *held) {
        // The pointer is set to the slots this entry carries: the one from decoding led into a
        // receive buffer, and a copied entry has its slots elsewhere.
        h.data.slots = h.slots.data();
        // Matched by the configuration's index, not by place in the vector; levels for an index
        // that no output has are dropped.
        for (const auto& o : outputs)
            if (o->index == h.output &&
                o->merger->Take(SacnInput(h.data, h.from), now) == PacketOutcome::TooManySources)
                o->Refused(SacnInput(h.data, h.from), now);
    }
}

void Services::Announce(int64_t now)
{
    if (announceFd_ < 0 || config_.inputs.empty() || now < nextAnnounceNs_)
        return;
    // Milliseconds to nanoseconds. Set before sending, so a failed send waits for the next round
    // instead of being repeated on every Tick.
    nextAnnounceNs_ = now + int64_t(kSacnDiscoveryIntervalMs) * 1000000;
    std::vector<uint16_t> universes;
    std::set<uint32_t> to;
    for (const BridgeInput& in : config_.inputs) {
        universes.push_back(uint16_t(in.sacnUniverse));
        uint32_t address = 0;
        // The set sends once to each destination: two inputs to one host and a third by multicast
        // make two. Each of them gets the full list of universes, not just its own.
        if (!in.to.empty() && ParseIpv4(in.to, &address) && IsUnicast(address))
            to.insert(address);
        else
            to.insert(SacnGroup(kSacnDiscoveryUniverse));
    }
    for (const std::vector<uint8_t>& page : AnnouncePages(cid_, config_.name, universes))
        for (uint32_t address : to) {
            const sockaddr_in a = Sockaddr(address, kSacnPort);
            sendto(announceFd_, page.data(), page.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&a), sizeof a);
        }
}

void Services::WatchEvents(std::vector<BridgeEvent>* events)
{
    for (const WatchEvent& w : watch_.TakeEvents()) {
        // This kind is about a universe, not a source, so none of the source's fields are filled
        // in.
        if (w.kind == WatchEvent::Kind::Unannounced) {
            BridgeEvent e;
            e.kind = BridgeEvent::Kind::UniverseUnannounced;
            e.universe = w.universe;
            events->push_back(e);
            continue;
        }
        events->push_back(HeardEvent(w.kind == WatchEvent::Kind::Source
                                         ? BridgeEvent::Kind::NetworkSource
                                         : BridgeEvent::Kind::NetworkSourceLost,
                                     w.source));
    }
}

void Services::Tick(const std::vector<std::unique_ptr<Output>>& outputs, int64_t now,
                    std::vector<BridgeEvent>* events, std::vector<HeldData>* apply)
{
    std::set<int> universes;
    for (const auto& o : outputs) {
        if (o->config.sacnUniverse > 0)
            universes.insert(o->config.sacnUniverse);
        for (Port& p : ports_) {
            if (p.output != o->index)
                continue;
            const bool up = o->open && o->open->Up();
            // When Start fails, `running` stays false and the next Tick tries again.
            if (up && !p.running)
                p.running = p.port->Start(*o->open->stream);
            else if (!up && p.running) {
                p.port->Stop();
                p.running = false;
            }
            // Drained for a stopped port too, so that what it queued before stopping is still
            // told.
            for (const GatewayEvent& g : p.port->TakeEvents()) {
                BridgeEvent e;
                e.output = o->index;
                e.device = o->config.device;
                e.kind = g.kind == GatewayEvent::Kind::TodSent ? BridgeEvent::Kind::RdmTodSent
                                                               : BridgeEvent::Kind::RdmDiscovery;
                e.state = g.kind == GatewayEvent::Kind::DiscoveryStarted ? "started" : "ended";
                for (rdm::Uid u : g.uids)
                    e.uids.push_back(UidText(u));
                for (rdm::Uid u : g.responders)
                    e.responders.push_back(UidText(u));
                e.incomplete = g.incomplete;
                if (g.kind == GatewayEvent::Kind::TodSent)
                    e.to = Ipv4Text(g.to);
                events->push_back(e);
            }
        }
    }
    // These are copies, whose slot pointers are not valid until ApplyHeldData has set them.
    for (HeldData& h : sync_.Expire(now))
        apply->push_back(h);
    // Ticked before its events are taken, so what this step finds goes out in the same pass.
    watch_.Tick(now, universes);
    WatchEvents(events);
    Announce(now);
    // At most one round of reports a second, so a flood of bad packets does not become a flood of
    // events.
    if (now >= nextDropNs_) {
        nextDropNs_ = now + kSecondNs;
        for (int i = 0; i < kRdmDropCount; ++i)
            if (dropped_[i] != told_[i]) {
                BridgeEvent e;
                e.kind = BridgeEvent::Kind::ArtRdmDropped;
                // With 7 dropped and 4 told the event counts 3, and told becomes 7.
                e.count = dropped_[i] - told_[i];
                e.reason = RdmDropName(RdmDrop(i));
                told_[i] = dropped_[i];
                events->push_back(e);
            }
    }
}

// The shared pointer keeps the port alive for its caller even after Configure has cleared the
// list, though it is stopped by then.
std::shared_ptr<GatewayPort> Services::PortFor(int output) const
{
    for (const Port& p : ports_)
        if (p.output == output && p.running)
            return p.port;
    return nullptr;
}

bool Services::PollBits(int output, uint8_t* goodOutputB) const
{
    // A stopped port still counts as an RDM port and reports a fixed value. When the result is
    // false, *goodOutputB is left untouched.
    for (const Port& p : ports_)
        if (p.output == output) {
            *goodOutputB = p.running ? p.port->GoodOutputB() : uint8_t(0x20);
            return true;
        }
    return false;
}

void Services::AddStats(BridgeStats* s) const
{
    // The counters are assigned but the sources and UIDs are appended, so *s should come in fresh,
    // with its outputs already filled: a port whose index lies beyond them is skipped.
    s->artRdm = taken_;
    s->artRdmDropped = 0;
    for (uint64_t d : dropped_)
        s->artRdmDropped += d;
    s->sacnLists = lists_;
    s->sacnHeld = held_;
    for (const HeardSource& h : watch_.Sources())
        s->networkSources.push_back(HeardEvent(BridgeEvent::Kind::NetworkSource, h));
    for (const Port& p : ports_) {
        if (p.output < 0 || size_t(p.output) >= s->outputs.size())
            continue;
        BridgeOutputStats& o = s->outputs[size_t(p.output)];
        o.rdm = true;
        for (rdm::Uid u : p.port->Table())
            o.rdmUids.push_back(UidText(u));
    }
}

}  // namespace bridge
}  // namespace net
}  // namespace enttec
