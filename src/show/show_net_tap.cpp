// The network universes of a recording: sACN and Art-Net received as the
// bridge receives them, their merged levels handed on when they change.
#include <enttec/show/show_recorder.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <enttec/net/artnet.h>
#include <enttec/net/sacn.h>

namespace enttec {
namespace show {

using namespace enttec::net;

namespace {

// Datagrams read from one socket at a time, so that one flood does not
// starve the others nor the file.
const int kReadsPerTurn = 256;

// Returns a bound UDP socket, or -1 with errno set. The address is in host byte order. The socket
// must be non-blocking, because Read goes on until recvfrom has nothing left.
int Bound(uint32_t address, int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // close may overwrite errno, which Open still needs for its message.
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

ShowNetTap::~ShowNetTap()
{
    // Open adds each socket here as soon as it is bound, so those of an Open that failed halfway
    // are closed too.
    for (int fd : fds_)
        close(fd);
}

std::string ShowNetTap::Open(const std::string& bind, const std::vector<std::string>& allow,
                             const MergerOptions& merge, std::vector<NetUniverse> universes,
                             Changed changed)
{
    // Returns an empty string on success and a message for the user on failure. The universes and
    // the callback are stored at the very end, once each socket is bound and each group joined.
    uint32_t address = 0;
    if (!ParseIpv4(bind, &address))
        return "--bind " + bind + ": not an IPv4 address";
    for (const std::string& a : allow) {
        Cidr c;
        if (!ParseCidr(a, &c))
            return "--allow " + a + ": not a network such as 10.0.0.0/8";
        allow_.push_back(c);
    }
    bool sacn = false, art = false;
    for (const NetUniverse& u : universes) {
        (u.protocol == Protocol::Sacn ? sacn : art) = true;
        // One merger per universe in the same order: mergers_[i] belongs to universes_[i], and
        // Take and Flush rely on that.
        mergers_.push_back(std::make_unique<Merger>(merge));
    }
    // One socket serves all universes of a protocol; port 0 marks a protocol that no universe
    // uses.
    for (int port : {sacn ? kSacnPort : 0, art ? kArtNetPort : 0}) {
        if (port == 0)
            continue;
        const int fd = Bound(address, port);
        if (fd < 0)
            return "cannot listen on UDP port " + std::to_string(port) + " of " + bind + ": " +
                   std::strerror(errno);
        fds_.push_back(fd);
        if (port == kSacnPort)
            sacnFd_ = fd;
    }
    for (const NetUniverse& u : universes) {
        if (u.protocol != Protocol::Sacn)
            continue;
        ip_mreq m{};
        m.imr_multiaddr.s_addr = htonl(SacnGroup(u.number));
        m.imr_interface.s_addr = htonl(address);
        if (setsockopt(sacnFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
            return "cannot join the group of sACN universe " + std::to_string(u.number) + ": " +
                   std::strerror(errno);
    }
    universes_ = std::move(universes);
    changed_ = std::move(changed);
    return std::string();
}

void ShowNetTap::Take(const uint8_t* p, size_t n, bool sacn, uint32_t from, int64_t nowNs)
{
    if (sacn) {
        SacnPacket packet;
        if (DecodeSacn(p, n, &packet) != SacnReject::Ok || packet.kind != SacnPacket::Kind::Data)
            return;
        // No break after a match: if a universe is listed twice, both mergers get the packet.
        for (size_t i = 0; i < universes_.size(); ++i) {
            if (universes_[i].protocol == Protocol::Sacn && universes_[i].number == packet.data.universe)
                mergers_[i]->TakeSacn(packet.data, nowNs, from);
        }
        return;
    }
    ArtPacket packet;
    if (DecodeArtNet(p, n, &packet) != ArtReject::Ok)
        return;
    // A sync names no universe, so it goes to every Art-Net merger, while levels go to those whose
    // number matches the port address.
    for (size_t i = 0; i < universes_.size(); ++i) {
        if (universes_[i].protocol != Protocol::ArtNet)
            continue;
        if (packet.op == ArtOp::Dmx && universes_[i].number == packet.dmx.portAddress)
            mergers_[i]->TakeArtDmx(packet.dmx, from, nowNs);
        else if (packet.op == ArtOp::Sync)
            mergers_[i]->TakeArtSync(from, nowNs);
    }
}

void ShowNetTap::Read(int fd, int64_t nowNs)
{
    // recvfrom cuts a longer datagram to this size; full sACN and Art-Net level packets fit well
    // within it.
    uint8_t buf[1500];
    for (int i = 0; i < kReadsPerTurn; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Usually the queue is empty; any other error also ends this turn.
        if (n < 0)
            break;
        const uint32_t address = ntohl(from.sin_addr.s_addr);
        // An empty allow list admits every sender.
        bool allowed = allow_.empty();
        for (const Cidr& c : allow_)
            allowed = allowed || c.Contains(address);
        if (allowed)
            Take(buf, size_t(n), fd == sacnFd_, address, nowNs);
    }
    // Flushing once after the batch gives at most one callback per universe, with the levels left
    // by the last packet, however many arrived.
    Flush();
}

void ShowNetTap::Flush()
{
    for (size_t i = 0; i < mergers_.size(); ++i) {
        // The callback gets the index stored in the NetUniverse, not the position in this list.
        if (mergers_[i]->TakeChanged())
            changed_(universes_[i].index, mergers_[i]->Levels());
    }
}

int64_t ShowNetTap::Tick(int64_t nowNs)
{
    // Runs the mergers whose deadline has passed, then returns the earliest deadline still ahead
    // as the time for the next call. With no mergers it is INT64_MAX.
    int64_t next = INT64_MAX;
    for (auto& m : mergers_) {
        if (m->NextDeadlineNs() <= nowNs)
            m->Tick(nowNs);
        next = std::min(next, m->NextDeadlineNs());
    }
    Flush();
    return next;
}

}  // namespace show
}  // namespace enttec
