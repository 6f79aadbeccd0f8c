// Router: a request as values in, a response as values out. The server
// (web_server.cpp) gives it what the HTTP library parsed; nothing here reads
// a socket.
#ifndef DMXUSB_WEB_ROUTES_H
#define DMXUSB_WEB_ROUTES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "web_api.h"
#include "web_rules.h"

namespace enttec {
namespace web {

struct WebRequest {
    std::string method;
    std::string path;
    // Headers (nullptr: absent) and the bytes of them all.
    const char* host = nullptr;
    const char* origin = nullptr;
    const char* authorization = nullptr;
    const char* contentLength = nullptr;
    size_t headerBytes = 0;
    const char* outputsQuery = nullptr;  // ?outputs=
    std::string body;
};

struct WebResponse {
    int status = 200;
    std::string type = "application/json; charset=utf-8";
    std::string body;
    const unsigned char* file = nullptr;  // a page file (static data) in place of body
    size_t fileSize = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool events = false;  // an event stream for `outputs` (empty: all)
    std::vector<int> outputs;
};

struct RouterOptions {
    ListenAddress listen;
    std::string token;  // "": writes refused (loopback only)
};

class Router {
public:
    Router(RouterOptions options, const WebApi* api) : options_(std::move(options)), api_(api) {}

    // Once the headers are in: an error to send at once (true), or false to
    // read the body and then Answer.
    bool Precheck(const WebRequest& r, WebResponse* out) const;
    // The whole request (Precheck passed).
    WebResponse Answer(const WebRequest& r) const;

    static WebResponse Error(int status, const std::string& reason, const std::string& text);

private:
    bool Authorized(const WebRequest& r, bool write, WebResponse* out) const;
    WebResponse Write(const RouteMatch& m, const WebRequest& r) const;
    WebResponse Read(const RouteMatch& m, const WebRequest& r) const;

    RouterOptions options_;
    const WebApi* api_;
};

}  // namespace web
}  // namespace enttec

#endif
