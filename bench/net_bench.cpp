// net_bench: the network bridge's figures, each in one run (see README.md):
//   decode   sACN and Art-Net decodes a second on one core
//   latency  packet to wire: PRO to the label 6 message, OPEN to the first
//            frame that carries it, against the frame period
//   cpu      the bridge thread's CPU with 8 outputs fed by 8 sACN senders
//   flood    200 000 datagrams a second (half malformed, half from outside
//            the allowed networks) beside a real source: what reached the
//            output, the OPEN line's timing with and without, the CPU
//   join     Start with 64 sACN universes (run it inside `unshare -n` with
//            multicast routed to loopback; see README.md)
// Traffic goes to 127.0.0.x only; every send loop is bounded in count and time.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dmx_receiver.h"
#include "monotonic_clock.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"
#include <enttec/net/artnet.h>
#include <enttec/net/dmx_bridge.h>
#include <enttec/net/sacn.h>

using namespace enttec;
using namespace enttec::net;
using monotonic::NowNs;
using Bytes = std::vector<uint8_t>;

namespace {

// Nanoseconds in a millisecond. Times here are int64_t nanoseconds, so 500 * kMs is half a second.
const int64_t kMs = 1000000;

void SleepNs(int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }

// Sorts its own copy, so the caller's samples keep their order. The index is cut to a whole number
// and held inside the vector: with 4 samples p50 takes index 2, the third smallest, and p100 gives
// 4, held to 3, the maximum. No samples give 0.
double Pct(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(p / 100.0 * double(v.size()));
    return v[std::min(i, v.size() - 1)];
}

// Run time so far of the thread named `comm` in this process, ns (-1: none).
int64_t ThreadCpuNs(const char* comm)
{
    int64_t ns = -1;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return -1;
    // Each entry is a thread id. A thread may end during the walk, so a file that does not open is
    // passed over and leaves the name empty.
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        char name[64] = {};
        if (FILE* f = fopen((base + "/comm").c_str(), "r")) {
            if (!fgets(name, sizeof name, f))
                name[0] = 0;
            fclose(f);
        }
        // The kernel ends the name with a newline, which would make the comparison below fail.
        name[strcspn(name, "\n")] = 0;
        if (strcmp(name, comm) != 0)
            continue;
        // The first number in schedstat is the time the thread has spent on a CPU, in nanoseconds.
        // It is a running total, so callers take the difference of two readings.
        if (FILE* f = fopen((base + "/schedstat").c_str(), "r")) {
            if (fscanf(f, "%" SCNd64, &ns) != 1)
                ns = -1;
            fclose(f);
        }
    }
    closedir(d);
    return ns;
}

// Covers all threads of the process, emulators and senders included, so it is far wider than the
// bridge's own figure.
int64_t ProcessCpuNs()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// An IPv4 datagram socket bound to a chosen loopback address with a port picked by the kernel. The
// bound address is the source the bridge sees, which is what its allow list is tested with. The
// object owns the descriptor and closes it at the end of its scope.
class Udp {
public:
    explicit Udp(uint32_t address)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            std::perror("bind");
    }
    ~Udp() { close(fd_); }
    int Fd() const { return fd_; }
    // Address and port come in host byte order and are converted here. True means the kernel took
    // the whole datagram, not that anyone received it.
    bool Send(uint32_t to, int port, const uint8_t* p, size_t n) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(to);
        a.sin_port = htons(uint16_t(port));
        return sendto(fd_, p, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(n);
    }

private:
    int fd_;
};

// The id fills all 16 bytes of the CID, so different ids are different sACN sources even from one
// address. The slots are only borrowed until the packet is encoded.
Bytes MakeSacn(uint8_t id, int universe, uint8_t sequence, const Bytes& slots, int priority = 100)
{
    SacnData d;
    std::memset(d.cid, id, 16);
    std::memcpy(d.sourceName, "net_bench", 9);
    d.priority = uint8_t(priority);
    d.universe = uint16_t(universe);
    d.sequence = sequence;
    d.slots = slots.data();
    d.slotCount = int(slots.size());
    // Sized for the largest packet first, then cut to the length the encoder returns.
    Bytes out(kSacnMaxPacket);
    out.resize(EncodeSacnData(d, out.data(), out.size()));
    return out;
}

// Loopback addresses in host byte order, as Udp expects them. In the flood run kSender is on the
// bridge's allow list and kOutsider is not.
const uint32_t kBridge = 0x7F000002, kSender = 0x7F000003, kOutsider = 0x7F000005;

