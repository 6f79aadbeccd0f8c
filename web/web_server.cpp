/*
 * Runs libmicrohttpd inside an epoll loop on a single thread and answers HTTP requests and event
 * streams with it. Start binds the socket, builds the hub and router over the stored api,
 * subscribes to notices and starts the thread. Run then repeats hub tick, connection check,
 * library pass and sleep. The library calls back into OnConnection, OnRequest and ReadStream on
 * that thread, so the connection table and its counts need no lock. Other threads reach the loop
 * through the atomic stop flag, the hub's Notify and the wake descriptor. Stop must join the
 * thread before anything is closed.
 */
#include "web_server.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <microhttpd.h>

#include "web_events.h"
#include "web_routes.h"

namespace enttec {
namespace web {

namespace {

const int64_t kSecondNs = 1000000000;
// The loop's longest sleep, 250 ms: an overdue connection is noticed about that late at worst,
// with no timer of its own.
const int64_t kWatchNs = 250000000;
// Beyond kMaxConnections the library still accepts a few, to answer 503.
const unsigned kAcceptLimit = kMaxConnections + 16;
// The library's buffer for a request's line and headers: past kMaxHeaders
// the router answers 431; past this the library does (its own body).
const size_t kConnectionMemory = 64 * 1024;
// What the loop's epoll gives back: the waker, the library's set, or a
// suspended stream's socket (its client's id above these).
const uint64_t kWakeTag = 0;
// The loop has no branch for this tag: the event only ends the sleep, and the MHD_run of the next
// pass does the work.
const uint64_t kLibraryTag = 1;
// Added to the client's id, so that ids never collide with the two tags above: client 5 is watched
// under tag 7, and HungUp subtracts the 2 again.
const uint64_t kFirstStreamTag = 2;

// Monotonic, so that setting the system's clock neither expires a deadline nor puts it off.
int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * kSecondNs + ts.tv_nsec;
}

WebError Errno(const std::string& what, int err)
{
    return WebError{what + ": " + std::strerror(err), err};
}

// What the server keeps for one connection, from the library's started notice to its closed one.
// Owned by conns; streams and the library's socket context hold plain pointers to it.
struct Conn {
    MHD_Connection* conn = nullptr;
    int fd = -1;
    bool admitted = false;
    // INT64_MAX means no deadline: an answer is under way, or the socket was already shut down.
    int64_t deadlineNs = INT64_MAX;  // the request must be whole by then
    uint64_t stream = 0;  // its event stream's client (0: none)
    bool suspended = false;
};

// One request's state across the repeated calls of OnRequest. Made at the first call, freed in
// OnCompleted.
struct Request {
    WebRequest r;
    // Set once an answer was tried; body pieces that still arrive are then discarded.
    bool answered = false;
    bool tooLarge = false;
};

// Adds one header's size as on the wire: the 4 stands for ": " and the line's CR LF. "Host:
// localhost" counts 4 + 9 + 4 = 17. A header without a value comes as null.
MHD_Result SumHeader(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    *static_cast<size_t*>(cls) += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
    return MHD_YES;
}

}  // namespace

struct WebServer::Impl {
    // The reader callback's context for one event stream. It keeps the client's id, not a pointer,
    // so that ReadStream looks the client up again each time and ends the stream when the hub no
    // longer has it.
    struct Stream {
        Impl* server;
        Conn* conn;
        uint64_t client;
    };

    WebOptions options;
    WebApi api;
    std::unique_ptr<Router> router;
    std::unique_ptr<EventHub> hub;
    MHD_Daemon* daemon = nullptr;
    int listenFd = -1;
    int wakeFd = -1;
    int epollFd = -1;
    int port = 0;
    std::thread thread;
    // Atomic because Stop sets it on the caller's thread while the loop and ReadStream read it on
    // the server's.
    std::atomic<bool> stop{false};
    bool running = false;

    // Used by the server's thread while it runs, and by Close only after the join or when no
    // thread was started.
    std::map<MHD_Connection*, std::unique_ptr<Conn>> conns;
    int admitted = 0;
    int streams = 0;
    int64_t nextWatchNs = 0;

    void Wake()
    {
        // An eventfd adds up what is written, so several wakes before the loop reads make one. The
        // result can be ignored: a write refused because the counter is full leaves the descriptor
        // readable, and the loop wakes all the same.
        const uint64_t one = 1;
        ssize_t n = write(wakeFd, &one, sizeof one);
        (void)n;
    }

    // ---- the library's callbacks (all on the server's thread)

