/*
 * Locks, opens and reads the bridge's sockets. OpenSockets takes a lock for each protocol in use,
 * then binds, and on a failure closes all it had taken. If the bind address is not on the host
 * yet, the universes are left pending and a netlink socket is kept, until AddressChanged finds the
 * address and joins the groups. ReceiveBatch takes in several datagrams with one call. Addresses
 * are in host byte order except inside the system's structures.
 */
#include "bridge_sockets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <cstddef>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "bridge_protocols.h"
#include "open_holder.h"

namespace enttec {
namespace net {
namespace bridge {

BridgeError ErrnoError(const std::string& what, int err)
{
    BridgeError e;
    // Shortages of descriptors, memory or buffers, which can pass without a change to the
    // configuration.
    const bool resources =
        err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS || err == EAGAIN;
    e.kind = resources ? BridgeError::Kind::Resources : BridgeError::Kind::System;
    e.err = err;
    e.message = what + ": " + std::strerror(err);
    return e;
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
int BoundSocket(uint32_t address, int port, BridgeError* error)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = ErrnoError("socket", errno);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Without this no datagram brings the address it was sent to, and ReceiveBatch::At cannot fill
    // in dest and local.
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    // A lighting network's card may come up after the bridge: its address
    // is taken now, and receives once it is there.
    setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
    // Room for a burst while the thread is busy (the kernel caps it at
    // net.core.rmem_max).
    const int buffer = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // Only the groups this socket joined, not every group of the host.
    const int zero = 0;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    const sockaddr_in a = Sockaddr(address, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        // Saved first, since building the message and closing the socket may change errno.
        const int err = errno;
        *error = ErrnoError("bind " + Ipv4Text(address) + ":" + std::to_string(port), err);
        if (err == EADDRINUSE)
            error->kind = BridgeError::Kind::AddressInUse;
        close(fd);
        return -1;
    }
    return fd;
}

// Tries a bind without IP_FREEBIND, which would let an absent address through. Only EADDRNOTAVAIL
// means absent; when the test itself cannot be made the address is taken to be up, so that nothing
// waits for it in vain.
bool AddressUp(uint32_t address)
{
    if (address == INADDR_ANY)
        return true;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;
    // Port 0 lets the kernel choose, so a port in use cannot spoil the answer.
    const sockaddr_in a = Sockaddr(address, 0);
    const bool up =
        bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 || errno != EADDRNOTAVAIL;
    close(fd);
    return up;
}

// Leaves -1 behind, so a second call does nothing and cannot close a descriptor that has since
// been given the same number.
void CloseFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Takes host byte order. A subnet's own broadcast address passes, as no netmask is known here.
bool IsUnicast(uint32_t a) { return a != 0 && a != 0xFFFFFFFFu && !IN_MULTICAST(a); }

namespace {

std::string Endpoint(uint32_t address, int port)
{
    return Ipv4Text(address) + ":" + std::to_string(port);
}

// The inode of the abstract unix socket `name` (without its leading NUL),
// from /proc/net/unix; 0 when it is not listed.
unsigned long AbstractSocketInode(const std::string& name)
{
    std::ifstream in("/proc/net/unix");
    std::string line;
    std::getline(in, line);  // the heading
    // The kernel lists an abstract name with @ in place of its NUL. A socket without a name has no
    // last column, so the read fails and the line is passed over.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, st, path;
        unsigned long inode = 0;
        if (fields >> num >> refs >> protocol >> flags >> type >> st >> inode >> path &&
            path == "@" + name)
            return inode;
    }
    return 0;
}

bool OwnDescriptorIs(unsigned long inode)
{
    // The link of a socket's descriptor reads like socket:[12345], with the inode in the brackets.
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        // Enough for a match: 8 characters, at most 20 digits and the bracket make 29. A longer
        // target is cut at 63 and cannot be equal; readlink adds no NUL, so its length is used.
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == want)
            found = true;
    }
    closedir(dir);
    return found;
}

// Who holds the lock `name`; `probe` is any unix socket (for sockfs's device).
std::string LockHolderText(const std::string& name, int probe)
{
    struct stat file;
    const unsigned long inode = AbstractSocketInode(name);
    if (inode == 0 || fstat(probe, &file) != 0)
        return "in use by another bridge";
    // The probe gives the device that all sockets share; with the lock's inode put in, the
    // structure describes the lock's socket, which cannot be reached by a path.
    file.st_ino = ino_t(inode);
    std::optional<ProcessHolder> holder = FindOpenHolder(file);
    // The holder may be this very process, for instance with two bridges in one program.
    if (!holder && OwnDescriptorIs(inode)) {
        std::ifstream comm("/proc/self/comm");
        std::string own;
        std::getline(comm, own);
        holder = ProcessHolder{int(getpid()), own};
    }
    if (!holder)
        return "in use by another bridge";
    return "in use by PID " + std::to_string(holder->pid) + " (" +
           (holder->name.empty() ? std::string("?") : holder->name) + "), a bridge on that address";
}

}  // namespace

