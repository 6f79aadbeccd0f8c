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
    for (int& fd : retiredEpolls)
        CloseFd(fd);
    retiredEpolls.clear();
    for (auto& o : outputs)
        if (o->open)
            o->open->End();
    for (auto& in : inputs)
        EndInput(*in);
    outputs.clear();
    inputs.clear();
}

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

bool Gather(const RunState& run, const BridgeConfig& c, uint32_t bind, const Context& ctx,
            Gathered* g, std::string* error)
{
    Plan(run, c, bind, g);
    if (!OpenSockets(c, bind, run.sockets, &g->sockets, error))
        return false;
    g->epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (g->epollFd < 0) {
        *error = ErrnoText("epoll_create1", errno);
        return false;
    }
    std::vector<int> fds = g->sockets.groups;
    for (int fd : {g->sockets.sacn, g->sockets.art, ctx.wakeFd})
        if (fd >= 0)
            fds.push_back(fd);
    for (int fd : fds) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(g->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            *error = ErrnoText("epoll_ctl", errno);
            return false;
        }
    }
    g->inputs.resize(c.inputs.size());
    for (size_t i = 0; i < c.inputs.size(); ++i) {
        if (g->inputFrom[i].keptInput >= 0)
            continue;
        // A stream taken again comes at the commit.
        const bool reused = g->inputFrom[i].Reused();
        g->inputs[i] = MakeInput(c.inputs[i], bind, ctx.cid, c.name,
                                 reused ? nullptr : std::make_unique<BridgeStream>(), error);
        if (!g->inputs[i]) {
            *error = "inputs[" + std::to_string(i) + "]: " + *error;
            return false;
        }
        if (reused)
            continue;
        int err = 0;
        const StreamResult r = BeginInput(*g->inputs[i], ctx.wake, &err);
        if (r != StreamResult::Ok) {
            *error = StreamStartError("inputs[" + std::to_string(i) + "]", r, err);
            return false;
        }
    }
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
        if (r != StreamResult::Ok) {
            *error = StreamStartError("outputs[" + std::to_string(i) + "]", r, err);
            return false;
        }
    }
    return true;
}

// The old stream objects the new configuration reopens: each is stopped
// and begun with its new settings. When one cannot start, every one is
// given back and begun as it was, and false.
bool ReopenTaken(RunState& run, Gathered& g, const Context& ctx, std::string* error)
{
    struct Taken {
        bool output;
        int index;   // of the old output or input
        std::unique_ptr<BridgeStream>* now;
    };
    std::vector<Taken> taken;
    auto from = [&](const StreamSource& s) -> std::unique_ptr<BridgeStream>& {
        return s.streamOfOutput >= 0 ? run.outputs[size_t(s.streamOfOutput)]->open
                                     : run.inputs[size_t(s.streamOfInput)]->open;
    };
    std::string failed;
    for (size_t i = 0; i < g.outputs.size() && failed.empty(); ++i) {
        const StreamSource& s = g.outputFrom[i];
        if (!s.Reused())
            continue;
        from(s)->End();
        g.outputs[i]->open = std::move(from(s));
        taken.push_back({s.streamOfOutput >= 0, std::max(s.streamOfOutput, s.streamOfInput),
                         &g.outputs[i]->open});
        int err = 0;
        const StreamResult r = g.outputs[i]->Begin(ctx.wake, &err);
        if (r != StreamResult::Ok)
            failed = StreamStartError("outputs[" + std::to_string(i) + "]", r, err);
    }
    for (size_t i = 0; i < g.inputs.size() && failed.empty(); ++i) {
        const StreamSource& s = g.inputFrom[i];
        if (!s.Reused())
            continue;
        from(s)->End();
        g.inputs[i]->open = std::move(from(s));
        taken.push_back({s.streamOfOutput >= 0, std::max(s.streamOfOutput, s.streamOfInput),
                         &g.inputs[i]->open});
        int err = 0;
        const StreamResult r = BeginInput(*g.inputs[i], ctx.wake, &err);
        if (r != StreamResult::Ok)
            failed = StreamStartError("inputs[" + std::to_string(i) + "]", r, err);
    }
    if (failed.empty())
        return true;
    for (const Taken& t : taken) {
        (*t.now)->End();
        int err = 0;
        if (t.output) {
            Output& o = *run.outputs[size_t(t.index)];
            o.open = std::move(*t.now);
            o.Begin(ctx.wake, &err);
        } else {
            Input& in = *run.inputs[size_t(t.index)];
            in.open = std::move(*t.now);
            BeginInput(in, ctx.wake, &err);
        }
    }
    *error = failed;
    return false;
}