    static void OnConnection(void* cls, MHD_Connection* c, void** socketContext,
                             MHD_ConnectionNotificationCode code)
    {
        Impl& m = *static_cast<Impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto rec = std::make_unique<Conn>();
            rec->conn = c;
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            rec->fd = info ? info->connect_fd : -1;
            // A connection past the limit is still recorded, but not counted: Begin answers it
            // with 503. With 64 admitted, the 65th gets admitted = false, and its close must not
            // lower the count.
            rec->admitted = m.admitted < kMaxConnections;
            m.admitted += rec->admitted ? 1 : 0;
            rec->deadlineNs = NowNs() + kRequestLimitS * kSecondNs;
            *socketContext = rec.get();
            // Moving the pointer into the map leaves the Conn where it is, so the address given to
            // the library and later to a Stream stays good until the erase.
            m.conns[c] = std::move(rec);
            return;
        }
        auto it = m.conns.find(c);
        if (it == m.conns.end())
            return;
        Conn& rec = *it->second;
        m.admitted -= rec.admitted ? 1 : 0;
        // The one place where a queued stream's client and its share of the stream count are given
        // back, however the connection ended.
        if (rec.stream != 0) {
            m.hub->Remove(rec.stream);
            --m.streams;
        }
        m.conns.erase(it);
        *socketContext = nullptr;
    }

    // Frees the request and starts the time for the next one on a kept connection. Without the new
    // deadline, the INT64_MAX set at the answer would let an idle connection escape Watch.
    static void OnCompleted(void* cls, MHD_Connection* c, void** requestContext,
                            MHD_RequestTerminationCode)
    {
        Impl& m = *static_cast<Impl*>(cls);
        delete static_cast<Request*>(*requestContext);
        *requestContext = nullptr;
        auto it = m.conns.find(c);
        if (it != m.conns.end())
            it->second->deadlineNs = NowNs() + kRequestLimitS * kSecondNs;
    }

    // The library's pull for more stream data. Zero bytes would make it ask again at once, so the
    // connection is suspended until Watch finds something pending, a drop or the stop. The error
    // return makes the library close the connection.
    static ssize_t ReadStream(void* cls, uint64_t, char* buf, size_t max)
    {
        Stream& s = *static_cast<Stream*>(cls);
        SseClient* c = s.server->hub->Find(s.client);
        if (c == nullptr || c->dropped || s.server->stop)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        const size_t n = s.server->hub->Fill(c, buf, max, NowNs());
        if (n == 0) {
            MHD_suspend_connection(s.conn->conn);
            s.conn->suspended = true;
            s.server->WatchHangup(*s.conn, true);
        }
        return ssize_t(n);
    }

    static void FreeStream(void* cls) { delete static_cast<Stream*>(cls); }

