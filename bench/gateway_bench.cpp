// Measurements of the Art-Net RDM gateway on the test bench, as plain timed
// runs on loopback (127.77.0.x):
//
//   gateway_bench [--requests N] [--flood-seconds S]
//
// A gateway port on a running DMX USB PRO stream to the emulator (its
// output on, the universe changing every 5 ms), fed by a loop that reads a
// UDP socket and decodes as the bridge does, and the test bench's console:
//   get    N ArtRdm GET DEVICE_INFO one after another (8 responders): p50,
//          p99 and the most from the request's send to its answer; then
//          the same through a whole DmxBridge on 127.77.0.1;
//   tod    32 random responders, a requester known before the start: the
//          full discovery's own time and when the unasked ArtTodData with
//          the 32 came after its end;
//   flood  one host sends 10 000 ArtRdm a second (GETs to a responder)
//          while the console's GETs are timed as in `get`; the label 6
//          messages a second the emulator took before and during.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "artnet_console.h"
#include "bridge_gateway.h"
#include "rdm_responders.h"
#include "test_support.h"
#include "widget_emulator.h"
#include <enttec/net/dmx_bridge.h>

using namespace enttec;
using namespace enttec::net;
using namespace enttec::net::bridge;
using testbench::ArtConsole;

namespace {

// Kept in host byte order; Socket and SendTo convert them. The gateway, the console and the
// flooding host each have an address of their own, so the gateway sees the last two as different
// sources.
const uint32_t kGatewayAddress = 0x7F4D0001;  // 127.77.0.1
const uint32_t kConsoleAddress = 0x7F4D0002;
const uint32_t kFloodAddress = 0x7F4D0003;
const int kPortAddress = 1;

// Returns a bound UDP socket, or -1 when either the socket or the bind fails; after a failed bind
// the descriptor is closed here, so the caller has nothing to release.
int Socket(uint32_t address, int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(uint16_t(port));
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one datagram to the Art-Net port, true only if all of it was accepted. With MSG_DONTWAIT a
// full send buffer gives false instead of holding up the port that called it.
bool SendTo(int fd, uint32_t to, const uint8_t* b, size_t n)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(to);
    a.sin_port = htons(6454);
    return sendto(fd, b, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(n);
}

// The emulator, the stream with its changing universe, the port and the
// loop that hands it what the gateway's socket receives.
struct Rig {
    testbench::WidgetEmulator emu;
    testbench::RdmLine line;
    DmxStream stream;
    int fd = -1;
    std::unique_ptr<GatewayPort> port;
    // Both threads poll this flag; the destructor clears it before joining them.
    std::atomic<bool> run{true};
    std::thread levels, reader;
    // Stays false when the constructor returns early. Then port is null and neither thread runs,
    // so callers test ok before touching port.
    bool ok = false;

    // Brings up everything except the port's own Start, which is left to the caller: RunTod has to
    // get a requester known before discovery begins.
    explicit Rig(const std::vector<testbench::RdmResponder>& responders)
    {
        line.Attach(emu);
        for (const auto& r : responders)
            line.Add(r);
        DmxStreamOptions o;
        o.input = InputMode::Off;
        o.reconnect = false;
        fd = Socket(kGatewayAddress, 6454);
        if (fd < 0 || stream.Open(emu.NodePath(), DMX_USB_PRO, o) != StreamResult::Ok)
            return;
        GatewayPortConfig c;
        c.output = 0;
        c.portAddress = kPortAddress;
        // The sender reads fd through this at each call, so the port must be gone before fd is
        // closed.
        port.reset(new GatewayPort(
            c, [this](uint32_t to, const uint8_t* b, size_t n) { return SendTo(fd, to, b, n); }));
        levels = std::thread([this] {
            // v wraps from 255 to 0, so slot 1 gets a new level at every step for as long as the
            // rig lives.
            for (uint8_t v = 0; run; ++v) {
                stream.SetSlot(1, v);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        reader = std::thread([this] { Read(); });
        ok = true;
    }
    ~Rig()
    {
        // The order matters: the threads use the stream and the port, so they are joined first;
        // the port goes before the stream it was started on and the socket it sends through. The
        // joinable tests cover a constructor that gave up before starting them.
        run = false;
        if (levels.joinable())
            levels.join();
        if (reader.joinable())
            reader.join();
        port.reset();
        stream.Stop();
        emu.Stop();
        if (fd >= 0)
            close(fd);
    }
    void Read()
    {
        uint8_t buf[1500];
        while (run) {
            // The 50 ms limit bounds how long the loop can sit here after run turns false.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            ArtRdmPacket packet;
            if (n <= 0 || DecodeArtRdm(buf, size_t(n), &packet) != ArtRdmReject::Ok)
                continue;
            // Host order again, the form SendTo expects when the port answers this source.
            const uint32_t source = ntohl(from.sin_addr.s_addr);
            if (packet.op == ArtRdmOp::Rdm)
                port->Request(source, packet.rdm);
            else if (packet.op == ArtRdmOp::TodRequest)
                port->TodRequest(source, testsupport::NowNs());
        }
    }
    // Polls the port's events until one says that discovery ended, and copies it to *ended, which
    // is otherwise left as it was. Events of other kinds taken on the way are dropped.
    bool Discovered(int timeoutMs, GatewayEvent* ended)
    {
        return testsupport::WaitFor(
            [&] {
                for (const GatewayEvent& e : port->TakeEvents())
                    if (e.kind == GatewayEvent::Kind::DiscoveryEnded) {
                        *ended = e;
                        return true;
                    }
                return false;
            },
            timeoutMs);
    }
    // Counts the well-formed label 6 messages in a half-open interval: from is included, to is
    // not. Two windows sharing a boundary, as in RunTod and RunFlood, thus never count a message
    // twice.
    int DmxBetween(int64_t from, int64_t to) const
    {
        int n = 0;
        for (const testbench::Message& m : emu.Messages())
            n += m.label == PKT_DMXOUT && m.endOk && m.ns >= from && m.ns < to;
        return n;
    }
};

// Unanswered requests are only counted in lost, so the percentiles describe answered ones alone.
struct Latency {
    std::vector<double> ms;
    int lost = 0;
    double Percentile(double p)
    {
        if (ms.empty())
            return 0;
        // Sorts in place, then takes the element at p times the size, rounded down. With 10
        // samples p 0.5 gives index 5 and p 0.99 gives index 9; the min keeps p 1 from running
        // past the end.
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, size_t(p * double(ms.size())))];
    }
};

// Strictly one request at a time: the next goes out only after Get has returned, with or without
// an answer. The time therefore covers the whole round trip, the console's own work included.
Latency Gets(ArtConsole& console, uint64_t uid, int n)
{
    Latency l;
    for (int i = 0; i < n; ++i) {
        const int64_t t0 = testsupport::NowNs();
        const testbench::ConsoleAnswer a =
            console.Get(kGatewayAddress, kPortAddress, uid, rdm::kPidDeviceInfo);
        if (!a.got) {
            ++l.lost;
            continue;
        }
        l.ms.push_back(double(testsupport::NowNs() - t0) / 1e6);
    }
    return l;
}

// Takes a copy because Percentile reorders it. The maximum is searched for rather than read from
// the end, since the order in which arguments are evaluated is unspecified and the vector may not
// be sorted yet.
void PrintLatency(const char* what, Latency l)
{
    std::printf("%-36s p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  answered %zu, none %d\n", what,
                l.Percentile(0.5), l.Percentile(0.99),
                l.ms.empty() ? 0.0 : *std::max_element(l.ms.begin(), l.ms.end()), l.ms.size(), l.lost);
}

void RunGet(int requests)
{
    const auto responders = testbench::ConsecutiveRdmResponders(8, 0x7FF0, 1);
    Rig rig(responders);
    GatewayEvent ended;
    // The order of the tests guards port, which is null unless ok is set. Waiting for discovery to
    // end keeps its traffic out of the timed GETs.
    if (!rig.ok || !rig.port->Start(rig.stream) || !rig.Discovered(60000, &ended)) {
        std::printf("get: the rig did not start\n");
        return;
    }
    ArtConsole console(kConsoleAddress);
    PrintLatency("get: ArtRdm GET DEVICE_INFO", Gets(console, responders[3].uid.Value(), requests));
}

// The same GETs through a whole DmxBridge bound to 127.77.0.1: its socket,
// its row's decoder and its dispatch before the port.
void RunGetBridge(int requests)
{
    const auto responders = testbench::ConsecutiveRdmResponders(8, 0x7FF0, 1);
    testbench::WidgetEmulator emu;
    testbench::RdmLine line;
    line.Attach(emu);
    for (const auto& r : responders)
        line.Add(r);
    BridgeConfig config;
    config.bind = "127.77.0.1";
    BridgeOutput o;
    o.device = emu.NodePath();
    o.artnetPortAddress = kPortAddress;
    o.rdm = true;
    config.outputs.push_back(o);
    DmxBridge bridge;
    if (!bridge.Start(config).Ok()) {
        std::printf("get via DmxBridge: the bridge did not start\n");
        return;
    }
    ArtConsole console(kConsoleAddress);
    bool listed = false;
    // The bridge's port is not reachable from here, so the table is asked for until one arrives
    // that is not a TodNak. A try takes up to 500 ms of waiting and 250 ms of sleep, so 60 tries
    // last about 45 s at most.
    for (int i = 0; i < 60 && !listed; ++i) {
        console.RequestTod(kGatewayAddress, 0, {kPortAddress});
        const auto tod = console.WaitTod(kPortAddress, 500);
        listed = tod && !tod->nak;
        if (!listed)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a TodNak: discovering
    }
    if (listed)
        PrintLatency("get via DmxBridge", Gets(console, responders[3].uid.Value(), requests));
    bridge.Stop();
    emu.Stop();
}

void RunTod()
{
    const auto responders = testbench::RandomRdmResponders(32, 7);
    Rig rig(responders);
    ArtConsole console(kConsoleAddress);
    if (!rig.ok)
        return;
    // Sent before Start so that the port already knows this console as a requester and sends it
    // the finished table unasked.
    console.RequestTod(kGatewayAddress, 0, {kPortAddress});
    // Also takes the TodNak out of the way, so that the later WaitTod does not mistake it for the
    // result.
    console.WaitTod(kPortAddress, 2000);  // the TodNak
    const int64_t before = testsupport::NowNs();
    // One second of the stream with no discovery running, the baseline for the label 6 rate.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t start = testsupport::NowNs();
    rig.port->Start(rig.stream);
    const auto tod = console.WaitTod(kPortAddress, 60000);
    const int64_t got = testsupport::NowNs();
    GatewayEvent ended;
    rig.Discovered(1000, &ended);
    // total runs from Start to the table's arrival, own is the discovery's own measure, and the
    // difference is the delay after its end: 1250 ms and 1200 ms would print 50 ms.
    const double total = double(got - start) / 1e6, own = double(ended.elapsedNs) / 1e6;
    std::printf("tod: 32 responders listed %zu, discovery %.1f ms, ArtTodData %.1f ms after its end\n",
                tod ? tod->uids.size() : 0, own, total - own);
    const double off = rig.DmxBetween(before, start) / (double(start - before) / 1e9);
    const double during = rig.DmxBetween(start, got) / (double(got - start) / 1e9);
    std::printf("tod: label 6/s before %.1f, during the discovery %.1f\n", off, during);
}

void RunFlood(int requests, double seconds)
{
    const auto responders = testbench::ConsecutiveRdmResponders(8, 0x7FF0, 1);
    Rig rig(responders);
    GatewayEvent ended;
    if (!rig.ok || !rig.port->Start(rig.stream) || !rig.Discovered(60000, &ended))
        return;
    ArtConsole console(kConsoleAddress), flooder(kFloodAddress, 6455);
    const int64_t before = testsupport::NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t t1 = testsupport::NowNs();
    std::atomic<bool> flooding{true};
    // Needs no atomic: only the flood thread writes it, and it is read after the join.
    long sent = 0;
    std::thread flood([&] {
        const auto frame = flooder.Request(responders[0].uid.Value(), 0x20, rdm::kPidDeviceInfo);
        const auto packet = ArtConsole::ArtRdmOf(kPortAddress, frame);
        // The flood stops at this deadline or when the GETs are done, whichever comes first.
        const int64_t end = testsupport::NowNs() + int64_t(seconds * 1e9);
        // Steps of 100 000 ns make 10 000 packets a second. The schedule is absolute, so after a
        // late wake-up the overdue packets go out at once and the average rate holds.
        for (int64_t next = testsupport::NowNs(); flooding && next < end; next += 100000) {
            // Requires NowNs to count from the steady clock's epoch; on another clock the sleeps
            // would be meaningless.
            std::this_thread::sleep_until(
                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
            sent += flooder.SendRaw(kGatewayAddress, packet);
        }
    });
    // A different responder from the flooded one, but behind the same port, so both sources
    // compete for the same line.
    Latency l = Gets(console, responders[5].uid.Value(), requests);
    flooding = false;
    flood.join();
    const int64_t t2 = testsupport::NowNs();
    const double off = rig.DmxBetween(before, t1) / (double(t1 - before) / 1e9);
    const double during = rig.DmxBetween(t1, t2) / (double(t2 - t1) / 1e9);
    std::printf("flood: %ld ArtRdm in %.1f s from one host; label 6/s before %.1f, during %.1f\n", sent,
                double(t2 - t1) / 1e9, off, during);
    PrintLatency("flood: the other console's GETs", l);
}

}  // namespace

int main(int argc, char** argv)
{
    int requests = 1000;
    double floodSeconds = 3;
    // Options are read as name and value pairs: a last name without a value is ignored, and so is
    // an unknown pair. Text that is not a number parses as 0 and is raised to the minimum, 10
    // requests or 0.5 s.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--requests"))
            requests = std::max(10, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--flood-seconds"))
            floodSeconds = std::max(0.5, std::atof(argv[i + 1]));
    }
    // One after another, because each run takes the same gateway address and releases it before
    // returning.
    RunGet(requests);
    RunGetBridge(requests);
    RunTod();
    // At most 300 requests here, so the default of 1000 is cut to 300.
    RunFlood(std::min(requests, 300), floodSeconds);
    return 0;
}
