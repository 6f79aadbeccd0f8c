#include <enttec/net/dmx_bridge.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "monotonic_clock.h"

namespace enttec {
namespace net {

namespace {

using monotonic::NowNs;

const int kBatch = 32;
const int kBufferBytes = 1500;
// Batches read from one socket before the loop looks at the others and the
// timers again: bounds the work of one wake-up under a flood.
const int kBatchesPerWake = 8;
const int64_t kMs = 1000000;
const int64_t kStateCheckNs = 100 * kMs;
const int64_t kArtSyncTimeoutNs = 4000 * kMs;
// ArtPolls answered at most once per poller in this time, and at most
// kPollsPerSecond in all: a flood of polls (with forged source addresses
// too) is never turned into a flood of replies.
const int64_t kPollIntervalNs = 100 * kMs;
const int kPollsPerSecond = 50;
const int kPollers = 16;

void BlockSignals()
{
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
        sigdelset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string Errno(const std::string& what, int err)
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

// A non-blocking UDP socket bound to address:port (SO_REUSEADDR, so a reload
// can bind the new sockets before the old ones close); -1 with *error set.
int BoundSocket(uint32_t address, int port, std::string* error)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = Errno("socket", errno);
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
        *error = Errno("bind " + Ipv4Text(address) + ":" + std::to_string(port), errno);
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

void CopyText(char* out, size_t size, const std::string& text)
{
    std::snprintf(out, size, "%s", text.c_str());
}

// A stream opened beside the others: Open returns at once (start-lost) and
// the stream's thread finds the node; absent ones are waited for there.
struct Opening {
    std::atomic<bool> everUp{false};
    bool opened = false;
    int64_t startNs = 0;
    int detectMs = 1000;
    // Last, so that it stops before the flag its callback sets goes.
    std::unique_ptr<DmxStream> stream = std::make_unique<DmxStream>();

    void Begin(const std::string& path, _EnttecInterfaces kind, DmxStreamOptions opt,
               const std::function<void()>& wake)
    {
        opt.startLost = true;
        opt.reconnect = true;
        startNs = NowNs();
        detectMs = opt.detectMs;
        stream->SetStateCallback([this, wake](StreamState s) {
            if (s == StreamState::Running)
                everUp = true;
            wake();
        });
        opened = stream->Open(path, kind, opt) == StreamResult::Ok;
    }
    void End() { stream->Stop(); }
    // Absent or silent: lost after running, or not found yet after an
    // attempt, or when the first attempt has had its time (a detection).
    bool Down() const
    {
        if (!opened)
            return true;
        return stream->State() == StreamState::Lost &&
               (everUp || stream->Stats().reopenFailures > 0 ||
                NowNs() - startNs > (int64_t(detectMs) + 500) * kMs);
    }
    bool Up() const { return opened && stream->State() == StreamState::Running; }
    const char* Reason() const
    {
        return !opened ? "refused" : everUp ? "lost" : "absent or not answering";
    }
};

bool SameStream(const BridgeOutput& a, const BridgeOutput& b)
{
    const DmxStreamOptions &x = a.stream, &y = b.stream;
    return a.device == b.device && a.kind == b.kind && x.rate == y.rate && x.breakUs == y.breakUs &&
           x.mabUs == y.mabUs && x.slots == y.slots && x.reconnect == y.reconnect &&
           x.input == y.input && x.devRoot == y.devRoot && x.detectMs == y.detectMs &&
           x.output == y.output;
}

bool SameMerge(const BridgeOutput& a, const BridgeOutput& b)
{
    const MergerOptions &x = a.merge, &y = b.merge;
    return a.sacnUniverse == b.sacnUniverse && a.artnetPortAddress == b.artnetPortAddress &&
           a.name == b.name && x.merge == y.merge && x.loss == y.loss && x.holdNs == y.holdNs &&
           x.artnetPriority == y.artnetPriority && x.maxSacnSources == y.maxSacnSources &&
           x.maxArtSources == y.maxArtSources && x.sacnTimeoutNs == y.sacnTimeoutNs &&
           x.artTimeoutNs == y.artTimeoutNs;
}

bool SameInput(const BridgeInput& a, const BridgeInput& b)
{
    return a.device == b.device && a.sacnUniverse == b.sacnUniverse && a.priority == b.priority &&
           a.to == b.to && a.devRoot == b.devRoot;
}

}  // namespace

bool ParseIpv4(const std::string& text, uint32_t* out)
{
    in_addr a;
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *out = ntohl(a.s_addr);
    return true;
}

std::string Ipv4Text(uint32_t address)
{
    char text[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = htonl(address);
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

bool ParseCidr(const std::string& text, Cidr* out)
{
    const size_t slash = text.find('/');
    uint32_t address = 0;
    if (!ParseIpv4(text.substr(0, slash), &address))
        return false;
    int bits = 32;
    if (slash != std::string::npos) {
        const std::string b = text.substr(slash + 1);
        if (b.empty() || b.size() > 2 || b.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bits = std::stoi(b);
        if (bits > 32)
            return false;
    }
    const uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    if ((address & ~mask) != 0)
        return false;
    out->network = address;
    out->mask = mask;
    return true;
}

std::string CidText(const uint8_t cid[16])
{
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", cid[0],
                  cid[1], cid[2], cid[3], cid[4], cid[5], cid[6], cid[7], cid[8], cid[9], cid[10],
                  cid[11], cid[12], cid[13], cid[14], cid[15]);
    return text;
}

const char* BridgeEventName(BridgeEvent::Kind kind)
{
    switch (kind) {
    case BridgeEvent::Kind::Source: return "source";
    case BridgeEvent::Kind::SourceLost: return "source_lost";
    case BridgeEvent::Kind::InterfaceLost: return "interface_lost";
    case BridgeEvent::Kind::InterfaceBack: return "interface_back";
    case BridgeEvent::Kind::Reload: return "reload";
    }
    return "?";
}

const char* BridgeDropName(BridgeDrop d)
{
    switch (d) {
    case BridgeDrop::NotAllowed: return "not allowed";
    case BridgeDrop::NoOutput: return "no output";
    case BridgeDrop::NotForUs: return "not for us";
    case BridgeDrop::Oversize: return "oversize";
    }
    return "?";
}

uint64_t BridgeStats::Malformed() const
{
    uint64_t n = 0;
    for (int i = 1; i < kSacnRejectCount; ++i)
        if (i != int(SacnReject::Discovery))
            n += sacnRejected[i];
    for (int i = 1; i < kArtRejectCount; ++i)
        if (i != int(ArtReject::OpCode))
            n += artRejected[i];
    return n;
}

std::string CheckBridgeConfig(const BridgeConfig& c)
{
    uint32_t bind = 0;
    if (!ParseIpv4(c.bind, &bind))
        return "bind: '" + c.bind + "' is no IPv4 address";
    if (IN_MULTICAST(bind) || bind == 0xFFFFFFFFu)
        return "bind: '" + c.bind + "' is no unicast address";
    for (size_t i = 0; i < c.allow.size(); ++i) {
        Cidr cidr;
        if (!ParseCidr(c.allow[i], &cidr))
            return "allow[" + std::to_string(i) + "]: '" + c.allow[i] +
                   "' is no network such as 10.0.0.0/8";
    }
    if (c.outputs.empty() && c.inputs.empty())
        return "outputs: no output (and no input) is given";
    std::vector<std::string> devices;
    auto used = [&](const std::string& d) -> std::string {
        for (size_t i = 0; i < devices.size(); ++i)
            if (devices[i] == d)
                return std::to_string(i);
        devices.push_back(d);
        return "";
    };
    for (size_t i = 0; i < c.outputs.size(); ++i) {
        const BridgeOutput& o = c.outputs[i];
        const std::string at = "outputs[" + std::to_string(i) + "].";
        if (o.device.empty())
            return at + "device: missing";
        if (!used(o.device).empty())
            return at + "device: '" + o.device + "' is given twice";
        if (o.sacnUniverse == 0 && o.artnetPortAddress < 0)
            return at + "sacn: an output needs an sACN universe or an Art-Net port-address";
        if (o.sacnUniverse < 0 || o.sacnUniverse > kSacnMaxUniverse)
            return at + "sacn: " + std::to_string(o.sacnUniverse) + " is outside 1..63999";
        if (o.artnetPortAddress > kArtMaxPortAddress)
            return at + "artnet: " + std::to_string(o.artnetPortAddress) + " is outside 0..32767";
        if (o.merge.artnetPriority < 0 || o.merge.artnetPriority > kSacnMaxPriority)
            return at + "priority: " + std::to_string(o.merge.artnetPriority) + " is outside 0..200";
        if (o.merge.holdNs < 0)
            return at + "hold: below 0";
        if (o.kind != OPEN_DMX_USB && o.kind != DMX_USB_PRO)
            return at + "kind: neither pro nor open";
        const StreamResult r = CheckStreamOptions(o.kind, o.stream);
        if (r == StreamResult::RateTooHigh)
            return at + "rate: break, mark and " + std::to_string(o.stream.slots) +
                   " slots do not fit in 1/" + std::to_string(o.stream.rate) + " s";
        if (r != StreamResult::Ok)
            return at + "rate, break or mab: out of range for this kind";
    }
    for (size_t i = 0; i < c.inputs.size(); ++i) {
        const BridgeInput& in = c.inputs[i];
        const std::string at = "inputs[" + std::to_string(i) + "].";
        if (in.device.empty())
            return at + "device: missing";
        if (!used(in.device).empty())
            return at + "device: '" + in.device + "' is given twice";
        if (in.sacnUniverse < 1 || in.sacnUniverse > kSacnMaxUniverse)
            return at + "sacn: " + std::to_string(in.sacnUniverse) + " is outside 1..63999";
        if (in.priority < 0 || in.priority > kSacnMaxPriority)
            return at + "priority: " + std::to_string(in.priority) + " is outside 0..200";
        uint32_t to = 0;
        if (!in.to.empty() && (!ParseIpv4(in.to, &to) || to == 0 || to == 0xFFFFFFFFu))
            return at + "to: '" + in.to + "' is no unicast or multicast address";
    }
    return "";
}

struct DmxBridge::Impl {
    struct Output {
        BridgeOutput config;
        int index = 0;
        std::unique_ptr<Opening> open;
        std::unique_ptr<Merger> merger;
        bool pending = false;        // merged levels not yet given to the stream
        bool reportedDown = false;
        uint64_t batches = 0;
    };
    struct Input {
        BridgeInput config;
        uint32_t bind = 0;
        std::unique_ptr<Opening> open;
        int fd = -1;
        sockaddr_in to{};
        SacnData packet;             // the fixed fields; levels per frame
        std::atomic<uint8_t> sequence{0};
        std::atomic<uint64_t> sent{0};
        std::atomic<bool> stopping{false};
    };

    BridgeConfig config;
    uint32_t bindAddress = 0;
    std::vector<Cidr> allow;
    std::vector<std::unique_ptr<Output>> outputs;
    std::vector<std::unique_ptr<Input>> inputs;

    int sacnFd = -1;     // unicast (and multicast, when bound to every address)
    std::vector<int> groupFds;   // multicast, beside sacnFd (bound to every address)
    int artFd = -1;
    int epollFd = -1;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    bool running = false;

    mutable std::mutex mu;   // the outputs' mergers and the counters
    BridgeStats counters;
    uint64_t joinFailures = 0;
    int64_t artSyncNs = 0;
    struct Poller {
        uint32_t address = 0;
        int64_t ns = 0;
    };
    Poller pollers[kPollers];
    int64_t pollWindowNs = 0;
    int pollsInWindow = 0;
    uint64_t pollsAnswered = 0;
    int64_t nextStateCheckNs = 0;
    std::vector<BridgeEvent> events;   // gathered under mu, given out after

    std::mutex cbMu;
    std::function<void(const BridgeEvent&)> callback;

    uint8_t cid[16] = {};

    // recvmmsg batch.
    uint8_t buffers[kBatch][kBufferBytes];
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    alignas(cmsghdr) uint8_t control[kBatch][64];

    Impl()
    {
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (getrandom(cid, sizeof cid, 0) != ssize_t(sizeof cid)) {
            const int64_t t = NowNs();
            std::memcpy(cid, &t, sizeof t);
        }
        cid[6] = uint8_t((cid[6] & 0x0F) | 0x40);   // a version 4 UUID
        cid[8] = uint8_t((cid[8] & 0x3F) | 0x80);
    }
    ~Impl() { CloseFd(wakeFd); }

    void Wake()
    {
        const uint64_t one = 1;
        (void)!write(wakeFd, &one, sizeof one);
    }

    struct Sockets {
        int sacn = -1, art = -1;
        std::vector<int> groups;
        uint64_t joinFailures = 0;
        void Close()
        {
            CloseFd(sacn);
            CloseFd(art);
            for (int& g : groups)
                CloseFd(g);
            groups.clear();
        }
    };

    static bool OpenSockets(const BridgeConfig& c, uint32_t bind, Sockets* s, std::string* error)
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

    void AdoptSockets(Sockets& s)
    {
        sacnFd = s.sacn;
        groupFds = s.groups;
        artFd = s.art;
        joinFailures += s.joinFailures;
        s = Sockets();
    }
    void CloseSockets()
    {
        CloseFd(sacnFd);
        for (int& g : groupFds)
            CloseFd(g);
        groupFds.clear();
        CloseFd(artFd);
    }

    std::unique_ptr<Output> NewOutput(const BridgeOutput& c)
    {
        auto o = std::make_unique<Output>();
        o->config = c;
        o->config.stream.realtime = true;
        o->open = std::make_unique<Opening>();
        o->open->Begin(c.device, c.kind, o->config.stream, [this] { Wake(); });
        return o;
    }

    void SetMerger(Output& o)
    {
        o.merger = std::make_unique<Merger>(o.config.merge);
        Output* self = &o;
        o.merger->SetEventCallback([this, self](const MergerEvent& e) { OnMergerEvent(*self, e); });
    }

    void OnMergerEvent(Output& o, const MergerEvent& e)
    {
        BridgeEvent ev;
        ev.kind = e.kind == MergerEvent::Kind::Appeared ? BridgeEvent::Kind::Source
                                                        : BridgeEvent::Kind::SourceLost;
        ev.output = o.index;
        ev.device = o.config.device;
        ev.protocol = e.source->protocol;
        ev.priority = e.source->priority;
        ev.terminated = e.terminated;
        if (e.source->address != 0)
            ev.address = Ipv4Text(e.source->address);
        if (ev.protocol == Protocol::Sacn) {
            ev.universe = o.config.sacnUniverse;
            ev.cid = CidText(e.source->cid);
            ev.name.assign(reinterpret_cast<const char*>(e.source->name),
                           strnlen(reinterpret_cast<const char*>(e.source->name), 64));
        } else {
            ev.universe = o.config.artnetPortAddress;
        }
        events.push_back(std::move(ev));
    }

    std::unique_ptr<Input> NewInput(const BridgeInput& c, uint32_t bind, std::string* error)
    {
        auto in = std::make_unique<Input>();
        in->config = c;
        in->bind = bind;
        in->fd = BoundSocket(bind, 0, error);
        if (in->fd < 0)
            return nullptr;
        if (bind != INADDR_ANY) {
            in_addr ifaddr;
            ifaddr.s_addr = htonl(bind);
            setsockopt(in->fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
        }
        uint32_t to = SacnGroup(c.sacnUniverse);
        if (!c.to.empty())
            ParseIpv4(c.to, &to);
        in->to = Sockaddr(to, kSacnPort);
        std::memcpy(in->packet.cid, cid, 16);
        in->packet.cid[15] = uint8_t(in->packet.cid[15] ^ uint8_t(c.sacnUniverse));
        CopyText(reinterpret_cast<char*>(in->packet.sourceName), 64,
                 config.name + " " + c.device.substr(c.device.rfind('/') + 1));
        in->packet.priority = uint8_t(c.priority);
        in->packet.universe = uint16_t(c.sacnUniverse);
        Input* self = in.get();
        in->open = std::make_unique<Opening>();
        in->open->stream->SetInputCallback([this, self](const DmxInputFrame& f) { SendInput(*self, f); });
        DmxStreamOptions opt;
        opt.output = false;
        opt.input = InputMode::AllFrames;
        opt.realtime = true;
        opt.devRoot = c.devRoot;
        in->open->Begin(c.device, DMX_USB_PRO, opt, [this] { Wake(); });
        return in;
    }

    // On the input stream's thread.
    void SendInput(Input& in, const DmxInputFrame& f)
    {
        if (f.startCode != 0 || in.stopping)
            return;
        SacnData d = in.packet;
        d.sequence = in.sequence.fetch_add(1);
        d.slots = f.slots;
        d.slotCount = std::max(0, std::min(512, f.length - 2));
        uint8_t out[kSacnMaxPacket];
        const size_t n = EncodeSacnData(d, out, sizeof out);
        if (n && sendto(in.fd, out, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&in.to),
                        sizeof in.to) == ssize_t(n))
            ++in.sent;
    }

    void EndInput(Input& in)
    {
        in.stopping = true;
        in.open->End();
        // Receivers drop the source at once rather than after the loss time.
        SacnData d = in.packet;
        d.options = kSacnOptionTerminated;
        uint8_t out[kSacnMaxPacket];
        for (int i = 0; i < 3; ++i) {
            d.sequence = in.sequence.fetch_add(1);
            const size_t n = EncodeSacnData(d, out, sizeof out);
            (void)!sendto(in.fd, out, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&in.to),
                          sizeof in.to);
        }
        CloseFd(in.fd);
    }

    void StartThread()
    {
        stop = false;
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        std::vector<int> fds = groupFds;
        for (int fd : {sacnFd, artFd, wakeFd})
            fds.push_back(fd);
        for (int fd : fds) {
            if (fd < 0)
                continue;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
        }
        thread = std::thread([this] { Run(); });
        running = true;
    }
    void StopThread()
    {
        if (!running)
            return;
        stop = true;
        Wake();
        thread.join();
        CloseFd(epollFd);
        running = false;
    }

    void Emit()
    {
        std::vector<BridgeEvent> out;
        {
            std::lock_guard<std::mutex> lock(mu);
            out.swap(events);
        }
        if (out.empty())
            return;
        std::lock_guard<std::mutex> lock(cbMu);
        if (callback)
            for (const BridgeEvent& e : out)
                callback(e);
    }

    bool ArtSyncing(int64_t now) const { return artSyncNs != 0 && now - artSyncNs < kArtSyncTimeoutNs; }

    void Flush(int64_t now, bool artSync)
    {
        for (auto& o : outputs) {
            if (o->merger->TakeChanged())
                o->pending = true;
            if (!o->pending)
                continue;
            // Art-Net in synchronous mode: levels wait for the next ArtSync.
            if (o->config.artnetPortAddress >= 0 && ArtSyncing(now) && !artSync)
                continue;
            o->open->stream->SetSlots(1, o->merger->Levels(), 512);
            o->pending = false;
            ++o->batches;
        }
    }

    void CheckStates()
    {
        for (auto& o : outputs) {
            if (!o->reportedDown && o->open->Down()) {
                o->reportedDown = true;
                BridgeEvent ev;
                ev.kind = BridgeEvent::Kind::InterfaceLost;
                ev.output = o->index;
                ev.device = o->config.device;
                ev.reason = o->open->Reason();
                events.push_back(std::move(ev));
            } else if (o->reportedDown && o->open->Up()) {
                o->reportedDown = false;
                BridgeEvent ev;
                ev.kind = BridgeEvent::Kind::InterfaceBack;
                ev.output = o->index;
                ev.device = o->config.device;
                events.push_back(std::move(ev));
            }
        }
    }

    bool Allowed(uint32_t source) const
    {
        if (allow.empty())
            return true;
        for (const Cidr& c : allow)
            if (c.Contains(source))
                return true;
        return false;
    }

    void Drop(BridgeDrop d) { ++counters.dropped[int(d)]; }

    void HandleSacn(const uint8_t* p, size_t n, uint32_t source, int64_t now)
    {
        SacnPacket pk;
        const SacnReject r = DecodeSacn(p, n, &pk);
        ++counters.sacnRejected[int(r)];
        if (r != SacnReject::Ok)
            return;
        if (pk.kind == SacnPacket::Kind::Sync) {
            ++counters.sacnSyncs;
            return;
        }
        bool any = false;
        for (auto& o : outputs)
            if (o->config.sacnUniverse == pk.data.universe) {
                any = true;
                o->merger->TakeSacn(pk.data, now, source);
            }
        if (!any)
            Drop(BridgeDrop::NoOutput);
    }

    void HandleArt(const uint8_t* p, size_t n, uint32_t source, uint32_t local, int64_t now)
    {
        ArtPacket pk;
        const ArtReject r = DecodeArtNet(p, n, &pk);
        ++counters.artRejected[int(r)];
        if (r != ArtReject::Ok)
            return;
        switch (pk.op) {
        case ArtOp::Dmx: {
            bool any = false;
            for (auto& o : outputs)
                if (o->config.artnetPortAddress == pk.dmx.portAddress) {
                    any = true;
                    o->merger->TakeArtDmx(pk.dmx, source, now);
                }
            if (!any)
                Drop(BridgeDrop::NoOutput);
            break;
        }
        case ArtOp::Poll:
            ++counters.artPolls;
            Answer(source, local, now);
            break;
        case ArtOp::Sync:
            ++counters.artSyncs;
            artSyncNs = now;
            Flush(now, true);
            break;
        case ArtOp::PollReply:
            break;
        }
    }

    // One ArtPollReply per Art-Net output, to the poller's address, port 6454.
    void Answer(uint32_t poller, uint32_t local, int64_t now)
    {
        if (!IsUnicast(poller))
            return;
        if (now - pollWindowNs >= 1000 * kMs) {
            pollWindowNs = now;
            pollsInWindow = 0;
        }
        Poller* slot = &pollers[0];
        for (Poller& p : pollers) {
            if (p.address == poller) {
                slot = &p;
                break;
            }
            if (p.ns < slot->ns)
                slot = &p;
        }
        if ((slot->address == poller && now - slot->ns < kPollIntervalNs) || pollsInWindow >= kPollsPerSecond)
            return;
        slot->address = poller;
        slot->ns = now;
        ++pollsInWindow;
        ++pollsAnswered;
        const uint32_t self = bindAddress != INADDR_ANY ? bindAddress : local;
        const sockaddr_in to = Sockaddr(poller, kArtNetPort);
        int bindIndex = 0;
        for (auto& o : outputs) {
            if (o->config.artnetPortAddress < 0)
                continue;
            ArtPollReply r;
            for (int i = 0; i < 4; ++i)
                r.ip[i] = r.bindIp[i] = uint8_t(self >> (24 - 8 * i));
            CopyText(r.shortName, sizeof r.shortName, config.name);
            CopyText(r.longName, sizeof r.longName,
                     config.name + ": " + (o->config.name.empty() ? o->config.device : o->config.name));
            std::snprintf(r.nodeReport, sizeof r.nodeReport, "#0001 [%04u] %s",
                          unsigned(pollsAnswered % 10000), o->open->Up() ? "OK" : "interface lost");
            r.portAddress = uint16_t(o->config.artnetPortAddress);
            r.bindIndex = uint8_t(++bindIndex);
            r.acnPriority = uint8_t(o->config.merge.artnetPriority);
            uint8_t good = 0;
            if (o->open->Up() && o->merger->LiveSources() > 0)
                good |= 0x80;
            if (o->merger->LiveSources() > 1)
                good |= 0x08;
            if (o->config.merge.merge == MergeMode::Ltp)
                good |= 0x02;
            r.goodOutput = good;
            uint8_t out[kArtPollReplyBytes];
            const size_t n = EncodeArtPollReply(r, out, sizeof out);
            if (n && sendto(artFd, out, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                            sizeof to) == ssize_t(n))
                ++counters.artPollReplies;
        }
    }

    // Reads batches from one socket; false when it had nothing more.
    bool ReadSocket(int fd, int64_t* now)
    {
        for (int i = 0; i < kBatch; ++i) {
            iov[i].iov_base = buffers[i];
            iov[i].iov_len = kBufferBytes;
            msgs[i].msg_hdr = msghdr{};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = sizeof control[i];
            msgs[i].msg_len = 0;
        }
        const int got = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0)
            return false;
        *now = NowNs();
        ++counters.reads;
        for (int i = 0; i < got; ++i) {
            ++counters.datagrams;
            const msghdr& h = msgs[i].msg_hdr;
            const uint32_t source = ntohl(from[i].sin_addr.s_addr);
            if (!Allowed(source)) {
                Drop(BridgeDrop::NotAllowed);
                continue;
            }
            if (h.msg_flags & MSG_TRUNC) {
                Drop(BridgeDrop::Oversize);
                continue;
            }
            uint32_t dest = 0, local = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    dest = ntohl(info.ipi_addr.s_addr);
                    local = ntohl(info.ipi_spec_dst.s_addr);
                }
            const size_t n = msgs[i].msg_len;
            if (fd == artFd) {
                HandleArt(buffers[i], n, source, local, *now);
            } else {
                // Bound to every address: a unicast datagram to another
                // local address is not ours.
                if (fd != sacnFd && !IN_MULTICAST(dest) && dest != bindAddress) {
                    Drop(BridgeDrop::NotForUs);
                    continue;
                }
                HandleSacn(buffers[i], n, source, *now);
            }
        }
        Flush(*now, false);
        return got == kBatch;
    }

