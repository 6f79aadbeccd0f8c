/*
 * Turns text from outside into checked values or refuses it: the listen address, the token,
 * request paths and headers, and JSON bodies. The functions keep no state and report refusal by
 * their return value, with a reason where they take an error parameter. The body readers share one
 * path: ReadObject parses under size and depth limits, OnlyKeys refuses unknown keys, and then
 * each field is checked for type and range. Paths go through MatchRoute, which splits the
 * per-output ones and leaves them to OutputRoute.
 */
#include "web_rules.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace enttec {
namespace web {

using Json = nlohmann::json;

namespace {

const size_t kMaxTokenFile = 4096;

bool ParsePort(const std::string& text, int* port)
{
    // Five digits at most keep v at or below 99999, so it cannot overflow before the range check.
    // Leading zeros are taken: "00080" is 80.
    if (text.empty() || text.size() > 5)
        return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v > 65535)
        return false;
    *port = v;
    return true;
}

bool ParseDecimal(const std::string& text, int lo, int hi, int* out)
{
    // A leading zero is refused, so each number has one spelling: "0" and "7" pass, "07" does not.
    // In a levels body this keeps "1" and "01" from both naming slot 1. Six digits cannot overflow
    // v.
    if (text.empty() || text.size() > 6 || (text.size() > 1 && text[0] == '0'))
        return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// A JSON object of at most kBodyMaxDepth levels; false with the reason.
bool ReadObject(const std::string& body, Json* out, BodyError* e)
{
    if (body.size() > kMaxBody) {
        e->text = "the body is over 64 KiB";
        return false;
    }
    bool deep = false;
    // The outermost object starts at depth 0, so a start at depth kBodyMaxDepth is one level too
    // many. Returning false makes the parser discard the value, and deep remembers why, so the
    // error below can name the nesting.
    Json::parser_callback_t cb = [&deep](int depth, Json::parse_event_t ev, Json&) {
        if ((ev == Json::parse_event_t::object_start || ev == Json::parse_event_t::array_start) &&
            depth >= kBodyMaxDepth)
            deep = true;
        return !deep;
    };
    // The last argument turns exceptions off: malformed JSON comes back as a discarded value,
    // which is tested below.
    Json doc = Json::parse(body, cb, false);
    if (deep) {
        e->text = "the body is nested deeper than " + std::to_string(kBodyMaxDepth) + " levels";
        return false;
    }
    if (doc.is_discarded() || !doc.is_object()) {
        e->text = "the body is not a JSON object";
        return false;
    }
    *out = std::move(doc);
    return true;
}

bool OnlyKeys(const Json& doc, std::initializer_list<const char*> keys, BodyError* e)
{
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        bool known = false;
        for (const char* k : keys)
            known = known || it.key() == k;
        if (!known) {
            // The key comes from the client, so it is quoted and escaped to plain ASCII before it
            // goes into the error text.
            e->text =
                "unknown key " + Json(it.key()).dump(-1, ' ', true, Json::error_handler_t::replace);
            return false;
        }
    }
    return true;
}

bool IntIn(const Json& v, int lo, int hi, int* out)
{
    // A number written with a fraction is refused even if it is whole, such as 5.0.
    if (!v.is_number_integer())
        return false;
    // An unsigned value past the range of int64_t turns negative here. The callers pass a lo of 0
    // or 1, so it is still refused.
    const int64_t n = v.get<int64_t>();
    if (n < lo || n > hi)
        return false;
    *out = int(n);
    return true;
}

bool HexField(const std::string& text, size_t digits, uint32_t* out)
{
    // The length must match exactly, so short fields are not padded. Callers ask for 4 or 8
    // digits, and 8 just fill the 32 bits of v.
    if (text.size() != digits)
        return false;
    uint32_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = (v << 4) | uint32_t(d);
    }
    *out = v;
    return true;
}

