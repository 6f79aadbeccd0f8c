#include <enttec/widget_rules.h>
#include "common.h"

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

#include <enttec/discovery.h>
#include "enttecdmxusb.h"

namespace dmxusb {

void Error(const std::string& text)
{
    std::fprintf(stderr, "dmxusb: %s\n", text.c_str());
}

namespace {

const size_t kWidth = 80;

// The words of a text, a bracketed group being one ("[SLOTS=LEVEL ...]").
std::vector<std::string> Groups(const std::string& text)
{
    std::vector<std::string> words(1);
    int depth = 0;
    for (char ch : text) {
        depth += ch == '[' ? 1 : ch == ']' ? -1 : 0;
        if (ch == ' ' && depth == 0) {
            if (!words.back().empty())
                words.emplace_back();
        } else {
            words.back() += ch;
        }
    }
    if (words.back().empty())
        words.pop_back();
    return words;
}

// Words after `lead`, wrapped at kWidth, later lines indented to `indent`.
std::string Wrap(const std::string& lead, size_t indent, const std::vector<std::string>& words)
{
    std::string text, line = lead;
    bool empty = true;  // no word on this line yet
    for (const std::string& w : words) {
        if (!empty && line.size() + 1 + w.size() > kWidth) {
            text += line + "\n";
            line = std::string(indent, ' ');
            empty = true;
        }
        line += (empty ? "" : " ") + w;
        empty = false;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return text + line + "\n";
}

bool Shares(const Command* parent, const Option& o)
{
    if (!parent)
        return false;
    for (const Option& p : parent->options)
        if (std::strcmp(p.name, o.name) == 0)
            return true;
    return false;
}

std::string Join(const std::vector<std::string>& parts, const std::string& between)
{
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : between) + p;
    return out;
}

std::string SubcommandNames(const Command& c, const std::string& between)
{
    std::vector<std::string> names;
    for (const Command* s : c.subcommands)
        names.push_back(s->name);
    return Join(names, between);
}

// "  -r, --rate HZ" and the like.
std::string OptionLead(const Option& o)
{
    if (o.flags & kOperand)
        return std::string("  ") + o.name;
    std::string lead = o.letter ? std::string("  -") + o.letter + ", --" : std::string("      --");
    return lead + o.name + (o.value ? std::string(" ") + o.value : "");
}

}  // namespace

std::string WrapSynopsis(const std::string& lead, const std::string& synopsis)
{
    std::string text, line = lead;
    for (const std::string& w : Groups(synopsis)) {
        if (line.size() > lead.size() && line.size() + 1 + w.size() > kWidth) {
            text += line + "\n";
            line = std::string(lead.size(), ' ');
        }
        line += (line.size() > lead.size() ? " " : "") + w;
    }
    return text + line + "\n";
}

std::string WrapText(const std::string& lead, size_t indent, const std::string& text)
{
    std::string out, first = lead;
    std::istringstream paragraphs(text);
    for (std::string paragraph; std::getline(paragraphs, paragraph);) {
        std::vector<std::string> words;
        std::istringstream in(paragraph);
        for (std::string w; in >> w;)
            words.push_back(w);
        // A lead that reaches the text's column has a line of its own.
        if (first.size() + 2 > indent) {
            out += first + "\n";
            first.clear();
        }
        out += Wrap(first + std::string(indent - first.size(), ' '), indent, words);
        first.clear();
    }
    return out.empty() ? first + "\n" : out;
}

std::string SynopsisOf(const Command& c, bool shared)
{
    std::vector<std::string> parts;
    if (!c.subcommands.empty())
        parts.push_back(SubcommandNames(c, "|"));
    if (*c.operands)
        parts.push_back(c.operands);
    for (const Option& o : c.options) {
        if ((o.flags & (kOperand | kNotInSynopsis)) || (!shared && Shares(c.parent, o)))
            continue;
        parts.push_back(std::string("[--") + o.name + (o.value ? std::string(" ") + o.value : "") + "]" +
                        (o.flags & kRepeatable ? "..." : ""));
    }
    if (*c.trailing)
        parts.push_back(c.trailing);
    return Join(parts, " ");
}

std::string PathOf(const Command& c)
{
    return c.parent ? PathOf(*c.parent) + " " + c.name : std::string(c.name);
}

std::string UsageText(const Command& c)
{
    return WrapSynopsis("usage: dmxusb " + PathOf(c) + " ", SynopsisOf(c));
}

std::string OptionsText(const Command& c)
{
    std::vector<Option> rows = c.options;
    bool ownHelp = false;
    for (const Option& o : rows)
        ownHelp = ownHelp || std::strcmp(o.name, "help") == 0;
    if (!ownHelp)
        rows.push_back({"help", 'h', nullptr, "this text"});
    // The help's column: after the longest lead, unless that one is very
    // long (its text then starts on the next line).
    const size_t kMostLead = 26;
    size_t column = 0;
    for (const Option& o : rows) {
        const size_t n = OptionLead(o).size();
        if (n <= kMostLead && n > column)
            column = n;
    }
    std::string text;
    for (const Option& o : rows)
        text += WrapText(OptionLead(o), column + 2, o.help);
    return text;
}

std::string CommandsText(const Command& c)
{
    std::string text;
    for (const Command* s : c.subcommands) {
        text += WrapSynopsis("  " + std::string(s->name) + " ", SynopsisOf(*s, false));
        text += WrapText("", 8, s->summary);
    }
    return text;
}

std::string HelpBody(const Command& c)
{
    std::string text = c.help;
    const auto put = [&text](const std::string& mark, const std::string& what) {
        const size_t at = text.find(mark);
        if (at == std::string::npos)
            text += what;
        else
            text.replace(at, mark.size(), what);
    };
    if (!c.subcommands.empty())
        put("@commands@", CommandsText(c));
    if (text.find("@summary@") != std::string::npos)
        put("@summary@", WrapText("", 0, std::string(1, char(std::toupper(static_cast<unsigned char>(*c.summary)))) +
                                             (c.summary + 1) + "."));
    put("@options@", OptionsText(c));
    return text;
}

std::string HelpText(const Command& c)
{
    return UsageText(c) + HelpBody(c);
}

int UsageError(const std::string& text, const std::string& usage)
{
    const int status = Fail(text, "usage", EXIT_USAGE);
    std::fputs(usage.c_str(), stderr);
    return status;
}

int UsageError(const Command& c, const std::string& text)
{
    const std::string who = c.parent ? std::string(c.parent->name) + ": " + c.name : std::string(c.name);
    return UsageError(who + ": " + text, UsageText(c));
}

namespace {

bool g_jsonFailures = false;

// After getopt_long gave '?' or ':' (optstring starting with ':'): what was
// wrong with the option.
std::string OptionProblem(int c, char** argv)
{
    const std::string arg = optind > 0 ? argv[optind - 1] : "";
    const bool isLong = arg.compare(0, 2, "--") == 0;
    std::string name = Shown(isLong ? arg.substr(0, arg.find('=')) : std::string("-") + char(optopt));
    if (c == ':')
        return "option '" + name + "' needs a value";
    if (isLong && arg.find('=') != std::string::npos && optopt != 0)
        return "option '" + name + "' takes no value";
    return "unknown option '" + name + "'";
}

// getopt's number for the option at `index` of a table: past every letter.
const int kFirstId = 256;

}  // namespace

int ParseOptions(const Command& c, int argc, char** argv, const TakeOption& take,
                 std::vector<std::string>* operands)
{
    std::string shortOpts = ":h";
    std::vector<struct option> longOpts;
    for (size_t i = 0; i < c.options.size(); ++i) {
        const Option& o = c.options[i];
        if (o.flags & kOperand)
            continue;
        if (std::strcmp(o.name, "json") == 0)
            for (int k = 1; k < argc && std::string(argv[k]) != "--"; ++k)
                g_jsonFailures = g_jsonFailures || std::string(argv[k]) == "--json" ||
                                 (o.letter && std::string(argv[k]) == std::string("-") + o.letter);
        if (o.letter)
            shortOpts += std::string(1, o.letter) + (o.value ? ":" : "");
        longOpts.push_back({o.name, o.value ? required_argument : no_argument, nullptr, kFirstId + int(i)});
    }
    longOpts.push_back({"help", no_argument, nullptr, 'h'});
    longOpts.push_back({nullptr, 0, nullptr, 0});
    optind = 1;
    opterr = 0;
    for (int id; (id = getopt_long(argc, argv, shortOpts.c_str(), longOpts.data(), nullptr)) != -1;) {
        if (id == 'h') {
            std::fputs(HelpText(c).c_str(), stdout);
            return EXIT_DONE;
        }
        if (id == '?' || id == ':')
            return UsageError(c, OptionProblem(id, argv));
        size_t index = size_t(id - kFirstId);
        if (id < kFirstId)
            for (index = 0; index < c.options.size() && c.options[index].letter != id; ++index) {
            }
        const int r = take(index, optarg);
        if (r >= 0)
            return r;
    }
    operands->assign(argv + optind, argv + argc);
    return -1;
}

int OptionError(const Command& c, const Option& o, const char* value, const std::string& problem)
{
    return UsageError(c, std::string("--") + o.name + (value ? " " + Shown(value) : std::string()) + ": " + problem);
}

void CheckTable(const Command& c, const std::vector<Option>& options)
{
    bool same = c.options.size() == options.size();
    for (size_t i = 0; same && i < options.size(); ++i)
        same = std::strcmp(c.options[i].name, options[i].name) == 0;
    if (!same) {
        std::fprintf(stderr, "dmxusb: %s: its options are not the table it parses with\n", PathOf(c).c_str());
        std::abort();
    }
}

int TakeDevice(const Command& c, const std::vector<std::string>& operands, size_t most, std::string* device)
{
    if (operands.empty())
        return UsageError(c, "no DEVICE given");
    if (operands.size() > most)
        return UsageError(c, "unexpected argument '" + Shown(operands[most]) + "'");
    *device = operands[0];
    return -1;
}

namespace {

// The option of c's table that `arg` ("--wait", "-j") names; nullptr for none.
const Option* OptionNamed(const Command& c, const std::string& arg)
{
    for (const Option& o : c.options) {
        if (o.flags & kOperand)
            continue;
        if (arg == std::string("--") + o.name || (o.letter && arg == std::string("-") + o.letter))
            return &o;
    }
    return nullptr;
}

}  // namespace

int RunSubcommand(const Command& c, int argc, char** argv)
{
    int at = 0;
    bool help = false;
    for (int i = 1; i < argc && at == 0; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            at = i + 1 < argc ? i + 1 : 0;
            break;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            help = help || arg == "-h" || arg == "--help";
            const Option* o = OptionNamed(c, arg);
            if (o && o->value)
                ++i;
            continue;
        }
        at = i;
    }
    const std::string names = SubcommandNames(c, ", ");
    if (at == 0 && help) {
        std::fputs(HelpText(c).c_str(), stdout);
        return EXIT_DONE;
    }
    if (at == 0)
        return UsageError(c, "no subcommand given: " + names);
    const Command* sub = nullptr;
    for (const Command* s : c.subcommands)
        if (std::string(argv[at]) == s->name)
            sub = s;
    if (!sub)
        return UsageError(c, "unknown subcommand '" + Shown(argv[at]) + "'; they are " + names);
    std::vector<char*> args = {argv[at]};
    for (int i = 1; i < argc; ++i)
        if (i != at)
            args.push_back(argv[i]);
    args.push_back(nullptr);
    return sub->run(*sub, int(args.size()) - 1, args.data());
}

