/*
 * Replaces the configuration of a bridge while keeping the streams that need no change. Gather
 * plans what is kept and builds the rest in a Gathered beside the running RunState; ReopenTaken
 * then moves over and restarts stream objects whose device is used again with other settings;
 * Commit swaps everything in. They must run in that order, because the plan holds indices into the
 * old outputs and inputs, which Commit replaces. After a failure before Commit, Gathered::Release
 * gives up what was built.
 */
#include "bridge_apply.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/epoll.h>

#include "bridge_reuse.h"

namespace enttec {
namespace net {
namespace bridge {

void RunState::Close()
{
    sockets.Close();
    CloseFd(epollFd);
    // Epoll sets replaced by earlier commits are kept open until here, so their descriptor numbers
    // can't be given to another open in the meantime.
    for (int& fd : retiredEpolls)
        CloseFd(fd);
    retiredEpolls.clear();
    // Every stream is ended before the clear below destroys its owner. An output whose stream
    // object was moved away has a null open.
    for (auto& o : outputs)
        if (o->open)
            o->open->End();
    for (auto& in : inputs)
        EndInput(*in);
    outputs.clear();
    inputs.clear();
}

// Works on a half-filled Gathered: entries are null for kept outputs and inputs, and for those
// after the one that failed, so each is tested first.
void Gathered::Release()
{
    for (auto& o : outputs)
        if (o && o->open)
            o->open->End();
    for (auto& in : inputs)
        if (in) {
            if (in->open)
                in->open->End();
            CloseFd(in->fd);
        }
    outputs.clear();
    inputs.clear();
    sockets.Close();
    CloseFd(epollFd);
}

namespace {

// Pass -1 for the side not asked about. The >= 0 tests matter because an entry that keeps nothing
// holds a negative index too and would otherwise match that -1.
bool Kept(const Gathered& g, int output, int input)
{
    for (const StreamSource& s : g.outputFrom)
        if (output >= 0 && s.keptOutput == output)
            return true;
    for (const StreamSource& s : g.inputFrom)
        if (input >= 0 && s.keptInput == input)
            return true;
    return false;
}

// Which old outputs and inputs run on, and whose stream objects are
// taken again, for the configuration c on address bind.
void Plan(const RunState& run, const BridgeConfig& c, uint32_t bind, Gathered* g)
{
    // Both lists run parallel to the new configuration: outputFrom[i] tells where c.outputs[i]
    // gets its stream.
    g->outputFrom.assign(c.outputs.size(), StreamSource());
    g->inputFrom.assign(c.inputs.size(), StreamSource());
    for (size_t i = 0; i < c.outputs.size(); ++i)
        for (size_t k = 0; k < run.outputs.size(); ++k)
            if (SameStream(run.outputs[k]->config, c.outputs[i]))
                g->outputFrom[i].keptOutput = int(k);
    for (size_t i = 0; i < c.inputs.size(); ++i)
        for (size_t k = 0; k < run.inputs.size(); ++k)
            if (run.inputs[k]->bind == bind && run.config.name == c.name &&
                SameInput(run.inputs[k]->config, c.inputs[i]))
                g->inputFrom[i].keptInput = int(k);
    // Finds an old stream object on the same device, among outputs and inputs alike, so a device
    // that changes from output to input is still found. It must run after both loops above, since
    // Kept needs their final result to leave running streams alone.
    auto claim = [&](const std::string& device, StreamSource* from) {
        for (size_t k = 0; k < run.outputs.size(); ++k)
            if (run.outputs[k]->config.device == device && !Kept(*g, int(k), -1))
                from->streamOfOutput = int(k);
        for (size_t k = 0; k < run.inputs.size(); ++k)
            if (run.inputs[k]->config.device == device && !Kept(*g, -1, int(k)))
                from->streamOfInput = int(k);
    };
    for (size_t i = 0; i < c.outputs.size(); ++i)
        if (g->outputFrom[i].keptOutput < 0)
            claim(c.outputs[i].device, &g->outputFrom[i]);
    for (size_t i = 0; i < c.inputs.size(); ++i)
        if (g->inputFrom[i].keptInput < 0)
            claim(c.inputs[i].device, &g->inputFrom[i]);
}

}  // namespace

namespace {

// The epoll set of the gathered sockets and the bridge's waker.
BridgeError MakeEpollSet(const Context& ctx, Gathered* g)
{
    // The descriptor is stored in g at once, so if adding a socket fails, Release still closes it.
    g->epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (g->epollFd < 0)
        return ErrnoError("epoll_create1", errno);
    std::vector<int> fds = g->sockets.Readable();
    // With the waker in the new set, a wake also ends a wait on that set, not only traffic on the
    // sockets.
    fds.push_back(ctx.wakeFd);
    for (int fd : fds)
        if (!AddToEpoll(g->epollFd, fd))
            return ErrnoError("epoll_ctl", errno);
    return {};
}

// Builds the place named in an error, such as "outputs[2]" for the third output.
std::string At(const char* list, size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

BridgeError GatherInputs(const BridgeConfig& c, uint32_t bind, const Context& ctx, Gathered* g)
{
    // Slots of kept inputs stay null; CommitInputs fills them from the running state.
    g->inputs.resize(c.inputs.size());
    for (size_t i = 0; i < c.inputs.size(); ++i) {
        if (g->inputFrom[i].keptInput >= 0)
            continue;
        // A stream taken again comes at the commit.
        const bool reused = g->inputFrom[i].Reused();
        BridgeError error;
        g->inputs[i] = MakeInput(c.inputs[i], bind, ctx.cid, c.name,
                                 reused ? nullptr : std::make_unique<BridgeStream>(), &error);
        if (!g->inputs[i]) {
            error.path = At("inputs", i);
            return error;
        }
        // The old stream may still be running on this device, so the new input has no stream yet
        // and is begun in ReopenTaken.
        if (reused)
            continue;
        int err = 0;
        const StreamResult r = BeginInput(*g->inputs[i], ctx.wake, &err);
        // Inputs begun earlier in the loop stay in g and keep running until Release ends them.
        if (r != StreamResult::Ok)
            return StreamStartError(At("inputs", i), r, err);
    }
    return {};
}

BridgeError GatherOutputs(const BridgeConfig& c, const Context& ctx, Gathered* g)
{
    g->outputs.resize(c.outputs.size());
    for (size_t i = 0; i < c.outputs.size(); ++i) {
        if (g->outputFrom[i].keptOutput >= 0)
            continue;
        const bool reused = g->outputFrom[i].Reused();
        g->outputs[i] =
            MakeOutput(c.outputs[i], ctx.events, reused ? nullptr : std::make_unique<BridgeStream>());
        g->outputs[i]->index = int(i);
        if (reused)
            continue;
        int err = 0;
        const StreamResult r = g->outputs[i]->Begin(ctx.wake, &err);
        if (r != StreamResult::Ok)
            return StreamStartError(At("outputs", i), r, err);
    }
    return {};
}

}  // namespace

// Level-triggered, as EPOLLET isn't set: a descriptor with unread data is reported again on the
// next wait. The descriptor itself is the event's data.
bool AddToEpoll(int epollFd, int fd)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Each step runs only if the one before succeeded, and Plan comes first because the others read
// its lists. On an error g is left partly filled for Release.
BridgeError Gather(const RunState& run, const BridgeConfig& c, uint32_t bind, const Context& ctx,
                   Gathered* g)
{
    Plan(run, c, bind, g);
    BridgeError error = OpenSockets(c, bind, run.sockets, &g->sockets);
    if (error.Ok())
        error = MakeEpollSet(ctx, g);
    if (error.Ok())
        error = GatherInputs(c, bind, ctx, g);
    if (error.Ok())
        error = GatherOutputs(c, ctx, g);
    return error;
}

namespace {

// An old stream object taken by the new configuration.
struct Taken {
    bool output;
    int index;  // of the old output or input
    // Points at the open member of the new output or input. That object sits on the heap, so the
    // pointer holds while g owns it.
    std::unique_ptr<BridgeStream>* now;
};

// Returns a reference so the caller can move the stream out. At least one of the two indices must
// be set; the output is tried first.
std::unique_ptr<BridgeStream>& StreamOf(RunState& run, const StreamSource& s)
{
    return s.streamOfOutput >= 0 ? run.outputs[size_t(s.streamOfOutput)]->open
                                 : run.inputs[size_t(s.streamOfInput)]->open;
}

// Takes the old stream for the new output or input and begins it with its
// new settings.
template <class Item, class BeginFn>
BridgeError TakeAndBegin(RunState& run, const StreamSource& s, Item& item, const std::string& at,
                         std::vector<Taken>* taken, BeginFn begin)
{
    // Ended under its old settings before it changes owner, so that begin starts from a stopped
    // stream.
    StreamOf(run, s)->End();
    item.open = std::move(StreamOf(run, s));
    // Recorded before begin, so a stream that fails to start is given back like the others. The
    // index that isn't set is negative and max picks the other: -1 and 2 give an input with index
    // 2.
    taken->push_back({s.streamOfOutput >= 0, std::max(s.streamOfOutput, s.streamOfInput), &item.open});
    int err = 0;
    const StreamResult r = begin(item, &err);
    return r == StreamResult::Ok ? BridgeError() : StreamStartError(at, r, err);
}

// Each taken stream given back and begun as it ran; those that cannot
// start again are named in error->stopped.
void GiveBack(RunState& run, const std::vector<Taken>& taken, const Context& ctx, BridgeError* error)
{
    for (const Taken& t : taken) {
        (*t.now)->End();
        int err = 0;
        StreamResult r;
        std::string device;
        if (t.output) {
            Output& o = *run.outputs[size_t(t.index)];
            o.open = std::move(*t.now);
            r = o.Begin(ctx.wake, &err);
            device = o.config.device;
        } else {
            Input& in = *run.inputs[size_t(t.index)];
            in.open = std::move(*t.now);
            r = BeginInput(in, ctx.wake, &err);
            device = in.config.device;
        }
        // A failure doesn't end the loop: the remaining streams are still given back and begun.
        if (r != StreamResult::Ok)
            error->stopped.push_back(device);
    }
}

}  // namespace

// The old stream objects the new configuration reopens: each is stopped
// and begun with its new settings. When one cannot start, every one is
// given back and begun as it was.
BridgeError ReopenTaken(RunState& run, Gathered& g, const Context& ctx)
{
    std::vector<Taken> taken;
    BridgeError failed;
    auto beginOutput = [&](Output& o, int* err) { return o.Begin(ctx.wake, err); };
    auto beginInput = [&](Input& in, int* err) { return BeginInput(in, ctx.wake, err); };
    // Both loops stop at the first failure, so taken lists just the streams that were moved, and
    // the old ones not reached run on untouched.
    for (size_t i = 0; i < g.outputs.size() && failed.Ok(); ++i)
        if (g.outputFrom[i].Reused())
            failed =
                TakeAndBegin(run, g.outputFrom[i], *g.outputs[i], At("outputs", i), &taken, beginOutput);
    for (size_t i = 0; i < g.inputs.size() && failed.Ok(); ++i)
        if (g.inputFrom[i].Reused())
            failed =
                TakeAndBegin(run, g.inputFrom[i], *g.inputs[i], At("inputs", i), &taken, beginInput);
    // The first error is kept as the result; GiveBack only adds the devices that didn't come back.
    if (!failed.Ok())
        GiveBack(run, taken, ctx, &failed);
    return failed;
}

namespace {

int IndexOfDevice(const BridgeConfig& c, const std::string& device)
{
    for (size_t i = 0; i < c.outputs.size(); ++i)
        if (c.outputs[i].device == device)
            return int(i);
    return -1;
}

// A kept output takes its new settings: a PRO's rate on the running
// stream, the merge settings on the running merger, or a new merger for
// another universe (its sources lost, as the universe they were on).
void Renew(Output& o, const BridgeOutput& next, int index, BridgeEvent* changes, int64_t now)
{
    // A copy, because o.config is overwritten below while the old stream settings are still
    // needed.
    const BridgeOutput before = o.config;
    const bool sameSources = SameSources(before, next);
    // The sources are dropped while o.config still describes the universe they were on.
    if (!sameSources)
        o.LoseSources("reload");
    o.config = next;
    // The stream runs on with the options it was opened with, so the configuration keeps them;
    // only the rate is changed on the live stream and recorded.
    o.config.stream = before.stream;
    if (before.stream.rate != next.stream.rate) {
        o.open->stream->SetRate(next.stream.rate);
        o.config.stream.rate = next.stream.rate;
    }
    o.index = index;
    if (!sameSources) {
        o.SetMerger();
        changes->restarted.push_back(next.device);
        return;
    }
    if (!SameMergeOptions(before, next))
        o.merger->SetOptions(next.merge, now);
    changes->kept.push_back(next.device);
}

void CommitOutputs(RunState& run, const BridgeConfig& c, Gathered& g, BridgeEvent* changes, int64_t now)
{
    auto inOld = [&](const std::string& device) {
        // Kept outputs already moved to next leave null pointers behind, hence the test of o. A
        // new output on a device found here counts as restarted, otherwise as added.
        for (const auto& o : run.outputs)
            if (o && o->config.device == device)
                return true;
        return false;
    };
    std::vector<std::unique_ptr<Output>> next(c.outputs.size());
    for (size_t i = 0; i < c.outputs.size(); ++i) {
        const int k = g.outputFrom[i].keptOutput;
        if (k < 0) {
            (inOld(c.outputs[i].device) ? changes->restarted : changes->added)
                .push_back(c.outputs[i].device);
            next[i] = std::move(g.outputs[i]);
            continue;
        }
        // Must come before the move, which empties the old slot that Renew works on.
        Renew(*run.outputs[size_t(k)], c.outputs[i], int(i), changes, now);
        next[i] = std::move(run.outputs[size_t(k)]);
    }
    // What is left was not kept: the device is gone from the outputs or has a new Output object.
    for (auto& o : run.outputs) {
        if (!o)
            continue;
        // The position in the new list, or -1 when no output uses the device any more. A device
        // that is now an input therefore counts as a removed output.
        o->index = IndexOfDevice(c, o->config.device);
        if (o->index < 0)
            changes->removed.push_back(o->config.device);
        o->LoseSources("reload");
        // Null when ReopenTaken has moved the stream to its new owner, which must not be stopped
        // here.
        if (o->open)
            o->open->End();
    }
    run.outputs = std::move(next);
}

void CommitInputs(RunState& run, const BridgeConfig& c, Gathered& g)
{
    std::vector<std::unique_ptr<Input>> next(c.inputs.size());
    for (size_t i = 0; i < c.inputs.size(); ++i) {
        const int k = g.inputFrom[i].keptInput;
        next[i] = k >= 0 ? std::move(run.inputs[size_t(k)]) : std::move(g.inputs[i]);
    }
    // Kept inputs were moved out and are null, so only replaced or dropped ones are ended, before
    // the assignment destroys them.
    for (auto& in : run.inputs)
        if (in)
            EndInput(*in);
    run.inputs = std::move(next);
}

}  // namespace

// Puts the gathered configuration in place of the running one (under mu).
void Commit(RunState& run, const BridgeConfig& c, uint32_t bind, Gathered& g, const Context& ctx,
            bool reload, int64_t now)
{
    BridgeEvent changes;
    changes.kind = BridgeEvent::Kind::Reload;
    // The plan's indices refer to the old lists, so each list is used up by its own commit before
    // anything else is replaced.
    CommitOutputs(run, c, g, &changes, now);
    CommitInputs(run, c, g);
    run.sockets.Close();
    run.sockets = g.sockets;
    // Together with epollFd = -1 below, this leaves g without the descriptors the run now owns, so
    // a later Release on g can't close them.
    g.sockets = Sockets();
    // The old set is put aside instead of closed; RunState::Close closes it.
    if (run.epollFd >= 0)
        run.retiredEpolls.push_back(run.epollFd);
    run.epollFd = g.epollFd;
    g.epollFd = -1;
    ++run.generation;
    run.bind = bind;
    run.allow = AllowList(c.allow);
    run.config = c;
    // Without reload, as on a first start, the list of changes is built but dropped.
    if (reload)
        ctx.events->push_back(std::move(changes));
}

}  // namespace bridge
}  // namespace net
}  // namespace enttec
