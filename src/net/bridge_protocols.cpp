/*
 * Turns one datagram into a Message through a table of function pointers, one row per protocol. A
 * decoder counts its codec's verdict before acting on it, so a refused packet still shows in the
 * statistics, and it leaves the action at None when nothing is to follow. The levels' input is
 * built from the packet decoded into the same Message, which therefore has to outlive its use.
 */
#include "bridge_protocols.h"

#include <cstring>

namespace enttec {
namespace net {
namespace bridge {

namespace {

// Universe 0 or less becomes -1, so a test for a key of 0 or more finds no sACN here.
int SacnKey(const BridgeOutput& o) { return o.sacnUniverse > 0 ? o.sacnUniverse : -1; }

// Passed through unchanged, since 0 is a valid port-address and only a negative one means none.
int ArtKey(const BridgeOutput& o) { return o.artnetPortAddress; }

void DecodeSacnDatagram(const uint8_t* p, size_t n, uint32_t sender, BridgeStats* counters, Message* m)
{
    const SacnReject r = DecodeSacn(p, n, &m->sacn);
    ++counters->sacnRejected[int(r)];
    // A discovery page is counted under Discovery and then decoded again by its own codec; a
    // malformed page leaves the action at None.
    if (r == SacnReject::Discovery) {
        if (DecodeSacnDiscovery(p, n, &m->list) == SacnDiscoveryReject::Ok)
            m->action = Message::Action::UniverseList;
        return;
    }
    if (r != SacnReject::Ok)
        return;
    if (m->sacn.kind == SacnPacket::Kind::Sync) {
        ++counters->sacnSyncs;
        m->action = Message::Action::SacnSync;
        return;
    }
    m->action = Message::Action::Levels;
    m->key = m->sacn.data.universe;
    m->input = SacnInput(m->sacn.data, sender);
}

void DecodeArtDatagram(const uint8_t* p, size_t n, uint32_t sender, BridgeStats* counters, Message* m)
{
    const ArtReject r = DecodeArtNet(p, n, &m->art);
    if (r == ArtReject::OpCode) {
        // The RDM operations are the gateway's codec's.
        m->rdmReject = DecodeArtRdm(p, n, &m->rdm);
        // A malformed RDM packet goes on as Rdm with its reason in rdmReject, outside artRejected.
        // An opcode that neither codec knows falls through and is counted below.
        if (m->rdmReject != ArtRdmReject::OpCode) {
            m->action = Message::Action::Rdm;
            return;
        }
    }
    ++counters->artRejected[int(r)];
    if (r != ArtReject::Ok)
        return;
    switch (m->art.op) {
    case ArtOp::Dmx:
        m->action = Message::Action::Levels;
        m->key = m->art.dmx.portAddress;
        m->input = ArtDmxInput(m->art.dmx, sender);
        break;
    case ArtOp::Poll:
        ++counters->artPolls;
        m->action = Message::Action::Poll;
        break;
    case ArtOp::Sync:
        ++counters->artSyncs;
        m->action = Message::Action::Sync;
        break;
    case ArtOp::PollReply: break;
    }
}

std::string SacnId(const MergeSource& s) { return CidText(s.cid); }

std::string ArtId(const MergeSource& s) { return Ipv4Text(s.address); }

void DescribeSacn(const MergeSource& s, BridgeEvent* e)
{
    e->cid = CidText(s.cid);
    e->name = SourceName(s);
}

void DescribeArt(const MergeSource&, BridgeEvent*) {}

// RowOf indexes this by the enum's value, so the rows must stay in that order.
const ProtocolRow kRows[kProtocolCount] = {
    {Protocol::Sacn, "sacn", kSacnPort, SacnKey, DecodeSacnDatagram, SacnId, DescribeSacn},
    {Protocol::ArtNet, "artnet", kArtNetPort, ArtKey, DecodeArtDatagram, ArtId, DescribeArt},
};

}  // namespace

const ProtocolRow& RowOf(Protocol protocol) { return kRows[int(protocol)]; }

const ProtocolRow* ProtocolRows() { return kRows; }

std::string SourceName(const MergeSource& s)
{
    // A name that fills all 64 bytes has no NUL, hence the bounded length.
    return std::string(reinterpret_cast<const char*>(s.name),
                       strnlen(reinterpret_cast<const char*>(s.name), 64));
}

}  // namespace bridge
}  // namespace net
}  // namespace enttec
