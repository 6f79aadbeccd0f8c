#include "bridge_outputs.h"

#include <algorithm>
#include <cstring>

#include "monotonic_clock.h"

namespace enttec {
namespace net {
namespace bridge {

namespace {

const int64_t kMs = 1000000;

std::string SourceName(const MergeSource& s)
{
    return std::string(reinterpret_cast<const char*>(s.name),
                       strnlen(reinterpret_cast<const char*>(s.name), 64));
}

BridgeEvent SourceEvent(const Output& o, const MergerEvent& e)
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
        ev.name = SourceName(*e.source);
    } else {
        ev.universe = o.config.artnetPortAddress;
    }
    return ev;
}

}  // namespace

void BridgeStream::Begin(const std::string& path, _EnttecInterfaces kind, DmxStreamOptions opt,
                         const std::function<void()>& wake)
{
    opt.startLost = true;
    opt.reconnect = true;
    startNs = monotonic::NowNs();
    detectMs = opt.detectMs;
    stream->SetStateCallback([this, wake](StreamState s) {
        if (s == StreamState::Running)
            everUp = true;
        wake();
    });
    opened = stream->Open(path, kind, opt) == StreamResult::Ok;
}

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

std::unique_ptr<Output> NewOutput(const BridgeOutput& c, const std::function<void()>& wake)
{
    auto o = std::make_unique<Output>();
    o->config = c;
    o->config.stream.realtime = true;
    o->open = std::make_unique<BridgeStream>();
    o->open->Begin(c.device, c.kind, o->config.stream, wake);
    return o;
}

void Output::SetMerger(std::vector<BridgeEvent>* events)
{
    merger = std::make_unique<Merger>(config.merge);
    merger->SetEventCallback([this, events](const MergerEvent& e) { events->push_back(SourceEvent(*this, e)); });
}

void Output::Flush()
{
    if (!merger->TakeChanged())
        return;
    open->stream->SetSlots(1, merger->Levels(), 512);
    ++batches;
}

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
    os.waiting = open->Down() || !open->everUp;
    const MergerStats& ms = merger->Stats();
    std::copy(std::begin(ms.taken), std::end(ms.taken), std::begin(os.taken));
    os.sourcesSeen = ms.sourcesSeen;
    os.sourcesLost = ms.sourcesLost;
    os.liveSources = merger->LiveSources();
    os.batches = batches;
    os.stream = open->stream->Stats();
    os.interfaceLosses = os.stream.lostCount;
    for (const MergeSource& src : merger->Sources()) {
        os.sequenceFaults += src.sequenceFaults;
        if (!src.live)
            continue;
        BridgeSourceStats ss;
        ss.protocol = src.protocol;
        ss.id = src.protocol == Protocol::Sacn ? CidText(src.cid) : Ipv4Text(src.address);
        ss.name = SourceName(src);
        ss.priority = src.priority;
        ss.packets = src.packets;
        ss.sequenceFaults = src.sequenceFaults;
        os.sources.push_back(std::move(ss));
    }
    return os;
}

}  // namespace bridge
}  // namespace net
}  // namespace enttec
