#include <enttec/net/dmx_bridge.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <unistd.h>

#include "async_signals.h"
#include "bridge_artpoll.h"
#include "bridge_config.h"
#include "bridge_inputs.h"
#include "bridge_outputs.h"
#include "bridge_sockets.h"
#include "monotonic_clock.h"

namespace enttec {
namespace net {

using namespace bridge;

namespace {

using monotonic::NowNs;

// Batches read from one socket before the loop looks at the others and the
// timers again: bounds the work of one wake-up under a flood.
const int kBatchesPerWake = 8;
const int64_t kMs = 1000000;
const int64_t kStateCheckNs = 100 * kMs;

}  // namespace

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

struct DmxBridge::Impl {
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
    ArtPollResponder poll;
    int64_t nextStateCheckNs = 0;
    std::vector<BridgeEvent> events;   // gathered under mu, given out after

    std::mutex cbMu;
    std::function<void(const BridgeEvent&)> callback;

    uint8_t cid[16] = {};
    ReceiveBatch batch;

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
    std::function<void()> Waker()
    {
        return [this] { Wake(); };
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

    std::unique_ptr<Input> MakeInput(const BridgeInput& c, uint32_t bind, std::string* error)
    {
        return NewInput(c, bind, cid, config.name, Waker(), error);
    }
    std::unique_ptr<Output> MakeOutput(const BridgeOutput& c)
    {
        std::unique_ptr<Output> o = NewOutput(c, Waker());
        o->SetMerger(&events);
        return o;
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

    // Art-Net in synchronous mode is the merger's: it holds only the ArtDmx
    // of a source that syncs, so every change of the merged levels goes out.
    void Flush()
    {
        for (auto& o : outputs)
            o->Flush();
    }

    void CheckStates()
    {
        for (auto& o : outputs) {
            BridgeEvent ev;
            if (o->StateEvent(&ev))
                events.push_back(std::move(ev));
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
            for (auto& o : outputs)
                if (o->config.artnetPortAddress >= 0)
                    o->merger->TakeArtSync(source, now);
            Flush();
            break;
        case ArtOp::PollReply:
            break;
        }
    }

    void Answer(uint32_t poller, uint32_t local, int64_t now)
    {
        if (!poll.Admit(poller, now))
            return;
        std::vector<ArtPollPort> ports;
        for (auto& o : outputs) {
            if (o->config.artnetPortAddress < 0)
                continue;
            ArtPollPort p;
            p.portAddress = o->config.artnetPortAddress;
            p.longName = config.name + ": " + (o->config.name.empty() ? o->config.device : o->config.name);
            p.up = o->open->Up();
            p.liveSources = o->merger->LiveSources();
            p.ltp = o->config.merge.merge == MergeMode::Ltp;
            p.priority = o->config.merge.artnetPriority;
            ports.push_back(std::move(p));
        }
        const uint32_t self = bindAddress != INADDR_ANY ? bindAddress : local;
        counters.artPollReplies += uint64_t(poll.Reply(artFd, poller, self, config.name, ports));
    }

    // Reads a batch from one socket; false when it had nothing more.
    bool ReadSocket(int fd, int64_t* now)
    {
        const int got = batch.Read(fd);
        if (got == 0)
            return false;
        *now = NowNs();
        ++counters.reads;
        for (int i = 0; i < got; ++i) {
            ++counters.datagrams;
            const Datagram d = batch.At(i);
            if (!Allowed(d.source)) {
                Drop(BridgeDrop::NotAllowed);
                continue;
            }
            if (d.truncated) {
                Drop(BridgeDrop::Oversize);
                continue;
            }
            if (fd == artFd) {
                HandleArt(d.data, d.size, d.source, d.local, *now);
            } else {
                // Bound to every address: a unicast datagram to another
                // local address is not ours.
                if (fd != sacnFd && !IN_MULTICAST(d.dest) && d.dest != bindAddress) {
                    Drop(BridgeDrop::NotForUs);
                    continue;
                }
                HandleSacn(d.data, d.size, d.source, *now);
            }
        }
        Flush();
        return got == ReceiveBatch::kSize;
    }

    int TimeoutMs(int64_t now) const
    {
        int64_t next = nextStateCheckNs;
        for (auto& o : outputs)
            next = std::min(next, o->merger->NextDeadlineNs());
        if (next <= now)
            return 0;
        return int(std::min<int64_t>((next - now + kMs - 1) / kMs, 1000));
    }

    void Run()
    {
        const sigset_t blocked = AsynchronousSignals();
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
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
                Flush();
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
    const BridgeConfigError fault = CheckBridgeConfig(config);
    if (!fault.Ok())
        return fault.Text();
    std::string error;
    Impl& m = *impl_;
    ParseIpv4(config.bind, &m.bindAddress);
    Sockets s;
    if (!OpenSockets(config, m.bindAddress, &s, &error))
        return error;
    std::vector<std::unique_ptr<Input>> inputs;
    m.config = config;
    for (const BridgeInput& c : config.inputs) {
        auto in = m.MakeInput(c, m.bindAddress, &error);
        if (!in) {
            for (auto& i : inputs)
                EndInput(*i);
            s.Close();
            return error;
        }
        inputs.push_back(std::move(in));
    }
    m.allow = AllowList(config.allow);
    m.AdoptSockets(s);
    m.inputs = std::move(inputs);
    for (const BridgeOutput& c : config.outputs)
        m.outputs.push_back(m.MakeOutput(c));
    m.Reindex();
    m.StartThread();
    return "";
}

std::string DmxBridge::Reload(const BridgeConfig& config)
{
    Impl& m = *impl_;
    if (!m.running)
        return Start(config);
    const BridgeConfigError fault = CheckBridgeConfig(config);
    if (!fault.Ok())
        return fault.Text();
    std::string error;
    uint32_t bind = 0;
    ParseIpv4(config.bind, &bind);
    // The new sockets first: one that cannot be bound leaves everything as it was.
    Sockets s;
    if (!OpenSockets(config, bind, &s, &error))
        return error;

    m.StopThread();
    std::lock_guard<std::mutex> lock(m.mu);
    m.CloseSockets();
    m.AdoptSockets(s);
    m.bindAddress = bind;
    m.allow = AllowList(config.allow);
    const std::string oldName = m.config.name;
    m.config = config;

    std::vector<std::unique_ptr<Input>> inputs;
    for (size_t i = 0; i < config.inputs.size(); ++i) {
        std::unique_ptr<Input> in;
        for (auto& old : m.inputs)
            if (old && old->bind == bind && oldName == config.name &&
                SameInput(old->config, config.inputs[i])) {
                in = std::move(old);
                break;
            }
        if (!in)
            in = m.MakeInput(config.inputs[i], bind, &error);
        if (in)
            inputs.push_back(std::move(in));
        else
            error = "inputs[" + std::to_string(i) + "]: " + error;
    }
    for (auto& old : m.inputs)
        if (old)
            EndInput(*old);
    m.inputs = std::move(inputs);

    std::vector<std::unique_ptr<Output>> next(config.outputs.size());
    for (size_t i = 0; i < config.outputs.size(); ++i)
        for (auto& old : m.outputs)
            if (old && SameStream(old->config, config.outputs[i])) {
                next[i] = std::move(old);
                if (!SameMerge(next[i]->config, config.outputs[i])) {
                    const DmxStreamOptions kept = next[i]->config.stream;
                    next[i]->config = config.outputs[i];
                    next[i]->config.stream = kept;
                    next[i]->SetMerger(&m.events);
                }
                break;
            }
    for (auto& old : m.outputs)
        if (old)
            old->open->End();
    for (size_t i = 0; i < config.outputs.size(); ++i)
        if (!next[i])
            next[i] = m.MakeOutput(config.outputs[i]);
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
    for (const auto& o : m.outputs)
        s.outputs.push_back(o->Stats());
    return s;
}

}  // namespace net
}  // namespace enttec

