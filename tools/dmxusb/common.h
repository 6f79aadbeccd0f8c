// What the dmxusb commands share: exit statuses, usage and failure messages,
// option parsing, the checks that tell why a node is no interface, opening a
// DMX USB PRO line with the robust detection, the "waiting for" notice,
// signal handling and number parsing.
#ifndef DMXUSB_COMMON_H
#define DMXUSB_COMMON_H

#include <cstdint>
#include <functional>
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
// "usage: dmxusb NAME SYNOPSIS\n" (wrapped).
std::string UsageText(const Command& c);
// A bad-usage message and a usage text; gives EXIT_USAGE.
int UsageError(const std::string& text, const std::string& usage);
// The same as "NAME: TEXT" with the command's usage.
int UsageError(const Command& c, const std::string& text);

// One option of a command: its long name, its id (the short letter, or a
// number from 1000 up for a long-only option) and whether it takes a value.
// -h and --help are every command's and print its help.
struct Option {
    const char* name;
    int id;
    bool value;
};
// Takes one option with its value (nullptr when it has none): -1 to go on,
// else the exit status.
using TakeOption = std::function<int(int id, const char* value)>;
// Parses argv (argv[0] the command's name); what is not an option goes to
// *operands in order. -1 to go on, or the exit status (help printed, or a
// usage error). An option named "json" among them turns JSON failures on
// wherever it stands.
int ParseOptions(const Command& c, int argc, char** argv, const std::vector<Option>& options,
                 const TakeOption& take, std::vector<std::string>* operands);
// The first operand as DEVICE, with at most `most` operands in all. -1 to go
// on, or the exit status of the usage error.
int TakeDevice(const Command& c, const std::vector<std::string>& operands, size_t most, std::string* device);

// Long-running commands (send, monitor) ask for SCHED_FIFO for the stream's
// thread by default, and run at normal priority where it is not permitted,
// without a word; --no-realtime asks for nothing.
const int kNoRealtimeOption = 1100;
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
};
InfoView ViewOf(const WidgetInfo& info);
// kind, firmware, break_count, break_us, mab_count, mab_us, rate, serial.
void AddInfoKeys(const WidgetInfo& info, Json* out);
// The human lines of info, each ending in a newline.
std::string InfoText(const std::string& device, const WidgetInfo& info);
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
// "--for TEXT: SECONDS is ..." for a refused value.
std::string SecondsProblem(const char* text);

}  // namespace dmxusb

#endif
