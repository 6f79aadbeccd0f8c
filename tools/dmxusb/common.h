// What the dmxusb commands share: exit statuses, diagnostics, the checks that
// tell why a node is no interface, opening a DMX USB PRO line with the robust
// detection, the "waiting for" notice, signal handling and number parsing.
#ifndef DMXUSB_COMMON_H
#define DMXUSB_COMMON_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rs232.h"
#include "widget_probe.h"

namespace dmxusb {

// The library's own types (stream, parser, probe, discovery).
using namespace enttec;

using Json = nlohmann::ordered_json;

enum Exit { EXIT_DONE = 0, EXIT_USAGE = 1, EXIT_NO_INTERFACE = 2, EXIT_LOST = 3 };

// How long a DMX USB PRO has to answer the configuration request.
const int kDetectMs = 1000;
// After this long without an answer, a terminal is told what is awaited.
const int kNoticeMs = 300;

// "dmxusb: TEXT" on standard error.
void Error(const std::string& text);
// A bad-usage message and the command's usage line; gives EXIT_USAGE.
int UsageError(const std::string& text, const char* usageLine);

// Why a node cannot be an interface, found before anything is opened or
// written: nothing wrong, missing, not readable and writable by this user,
// or not a terminal (a regular file, a directory, a character device that is
// no tty).
enum class NodeProblem { None, NoSuchNode, PermissionDenied, NotATerminal, OpenFailed };
struct NodeCheck {
    NodeProblem problem = NodeProblem::None;
    int error = 0;  // errno, for OpenFailed
};
// stat and access only: opens nothing.
NodeCheck CheckNode(const std::string& path);
// The message for a problem, with what to do next ("" for None).
std::string ProblemText(const std::string& path, const NodeCheck& check);
// The group that owns the node, "" when it cannot be told.
std::string NodeGroup(const std::string& path);

// CheckNode, then opens the node (a regular file never) and checks that it is
// a terminal; prints nothing. The problem, None when open (nothing written).
NodeCheck OpenChecked(const std::string& path, CRS232& port);
// Opens the node (after CheckNode: a regular file is never opened) and sets
// it up as a DMX USB PRO line; prints nothing. The problem, None when open.
NodeCheck OpenPro(const std::string& path, CRS232& port);
// OpenPro, printing the reason on failure: false with *exitCode set.
bool OpenProPort(const std::string& path, CRS232& port, int* exitCode);
// A short name for a problem, as list --json gives it ("no such node", ...).
const char* ProblemName(NodeProblem problem);
// After OpenProPort: the terminal check on the open descriptor.
bool IsTerminal(const CRS232& port);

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

// Signals: SIGINT and SIGTERM set a flag and write a byte on a pipe whose
// read end a loop can poll; SIGPIPE is ignored (a write to a closed pipe
// fails instead). Install once, on the main thread, before any thread is
// started.
bool InstallStopSignals();
bool StopRequested();
int StopFd();

// Parsing of option values: a whole decimal integer in [lo, hi]; a number of
// seconds (decimals allowed) above 0.
bool ParseInt(const char* text, long lo, long hi, long* out);
bool ParseSeconds(const char* text, double* out);

// After getopt_long gave '?' or ':' (optstring starting with ':'): what was
// wrong with the option, for UsageError.
std::string OptionProblem(int c, char** argv);

// CLOCK_MONOTONIC in nanoseconds.
int64_t NowNs();

}  // namespace dmxusb

#endif
