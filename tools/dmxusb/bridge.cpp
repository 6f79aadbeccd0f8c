// dmxusb bridge: sACN and Art-Net universes from the network out through
// one interface (the command line) or a rig of them (--config FILE), until
// SIGINT or SIGTERM; SIGHUP reloads the file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_config.h"
#include "bridge_text.h"
#include "commands.h"
#include "common.h"
#include "stream_open.h"
#include "text.h"
#include <enttec/net/artnet.h>
#include <enttec/net/dmx_bridge.h>
#ifdef DMXUSB_WEB
#include "web_bridge.h"
#include "web_server.h"
#endif

namespace dmxusb {

using namespace enttec::net;

namespace {

const char kBridgeHelp[] =
    "   or: dmxusb bridge --config FILE [--json] [--check]\n"
    "Takes sACN (E1.31) and Art-Net universes from the network and sends them out\n"
    "through the interface on DEVICE (a DMX USB PRO, or with --open an OPEN DMX USB),\n"
    "or through every output of a configuration file. Sources are merged: the highest\n"
    "priority drives, equal priorities merge highest-takes-precedence (or with\n"
    "--merge ltp, each slot the level that changed last). ArtPoll is answered. An\n"
    "interface that is absent is waited for.\n"
    "Runs until SIGINT or SIGTERM; SIGHUP reads FILE again, and outputs whose\n"
    "settings did not change go on untouched.\n"
    "\n"
    "@options@"
    "\n"
    "Events (a source appears, is refused or is lost, an interface is lost or back,\n"
    "a reload) go to standard output; on a terminal a status line is kept on\n"
    "standard error. Under systemd (or with no terminal) the file loaded and its\n"
    "outputs are told there instead. A file with no outputs runs nothing until a\n"
    "reload gives it some.\n"
    "A bind address that is on no interface yet is waited for.\n"
    "Exit status: 0 after SIGINT or SIGTERM; 1 bad usage; 7 FILE refused (read or\n"
    "checked); 8 the bridge could not start (an address in use, out of resources, ...).\n"
    "Nothing was opened after 1, 7 or 8.\n";

// ServeBridge waits this long between two status lines, half a second, and derives its poll
// timeout from it.
const int64_t kStatusNs = 500000000;

// The bridge's own exit statuses (dmxusb(1)).
enum BridgeExit { EXIT_CONFIG_REFUSED = 7, EXIT_START_FAILED = 8 };

// ---- events and the status line

// Seconds since the epoch, to the millisecond.
double EpochSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The integer division drops what is below a millisecond before the sum: 5 s and 123987654 ns
    // give 5.123.
    return double(ts.tv_sec) + double(ts.tv_nsec / 1000000) / 1000.0;
}

class Printer {
public:
    Printer(bool json, bool statusLine) : json_(json), statusLine_(statusLine) {}

    void Event(const BridgeEvent& e)
    {
        std::lock_guard<std::mutex> lock(mu_);
        ClearStatus();
        if (json_) {
            // One object a line, whatever PrintJson's layout. A source names
            // itself: its bytes need not be UTF-8.
            std::printf("%s\n", BridgeEventJson(e, EpochSeconds()).c_str());
        } else {
            std::printf("%s\n", BridgeEventText(e).c_str());
        }
        std::fflush(stdout);
    }

    void Status(const BridgeStats& s, bool idle)
    {
        if (!statusLine_)
            return;
        if (TakeWindowChange() || columns_ == 0)
            columns_ = TerminalColumns(STDERR_FILENO);
        // One column short of the width: a line that fills it wraps on some
        // terminals. The page's address goes first, so that it stays.
        const std::string page = page_.empty() ? "" : "page " + page_ + "  ";
        const size_t width = columns_ - 1 > page.size() + 20 ? columns_ - 1 - page.size() : columns_ - 1;
        const std::string line = (width < columns_ - 1 ? page : "") + BridgeStatusLine(s, idle, width);
        std::lock_guard<std::mutex> lock(mu_);
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    // A line on standard error that the status line gives way to.
    void Say(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mu_);
        ClearStatus();
        Error(text);
    }
    void End()
    {
        std::lock_guard<std::mutex> lock(mu_);
        ClearStatus();
    }
    // The web page's address ("127.0.0.1:8512"; "": none), named by the status line.
    void SetPage(const std::string& address) { page_ = address; }

private:
    void ClearStatus()
    {
        if (shown_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            shown_ = false;
        }
    }

