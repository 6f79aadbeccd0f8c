// dmxusb info and dmxusb set: a DMX USB PRO's configuration, read and changed.
#include <cstdio>
#include <string>

#include "common.h"
#include "enttecdmxusb.h"
#include <enttec/widget_rules.h>

namespace dmxusb {

namespace {

// In the texts of this file \xC2\xB5 is the UTF-8 micro sign. The escape ends there only because
// the following s is no hexadecimal digit; a letter from a to f in its place would be read as part
// of it.
const char kInfoHelp[] =
    "Detects a DMX USB PRO on DEVICE and prints its firmware version, output break\n"
    "and mark-after-break (counts of 10.67 \xC2\xB5s and the time they make), output rate\n"
    "and serial number, and how soon the node hands over what it receives: low\n"
    "latency (asked for the detection; a node may refuse it) and the USB latency\n"
    "timer from sysfs. A widget that keeps sending the DMX it receives is found\n"
    "too. It sends no DMX output: the widget keeps outputting the look it holds.\n"
    "\n"
    "@options@"
    "\n"
    "Exit status: 0 found; 1 bad usage; 2 no interface (no such node, cannot open,\n"
    "not a terminal, no answer within 1 s); 3 the interface went away.\n";

const char kSetHelp[] =
    "Reads a DMX USB PRO's output parameters, replaces those given, sends them to\n"
    "the widget, reads them back and prints them as 'dmxusb info' does. A value out\n"
    "of range sends nothing. It sends no DMX output.\n"
    "\n"
    "@options@"
    "\n"
    "Exit status as for 'dmxusb info'.\n";

struct InfoArgs {
    bool json = false;
};

// The help names the keys that PrintInfo puts in its JSON object, so a key added or renamed there
// has to be changed here too.
const OptionRow<InfoArgs> kInfoOptions[] = {
    {{"json", 'j', nullptr,
      "one JSON object: device, kind (\"pro\"), firmware (\"MSB.LSB\"), break_count, break_us, "
      "mab_count, mab_us, "
      "rate, serial (string, or null when the widget gave none), low_latency (boolean: the node took "
      "it), "
      "latency_timer_ms (number, or null where sysfs does not give it)"},
     SetFlag<InfoArgs, &InfoArgs::json>},
};

// -1 stands for "not given". It cannot clash with a real value because the lowest limits are 9, 1
// and 0, and since a rate of 0 is a valid request, the tests further down compare with 0 by sign,
// not by truth.
struct SetArgs {
    long breakCount = -1, mabCount = -1, rate = -1;
    bool json = false;
};

// The help's figures are the widget's limits.
static_assert(WIDGET_BREAK_MIN == 9 && WIDGET_BREAK_MAX == 127 && WIDGET_MAB_MIN == 1 &&
                  WIDGET_MAB_MAX == 127 && WIDGET_RATE_MIN == 0 && WIDGET_RATE_MAX == 40,
              "set's help no longer matches the widget's limits");

// "COUNT is 9 to 127 (x 10.67 us)" and the like, or "" when `value` is in range.
std::string TakeRange(const char* value, long lo, long hi, long* out, const char* unit, const char* note)
{
    // An empty string means the value was taken. Otherwise the text is built from the same limits
    // that were tested: a rate of 41 gives "FPS is 0 to 40 (0: as fast as the widget can)".
    if (ParseInt(value, lo, hi, out))
        return std::string();
    return std::string(unit) + " is " + std::to_string(lo) + " to " + std::to_string(hi) + " " + note;
}

const OptionRow<SetArgs> kSetOptions[] = {
    {{"break", 'b', "COUNT", "output break in counts of 10.67 \xC2\xB5s, 9 to 127"},
     [](SetArgs& a, const char* v) {
         return TakeRange(v, WIDGET_BREAK_MIN, WIDGET_BREAK_MAX, &a.breakCount, "COUNT",
                          "(x 10.67 \xC2\xB5s)");
     }},
    {{"mab", 'm', "COUNT", "output mark-after-break in counts of 10.67 \xC2\xB5s, 1 to 127"},
     [](SetArgs& a, const char* v) {
         return TakeRange(v, WIDGET_MAB_MIN, WIDGET_MAB_MAX, &a.mabCount, "COUNT",
                          "(x 10.67 \xC2\xB5s)");
     }},
    {{"rate", 'r', "FPS", "output frames per second, 0 to 40 (0: as fast as it can)"},
     [](SetArgs& a, const char* v) {
         return TakeRange(v, WIDGET_RATE_MIN, WIDGET_RATE_MAX, &a.rate, "FPS",
                          "(0: as fast as the widget can)");
     }},
    {{"json", 'j', nullptr, "print the result as 'dmxusb info --json' does"},
     SetFlag<SetArgs, &SetArgs::json>},
};

// Detects on the open port; prints the reason on failure. -1 detected, else
// the exit status.
int DetectOn(const Command& c, const std::string& device, CRS232& port, WidgetInfo* info)
{
    // -1 means "go on" because 0 is already the exit status EXIT_DONE; callers therefore test for
    // status >= 0 to stop. Lost leaves the switch for the return below it, and a ProbeResult
    // without a case of its own would be reported the same way.
    switch (Detect(port, device, info)) {
    case ProbeResult::Detected: return -1;
    case ProbeResult::NoAnswer: return Fail(device, {StreamResult::NoAnswer, 0}, c);
    case ProbeResult::Lost: break;
    }
    return FailLost(device);
}

// Parses the options (of `rows`) and DEVICE. -1 to go on, else the exit
// status.
template <class A, size_t N>
int ParseDeviceCommand(const Command& c, int argc, char** argv, const OptionRow<A> (&rows)[N], A& args,
                       std::string* device)
{
    // N is deduced from the option table, so a table needs no end marker. Any status of 0 or more
    // from ParseOptions ends the command before DEVICE is looked at.
    std::vector<std::string> operands;
    const int status = ParseOptions(c, argc, argv, rows, args, &operands);
    return status >= 0 ? status : TakeDevice(c, operands, 1, device);
}

// Opens, sets the line up and detects. -1 detected, else the exit status.
int OpenAndDetect(const Command& c, const std::string& device, CRS232& port, WidgetInfo* info)
{
    // A failed open is reported from here and detection is not tried. The port is not closed on
    // any path of this function: the caller's ClosedAtEnd does that.
    const NodeFailure f = OpenPro(device, port);
    if (f.result != StreamResult::Ok)
        return Fail(device, f, c);
    return DetectOn(c, device, port, info);
}

int PrintInfo(const std::string& device, const WidgetInfo& info, bool json)
{
    if (json) {
        // The device is assigned first so that it heads the object, before the keys AddInfoKeys
        // appends.
        Json doc;
        doc["device"] = device;
        AddInfoKeys(info, NodeLatencyTimer(device), &doc);
        PrintJson(doc);
    } else {
        std::fputs(InfoText(device, info, NodeLatencyTimer(device)).c_str(), stdout);
    }
    return EXIT_DONE;
}

// Closes the node however a command ends: CRS232 leaves that to its owner,
// and the close is what gives up the exclusive hold (a pseudo-terminal keeps
// TIOCEXCL past the process otherwise).
struct ClosedAtEnd {
    // A reference, so the guard closes the caller's own port and must not outlive it.
    CRS232& port;
    ~ClosedAtEnd() { port.CloseSerial(); }
};

int RunInfo(const Command& c, int argc, char** argv)
{
    InfoArgs a;
    std::string device;
    int status = ParseDeviceCommand(c, argc, argv, kInfoOptions, a, &device);
    if (status >= 0)
        return status;
    CRS232 port;
    // Declared after port, so it is destroyed before it: locals go in reverse order, and
    // CloseSerial needs the port still alive. It runs on every return below, including the one
    // after a failed open.
    const ClosedAtEnd closed{port};
    WidgetInfo info;
    status = OpenAndDetect(c, device, port, &info);
    return status >= 0 ? status : PrintInfo(device, info, a.json);
}

// Reads the widget's parameters, overlays the given ones, writes all three and reads them back.
// The three travel together in one call, which is why the present values must be known before
// anything can be sent.
int RunSet(const Command& c, int argc, char** argv)
{
    SetArgs values;
    std::string device;
    int status = ParseDeviceCommand(c, argc, argv, kSetOptions, values, &device);
    if (status >= 0)
        return status;
    // Checked before the port is opened, so a command with nothing to change does not touch the
    // node.
    if (values.breakCount < 0 && values.mabCount < 0 && values.rate < 0)
        return UsageError(c, "nothing to set: give --break, --mab or --rate");
    CRS232 port;
    const ClosedAtEnd closed{port};
    WidgetInfo now;
    status = OpenAndDetect(c, device, port, &now);
    if (status >= 0)
        return status;
    // With only --rate 30 on a widget that reports break 9 and mark 1, the values sent are 9, 1
    // and 30.
    const int breakCount = values.breakCount >= 0 ? int(values.breakCount) : now.breakTime;
    const int mabCount = values.mabCount >= 0 ? int(values.mabCount) : now.mabTime;
    const int rate = values.rate >= 0 ? int(values.rate) : now.frameRate;
    // The widget's current values may be outside what may be sent (a rate
    // above 40 from some firmware): those not given must be given then.
    if (breakCount < WIDGET_BREAK_MIN || breakCount > WIDGET_BREAK_MAX || mabCount < WIDGET_MAB_MIN ||
        mabCount > WIDGET_MAB_MAX || rate < WIDGET_RATE_MIN || rate > WIDGET_RATE_MAX)
        return UsageError(c, "the widget's present values (break " + std::to_string(now.breakTime) +
                                 ", mab " + std::to_string(now.mabTime) + ", rate " +
                                 std::to_string(now.frameRate) +
                                 ") cannot be sent back as they are: give all three");
    // Only a return of 1 counts as written; any other value is reported as a lost interface.
    if (enttec::SendWidgetParameters(port, breakCount, mabCount, rate) != 1)
        return Fail(device +
                        ": the parameters could not be written (unplugged?); plug it in again and retry",
                    "lost", EXIT_LOST);
    // Detecting again on the same open port gives the values the widget now reports. They go into
    // a separate WidgetInfo, so the comparison below cannot be met by what was read before the
    // write.
    WidgetInfo after;
    status = DetectOn(c, device, port, &after);
    if (status >= 0)
        return status;
    // A difference is only a message on standard error: it goes through Error, not Fail, so it
    // adds no JSON failure object. The command still prints the widget's own values and ends with
    // EXIT_DONE.
    if (after.breakTime != breakCount || after.mabTime != mabCount || after.frameRate != rate)
        Error(device + ": the widget reports other values than those sent (break " +
              std::to_string(breakCount) + ", mab " + std::to_string(mabCount) + ", rate " +
              std::to_string(rate) + ")");
    return PrintInfo(device, after, values.json);
}

}  // namespace

// The initializers here and in kSetCommand go by position, so they have to follow the member order
// of Command.
const Command kInfoCommand = {
    "info",    "DEVICE",
    "",        "a DMX USB PRO's firmware, output break, mark, rate and serial number",
    kInfoHelp, OptionsOf(kInfoOptions),
    {},        nullptr,
    RunInfo};
const Command kSetCommand = {"set",    "DEVICE",
                             "",       "changes a DMX USB PRO's output break, mark-after-break and rate",
                             kSetHelp, OptionsOf(kSetOptions),
                             {},       nullptr,
                             RunSet};

}  // namespace dmxusb
