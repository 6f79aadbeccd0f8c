/*
 * Serves one RDM port from two sides. Calls from other threads change the state under mu_ (flags,
 * queue, requesters) and wake cv_; the port's thread in Run picks that work up, lets go of mu_,
 * and talks to the controller. Results come back the same way: Publish stores a discovery's table
 * and sends it where due, Serve answers the requester, and events wait for TakeEvents. callMu_
 * guards the controller pointer for Call against Start and Stop; where both locks are needed it is
 * taken before mu_. Tables are sent with mu_ held, so `send` must not call back into the port.
 */
#include "bridge_gateway.h"

#include <algorithm>
#include <system_error>

#include "masked_thread.h"
#include "monotonic_clock.h"

namespace enttec {
namespace net {
namespace bridge {

namespace {

const int64_t kSecondNs = 1000000000;

std::string CutName(const rdm::Discovery& d)
{
    if (d.complete)
        return std::string();
    return rdm::DiscoveryCutText(d.cut);
}

}  // namespace

const char* RdmDropName(RdmDrop d)
{
    switch (d) {
    case RdmDrop::Broadcast: return "broadcast";
    case RdmDrop::Discovery: return "discovery class";
    case RdmDrop::NotGetOrSet: return "not get or set";
    case RdmDrop::Malformed: return "malformed";
    case RdmDrop::NoRdmPort: return "no rdm port";
    case RdmDrop::QueueFull: return "queue full";
    }
    // Reached only by a value outside the enumerators. Without a default label, a compiler that
    // checks switches can point out an enumerator added later.
    return "?";
}

GatewayPort::GatewayPort(const GatewayPortConfig& config, GatewaySend send)
    : config_(config), send_(std::move(send))
{
}

GatewayPort::~GatewayPort() { Stop(); }

bool GatewayPort::Start(DmxStream& stream)
{
    // Joins the thread of an earlier run before the controller it uses is replaced.
    Stop();
    {
        std::lock_guard<std::mutex> calls(callMu_);
        controller_.reset(new rdm::RdmController(stream, config_.controller));
    }
    {
        // Set before the thread exists, so that Run's first look finds a full discovery due, on a
        // restart too.
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = false;
        flush_ = true;
    }
    // The port's thread takes no asynchronous signal, as the bridge's does not.
    const bool started = StartMaskedThread(&thread_, [this] { Run(); }) == 0;
    if (!started) {
        std::lock_guard<std::mutex> calls(callMu_);
        controller_.reset();
    }
    return started;
}

void GatewayPort::Stop()
{
    {
        // Set under mu_, so that Run cannot check the flag, miss the change and then go to sleep
        // past the notification.
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    // Done without callMu_: a Call in progress holds that lock for its whole transaction, and the
    // limit has to reach the controller meanwhile.
    if (controller_)
        controller_->LimitUntil(monotonic::NowNs());
    // The port's thread uses the controller without callMu_, so it must have ended before the
    // controller is destroyed.
    if (thread_.joinable())
        thread_.join();
    // Waits for a Call still inside the controller; a later one finds the pointer null and returns
    // NotSent.
    std::lock_guard<std::mutex> calls(callMu_);
    controller_.reset();
}

// Only raises a flag, so several calls before the thread looks make one discovery. During a
// running discovery it makes Publish discard that result and a full one follows. The present table
// stays in use until then, unlike with a Flush.
bool GatewayPort::Rediscover()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_)
            return false;
        flush_ = true;
    }
    cv_.notify_all();
    return true;
}

// Runs the transaction on the caller's thread and blocks it, with callMu_ held so that Stop cannot
// destroy the controller underneath. A class other than Get or Set gives BadRequest without
// touching the line.
rdm::Result GatewayPort::Call(rdm::CommandClass cc, rdm::Uid uid, uint16_t pid,
                              const std::vector<uint8_t>& data)
{
    std::lock_guard<std::mutex> calls(callMu_);
    rdm::Result r;
    r.status = rdm::Status::NotSent;
    if (!controller_ || Stopping())
        return r;
    const uint8_t* bytes = data.empty() ? nullptr : data.data();
    if (cc == rdm::CommandClass::Get)
        return controller_->Get(uid, pid, bytes, int(data.size()));
    if (cc == rdm::CommandClass::Set)
        return controller_->Set(uid, pid, bytes, int(data.size()));
    r.status = rdm::Status::BadRequest;
    return r;
}

// Takes the sender's own slot if it has one, otherwise the one heard longest ago. Unused slots
// have lastNs 0 and so go first; with all 32 in use, a 33rd address replaces the oldest. Requires
// mu_.
void GatewayPort::Remember(uint32_t from, int64_t now)
{
    Requester* slot = &requesters_[0];
    for (Requester& r : requesters_) {
        if (r.address == from) {
            slot = &r;
            break;
        }
        if (r.lastNs < slot->lastNs)
            slot = &r;
    }
    slot->address = from;
    slot->lastNs = now;
}

// Address 0 marks an unused slot. A requester last heard 599 s ago is still listed, one at exactly
// 600 s is not. Requires mu_.
std::vector<uint32_t> GatewayPort::LiveRequesters(int64_t now)
{
    std::vector<uint32_t> out;
    for (const Requester& r : requesters_)
        if (r.address != 0 && now - r.lastNs < kRequesterKeepNs)
            out.push_back(r.address);
    return out;
}

void GatewayPort::SendTable(uint32_t to)
{
    ArtTodData head;
    head.port = 1;
    head.bindIndex = config_.bindIndex;
    head.portAddress = config_.portAddress;
    head.command = discovered_ ? kTodFull : kTodNak;
    const int total = discovered_ ? int(table_.size()) : 0;
    // Room for the header and a full block of 6-byte UIDs; a longer table goes out as several
    // datagrams from this same buffer.
    uint8_t out[kArtTodDataHeader + 6 * kArtTodMaxUids];
    for (int block = 0; block < ArtTodBlocks(total); ++block) {
        const size_t n = EncodeArtTodBlock(head, table_.data(), total, block, out, sizeof out);
        if (n)
            send_(to, out, n);
    }
}

void GatewayPort::TodRequest(uint32_t from, int64_t now)
{
    // Held over the sending too, so that the blocks of one answer come from one state of the
    // table.
    std::lock_guard<std::mutex> lock(mu_);
    Remember(from, now);
    SendTable(from);
}

void GatewayPort::TodControl(uint32_t from, net::TodControl command, int64_t now)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        Remember(from, now);
        switch (command) {
        case net::TodControl::Flush:
            // With discovered_ false the answer below is a TodNak, and Publish will count the
            // coming table as changed.
            table_.clear();
            discovered_ = false;
            flush_ = true;
            // Listed once however often it flushes. The list still gets the table to a flusher
            // whose requester slot has since been reused or has expired.
            if (std::find(flushers_.begin(), flushers_.end(), from) == flushers_.end())
                flushers_.push_back(from);
            break;
        case net::TodControl::IncOn:
            background_ = true;
            // The interval starts again from this command: with 60 s, the next incremental
            // discovery is due 60 s from now.
            nextNs_ = now + int64_t(config_.intervalS) * kSecondNs;
            break;
        case net::TodControl::IncOff: background_ = false; break;
        case net::TodControl::None:
        case net::TodControl::End: break;
        }
        SendTable(from);
    }
    cv_.notify_all();
}

