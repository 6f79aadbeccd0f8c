#include "bridge_sockets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <unistd.h>

namespace enttec {
namespace net {
namespace bridge {

std::string ErrnoText(const std::string& what, int err)
{
    return what + ": " + std::strerror(err);
}

sockaddr_in Sockaddr(uint32_t address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(uint16_t(port));
    return a;
}

// SO_REUSEADDR, so a reload can bind the new sockets before the old ones close.
int BoundSocket(uint32_t address, int port, std::string* error)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = ErrnoText("socket", errno);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    // Room for a burst while the thread is busy (the kernel caps it at
    // net.core.rmem_max).
    const int buffer = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // Only the groups this socket joined, not every group of the host.
    const int zero = 0;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    const sockaddr_in a = Sockaddr(address, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        *error = ErrnoText("bind " + Ipv4Text(address) + ":" + std::to_string(port), errno);
        close(fd);
        return -1;
    }
    return fd;
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool IsUnicast(uint32_t a)
{
    return a != 0 && a != 0xFFFFFFFFu && !IN_MULTICAST(a);
}

void Sockets::Close()
{
    CloseFd(sacn);
    CloseFd(art);
    for (int& g : groups)
        CloseFd(g);
    groups.clear();
}

bool OpenSockets(const BridgeConfig& c, uint32_t bind, Sockets* s, std::string* error)
{
    bool sacn = false, art = false;
    for (const BridgeOutput& o : c.outputs) {
        sacn = sacn || o.sacnUniverse > 0;
        art = art || o.artnetPortAddress >= 0;
    }
    if (sacn) {
        s->sacn = BoundSocket(bind, kSacnPort, error);
        if (s->sacn < 0)
            return false;
        // A socket bound to one unicast address gets no multicast: the
        // groups come in on others, bound to every address.
        int joiner = s->sacn;
        if (bind != INADDR_ANY) {
            joiner = BoundSocket(INADDR_ANY, kSacnPort, error);
            if (joiner < 0) {
                s->Close();
                return false;
            }
            s->groups.push_back(joiner);
        }
        std::vector<int> joined;
        for (const BridgeOutput& o : c.outputs) {
            if (o.sacnUniverse <= 0 ||
                std::find(joined.begin(), joined.end(), o.sacnUniverse) != joined.end())
                continue;
            joined.push_back(o.sacnUniverse);
            ip_mreq m{};
            m.imr_multiaddr.s_addr = htonl(SacnGroup(o.sacnUniverse));
            m.imr_interface.s_addr = htonl(bind);
            if (setsockopt(joiner, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0)
                continue;
            // A socket joins at most net.ipv4.igmp_max_memberships groups
            // (20 by default): the next ones go on another socket.
            if (errno == ENOBUFS) {
                std::string ignored;
                const int more = BoundSocket(INADDR_ANY, kSacnPort, &ignored);
                if (more >= 0) {
                    s->groups.push_back(more);
                    joiner = more;
                    if (setsockopt(joiner, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0)
                        continue;
                }
            }
            ++s->joinFailures;
        }
    }
    if (art) {
        s->art = BoundSocket(bind, kArtNetPort, error);
        if (s->art < 0) {
            s->Close();
            return false;
        }
    }
    return true;
}

int ReceiveBatch::Read(int fd)
{
    for (int i = 0; i < kSize; ++i) {
        iov_[i].iov_base = buffers_[i];
        iov_[i].iov_len = kBufferBytes;
        msgs_[i].msg_hdr = msghdr{};
        msgs_[i].msg_hdr.msg_name = &from_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof from_[i];
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        msgs_[i].msg_hdr.msg_control = control_[i];
        msgs_[i].msg_hdr.msg_controllen = sizeof control_[i];
        msgs_[i].msg_len = 0;
    }
    const int got = recvmmsg(fd, msgs_, kSize, MSG_DONTWAIT, nullptr);
    return got < 0 ? 0 : got;
}

Datagram ReceiveBatch::At(int i) const
{
    Datagram d;
    const msghdr& h = msgs_[i].msg_hdr;
    d.data = buffers_[i];
    d.size = msgs_[i].msg_len;
    d.source = ntohl(from_[i].sin_addr.s_addr);
    d.truncated = (h.msg_flags & MSG_TRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            d.dest = ntohl(info.ipi_addr.s_addr);
            d.local = ntohl(info.ipi_spec_dst.s_addr);
        }
    return d;
}

}  // namespace bridge
}  // namespace net
}  // namespace enttec