    std::mutex mu_;
    bool json_;
    bool statusLine_;
    bool shown_ = false;
    size_t columns_ = 0;
    std::string page_;
};

// FILE read, its devices looked for where the tool looks (DMXUSB_DEV).
BridgeConfigRead ReadConfig(const std::string& file)
{
    // Used at the start and for each reload, so both give the outputs and inputs the same kind of
    // root. The root is filled in even when the read failed; callers must look at ok before they
    // use the config.
    BridgeConfigRead read = ReadBridgeConfigFile(file);
    const std::string root = DevRoot();
    for (BridgeOutput& o : read.config.outputs)
        o.stream.devRoot = root;
    for (BridgeInput& in : read.config.inputs)
        in.devRoot = root;
    return read;
}

struct BridgeArgs {
    BridgeConfig config;
    BridgeOutput out;
    std::string file;
    bool json = false, outputOption = false, timing = false, checkOnly = false;
    bool rigOption = false;  // --bind, --allow or --name: the file's to give
    bool hold = false;  // --hold given
    std::string http, httpTokenFile;  // the web page's [ADDR:]PORT and token file
    std::string fileHttp, fileHttpTokenFile;  // the file's "http" (the command line's go first)
};

// The help's figures are the library's.
static_assert(kSacnMaxUniverse == 63999 && kArtMaxPortAddress == 32767 && kSacnMaxPriority == 200 &&
                  MergerOptions{}.artnetPriority == 100 && kOpenRateMax == 44 && kProRateMax == 40 &&
                  kBreakUsMin == 92 && kBreakUsMax == 1000 && kMabUsMin == 12 && kMabUsMax == 1000 &&
                  kSlotsMin == 1 && kSlotsMax == 512,
              "bridge's help no longer matches the library");

// The one output of the command line, for an option that sets it.
BridgeOutput& Output(BridgeArgs& a)
{
    // Asking for the output is what marks an output option as given, and TakeBridgeArgs refuses
    // that together with --config. A new option for the output should go through here or set the
    // flag itself.
    a.outputOption = true;
    return a.out;
}

std::string TakeInt(const char* value, long lo, long hi, int* out, const std::string& problem)
{
    long n = 0;
    if (!ParseInt(value, lo, hi, &n)) {
        // Digits beyond any field's range (2**70 written out) are a number, only too large.
        const std::string v = value ? value : "";
        const bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
        return (digits && v.size() > 9 ? "far out of range: " : "") + problem;
    }
    *out = int(n);
    return std::string();
}

const OptionRow<BridgeArgs> kBridgeOptions[] = {
    {{"sacn", 's', "UNIVERSE", "sACN universe, 1 to 63999 (multicast group joined)"},
     [](BridgeArgs& a, const char* v) {
         BridgeOutput& out = Output(a);
         return TakeInt(v, 1, kSacnMaxUniverse, &out.sacnUniverse,
                        "UNIVERSE is 1 to " + std::to_string(kSacnMaxUniverse));
     }},
    {{"artnet", 'a', "PORT-ADDRESS",
      "Art-Net port-address, 0 to 32767 or NET.SUB.UNI (0-127, 0-15, 0-15); at least one of the two"},
     [](BridgeArgs& a, const char* v) {
         BridgeOutput& out = Output(a);
         if (ParsePortAddress(v, &out.artnetPortAddress))
             return std::string();
         return "PORT-ADDRESS is 0 to " + std::to_string(kArtMaxPortAddress) +
                " or NET.SUB.UNI (0-127, 0-15, 0-15)";
     }},
    {{"priority", 'p', "N", "the priority Art-Net sources count at, 0 to 200 (default 100)"},
     [](BridgeArgs& a, const char* v) {
         BridgeOutput& out = Output(a);
         return TakeInt(v, 0, kSacnMaxPriority, &out.merge.artnetPriority,
                        "N is 0 to " + std::to_string(kSacnMaxPriority));
     }},
    {{"merge", 0, "htp|ltp", "equal priorities: highest level or latest change"},
     [](BridgeArgs& a, const char* v) {
         BridgeOutput& out = Output(a);
         const std::string value = v;
         if (value != "htp" && value != "ltp")
             return std::string("htp or ltp");
         out.merge.merge = value == "ltp" ? MergeMode::Ltp : MergeMode::Htp;
         return std::string();
     }},
    {{"loss", 0, "hold|blackout",
      "when the last source is lost: keep the look (default) or go dark after --hold"},
     [](BridgeArgs& a, const char* v) {
         BridgeOutput& out = Output(a);
         const std::string value = v;
         if (value != "hold" && value != "blackout")
             return std::string("hold or blackout");
         out.merge.loss = value == "blackout" ? LossMode::Blackout : LossMode::Hold;
         return std::string();
     }},
    {{"hold", 0, "SECONDS", "with --loss blackout, how long the look stays (0)"},
     [](BridgeArgs& a, const char* v) {
         BridgeOutput& out = Output(a);
         double seconds = 0;
         if (std::string(v) != "0" && !ParseSeconds(v, &seconds))
             return std::string("SECONDS is 0 or more");
         out.merge.holdNs = int64_t(std::llround(seconds * 1e9));
         a.hold = true;
         return std::string();
     }},
    {{"rdm", 0, nullptr,
      "an Art-Net RDM gateway on the output (a DMX USB PRO with --artnet): its own discovery, "
      "ArtTodData and ArtRdm "
      "for the consoles"},
     [](BridgeArgs& a, const char*) {
         Output(a).rdm = true;
         return std::string();
     }},
    {{"rdm-interval", 0, "SECONDS",
      "with --rdm, background discovery every SECONDS, 10 to 3600 (default 60)"},
     [](BridgeArgs& a, const char* v) {
         return TakeInt(v, 10, 3600, &Output(a).rdmIntervalS, "SECONDS is 10 to 3600");
     }},
    {{"bind", 0, "ADDRESS",
      "listen on this IPv4 address (default 0.0.0.0); also the address in ArtPollReply and the "
      "interface on which "
      "groups are joined"},
     [](BridgeArgs& a, const char* v) {
         a.config.bind = v;
         a.rigOption = true;
         return std::string();
     }},
    {{"allow", 0, "CIDR", "take datagrams only from these networks (repeatable; default: every source)",
      kRepeatable},
     [](BridgeArgs& a, const char* v) {
         a.config.allow.push_back(v);
         a.rigOption = true;
         return std::string();
     }},
    {{"name", 'n', "NAME", "the node's name (ArtPollReply, sACN source name)"},
     [](BridgeArgs& a, const char* v) {
         a.config.name = v;
         a.rigOption = true;
         return std::string();
     }},
    {{"open", 'o', nullptr, "the interface is an OPEN DMX USB"},
     [](BridgeArgs& a, const char*) {
         Output(a).kind = OPEN_DMX_USB;
         return std::string();
     }},
    {{"rate", 'r', "HZ", "frames per second: OPEN 1 to 44, PRO at most 40"},
     [](BridgeArgs& a, const char* v) {
         BridgeOutput& out = Output(a);
         return TakeInt(v, 0, 1000000, &out.stream.rate, "HZ is a whole number of frames per second");
     }},
    {{"break", 'b', "US", "OPEN only: break, 92 to 1000 microseconds"},
     [](BridgeArgs& a, const char* v) {
         a.outputOption = a.timing = true;
         return TakeInt(v, 0, 1000000, &a.out.stream.breakUs, "US is microseconds");
     }},
    {{"mab", 'm', "US", "OPEN only: mark-after-break, 12 to 1000 microseconds"},
     [](BridgeArgs& a, const char* v) {
         a.outputOption = a.timing = true;
         return TakeInt(v, 0, 1000000, &a.out.stream.mabUs, "US is microseconds");
     }},
    {{"slots", 0, "N", "slots sent in each frame, 1 to 512 (default 512)"},
     [](BridgeArgs& a, const char* v) {
         return TakeInt(v, 0, 1000000, &Output(a).stream.slots, "N is a whole number of slots");
     }},
    {{"config", 'c', "FILE", "a rig: a JSON object, see dmxusb(1)", kNotInSynopsis | kInsteadOfOperands},
     [](BridgeArgs& a, const char* v) {
         a.file = v;
         return std::string();
     }},
    {{"check", 0, nullptr, "check the command line or FILE, open nothing, exit", kNotInSynopsis},
     SetFlag<BridgeArgs, &BridgeArgs::checkOnly>},
    {{"json", 'j', nullptr, "events as JSON objects, one a line"},
     SetFlag<BridgeArgs, &BridgeArgs::json>},
    {{"http", 0, "[ADDR:]PORT", "serve the web page on ADDR (127.0.0.1) and PORT", kNotInSynopsis},
     [](BridgeArgs& a, const char* v) {
         a.http = v;
         return std::string();
     }},
    {{"http-token-file", 0, "FILE", "the page's token for writes: FILE's first line (mode 600)",
      kNotInSynopsis},
     [](BridgeArgs& a, const char* v) {
         a.httpTokenFile = v;
         return std::string();
     }},
};

// The one output of the command line, checked as the options were typed: -1 when ready, else the
// exit status of a usage error.
int TakeCommandLineOutput(const Command& c, const std::vector<std::string>& operands, BridgeArgs& a)
{
    BridgeOutput& out = a.out;
    if (operands.size() > 1)
        return UsageError(c, "one DEVICE only; a rig of several goes in --config FILE");
    const int status = TakeDevice(c, operands, 1, &out.device);
    if (status >= 0)
        return status;
    if (out.sacnUniverse == 0 && out.artnetPortAddress < 0)
        return UsageError(c, "give --sacn UNIVERSE, --artnet PORT-ADDRESS or both");
    if (a.timing && out.kind != OPEN_DMX_USB)
        return UsageError(c, "--break and --mab are for an OPEN DMX USB (with --open)");
    if (a.hold && out.merge.loss != LossMode::Blackout)
        return UsageError(
            c, "--hold is for --loss blackout (with --loss hold the look stays until a source "
               "comes)");
    // A frame too long for the rate is told as send tells it: with the highest rate it holds.
    if (CheckStreamOptionFields(out.kind, out.stream).result == StreamResult::RateTooHigh)
        return UsageError(c, FrameTooLongText(out.stream));
    a.config.outputs.push_back(out);
    const BridgeConfigError error = CheckBridgeConfig(a.config);
    if (error.Ok())
        return -1;
    // The library names the field; the option is what the user typed.
    std::string option = error.path.substr(error.path.find('.') + 1);
    if (option == "bind" || option.compare(0, 5, "allow") == 0)
        option = option.substr(0, 5);
    return UsageError(c, "--" + option + ": " + Shown(error.message, 400));
}

// The options, then the rig from FILE or the command line: -1 when a.config is ready, else the exit
// status.
int TakeBridgeArgs(const Command& c, int argc, char** argv, BridgeArgs& a)
{
    a.out.stream.devRoot = DevRoot();
    a.out.stream.input = InputMode::Off;
    std::vector<std::string> operands;
    const int status = ParseOptions(c, argc, argv, kBridgeOptions, a, &operands);
    if (status >= 0)
        return status;
    if (a.file.empty())
        return TakeCommandLineOutput(c, operands, a);
    if (!operands.empty() || a.outputOption || a.rigOption)
        return UsageError(
            c, "with --config, the file gives the devices and every setting (--bind, --allow, "
               "--name and the output's options are keys of it)");
    const BridgeConfigRead read = ReadConfig(a.file);
    if (!read.ok)
        return Fail(BridgeConfigErrorText(a.file, read.error), "config", EXIT_CONFIG_REFUSED);
    a.config = read.config;
    a.fileHttp = read.httpListen;
    a.fileHttpTokenFile = read.httpTokenFile;
    return -1;
}

bool RunsNothing(const BridgeConfig& c) { return c.outputs.empty() && c.inputs.empty(); }

// "FILE: 2 outputs, 1 input" ("the command line: ...").
std::string RigText(const std::string& file, const BridgeConfig& c)
{
    return (file.empty() ? std::string("the command line") : Shown(file, 1000)) + ": " +
           Count(c.outputs.size(), "output") + ", " + Count(c.inputs.size(), "input");
}

// --check: the rig, or (with --json) one object: ok, config (the file, or
// null for the command line), outputs and inputs.
int PrintCheck(const BridgeArgs& a)
{
    // Reached once TakeBridgeArgs has accepted the configuration, so ok is a constant here; a
    // refused one has already ended the command with its error. Signals and the bridge are not set
    // up at this point.
    if (a.json) {
        Json doc;
        doc["ok"] = true;
        doc["config"] = a.file.empty() ? Json(nullptr) : Json(a.file);
        doc["outputs"] = a.config.outputs.size();
        doc["inputs"] = a.config.inputs.size();
        PrintJson(doc);
    } else {
        std::printf("%s: ok%s\n", RigText(a.file, a.config).c_str(),
                    RunsNothing(a.config) ? " (runs nothing)" : "");
    }
    return EXIT_DONE;
}

// Started by systemd (its unit gives JOURNAL_STREAM and INVOCATION_ID), or
// with no terminal on standard error: the lines go to a log, where a status
// line has no place and the start is told.
bool UnderService()
{
    // One of the two is enough, and a variable set to an empty string counts as absent.
    for (const char* name : {"JOURNAL_STREAM", "INVOCATION_ID"}) {
        const char* v = std::getenv(name);
        if (v && *v)
            return true;
    }
    return isatty(STDERR_FILENO) != 1;
}

const char kReloadRefused[] = "reload refused, the running configuration stays";

// The bridge as the tool runs it: a configuration that runs nothing starts
// nothing (no socket is bound), and waits for a reload that gives it outputs.
class Rig {
public:
    Rig(Printer& printer, std::string file, bool service, std::string http = "",
        std::string httpTokenFile = "")
        : printer_(printer), file_(std::move(file)), service_(service), http_(std::move(http)),
          httpTokenFile_(std::move(httpTokenFile))
    {
        bridge_.SetEventCallback([this](const BridgeEvent& e) {
            printer_.Event(e);
#ifdef DMXUSB_WEB
            page_.OnEvent(e, BridgeEventJson(e, EpochSeconds()));
#endif
        });
    }
    ~Rig()
    {
#ifdef DMXUSB_WEB
        web_.Stop();
#endif
        bridge_.Stop();
    }
#ifdef DMXUSB_WEB
    // The web page as the command line (first) and the file give it:
    // started, started again with new settings, or left running as it is
    // when they did not change (a new start that fails puts the old one
    // back). "" when so, else why not.
    std::string Page(const std::string& fileListen, const std::string& fileTokenFile)
    {
        const std::string listen = http_.empty() ? fileListen : http_;
        const std::string tokenFile = httpTokenFile_.empty() ? fileTokenFile : httpTokenFile_;
        if (listen.empty()) {
            web_.Stop();
            bridge_.SetWebPage(false);
            printer_.SetPage("");
            pageKey_.clear();
            return "";
        }
        enttec::web::WebOptions o;
        const enttec::web::WebError e = enttec::web::MakeWebOptions(listen, tokenFile, &o);
        if (!e.Ok())
            return e.text;
        const std::string key = o.listen.Text() + "\n" + o.token;
        if (web_.Running() && key == pageKey_)
            return "";
        web_.Stop();
        const enttec::web::WebError started = web_.Start(o, page_.Api());
        if (!started.Ok()) {
            if (!pageKey_.empty() && web_.Start(pageOptions_, page_.Api()).Ok())
                return started.text + "; the page goes on at " + web_.Address();
            pageKey_.clear();
            bridge_.SetWebPage(false);
            return started.text;
        }
        bridge_.SetWebPage(true);
        printer_.SetPage(web_.Address());
        pageKey_ = key;
        pageOptions_ = o;
        printer_.Say("bridge: web page on http://" + web_.Address() + "/");
        return "";
    }
#endif