BridgeOutput Output(const std::string& device, _EnttecInterfaces kind, int universe)
{
    BridgeOutput o;
    o.device = device;
    o.kind = kind;
    o.sacnUniverse = universe;
    return o;
}

// ---- decode

void Decode()
{
    const Bytes slots(512, 0x55);
    const Bytes sacn = MakeSacn(1, 1, 0, slots);
    Bytes art(kArtDmxHeaderBytes + 512);
    ArtDmx ad;
    ad.data = slots.data();
    ad.length = 512;
    art.resize(EncodeArtDmx(ad, art.data(), art.size()));
    for (int proto = 0; proto < 2; ++proto) {
        const Bytes& p = proto == 0 ? sacn : art;
        const int n = 20000000;
        uint64_t ok = 0;
        const int64_t t0 = NowNs();
        for (int i = 0; i < n; ++i) {
            // The buffer changes under the decoder each time, as a socket's would.
            const_cast<Bytes&>(p)[proto == 0 ? 111 : 12] = uint8_t(i);
            if (proto == 0) {
                SacnPacket out;
                ok +=
                    DecodeSacn(p.data(), p.size(), &out) == SacnReject::Ok && out.data.slotCount == 512;
            } else {
                ArtPacket out;
                ok += DecodeArtNet(p.data(), p.size(), &out) == ArtReject::Ok && out.dmx.length == 512;
            }
        }
        const double s = double(NowNs() - t0) / 1e9;
        std::printf("decode %s full universe: %.2f million packets/s on one core (%" PRIu64
                    " ok of %d)\n",
                    proto == 0 ? "sACN" : "Art-Net", double(n) / s / 1e6, ok, n);
    }
}

// ---- latency

