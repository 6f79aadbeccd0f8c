#include <enttec/net/dmx_bridge.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <unistd.h>

#include "bridge_apply.h"
#include "bridge_artpoll.h"
#include "bridge_inputs.h"
#include "bridge_outputs.h"
#include "bridge_protocols.h"
#include "bridge_reuse.h"
#include "bridge_services.h"
#include "bridge_sockets.h"
#include "bridge_web.h"
#include "event_waker.h"
#include "masked_thread.h"
#include "monotonic_clock.h"

namespace enttec {
namespace net {

using namespace bridge;

namespace {

using monotonic::NowNs;

// Batches read from one socket before the loop looks at the others and the
// timers again: bounds the work of one wake-up under a flood.
const int kBatchesPerWake = 8;
// Batches read from each socket, at most, before sources are judged lost.
const int kDrainBatches = 64;
// Rounds over every socket, at most, before sources are judged lost.
const int kDrainRounds = 8;
const int64_t kMs = 1000000;
const int64_t kStateCheckNs = 100 * kMs;

}  // namespace

struct DmxBridge::Impl {
    RunState run;
    EventWaker waker;
    std::thread thread;
    std::atomic<bool> stop{false};
    bool running = false;

    mutable std::mutex mu;  // everything the loop uses, the counters
    BridgeStats counters;
    ArtPollResponder poll;
    int64_t nextStateCheckNs = 0;
    std::vector<BridgeEvent> events;  // gathered under mu, given out after

    // Held while the callback runs, so SetEventCallback returns only when no call of the old one
    // is under way. The callback must therefore not call SetEventCallback, nor Stop, which joins
    // the thread it runs on.
    std::mutex cbMu;
    std::function<void(const BridgeEvent&)> callback;

    uint8_t cid[16] = {};
    WebConsoles web{cid};  // the web page's console on outputs
    ReceiveBatch batch;
    Message message;  // the datagram being dispatched
    Services services;  // the RDM gateway, sACN sync and universe discovery

    Impl()
    {
        if (getrandom(cid, sizeof cid, 0) != ssize_t(sizeof cid)) {
            const int64_t t = NowNs();
            std::memcpy(cid, &t, sizeof t);
        }
        cid[6] = uint8_t((cid[6] & 0x0F) | 0x40);  // a version 4 UUID
        cid[8] = uint8_t((cid[8] & 0x3F) | 0x80);
    }

    // ---- the thread

    BridgeError StartThread()
    {
        stop = false;
        // A caller's signal never lands on the thread.
        const int err = StartMaskedThread(&thread, [this] { Run(); });
        if (err != 0)
            return ErrnoError("the bridge's thread", err);
        running = true;
        return {};
    }
    void StopThread()
    {
        if (!running)
            return;
        stop = true;
        waker.Wake();
        thread.join();
        running = false;
    }

    // The swap empties the list under mu and the callback runs without it, so a slow callback does
    // not hold up Stats or a reload, and it may call Stats itself.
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
        for (auto& o : run.outputs)
            o->Flush();
    }

    void CheckStates()
    {
        for (auto& o : run.outputs) {
            BridgeEvent ev;
            if (o->StateEvent(&ev))
                events.push_back(std::move(ev));
        }
    }

    // An empty list admits every source; otherwise one matching network is enough.
    bool Allowed(uint32_t source) const
    {
        if (run.allow.empty())
            return true;
        for (const Cidr& c : run.allow)
            if (c.Contains(source))
                return true;
        return false;
    }

    void Drop(BridgeDrop d) { ++counters.dropped[int(d)]; }

    // A packet of levels to every output whose key for its protocol is the packet's.
    void Route(const ProtocolRow& row, const Message& m, int64_t now)
    {
        bool any = false;
        for (auto& o : run.outputs)
            if (row.key(o->config) == m.key) {
                any = true;
                if (row.protocol == Protocol::Sacn &&
                    services.Hold(o->index, m.sacn.data, m.input.address, now))
                    continue;
                if (o->merger->Take(m.input, now) == PacketOutcome::TooManySources)
                    o->Refused(m.input, now);
            }
        if (!any)
            Drop(BridgeDrop::NoOutput);
    }

