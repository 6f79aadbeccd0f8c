/*
 * Turns notices and polled levels into server-sent event frames and hands each client its own
 * bytes. Notify only records, under mu_, what has happened; Tick takes that record over, builds
 * the frames and leaves them with each client; Fill then copies a client's waiting bytes into the
 * caller's buffer. The other members have no lock, so only Notify may run off the server's thread.
 * Being dropped is just a flag here: the client stays in clients_ until Remove is called with its
 * id.
 */
#include "web_events.h"

#include <algorithm>
#include <cstring>

namespace enttec {
namespace web {

namespace {

const int kMaxPolledOutputs = 64;

std::string LevelsJson(int output, const Levels& levels)
{
    std::string s = "{\"output\":" + std::to_string(output) + ",\"levels\":[";
    s.reserve(s.size() + 512 * 4 + 2);
    for (size_t i = 0; i < levels.size(); ++i) {
        if (i > 0)
            s += ',';
        s += std::to_string(levels[i]);
    }
    s += "]}";
    return s;
}

}  // namespace

std::string LevelsBody(int output, const Levels& levels) { return LevelsJson(output, levels); }

void EventHub::Notify(const WebNotice& n)
{
    std::lock_guard<std::mutex> lock(mu_);
    switch (n.kind) {
    case WebNotice::Kind::Levels: dirty_.insert(n.output); break;
    case WebNotice::Kind::State: stateDirty_ = true; break;
    case WebNotice::Kind::Bridge:
        // A flood of events while the server's thread is stalled: past the
        // limit they are lost, and so every client is dropped (to come back
        // to the state as it is).
        if (intakeBytes_ + n.json.size() <= kMaxIntakeBytes) {
            intakeBytes_ += n.json.size();
            bridgeEvents_.push_back(n.json);
        } else {
            intakeOverflow_ = true;
        }
        stateDirty_ = true;
        break;
    }
}

std::string EventHub::Frame(const char* event, const std::string& data)
{
    // The blank line ends the frame, so data has to be a single line. The id counts frames built,
    // whoever receives them, so a client that skipped a state or levels frame sees gaps.
    return "event: " + std::string(event) + "\nid: " + std::to_string(nextId_++) + "\ndata: " + data +
           "\n\n";
}

bool EventHub::LevelsFrame(int output, std::string* frame)
{
    Levels now{};
    if (!api_->levels || !api_->levels(output, &now))
        return false;
    *frame = Frame("levels", LevelsJson(output, now));
    return true;
}

std::string EventHub::StateFrame() { return Frame("state", api_->state ? api_->state() : "{}"); }

SseClient* EventHub::Add(const std::vector<int>& outputs, int64_t nowNs)
{
    auto c = std::make_unique<SseClient>();
    c->id = nextClient_++;
    c->allOutputs = outputs.empty();
    c->outputs.insert(outputs.begin(), outputs.end());
    c->out = "retry: 2000\n\n";
    c->state = StateFrame();
    for (const auto& kv : lastLevels_)
        if (c->allOutputs || c->outputs.count(kv.first) != 0)
            c->levels[kv.first] = Frame("levels", LevelsJson(kv.first, kv.second));
    // Outputs asked for by number but not yet in the cache are read now. A client of all outputs
    // gets those from a later Tick instead.
    for (int o : outputs) {
        std::string f;
        if (c->levels.count(o) == 0 && LevelsFrame(o, &f))
            c->levels[o] = f;
    }
    c->behindSinceNs = nowNs;
    SseClient* raw = c.get();
    // The map owns the client, so raw stays valid until Remove, even as other clients come and go.
    clients_[raw->id] = std::move(c);
    return raw;
}

void EventHub::Remove(uint64_t id) { clients_.erase(id); }

SseClient* EventHub::Find(uint64_t id)
{
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second.get();
}

void EventHub::GiveLevels(int output, const std::string& frame)
{
    for (auto& kv : clients_) {
        SseClient& c = *kv.second;
        if (c.dropped || (!c.allOutputs && c.outputs.count(output) == 0))
            continue;
        c.levels[output] = frame;
    }
}

void EventHub::GiveState(const std::string& frame)
{
    for (auto& kv : clients_)
        if (!kv.second->dropped)
            kv.second->state = frame;
}

int64_t EventHub::Tick(int64_t nowNs)
{
    std::set<int> dirty;
    bool state;
    std::vector<std::string> events;
    bool lost;
    {
        // Only swaps and copies happen under the lock, so a thread in Notify never waits for
        // frames to be built or for calls into api_.
        std::lock_guard<std::mutex> lock(mu_);
        dirty.swap(dirty_);
        state = stateDirty_;
        stateDirty_ = false;
        events.swap(bridgeEvents_);
        intakeBytes_ = 0;
        lost = intakeOverflow_;
        intakeOverflow_ = false;
    }
    if (lost)
        for (auto& kv : clients_)
            kv.second->dropped = true;
    for (const std::string& e : events) {
        const std::string frame = Frame("bridge", e);
        for (auto& kv : clients_) {
            SseClient& c = *kv.second;
            // A frame that would take the queue past the limit is not queued, and from then on the
            // client gets no more events, so its events never have a hole in the middle.
            if (c.eventBytes + frame.size() > kMaxQueuedBytes)
                c.dropped = true;
            if (!c.dropped) {
                c.eventBytes += frame.size();
                c.events.push_back(frame);
            }
        }
    }
    if (state || nowNs - lastStateNs_ >= kStateIntervalNs) {
        lastStateNs_ = nowNs;
        if (!clients_.empty())
            GiveState(StateFrame());
    }
    held_.insert(dirty.begin(), dirty.end());
    int64_t next = lastStateNs_ + kStateIntervalNs;
    if (api_->pollLevels && api_->levels && !clients_.empty()) {
        if (nowNs - lastPollNs_ >= kLevelsIntervalNs) {
            lastPollNs_ = nowNs;
            Levels probe{};
            // The first output that api_->levels refuses ends the probe, so outputs are found only
            // if they are numbered from 0 without gaps. The values read here are thrown away; the
            // loop below reads them again.
            for (int o = 0; o < kMaxPolledOutputs && api_->levels(o, &probe); ++o)
                held_.insert(o);
        }
        next = std::min(next, lastPollNs_ + kLevelsIntervalNs);
    }
    for (auto it = held_.begin(); it != held_.end();) {
        const int o = *it;
        auto last = lastLevelsNs_.find(o);
        // An output sent at 100 ms and dirty again at 120 ms stays in held_ and brings the next
        // Tick to 150 ms at the latest. Its levels are read only when it is due, so what goes out
        // is the latest look.
        if (last != lastLevelsNs_.end() && nowNs - last->second < kLevelsIntervalNs) {
            next = std::min(next, last->second + kLevelsIntervalNs);
            ++it;
            continue;
        }
        Levels now{};
        if (api_->levels && api_->levels(o, &now)) {
            auto prev = lastLevels_.find(o);
            // Unchanged levels send nothing and leave the output's clock alone. The cache is kept
            // up even with no clients, as Add fills a new client from it.
            if (prev == lastLevels_.end() || prev->second != now) {
                lastLevels_[o] = now;
                lastLevelsNs_[o] = nowNs;
                if (!clients_.empty())
                    GiveLevels(o, Frame("levels", LevelsJson(o, now)));
            }
        }
        it = held_.erase(it);
    }
    // The clock starts when something is first found waiting; 0 means stopped. The deadline goes
    // into next so that a stalled client is dropped on time even if nothing else happens.
    for (auto& kv : clients_) {
        SseClient& c = *kv.second;
        if (!c.Pending())
            c.behindSinceNs = 0;
        else if (c.behindSinceNs == 0)
            c.behindSinceNs = nowNs;
        else if (nowNs - c.behindSinceNs >= kBehindLimitNs)
            c.dropped = true;
        if (c.behindSinceNs != 0 && !c.dropped)
            next = std::min(next, c.behindSinceNs + kBehindLimitNs);
    }
    return next;
}

size_t EventHub::Fill(SseClient* c, char* buf, size_t max, int64_t nowNs)
{
    size_t n = 0;
    while (n < max) {
        // A new frame is chosen only once the current one has gone out whole, so frames never mix
        // even when buf ends in the middle of one. Bridge events go first, then the state, then
        // levels from the lowest output number.
        if (c->outAt == c->out.size()) {
            c->out.clear();
            c->outAt = 0;
            if (!c->events.empty()) {
                c->out = std::move(c->events.front());
                c->events.pop_front();
                c->eventBytes -= c->out.size();
            } else if (!c->state.empty()) {
                c->out.swap(c->state);
            } else if (!c->levels.empty()) {
                c->out = std::move(c->levels.begin()->second);
                c->levels.erase(c->levels.begin());
            } else {
                break;
            }
        }
        const size_t take = std::min(max - n, c->out.size() - c->outAt);
        std::memcpy(buf + n, c->out.data() + c->outAt, take);
        c->outAt += take;
        n += take;
    }
    // Behind is having something waiting all along; caught up, the clock
    // starts again.
    if (!c->Pending())
        c->behindSinceNs = 0;
    else if (c->behindSinceNs == 0)
        c->behindSinceNs = nowNs;
    return n;
}

}  // namespace web
}  // namespace enttec