std::string PolicyText(const DmxStreamStats& stats)
{
    return stats.policy == SCHED_FIFO ? "realtime" : "normal priority";
}

std::string PolicyName(const DmxStreamStats& stats)
{
    return stats.policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_OTHER";
}

NodeFailure CheckNode(const std::string& path)
{
    NodeFailure f;
    struct stat st;
    if (path.empty()) {
        f.result = StreamResult::NoSuchNode;
    } else if (stat(path.c_str(), &st) != 0 || (S_ISCHR(st.st_mode) && access(path.c_str(), R_OK | W_OK) != 0)) {
        f.error = errno;
        f.result = StreamResultOfErrno(f.error);
    } else if (!S_ISCHR(st.st_mode)) {
        f.result = StreamResult::NotATerminal;
    }
    return f;
}

namespace {

// The group that owns the node, "" when it cannot be told.
std::string NodeGroup(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::string();
    const struct group* g = getgrgid(st.st_gid);
    return g && g->gr_name ? std::string(g->gr_name) : std::string();
}

std::string PermissionText(const std::string& path)
{
    const std::string group = NodeGroup(path);
    if (group.empty() || group == "root")
        return path + ": cannot open: permission denied; ask for read and write access to it";
    return path + ": cannot open: permission denied; the node belongs to the group '" + group +
           "': join it with 'sudo usermod -aG " + group + " $USER' and log in again";
}

// Who holds the node, where /proc shows it; nothing was written to it.
std::string BusyText(const std::string& path)
{
    const std::optional<NodeHolder> holder = FindNodeHolder(path);
    if (!holder)
        return path + ": in use by another program (which one cannot be seen here); nothing was sent to it";
    return path + ": in use by PID " + std::to_string(holder->pid) + " (" +
           (holder->name.empty() ? std::string("?") : Shown(holder->name)) +
           "); nothing was sent to it: stop that program first, or give another node";
}

std::string NoAnswerText(const std::string& path, const Command& c)
{
    const std::string command = c.name;
    return path + ": no DMX USB PRO answered within " + std::to_string(kDetectMs / 1000) +
           " s; check that it is plugged in and that DEVICE is its node" +
           (command == "send"      ? "; for an OPEN DMX USB add --open"
            : command == "monitor" ? " (an OPEN DMX USB has no input to monitor)"
                                   : " (an OPEN DMX USB never answers: drive it with 'dmxusb send --open')");
}

}  // namespace