    // The one dispatch: what a row's decoder made of a datagram.
    void Act(const ProtocolRow& row, const Message& m, const Datagram& d, int64_t now)
    {
        switch (m.action) {
        case Message::Action::None: break;
        case Message::Action::Levels: Route(row, m, now); break;
        case Message::Action::Sync:
            for (auto& o : run.outputs)
                if (row.key(o->config) >= 0)
                    o->merger->TakeArtSync(d.source, now);
            Flush();
            break;
        case Message::Action::Poll: Answer(d.source, d.local, now); break;
        case Message::Action::Rdm:
            if (m.rdmReject == ArtRdmReject::Ok)
                services.TakeRdm(m.rdm, d.source, IsUnicast(d.dest) && d.dest == d.local, now);
            else
                services.TakeMalformed();
            break;
        case Message::Action::SacnSync: {
            std::vector<HeldData> held = services.Sync(m.sacn.sync, now);
            ApplyHeld(&held, now);
            break;
        }
        case Message::Action::UniverseList: services.TakeList(m.list, d.source, now); break;
        }
    }

    // Held sACN levels released together go into their outputs' mergers now,
    // so that the batch's flush sends them all in this pass.
    void ApplyHeld(std::vector<HeldData>* held, int64_t now) { ApplyHeldData(held, run.outputs, now); }

    void TickServices(int64_t now)
    {
        std::vector<HeldData> held;
        services.Tick(run.outputs, now, &events, &held);
        ApplyHeld(&held, now);
        services.JoinGroups(&run.sockets, run.bind);
    }

    void Answer(uint32_t poller, uint32_t local, int64_t now)
    {
        if (!poll.Admit(poller, now))
            return;
        std::vector<ArtPollPort> ports;
        for (auto& o : run.outputs) {
            if (o->config.artnetPortAddress < 0)
                continue;
            ArtPollPort p;
            p.portAddress = o->config.artnetPortAddress;
            p.longName =
                run.config.name + ": " + (o->config.name.empty() ? o->config.device : o->config.name);
            p.up = o->open->Up();
            p.liveSources = o->merger->LiveSources();
            p.ltp = o->config.merge.merge == MergeMode::Ltp;
            p.priority = o->config.merge.artnetPriority;
            p.rdm = services.PollBits(o->index, &p.goodOutputB);
            ports.push_back(std::move(p));
        }
        const uint32_t self = run.bind != INADDR_ANY ? run.bind : local;
        counters.artPollReplies +=
            uint64_t(poll.Reply(run.sockets.art, poller, self, run.config.name, ports));
    }

    // A datagram the allow-list and the socket let through, to its protocol's row.
    void Dispatch(int fd, const Datagram& d, int64_t now)
    {
        if (!Allowed(d.source)) {
            Drop(BridgeDrop::NotAllowed);
            return;
        }
        if (d.truncated) {
            Drop(BridgeDrop::Oversize);
            return;
        }
        // Bound to every address for the groups: a unicast datagram to
        // another local address is not ours.
        if (run.sockets.IsGroupSocket(fd) && !IN_MULTICAST(d.dest) && d.dest != run.bind) {
            Drop(BridgeDrop::NotForUs);
            return;
        }
        const ProtocolRow& row = RowOf(run.sockets.ProtocolOf(fd));
        row.decode(d.data, d.size, d.source, &counters, &message);
        Act(row, message, d, now);
        message.action = Message::Action::None;
    }

    // The bind address may have come: the groups waiting for it are joined.
    void RouteChanged()
    {
        std::vector<int> added;
        if (!AddressChanged(&run.sockets, &added))
            return;
        for (int fd : added)
            AddToEpoll(run.epollFd, fd);
    }

    // Reads a batch from one socket; false when it had nothing more.
    bool ReadSocket(int fd, int64_t* now)
    {
        if (fd == run.sockets.route) {
            RouteChanged();
            return false;
        }
        const int got = batch.Read(fd);
        if (got == 0)
            return false;
        *now = NowNs();
        ++counters.reads;
        for (int i = 0; i < got; ++i) {
            ++counters.datagrams;
            Dispatch(fd, batch.At(i), *now);
        }
        Flush();
        return got == ReceiveBatch::kSize;
    }

