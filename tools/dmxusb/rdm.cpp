// dmxusb rdm: finds the RDM responders on a DMX USB PRO's line, reads and
// sets their parameters. Here: its help, options and commands, and what the
// subcommands share.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <strings.h>
#include <unistd.h>

#include "common.h"
#include "rdm_command.h"
#include "rdm_text.h"
#include "stream_open.h"
#include <enttec/rdm/rdm_controller.h>
#include <enttec/rdm/rdm_values.h>

namespace dmxusb {
namespace rdmtool {

using namespace enttec::rdm;

namespace {

// Gives one decimal, so 1530 ms reads "1.5 s". The 32 bytes hold the longest text any int can
// give.
std::string Seconds(int ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", ms / 1000.0);
    return buf;
}

}  // namespace

// The caller owns `stream` and goes on only after a negative result; anything from 0 up is an exit
// status to return as it stands, which Discover does. operands[0] is read without a test here, so
// the caller must have checked the operand count first.
int Open(const Command& c, const Args& a, DmxStream& stream)
{
    DmxStreamOptions o;
    o.output = false;
    o.input = InputMode::Off;
    // With no reconnect, an unplugged widget ends the command: Lost sees it and the caller reports
    // it through FailLost.
    o.reconnect = false;
    o.devRoot = DevRoot();
    const int status = OpenStream(c, stream, a.operands[0], DMX_USB_PRO, o);
    // Two cases leave here: a failed open, whose status is 0 or more, and a good open (-1) without
    // --blackout. Only a good open with --blackout goes on to send the frame.
    if (status >= 0 || !a.blackout)
        return status;
    const std::vector<uint8_t> zeros(513, 0);  // start code 0, then 512 slots
    // Sending and being written are two steps, and both have to succeed before the caller gets its
    // -1. If either fails, the result is that of a lost interface, although the open itself went
    // well.
    if (!stream.SendMessage(PKT_DMXOUT, zeros.data(), int(zeros.size())) ||
        !stream.WaitMessagesWritten(1000))
        return FailLost(a.operands[0]);
    return -1;
}

// Only the wait for each answer comes from the options; the other settings keep the controller's
// defaults. LateText and RequestFailed rely on that, as they quote the limits from a default
// ControllerSettings. Changing another limit here would make their messages wrong.
ControllerSettings SettingsOf(const Args& a)
{
    ControllerSettings s;
    // The narrowing to int loses nothing: waitMs is either the default, itself a setting, or a
    // value TakeWait held to 5 to 5000.
    s.responseLimitMs = int(a.waitMs);
    return s;
}

// A count above 0 is enough, whatever the present state says, so a loss during a request is still
// seen when the caller asks later.
bool Lost(const DmxStream& stream)
{
    return stream.State() == StreamState::Lost || stream.Stats().lostCount > 0;
}

std::string LateText(const Result& r)
{
    const int limitMs = ControllerSettings{}.ackTimerLimitMs;
    // Two cases share one status. With a limit of 10000 ms and an ACK_TIMER of 12000 ms, the text
    // is "asked for 12.0 s (ACK_TIMER) against the limit of 10 s". With 4000 ms, the responder
    // asked for an allowed delay but still gave no answer, so the second text applies.
    if (r.ackTimerMs >= limitMs)
        return "asked for " + Seconds(r.ackTimerMs) + " (ACK_TIMER) against the limit of " +
               std::to_string(limitMs / 1000) + " s";
    return "did not give its late answer within the limit of " + std::to_string(limitMs / 1000) +
           " s (last ACK_TIMER " + Seconds(r.ackTimerMs) + ")";
}

// Call it only for a request that did not succeed: there is no branch for success, which would
// fall to the default case and be reported as a failure. The tests run in order: a lost interface,
// then a refusal, then the kinds of missing or unusable answer.
int RequestFailed(const Args& a, const DmxStream& stream, Uid uid, uint16_t pid, const Result& r)
{
    // An answer cut off by an unplug is no silent responder.
    if (r.status == Status::NotSent || Lost(stream))
        return FailLost(a.operands[0]);
    const std::string who = UidText(uid) + " " + PidLabel(pid);
    // A refusal is handled before the switch because its JSON has more keys than Fail is given
    // here: uid, pid, name and nack.
    if (r.status == Status::Nack) {
        // One JSON object: the failure's keys and the request's, with the reason.
        const std::string text = who + ": refused (NACK): " + NackText(r.nackReason);
        // The message goes out in both modes; the JSON object is added to it and does not replace
        // it.
        Error(text);
        if (JsonFailures()) {
            Json doc = FailureJson(text, "nack", EXIT_NACK);
            doc["uid"] = UidText(uid);
            doc["pid"] = pid;
            // PidName gives null for a PID it does not know. The key is then present with a JSON
            // null, so a reader always finds `name`, and `pid` still tells which parameter it was.
            doc["name"] = PidName(pid) ? Json(PidName(pid)) : Json(nullptr);
            doc["nack"] = NackText(r.nackReason);
            PrintJson(doc);
        }
        return EXIT_NACK;
    }
    // These cases share the exit status EXIT_NO_RESPONSE (4), bad data included. A script tells
    // them apart by the reason word: "no response", "late", "overflow", "bad data" or "failed".
    switch (r.status) {
    case Status::NoResponse:
        // waitMs is the figure SettingsOf handed to the controller, so the message names the limit
        // that was really in force.
        return Fail(who + ": no response within " + std::to_string(a.waitMs) +
                        " ms; check the UID ('dmxusb rdm discover' lists them) and the line",
                    "no response", EXIT_NO_RESPONSE);
    case Status::TooLate:
        // It did answer: with ACK_TIMER, for later than is waited.
        return Fail(who + ": the responder " + LateText(r), "late", EXIT_NO_RESPONSE);
    case Status::TooLong:
        return Fail(who + ": the answer came in more than " +
                        std::to_string(ControllerSettings{}.overflowLimit) + " parts (ACK_OVERFLOW)",
                    "overflow", EXIT_NO_RESPONSE);
    case Status::BadData: return Fail(who + ": " + StatusText(r.status), "bad data", EXIT_NO_RESPONSE);
    default: return Fail(who + ": " + StatusText(r.status), "failed", EXIT_NO_RESPONSE);
    }
}

}  // namespace rdmtool

namespace {

using namespace enttec::rdm;
using namespace rdmtool;

// --wait's bounds.
const long kWaitMinMs = 5, kWaitMaxMs = 5000;
// discover --limit's bounds, in seconds: the whole run, reads included.
const long kLimitMinS = 1, kLimitMaxS = 3600;

// The names the tool takes for PID: the codec's table, but for the
// discovery PIDs, which are no parameters to get or set.
std::vector<const char*> ParameterNames()
{
    // PidTable gives the table and writes its length to n. A row counts as a parameter when it can
    // be read or written; a row with neither is left out. The result holds pointers to the table's
    // own names, not copies.
    size_t n = 0;
    const PidInfo* table = PidTable(&n);
    std::vector<const char*> names;
    for (size_t i = 0; i < n; ++i)
        if (table[i].get || table[i].set)
            names.push_back(table[i].name);
    return names;
}

// Paragraphs ("\n" between them) as lines of at most 80 columns, broken
// between words.
std::string Wrapped(const std::string& text)
{
    // Widths are counted in bytes. With 75 bytes on the line, a 4-byte word makes 75 + 1 + 4 = 80
    // and stays; a 5-byte word makes 81 and starts a new line. A word longer than 80 is not split
    // but gets a line to itself. Runs of spaces shrink to one.
    std::string out, line;
    std::istringstream paragraphs(text);
    for (std::string paragraph; std::getline(paragraphs, paragraph);) {
        std::istringstream words(paragraph);
        for (std::string w; words >> w;) {
            if (!line.empty() && line.size() + 1 + w.size() > 80) {
                out += line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + w;
        }
        // Runs once for each paragraph, so its last line is ended even when short, and an empty
        // paragraph comes out as an empty line.
        out += line + "\n";
        line.clear();
    }
    return out;
}

// The help, its PID list from the codec's table and its figures from the
// controller's settings.
std::string RdmHelp()
{
    const ControllerSettings defaults;
    std::string pids;
    for (const char* name : ParameterNames())
        pids += std::string(pids.empty() ? "" : ", ") + name;
    // Lists the settable PIDs with the form of their value: on|off for a switch, TEXT with its
    // byte limit for a text, N for any other kind. A new row in the codec's table shows up in the
    // help by itself.
    std::string setTakes;
    size_t n = 0;
    const PidInfo* table = PidTable(&n);
    for (size_t i = 0; i < n; ++i) {
        if (!table[i].set)
            continue;
        const std::string what = table[i].kind == ValueKind::OnOff ? " on|off"
                                 : table[i].kind == ValueKind::Text
                                     ? " TEXT... (at most " + std::to_string(kMaxLabel) + " bytes)"
                                     : " N";
        setTakes += std::string(setTakes.empty() ? "" : ", ") + table[i].name + what;
    }
    // The @...@ markers stay outside Wrapped, which would otherwise join them with the words
    // around them; each needs a line of its own.
    return "Remote Device Management on the line of a DMX USB PRO on DEVICE:\n"
           "@commands@"
           "\n" +
           Wrapped(
               "UID is MMMM:DDDDDDDD in hexadecimal (any case). FFFF:FFFFFFFF (every responder) and "
               "MMMM:FFFFFFFF (every responder of maker MMMM) are broadcasts: set, identify and address "
               "send them once and wait for no answer (responders never answer one), and get refuses "
               "them.\nPID is a number (0x00F0) or a name, in any case: " +
               pids + ". set takes " + setTakes +
               ", and for any other PID its parameter data as bytes (decimal or 0x "
               "hexadecimal, at most " +
               std::to_string(kMaxData) +
               "). A responder's texts show control bytes and bytes that are no UTF-8 as \\xHH.") +
           "\n" +
           Wrapped("The commands send no DMX output of their own: the widget keeps outputting what it "
                   "holds, "
                   "so looking at a rig during a show leaves its look alone (--blackout sends one frame "
                   "with "
                   "every slot at 0 first, which the widget then holds). Each request waits at most " +
                   std::to_string(defaults.responseLimitMs) +
                   " ms for its answer (--wait MS changes it); late answers (ACK_TIMER) are waited for "
                   "up to " +
                   std::to_string(defaults.ackTimerLimitMs / 1000) + " s.") +
           "\n"
           "@options@"
           "\n" +
           Wrapped(
               "Exit status: 0 done; 1 bad usage; 2 no interface; 3 the interface was lost; 4 the "
               "responder did not answer (or its late answer did not come within its bound); 5 it "
               "refused (NACK), with the reason on standard error; 6 discover is incomplete (cut short "
               "by its bounds, or answers that still collide), the responders found still listed.");
}
// Objects in one source file are initialised from top to bottom. This string must therefore stand
// above kRdmCommand, which takes its c_str(), and must not change afterwards, or that pointer
// would dangle.
const std::string kRdmHelp = RdmHelp();

// A subcommand's help: what it does, then the options it shares with the
// others.
const char kRdmSubHelp[] = "@summary@"
                           "See 'dmxusb rdm --help' for UID, PID and the exit statuses.\n"
                           "\n"
                           "@options@";

const char kJsonHelp[] =
    "discover: one JSON array of objects with uid, manufacturer, model (null when not given), "
    "start_address "
    "(null for a footprint of 0), footprint, personality, personality_count, shared (true: its mute was "
    "answered garbled, more than one responder may have this UID; its fields null) (an incomplete "
    "discovery: "
    "the failure's object with incomplete, unresolved, requests and responders); get or set: uid, pid, "
    "name, data "
    "(hexadecimal), and value (read, or now set) where the PID is a known one (for a broadcast also "
    "broadcast: "
    "true); get DEVICE_INFO: its fields beside them instead of value (protocol_version as \"1.0\", "
    "category "
    "and category_name, personalities where the responder describes them); a failure: error, reason, "
    "exit (a "
    "NACK: reason \"nack\", uid, pid, name, nack)";
// The figures of the help are the controller's defaults.
const std::string kWaitHelp = "the limit for each answer, " + std::to_string(kWaitMinMs) + " to " +
                              std::to_string(kWaitMaxMs) + " ms (default " +
                              std::to_string(ControllerSettings{}.responseLimitMs) + ")";
// Like kWaitHelp, it has to be defined above the option tables that keep its c_str(). The default
// is held in milliseconds and divided by 1000 for the text.
const std::string kLimitHelp = "discover: the bound of the whole run, discovery and reads, " +
                               std::to_string(kLimitMinS) + " to " + std::to_string(kLimitMaxS) +
                               " s (default " +
                               std::to_string(ControllerSettings{}.discoveryLimitMs / 1000) + ")";

// An option's handler returns an empty string when it took the value, else the message about the
// allowed range. For "--wait 3" that is "MS is 5 to 5000".
std::string TakeWait(Args& a, const char* v)
{
    if (ParseInt(v, kWaitMinMs, kWaitMaxMs, &a.waitMs))
        return std::string();
    return "MS is " + std::to_string(kWaitMinMs) + " to " + std::to_string(kWaitMaxMs);
}

const char kBlackoutHelp[] =
    "first send one DMX frame with every slot at 0, which the widget then holds "
    "(without it no DMX output is sent)";

// The options of get, set, identify and address.
const OptionRow<Args> kRdmOptions[] = {
    {{"json", 'j', nullptr, kJsonHelp}, SetFlag<Args, &Args::json>},
    {{"wait", 0, "MS", kWaitHelp.c_str()}, TakeWait},
    {{"blackout", 0, nullptr, kBlackoutHelp}, SetFlag<Args, &Args::blackout>},
};

// discover's: the same, and the bound of its whole run.
const OptionRow<Args> kDiscoverOptions[] = {
    {{"json", 'j', nullptr, kJsonHelp}, SetFlag<Args, &Args::json>},
    {{"wait", 0, "MS", kWaitHelp.c_str()}, TakeWait},
    {{"blackout", 0, nullptr, kBlackoutHelp}, SetFlag<Args, &Args::blackout>},
    {{"limit", 0, "S", kLimitHelp.c_str()},
     [](Args& a, const char* v) {
         // Seconds, from 1 to 3600. The upper bound also keeps Discover's conversion to
         // milliseconds, at most 3600000, within an int.
         if (ParseInt(v, kLimitMinS, kLimitMaxS, &a.limitS))
             return std::string();
         return "S is " + std::to_string(kLimitMinS) + " to " + std::to_string(kLimitMaxS) + " seconds";
     }},
};

// Parses a subcommand's options (by `rows`) and operands into `a`, then runs
// `sub`.
template <size_t N>
int RunWith(const Command& c, int argc, char** argv, const OptionRow<Args> (&rows)[N],
            int (*sub)(const Command&, const Args&))
{
    // The Args start with the defaults of their type, so an option not given keeps the
    // controller's figure. They live until `sub` returns.
    Args a;
    const int status = ParseOptions(c, argc, argv, rows, a, &a.operands);
    // As with Open, 0 or more is a final exit status and a negative one means go on. `sub`
    // therefore never runs after options that did not parse.
    return status >= 0 ? status : sub(c, a);
}
// Picks kRdmOptions for get, set, identify and address; discover has to name its own table.
int RunWith(const Command& c, int argc, char** argv, int (*sub)(const Command&, const Args&))
{
    return RunWith(c, argc, argv, kRdmOptions, sub);
}

// The completion's words for PID|NAME: the codec's names, but for the
// discovery PIDs, which are no parameters to get or set.
std::vector<const char*> PidNames(const char* operand)
{
    // Compares with the operand's exact spelling in the usage texts of kRdmGet and kRdmSet.
    // Rewording "PID|NAME" there without changing it here would end the completion of names. Other
    // operands get an empty list.
    return std::strcmp(operand, "PID|NAME") == 0 ? ParameterNames() : std::vector<const char*>();
}

}  // namespace

// The parent points to its subcommands and each of them points back, so one side has to be
// declared first. `extern` is needed for that, as a const object at namespace scope is otherwise
// local to the file and cannot be declared without its value. Only addresses are taken, so the
// order of initialisation does not matter between them.
extern const Command kRdmDiscover, kRdmGet, kRdmSet, kRdmIdentify, kRdmAddress;

// Lists discover's options because that table contains those of the other subcommands plus
// --limit. The command does no work of its own: RunSubcommand is its entry point.
const Command kRdmCommand = {"rdm",
                             "DEVICE [UID [PID|NAME [VALUE...]]]",
                             "",
                             "finds the RDM fixtures on a DMX USB PRO's line, reads and sets them",
                             kRdmHelp.c_str(),
                             OptionsOf(kDiscoverOptions),
                             {&kRdmDiscover, &kRdmGet, &kRdmSet, &kRdmIdentify, &kRdmAddress},
                             nullptr,
                             RunSubcommand};

const Command kRdmDiscover = {"discover",
                              "DEVICE",
                              "",
                              "every responder on the line, with its manufacturer, model, start "
                              "address, footprint and personality",
                              kRdmSubHelp,
                              OptionsOf(kDiscoverOptions),
                              {},
                              &kRdmCommand,
                              [](const Command& c, int argc, char** argv) {
                                  // The table is named here because the shorter RunWith would
                                  // parse with kRdmOptions, which has no --limit. It must be the
                                  // same table as in OptionsOf above, or help and parsing would
                                  // differ.
                                  return RunWith(c, argc, argv, kDiscoverOptions, Discover);
                              }};
const Command kRdmGet = {
    "get",
    "DEVICE UID PID|NAME",
    "",
    "reads a parameter",
    kRdmSubHelp,
    OptionsOf(kRdmOptions),
    {},
    &kRdmCommand,
    [](const Command& c, int argc, char** argv) { return RunWith(c, argc, argv, Get); },
    PidNames};
// Shares PidNames with get, so completion offers every parameter name, also those that can only be
// read.
const Command kRdmSet = {
    "set",
    "DEVICE UID PID|NAME VALUE...",
    "",
    "changes a parameter",
    kRdmSubHelp,
    OptionsOf(kRdmOptions),
    {},
    &kRdmCommand,
    [](const Command& c, int argc, char** argv) { return RunWith(c, argc, argv, Set); },
    PidNames};
const Command kRdmIdentify = {"identify",
                              "DEVICE UID on|off",
                              "",
                              "makes the responder show itself (or stop)",
                              kRdmSubHelp,
                              OptionsOf(kRdmOptions),
                              {},
                              &kRdmCommand,
                              [](const Command& c, int argc, char** argv) {
                                  // The inner lambda captures nothing, so it converts to the plain
                                  // function pointer RunWith takes. That is why the PID is written
                                  // in its body and not passed in.
                                  return RunWith(c, argc, argv, [](const Command& self, const Args& a) {
                                      return SetShortcut(self, a, kPidIdentifyDevice, "on or off");
                                  });
                              }};
const Command kRdmAddress = {"address",
                             "DEVICE UID N",
                             "",
                             "sets its DMX start address, 1 to 512",
                             kRdmSubHelp,
                             OptionsOf(kRdmOptions),
                             {},
                             &kRdmCommand,
                             [](const Command& c, int argc, char** argv) {
                                 // The same pattern as identify, with the start address as its
                                 // PID; the last argument is the word for the expected value.
                                 return RunWith(c, argc, argv, [](const Command& self, const Args& a) {
                                     return SetShortcut(self, a, kPidDmxStartAddress, "address");
                                 });
                             }};

}  // namespace dmxusb