std::string FailureText(const std::string& path, const NodeFailure& f, const Command& c)
{
    switch (f.result) {
    case StreamResult::NoSuchNode:
        return path + ": no such node; 'dmxusb list' shows the USB serial nodes there are";
    case StreamResult::PermissionDenied:
        return PermissionText(path);
    case StreamResult::NotATerminal: {
        struct stat st;
        const bool regular = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        return path + ": not a terminal" + (regular ? " (a regular file, left untouched)" : "") +
               "; give the interface's node, such as /dev/ttyUSB0 ('dmxusb list' shows them)";
    }
    case StreamResult::NoAnswer:
        return NoAnswerText(path, c);
    case StreamResult::Busy:
        return BusyText(path);
    case StreamResult::NoResources:
        return path + ": cannot start: " +
               (f.error != 0 ? std::strerror(f.error) : StreamResultText(f.result)) +
               "; the system is out of descriptors, memory or threads";
    default:
        return path + ": cannot open: " + (f.error != 0 ? std::strerror(f.error) : StreamResultText(f.result));
    }
}

const char* FailureName(const NodeFailure& f)
{
    switch (f.result) {
    case StreamResult::Ok: return "";
    case StreamResult::NoSuchNode: return "no such node";
    case StreamResult::PermissionDenied: return "permission denied";
    case StreamResult::NotATerminal: return "not a terminal";
    case StreamResult::NoAnswer: return "no answer";
    case StreamResult::Busy: return "busy";
    default: return "cannot open";
    }
}

