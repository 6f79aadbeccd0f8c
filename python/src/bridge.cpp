// dmxusb.Bridge: the network bridge from a configuration dict, read by the
// tool's reader (the schema of `dmxusb bridge --config`), its events as
// `dmxusb bridge --json` prints them.
#include "binding.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <enttec/net/artnet.h>
#include <enttec/net/dmx_bridge.h>
#include <enttec/net/sacn.h>

#include "bridge_config.h"
#include "bridge_records.h"
#include "json_py.h"
#include "stream.h"
#ifdef DMXUSB_WEB
#include "web_bridge.h"
#include "web_server.h"
#endif

namespace dmxpy {

using namespace enttec;
using namespace enttec::net;

namespace {

// Events kept for events(); beyond it the oldest go (and are counted).
const size_t kMaxEvents = 10000;

// No output and no input: the tool starts nothing (no socket is bound) and
// waits for a reload that gives it some; so does the module.
bool RunsNothing(const BridgeConfig& c) { return c.outputs.empty() && c.inputs.empty(); }

std::vector<std::string> Devices(const BridgeConfig& c)
{
    std::vector<std::string> devices;
    for (const BridgeOutput& o : c.outputs)
        devices.push_back(o.device);
    return devices;
}

// Wall-clock time cut to whole milliseconds: the integer division drops the rest, so 5 s and
// 234567890 ns give 5.234.
double EpochSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec / 1000000) / 1000.0;
}

// The stream's own exception for a bridge's failure where there is one
// (Busy, NoResources, the result of an output's stream), BadConfig for the
// configuration's fault, else Error; .field the path ("outputs[1].rate",
// None for the whole bridge), .errno, .kind ("config", "resources", ...) and
// .stopped (what a refused reload could not restart).
[[noreturn]] void RaiseBridgeError(const BridgeError& e, const std::string& lead)
{
    const Errors& errors = GetErrors();
    py::handle type = errors.error;
    switch (e.kind) {
    case BridgeError::Kind::Config: type = errors.badConfig; break;
    case BridgeError::Kind::AddressInUse: type = errors.stream[int(StreamResult::Busy)]; break;
    case BridgeError::Kind::Resources: type = errors.stream[int(StreamResult::NoResources)]; break;
    case BridgeError::Kind::Stream: {
        const int i = int(e.stream);
        if (i > 0 && i < int(std::size(errors.stream)) && errors.stream[i])
            type = errors.stream[i];
        break;
    }
    default: break;
    }
    py::list stopped;
    for (const std::string& s : e.stopped)
        stopped.append(Utf8Str(s));
    Raise(type, Utf8(lead + e.Text()),
          {{"path", py::none()},
           {"field", e.path.empty() ? py::object(py::none()) : py::object(Utf8Str(e.path))},
           {"errno", e.err != 0 ? py::object(py::int_(e.err)) : py::object(py::none())},
           {"kind", py::str(BridgeErrorKindName(e.kind))},
           {"text", Utf8Str(e.message)},
           {"stopped", stopped}});
}

class PyBridge {
public:
    explicit PyBridge(const py::dict& config) : config_(Read(config, &http_))
    {
        // On the bridge's thread: the text made there, without the GIL.
        bridge_.SetEventCallback([this](const BridgeEvent& e) { Push(e); });
    }
    ~PyBridge()
    {
        const Unlocked release;
#ifdef DMXUSB_WEB
        web_.Stop();
#endif
        bridge_.Stop();
        bridge_.SetEventCallback(nullptr);
    }

    void Start()
    {
        if (active_)
            return;
        if (!RunsNothing(config_)) {
            BridgeError error;
            {
                const Unlocked release;
                error = bridge_.Start(config_);
            }
            if (!error.Ok())
                RaiseBridgeError(error, "bridge: ");
        }
        active_ = true;
        Page();
    }