    // Ok() when applied (or nothing to run), else why not; nothing changes
    // then but what the error's `stopped` names.
    BridgeError Apply(const BridgeConfig& config)
    {
        const bool was = running_;
        if (RunsNothing(config)) {
            bridge_.Stop();
            running_ = false;
        } else {
            const BridgeError error = running_ ? bridge_.Reload(config) : bridge_.Start(config);
            if (!error.Ok())
                return error;
            running_ = true;
        }
        // The library tells a reload of a running bridge; from or to nothing, the tool does.
        std::vector<std::string> devices;
        for (const BridgeOutput& o : config.outputs)
            devices.push_back(o.device);
        if (started_ && !(was && running_)) {
            BridgeEvent e;
            e.kind = BridgeEvent::Kind::Reload;
            e.added = running_ ? devices : std::vector<std::string>();
            e.removed = was ? devices_ : std::vector<std::string>();
            printer_.Event(e);
        }
        devices_ = devices;
        started_ = true;
#ifdef DMXUSB_WEB
        page_.SetConfig(config);
#endif
        Told(config);
        return {};
    }
    // SIGHUP: FILE read again and applied, or the running configuration kept.
    void Reload()
    {
        if (file_.empty()) {
            printer_.Say("SIGHUP: nothing to reload without --config");
            return;
        }
        const BridgeConfigRead read = ReadConfig(file_);
        if (!read.ok) {
            printer_.Say(BridgeConfigErrorText(file_, read.error) + "; " + kReloadRefused);
            return;
        }
        const BridgeError error = Apply(read.config);
        if (error.Ok()) {
#ifdef DMXUSB_WEB
            const std::string page = Page(read.httpListen, read.httpTokenFile);
            if (!page.empty())
                printer_.Say("http: " + Shown(page, 1000));
#endif
            return;
        }
        // What could not be put back is said as it is.
        printer_.Say(Shown(error.Text(), 1000) + "; " +
                     (error.stopped.empty()
                          ? kReloadRefused
                          : "reload refused, the rest of the running configuration stays"));
    }
    BridgeStats Stats() const { return running_ ? bridge_.Stats() : BridgeStats(); }
    bool Idle() const { return !running_; }

private:
    void Told(const BridgeConfig& config)
    {
        const std::string from = file_.empty() ? std::string("the command line") : Shown(file_, 1000);
        if (RunsNothing(config)) {
            printer_.Say("bridge: loaded " + from +
                         ": no outputs and no inputs, so nothing runs; waiting for a "
                         "reload (SIGHUP) once it is edited");
            return;
        }
        if (service_)
            printer_.Say("bridge: loaded " + RigText(file_, config) + "; listening on " + config.bind);
        const BridgeStats stats = bridge_.Stats();
        // Once for each address waited for.
        if (stats.waitingForAddress && toldWaiting_ != config.bind)
            printer_.Say("bridge: waiting for " + config.bind +
                         " (on no interface yet): its universes are taken when it comes");
        toldWaiting_ = stats.waitingForAddress ? config.bind : std::string();
        if (const uint64_t failed = stats.joinFailures)
            printer_.Say(std::to_string(failed) + " multicast group(s) could not be joined on " +
                         config.bind + " (no multicast route?): those universes come only by unicast");
    }