std::vector<std::string> Split(const std::string& path)
{
    std::vector<std::string> parts;
    // Starts after the leading slash. Empty parts are kept, so "/api/outputs/3/levels/" gives api,
    // outputs, 3, levels and an empty fifth part, and so matches no route.
    size_t at = 1;
    while (at <= path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// Needs at least four parts, which MatchRoute checks first. The output is stored before the rest
// of the path is matched, so it can be set even when the result is None; MatchRoute then puts it
// back to -1. The range only bounds the number: whether such an output exists is for the API hook
// to say.
Route OutputRoute(const std::vector<std::string>& p, RouteMatch* m)
{
    // p: api outputs I ...
    if (!ParseDecimal(p[2], 0, 9999, &m->output))
        return Route::None;
    if (p.size() == 4 && p[3] == "levels")
        return Route::Levels;
    if (p.size() == 4 && p[3] == "console")
        return Route::Console;
    if (p.size() == 4 && p[3] == "rdm")
        return Route::Rdm;
    if (p.size() == 5 && p[3] == "rdm" && p[4] == "discover")
        return Route::RdmDiscover;
    if (p.size() == 6 && p[3] == "rdm" && ParseUid(p[4], &m->uid)) {
        if (p[5] == "identify")
            return Route::Identify;
        if (p[5] == "address")
            return Route::Address;
    }
    return Route::None;
}

}  // namespace

bool ListenAddress::Loopback() const
{
    if (!v6)
        return addr[0] == 127;
    static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(addr, kLoop6, 16) == 0;
}

std::string ListenAddress::Text() const { return host + ":" + std::to_string(port); }

bool ParseListen(const std::string& text, ListenAddress* out, std::string* error)
{
    ListenAddress a;
    std::string host = "127.0.0.1", port = text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) {
            *error = "an IPv6 address is written [ADDRESS]:PORT";
            return false;
        }
        // In "[::1]:80" close is 4, so the host is the three characters from 1 and the port starts
        // at 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        a.v6 = true;
    } else if (text.find(':') != std::string::npos) {
        const size_t colon = text.rfind(':');
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (!ParsePort(port, &a.port)) {
        *error = "the port is not a number from 0 to 65535";
        return false;
    }
    if (!a.v6 && host == "localhost")
        host = "127.0.0.1";
    // Apart from localhost, only literal addresses are taken; no name is looked up.
    if (inet_pton(a.v6 ? AF_INET6 : AF_INET, host.c_str(), a.addr) != 1) {
        *error = a.v6 ? "not an IPv6 address" : "not an IPv4 address (A.B.C.D, or [IPV6] for IPv6)";
        return false;
    }
    // The address is written back in its standard form, so "[0:0:0:0:0:0:0:1]" becomes "[::1]".
    // HostAllowed compares the Host header with this text, not with what the user typed.
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.addr, buf, sizeof buf);
    a.host = a.v6 ? "[" + std::string(buf) + "]" : std::string(buf);
    *out = a;
    return true;
}

bool TokenFromText(const std::string& text, std::string* token, std::string* error)
{
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // Read as unsigned char, so bytes from 0x80 up compare as large values and are refused, not
    // taken for negative ones. Spaces must go because BearerToken trims them from what a client
    // sends.
    for (unsigned char c : line)
        if (c <= ' ' || c >= 0x7F) {
            *error = "its first line holds a space or a character that is not printable ASCII";
            return false;
        }
    if (line.size() < kMinToken) {
        *error = "its first line has fewer than " + std::to_string(kMinToken) + " characters";
        return false;
    }
    *token = line;
    return true;
}

bool ReadTokenFile(const std::string& path, std::string* token, std::string* error)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both are turned away as not regular below.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct stat st = {};
    // fstat asks about the file already open, so the checks hold for the very file that is read,
    // even if the path is changed meanwhile.
    bool ok = fstat(fd, &st) == 0;
    if (!ok)
        *error = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *error = "not a regular file", ok = false;
    else if ((st.st_mode & 077) != 0)
        *error = "group or others may read or write it (chmod 600 it)", ok = false;
    std::string text;
    if (ok) {
        // One byte more than the limit, so that a file too long shows itself: 4096 bytes pass,
        // 4097 are refused and not cut short.
        char buf[kMaxTokenFile + 1];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxTokenFile)
            text.append(buf, size_t(n));
        if (n < 0)
            *error = std::strerror(errno), ok = false;
        else if (text.size() > kMaxTokenFile)
            *error = "over 4 KiB: a token file holds one line", ok = false;
    }
    close(fd);
    return ok && TokenFromText(text, token, error);
}

