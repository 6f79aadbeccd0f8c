// The web page's request path: the input is a request's parts (method, path,
// Host, Origin, Authorization, query, then the body) separated by newlines;
// the router judges it as the server does (Precheck, then Answer) against an
// API that takes everything. Each body reader also reads the body alone.
// Nothing may crash, and every error is a JSON object with a reason.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web_routes.h"

using namespace enttec::web;

namespace {

// Stub callbacks that touch no device. Those for setLevels and address abort on a number outside
// its range, so a bad value that gets through the router's own checks ends the run as a crash.
WebApi Api()
{
    WebApi a;
    a.state = [] { return std::string("{}"); };
    // Fills the levels first and then reports success only for outputs below 4, so both the found
    // and the refused path can be reached.
    a.levels = [](int output, Levels* out) {
        out->fill(uint8_t(output));
        return output < 4;
    };
    a.console = [](int, bool, int) { return WebReply::Ok(); };
    a.setLevels = [](int, const std::vector<std::pair<int, int>>& slots) {
        for (const auto& s : slots)
            if (s.first < 1 || s.first > 512 || s.second < 0 || s.second > 255)
                std::abort();
        return WebReply::Ok();
    };
    a.rdm = [](int) { return WebReply::Ok("{}"); };
    a.rdmDiscover = [](int) { return WebReply{202, "{}", "", ""}; };
    a.identify = [](int, RdmTarget, bool) { return WebReply::Ok(); };
    a.address = [](int, RdmTarget, int address) {
        if (address < 1 || address > 512)
            std::abort();
        return WebReply::Ok();
    };
    a.reload = [] { return WebReply::Ok(); };
    return a;
}

// Splits at the first n - 1 newlines at most; the last part keeps any later ones, so a body may
// span lines. The result has exactly n entries: "GET\n/x" with n = 7 gives "GET", "/x" and five
// empty strings, which lets the caller index without checking.
std::vector<std::string> Parts(const std::string& in, size_t n)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (parts.size() + 1 < n) {
        const size_t nl = in.find('\n', at);
        if (nl == std::string::npos)
            break;
        parts.push_back(in.substr(at, nl - at));
        at = nl + 1;
    }
    // substr throws when its start is past the end; a start equal to the size, after a trailing
    // newline, gives an empty part.
    parts.push_back(in.substr(std::min(at, in.size())));
    parts.resize(n);
    return parts;
}

void CheckError(const WebResponse& r)
{
    if (r.status < 400)
        return;
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
    // and so aborts below.
    const nlohmann::json doc = nlohmann::json::parse(r.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("reason") || !doc.contains("error"))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built once and kept across inputs; the router is handed the address of kApi, so kApi comes
    // first.
    static const WebApi kApi = Api();
    static const Router kLoopback(RouterOptions{[] {
                                                    ListenAddress a;
                                                    std::string e;
                                                    ParseListen("127.0.0.1:8512", &a, &e);
                                                    return a;
                                                }(),
                                                "0123456789abcdef0123"},
                                  &kApi);
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> p = Parts(in, 7);
    WebRequest r;
    r.method = p[0];
    r.path = p[1];
    // An empty part stands for an absent header, passed as null. The pointers refer into p, which
    // must stay unchanged until the router is done.
    r.host = p[2].empty() ? nullptr : p[2].c_str();
    r.origin = p[3].empty() ? nullptr : p[3].c_str();
    r.authorization = p[4].empty() ? nullptr : p[4].c_str();
    r.outputsQuery = p[5].empty() ? nullptr : p[5].c_str();
    r.body = p[6];
    r.headerBytes = p[2].size() + p[3].size() + p[4].size();
    WebResponse out;
    // A true result means that out already holds the reply, so Answer is skipped.
    if (kLoopback.Precheck(r, &out))
        CheckError(out);
    else
        CheckError(kLoopback.Answer(r));

    // The readers below get the whole input, newlines included. Their results are ignored: only a
    // crash or an escaping exception counts.
    bool b = false;
    int n = 0;
    BodyError e;
    std::vector<std::pair<int, int>> slots;
    ReadConsoleBody(in, &b, &n, &e);
    ReadLevelsBody(in, &slots, &e);
    ReadIdentifyBody(in, &b, &e);
    ReadAddressBody(in, &n, &e);
    ReadEmptyBody(in, &e);
    std::vector<int> outputs;
    ParseOutputList(in, &outputs);
    ListenAddress listen;
    std::string error, token;
    ParseListen(in, &listen, &error);
    TokenFromText(in, &token, &error);
    RdmTarget uid;
    ParseUid(in, &uid);
    MatchRoute(in);
    return 0;
}
