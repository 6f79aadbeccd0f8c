// The bridge's sockets: the listening sockets of a configuration with their
// multicast joins, and the batched receive (recvmmsg) with each datagram's
// source and local addresses. Addresses are host byte order.
#ifndef ENTTECDMXUSB_NET_BRIDGE_SOCKETS_H
#define ENTTECDMXUSB_NET_BRIDGE_SOCKETS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <enttec/net/dmx_bridge.h>

namespace enttec {
namespace net {
namespace bridge {

// "what: strerror(err)", of kind Resources (EMFILE, ENFILE, ENOMEM, ENOBUFS,
// EAGAIN) or System.
BridgeError ErrnoError(const std::string& what, int err);
sockaddr_in Sockaddr(uint32_t address, int port);
// A non-blocking UDP socket bound to address:port, with IP_PKTINFO, a large
// receive buffer and IP_FREEBIND (an address not up yet is taken, and
// receives once it is); -1 with *error set ("bind 1.2.3.4:5568: ...").
int BoundSocket(uint32_t address, int port, BridgeError* error);
void CloseFd(int& fd);  // closes a descriptor >= 0 and sets it to -1
bool IsUnicast(uint32_t address);
// Whether `address` is on an interface (INADDR_ANY always is).
bool AddressUp(uint32_t address);

// Only one bridge listens on an address and port: each holds a lock for
// them, an abstract unix socket named for them (in the network namespace,
// as the ports are; gone with the process). Bridges on different addresses
// run side by side. -1 with *error set; when another holds the lock, the
// error names it as the node lock does ("127.0.0.2:5568: in use by PID 812
// (dmxusb) ...", kind AddressInUse).
int ListenLock(uint32_t address, int port, BridgeError* error);

// The listening sockets of one configuration, with their locks: sACN (when
// an output has a universe) with every universe's group joined, and
// Art-Net (when an output has a port-address). Bound to one address, the
// groups come in on sockets of their own bound to every address (`groups`).
// While the bind address is on no interface, the groups wait (`pending`)
// and a route socket (`route`) tells when addresses change.
struct Sockets {
    uint32_t bind = 0;
    int sacn = -1;
    int art = -1;
    int sacnLock = -1;
    int artLock = -1;
    std::vector<int> groups;
    uint64_t joinFailures = 0;  // groups that could not be joined (not an error)
    bool waiting = false;  // the bind address is not up
    std::vector<int> pending;  // universes whose groups wait for it
    int joiner = -1;  // the socket they are to be joined on (sacn or the last of groups)
    int route = -1;  // netlink: IPv4 address changes
    // The descriptors a loop waits on.
    std::vector<int> Readable() const;
    // The protocol of a listening socket (sacn, art or one of groups).
    Protocol ProtocolOf(int fd) const { return fd == art ? Protocol::ArtNet : Protocol::Sacn; }
    // A socket bound to every address for the groups, beside one bound to the bind address.
    bool IsGroupSocket(int fd) const { return fd != sacn && fd != art; }
    void Close();
};
// Ok() or the error, with nothing left open. The locks of `held` (the
// running sockets) on the same address are shared, not taken again.
BridgeError OpenSockets(const BridgeConfig& config, uint32_t bind, const Sockets& held, Sockets* out);
// The route socket said something: when the bind address is up now, the
// pending groups are joined and the route socket closed; the sockets opened
// for groups beyond one socket's limit are appended to *added (for the
// loop's epoll set). True when the address came up.
bool AddressChanged(Sockets* s, std::vector<int>* added);

struct Datagram {
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint32_t source = 0;  // the sender's address
    uint32_t dest = 0;  // the address it was sent to
    uint32_t local = 0;  // the local address it came in on
    bool truncated = false;
};

// Up to kSize datagrams read from one socket in one call.
class ReceiveBatch {
public:
    static constexpr int kSize = 32;
    static constexpr int kBufferBytes = 1500;
    // The datagrams read (0 when none were waiting or on an error).
    int Read(int fd);
    Datagram At(int i) const;

private:
    uint8_t buffers_[kSize][kBufferBytes];
    mmsghdr msgs_[kSize];
    iovec iov_[kSize];
    sockaddr_in from_[kSize];
    alignas(cmsghdr) uint8_t control_[kSize][64];
};

}  // namespace bridge
}  // namespace net
}  // namespace enttec

#endif
