// web_bench: what the web page costs the bridge (see README.md):
//   latency  sACN packet to the PRO's label 6 message at the emulator, with
//            no event stream and with 32 open ones reading levels
//   cpu      4 PRO outputs whose levels change 40 times a second: the
//            bridge's thread and the web server's thread, with no stream
//            and with 32 streams reading
// Traffic goes to 127.0.0.x only; every send loop is bounded in count and time.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <enttec/net/dmx_bridge.h>
#include <enttec/net/sacn.h>

#include "monotonic_clock.h"
#include "usbserial_standin.h"
#include "web_bridge.h"
#include "web_server.h"
#include "widget_emulator.h"

using namespace enttec;
using namespace enttec::net;
using monotonic::NowNs;
using Bytes = std::vector<uint8_t>;

namespace {

// Measures what open event streams add to a DMX bridge's work by running each test twice, with 0
// and with 32 streams. Both tests build a Rig, which chains emulated widgets, the bridge, the web
// server and one thread that drains the streams, and both feed it sACN packets over loopback UDP.
// Latency matches each packet to the message that carries it at the emulator, while Cpu compares
// the run time of two named threads with wall time. A Rig belongs to one run, and its destructor
// stops the parts in order.
const int64_t kMs = 1000000;
// Loopback addresses in host byte order, so each use passes through htonl. Sender and bridge have
// one each, which keeps their sockets apart.
const uint32_t kBridge = 0x7F000002, kSender = 0x7F000003;

void SleepMs(int64_t ms) { monotonic::SleepUntilNs(NowNs() + ms * kMs); }

// Takes a copy, so the sort leaves the caller's samples in order. The index is cut to the last
// element: with 180 samples, p 50 reads index 90, p 99 index 178, and p 100 would be 180 but
// becomes 179, the maximum.
double Pct(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(size_t(p / 100.0 * double(v.size())), v.size() - 1)];
}

// Run time so far of the thread named `comm` in this process, ns.
int64_t ThreadCpuNs(const char* comm)
{
    int64_t ns = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return 0;
    while (dirent* e = readdir(d)) {
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        char name[64] = {};
        if (FILE* f = fopen((base + "/comm").c_str(), "r")) {
            if (!fgets(name, sizeof name, f))
                name[0] = 0;
            fclose(f);
        }
        // The kernel ends comm with a newline, which would make the strcmp below fail.
        name[strcspn(name, "\n")] = 0;
        int64_t v = 0;
        if (strcmp(name, comm) == 0)
            if (FILE* f = fopen((base + "/schedstat").c_str(), "r")) {
                // The first field of schedstat is the time spent on a CPU, in nanoseconds.
                if (fscanf(f, "%" SCNd64, &v) == 1)
                    ns += v;
                fclose(f);
            }
    }
    closedir(d);
    return ns;
}

class Udp {
public:
    Udp()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kSender);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Udp() { close(fd_); }
    void Send(const Bytes& p) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kBridge);
        a.sin_port = htons(uint16_t(kSacnPort));
        sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

private:
    int fd_;
};

// Fills a buffer of the largest packet size and then cuts it to the encoded length. The id fills
// the whole CID, so packets with different ids come from different sACN sources.
Bytes Sacn(uint8_t id, int universe, uint8_t sequence, const Bytes& slots)
{
    SacnData d;
    std::memset(d.cid, id, 16);
    std::memcpy(d.sourceName, "web_bench", 9);
    d.priority = 100;
    d.universe = uint16_t(universe);
    d.sequence = sequence;
    d.slots = slots.data();
    d.slotCount = int(slots.size());
    Bytes out(kSacnMaxPacket);
    out.resize(EncodeSacnData(d, out.data(), out.size()));
    return out;
}

// A bridge of `outputs` PROs on emulators, its web page, and `streams`
// event streams read by one thread.
struct Rig {
    std::vector<std::unique_ptr<testbench::WidgetEmulator>> emus;
    DmxBridge bridge;
    std::unique_ptr<web::BridgeWeb> adapter;
    web::WebServer server;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bytes{0};
    std::thread reader;
    std::vector<int> socks;

    bool Start(int outputs, int streams)
    {
        BridgeConfig c;
        c.bind = Ipv4Text(kBridge);
        for (int i = 0; i < outputs; ++i) {
            emus.push_back(std::make_unique<testbench::WidgetEmulator>());
            // Latency reads messages from the first emulator only.
            emus.back()->KeepReceived(i == 0);
            BridgeOutput o;
            o.device = emus.back()->NodePath();
            o.sacnUniverse = i + 1;
            c.outputs.push_back(o);
        }
        standin::Attach(emus[0]->NodePath());
        if (!bridge.Start(c).Ok())
            return false;
        adapter = std::make_unique<web::BridgeWeb>(&bridge, "bench", 0.0, nullptr);
        adapter->SetConfig(c);
        web::WebOptions o;
        std::string e;
        // Port 0 lets the kernel pick a free port, so Stream can ask for the port only after the
        // server has started.
        web::ParseListen("127.0.0.1:0", &o.listen, &e);
        if (!server.Start(o, adapter->Api()).Ok())
            return false;
        for (int i = 0; i < streams; ++i)
            socks.push_back(Stream());
        // Starts after the last socket is added, because Read walks socks without a lock.
        reader = std::thread([this] { Read(); });
        SleepMs(500);
        return true;
    }
    int Stream() const
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000001);
        a.sin_port = htons(uint16_t(server.Port()));
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The empty line ends the request. The reply is never parsed, so its headers count in
        // bytes too.
        const std::string req = "GET /api/events HTTP/1.1\r\nHost: " + server.Address() + "\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        return fd;
    }
    void Read()
    {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        for (int fd : socks) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        char buf[65536];
        epoll_event ready[64];
        while (!stop) {
            // The 100 ms timeout lets the loop see stop when no stream has data. Data left over
            // after one recv is reported again, as epoll is level-triggered here.
            const int n = epoll_wait(ep, ready, 64, 100);
            for (int i = 0; i < n; ++i) {
                const ssize_t got = recv(ready[i].data.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (got > 0)
                    bytes += uint64_t(got);
            }
        }
        close(ep);
    }
    ~Rig()
    {
        // The reader must be joined before its sockets close. The server stops before the bridge,
        // since its API works on the bridge through the adapter. A Start that failed early leaves
        // no reader to join.
        stop = true;
        if (reader.joinable())
            reader.join();
        for (int fd : socks)
            close(fd);
        server.Stop();
        bridge.Stop();
        standin::Detach();
    }
};

