// WebServer: the bridge's page and its API over HTTP (libmicrohttpd), on one
// thread of its own: every connection and event stream is served by that
// thread's epoll loop, an event stream suspended while it has nothing to
// send. At most kMaxConnections connections (event streams included) and
// kMaxStreams event streams; beyond, 503. A connection must give a whole
// request within kRequestLimitS of its opening or of its last answer.
#ifndef DMXUSB_WEB_SERVER_H
#define DMXUSB_WEB_SERVER_H

#include <memory>
#include <string>

#include "web_api.h"
#include "web_rules.h"

namespace enttec {
namespace web {

constexpr int kMaxConnections = 64;
constexpr int kMaxStreams = 32;
constexpr int kRequestLimitS = 10;

struct WebOptions {
    ListenAddress listen;
    std::string token;  // "": writes refused; needed off loopback
};

// Why the server did not start: the text, and the errno where one was given.
struct WebError {
    std::string text;
    int err = 0;
    bool Ok() const { return text.empty(); }
};

// The token file and listen address of `listen` (as --http and
// --http-token-file give them) checked into options: a listen address off
// loopback needs a token file.
WebError MakeWebOptions(const std::string& listen, const std::string& tokenFile, WebOptions* out);

class WebServer {
public:
    WebServer();
    ~WebServer();  // Stop()
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds, and starts the thread. The api's functions are called on that
    // thread until Stop returns.
    WebError Start(const WebOptions& options, WebApi api);
    void Stop();
    bool Running() const;
    // The address it listens on ("127.0.0.1:8512", the port as bound).
    std::string Address() const;
    int Port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
}  // namespace enttec

#endif