    // Called several times for one request: first with no context, when the headers are in; then
    // for each piece of the body; last with a size of zero, when the body is whole. A size set to
    // 0 tells the library the piece was taken.
    static MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                                const char*, const char* upload, size_t* uploadSize,
                                void** requestContext)
    {
        Impl& m = *static_cast<Impl*>(cls);
        auto it = m.conns.find(c);
        if (it == m.conns.end())
            return MHD_NO;
        Conn& rec = *it->second;
        auto* req = static_cast<Request*>(*requestContext);
        if (req == nullptr) {
            req = new Request;
            *requestContext = req;
            return m.Begin(rec, *req, url, method);
        }
        if (req->answered) {
            *uploadSize = 0;
            return MHD_YES;
        }
        // A body past the limit (chunked: no length said so first) is
        // read to its end, within the request's time, and not kept.
        if (*uploadSize > 0) {
            // Exactly 65536 bytes pass; 65000 kept and 1000 more make 66000 and set the flag. It
            // stays set, so a later small piece cannot be appended after a gap.
            if (req->r.body.size() + *uploadSize > kMaxBody)
                req->tooLarge = true;
            if (!req->tooLarge)
                req->r.body.append(upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        req->answered = true;
        // The request is whole, so its time limit must not cut off a slow answer or a long stream.
        // OnCompleted sets the limit again.
        rec.deadlineNs = INT64_MAX;
        if (req->tooLarge)
            return m.Send(rec, Router::Error(413, "too_large", "the body is over 64 KiB"), true);
        return m.Send(rec, m.router->Answer(req->r), false);
    }

    // Decides from the headers alone, before any body is read. Returning MHD_YES with nothing
    // queued asks the library for the body. A header or argument the request lacks is looked up as
    // null.
    MHD_Result Begin(Conn& rec, Request& req, const char* url, const char* method)
    {
        WebRequest& r = req.r;
        MHD_Connection* c = rec.conn;
        r.method = method;
        r.path = url;
        r.host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        r.origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ORIGIN);
        r.authorization = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        r.contentLength =
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        r.outputsQuery = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "outputs");
        MHD_get_connection_values(c, MHD_HEADER_KIND, &SumHeader, &r.headerBytes);
        WebResponse early;
        // Tested before Precheck, so a connection over the limit gets 503 whatever it asks for.
        if (!rec.admitted)
            early = Router::Error(503, "busy",
                                  "the bridge serves " + std::to_string(kMaxConnections) +
                                      " connections at most");
        else if (!router->Precheck(r, &early))
            return MHD_YES;
        req.answered = true;
        // Closed after the answer, as the request's body may still be unread on the connection.
        return Send(rec, early, true);
    }

    MHD_Result Send(Conn& rec, const WebResponse& w, bool close)
    {
        if (w.events)
            return SendStream(rec, w);
        // A file's bytes are sent from where they lie and must outlive the response. A body is
        // copied, since w is often a temporary that is gone before the library sends it.
        MHD_Response* resp =
            w.file != nullptr
                ? MHD_create_response_from_buffer(w.fileSize, const_cast<unsigned char*>(w.file),
                                                  MHD_RESPMEM_PERSISTENT)
                : MHD_create_response_from_buffer(w.body.size(), const_cast<char*>(w.body.data()),
                                                  MHD_RESPMEM_MUST_COPY);
        if (resp == nullptr)
            return MHD_NO;
        Headers(resp, w);
        if (close)
            MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
        const MHD_Result ok = MHD_queue_response(rec.conn, unsigned(w.status), resp);
        // Drops only this function's reference; a queued response keeps the library's own until it
        // is sent.
        MHD_destroy_response(resp);
        return ok;
    }

    static void Headers(MHD_Response* resp, const WebResponse& w)
    {
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, w.type.c_str());
        // Lets the page load scripts, styles and data from this server only, and keeps inline
        // scripts and styles from running.
        MHD_add_response_header(resp, "Content-Security-Policy", "default-src 'self'");
        MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(resp, "X-Frame-Options", "DENY");
        MHD_add_response_header(resp, "Referrer-Policy", "no-referrer");
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        for (const auto& h : w.headers)
            MHD_add_response_header(resp, h.first.c_str(), h.second.c_str());
    }

    MHD_Result SendStream(Conn& rec, const WebResponse& w)
    {
        // Checked before the hub gets a client, so a refusal leaves nothing to undo. With 32
        // streams open, the next one gets 503.
        if (streams >= kMaxStreams)
            return Send(rec,
                        Router::Error(503, "busy",
                                      "the bridge serves " + std::to_string(kMaxStreams) +
                                          " event streams at most"),
                        true);
        SseClient* client = hub->Add(w.outputs, NowNs());
        auto* s = new Stream{this, &rec, client->id};
        MHD_Response* resp =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024, &ReadStream, s, &FreeStream);
        // Without a response the library never took s, so it is deleted here. Once the response
        // exists, FreeStream does that when its last reference goes.
        if (resp == nullptr) {
            delete s;
            hub->Remove(client->id);
            return MHD_NO;
        }
        Headers(resp, w);
        // Recorded before the response is queued: if queueing fails, the library closes the
        // connection and OnConnection still finds the client to remove and the stream to count
        // off.
        rec.stream = client->id;
        ++streams;
        const MHD_Result ok = MHD_queue_response(rec.conn, MHD_HTTP_OK, resp);
        MHD_destroy_response(resp);
        return ok;
    }

    // ---- the loop

    // The library sees no hang-up of a suspended connection: the loop
    // watches its socket meanwhile (a stream's client sends nothing more, so
    // anything readable is its end).
    void WatchHangup(Conn& rec, bool on)
    {
        if (rec.fd < 0)
            return;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        // Carries the id rather than an address, so a late event for a stream already removed
        // simply finds no client.
        ev.data.u64 = rec.stream + kFirstStreamTag;
        epoll_ctl(epollFd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, rec.fd, &ev);
    }

    // Only marks the client. The Watch of the next pass shuts the socket down and resumes the
    // connection, whose reader then ends it.
    void HungUp(uint64_t tag)
    {
        SseClient* c = hub->Find(tag - kFirstStreamTag);
        if (c != nullptr)
            c->dropped = true;
    }

    // Looks at each connection once a pass: cuts off those late or dropped, and resumes suspended
    // streams that have data or must end.
    void Watch(int64_t now)
    {
        for (auto& kv : conns) {
            Conn& rec = *kv.second;
            SseClient* client = rec.stream != 0 ? hub->Find(rec.stream) : nullptr;
            // Streams are exempt: they stay open long past any request's limit.
            const bool late = rec.stream == 0 && now >= rec.deadlineNs;
            const bool dropped = client != nullptr && client->dropped;
            // The library closes a connection whose socket fails; a
            // suspended one is resumed so that its reader ends it.
            if ((late || dropped) && rec.fd >= 0) {
                // Shut down, not closed: the descriptor is the library's, and closing it here
                // could let its number be reused while the library still holds it.
                shutdown(rec.fd, SHUT_RDWR);
                rec.deadlineNs = INT64_MAX;
            }
            if (rec.suspended && client != nullptr && (dropped || client->Pending() || stop)) {
                rec.suspended = false;
                // Off the loop's epoll before the library watches the socket again; the next
                // suspension adds it anew.
                WatchHangup(rec, false);
                MHD_resume_connection(rec.conn);
            }
        }
    }

    void Run()
    {
        prctl(PR_SET_NAME, "dmxweb", 0, 0, 0);
        epoll_event ready[64];
        while (!stop) {
            const int64_t now = NowNs();
            int64_t next = hub->Tick(now);
            // Before MHD_run, so that streams resumed here are served in the same pass.
            Watch(now);
            MHD_run(daemon);
            next = std::min(next, NowNs() + kWatchNs);
            MHD_UNSIGNED_LONG_LONG libMs = 0;
            if (MHD_get_timeout(daemon, &libMs) == MHD_YES)
                next = std::min<int64_t>(next, NowNs() + int64_t(libMs) * 1000000);
            const int64_t waitNs = std::max<int64_t>(0, next - NowNs());
            // Rounded up to whole milliseconds: 1.2 ms waits 2. Rounded down, a wait of 0.4 ms
            // would become 0 and the loop would spin until the time came.
            const int n = epoll_wait(epollFd, ready, 64, int((waitNs + 999999) / 1000000));
            for (int i = 0; i < n; ++i) {
                if (ready[i].data.u64 == kWakeTag) {
                    uint64_t v;
                    // Empties the counter; left unread, it would keep the descriptor ready and
                    // each epoll_wait would return at once.
                    ssize_t got = read(wakeFd, &v, sizeof v);
                    (void)got;
                } else if (ready[i].data.u64 >= kFirstStreamTag) {
                    HungUp(ready[i].data.u64);
                }
            }
        }
        // Every stream resumed and ended before the daemon goes.
        for (int i = 0; i < 3; ++i) {
            // With stop set, Watch resumes streams whatever they have pending, and MHD_run lets
            // their readers return the error. The library requires suspended connections to be
            // resumed before it is stopped.
            Watch(NowNs());
            MHD_run(daemon);
        }
    }

    WebError Listen()
    {
        const ListenAddress& a = options.listen;
        listenFd = socket(a.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFd < 0)
            return Errno("the page's socket", errno);
        const int one = 1;
        // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
        setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len;
        if (a.v6) {
            // Keeps an IPv6 address such as [::] from taking IPv4 connections too.
            setsockopt(listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
            s6->sin6_family = AF_INET6;
            s6->sin6_port = htons(uint16_t(a.port));
            std::memcpy(&s6->sin6_addr, a.addr, 16);
            len = sizeof *s6;
        } else {
            auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
            s4->sin_family = AF_INET;
            s4->sin_port = htons(uint16_t(a.port));
            std::memcpy(&s4->sin_addr, a.addr, 4);
            len = sizeof *s4;
        }
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
            return Errno("the page's address " + a.Text(), errno);
        if (listen(listenFd, 64) != 0)
            return Errno("the page's address " + a.Text(), errno);
        // Reads back the port in use: with port 0 asked for, only the system knows it until now.
        len = sizeof ss;
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len);
        port = ntohs(a.v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        return WebError{};
    }

    // An error may leave some of these open; Start calls Close to release them.
    WebError Open()
    {
        if (WebError e = Listen(); !e.Ok())
            return e;
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        if (wakeFd < 0 || epollFd < 0)
            return Errno("the page's event descriptors", errno);
        // No threading flag is given, so the library starts no thread and works only inside
        // MHD_run. Its limit of 80 connections leaves 16 above the 64 admitted for the 503
        // answers.
        daemon = MHD_start_daemon(
            MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (options.listen.v6 ? MHD_USE_IPv6 : 0), 0,
            nullptr, nullptr, &OnRequest, this, MHD_OPTION_LISTEN_SOCKET, listenFd,
            MHD_OPTION_CONNECTION_LIMIT, kAcceptLimit, MHD_OPTION_CONNECTION_TIMEOUT,
            unsigned(kRequestLimitS), MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
            MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, this, MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted,
            this, MHD_OPTION_END);
        if (daemon == nullptr)
            return WebError{"the HTTP server could not start", 0};
        // The library's epoll descriptor is itself watched by the loop's: it turns readable when
        // one of the library's sockets has an event.
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kLibraryTag;
        if (info == nullptr || epoll_ctl(epollFd, EPOLL_CTL_ADD, info->epoll_fd, &ev) != 0)
            return Errno("the HTTP server's epoll", errno ? errno : EINVAL);
        ev.data.u64 = kWakeTag;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0)
            return Errno("the page's epoll", errno);
        return WebError{};
    }

    void Close()
    {
        // First, because stopping the daemon still calls OnCompleted and OnConnection, which need
        // conns and the hub.
        if (daemon != nullptr)
            MHD_stop_daemon(daemon);
        daemon = nullptr;
        for (int* fd : {&listenFd, &wakeFd, &epollFd}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
        conns.clear();
        admitted = streams = 0;
    }
};

