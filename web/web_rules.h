// The web server's rules as plain functions: the listen address, the token
// file, the Host and Origin checks, the routes and the JSON bodies. Nothing
// here touches a socket, so each rule is tested (and fuzzed) alone.
#ifndef DMXUSB_WEB_RULES_H
#define DMXUSB_WEB_RULES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "web_api.h"

namespace enttec {
namespace web {

constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxHeaders = 8 * 1024;
constexpr int kBodyMaxDepth = 16;  // as the bridge's configuration reader
constexpr size_t kMinToken = 16;
constexpr int kDefaultPriority = 100;

// "PORT" (127.0.0.1), "A.B.C.D:PORT", "[IPV6]:PORT", "localhost:PORT"; port
// 0..65535 (0: the system picks one).
struct ListenAddress {
    bool v6 = false;
    uint8_t addr[16] = {};  // IPv4 in the first four bytes
    int port = 0;
    std::string host;  // as the Host header names it: "127.0.0.1", "[::1]"
    bool Loopback() const;
    std::string Text() const;  // "127.0.0.1:8512"
};
bool ParseListen(const std::string& text, ListenAddress* out, std::string* error);

// The token: the first line of a regular file that neither group nor others
// may read or write, of at least kMinToken printable characters (no space).
// "" in *error when read; the error never quotes the file's content.
bool ReadTokenFile(const std::string& path, std::string* token, std::string* error);
// A token read from the text of such a file (the checks of the content).
bool TokenFromText(const std::string& text, std::string* token, std::string* error);
// Equal, in a time that depends on the lengths only.
bool SameToken(const std::string& a, const std::string& b);
// The token of "Bearer TOKEN" ("" when the header is not of that form).
std::string BearerToken(const char* header);

// A loopback server's Host: the listen address, localhost, 127.0.0.1 or
// [::1], each with the listen port (port 80 may go without).
bool HostAllowed(const char* host, const ListenAddress& listen);
// A POST's Origin: absent, or "http://" followed by the request's Host.
bool OriginAllowed(const char* origin, const char* host);

// The routes. Output and UID are taken from the path.
enum class Route {
    None,
    Page,
    Script,
    Style,
    State,
    Events,
    Levels,
    Console,
    Rdm,
    RdmDiscover,
    Identify,
    Address,
    Reload
};
struct RouteMatch {
    Route route = Route::None;
    int output = -1;
    RdmTarget uid;
};
RouteMatch MatchRoute(const std::string& path);
// The method the route takes ("GET" or "POST"); GET routes take HEAD too.
bool RouteTakes(Route route, const std::string& method);
bool RouteWrites(Route route);
bool RouteIsStatic(Route route);

// "MMMM:DDDDDDDD" in hex.
bool ParseUid(const std::string& text, RdmTarget* out);

// The JSON bodies; false with a message for a 400.
struct BodyError {
    std::string text;
};
bool ReadConsoleBody(const std::string& body, bool* take, int* priority, BodyError* e);
bool ReadLevelsBody(const std::string& body, std::vector<std::pair<int, int>>* slots, BodyError* e);
bool ReadIdentifyBody(const std::string& body, bool* on, BodyError* e);
bool ReadAddressBody(const std::string& body, int* address, BodyError* e);
// An empty body or an empty object (discover, reload).
bool ReadEmptyBody(const std::string& body, BodyError* e);

// ?outputs=0,2: the outputs (false: not such a list).
bool ParseOutputList(const std::string& text, std::vector<int>* outputs);

// {"error": TEXT, "reason": WORD}.
std::string ErrorJson(const std::string& reason, const std::string& error);

}  // namespace web
}  // namespace enttec

#endif