// Puts the gathered configuration in place of the running one (under mu).
void Commit(RunState& run, const BridgeConfig& c, uint32_t bind, Gathered& g, const Context& ctx,
            bool reload, int64_t now)
{
    BridgeEvent changes;
    changes.kind = BridgeEvent::Kind::Reload;
    auto inNew = [&](const std::string& device) {
        for (size_t i = 0; i < c.outputs.size(); ++i)
            if (c.outputs[i].device == device)
                return int(i);
        return -1;
    };
    auto inOld = [&](const std::string& device) {
        for (const auto& o : run.outputs)
            if (o && o->config.device == device)
                return true;
        return false;
    };
    std::vector<std::unique_ptr<Output>> next(c.outputs.size());
    for (size_t i = 0; i < c.outputs.size(); ++i) {
        const int k = g.outputFrom[i].keptOutput;
        if (k < 0) {
            (inOld(c.outputs[i].device) ? changes.restarted : changes.added).push_back(c.outputs[i].device);
            next[i] = std::move(g.outputs[i]);
            continue;
        }
        std::unique_ptr<Output>& o = run.outputs[size_t(k)];
        const BridgeOutput before = o->config;
        o->config = c.outputs[i];
        o->config.stream = before.stream;
        if (before.stream.rate != c.outputs[i].stream.rate) {
            o->open->stream->SetRate(c.outputs[i].stream.rate);
            o->config.stream.rate = c.outputs[i].stream.rate;
        }
        o->index = int(i);
        if (!SameSources(before, c.outputs[i])) {
            // Another universe: the sources are not this output's any more.
            o->LoseSources();
            o->SetMerger();
            changes.restarted.push_back(c.outputs[i].device);
        } else {
            if (!SameMergeOptions(before, c.outputs[i]))
                o->merger->SetOptions(c.outputs[i].merge, now);
            changes.kept.push_back(c.outputs[i].device);
        }
        next[i] = std::move(o);
    }
    for (auto& o : run.outputs) {
        if (!o)
            continue;
        o->index = inNew(o->config.device);
        if (o->index < 0)
            changes.removed.push_back(o->config.device);
        o->LoseSources();
        if (o->open)
            o->open->End();
    }
    run.outputs = std::move(next);

    std::vector<std::unique_ptr<Input>> nextInputs(c.inputs.size());
    for (size_t i = 0; i < c.inputs.size(); ++i) {
        const int k = g.inputFrom[i].keptInput;
        nextInputs[i] = k >= 0 ? std::move(run.inputs[size_t(k)]) : std::move(g.inputs[i]);
    }
    for (auto& in : run.inputs)
        if (in)
            EndInput(*in);
    run.inputs = std::move(nextInputs);

    run.sockets.Close();
    run.sockets = g.sockets;
    run.joinFailures += g.sockets.joinFailures;
    g.sockets = Sockets();
    if (run.epollFd >= 0)
        run.retiredEpolls.push_back(run.epollFd);
    run.epollFd = g.epollFd;
    g.epollFd = -1;
    ++run.generation;
    run.bind = bind;
    run.allow = AllowList(c.allow);
    run.config = c;
    if (reload)
        ctx.events->push_back(std::move(changes));
}

}  // namespace bridge
}  // namespace net
}  // namespace enttec
