// What the dmxusb commands share: exit statuses, usage and failure messages,
// option parsing, the checks that tell why a node is no interface, opening a
// DMX USB PRO line with the robust detection, the "waiting for" notice,
// signal handling and number parsing.
#ifndef DMXUSB_COMMON_H
#define DMXUSB_COMMON_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include <enttec/dmx_stream.h>
#include "monotonic_clock.h"
#include "rs232.h"
#include "text.h"
#include <enttec/widget_probe.h>

namespace dmxusb {

// The library's own types (stream, parser, probe, discovery).
using namespace enttec;
using monotonic::NowNs;

using Json = nlohmann::ordered_json;

enum Exit { EXIT_DONE = 0, EXIT_USAGE = 1, EXIT_NO_INTERFACE = 2, EXIT_LOST = 3 };

// How long a DMX USB PRO has to answer the configuration request.
const int kDetectMs = 1000;
// After this long without an answer, a terminal is told what is awaited.
const int kNoticeMs = 300;

// "dmxusb: TEXT" on standard error.
void Error(const std::string& text);

// `lead` then `synopsis`, wrapped at 80 columns between bracketed groups,
// later lines indented to the end of `lead`; ends in a newline.
std::string WrapSynopsis(const std::string& lead, const std::string& synopsis);
// `text` from column `indent` (the first line after `lead`, which may end
// beyond it: the text then starts on the next line), wrapped at 80 columns
// between words; a newline in `text` starts a new line. Ends in a newline.
std::string WrapText(const std::string& lead, size_t indent, const std::string& text);
// What follows the command's name: the subcommands ("discover|get|..."),
// the operands, the options ("[--rate HZ]"; without `shared`, not those its
// parent has too) and the trailing operands.
std::string SynopsisOf(const Command& c, bool shared = true);
// "rdm get" for a subcommand, else the name.
std::string PathOf(const Command& c);
// "usage: dmxusb PATH SYNOPSIS\n" (wrapped).
std::string UsageText(const Command& c);
// The options, a row each ("  -r, --rate HZ    frames per second ..."),
// with -h, --help last where the table has no "help" of its own.
std::string OptionsText(const Command& c);
// The subcommands, each with its synopsis and its summary below it.
std::string CommandsText(const Command& c);
// The help's text with its options, subcommands and summary ("@summary@",
// as a sentence) put in.
std::string HelpBody(const Command& c);
// The usage line and the help body.
std::string HelpText(const Command& c);
// A bad-usage message and a usage text; gives EXIT_USAGE.
int UsageError(const std::string& text, const std::string& usage);
// The same as "NAME: TEXT" ("rdm: get: TEXT") with the command's usage.
int UsageError(const Command& c, const std::string& text);

// A row of a command's option table: the option, and what it does with the
// arguments (of the command's own type A). take gives "" when the option is
// taken, else what is wrong with its value: the usage error then reads
// "NAME: --OPTION VALUE: PROBLEM" (the value shown escaped).
template <class A>
struct OptionRow {
    Option option;
    std::string (*take)(A& args, const char* value);
};
// A flag that sets (or clears) a bool of the arguments.
template <class A, bool A::*Field>
std::string SetFlag(A& a, const char*)
{
    a.*Field = true;
    return std::string();
}
template <class A, bool A::*Field>
std::string ClearFlag(A& a, const char*)
{
    a.*Field = false;
    return std::string();
}
// The Options of a table, for its Command.
template <class A, size_t N>
std::vector<Option> OptionsOf(const OptionRow<A> (&rows)[N])
{
    std::vector<Option> options;
    for (const OptionRow<A>& r : rows)
        options.push_back(r.option);
    return options;
}

// Takes one option with its value (nullptr when it has none) by its index
// in c.options: -1 to go on, else the exit status.
using TakeOption = std::function<int(size_t index, const char* value)>;
// Parses argv (argv[0] the command's name) by c.options; what is not an
// option goes to *operands in order. -1 to go on, or the exit status (help
// printed, or a usage error). An option named "json" among them turns JSON
// failures on wherever it stands. -h and --help are every command's.
int ParseOptions(const Command& c, int argc, char** argv, const TakeOption& take,
                 std::vector<std::string>* operands);
// The usage error of an option's refused value.
int OptionError(const Command& c, const Option& o, const char* value, const std::string& problem);
// Ends the program when c.options are not `options` (a command built from
// another table than it parses with).
void CheckTable(const Command& c, const std::vector<Option>& options);
// The same with the command's table, whose rows c.options must be.
template <class A, size_t N>
int ParseOptions(const Command& c, int argc, char** argv, const OptionRow<A> (&rows)[N], A& args,
                 std::vector<std::string>* operands)
{
    CheckTable(c, OptionsOf(rows));
    return ParseOptions(
        c, argc, argv,
        [&](size_t i, const char* value) {
            const std::string problem = rows[i].take(args, value);
            return problem.empty() ? -1 : OptionError(c, rows[i].option, value, problem);
        },
        operands);
}
// The first operand as DEVICE, with at most `most` operands in all. -1 to go
// on, or the exit status of the usage error.
int TakeDevice(const Command& c, const std::vector<std::string>& operands, size_t most, std::string* device);
// The run of a command of subcommands: the first word that is no option
// (nor an option's value) names the subcommand, which gets the rest; with
// none, the help (for -h or --help) or a usage error.
int RunSubcommand(const Command& c, int argc, char** argv);
// The bash completion script for dmxusb, from the tables under `root` (its
// subcommands are the commands, its options dmxusb's own).
std::string CompletionScript(const Command& root);

// Long-running commands (send, monitor) ask for SCHED_FIFO for the stream's
// thread by default, and run at normal priority where it is not permitted,
// without a word; --no-realtime asks for nothing.
constexpr Option kNoRealtimeOption = {
    "no-realtime", 0, nullptr,
    "run at normal priority (by default the stream asks for SCHED_FIFO, and runs at normal priority where that "
    "is not permitted)"};
// The policy in force on the stream's thread, for people ("realtime",
// "normal priority") and for JSON ("SCHED_FIFO", "SCHED_OTHER").
std::string PolicyText(const DmxStreamStats& stats);
std::string PolicyName(const DmxStreamStats& stats);

// Why a node cannot be used, as the library's results say it: Ok,
// NoSuchNode, PermissionDenied, NotATerminal, Busy (another open holds the
// node), OpenFailed (with errno), NoAnswer (a DMX USB PRO detection).
struct NodeFailure {
    StreamResult result = StreamResult::Ok;
    int error = 0;  // errno, for OpenFailed and NoResources
};
// stat and access only: opens nothing. A regular file, a directory or a
// character device that is no tty is NotATerminal.
NodeFailure CheckNode(const std::string& path);
// The one message for each failure to open or detect, with what to do next;
// `c` the command it happened in (what an OPEN DMX USB user should do
// differs).
std::string FailureText(const std::string& path, const NodeFailure& f, const Command& c);
// A short name for a failure, as list --json and the JSON failures give it
// ("no such node", "busy", ...).
const char* FailureName(const NodeFailure& f);
// With --json (told by ParseOptions), a failure also writes one JSON object
// to standard output: error (the message), reason (a short name) and exit.
bool JsonFailures();
// The failure's JSON object (for a command whose result object carries it).
Json FailureJson(const std::string& text, const char* reason, int exitStatus);
// Prints a failure's message (and its JSON object); gives its exit status.
int Fail(const std::string& text, const char* reason, int exitStatus);
// The same with the reason told by the exit status ("usage", "no interface",
// "lost", else "failed").
int Fail(const std::string& text, int exitStatus);
int Fail(const std::string& path, const NodeFailure& f, const Command& c);
// "PATH: the interface went away (unplugged?) ...", exit EXIT_LOST.
int FailLost(const std::string& path);

// CheckNode, then opens the node (a regular file never, and never as a
// controlling terminal nor for a child) and checks that it is a terminal;
// prints nothing. Ok when open (nothing written).
NodeFailure OpenNode(const std::string& path, CRS232& port);
// OpenNode, then the line set up as a DMX USB PRO's, non-blocking.
NodeFailure OpenPro(const std::string& path, CRS232& port);

// ProbeWidget with the notice on a terminal's standard error after
// kNoticeMs. Prints nothing else.
ProbeResult Detect(CRS232& port, const std::string& path, WidgetInfo* info);

// Prints "dmxusb: waiting for WHAT ..." on standard error once `afterMs`
// have passed, unless destroyed (or Done called) first; only when standard
// error is a terminal.
class WaitNotice {
public:
    WaitNotice(std::string what, int afterMs);
    ~WaitNotice();
    WaitNotice(const WaitNotice&) = delete;
    WaitNotice& operator=(const WaitNotice&) = delete;
    void Done();

private:
    struct State;
    State* state_;
};

// The widget's figures as info prints them and as JSON keys.
struct InfoView {
    std::string firmware;  // "MSB.LSB"
    int breakCount, mabCount, rate;
    double breakUs, mabUs;  // count x 10.67 rounded to two decimals
    std::string serial;     // "" when none
    bool lowLatency;        // the node took low latency for the detection
    std::optional<int> latencyTimerMs;   // the node's USB latency timer, where sysfs tells it
};
InfoView ViewOf(const WidgetInfo& info, std::optional<int> latencyTimerMs = std::nullopt);
// The latency timer of the node's USB-serial chip in ms, from sysfs
// (DMXUSB_SYSFS, DMXUSB_DEV); absent where it has none.
std::optional<int> NodeLatencyTimer(const std::string& device);
// kind, firmware, break_count, break_us, mab_count, mab_us, rate, serial,
// low_latency, latency_timer_ms (null when unknown).
void AddInfoKeys(const WidgetInfo& info, std::optional<int> latencyTimerMs, Json* out);
// The human lines of info, each ending in a newline.
std::string InfoText(const std::string& device, const WidgetInfo& info, std::optional<int> latencyTimerMs);
// Writes text (a JSON document: dump and newline) to standard output.
void PrintJson(const Json& doc);

// An environment variable, or `fallback` when unset or empty.
std::string EnvOr(const char* name, const char* fallback);
// The /dev root (DMXUSB_DEV or /dev).
std::string DevRoot();

// Installs `handler` (or SIG_IGN) for `signal`, with SA_RESTART and nothing
// else blocked meanwhile.
bool HandleSignal(int signal, void (*handler)(int));
// Signals: SIGINT and SIGTERM set a flag and write a byte on a pipe whose
// read end a loop can poll; SIGPIPE is ignored (a write to a closed pipe
// fails instead). Install once, on the main thread, before any thread is
// started.
bool InstallStopSignals();
bool StopRequested();
int StopFd();

// SIGWINCH sets a flag (and cuts a poll short); TakeWindowChange gives it
// and clears it. Install on the main thread before any thread starts.
bool WatchWindowSize();
bool TakeWindowChange();
// The columns of the terminal on `fd` (80 when it does not say).
size_t TerminalColumns(int fd);
// The terminal on `fd` is known and has the capability `cap` (terminfo
// name: "el" to clear a line, "cup" to place the cursor).
bool TerminalCan(int fd, const char* cap);

// Loss and return of a stream as lines on standard error, from its
// counters, so that a loss and return between two looks are told too.
class LossLines {
public:
    explicit LossLines(std::string device) : device_(std::move(device)) {}
    void Report(const DmxStreamStats& stats);

private:
    std::string device_;
    uint64_t lost_ = 0, back_ = 0;
};

// Parsing of option values: a whole decimal integer in [lo, hi]; seconds,
// a plain decimal above 0 and at most kMaxSeconds.
const double kMaxSeconds = 1e9;
bool ParseInt(const char* text, long lo, long hi, long* out);
bool ParseSeconds(const char* text, double* out);
// "SECONDS is ..." for a refused value.
std::string SecondsProblem();

}  // namespace dmxusb

#endif