WebError MakeWebOptions(const std::string& listen, const std::string& tokenFile, WebOptions* out)
{
    WebOptions o;
    std::string error;
    if (!ParseListen(listen, &o.listen, &error))
        return WebError{"http listen \"" + listen + "\": " + error, EINVAL};
    if (!tokenFile.empty() && !ReadTokenFile(tokenFile, &o.token, &error))
        return WebError{"the token file " + tokenFile + ": " + error, EINVAL};
    if (o.token.empty() && !o.listen.Loopback())
        return WebError{"the page listens on " + o.listen.Text() +
                            ", off loopback: it needs a token file (--http-token-file FILE)",
                        EINVAL};
    *out = o;
    return WebError{};
}

WebServer::WebServer() : impl_(std::make_unique<Impl>()) {}

WebServer::~WebServer() { Stop(); }

WebError WebServer::Start(const WebOptions& options, WebApi api)
{
    Impl& m = *impl_;
    if (m.running)
        return WebError{"the page runs already", EBUSY};
    // Checked here too, since options can be filled in without MakeWebOptions.
    if (options.token.empty() && !options.listen.Loopback())
        return WebError{"a page off loopback needs a token", EINVAL};
    m.options = options;
    m.api = std::move(api);
    // The hub, and later the router, point at the api stored in Impl, so it must be moved there
    // first and stay in place while they live.
    m.hub = std::make_unique<EventHub>(&m.api);
    if (WebError e = m.Open(); !e.Ok()) {
        m.Close();
        return e;
    }
    // Port 0: the Host header names the port bound.
    m.options.listen.port = m.port;
    m.router = std::make_unique<Router>(RouterOptions{m.options.listen, m.options.token}, &m.api);
    // A previous Stop left it true, and the new loop would end at once.
    m.stop = false;
    EventHub* hub = m.hub.get();
    Impl* self = &m;
    // Subscribed only after Open, as the callback writes to wakeFd.
    if (m.api.subscribe)
        m.api.subscribe([hub, self](const WebNotice& n) {
            hub->Notify(n);
            self->Wake();
        });
    try {
        m.thread = std::thread([&m] { m.Run(); });
    } catch (const std::system_error& e) {
        // Unsubscribed before Close, which closes the descriptor the callback writes to.
        if (m.api.subscribe)
            m.api.subscribe(nullptr);
        m.Close();
        return Errno("the page's thread", e.code().value());
    }
    m.running = true;
    return WebError{};
}

// Does nothing when the server is not running, so the destructor may follow an explicit Stop.
// Nothing locks running: Start and Stop must not be called at the same time.
void WebServer::Stop()
{
    Impl& m = *impl_;
    if (!m.running)
        return;
    if (m.api.subscribe)
        m.api.subscribe(nullptr);
    // Set before the wake: the other way round, the loop could wake, see no stop and go back to
    // sleep.
    m.stop = true;
    m.Wake();
    // The loop uses the daemon and the descriptors to its last pass, so Close must wait for it.
    m.thread.join();
    m.Close();
    m.running = false;
}

bool WebServer::Running() const { return impl_->running; }

// Keeps the last port bound after Stop; 0 before the first bind.
int WebServer::Port() const { return impl_->port; }

std::string WebServer::Address() const
{
    return impl_->options.listen.host + ":" + std::to_string(impl_->port);
}

}  // namespace web
}  // namespace enttec