// Copies the packet, so the caller's buffer may go once this returns. The request on the line has
// left the queue and is not counted: an address with 2 waiting has its third refused even while 6
// places are free.
bool GatewayPort::Request(uint32_t from, const ArtRdm& request)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // One host never holds the whole queue: a flood from it leaves room
        // for the other consoles, which are then served in arrival order.
        const int fromHost = int(std::count_if(queue_.begin(), queue_.end(),
                                               [from](const Waiting& w) { return w.from == from; }));
        if (int(queue_.size()) >= kRdmQueueMax || fromHost >= kRdmQueuePerHost)
            return false;
        Waiting w;
        w.from = from;
        w.portAddress = request.portAddress;
        // The ArtRdm packet comes without the start code, which ParseFrame in Serve needs; Serve
        // takes it off the answer again.
        w.frame.push_back(rdm::kStartCode);
        w.frame.insert(w.frame.end(), request.packet, request.packet + request.packetLength);
        queue_.push_back(std::move(w));
    }
    cv_.notify_all();
    return true;
}

// Both bits tell of something that is not going on: 0x20 no discovery running, 0x10 background
// discovery off. Idle with background on gives 0x20, discovering with it off gives 0x10.
uint8_t GatewayPort::GoodOutputB() const
{
    std::lock_guard<std::mutex> lock(mu_);
    uint8_t b = 0;
    if (!discovering_)
        b |= 0x20;
    if (!background_)
        b |= 0x10;
    return b;
}

std::vector<rdm::Uid> GatewayPort::Table() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return table_;
}

std::vector<GatewayEvent> GatewayPort::TakeEvents()
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<GatewayEvent> out;
    out.swap(events_);
    return out;
}

