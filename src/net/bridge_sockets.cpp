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
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "open_holder.h"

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
    std::getline(in, line);   // the heading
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
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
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
    file.st_ino = ino_t(inode);
    std::optional<ProcessHolder> holder = FindOpenHolder(file);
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

int ListenLock(uint32_t address, int port, std::string* error)
{
    const std::string name = "enttec-dmxusb-bridge/" + Endpoint(address, port);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = ErrnoText("socket", errno);
        return -1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());   // abstract: a leading NUL
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), size) == 0)
        return fd;
    const int err = errno;
    *error = err == EADDRINUSE ? Endpoint(address, port) + ": " + LockHolderText(name, fd)
                               : ErrnoText("lock " + Endpoint(address, port), err);
    close(fd);
    return -1;
}

void Sockets::Close()
{
    CloseFd(sacnLock);
    CloseFd(artLock);
    CloseFd(sacn);
    CloseFd(art);
    for (int& g : groups)
        CloseFd(g);
    groups.clear();
}

namespace {

int TakeLock(uint32_t bind, int port, const Sockets& held, int heldLock, std::string* error)
{
    if (held.bind != bind || heldLock < 0)
        return ListenLock(bind, port, error);
    const int fd = fcntl(heldLock, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        *error = ErrnoText("lock " + Endpoint(bind, port), errno);
    return fd;
}

}  // namespace

bool OpenSockets(const BridgeConfig& c, uint32_t bind, const Sockets& held, Sockets* s,
                 std::string* error)
{
    bool sacn = false, art = false;
    for (const BridgeOutput& o : c.outputs) {
        sacn = sacn || o.sacnUniverse > 0;
        art = art || o.artnetPortAddress >= 0;
    }
    s->bind = bind;
    if (sacn)
        s->sacnLock = TakeLock(bind, kSacnPort, held, held.sacnLock, error);
    if (art && (!sacn || s->sacnLock >= 0))
        s->artLock = TakeLock(bind, kArtNetPort, held, held.artLock, error);
    if ((sacn && s->sacnLock < 0) || (art && s->artLock < 0)) {
        s->Close();
        return false;
    }
    if (sacn) {
        s->sacn = BoundSocket(bind, kSacnPort, error);
        if (s->sacn < 0) {
            s->Close();
            return false;
        }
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