void LatencyPro(int samples)
{
    testbench::WidgetEmulator emu;
    standin::Attach(emu.NodePath());
    standin::Reset();
    BridgeConfig c;
    c.bind = Ipv4Text(kBridge);
    c.outputs.push_back(Output(emu.NodePath(), DMX_USB_PRO, 1));
    DmxBridge bridge;
    if (!bridge.Start(c).Ok())
        return;
    SleepNs(500 * kMs);
    Udp s(kSender);
    std::mt19937 rng(1);
    std::vector<double> us;
    int missed = 0;
    for (int i = 0; i < samples; ++i) {
        Bytes slots(512, 0);
        slots[0] = uint8_t(1 + i % 250);
        slots[1] = uint8_t(i / 250);
        const Bytes p = MakeSacn(1, 1, uint8_t(i), slots);
        emu.ClearReceived();
        const int64_t t0 = NowNs();
        s.Send(kBridge, kSacnPort, p.data(), p.size());
        SleepNs((30 + int64_t(rng() % 51)) * kMs);
        int64_t at = 0;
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
    std::printf(
        "latency PRO (packet sent to label 6 end byte at the emulator), %zu samples: p50 %.0f us, "
        "p99 %.0f us, max %.0f us, missed %d\n",
        us.size(), Pct(us, 50), Pct(us, 99), Pct(us, 100), missed);
    bridge.Stop();
    standin::Detach();
}

void LatencyOpen(int samples)
{
    testbench::WidgetEmulator emu;
    emu.SetSilent(true);
    standin::Attach(emu.NodePath());
    standin::Reset();
    BridgeConfig c;
    c.bind = Ipv4Text(kBridge);
    c.outputs.push_back(Output(emu.NodePath(), OPEN_DMX_USB, 1));
    DmxBridge bridge;
    if (!bridge.Start(c).Ok())
        return;
    SleepNs(500 * kMs);
    standin::ClearTrace();
    Udp s(kSender);
    std::mt19937 rng(2);
    struct Sample {
        int64_t ns;
        uint8_t a, b;
    };
    std::vector<Sample> sent;
    for (int i = 0; i < samples; ++i) {
        Bytes slots(512, 0);
        slots[0] = uint8_t(1 + i % 250);
        slots[1] = uint8_t(i / 250);
        const Bytes p = MakeSacn(1, 1, uint8_t(i), slots);
        const int64_t t0 = NowNs();
        s.Send(kBridge, kSacnPort, p.data(), p.size());
        sent.push_back({t0, slots[0], slots[1]});
        SleepNs((30 + int64_t(rng() % 51)) * kMs);
    }
    const std::vector<testbench::ReceivedFrame> frames = testbench::ReceiveFrames(standin::Trace());
    const DmxStreamStats st = bridge.Stats().outputs[0].stream;
    bridge.Stop();
    standin::Detach();
    std::vector<double> toStart, added;
    int next = 0, missed = 0, cut = 0;
    for (const testbench::ReceivedFrame& f : frames)
        cut += f.cut;
    for (const Sample& smp : sent) {
        const testbench::ReceivedFrame* first = nullptr;
        const testbench::ReceivedFrame* carrier = nullptr;
        for (const testbench::ReceivedFrame& f : frames) {
            if (f.startNs < smp.ns)
                continue;
            if (!first)
                first = &f;
            if (f.slots.size() > 1 && f.slots[0] == smp.a && f.slots[1] == smp.b) {
                carrier = &f;
                break;
            }
        }
        if (!carrier || !first) {
            ++missed;
            continue;
        }
        next += carrier == first;
        toStart.push_back(double(carrier->startNs + carrier->breakNs + carrier->mabNs - smp.ns) / 1000);
        added.push_back(double(carrier->startNs - first->startNs) / 1000);
    }
    std::printf(
        "latency OPEN at 40 frames/s (period 25000 us; packet sent to the start code of the first "
        "frame carrying it), %zu samples: p50 %.0f us, p99 %.0f us, max %.0f us; carried by the next "
        "frame to start: %d of %zu; added latency over that frame p50 %.0f us p99 %.0f us; missed %d; "
        "cut frames %d of %zu; policy %s\n",
        toStart.size(), Pct(toStart, 50), Pct(toStart, 99), Pct(toStart, 100), next, toStart.size(),
        Pct(added, 50), Pct(added, 99), missed, cut, frames.size(),
        st.policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_OTHER");
}

// ---- cpu

void Cpu(int seconds)
{
    const int kOutputs = 8;
    std::vector<std::unique_ptr<testbench::WidgetEmulator>> emus;
    BridgeConfig c;
    c.bind = Ipv4Text(kBridge);
    for (int i = 0; i < kOutputs; ++i) {
        emus.push_back(std::make_unique<testbench::WidgetEmulator>());
        emus.back()->KeepReceived(false);
        c.outputs.push_back(Output(emus.back()->NodePath(), DMX_USB_PRO, i + 1));
    }
    DmxBridge bridge;
    if (!bridge.Start(c).Ok())
        return;
    SleepNs(500 * kMs);
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < kOutputs; ++i)
        senders.emplace_back([&, i] {
            Udp s(kSender + uint32_t(i) * 0);
            Bytes slots(512, 0);
            int64_t next = NowNs();
            const int64_t end = next + int64_t(seconds + 2) * 1000 * kMs;
            for (int n = 0; !stop && n < 44 * (seconds + 2) && NowNs() < end; ++n) {
                slots[size_t(n % 512)] = uint8_t(n);
                const Bytes p = MakeSacn(uint8_t(i + 1), i + 1, uint8_t(n), slots);
                s.Send(kBridge, kSacnPort, p.data(), p.size());
                next += 1000 * kMs / 44;
                monotonic::SleepUntilNs(next);
            }
        });
    SleepNs(1000 * kMs);
    const int64_t cpu0 = ThreadCpuNs("dmxbridge"), all0 = ProcessCpuNs(), t0 = NowNs();
    const BridgeStats s0 = bridge.Stats();
    SleepNs(int64_t(seconds) * 1000 * kMs);
    const int64_t cpu1 = ThreadCpuNs("dmxbridge"), all1 = ProcessCpuNs(), t1 = NowNs();
    const BridgeStats s1 = bridge.Stats();
    stop = true;
    for (std::thread& t : senders)
        t.join();
    uint64_t applied = 0;
    for (size_t i = 0; i < s1.outputs.size(); ++i)
        applied += s1.outputs[i].taken[int(PacketOutcome::Applied)] -
                   s0.outputs[i].taken[int(PacketOutcome::Applied)];
    std::printf(
        "cpu: 8 outputs, 8 sACN senders at 44 packets/s for %d s: bridge thread %.2f %% of a core; "
        "whole process (8 streams, the emulators, the senders) %.1f %%; %" PRIu64
        " packets applied (%.0f/s), %" PRIu64 " reads for %" PRIu64 " datagrams\n",
        seconds, 100.0 * double(cpu1 - cpu0) / double(t1 - t0),
        100.0 * double(all1 - all0) / double(t1 - t0), applied, double(applied) * 1e9 / double(t1 - t0),
        s1.reads - s0.reads, s1.datagrams - s0.datagrams);
    bridge.Stop();
}

// ---- flood

struct FloodResult {
    // Microseconds beyond the configured break and mark, negative when shorter, one entry for each
    // frame with a measured mark.
    std::vector<double> breakOverUs, mabOverUs;
    // foreignLevels counts frames that hold a flood level, not slots.
    size_t frames = 0, cut = 0, foreignLevels = 0;
    double bridgeCpuPct = 0;
    uint64_t sent = 0, datagrams = 0, reads = 0, notAllowed = 0, malformed = 0, applied = 0, legit = 0;
    int policy = 0;
};

// The real source: 44 packets a second of level 10.. on universe 1.
void SendSource(int64_t end, int seconds, std::atomic<uint64_t>* legit)
{
    Udp s(kSender);
    Bytes slots(512, 10);
    int64_t next = NowNs();
    for (int n = 0; NowNs() < end && n < 44 * seconds; ++n) {
        slots[0] = uint8_t(10 + n % 100);
        const Bytes p = MakeSacn(1, 1, uint8_t(n), slots);
        s.Send(kBridge, kSacnPort, p.data(), p.size());
        ++*legit;
        next += 1000 * kMs / 44;
        monotonic::SleepUntilNs(next);
    }
}

// Flood of level 255 at priority 200: kind 0 malformed from the allowed
// sender, kind 1 from an address not allowed.
void SendFlood(int kind, int64_t end, int seconds, std::atomic<uint64_t>* sent)
{
    // 100 000 a second each: bursts of 100 every millisecond.
    Udp s(kind == 0 ? kSender : kOutsider);
    const Bytes bright(512, 255);
    Bytes p = MakeSacn(9, 1, 0, bright, 200);
    if (kind == 0)
        p[118] = 0xA0;  // address type: malformed
    int64_t next = NowNs();
    for (uint64_t n = 0; NowNs() < end && n < uint64_t(seconds) * 100000; ++n) {
        if (kind == 1)
            p[111] = uint8_t(n);
        s.Send(kBridge, kSacnPort, p.data(), p.size());
        ++*sent;
        if (n % 100 == 99) {
            next += kMs;
            monotonic::SleepUntilNs(next);
        }
    }
}

// Frames, cut ones, timing over the settings and frames with a flood level.
void TallyFrames(const std::vector<testbench::ReceivedFrame>& frames, FloodResult* r)
{
    r->frames = frames.size();
    for (const testbench::ReceivedFrame& f : frames) {
        r->cut += f.cut;
        if (f.mabNs < 0)
            continue;
        r->breakOverUs.push_back(double(f.breakNs - 176000) / 1000);
        r->mabOverUs.push_back(double(f.mabNs - 16000) / 1000);
        for (uint8_t v : f.slots)
            if (v == 255) {
                ++r->foreignLevels;
                break;
            }
    }
}

FloodResult FloodRun(bool flood, int seconds)
{
    FloodResult r;
    testbench::WidgetEmulator emu;
    emu.SetSilent(true);
    standin::Attach(emu.NodePath());
    standin::Reset();
    BridgeConfig c;
    c.bind = Ipv4Text(kBridge);
    c.allow = {Ipv4Text(kSender) + "/32"};
    c.outputs.push_back(Output(emu.NodePath(), OPEN_DMX_USB, 1));
    DmxBridge bridge;
    if (!bridge.Start(c).Ok())
        return r;
    SleepNs(500 * kMs);
    standin::ClearTrace();
    std::atomic<uint64_t> sent{0}, legit{0};
    const int64_t end = NowNs() + int64_t(seconds) * 1000 * kMs;
    std::thread source([&] { SendSource(end, seconds, &legit); });
    std::vector<std::thread> flooders;
    if (flood)
        for (int kind = 0; kind < 2; ++kind)
            flooders.emplace_back([&, kind] { SendFlood(kind, end, seconds, &sent); });
    SleepNs(200 * kMs);
    const int64_t cpu0 = ThreadCpuNs("dmxbridge"), t0 = NowNs();
    source.join();
    for (std::thread& t : flooders)
        t.join();
    const int64_t cpu1 = ThreadCpuNs("dmxbridge"), t1 = NowNs();
    SleepNs(200 * kMs);
    const BridgeStats s = bridge.Stats();
    const std::vector<testbench::ReceivedFrame> frames = testbench::ReceiveFrames(standin::Trace());
    r.policy = s.outputs[0].stream.policy;
    bridge.Stop();
    standin::Detach();
    TallyFrames(frames, &r);
    r.bridgeCpuPct = 100.0 * double(cpu1 - cpu0) / double(t1 - t0);
    r.sent = sent;
    r.legit = legit;
    r.datagrams = s.datagrams;
    r.reads = s.reads;
    r.notAllowed = s.dropped[int(BridgeDrop::NotAllowed)];
    r.malformed = s.Malformed();
    r.applied = s.outputs[0].taken[int(PacketOutcome::Applied)];
    return r;
}

void Flood(int seconds)
{
    for (bool flood : {false, true}) {
        const FloodResult r = FloodRun(flood, seconds);
        std::printf(
            "flood %s (%d s, OPEN 40 frames/s, break 176 us, mark 16 us, %s): %.0f flood datagrams/s "
            "sent; bridge read %" PRIu64 " datagrams in %" PRIu64 " reads (%.1f a read); dropped: not "
            "allowed %" PRIu64 ", malformed %" PRIu64 "; applied %" PRIu64 " of %" PRIu64
            " from the real source; frames with a flood level: %zu of %zu; cut %zu; break over "
            "setting p50 %.1f p99 %.1f max %.1f us; mark over p50 %.1f p99 %.1f us; bridge thread "
            "%.1f %% of a core\n",
            flood ? "on" : "off", seconds, r.policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_OTHER",
            double(r.sent) / seconds, r.datagrams, r.reads,
            r.reads ? double(r.datagrams) / double(r.reads) : 0.0, r.notAllowed, r.malformed, r.applied,
            r.legit, r.foreignLevels, r.frames, r.cut, Pct(r.breakOverUs, 50), Pct(r.breakOverUs, 99),
            Pct(r.breakOverUs, 100), Pct(r.mabOverUs, 50), Pct(r.mabOverUs, 99), r.bridgeCpuPct);
    }
}

// ---- join

void Join()
{
    const int kUniverses = 64;
    BridgeConfig c;
    c.bind = Ipv4Text(kBridge);
    for (int i = 0; i < kUniverses; ++i)
        c.outputs.push_back(Output("/nonexistent/ttyUSB" + std::to_string(i), DMX_USB_PRO, 1 + i));
    DmxBridge bridge;
    const int64_t t0 = NowNs();
    const std::string error = bridge.Start(c).Text();
    const int64_t t1 = NowNs();
    if (!error.empty()) {
        std::printf("join: %s\n", error.c_str());
        return;
    }
    // One datagram to the last group: it arrives only if the join took.
    Udp s(kSender);
    in_addr ifaddr;
    ifaddr.s_addr = htonl(kSender);
    setsockopt(s.Fd(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
    const Bytes p = MakeSacn(1, kUniverses, 0, Bytes(512, 1));
    const int64_t t2 = NowNs();
    s.Send(SacnGroup(kUniverses), kSacnPort, p.data(), p.size());
    bool arrived = false;
    while (!arrived && NowNs() - t2 < 1000 * kMs) {
        arrived = bridge.Stats().outputs[kUniverses - 1].taken[int(PacketOutcome::Applied)] == 1;
        SleepNs(100000);
    }
    const int64_t t3 = NowNs();
    const BridgeStats st = bridge.Stats();
    std::printf("join: Start with %d sACN universes (sockets bound, %d groups joined, outputs opening) "
                "%.2f ms; join failures %" PRIu64 "; a datagram to the last group %s (%.2f ms)\n",
                kUniverses, kUniverses, double(t1 - t0) / 1e6, st.joinFailures,
                arrived ? "applied" : "did not arrive", double(t3 - t2) / 1e6);
    bridge.Stop();
}

}  // namespace

int main(int argc, char** argv)
{
    // The mode has to be the first argument; options are looked for only from the second on.
    std::string mode = argc > 1 ? argv[1] : "all";
    int seconds = 20;
    for (int i = 2; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds")
            seconds = atoi(argv[++i]);
    if (mode == "decode" || mode == "all")
        Decode();
    if (mode == "latency" || mode == "all") {
        // The gaps average 55 ms, about 18 samples a second: the default 20 seconds give 360
        // samples and take about 20 seconds for each interface.
        LatencyPro(seconds * 18);
        LatencyOpen(seconds * 18);
    }
    if (mode == "cpu" || mode == "all")
        Cpu(seconds);
    // Halved because Flood makes two runs, and at least 1 because 1 / 2 would give runs of no
    // length.
    if (mode == "flood" || mode == "all")
        Flood(std::max(1, seconds / 2));
    if (mode == "join" || mode == "all")
        Join();
    return 0;
}