    int TimeoutMs(int64_t now) const
    {
        int64_t next = nextStateCheckNs;
        for (auto& o : outputs)
            next = std::min(next, o->merger->NextDeadlineNs());
        if (ArtSyncing(now))
            next = std::min(next, artSyncNs + kArtSyncTimeoutNs);
        if (next <= now)
            return 0;
        return int(std::min<int64_t>((next - now + kMs - 1) / kMs, 1000));
    }

    void Run()
    {
        BlockSignals();
        prctl(PR_SET_NAME, "dmxbridge", 0, 0, 0);
        nextStateCheckNs = NowNs();
        epoll_event ready[16];
        while (!stop) {
            int timeout;
            {
                std::lock_guard<std::mutex> lock(mu);
                timeout = TimeoutMs(NowNs());
            }
            const int n = epoll_wait(epollFd, ready, 16, timeout);
            if (stop)
                break;
            {
                std::lock_guard<std::mutex> lock(mu);
                int64_t now = NowNs();
                for (int i = 0; i < n; ++i) {
                    const int fd = ready[i].data.fd;
                    if (fd == wakeFd) {
                        uint64_t v;
                        (void)!read(wakeFd, &v, sizeof v);
                        nextStateCheckNs = now;
                        continue;
                    }
                    for (int b = 0; b < kBatchesPerWake && ReadSocket(fd, &now); ++b) {
                    }
                }
                for (auto& o : outputs)
                    o->merger->Tick(now);
                Flush(now, false);
                if (now >= nextStateCheckNs) {
                    CheckStates();
                    nextStateCheckNs = now + kStateCheckNs;
                }
            }
            Emit();
        }
    }