void Latency(int streams, int samples)
{
    Rig rig;
    if (!rig.Start(1, streams)) {
        std::printf("latency: the rig did not start\n");
        return;
    }
    testbench::WidgetEmulator& emu = *rig.emus[0];
    Udp s;
    // The fixed seed gives runs with and without streams the same waits.
    std::mt19937 rng(1);
    std::vector<double> us;
    int missed = 0;
    for (int i = 0; i < samples; ++i) {
        Bytes slots(512, 0);
        // The two slots together number the sample: 249 gives 250 and 0, 250 gives 1 and 1. The
        // first is never 0, so a blank frame can't match.
        slots[0] = uint8_t(1 + i % 250);
        slots[1] = uint8_t(i / 250);
        emu.ClearReceived();
        const int64_t t0 = NowNs();
        s.Send(Sacn(1, 1, uint8_t(i), slots));
        // Waits 30 to 80 ms, so packets don't keep a fixed phase to periodic work. A message that
        // comes later than this counts as missed.
        SleepMs(30 + int64_t(rng() % 51));
        int64_t at = 0;
        // Payload byte 0 is the start code, so slots begin at 1. The first match is the earliest
        // message with this sample.
        for (const testbench::Message& m : emu.Messages())
            if (m.label == 6 && m.payload.size() > 2 && m.payload[1] == slots[0] &&
                m.payload[2] == slots[1]) {
                at = m.ns;
                break;
            }
        if (at)
            us.push_back(double(at - t0) / 1000);
        else
            ++missed;
    }
    std::printf("latency PRO with %d event streams, %zu samples: p50 %.0f us, p99 %.0f us, max %.0f us, "
                "missed %d; streams read %.1f MB\n",
                streams, us.size(), Pct(us, 50), Pct(us, 99), Pct(us, 100), missed,
                double(rig.bytes) / 1e6);
}

void Cpu(int streams, int seconds)
{
    const int kOutputs = 4;
    Rig rig;
    if (!rig.Start(kOutputs, streams)) {
        std::printf("cpu: the rig did not start\n");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        Udp s;
        Bytes slots(512, 0);
        int64_t next = NowNs();
        // Sending lasts up to two seconds longer than the measurement, which begins after one
        // second, so traffic covers the whole window.
        const int64_t end = next + int64_t(seconds + 2) * 1000 * kMs;
        for (int n = 0; !stop && n < 40 * (seconds + 2) && NowNs() < end; ++n) {
            slots[size_t(n % 512)] = uint8_t(n);
            for (int o = 0; o < kOutputs; ++o)
                s.Send(Sacn(uint8_t(o + 1), o + 1, uint8_t(n), slots));
            // Steps an absolute deadline by 25 ms, so time spent sending doesn't add up as drift.
            next += 1000 * kMs / 40;
            monotonic::SleepUntilNs(next);
        }
    });
    SleepMs(1000);
    const int64_t b0 = ThreadCpuNs("dmxbridge"), w0 = ThreadCpuNs("dmxweb"), t0 = NowNs();
    const uint64_t bytes0 = rig.bytes;
    SleepMs(int64_t(seconds) * 1000);
    const double wall = double(NowNs() - t0);
    // Share of one core: 50 ms of run time in 10 s gives 0.5 %.
    const double b = double(ThreadCpuNs("dmxbridge") - b0) / wall * 100;
    const double w = double(ThreadCpuNs("dmxweb") - w0) / wall * 100;
    stop = true;
    // The sender uses this function's locals by reference, so it must end before they go.
    sender.join();
    std::printf(
        "cpu 4 outputs at 40 changes/s, %d event streams, %d s: bridge thread %.2f %%, web thread "
        "%.2f %% of a core; streams read %.1f kB/s\n",
        streams, seconds, b, w, double(rig.bytes - bytes0) / (wall / 1e9) / 1e3);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "all";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (what == "latency" || what == "all") {
        // A sample waits 55 ms on average, so 18 take about a second.
        Latency(0, seconds * 18);
        Latency(32, seconds * 18);
    }
    if (what == "cpu" || what == "all") {
        Cpu(0, seconds);
        Cpu(32, seconds);
    }
    return 0;
}
