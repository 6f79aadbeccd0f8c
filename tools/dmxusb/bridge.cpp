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
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <enttec/net/artnet.h>
#include "bridge_config.h"
#include "commands.h"
#include "common.h"
#include <enttec/net/dmx_bridge.h>
#include "stream_open.h"
#include "text.h"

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
    "Events (a source appears or is lost, an interface is lost or back, a reload)\n"
    "go to standard output; on a terminal a status line is kept on standard error.\n"
    "Exit status: 0 after SIGINT or SIGTERM; 1 bad usage, a bad file or an address\n"
    "that cannot be bound (nothing was opened then).\n";

const int64_t kStatusNs = 500000000;

int g_hup[2] = {-1, -1};
volatile sig_atomic_t g_hupFlag = 0;

void OnHup(int)
{
    g_hupFlag = 1;
    const int saved = errno;
    const char b = 1;
    (void)!write(g_hup[1], &b, 1);
    errno = saved;
}

bool InstallHup()
{
    return pipe2(g_hup, O_CLOEXEC | O_NONBLOCK) == 0 && HandleSignal(SIGHUP, OnHup);
}

// ---- events and the status line

class Printer {
public:
    Printer(bool json, bool statusLine) : json_(json), statusLine_(statusLine) {}

    void Event(const BridgeEvent& e)
    {
        std::lock_guard<std::mutex> lock(mu_);
        ClearStatus();
        if (json_) {
            Json doc;
            doc["event"] = BridgeEventName(e.kind);
            if (e.kind != BridgeEvent::Kind::Reload)
                doc["output"] = e.device;
            if (e.kind == BridgeEvent::Kind::Source || e.kind == BridgeEvent::Kind::SourceLost ||
                e.kind == BridgeEvent::Kind::SourceRefused) {
                const bool sacn = e.protocol == Protocol::Sacn;
                doc["protocol"] = sacn ? "sacn" : "artnet";
                doc["universe"] = e.universe;
                if (sacn) {
                    doc["name"] = e.name;
                    doc["cid"] = e.cid;
                } else {
                    doc["address"] = e.address;
                }
                doc["priority"] = e.priority;
                if (e.kind == BridgeEvent::Kind::SourceLost)
                    doc["terminated"] = e.terminated;
            }
            if (e.kind == BridgeEvent::Kind::InterfaceLost)
                doc["reason"] = e.reason;
            if (e.kind == BridgeEvent::Kind::Reload) {
                doc["kept"] = e.kept;
                doc["restarted"] = e.restarted;
                doc["added"] = e.added;
                doc["removed"] = e.removed;
            }
            // One object a line, whatever PrintJson's layout.
            // A source names itself: its bytes need not be UTF-8.
            std::printf("%s\n", doc.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        } else {
            std::printf("%s\n", EventText(e).c_str());
        }
        std::fflush(stdout);
    }

    void Status(const BridgeStats& s)
    {
        if (!statusLine_)
            return;
        if (TakeWindowChange() || columns_ == 0)
            columns_ = TerminalColumns(STDERR_FILENO);
        std::vector<std::string> fields;
        uint64_t dropped = s.Malformed();
        for (uint64_t d : s.dropped)
            dropped += d;
        // The outputs first: what does not fit is left out from the end.
        for (const BridgeOutputStats& o : s.outputs)
            fields.push_back(o.device.substr(o.device.rfind('/') + 1) + " " +
                             (o.waiting ? "waiting" : o.state == StreamState::Running ? "running" : "lost") +
                             " " + Count(uint64_t(o.liveSources), "source"));
        fields.push_back(Count(s.datagrams, "datagram"));
        fields.push_back(std::to_string(dropped) + " dropped");
        // One column short of the width: a line that fills it wraps on some terminals.
        const std::string line = FitLine("bridge", fields, columns_ - 1);
        std::lock_guard<std::mutex> lock(mu_);
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    void End()
    {
        std::lock_guard<std::mutex> lock(mu_);
        ClearStatus();
    }

private:
    void ClearStatus()
    {
        if (shown_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            shown_ = false;
        }
    }
    static std::string EventText(const BridgeEvent& e)
    {
        const std::string where = " on " + e.device;
        const bool sacn = e.protocol == Protocol::Sacn;
        const std::string source =
            sacn ? "sACN universe " + std::to_string(e.universe) + " from \"" + Shown(e.name, 64) + "\" (cid " +
                       e.cid + ")"
                 : "Art-Net port-address " + std::to_string(e.universe) + " from " + e.address;
        switch (e.kind) {
        case BridgeEvent::Kind::Source:
            return "source: " + source + ", priority " + std::to_string(e.priority) + where;
        case BridgeEvent::Kind::SourceLost:
            return "source lost: " + source + ", priority " + std::to_string(e.priority) + where +
                   (e.terminated ? " (stream terminated)" : " (no data)");
        case BridgeEvent::Kind::InterfaceLost:
            return "interface lost: " + e.device + " (" + e.reason + "), waiting for it";
        case BridgeEvent::Kind::InterfaceBack:
            return "interface back: " + e.device;
        case BridgeEvent::Kind::SourceRefused:
            return "source refused: " + source + ", priority " + std::to_string(e.priority) + where +
                   " (too many sources)";
        case BridgeEvent::Kind::Reload: {
            std::string changes;
            const std::pair<const char*, const std::vector<std::string>*> lists[] = {
                {"kept", &e.kept}, {"restarted", &e.restarted}, {"added", &e.added}, {"removed", &e.removed}};
            for (const auto& l : lists)
                if (!l.second->empty()) {
                    changes += std::string(changes.empty() ? " (" : "; ") + l.first + ":";
                    for (const std::string& d : *l.second)
                        changes += " " + d;
                }
            return "reload: configuration applied" + (changes.empty() ? changes : changes + ")");
        }
        }
        return "";
    }

    std::mutex mu_;
    bool json_;
    bool statusLine_;
    bool shown_ = false;
    size_t columns_ = 0;
};


// FILE read, its devices looked for where the tool looks (DMXUSB_DEV).
BridgeConfigRead ReadConfig(const std::string& file)
{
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
};

// The help's figures are the library's.
static_assert(kSacnMaxUniverse == 63999 && kArtMaxPortAddress == 32767 && kSacnMaxPriority == 200 &&
                  MergerOptions{}.artnetPriority == 100 && kOpenRateMax == 44 && kProRateMax == 40 &&
                  kBreakUsMin == 92 && kBreakUsMax == 1000 && kMabUsMin == 12 && kMabUsMax == 1000,
              "bridge's help no longer matches the library");

// The one output of the command line, for an option that sets it.
BridgeOutput& Output(BridgeArgs& a)
{
    a.outputOption = true;
    return a.out;
}

std::string TakeInt(const char* value, long lo, long hi, int* out, const std::string& problem)
{
    long n = 0;
    if (!ParseInt(value, lo, hi, &n))
        return problem;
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
    {{"loss", 0, "hold|blackout", "when the last source is lost: keep the look (default) or go dark after --hold"},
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
         return std::string();
     }},
    {{"bind", 0, "ADDRESS",
      "listen on this IPv4 address (default 0.0.0.0); also the address in ArtPollReply and the interface on which "
      "groups are joined"},
     [](BridgeArgs& a, const char* v) {
         a.config.bind = v;
         return std::string();
     }},
    {{"allow", 0, "CIDR", "take datagrams only from these networks (repeatable; default: every source)",
      kRepeatable},
     [](BridgeArgs& a, const char* v) {
         a.config.allow.push_back(v);
         return std::string();
     }},
    {{"name", 'n', "NAME", "the node's name (ArtPollReply, sACN source name)"},
     [](BridgeArgs& a, const char* v) {
         a.config.name = v;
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
         return TakeInt(v, 1, 1000, &out.stream.rate,
                        "HZ is 1 to " + std::to_string(kOpenRateMax) + " (OPEN) or 1 to " +
                            std::to_string(kProRateMax) + " (PRO)");
     }},
    {{"break", 'b', "US", "OPEN only: break, 92 to 1000 microseconds"},
     [](BridgeArgs& a, const char* v) {
         a.outputOption = a.timing = true;
         return TakeInt(v, 1, 1000000, &a.out.stream.breakUs, "US is microseconds");
     }},
    {{"mab", 'm', "US", "OPEN only: mark-after-break, 12 to 1000 microseconds"},
     [](BridgeArgs& a, const char* v) {
         a.outputOption = a.timing = true;
         return TakeInt(v, 1, 1000000, &a.out.stream.mabUs, "US is microseconds");
     }},
    {{"config", 'c', "FILE", "a rig: a JSON object, see dmxusb(1)", kNotInSynopsis | kInsteadOfOperands},
     [](BridgeArgs& a, const char* v) {
         a.file = v;
         return std::string();
     }},
    {{"check", 0, nullptr, "check the command line or FILE, open nothing, exit", kNotInSynopsis},
     SetFlag<BridgeArgs, &BridgeArgs::checkOnly>},
    {{"json", 'j', nullptr, "events as JSON objects, one a line"}, SetFlag<BridgeArgs, &BridgeArgs::json>},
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
    const long maxRate = out.kind == OPEN_DMX_USB ? 44 : 40;
    if (out.stream.rate > maxRate)
        return UsageError(c, "--rate " + std::to_string(out.stream.rate) + ": HZ is 1 to " +
                                 std::to_string(maxRate) + " for this kind");
    a.config.outputs.push_back(out);
    const enttec::net::BridgeConfigError error = CheckBridgeConfig(a.config);
    if (error.Ok())
        return -1;
    // The library names the field; the option is what the user typed.
    std::string option = error.path.substr(error.path.find('.') + 1);
    if (option == "bind" || option.compare(0, 5, "allow") == 0)
        option = option.substr(0, 5);
    return UsageError(c, "--" + option + ": " + error.message);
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
    if (!operands.empty() || a.outputOption || !a.config.allow.empty() || a.config.bind != "0.0.0.0")
        return UsageError(c, "with --config, the file gives the devices and every setting");
    const BridgeConfigRead read = ReadConfig(a.file);
    if (!read.ok) {
        Error(BridgeConfigErrorText(a.file, read.error));
        return EXIT_USAGE;
    }
    a.config = read.config;
    return -1;
}

// SIGHUP: FILE read again and applied, or the running configuration kept.
void Reload(DmxBridge& bridge, const std::string& file)
{
    char drain[16];
    while (read(g_hup[0], drain, sizeof drain) > 0) {
    }
    if (file.empty()) {
        Error("SIGHUP: nothing to reload without --config");
        return;
    }
    const BridgeConfigRead read = ReadConfig(file);
    const std::string error = read.ok ? bridge.Reload(read.config) : BridgeConfigErrorText(file, read.error);
    if (!error.empty())
        Error(error + "; reload refused, the running configuration stays");
}

// Until SIGINT or SIGTERM: the status line kept, SIGHUP answered.
void ServeBridge(DmxBridge& bridge, Printer& printer, bool statusLine, const std::string& file)
{
    int64_t nextStatusNs = NowNs();
    while (!StopRequested()) {
        const int64_t now = NowNs();
        if (statusLine && now >= nextStatusNs) {
            printer.Status(bridge.Stats());
            nextStatusNs = now + kStatusNs;
        }
        struct pollfd fds[2] = {{StopFd(), POLLIN, 0}, {g_hup[0], POLLIN, 0}};
        poll(fds, 2, statusLine ? int((nextStatusNs - now) / 1000000 + 1) : 1000);
        if (!g_hupFlag)
            continue;
        g_hupFlag = 0;
        Reload(bridge, file);
    }
}

int RunBridge(const Command& c, int argc, char** argv)
{
    BridgeArgs a;
    const int status = TakeBridgeArgs(c, argc, argv, a);
    if (status >= 0)
        return status;
    const BridgeConfig& config = a.config;
    if (a.checkOnly) {
        const size_t outs = config.outputs.size(), ins = config.inputs.size();
        std::printf("%s: %zu output%s, %zu input%s: ok\n", a.file.empty() ? "command line" : a.file.c_str(),
                    outs, outs == 1 ? "" : "s", ins, ins == 1 ? "" : "s");
        return EXIT_DONE;
    }
    if (!InstallStopSignals() || !InstallHup()) {
        Error("cannot set up signal handling");
        return EXIT_USAGE;
    }
    // A status line only where the terminal can clear one.
    const bool statusLine = isatty(STDERR_FILENO) == 1 && TerminalCan(STDERR_FILENO, "el") && WatchWindowSize();
    Printer printer(a.json, statusLine);
    DmxBridge bridge;
    bridge.SetEventCallback([&printer](const BridgeEvent& e) { printer.Event(e); });
    const std::string error = bridge.Start(config);
    if (!error.empty()) {
        Error(error);
        return EXIT_USAGE;
    }
    if (const uint64_t failed = bridge.Stats().joinFailures)
        Error(std::to_string(failed) + " multicast group(s) could not be joined on " + config.bind +
              " (no multicast route?): those universes come only by unicast");
    ServeBridge(bridge, printer, statusLine, a.file);
    bridge.Stop();
    printer.End();
    return EXIT_DONE;
}

}  // namespace

const Command kBridgeCommand = {"bridge",
                                "DEVICE",
                                "",
                                "sACN and Art-Net to the interfaces, one or a rig (--config FILE)",
                                kBridgeHelp,
                                OptionsOf(kBridgeOptions),
                                {},
                                nullptr,
                                RunBridge};

}  // namespace dmxusb
