// The network universes of dmxusb record: sACN and Art-Net received as the
// bridge receives them (the allowed networks, the bind address, one Merger a
// universe with its priority, merge and loss rules), their merged levels
// handed on when they change.
#ifndef DMXUSB_SHOW_NET_H
#define DMXUSB_SHOW_NET_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <enttec/net/dmx_bridge.h>
#include <enttec/net/merger.h>

namespace dmxusb {

struct NetUniverse {
    enttec::net::Protocol protocol = enttec::net::Protocol::Sacn;
    int number = 0;  // sACN universe or Art-Net port-address
    int index = 0;  // the show's universe
};

class ShowNetTap {
public:
    using Changed = std::function<void(int index, const uint8_t* levels)>;
    ~ShowNetTap();
    // Binds what the universes need and joins their groups: "" or why not.
    std::string Open(const std::string& bind, const std::vector<std::string>& allow,
                     const enttec::net::MergerOptions& merge, std::vector<NetUniverse> universes,
                     Changed changed);
    const std::vector<int>& Fds() const { return fds_; }
    // Reads what the socket has (bounded), merging it.
    void Read(int fd, int64_t nowNs);
    // Timeouts; the earliest time it has work again.
    int64_t Tick(int64_t nowNs);

private:
    void Take(const uint8_t* p, size_t n, bool sacn, uint32_t from, int64_t nowNs);
    void Flush();

    std::vector<int> fds_;
    int sacnFd_ = -1;
    std::vector<enttec::net::Cidr> allow_;
    std::vector<NetUniverse> universes_;
    std::vector<std::unique_ptr<enttec::net::Merger>> mergers_;
    Changed changed_;
};

}  // namespace dmxusb

#endif
