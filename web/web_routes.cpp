/*
 * Checks each request and maps its path to a page file or a call through the WebApi hooks.
 * Precheck works from the headers alone and fills in an error to send at once; Answer needs the
 * body and passes POST to Write and the rest to Read. Answer does not repeat the token, Host,
 * Origin or method checks, so it must follow a Precheck that returned false. A hook may be unset,
 * and each use tests for that first.
 */
#include "web_routes.h"

#include <cstdlib>

#include "web_events.h"
#include "web_page.h"

namespace enttec {
namespace web {

namespace {

const char kReadOnly[] =
    "the page is read-only: writes need a token (dmxusb bridge --http-token-file FILE)";

// A reply of 400 or above becomes the common error JSON and its body is ignored; a success without
// a body still answers with JSON.
WebResponse FromReply(const WebReply& r)
{
    if (r.status >= 400)
        return Router::Error(r.status, r.reason, r.error);
    WebResponse out;
    out.status = r.status;
    out.body = r.body.empty() ? "{\"ok\":true}" : r.body;
    return out;
}

WebResponse File(const PageFile& f, const char* type)
{
    WebResponse out;
    out.type = type;
    out.file = f.data;
    out.fileSize = f.size;
    return out;
}

}  // namespace

WebResponse Router::Error(int status, const std::string& reason, const std::string& text)
{
    WebResponse out;
    out.status = status;
    out.body = ErrorJson(reason, text);
    if (status == 401)
        out.headers.emplace_back("WWW-Authenticate", "Bearer");
    return out;
}

// True means go on; on false, out holds the 401 or 403. With no token set, whatever gets past the
// loopback test is refused with 403, whatever header it carries.
bool Router::Authorized(const WebRequest& r, bool write, WebResponse* out) const
{
    if (!write && options_.listen.Loopback())
        return true;
    if (options_.token.empty()) {
        *out = Error(403, "read_only", kReadOnly);
        return false;
    }
    const std::string given = BearerToken(r.authorization);
    if (given.empty()) {
        *out = Error(401, "unauthorized", "this needs the header Authorization: Bearer TOKEN");
        return false;
    }
    if (!SameToken(given, options_.token)) {
        *out = Error(401, "bad_token", "the token is not the bridge's");
        // Error adds WWW-Authenticate as the last header of a 401, so back() is that header.
        out->headers.back().second = "Bearer error=\"invalid_token\"";
        return false;
    }
    return true;
}

// The opposite sense of Authorized: true means stop and send out. The order of the checks decides
// which error wins: off loopback, an unknown path sent without the token gets the token error
// rather than 404.
bool Router::Precheck(const WebRequest& r, WebResponse* out) const
{
    if (r.headerBytes > kMaxHeaders) {
        *out = Error(431, "headers_too_large", "the request's headers are over 8 KiB");
        return true;
    }
    // A browser puts the name from the URL in Host, so a foreign name that resolves to this
    // machine is turned away here, reads included.
    if (options_.listen.Loopback() && !HostAllowed(r.host, options_.listen)) {
        *out = Error(421, "wrong_host", "the Host header names no address of this bridge");
        return true;
    }
    const RouteMatch m = MatchRoute(r.path);
    // Off loopback the token guards every request; the page's own files
    // hold nothing of the bridge and load before the token is typed.
    if (!RouteIsStatic(m.route) && !options_.listen.Loopback() && !Authorized(r, true, out))
        return true;
    if (m.route == Route::None) {
        *out = Error(404, "not_found", "no such page or API path");
        return true;
    }
    if (!RouteTakes(m.route, r.method)) {
        *out = Error(405, "method", r.method + " is not taken here");
        out->headers.emplace_back("Allow", m.route == Route::Levels ? "GET, HEAD, POST"
                                           : RouteWrites(m.route)   ? "POST"
                                                                    : "GET, HEAD");
        return true;
    }
    const bool write = r.method == "POST";
    // Off loopback this has already passed above; it matters on loopback, where reads need no
    // token but writes do.
    if (write && !Authorized(r, true, out))
        return true;
    if (write && !OriginAllowed(r.origin, r.host)) {
        *out = Error(403, "wrong_origin", "a write from another page's origin is refused");
        return true;
    }
    // Only the declared length is looked at: an absent header passes here, and Answer checks the
    // real size. A number too big for strtoull comes back as its maximum and is refused.
    if (r.contentLength != nullptr && std::strtoull(r.contentLength, nullptr, 10) > kMaxBody) {
        *out = Error(413, "too_large", "the body is over 64 KiB");
        return true;
    }
    return false;
}

WebResponse Router::Read(const RouteMatch& m, const WebRequest& r) const
{
    switch (m.route) {
    case Route::Page: return File(kPageIndex, "text/html; charset=utf-8");
    case Route::Script: return File(kPageScript, "text/javascript; charset=utf-8");
    case Route::Style: return File(kPageStyle, "text/css; charset=utf-8");
    case Route::State: {
        WebResponse out;
        out.body = api_->state ? api_->state() : "{}";
        return out;
    }
    case Route::Levels: {
        Levels levels{};
        if (!api_->levels || !api_->levels(m.output, &levels))
            return Error(404, "not_found", "no output " + std::to_string(m.output));
        WebResponse out;
        out.body = LevelsBody(m.output, levels);
        return out;
    }
    case Route::Rdm:
        return FromReply(api_->rdm ? api_->rdm(m.output) : WebReply::Fail(404, "not_found", "no RDM"));
    case Route::Events: {
        WebResponse out;
        // No outputs= at all leaves the list empty, which means all outputs. An empty outputs= is
        // a 400, as ParseOutputList refuses an empty entry.
        if (r.outputsQuery != nullptr && !ParseOutputList(r.outputsQuery, &out.outputs))
            return Error(400, "bad_request", "outputs= is a list of output numbers: outputs=0,2");
        out.events = true;
        out.type = "text/event-stream; charset=utf-8";
        return out;
    }
    default: return Error(404, "not_found", "no such page or API path");
    }
}

WebResponse Router::Write(const RouteMatch& m, const WebRequest& r) const
{
    // bad() holds e by reference and reads its text only when called, after a reader has filled it
    // in. Each body is read before its hook is tested, so a malformed body gets 400 even where the
    // action is not offered.
    BodyError e;
    auto bad = [&e] { return Error(400, "bad_request", e.text); };
    auto missing = [] { return Error(404, "not_found", "not offered here"); };
    switch (m.route) {
    case Route::Console: {
        bool take = false;
        int priority = kDefaultPriority;
        if (!ReadConsoleBody(r.body, &take, &priority, &e))
            return bad();
        return api_->console ? FromReply(api_->console(m.output, take, priority)) : missing();
    }
    case Route::Levels: {
        std::vector<std::pair<int, int>> slots;
        if (!ReadLevelsBody(r.body, &slots, &e))
            return bad();
        return api_->setLevels ? FromReply(api_->setLevels(m.output, slots)) : missing();
    }
    case Route::RdmDiscover:
        if (!ReadEmptyBody(r.body, &e))
            return bad();
        return api_->rdmDiscover ? FromReply(api_->rdmDiscover(m.output)) : missing();
    case Route::Identify: {
        bool on = false;
        if (!ReadIdentifyBody(r.body, &on, &e))
            return bad();
        return api_->identify ? FromReply(api_->identify(m.output, m.uid, on)) : missing();
    }
    case Route::Address: {
        int address = 0;
        if (!ReadAddressBody(r.body, &address, &e))
            return bad();
        return api_->address ? FromReply(api_->address(m.output, m.uid, address)) : missing();
    }
    case Route::Reload:
        if (!ReadEmptyBody(r.body, &e))
            return bad();
        return api_->reload ? FromReply(api_->reload()) : missing();
    default: return missing();
    }
}

WebResponse Router::Answer(const WebRequest& r) const
{
    const RouteMatch m = MatchRoute(r.path);
    if (r.body.size() > kMaxBody)
        return Error(413, "too_large", "the body is over 64 KiB");
    // HEAD gets the same response as GET, body included.
    return r.method == "POST" ? Write(m, r) : Read(m, r);
}

}  // namespace web
}  // namespace enttec