bool JsonFailures() { return g_jsonFailures; }

Json FailureJson(const std::string& text, const char* reason, int exitStatus)
{
    Json doc;
    doc["error"] = text;
    doc["reason"] = reason;
    doc["exit"] = exitStatus;
    return doc;
}

int Fail(const std::string& text, const char* reason, int exitStatus)
{
    Error(text);
    if (g_jsonFailures)
        PrintJson(FailureJson(text, reason, exitStatus));
    return exitStatus;
}

int Fail(const std::string& text, int exitStatus)
{
    return Fail(text,
                exitStatus == EXIT_USAGE          ? "usage"
                : exitStatus == EXIT_NO_INTERFACE ? "no interface"
                : exitStatus == EXIT_LOST         ? "lost"
                                                  : "failed",
                exitStatus);
}

int Fail(const std::string& path, const NodeFailure& f, const Command& c)
{
    return Fail(FailureText(path, f, c), FailureName(f), EXIT_NO_INTERFACE);
}

int FailLost(const std::string& path)
{
    return Fail(path + ": the interface went away (unplugged?); plug it in again and retry", "lost", EXIT_LOST);
}

NodeFailure OpenNode(const std::string& path, CRS232& port)
{
    NodeFailure f = CheckNode(path);
    if (f.result != StreamResult::Ok)
        return f;
    // Never the controlling terminal of a process that has none (one under
    // setsid would get SIGHUP on an unplug), and never left to a child.
    if (port.OpenSerial(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) != 0) {
        f.error = errno;
        f.result = StreamResultOfErrno(f.error);
        return f;
    }
    if (isatty(port.GetPortDescriptor()) != 1) {
        port.CloseSerial();
        f.result = StreamResult::NotATerminal;
    }
    return f;
}

