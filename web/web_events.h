// EventHub: the event streams' clients and what each is yet to be sent.
//
// Notices come from any thread (Notify); everything else runs on the
// server's thread. Each client has a bounded queue: the bridge's events in
// order (a client more than kMaxQueuedBytes of them behind is dropped, and
// every client when the intake holds more than kMaxIntakeBytes), and only the
// latest state and the latest levels of each output, so a slow client skips
// to the latest look. A client that has had something waiting for
// kBehindLimitNs is dropped. An output's levels go out at most every
// kLevelsIntervalNs, the latest always last; the state on each change and at
// least every kStateIntervalNs.
#ifndef DMXUSB_WEB_EVENTS_H
#define DMXUSB_WEB_EVENTS_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "web_api.h"

namespace enttec {
namespace web {

constexpr int64_t kLevelsIntervalNs = 50000000;
constexpr int64_t kStateIntervalNs = 5000000000;
constexpr int64_t kBehindLimitNs = 10000000000;
constexpr size_t kMaxQueuedBytes = 8 << 20;
constexpr size_t kMaxIntakeBytes = 16 << 20;

struct SseClient {
    uint64_t id = 0;
    bool allOutputs = true;
    std::set<int> outputs;
    std::deque<std::string> events;
    size_t eventBytes = 0;
    std::string state;
    std::map<int, std::string> levels;
    std::string out;  // being written
    size_t outAt = 0;
    int64_t behindSinceNs = 0;  // 0: nothing waiting
    bool dropped = false;
    bool Pending() const
    {
        return outAt < out.size() || !events.empty() || !state.empty() || !levels.empty();
    }
};

// {"output": I, "levels": [512 numbers]}.
std::string LevelsBody(int output, const Levels& levels);

class EventHub {
public:
    explicit EventHub(const WebApi* api) : api_(api) {}

    // From any thread.
    void Notify(const WebNotice& n);

    // A new client (outputs empty: all), given the state and its outputs'
    // levels at once.
    SseClient* Add(const std::vector<int>& outputs, int64_t nowNs);
    void Remove(uint64_t id);
    SseClient* Find(uint64_t id);
    size_t Clients() const { return clients_.size(); }

    // Turns notices into frames for the clients, drops those behind; the
    // time of the next work (levels held back by the rate).
    int64_t Tick(int64_t nowNs);
    // Up to `max` bytes of the client's stream; 0 when it has nothing now.
    size_t Fill(SseClient* c, char* buf, size_t max, int64_t nowNs);

private:
    std::string Frame(const char* event, const std::string& data);
    void GiveLevels(int output, const std::string& frame);
    void GiveState(const std::string& frame);
    bool LevelsFrame(int output, std::string* frame);
    std::string StateFrame();

    const WebApi* api_;
    std::mutex mu_;  // the intake
    std::set<int> dirty_;
    bool stateDirty_ = false;
    std::vector<std::string> bridgeEvents_;
    size_t intakeBytes_ = 0;
    bool intakeOverflow_ = false;  // events lost before any client had them

    std::map<uint64_t, std::unique_ptr<SseClient>> clients_;
    uint64_t nextClient_ = 1;
    uint64_t nextId_ = 1;
    std::set<int> held_;  // dirty, waiting for their interval
    std::map<int, int64_t> lastLevelsNs_;
    std::map<int, Levels> lastLevels_;
    int64_t lastStateNs_ = 0;
    int64_t lastPollNs_ = 0;
};

}  // namespace web
}  // namespace enttec

#endif