// SO_REUSEADDR would let a second process bind the same UDP port, so this name is what keeps two
// bridges apart. An abstract name goes with its last descriptor, leaving no stale file after a
// crash. The caller owns the descriptor returned and keeps it open for as long as the lock is to
// last.
int ListenLock(uint32_t address, int port, BridgeError* error)
{
    const std::string name = "enttec-dmxusb-bridge/" + Endpoint(address, port);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = ErrnoError("socket", errno);
        return -1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // It fits: 21 characters of prefix, at most 15 of address, a colon and 5 digits make 42, and
    // sun_path has 108 bytes.
    std::memcpy(a.sun_path + 1, name.data(), name.size());  // abstract: a leading NUL
    // The exact length matters, because in an abstract name trailing NULs would be part of the
    // name.
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), size) == 0)
        return fd;
    const int err = errno;
    *error = ErrnoError("lock " + Endpoint(address, port), err);
    if (err == EADDRINUSE) {
        error->kind = BridgeError::Kind::AddressInUse;
        error->message = Endpoint(address, port) + ": " + LockHolderText(name, fd);
    }
    close(fd);
    return -1;
}

std::vector<int> Sockets::Readable() const
{
    // The joiner needs no entry of its own, being either sacn or one of the groups. The locks
    // carry no data and are left out.
    std::vector<int> fds = groups;
    for (int fd : {sacn, art, route})
        if (fd >= 0)
            fds.push_back(fd);
    return fds;
}

void Sockets::Close()
{
    CloseFd(sacnLock);
    CloseFd(artLock);
    CloseFd(sacn);
    CloseFd(art);
    CloseFd(route);
    for (int& g : groups)
        CloseFd(g);
    groups.clear();
    pending.clear();
    // Only reset: it is a second name for sacn or for one of the groups, closed above.
    joiner = -1;
}