bool SameToken(const std::string& a, const std::string& b)
{
    const size_t n = std::max(a.size(), b.size());
    // The loop runs over the longer text and never stops early, so the time taken does not tell
    // where the first difference is. The lengths are compared apart, because a missing character
    // counts as 0 and would match a real zero byte.
    unsigned diff = unsigned(a.size() != b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? uint8_t(a[i]) : 0;
        const unsigned char y = i < b.size() ? uint8_t(b[i]) : 0;
        diff |= unsigned(x ^ y);
    }
    return diff == 0;
}

// An absent header, another scheme and an empty token all give "", which Authorized answers as a
// missing token. The scheme's case does not matter, but a space must follow it.
std::string BearerToken(const char* header)
{
    if (header == nullptr || strncasecmp(header, "Bearer ", 7) != 0)
        return "";
    std::string t = header + 7;
    while (!t.empty() && t.front() == ' ')
        t.erase(0, 1);
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    return t;
}

bool HostAllowed(const char* host, const ListenAddress& listen)
{
    if (host == nullptr)
        return false;
    const std::string h = host;
    const std::string port = ":" + std::to_string(listen.port);
    // With port 8080, "localhost:8080" passes and a bare "localhost" does not. On port 80 the bare
    // name passes too, since browsers leave the default port out of Host.
    for (const std::string& name :
         {listen.host, std::string("localhost"), std::string("127.0.0.1"), std::string("[::1]")}) {
        if (strcasecmp(h.c_str(), (name + port).c_str()) == 0)
            return true;
        if (listen.port == 80 && strcasecmp(h.c_str(), name.c_str()) == 0)
            return true;
    }
    return false;
}

bool OriginAllowed(const char* origin, const char* host)
{
    if (origin == nullptr)
        return true;
    return host != nullptr && strcasecmp(origin, (std::string("http://") + host).c_str()) == 0;
}

RouteMatch MatchRoute(const std::string& path)
{
    RouteMatch m;
    if (path == "/" || path == "/index.html")
        m.route = Route::Page;
    else if (path == "/app.js")
        m.route = Route::Script;
    else if (path == "/style.css")
        m.route = Route::Style;
    else if (path == "/api/state")
        m.route = Route::State;
    else if (path == "/api/events")
        m.route = Route::Events;
    else if (path == "/api/reload")
        m.route = Route::Reload;
    else if (path.compare(0, 13, "/api/outputs/") == 0) {
        const std::vector<std::string> p = Split(path);
        if (p.size() >= 4 && p.size() <= 6)
            m.route = OutputRoute(p, &m);
        // Clears the number OutputRoute may have stored before it gave up.
        if (m.route == Route::None)
            m.output = -1;
    }
    return m;
}

// Levels is left out because it takes both reads and writes; RouteTakes and the router's Allow
// header handle it by name.
bool RouteWrites(Route route)
{
    switch (route) {
    case Route::Console:
    case Route::RdmDiscover:
    case Route::Identify:
    case Route::Address:
    case Route::Reload: return true;
    default: return false;
    }
}

bool RouteTakes(Route route, const std::string& method)
{
    if (route == Route::Levels)  // GET reads them, POST sets them
        return method == "GET" || method == "HEAD" || method == "POST";
    if (RouteWrites(route))
        return method == "POST";
    return method == "GET" || method == "HEAD";
}

// Off loopback, Precheck lets these routes through without a token, so adding a route here opens
// it to anyone who can connect.
bool RouteIsStatic(Route route)
{
    return route == Route::Page || route == Route::Script || route == Route::Style;
}

bool ParseUid(const std::string& text, RdmTarget* out)
{
    const size_t colon = text.find(':');
    uint32_t m = 0, d = 0;
    // "12ab:0000000f" gives manufacturer 0x12AB and device 15. A missing colon makes find return
    // npos, which is not 4 either; with the colon at 4, substr(5) is always in range.
    if (colon != 4 || !HexField(text.substr(0, 4), 4, &m) || !HexField(text.substr(5), 8, &d))
        return false;
    out->manufacturer = uint16_t(m);
    out->device = d;
    return true;
}