    Printer& printer_;
    const std::string file_;
    const bool service_;
    const std::string http_, httpTokenFile_;  // the command line's page settings
    DmxBridge bridge_;
    std::vector<std::string> devices_;  // the outputs running
    std::string toldWaiting_;  // the bind address said to be waited for
    bool running_ = false, started_ = false;
#ifdef DMXUSB_WEB
    // POST /api/reload: the file read again, as SIGHUP does (on the main thread).
    enttec::web::WebReply PageReload() const
    {
        if (file_.empty())
            return enttec::web::WebReply::Fail(503, "not_offered", "nothing to reload without --config");
        kill(getpid(), SIGHUP);
        return enttec::web::WebReply{202, "{\"reloading\":true}", "", ""};
    }
    enttec::web::BridgeWeb page_{&bridge_, DMXUSB_VERSION, EpochSeconds(),
                                 [this] { return PageReload(); }};
    enttec::web::WebServer web_;
    std::string pageKey_;  // the running page's address and token ("": none)
    enttec::web::WebOptions pageOptions_;
#endif
};

// Until SIGINT or SIGTERM: the status line kept, SIGHUP answered.
void ServeBridge(Rig& rig, Printer& printer, bool statusLine)
{
    int64_t nextStatusNs = NowNs();
    while (!StopRequested()) {
        const int64_t now = NowNs();
        if (statusLine && now >= nextStatusNs) {
            printer.Status(rig.Stats(), rig.Idle());
            nextStatusNs = now + kStatusNs;
        }
        struct pollfd fds[2] = {{StopFd(), POLLIN, 0}, {ReloadFd(), POLLIN, 0}};
        poll(fds, 2, statusLine ? int((nextStatusNs - now) / 1000000 + 1) : 1000);
        if (TakeReload())
            rig.Reload();
    }
}

int RunBridge(const Command& c, int argc, char** argv)
{
    BridgeArgs a;
    const int status = TakeBridgeArgs(c, argc, argv, a);
    if (status >= 0)
        return status;
#ifdef DMXUSB_WEB
    const std::string listen = a.http.empty() ? a.fileHttp : a.http;
    if (!listen.empty()) {
        enttec::web::WebOptions web;
        const enttec::web::WebError e = enttec::web::MakeWebOptions(
            listen, a.httpTokenFile.empty() ? a.fileHttpTokenFile : a.httpTokenFile, &web);
        if (!e.Ok())
            return Fail(Shown(e.text, 1000), "http", EXIT_CONFIG_REFUSED);
    }
#else
    if (!a.http.empty() || !a.fileHttp.empty())
        return Fail("this dmxusb is built without the web page (libmicrohttpd)", "http", EXIT_USAGE);
#endif
    if (a.checkOnly)
        return PrintCheck(a);
    if (!InstallStopSignals() || !InstallReloadSignal())
        return Fail("cannot set up signal handling", "signals", EXIT_USAGE);
    const bool service = UnderService();
    // A status line only where the terminal can clear one.
    const bool statusLine = !service && TerminalCan(STDERR_FILENO, "el") && WatchWindowSize();
    Printer printer(a.json, statusLine);
    {
        Rig rig(printer, a.file, service, a.http, a.httpTokenFile);
        const BridgeError error = rig.Apply(a.config);
        if (!error.Ok())
            return Fail(Shown(error.Text(), 1000), "failed", EXIT_START_FAILED);
#ifdef DMXUSB_WEB
        const std::string page = rig.Page(a.fileHttp, a.fileHttpTokenFile);
        if (!page.empty())
            return Fail(Shown(page, 1000), "http", EXIT_START_FAILED);
#endif
        ServeBridge(rig, printer, statusLine);
    }
    printer.End();
    return EXIT_DONE;
}

}  // namespace

const Command kBridgeCommand = {
    "bridge",    "DEVICE",
    "",          "sACN and Art-Net to the interfaces, one or a rig (--config FILE)",
    kBridgeHelp, OptionsOf(kBridgeOptions),
    {},          nullptr,
    RunBridge};

}  // namespace dmxusb