NodeFailure OpenPro(const std::string& path, CRS232& port)
{
    const NodeFailure f = OpenNode(path, port);
    if (f.result != StreamResult::Ok)
        return f;
    enttec::SetUpProLine(port);
    // The set-up leaves the descriptor blocking; the detection's and label
    // 4's writes are bounded only on a non-blocking one.
    port.SetNonBlocking(true);
    return f;
}

ProbeResult Detect(CRS232& port, const std::string& path, WidgetInfo* info)
{
    WaitNotice notice("the DMX USB PRO on " + path + " to answer (at most " +
                          std::to_string(kDetectMs / 1000) + " s)",
                      kNoticeMs);
    return ProbeWidget(port, kDetectMs, info);
}

struct WaitNotice::State {
    int done[2] = {-1, -1};  // Done writes a byte; the thread's poll ends
    std::thread thread;
};

WaitNotice::WaitNotice(std::string what, int afterMs) : state_(nullptr)
{
    if (isatty(STDERR_FILENO) != 1)
        return;
    State* s = new State;
    if (pipe2(s->done, O_CLOEXEC) != 0) {
        delete s;
        return;
    }
    // Without a thread there is no notice; the wait itself goes on.
    try {
        s->thread = std::thread([s, what, afterMs] {
            // poll's limit runs on the monotonic clock; EINTR cannot cut it
            // (the thread blocks nothing, but SA_RESTART does not restart poll).
            const int64_t end = NowNs() + int64_t(afterMs) * 1000000;
            for (int64_t now = NowNs(); now < end; now = NowNs()) {
                struct pollfd p = {s->done[0], POLLIN, 0};
                if (poll(&p, 1, int((end - now + 999999) / 1000000)) > 0)
                    return;
            }
            std::fprintf(stderr, "dmxusb: waiting for %s ...\n", what.c_str());
        });
    } catch (const std::system_error&) {
        close(s->done[0]);
        close(s->done[1]);
        delete s;
        return;
    }
    state_ = s;
}

void WaitNotice::Done()
{
    if (!state_)
        return;
    const char byte = 1;
    ssize_t ignored = write(state_->done[1], &byte, 1);
    (void)ignored;
    state_->thread.join();
    close(state_->done[0]);
    close(state_->done[1]);
    delete state_;
    state_ = nullptr;
}

WaitNotice::~WaitNotice() { Done(); }

InfoView ViewOf(const WidgetInfo& info, std::optional<int> latencyTimerMs)
{
    InfoView v;
    v.lowLatency = info.lowLatency;
    v.latencyTimerMs = latencyTimerMs;
    v.firmware = std::to_string(info.firmwareMSB) + "." + std::to_string(info.firmwareLSB);
    v.breakCount = info.breakTime;
    v.mabCount = info.mabTime;
    v.rate = info.frameRate;
    // count x 10.67 exactly in hundredths, so the double is the two-decimal value.
    v.breakUs = v.breakCount * 1067 / 100.0;
    v.mabUs = v.mabCount * 1067 / 100.0;
    v.serial = info.serialNumber;
    return v;
}

std::optional<int> NodeLatencyTimer(const std::string& device)
{
    return ReadLatencyTimer(device, EnvOr("DMXUSB_SYSFS", "/sys"), DevRoot());
}

void AddInfoKeys(const WidgetInfo& info, std::optional<int> latencyTimerMs, Json* out)
{
    const InfoView v = ViewOf(info, latencyTimerMs);
    Json& o = *out;
    o["kind"] = "pro";
    o["firmware"] = v.firmware;
    o["break_count"] = v.breakCount;
    o["break_us"] = v.breakUs;
    o["mab_count"] = v.mabCount;
    o["mab_us"] = v.mabUs;
    o["rate"] = v.rate;
    if (v.serial.empty())
        o["serial"] = nullptr;
    else
        o["serial"] = v.serial;
    o["low_latency"] = v.lowLatency;
    o["latency_timer_ms"] = v.latencyTimerMs ? Json(*v.latencyTimerMs) : Json(nullptr);
}

