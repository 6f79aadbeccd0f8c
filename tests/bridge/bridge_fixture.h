// The bridge against the test bench: a DMX USB PRO emulator (and, for the
// OPEN DMX USB, the driver stand-in and the receiver model), senders and
// controllers on loopback addresses of the test's own (127.A.B.x, A and B
// from the process id, so that tests running side by side never share one).
#ifndef DMX_TESTS_BRIDGE_FIXTURE_H
#define DMX_TESTS_BRIDGE_FIXTURE_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dmx_receiver.h"
#include "emulator_fixture.h"
#include "run_program.h"
#include "test_support.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"
#include <enttec/net/artnet.h>
#include <enttec/net/dmx_bridge.h>
#include <enttec/net/sacn.h>

using namespace enttec;
using namespace enttec::net;

namespace bridgetest {

using Bytes = std::vector<uint8_t>;

using testsupport::NowNs;
using testsupport::SleepMs;
using testsupport::WaitFor;

// 127.A.B.host, this process's own.
inline uint32_t Local(int host)
{
    const unsigned pid = unsigned(getpid());
    return 0x7F000000u | (1 + pid % 250) << 16 | (1 + pid / 250 % 250) << 8 | unsigned(host);
}

// A UDP socket bound to address:port (0: any port).
class Udp {
public:
    explicit Udp(uint32_t address, int port = 0)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        a.sin_port = htons(uint16_t(port));
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Udp()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;
    bool Ok() const { return ok_; }
    int Fd() const { return fd_; }
    bool Send(uint32_t to, int port, const Bytes& b) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(to);
        a.sin_port = htons(uint16_t(port));
        return sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               ssize_t(b.size());
    }
    // One datagram within timeoutMs; false when none came.
    bool Receive(Bytes* out, int timeoutMs, uint32_t* from = nullptr) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        uint8_t buf[2048];
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (n < 0)
            return false;
        out->assign(buf, buf + n);
        if (from)
            *from = ntohl(a.sin_addr.s_addr);
        return true;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// An sACN source: its CID is 16 times `id`.
struct SacnSource {
    uint8_t id = 1;
    int priority = 100;
    int universe = 1;
    uint8_t sequence = 0;
    std::string name = "test desk";

    Bytes Packet(const Bytes& slots, uint8_t options = 0, uint8_t startCode = 0)
    {
        SacnData d;
        std::memset(d.cid, id, 16);
        std::memcpy(d.sourceName, name.data(), std::min<size_t>(name.size(), 63));
        d.priority = uint8_t(priority);
        d.universe = uint16_t(universe);
        d.sequence = sequence++;
        d.options = options;
        d.startCode = startCode;
        d.slots = slots.data();
        d.slotCount = int(slots.size());
        Bytes out(kSacnMaxPacket);
        out.resize(EncodeSacnData(d, out.data(), out.size()));
        return out;
    }
};

inline Bytes ArtDmxPacket(int portAddress, const Bytes& levels)
{
    ArtDmx d;
    d.portAddress = uint16_t(portAddress);
    d.data = levels.data();
    d.length = int(levels.size());
    Bytes out(kArtDmxHeaderBytes + 512);
    out.resize(EncodeArtDmx(d, out.data(), out.size()));
    return out;
}

// The universes (slots after the start code) of the label 6 messages so far.
inline std::vector<Bytes> ProUniverses(const testbench::WidgetEmulator& emu)
{
    std::vector<Bytes> out;
    for (const testbench::Message& m : emu.Messages())
        if (m.label == 6 && m.endOk && !m.payload.empty())
            out.emplace_back(m.payload.begin() + 1, m.payload.end());
    return out;
}

// True once the last label 6 message starts with `want`.
inline bool ProShows(const testbench::WidgetEmulator& emu, const Bytes& want, int timeoutMs)
{
    return WaitFor(
        [&] {
            const std::vector<Bytes> u = ProUniverses(emu);
            return !u.empty() && u.back().size() >= want.size() &&
                   std::equal(want.begin(), want.end(), u.back().begin());
        },
        timeoutMs);
}

inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Events gathered from the bridge's thread.
class EventLog {
public:
    std::function<void(const BridgeEvent&)> Callback()
    {
        return [this](const BridgeEvent& e) {
            std::lock_guard<std::mutex> lock(mu_);
            events_.push_back(e);
        };
    }
    std::vector<BridgeEvent> Events() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    int Count(BridgeEvent::Kind kind) const
    {
        int n = 0;
        for (const BridgeEvent& e : Events())
            n += e.kind == kind;
        return n;
    }

private:
    mutable std::mutex mu_;
    std::vector<BridgeEvent> events_;
};

inline BridgeOutput ProOutput(const std::string& device, int universe, int artnet = -1)
{
    BridgeOutput o;
    o.device = device;
    o.kind = DMX_USB_PRO;
    o.sacnUniverse = universe;
    o.artnetPortAddress = artnet;
    return o;
}

// Multicast needs a network of the test's own: the case runs again inside a
// new network namespace, with loopback up and multicast routed to it.
inline bool InNamespace() { return std::getenv("DMX_BRIDGE_NETNS") != nullptr; }

// Runs the test `filter` inside the namespace and checks that it passed;
// false (with the reason) when namespaces are not permitted here.
inline bool RunInNamespace(const std::string& filter, std::string* why)
{
    const std::string setup =
        "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo";
    if (testbench::RunProgram({"unshare", "-n", "sh", "-c", setup}, {}, 10000).status != 0) {
        *why = "no network namespace with multicast on loopback here (unshare -n, and ip from "
               "iproute2): the multicast case is skipped; the unicast cases cover the rest";
        return false;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const testbench::ProgramResult r = testbench::RunProgram(
        {"unshare", "-n", "sh", "-c", setup + " && exec \"$0\" --gtest_filter=\"$1\"",
         std::string(self, n > 0 ? size_t(n) : 0), filter},
        {"DMX_BRIDGE_NETNS=1"}, 60000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (r.out.find("[  SKIPPED ]") != std::string::npos)
        *why = "skipped inside the namespace";
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return true;
}

}  // namespace bridgetest

#endif