    void StopAll()
    {
        StopThread();
        std::lock_guard<std::mutex> lock(mu);
        CloseSockets();
        for (auto& o : outputs)
            o->open->End();
        for (auto& in : inputs)
            EndInput(*in);
        outputs.clear();
        inputs.clear();
    }

    void SetAllow(const std::vector<std::string>& list)
    {
        allow.clear();
        for (const std::string& a : list) {
            Cidr c;
            ParseCidr(a, &c);
            allow.push_back(c);
        }
    }

    void Reindex()
    {
        for (size_t i = 0; i < outputs.size(); ++i)
            outputs[i]->index = int(i);
    }
};

DmxBridge::DmxBridge() : impl_(std::make_unique<Impl>()) {}

DmxBridge::~DmxBridge()
{
    Stop();
}

bool DmxBridge::Running() const
{
    return impl_->running;
}

void DmxBridge::SetEventCallback(std::function<void(const BridgeEvent&)> cb)
{
    std::lock_guard<std::mutex> lock(impl_->cbMu);
    impl_->callback = std::move(cb);
}

std::string DmxBridge::Start(const BridgeConfig& config)
{
    if (impl_->running)
        return "the bridge runs already";
    std::string error = CheckBridgeConfig(config);
    if (!error.empty())
        return error;
    Impl& m = *impl_;
    ParseIpv4(config.bind, &m.bindAddress);
    Impl::Sockets s;
    if (!Impl::OpenSockets(config, m.bindAddress, &s, &error))
        return error;
    std::vector<std::unique_ptr<Impl::Input>> inputs;
    m.config = config;
    for (const BridgeInput& c : config.inputs) {
        auto in = m.NewInput(c, m.bindAddress, &error);
        if (!in) {
            for (auto& i : inputs)
                m.EndInput(*i);
            s.Close();
            return error;
        }
        inputs.push_back(std::move(in));
    }
    m.SetAllow(config.allow);
    m.AdoptSockets(s);
    m.inputs = std::move(inputs);
    for (const BridgeOutput& c : config.outputs) {
        m.outputs.push_back(m.NewOutput(c));
        m.SetMerger(*m.outputs.back());
    }
    m.Reindex();
    m.StartThread();
    return "";
}

std::string DmxBridge::Reload(const BridgeConfig& config)
{
    Impl& m = *impl_;
    if (!m.running)
        return Start(config);
    std::string error = CheckBridgeConfig(config);
    if (!error.empty())
        return error;
    uint32_t bind = 0;
    ParseIpv4(config.bind, &bind);
    // The new sockets first: one that cannot be bound leaves everything as it was.
    Impl::Sockets s;
    if (!Impl::OpenSockets(config, bind, &s, &error))
        return error;

    m.StopThread();
    std::lock_guard<std::mutex> lock(m.mu);
    m.CloseSockets();
    m.AdoptSockets(s);
    m.bindAddress = bind;
    m.SetAllow(config.allow);
    const std::string oldName = m.config.name;
    m.config = config;

    std::vector<std::unique_ptr<Impl::Input>> inputs;
    for (size_t i = 0; i < config.inputs.size(); ++i) {
        std::unique_ptr<Impl::Input> in;
        for (auto& old : m.inputs)
            if (old && old->bind == bind && oldName == config.name &&
                SameInput(old->config, config.inputs[i])) {
                in = std::move(old);
                break;
            }
        if (!in)
            in = m.NewInput(config.inputs[i], bind, &error);
        if (in)
            inputs.push_back(std::move(in));
        else
            error = "inputs[" + std::to_string(i) + "]: " + error;
    }
    for (auto& old : m.inputs)
        if (old)
            m.EndInput(*old);
    m.inputs = std::move(inputs);

    std::vector<std::unique_ptr<Impl::Output>> next(config.outputs.size());
    for (size_t i = 0; i < config.outputs.size(); ++i)
        for (auto& old : m.outputs)
            if (old && SameStream(old->config, config.outputs[i])) {
                next[i] = std::move(old);
                if (!SameMerge(next[i]->config, config.outputs[i])) {
                    const DmxStreamOptions kept = next[i]->config.stream;
                    next[i]->config = config.outputs[i];
                    next[i]->config.stream = kept;
                    next[i]->pending = false;
                    m.SetMerger(*next[i]);
                }
                break;
            }
    for (auto& old : m.outputs)
        if (old)
            old->open->End();
    for (size_t i = 0; i < config.outputs.size(); ++i)
        if (!next[i]) {
            next[i] = m.NewOutput(config.outputs[i]);
            m.SetMerger(*next[i]);
        }
    m.outputs = std::move(next);
    m.Reindex();
    BridgeEvent ev;
    ev.kind = BridgeEvent::Kind::Reload;
    m.events.push_back(ev);
    m.StartThread();
    return error;
}

void DmxBridge::Stop()
{
    impl_->StopAll();
    impl_->Emit();
}

BridgeStats DmxBridge::Stats() const
{
    const Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mu);
    BridgeStats s = m.counters;
    s.joinFailures = m.joinFailures;
    s.inputPacketsSent = 0;
    for (const auto& in : m.inputs)
        s.inputPacketsSent += in->sent;
    for (const auto& o : m.outputs) {
        BridgeOutputStats os;
        os.device = o->config.device;
        os.state = o->open->stream->State();
        os.waiting = o->open->Down() || !o->open->everUp;
        const MergerStats& ms = o->merger->Stats();
        std::copy(std::begin(ms.taken), std::end(ms.taken), std::begin(os.taken));
        os.sourcesSeen = ms.sourcesSeen;
        os.sourcesLost = ms.sourcesLost;
        os.liveSources = o->merger->LiveSources();
        os.batches = o->batches;
        os.stream = o->open->stream->Stats();
        os.interfaceLosses = os.stream.lostCount;
        for (const MergeSource& src : o->merger->Sources()) {
            os.sequenceFaults += src.sequenceFaults;
            if (!src.live)
                continue;
            BridgeSourceStats ss;
            ss.protocol = src.protocol;
            ss.id = src.protocol == Protocol::Sacn ? CidText(src.cid) : Ipv4Text(src.address);
            ss.name.assign(reinterpret_cast<const char*>(src.name),
                           strnlen(reinterpret_cast<const char*>(src.name), 64));
            ss.priority = src.priority;
            ss.packets = src.packets;
            ss.sequenceFaults = src.sequenceFaults;
            os.sources.push_back(std::move(ss));
        }
        s.outputs.push_back(std::move(os));
    }
    return s;
}

}  // namespace net
}  // namespace enttec
