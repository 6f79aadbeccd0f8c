/*
 * Joins a merger of network sources to the stream of one interface and reports what happens to
 * either. MakeOutput sets up the merger, Begin opens the stream, and Flush carries merged levels
 * from the one to the other when they have changed. Merger events and refusals are translated by
 * SourceEvent and appended to an event list owned elsewhere, while StateEvent is polled for losses
 * and returns of the interface. BridgeStream keeps the start time and the everUp mark by which a
 * slow start is told from a real loss.
 */
#include "bridge_outputs.h"

#include <algorithm>
#include <cstring>

#include "bridge_protocols.h"
#include "monotonic_clock.h"

namespace enttec {
namespace net {
namespace bridge {

namespace {

const int64_t kMs = 1000000;

// Builds the event from the source and the output's configuration; the protocol's row supplies the
// universe and the remaining fields. A kind other than Appeared becomes SourceLost, so Refused
// sets its own kind afterwards. Address 0 leaves the text empty.
BridgeEvent SourceEvent(const Output& o, const MergerEvent& e)
{
    const ProtocolRow& row = RowOf(e.source->protocol);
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
    ev.universe = row.key(o.config);
    row.describe(*e.source, &ev);
    return ev;
}

}  // namespace

StreamResult BridgeStream::Begin(const std::string& path, _EnttecInterfaces kind, DmxStreamOptions opt,
                                 const std::function<void()>& wake, int* err)
{
    // Set whatever the caller's options say.
    opt.startLost = true;
    opt.reconnect = true;
    // These three belong to one run and are reset before the callback is set, so that Down does
    // not judge by an earlier run.
    startNs = monotonic::NowNs();
    detectMs = opt.detectMs;
    everUp = false;
    // Set before Open, so that a change to Running during it is not missed. The callback holds
    // `this`: the BridgeStream must outlive the stream's calls.
    stream->SetStateCallback([this, wake](StreamState s) {
        if (s == StreamState::Running)
            everUp = true;
        wake();
    });
    const StreamResult r = stream->Open(path, kind, opt);
    opened = r == StreamResult::Ok;
    *err = stream->OpenErrno();
    return r;
}

// A stream that did not open is down. One in state Lost counts as down once it has been up, once a
// reopening has failed, or once detectMs plus 500 ms have passed since Begin: with detectMs at
// 1000, after 1.5 s. Until then it is taken as still starting.
bool BridgeStream::Down() const
{
    if (!opened)
        return true;
    return stream->State() == StreamState::Lost &&
           (everUp || stream->Stats().reopenFailures > 0 ||
            monotonic::NowNs() - startNs > (int64_t(detectMs) + 500) * kMs);
}

const char* BridgeStream::Reason() const
{
    return !opened ? "refused" : everUp ? "lost" : "absent or not answering";
}

BridgeError StreamStartError(const std::string& at, StreamResult r, int err)
{
    BridgeError e;
    e.kind = r == StreamResult::NoResources ? BridgeError::Kind::Resources : BridgeError::Kind::Stream;
    e.path = at;
    e.err = err;
    e.stream = r;
    // The system's error text is added in brackets only when err is not 0.
    e.message = std::string("the stream cannot start: ") + StreamResultText(r) +
                (err != 0 ? std::string(" (") + std::strerror(err) + ")" : std::string());
    return e;
}

// The output keeps the `events` pointer, so the list must outlive it. Configuration and events are
// set before SetMerger, which uses the one and hands the other to its callback.
std::unique_ptr<Output> MakeOutput(const BridgeOutput& c, std::vector<BridgeEvent>* events,
                                   std::unique_ptr<BridgeStream> stream)
{
    auto o = std::make_unique<Output>();
    o->config = c;
    o->config.stream.realtime = true;
    o->events = events;
    o->open = std::move(stream);
    o->SetMerger();
    return o;
}

StreamResult Output::Begin(const std::function<void()>& wake, int* err)
{
    // A stream taken from an input sends no frames here.
    open->stream->SetInputCallback(nullptr);
    return open->Begin(config.device, config.kind, config.stream, wake, err);
}

// Starts with a fresh merger, and so without any sources. None of the old ones is reported lost
// here; LoseSources does that and has to run before. Clearing refused_ lets a source refused
// earlier be told again.
void Output::SetMerger()
{
    merger = std::make_unique<Merger>(config.merge);
    refused_.clear();
    merger->SetEventCallback([this](const MergerEvent& e) { events->push_back(SourceEvent(*this, e)); });
}

// Reports each live source as lost with the given reason but leaves the merger as it is, so a
// second call would report them again.
void Output::LoseSources(const char* reason)
{
    for (const MergeSource& s : merger->Sources())
        if (s.live) {
            MergerEvent e;
            e.kind = MergerEvent::Kind::Lost;
            e.source = &s;
            BridgeEvent ev = SourceEvent(*this, e);
            ev.reason = reason;
            events->push_back(std::move(ev));
        }
}

// Tells whether a refused source has been reported and not been silent since. Each refusal renews
// its time: with `quiet` at 2.5 s, one refused every second is told once, and again only after a
// pause of 2.5 s or more.
bool Output::AlreadyTold(Protocol protocol, const uint8_t* cid, uint32_t address, int64_t now,
                         int64_t quiet)
{
    RefusedSource* slot = nullptr;
    RefusedSource* silent = nullptr;
    for (RefusedSource& r : refused_) {
        // With a CID the address does not matter, so a source that changes its address stays the
        // same one.
        if (r.protocol == protocol && (cid ? std::memcmp(r.cid, cid, 16) == 0 : r.address == address)) {
            slot = &r;
            break;
        }
        // The first entry silent long enough, to be reused if the list is full and the source is
        // not in it.
        if (!silent && now - r.lastNs >= quiet)
            silent = &r;
    }
    if (slot) {
        const bool again = now - slot->lastNs >= quiet;
        slot->lastNs = now;
        return !again;
    }
    // A few remembered, so that a flood of forged sources costs no memory;
    // while every one remembered still sends, a new one is only counted.
    if (refused_.size() < kRefusedRemembered) {
        refused_.emplace_back();
        slot = &refused_.back();
    } else if (silent) {
        slot = silent;
    } else {
        // Counts refused packets rather than sources: a source that finds no slot is counted again
        // with each packet.
        ++refusalsUntold;
        return true;
    }
    *slot = RefusedSource();
    slot->protocol = protocol;
    if (cid)
        std::memcpy(slot->cid, cid, 16);
    slot->address = address;
    slot->lastNs = now;
    return false;
}

void Output::Refused(const MergeInput& in, int64_t now)
{
    // The merger's own timeout for the protocol, so that a refused source counts as gone after as
    // long as an accepted one.
    const int64_t quiet =
        in.protocol == Protocol::Sacn ? config.merge.sacnTimeoutNs : config.merge.artTimeoutNs;
    if (AlreadyTold(in.protocol, in.cid, in.address, now, quiet))
        return;
    // The source as the merger would have had it.
    MergeSource s;
    s.protocol = in.protocol;
    s.address = in.address;
    // A negative priority means the packet brought none; the configured Art-Net priority stands
    // in.
    s.priority = in.priority >= 0 ? in.priority : config.merge.artnetPriority;
    if (in.cid)
        std::memcpy(s.cid, in.cid, 16);
    if (in.name)
        std::memcpy(s.name, in.name, 64);
    MergerEvent e;
    e.source = &s;
    BridgeEvent ev = SourceEvent(*this, e);
    ev.kind = BridgeEvent::Kind::SourceRefused;
    events->push_back(std::move(ev));
    ++sourcesRefused;
}

void Output::Flush()
{
    // Packets that change nothing cause no write to the stream; `batches` counts the writes, not
    // the packets.
    if (!merger->TakeChanged())
        return;
    open->stream->SetSlots(1, merger->Levels(), 512);
    ++batches;
}

// Reports a change against what was last reported, at most one per call, so the caller polls it.
// reportedDown keeps losses and returns alternating; a loss that came and went between two calls
// gives no event.
bool Output::StateEvent(BridgeEvent* ev)
{
    if (!reportedDown && open->Down()) {
        reportedDown = true;
        ev->kind = BridgeEvent::Kind::InterfaceLost;
        ev->reason = open->Reason();
    } else if (reportedDown && open->Up()) {
        reportedDown = false;
        ev->kind = BridgeEvent::Kind::InterfaceBack;
    } else {
        return false;
    }
    ev->output = index;
    ev->device = config.device;
    return true;
}

BridgeOutputStats Output::Stats() const
{
    BridgeOutputStats os;
    os.device = config.device;
    os.state = open->stream->State();
    // Also true right after a start, while Down still allows for the interface's detection.
    os.waiting = open->Down() || !open->everUp;
    const MergerStats& ms = merger->Stats();
    std::copy(std::begin(ms.taken), std::end(ms.taken), std::begin(os.taken));
    os.sourcesSeen = ms.sourcesSeen;
    os.sourcesLost = ms.sourcesLost;
    os.liveSources = merger->LiveSources();
    os.batches = batches;
    os.sourcesRefused = sourcesRefused;
    os.refusalsUntold = refusalsUntold;
    os.stream = open->stream->Stats();
    os.interfaceLosses = os.stream.lostCount;
    const int64_t nowNs = monotonic::NowNs();
    for (const MergeSource& src : merger->Sources()) {
        // Summed before the check below, so that sources no longer listed still count in the
        // total.
        os.sequenceFaults += src.sequenceFaults;
        if (!src.live && !src.lostInHold)
            continue;
        BridgeSourceStats ss;
        ss.protocol = src.protocol;
        ss.id = RowOf(src.protocol).id(src);
        ss.name = SourceName(src);
        ss.priority = src.priority;
        ss.packets = src.packets;
        ss.sequenceFaults = src.sequenceFaults;
        // Not below 0, should a source's last packet be stamped later than nowNs; 2500000000 ns
        // gives 2500 ms.
        ss.ageMs = std::max<int64_t>(0, nowNs - src.lastNs) / 1000000;
        // A source that is not live got this far only by lostInHold, so it is shown as held too.
        ss.held = src.held || !src.live;
        os.sources.push_back(std::move(ss));
    }
    return os;
}

}  // namespace bridge
}  // namespace net
}  // namespace enttec