    // Everything queued in every socket, in rounds over all of them until a
    // round finds each one empty (bounded: a flood that never ends is not
    // read for ever).
    void Drain(int64_t* now)
    {
        const std::vector<int> fds = run.sockets.Readable();
        for (int round = 0; round < kDrainRounds; ++round) {
            bool more = false;
            for (int fd : fds) {
                int b = 0;
                while (b < kDrainBatches && ReadSocket(fd, now))
                    ++b;
                more = more || b == kDrainBatches;
            }
            if (!more)
                return;
        }
    }

    // A source's loss is due, or sources are held: a packet read now could
    // judge them, so every socket is read first.
    bool Judging(int64_t now) const
    {
        for (auto& o : run.outputs)
            if (o->merger->NextDeadlineNs() <= now || o->merger->HeldSources() > 0)
                return true;
        return false;
    }

    // The wait ends at the next state check or the earliest merger deadline, whichever comes
    // first.
    int TimeoutMs(int64_t now) const
    {
        int64_t next = nextStateCheckNs;
        for (auto& o : run.outputs)
            next = std::min(next, o->merger->NextDeadlineNs());
        if (next <= now)
            return 0;
        // Rounded up: 1.2 ms left gives 2. Rounding down would wake the loop early and make it
        // spin with a timeout of 0 until the deadline passed.
        return int(std::min<int64_t>((next - now + kMs - 1) / kMs, 1000));
    }

    // One wake-up's work, under mu: the ready sockets read, then (after a
    // stall the sources' packets may still wait in the sockets) every
    // socket read before any source is judged lost.
    void Serve(const epoll_event* ready, int n)
    {
        int64_t now = NowNs();
        if (Judging(now))
            Drain(&now);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == waker.Fd()) {
                waker.Take();
                nextStateCheckNs = now;
                continue;
            }
            for (int b = 0; b < kBatchesPerWake && ReadSocket(fd, &now); ++b) {
            }
        }
        if (Judging(now))
            Drain(&now);
        for (auto& o : run.outputs)
            o->merger->Tick(now);
        web.Feed(run.outputs, now);
        Flush();
        if (now >= nextStateCheckNs) {
            CheckStates();
            TickServices(now);
            Flush();
            nextStateCheckNs = now + kStateCheckNs;
        }
    }

    void Run()
    {
        prctl(PR_SET_NAME, "dmxbridge", 0, 0, 0);
        nextStateCheckNs = NowNs();
        epoll_event ready[16];
        while (!stop) {
            int timeout, set;
            uint64_t seen;
            {
                std::lock_guard<std::mutex> lock(mu);
                timeout = TimeoutMs(NowNs());
                set = run.epollFd;
                seen = run.generation;
            }
            int n = epoll_wait(set, ready, 16, timeout);
            if (stop)
                break;
            // EINTR: stopped and continued (SIGSTOP, SIGCONT); the thread
            // blocks every other signal. Any other error would come again
            // at once: the loop ends rather than spin.
            if (n < 0 && errno != EINTR)
                break;
            {
                std::lock_guard<std::mutex> lock(mu);
                for (int& fd : run.retiredEpolls)
                    CloseFd(fd);
                run.retiredEpolls.clear();
                // The set a reload replaced: its descriptors are gone.
                Serve(ready, n < 0 || seen != run.generation ? 0 : n);
            }
            Emit();
        }
    }

    void StopAll()
    {
        StopThread();
        std::lock_guard<std::mutex> lock(mu);
        services.StopPorts();
        run.Close();
    }

    BridgeError Prepare(const BridgeConfig& config, uint32_t* bind, Gathered* g);

    // The context points into this Impl, at its CID, event list and waker, so whatever keeps it
    // must not outlive the bridge.
    Context Ctx()
    {
        Context c;
        c.wakeFd = waker.Fd();
        c.wake = [this] { waker.Wake(); };
        c.cid = cid;
        c.events = &events;
        return c;
    }
};

DmxBridge::DmxBridge() : impl_(std::make_unique<Impl>()) {}

DmxBridge::~DmxBridge() { Stop(); }

bool DmxBridge::Running() const { return impl_->running; }

void DmxBridge::SetEventCallback(std::function<void(const BridgeEvent&)> cb)
{
    std::lock_guard<std::mutex> lock(impl_->cbMu);
    impl_->callback = std::move(cb);
}