bool ReadConsoleBody(const std::string& body, bool* take, int* priority, BodyError* e)
{
    Json doc;
    if (!ReadObject(body, &doc, e) || !OnlyKeys(doc, {"take", "priority"}, e))
        return false;
    if (!doc.contains("take") || !doc["take"].is_boolean()) {
        e->text = "\"take\" is true or false";
        return false;
    }
    *take = doc["take"].get<bool>();
    *priority = kDefaultPriority;
    // IntIn writes only on success, so an absent priority leaves the default set above.
    if (doc.contains("priority") && !IntIn(doc["priority"], 0, 200, priority)) {
        e->text = "\"priority\" is a whole number from 0 to 200";
        return false;
    }
    return true;
}

bool ReadLevelsBody(const std::string& body, std::vector<std::pair<int, int>>* slots, BodyError* e)
{
    Json doc;
    if (!ReadObject(body, &doc, e) || !OnlyKeys(doc, {"slots"}, e))
        return false;
    if (!doc.contains("slots") || !doc["slots"].is_object()) {
        e->text = "\"slots\" is an object of slot numbers and levels: {\"1\": 255}";
        return false;
    }
    // An empty "slots" object is accepted and gives an empty list. Keys come in text order, so
    // slot 10 precedes slot 2. After a false return the list may hold the slots read so far.
    slots->clear();
    for (auto it = doc["slots"].begin(); it != doc["slots"].end(); ++it) {
        int slot = 0, level = 0;
        if (!ParseDecimal(it.key(), 1, 512, &slot)) {
            e->text = "a slot is a number from 1 to 512";
            return false;
        }
        if (!IntIn(it.value(), 0, 255, &level)) {
            e->text = "slot " + std::to_string(slot) + ": a level is a whole number from 0 to 255";
            return false;
        }
        slots->emplace_back(slot, level);
    }
    return true;
}

bool ReadIdentifyBody(const std::string& body, bool* on, BodyError* e)
{
    Json doc;
    if (!ReadObject(body, &doc, e) || !OnlyKeys(doc, {"on"}, e))
        return false;
    if (!doc.contains("on") || !doc["on"].is_boolean()) {
        e->text = "\"on\" is true or false";
        return false;
    }
    *on = doc["on"].get<bool>();
    return true;
}

bool ReadAddressBody(const std::string& body, int* address, BodyError* e)
{
    Json doc;
    if (!ReadObject(body, &doc, e) || !OnlyKeys(doc, {"address"}, e))
        return false;
    if (!doc.contains("address") || !IntIn(doc["address"], 1, 512, address)) {
        e->text = "\"address\" is a whole number from 1 to 512";
        return false;
    }
    return true;
}

bool ReadEmptyBody(const std::string& body, BodyError* e)
{
    // No body, blanks alone and {} all count as empty; with no keys allowed, OnlyKeys refuses any
    // other object.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos)
        return true;
    Json doc;
    if (!ReadObject(body, &doc, e))
        return false;
    return OnlyKeys(doc, {}, e);
}

bool ParseOutputList(const std::string& text, std::vector<int>* outputs)
{
    outputs->clear();
    size_t at = 0;
    // The test is <= so that an entry after a last comma is still looked at: "0,2" gives 0 and 2,
    // while "0," and "" end in an empty entry and are refused. Repeats are kept, and a 65th entry
    // is refused.
    while (at <= text.size()) {
        const size_t comma = text.find(',', at);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        int v = 0;
        if (!ParseDecimal(text.substr(at, end - at), 0, 9999, &v) || outputs->size() >= 64)
            return false;
        outputs->push_back(v);
        at = end + 1;
    }
    return true;
}

std::string ErrorJson(const std::string& reason, const std::string& error)
{
    Json doc = {{"error", error}, {"reason", reason}};
    // The replace handler puts a substitute for bytes that are not valid UTF-8; by default dump
    // would throw on them while an error is being reported.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace web
}  // namespace enttec
