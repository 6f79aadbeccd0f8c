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
    "priority drives, equal priorities merge highest-takes-precedence (or latest with\n"
    "--merge ltp). ArtPoll is answered. An interface that is absent is waited for.\n"
    "Runs until SIGINT or SIGTERM; SIGHUP reads FILE again, and outputs whose\n"
    "settings did not change go on untouched.\n"
    "\n"
    "  -s, --sacn UNIVERSE      sACN universe, 1 to 63999 (multicast group joined)\n"
    "  -a, --artnet PORT-ADDRESS  Art-Net port-address, 0 to 32767 or NET.SUB.UNI\n"
    "                           (0-127, 0-15, 0-15); at least one of the two\n"
    "  -p, --priority N         the priority Art-Net sources count at, 0 to 200\n"
    "                           (default 100)\n"
    "      --merge htp|ltp      equal priorities: highest level or latest packet\n"
    "      --loss hold|blackout when the last source is lost: keep the look\n"
    "                           (default) or go dark after --hold\n"
    "      --hold SECONDS       with --loss blackout, how long the look stays (0)\n"
    "      --bind ADDRESS       listen on this IPv4 address (default 0.0.0.0); also\n"
    "                           the address in ArtPollReply and the interface on\n"
    "                           which groups are joined\n"
    "      --allow CIDR         take datagrams only from these networks (repeatable;\n"
    "                           default: every source)\n"
    "  -n, --name NAME          the node's name (ArtPollReply, sACN source name)\n"
    "  -o, --open               the interface is an OPEN DMX USB\n"
    "  -r, --rate HZ            frames per second: OPEN 1 to 44, PRO at most 40\n"
    "  -b, --break US           OPEN only: break, 92 to 1000 microseconds\n"
    "  -m, --mab US             OPEN only: mark-after-break, 12 to 1000 microseconds\n"
    "  -c, --config FILE        a rig: a JSON object, see dmxusb(1)\n"
    "      --check              check the command line or FILE, open nothing, exit\n"
    "  -j, --json               events as JSON objects, one a line\n"
    "  -h, --help               this text\n"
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
            if (e.kind == BridgeEvent::Kind::Source || e.kind == BridgeEvent::Kind::SourceLost) {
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
        case BridgeEvent::Kind::Reload:
            return "reload: configuration applied";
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

enum { OPT_MERGE = 1000, OPT_LOSS, OPT_HOLD, OPT_BIND, OPT_ALLOW, OPT_CHECK };

struct BridgeArgs {
    BridgeConfig config;
    BridgeOutput out;
    std::string file;
    bool json = false, outputOption = false, timing = false, checkOnly = false;
};

// One option of bridge: -1 taken, else the exit status of a usage error.
int TakeBridgeOption(const Command& c, int id, const char* arg, BridgeArgs& a)
{
    const std::string value = arg ? arg : "";
    BridgeOutput& out = a.out;
    long n = 0;
    double seconds = 0;
    switch (id) {
    case 'j': a.json = true; return -1;
    case OPT_CHECK: a.checkOnly = true; return -1;
    case 'c': a.file = value; return -1;
    case OPT_BIND: a.config.bind = value; return -1;
    case OPT_ALLOW: a.config.allow.push_back(value); return -1;
    case 'n': a.config.name = value; return -1;
    }
    a.outputOption = true;
    switch (id) {
    case 'o': out.kind = OPEN_DMX_USB; return -1;
    case 's':
        if (!ParseInt(arg, 1, kSacnMaxUniverse, &n))
            return UsageError(c, "--sacn " + value + ": UNIVERSE is 1 to 63999");
        out.sacnUniverse = int(n);
        return -1;
    case 'a':
        if (!ParsePortAddress(arg, &out.artnetPortAddress))
            return UsageError(c, "--artnet " + value +
                                     ": PORT-ADDRESS is 0 to 32767 or NET.SUB.UNI (0-127, 0-15, 0-15)");
        return -1;
    case 'p':
        if (!ParseInt(arg, 0, 200, &n))
            return UsageError(c, "--priority " + value + ": N is 0 to 200");
        out.merge.artnetPriority = int(n);
        return -1;
    case OPT_MERGE:
        if (value != "htp" && value != "ltp")
            return UsageError(c, "--merge " + value + ": htp or ltp");
        out.merge.merge = value == "ltp" ? MergeMode::Ltp : MergeMode::Htp;
        return -1;
    case OPT_LOSS:
        if (value != "hold" && value != "blackout")
            return UsageError(c, "--loss " + value + ": hold or blackout");
        out.merge.loss = value == "blackout" ? LossMode::Blackout : LossMode::Hold;
        return -1;
    case OPT_HOLD:
        if (value != "0" && !ParseSeconds(arg, &seconds))
            return UsageError(c, "--hold " + value + ": SECONDS is 0 or more");
        out.merge.holdNs = int64_t(std::llround(seconds * 1e9));
        return -1;
    case 'r':
        if (!ParseInt(arg, 1, 1000, &n))
            return UsageError(c, "--rate " + value + ": HZ is 1 to 44 (OPEN) or 1 to 40 (PRO)");
        out.stream.rate = int(n);
        return -1;
    case 'b':
    case 'm':
        if (!ParseInt(arg, 1, 1000000, &n))
            return UsageError(c, std::string(id == 'b' ? "--break " : "--mab ") + value + ": US is microseconds");
        (id == 'b' ? out.stream.breakUs : out.stream.mabUs) = int(n);
        a.timing = true;
        return -1;
    }
    return UsageError(c, "unknown option");
}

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
    const int status = ParseOptions(c, argc, argv,
                                    {{"open", 'o', false},         {"sacn", 's', true},
                                     {"artnet", 'a', true},        {"priority", 'p', true},
                                     {"merge", OPT_MERGE, true},   {"loss", OPT_LOSS, true},
                                     {"hold", OPT_HOLD, true},     {"bind", OPT_BIND, true},
                                     {"allow", OPT_ALLOW, true},   {"name", 'n', true},
                                     {"rate", 'r', true},          {"break", 'b', true},
                                     {"mab", 'm', true},           {"config", 'c', true},
                                     {"check", OPT_CHECK, false},  {"json", 'j', false}},
                                    [&c, &a](int id, const char* arg) { return TakeBridgeOption(c, id, arg, a); },
                                    &operands);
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

const Command kBridgeCommand = {
    "bridge",
    "DEVICE [--open] [--sacn UNIVERSE] [--artnet PORT-ADDRESS] [--priority N] [--merge htp|ltp] "
    "[--loss hold|blackout] [--hold SECONDS] [--bind ADDRESS] [--allow CIDR]... [--name NAME] [--rate HZ] "
    "[--break US] [--mab US] [--json]",
    "sACN and Art-Net to the interfaces, one or a rig (--config FILE)", kBridgeHelp,
    RunBridge};

}  // namespace dmxusb