namespace {

BridgeError ConfigError(const BridgeConfigError& fault)
{
    BridgeError e;
    e.kind = BridgeError::Kind::Config;
    e.path = fault.path;
    e.line = fault.line;
    e.message = fault.message;
    return e;
}

}  // namespace

// What Start and Reload share: the configuration checked, and what it needs
// beyond what runs gathered (released again when it cannot all be).
BridgeError DmxBridge::Impl::Prepare(const BridgeConfig& config, uint32_t* bind, Gathered* g)
{
    const BridgeConfigError fault = CheckBridgeConfig(config);
    if (!fault.Ok())
        return ConfigError(fault);
    ParseIpv4(config.bind, bind);
    const BridgeError error = Gather(run, config, *bind, Ctx(), g);
    if (!error.Ok())
        g->Release();
    return error;
}

BridgeError DmxBridge::Start(const BridgeConfig& config)
{
    Impl& m = *impl_;
    if (m.running) {
        BridgeError e;
        e.kind = BridgeError::Kind::Running;
        e.message = "the bridge runs already";
        return e;
    }
    if (const int err = m.waker.Open())
        return ErrnoError("eventfd", err);
    uint32_t bind = 0;
    Gathered g;
    BridgeError error = m.Prepare(config, &bind, &g);
    if (!error.Ok())
        return error;
    {
        std::lock_guard<std::mutex> lock(m.mu);
        Commit(m.run, config, bind, g, m.Ctx(), false, NowNs());
        m.services.Configure(config, bind, m.cid, m.run.sockets.art);
    }
    error = m.StartThread();
    if (!error.Ok())
        m.StopAll();
    return error;
}

BridgeError DmxBridge::Reload(const BridgeConfig& config)
{
    Impl& m = *impl_;
    if (!m.running)
        return Start(config);
    uint32_t bind = 0;
    Gathered g;
    BridgeError error = m.Prepare(config, &bind, &g);
    if (!error.Ok())
        return error;
    {
        std::lock_guard<std::mutex> lock(m.mu);
        error = ReopenTaken(m.run, g, m.Ctx());
        if (!error.Ok()) {
            g.Release();
            return error;
        }
        // The gateway's controllers go before any stream the reload may end.
        m.services.StopPorts();
        Commit(m.run, config, bind, g, m.Ctx(), true, NowNs());
        m.services.Configure(config, bind, m.cid, m.run.sockets.art);
    }
    m.waker.Wake();
    return error;
}

// Events still queued after the thread has gone are given out here, on the caller's thread.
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
    s.joinFailures = m.run.sockets.joinFailures;
    s.waitingForAddress = m.run.sockets.waiting;
    s.inputPacketsSent = 0;
    for (const auto& in : m.run.inputs)
        s.inputPacketsSent += in->sent;
    for (const auto& o : m.run.outputs)
        s.outputs.push_back(o->Stats());
    m.services.AddStats(&s);
    return s;
}

bool DmxBridge::RdmDiscover(int output)
{
    std::shared_ptr<GatewayPort> port;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        port = impl_->services.PortFor(output);
    }
    return port && port->Rediscover();
}

rdm::Result DmxBridge::RdmRequest(int output, rdm::CommandClass cc, rdm::Uid uid, uint16_t pid,
                                  const std::vector<uint8_t>& data)
{
    std::shared_ptr<GatewayPort> port;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        port = impl_->services.PortFor(output);
    }
    if (!port) {
        rdm::Result r;
        r.status = rdm::Status::NotSent;
        return r;
    }
    return port->Call(cc, uid, pid, data);
}

bool DmxBridge::OutputLevels(int index, uint8_t levels[512]) const
{
    const Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mu);
    for (const auto& o : m.run.outputs)
        if (o->index == index) {
            std::memcpy(levels, o->merger->Levels(), 512);
            return true;
        }
    return false;
}

void DmxBridge::SetWebPage(bool on)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->poll.webPage = on;
}

bool DmxBridge::WebConsole(int index, bool take, int priority,
                           const std::vector<std::pair<int, int>>* slots)
{
    bool ok;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        ok = slots ? impl_->web.Set(impl_->run.outputs, index, *slots, NowNs())
                   : impl_->web.Take(impl_->run.outputs, index, take, priority, NowNs());
    }
    impl_->waker.Wake();  // its events go out from the bridge's thread
    return ok;
}

}  // namespace net
}  // namespace enttec