namespace {

// How soon the node hands over what it receives.
std::string LatencyText(const InfoView& v)
{
    std::string timer = v.latencyTimerMs ? std::to_string(*v.latencyTimerMs) + " ms" : "unknown (not in sysfs)";
    if (v.latencyTimerMs && *v.latencyTimerMs > 1)
        timer += " (the package's udev rule makes it 1 ms)";
    if (v.lowLatency)
        return "low latency taken; USB latency timer " + timer;
    return "low latency refused by the node: its answers wait for its USB latency timer, " + timer;
}

}  // namespace

std::string InfoText(const std::string& device, const WidgetInfo& info, std::optional<int> latencyTimerMs)
{
    const InfoView v = ViewOf(info, latencyTimerMs);
    char figures[256];
    std::snprintf(figures, sizeof figures,
                  "break:     %.2f \xC2\xB5s (%d x 10.67 \xC2\xB5s)\n"
                  "mab:       %.2f \xC2\xB5s (%d x 10.67 \xC2\xB5s)\n"
                  "rate:      %d frames/s%s\n",
                  v.breakUs, v.breakCount, v.mabUs, v.mabCount, v.rate,
                  v.rate == 0 ? " (as fast as the widget can)" : "");
    return "device:    " + device + "\ninterface: Enttec DMX USB PRO\nfirmware:  " + v.firmware + "\n" + figures +
           "serial:    " + (v.serial.empty() ? "none given" : v.serial) + "\nlatency:   " + LatencyText(v) + "\n";
}

std::string EnvOr(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

std::string DevRoot() { return EnvOr("DMXUSB_DEV", "/dev"); }

void PrintJson(const Json& doc)
{
    // Paths and texts from outside may be no UTF-8: replaced, never thrown over.
    const std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

namespace {

volatile sig_atomic_t g_stop = 0;
int g_pipe[2] = {-1, -1};

void OnStopSignal(int)
{
    const int saved = errno;
    g_stop = 1;
    const char byte = 1;
    if (g_pipe[1] >= 0) {
        ssize_t ignored = write(g_pipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

}  // namespace

bool HandleSignal(int signal, void (*handler)(int))
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(signal, &sa, nullptr) == 0;
}

bool InstallStopSignals()
{
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // A reader that goes away (monitor | head) ends the command through a
    // failed write, with the node closed and restored, not by SIGPIPE.
    return HandleSignal(SIGINT, OnStopSignal) && HandleSignal(SIGTERM, OnStopSignal) &&
           HandleSignal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return g_stop != 0; }

void LossLines::Report(const DmxStreamStats& stats)
{
    for (; lost_ < stats.lostCount; ++lost_) {
        Error(device_ + ": the interface was lost; waiting for it to come back");
        if (back_ < stats.reconnects) {
            Error(device_ + ": the interface is back");
            ++back_;
        }
    }
    for (; back_ < stats.reconnects; ++back_)
        Error(device_ + ": the interface is back");
}

int StopFd() { return g_pipe[0]; }

bool ParseInt(const char* text, long lo, long hi, long* out)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool ParseSeconds(const char* text, double* out)
{
    // A plain decimal: digits, and at most one point with digits after it.
    const std::string t = text ? text : "";
    const size_t point = t.find('.');
    const std::string whole = t.substr(0, point);
    const std::string part = point == std::string::npos ? "0" : t.substr(point + 1);
    const auto digits = [](const std::string& d) {
        return !d.empty() && d.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(whole) || !digits(part))
        return false;
    const double v = std::strtod(t.c_str(), nullptr);
    if (!(v > 0) || v > kMaxSeconds)
        return false;
    *out = v;
    return true;
}

std::string SecondsProblem()
{
    return "SECONDS is a plain decimal number above 0 and at most 1000000000 (decimals allowed, such as 2.5)";
}

}  // namespace dmxusb