namespace {

int TakeLock(uint32_t bind, int port, const Sockets& held, int heldLock, BridgeError* error)
{
    // On a reload to the same address the running sockets still hold the name, and binding it
    // again would fail against ourselves. A duplicate shares the socket, so the lock lasts until
    // both descriptors are closed.
    if (held.bind != bind || heldLock < 0)
        return ListenLock(bind, port, error);
    const int fd = fcntl(heldLock, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        *error = ErrnoError("lock " + Endpoint(bind, port), errno);
    return fd;
}

// The universes' groups joined on s->joiner, each once. A socket joins at
// most net.ipv4.igmp_max_memberships groups (20 by default): the next ones
// go on another, appended to s->groups and *added.
void JoinGroups(Sockets* s, const std::vector<int>& universes, std::vector<int>* added)
{
    for (int universe : universes) {
        ip_mreq m{};
        m.imr_multiaddr.s_addr = htonl(SacnGroup(universe));
        m.imr_interface.s_addr = htonl(s->bind);
        if (setsockopt(s->joiner, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0)
            continue;
        // The membership limit is reached. With a limit of 20, 45 universes take three sockets,
        // with 20, 20 and 5 groups.
        if (errno == ENOBUFS) {
            BridgeError ignored;
            const int more = BoundSocket(INADDR_ANY, kSacnPort, &ignored);
            if (more >= 0) {
                s->groups.push_back(more);
                if (added)
                    added->push_back(more);
                // Later joins start on the new socket instead of failing on the full one first;
                // Services::JoinGroups uses it too.
                s->joiner = more;
                if (setsockopt(more, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0)
                    continue;
            }
        }
        // A group that cannot be joined is counted and the others are still tried.
        ++s->joinFailures;
    }
}

// A netlink route socket told of IPv4 address changes; -1 when refused.
int RouteSocket(BridgeError* error)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        *error = ErrnoError("netlink socket", errno);
        return -1;
    }
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = RTMGRP_IPV4_IFADDR;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        *error = ErrnoError("netlink bind", errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The sACN socket, and the groups of every output's universe joined, or
// left waiting for the bind address.
BridgeError OpenSacn(const BridgeConfig& c, uint32_t bind, Sockets* s)
{
    BridgeError error;
    s->sacn = BoundSocket(bind, kSacnPort, &error);
    if (s->sacn < 0)
        return error;
    // A socket bound to one unicast address gets no multicast: the groups
    // come in on others, bound to every address.
    s->joiner = s->sacn;
    if (bind != INADDR_ANY) {
        s->joiner = BoundSocket(INADDR_ANY, kSacnPort, &error);
        if (s->joiner < 0)
            return error;
        s->groups.push_back(s->joiner);
    }
    std::vector<int> universes;
    for (const BridgeOutput& o : c.outputs) {
        const int universe = RowOf(Protocol::Sacn).key(o);
        // Two outputs may share a universe; joining its group twice on one socket would fail and
        // count as a join failure.
        if (universe > 0 && std::find(universes.begin(), universes.end(), universe) == universes.end())
            universes.push_back(universe);
    }
    if (s->waiting)
        s->pending = universes;
    else
        JoinGroups(s, universes, nullptr);
    return {};
}

}  // namespace

BridgeError OpenSockets(const BridgeConfig& c, uint32_t bind, const Sockets& held, Sockets* s)
{
    bool sacn = false, art = false;
    for (const BridgeOutput& o : c.outputs) {
        // Only protocols that some output takes get a lock and a socket.
        sacn = sacn || RowOf(Protocol::Sacn).key(o) >= 0;
        art = art || RowOf(Protocol::ArtNet).key(o) >= 0;
    }
    s->bind = bind;
    BridgeError error;
    if (sacn)
        s->sacnLock = TakeLock(bind, kSacnPort, held, held.sacnLock, &error);
    // Not tried once the sACN lock has failed, so that the error returned is the one of that first
    // failure.
    if (art && (!sacn || s->sacnLock >= 0))
        s->artLock = TakeLock(bind, kArtNetPort, held, held.artLock, &error);
    if ((sacn && s->sacnLock < 0) || (art && s->artLock < 0)) {
        s->Close();
        return error;
    }
    // Watched before it is looked at, so that an address that comes
    // meanwhile is not missed.
    if ((sacn || art) && bind != INADDR_ANY) {
        s->route = RouteSocket(&error);
        // Waiting needs the route socket, which alone tells of the address coming; if the address
        // is up already, that socket is closed again.
        s->waiting = s->route >= 0 && !AddressUp(bind);
        if (!s->waiting)
            CloseFd(s->route);
    }
    // A refused route socket has left its error here too, so then nothing is bound and the locks
    // are given back.
    if (error.Ok() && sacn)
        error = OpenSacn(c, bind, s);
    if (error.Ok() && art)
        s->art = BoundSocket(bind, kArtNetPort, &error);
    if (!error.Ok())
        s->Close();
    return error;
}

bool AddressChanged(Sockets* s, std::vector<int>* added)
{
    char buf[8192];
    // The messages are only drained, so that the descriptor stops being readable; whether the
    // address is there is asked of AddressUp instead of being parsed from them.
    while (s->route >= 0 && recv(s->route, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    // True comes once for each wait. After it the caller's list of descriptors is out of date:
    // route is closed, and *added may hold new sockets to read.
    if (!s->waiting || !AddressUp(s->bind))
        return false;
    s->waiting = false;
    CloseFd(s->route);
    const std::vector<int> universes = std::move(s->pending);
    // A vector that was moved from has no promised content, so it is emptied explicitly.
    s->pending.clear();
    if (s->joiner >= 0)
        JoinGroups(s, universes, added);
    return true;
}

int ReceiveBatch::Read(int fd)
{
    for (int i = 0; i < kSize; ++i) {
        iov_[i].iov_base = buffers_[i];
        iov_[i].iov_len = kBufferBytes;
        // Set up again for each call, because the kernel overwrites the name and control lengths
        // and the flags with what it received.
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
    // An error and an empty queue both give 0, so the caller has no datagram to look at in either
    // case.
    return got < 0 ? 0 : got;
}

// Takes an index below the last Read's result. The data is not copied: it points into the batch's
// buffer and is good until the next Read.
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
            // Copied out, since the control data need not be aligned for the structure.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // The address in the packet's header, which for multicast is the group; local is then
            // this host's own address, and for unicast to this host the two are equal.
            d.dest = ntohl(info.ipi_addr.s_addr);
            d.local = ntohl(info.ipi_spec_dst.s_addr);
        }
    return d;
}

}  // namespace bridge
}  // namespace net
}  // namespace enttec
