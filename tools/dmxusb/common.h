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
#include "dmx_stream.h"
#include "monotonic_clock.h"
#include "rs232.h"
#include "widget_probe.h"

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
// usage error).
int ParseOptions(const Command& c, int argc, char** argv, const std::vector<Option>& options,
                 const TakeOption& take, std::vector<std::string>* operands);
// The first operand as DEVICE, with at most `most` operands in all. -1 to go
// on, or the exit status of the usage error.
int TakeDevice(const Command& c, const std::vector<std::string>& operands, size_t most, std::string* device);

// Why a node cannot be used, as the library's results say it: Ok,
// NoSuchNode, PermissionDenied, NotATerminal, OpenFailed (with errno),
// NoAnswer (a DMX USB PRO detection).
struct NodeFailure {
    StreamResult result = StreamResult::Ok;
    int error = 0;  // errno, for OpenFailed
};
// The result for the errno of a failed open.
StreamResult ResultOfErrno(int error);
// stat and access only: opens nothing. A regular file, a directory or a
// character device that is no tty is NotATerminal.
NodeFailure CheckNode(const std::string& path);
// The one message for each failure to open or detect, with what to do next;
// `c` the command it happened in (what an OPEN DMX USB user should do
// differs).
std::string FailureText(const std::string& path, const NodeFailure& f, const Command& c);
// A short name for a failure, as list --json gives it ("no such node", ...).
const char* FailureName(StreamResult r);
// Prints a failure's message; gives its exit status.
int Fail(const std::string& text, int exitStatus);
int Fail(const std::string& path, const NodeFailure& f, const Command& c);
// "PATH: the interface went away (unplugged?) ...", exit EXIT_LOST.
int FailLost(const std::string& path);

// CheckNode, then opens the node (a regular file never), checks that it is a
// terminal and sets it up as a DMX USB PRO line, non-blocking; prints
// nothing. Ok when open (nothing written).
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

}  // namespace dmxusb

#endif