    void Reload(const py::dict& config)
    {
        Http nextHttp;
        BridgeConfig next = Read(config, &nextHttp);
        if (!active_) {
            config_ = std::move(next);
            http_ = nextHttp;
            return;
        }
        const bool was = bridge_.Running();
        BridgeError error;
        {
            const Unlocked release;
            if (RunsNothing(next))
                bridge_.Stop();
            else
                error = was ? bridge_.Reload(next) : bridge_.Start(next);
        }
        // Only what is so: a refusal that left something stopped says so
        // (Text names it).
        if (!error.Ok())
            RaiseBridgeError(error, was && error.stopped.empty()
                                        ? "bridge: reload refused, the running configuration stays: "
                                        : "bridge: reload refused: ");
        // The library tells a reload of a running bridge; from or to
        // nothing, the module does, as the tool.
        if (!(was && bridge_.Running())) {
            BridgeEvent e;
            e.kind = BridgeEvent::Kind::Reload;
            if (bridge_.Running())
                e.added = Devices(next);
            if (was)
                e.removed = Devices(config_);
            Push(e);
        }
        config_ = std::move(next);
        http_ = nextHttp;
        Page();
    }

    void Stop()
    {
        const Unlocked release;
#ifdef DMXUSB_WEB
        web_.Stop();
        pageKey_.clear();
#endif
        bridge_.Stop();
        active_ = false;
    }

    bool Running() const { return active_; }

    py::list Events(const py::object& timeout)
    {
        std::deque<std::string> taken;
        const auto take = [&](int ms) {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !events_.empty(); });
            taken.swap(events_);
            return !taken.empty();
        };
        const int64_t limitMs = TimeoutMs(timeout);
        if (limitMs == 0) {
            const Unlocked release;
            take(0);
        } else {
            WaitInSlices(limitMs, take);
        }
        py::object loads = py::module_::import("json").attr("loads");
        py::list out;
        for (const std::string& text : taken)
            out.append(loads(text));
        return out;
    }

    // A running total over the life of the object: neither Events() nor a restart sets it back.
    uint64_t EventsDropped() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return eventsDropped_;
    }

    py::dict Stats() const
    {
        BridgeStats s;
        {
            const Unlocked release;
            s = bridge_.Stats();
        }
        return ToPython(dmxusb::BridgeStatsRecord(s));
    }

private:
    struct Http {
        std::string listen, tokenFile;  // "http" of the configuration (listen "": no page)
    };

    // The web page of "http", as dmxusb bridge serves it: started, left
    // running when its settings and token did not change, started again
    // when they did, stopped without them. BadConfig (field "http") when
    // they cannot be taken.
    void Page()
    {
#ifdef DMXUSB_WEB
        page_.SetConfig(config_);
        enttec::web::WebError e;
        {
            const Unlocked release;
            enttec::web::WebOptions o;
            if (!http_.listen.empty())
                e = enttec::web::MakeWebOptions(http_.listen, http_.tokenFile, &o);
            const std::string key = http_.listen.empty() ? "" : o.listen.Text() + "\n" + o.token;
            if (e.Ok() && !(web_.Running() && key == pageKey_)) {
                web_.Stop();
                pageKey_.clear();
                if (!key.empty())
                    e = web_.Start(o, page_.Api());
                if (e.Ok())
                    pageKey_ = key;
            }
            bridge_.SetWebPage(web_.Running());
        }
        if (!e.Ok())
            Raise(GetErrors().badConfig, "bridge: http: " + e.text,
                  {{"field", py::str("http")}, {"path", py::none()}});
#else
        if (!http_.listen.empty())
            Raise(GetErrors().badConfig, "bridge: http: this module is built without the web page",
                  {{"field", py::str("http")}, {"path", py::none()}});
#endif
    }

    // The dict as the reader takes a file, its devices looked for where the
    // tool looks (DMXUSB_DEV). BadConfig names the field.
    static BridgeConfig Read(const py::dict& config, Http* http)
    {
        const std::string text = py::module_::import("json").attr("dumps")(config).cast<std::string>();
        dmxusb::BridgeConfigRead read = dmxusb::ReadBridgeConfigText(text);
        if (!read.ok) {
            // One line of json.dumps: the line tells nothing.
            dmxusb::BridgeConfigError e = read.error;
            e.line = 0;
            Raise(GetErrors().badConfig, dmxusb::BridgeConfigErrorText("", e),
                  {{"field", e.path.empty() ? py::object(py::none()) : py::object(py::str(e.path))},
                   {"path", py::none()}});
        }
        const char* dev = std::getenv("DMXUSB_DEV");
        const std::string root = dev && *dev ? dev : "/dev";
        for (BridgeOutput& o : read.config.outputs)
            o.stream.devRoot = root;
        for (BridgeInput& in : read.config.inputs)
            in.devRoot = root;
        http->listen = read.httpListen;
        http->tokenFile = read.httpTokenFile;
        return read.config;
    }

    void Push(const BridgeEvent& e)
    {
        std::string text = dmxusb::BridgeEventJson(e, EpochSeconds());
#ifdef DMXUSB_WEB
        page_.OnEvent(e, text);
#endif
        const std::lock_guard<std::mutex> lock(mu_);
        if (events_.size() >= kMaxEvents) {
            events_.pop_front();
            ++eventsDropped_;
        }
        events_.push_back(std::move(text));
        cv_.notify_all();
    }

    Http http_;
    BridgeConfig config_;
    bool active_ = false;  // started: the library's bridge runs unless the config runs nothing
    DmxBridge bridge_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> events_;
    uint64_t eventsDropped_ = 0;
