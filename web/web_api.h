// WebApi: what the bridge's web page reads and does, as plain values, so the
// server knows nothing of the bridge (web_bridge.h fills it from DmxBridge;
// the tests give one of their own).
//
// Threads: every function is called on the server's thread. The sink given to
// `subscribe` may be called from any thread and returns at once.
#ifndef DMXUSB_WEB_API_H
#define DMXUSB_WEB_API_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace enttec {
namespace web {

using Levels = std::array<uint8_t, 512>;

// A write's outcome: 2xx with a JSON body ("" for {"ok": true}), or an error
// (status, reason word, text).
struct WebReply {
    int status = 200;
    std::string body;
    std::string reason;
    std::string error;

    static WebReply Ok(std::string json = "") { return WebReply{200, std::move(json), "", ""}; }
    static WebReply Fail(int status, std::string reason, std::string error)
    {
        return WebReply{status, "", std::move(reason), std::move(error)};
    }
};

// What happened: an output's levels changed, the state changed (sources,
// states, the console, an RDM discovery), or an event as --json prints it.
struct WebNotice {
    enum class Kind { Levels, State, Bridge } kind = Kind::State;
    int output = -1;  // Levels
    std::string json;  // Bridge: one JSON object
};

struct RdmTarget {
    uint16_t manufacturer = 0;
    uint32_t device = 0;
};

struct WebApi {
    // GET /api/state: one JSON object.
    std::function<std::string()> state;
    // An output's levels; false: no such output.
    std::function<bool(int output, Levels* out)> levels;
    // The levels come with no notice: the server looks at outputs 0, 1, ...
    // (up to the first that `levels` has not) at the level events' rate
    // while an event stream is open.
    bool pollLevels = false;
    // The page's source of an output: take (at a priority 0..200) or release.
    std::function<WebReply(int output, bool take, int priority)> console;
    // Slots (1..512) and levels (0..255) of the page's source.
    std::function<WebReply(int output, const std::vector<std::pair<int, int>>& slots)> setLevels;
    // GET /api/outputs/I/rdm: the body.
    std::function<WebReply(int output)> rdm;
    std::function<WebReply(int output)> rdmDiscover;  // started: 202
    std::function<WebReply(int output, RdmTarget uid, bool on)> identify;
    std::function<WebReply(int output, RdmTarget uid, int address)> address;
    std::function<WebReply()> reload;
    // The sink for notices (an empty function: none from now on; the old
    // sink is no longer running when it returns).
    std::function<void(std::function<void(const WebNotice&)>)> subscribe;
};

}  // namespace web
}  // namespace enttec

#endif