// Does one piece of work per turn and then looks again from the top: a flush goes before waiting
// requests, and these before an incremental discovery. mu_ is released around the controller's
// work, so that the bridge's thread is not held up by the line.
void GatewayPort::Run()
{
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        if (flush_) {
            // Cleared before the discovery, so that a flush arriving during it shows in Publish.
            flush_ = false;
            lock.unlock();
            Discover(true);
            lock.lock();
            continue;
        }
        if (!queue_.empty()) {
            const Waiting w = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            Serve(w);
            lock.lock();
            continue;
        }
        const int64_t now = monotonic::NowNs();
        if (background_ && discovered_ && now >= nextNs_) {
            lock.unlock();
            Discover(false);
            lock.lock();
            continue;
        }
        // Positive, since a discovery already due was run above. One due in 0.3 s gives a wait of
        // 0.3 s, one in 40 s a wait of 1 s and another turn.
        const int64_t waitNs =
            background_ && discovered_ ? std::min(nextNs_ - now, kSecondNs) : kSecondNs;
        cv_.wait_for(lock, std::chrono::nanoseconds(waitNs));
    }
}

// Runs on the port's thread with mu_ free. The DiscoveryEnded event is queued after the
// DEVICE_INFO reads, hence behind the TodSent events of the same discovery, and also when Publish
// did not take the table.
void GatewayPort::Discover(bool full)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        discovering_ = true;
        GatewayEvent e;
        e.kind = GatewayEvent::Kind::DiscoveryStarted;
        e.output = config_.output;
        events_.push_back(e);
    }
    const rdm::Discovery d = full ? controller_->DiscoverFull() : controller_->DiscoverIncremental();
    GatewayEvent e;
    e.kind = GatewayEvent::Kind::DiscoveryEnded;
    e.output = config_.output;
    e.uids = d.uids;
    e.incomplete = CutName(d);
    e.elapsedNs = d.elapsedNs;
    Publish(d);
    // The table went out first; then DEVICE_INFO of those not read yet.
    if (full)
        answered_.clear();
    // After an incremental discovery only UIDs without an earlier answer are asked, so a silent
    // device is tried again each time. A stop ends the asking, not the loop.
    for (rdm::Uid u : d.uids) {
        if (!answered_.count(u.Value()) && !Stopping() && controller_->GetDeviceInfo(u).Ok())
            answered_.insert(u.Value());
        if (answered_.count(u.Value()))
            e.responders.push_back(u);
    }
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
}

bool GatewayPort::Stopping() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
}

bool GatewayPort::Publish(const rdm::Discovery& d)
{
    std::lock_guard<std::mutex> lock(mu_);
    discovering_ = false;
    const int64_t now = monotonic::NowNs();
    nextNs_ = now + int64_t(config_.intervalS) * kSecondNs;
    // flushers_ is left as it is, so those waiting are served by the next discovery.
    if (stop_ || flush_)
        return false;  // a flush during it: its own discovery comes next
    // Compares in order: the same UIDs in another order count as a change. Without a change, only
    // the flushers are sent the table.
    const bool changed = !discovered_ || d.uids != table_;
    table_ = d.uids;
    discovered_ = true;
    std::vector<uint32_t> to = changed ? LiveRequesters(now) : std::vector<uint32_t>();
    for (uint32_t f : flushers_)
        if (std::find(to.begin(), to.end(), f) == to.end())
            to.push_back(f);
    flushers_.clear();
    for (uint32_t address : to) {
        SendTable(address);
        GatewayEvent sent;
        sent.kind = GatewayEvent::Kind::TodSent;
        sent.output = config_.output;
        sent.to = address;
        events_.push_back(sent);
    }
    return true;
}

// Relays one queued request and sends the answer to its sender. A frame the decoder refuses is
// dropped without an answer.
void GatewayPort::Serve(const Waiting& w)
{
    const rdm::Decoded request = rdm::ParseFrame(w.frame.data(), w.frame.size());
    if (request.fault != rdm::Fault::None)
        return;
    std::vector<uint8_t> response;
    const rdm::Result r = controller_->Relay(request.frame, &response);
    if (response.size() < 2)
        return;  // no answer, or a broadcast: nothing goes back
    ArtRdm answer;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The request being served is already out of the queue: with 3 still waiting, 5 places are
        // reported free.
        answer.fifoAvail = uint8_t(kRdmQueueMax - int(queue_.size()));
    }
    (void)r;
    answer.fifoMax = uint8_t(kRdmQueueMax);
    answer.portAddress = w.portAddress;
    // Skips the start code. The pointer leads into `response`, which must live until the answer is
    // encoded.
    answer.packet = response.data() + 1;
    answer.packetLength = int(response.size() - 1);
    uint8_t out[kArtRdmHeader + kArtRdmMaxPacket];
    const size_t n = EncodeArtRdm(answer, out, sizeof out);
    if (n)
        send_(w.from, out, n);
}

}  // namespace bridge
}  // namespace net
}  // namespace enttec