#ifdef DMXUSB_WEB
    enttec::web::BridgeWeb page_{&bridge_, DMXUSB_VERSION, EpochSeconds(), nullptr};
    enttec::web::WebServer web_;
    std::string pageKey_;  // the running page's address and token ("": none)
#endif
};

}  // namespace

void BindBridge(py::module_& m)
{
    py::class_<PyBridge>(m, "Bridge", R"doc(sACN and Art-Net from the network out through the interfaces.

Bridge(config): `config` is a dict with the schema of `dmxusb bridge --config`
(bind, allow, name, outputs, inputs; see dmxusb(1)); a config that cannot run
raises BadConfig, whose .field names the field ("outputs[0].sacn"). Devices
are looked for under $DMXUSB_DEV (default /dev), as dmxusb does. The bridge
runs on threads of the library's own: one that reads every socket, and a
stream for each output. start() (or a with block) starts it, stop() stops
it; events() gives what happened since the last call as the dicts that
`dmxusb bridge --json` prints.)doc")
        .def(py::init<const py::dict&>(), py::arg("config"),
             "Reads and checks `config`; starts nothing (start() does).")
        .def("start", &PyBridge::Start,
             "Binds the sockets, joins the groups and opens every output (absent\n"
             "interfaces are waited for); raises Error when it cannot (a port in use).\n"
             "Does nothing when running.")
        .def("reload", &PyBridge::Reload, py::arg("config"),
             "Applies a new config, all or nothing: outputs whose settings did not\n"
             "change run on untouched. BadConfig or Error leave the running one as it was.")
        .def("stop", &PyBridge::Stop, "Stops the bridge and closes every output.")
        .def(
            "__enter__",
            [](PyBridge& b) -> PyBridge& {
                b.Start();
                return b;
            },
            py::return_value_policy::reference, "start(); the bridge itself.")
        .def(
            "__exit__",
            [](PyBridge& b, py::args) {
                b.Stop();
                return false;
            },
            "stop(); an exception of the with block goes on.")
        .def("events", &PyBridge::Events, py::arg("timeout") = 0,
             "The events since the last call (source, source_lost, source_refused,\n"
             "interface_lost, interface_back, reload), oldest first, as `dmxusb bridge\n"
             "--json` prints them; when there are none, waits up to `timeout` seconds\n"
             "(None: until one comes) for the first. Releases the GIL while it waits. The\n"
             "bridge keeps the last 10000 (events_dropped counts those it let go).")
        .def_property_readonly("events_dropped", &PyBridge::EventsDropped,
                               "Events let go because events() was not called for 10000 of them.")
        .def_property_readonly("running", &PyBridge::Running, "True while the bridge runs.")
        .def_property_readonly(
            "stats", &PyBridge::Stats,
            "The bridge's counters as a dict: datagrams, reads, dropped and rejected\n"
            "by reason, and for each output its device, state, sources and stream (the\n"
            "keys of StreamStats); plain dicts, lists and numbers, as json.dumps takes.");
}

}  // namespace dmxpy
