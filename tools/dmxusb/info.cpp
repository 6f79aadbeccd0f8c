// dmxusb info and dmxusb set: a DMX USB PRO's configuration, read and changed.
#include <cstdio>
#include <string>

#include <enttec/widget_rules.h>
#include "common.h"
#include "enttecdmxusb.h"

namespace dmxusb {

namespace {

const char kInfoHelp[] =
    "Detects a DMX USB PRO on DEVICE and prints its firmware version, output break\n"
    "and mark-after-break (counts of 10.67 \xC2\xB5s and the time they make), output rate\n"
    "and serial number. A widget that keeps sending the DMX it receives is found\n"
    "too. The detection sends one DMX frame with every slot at level 0.\n"
    "\n"
    "  -j, --json   one JSON object: device, kind (\"pro\"), firmware (\"MSB.LSB\"),\n"
    "               break_count, break_us, mab_count, mab_us, rate, serial (string,\n"
    "               or null when the widget gave none)\n"
    "  -h, --help   this text\n"
    "\n"
    "Exit status: 0 found; 1 bad usage; 2 no interface (no such node, cannot open,\n"
    "not a terminal, no answer within 1 s); 3 the interface went away.\n";

const char kSetHelp[] =
    "Reads a DMX USB PRO's output parameters, replaces those given, sends them to\n"
    "the widget, reads them back and prints them as 'dmxusb info' does. A value out\n"
    "of range sends nothing. The detection sends one DMX frame with every slot at\n"
    "level 0.\n"
    "\n"
    "  -b, --break COUNT   output break in counts of 10.67 \xC2\xB5s, 9 to 127\n"
    "  -m, --mab COUNT     output mark-after-break in counts of 10.67 \xC2\xB5s, 1 to 127\n"
    "  -r, --rate FPS      output frames per second, 0 to 40 (0: as fast as it can)\n"
    "  -j, --json          print the result as 'dmxusb info --json' does\n"
    "  -h, --help          this text\n"
    "\n"
    "Exit status as for 'dmxusb info'.\n";

// Detects on the open port; prints the reason on failure. -1 detected, else
// the exit status.
int DetectOn(const Command& c, const std::string& device, CRS232& port, WidgetInfo* info)
{
    switch (Detect(port, device, info)) {
    case ProbeResult::Detected:
        return -1;
    case ProbeResult::NoAnswer:
        return Fail(device, {StreamResult::NoAnswer, 0}, c);
    case ProbeResult::Lost:
        break;
    }
    return FailLost(device);
}

// Parses the options (`take` the command's own) and DEVICE. -1 to go on,
// else the exit status.
int ParseDeviceCommand(const Command& c, int argc, char** argv, const std::vector<Option>& options,
                       const TakeOption& take, std::string* device)
{
    std::vector<std::string> operands;
    const int status = ParseOptions(c, argc, argv, options, take, &operands);
    return status >= 0 ? status : TakeDevice(c, operands, 1, device);
}

// Opens, sets the line up and detects. -1 detected, else the exit status.
int OpenAndDetect(const Command& c, const std::string& device, CRS232& port, WidgetInfo* info)
{
    const NodeFailure f = OpenPro(device, port);
    if (f.result != StreamResult::Ok)
        return Fail(device, f, c);
    return DetectOn(c, device, port, info);
}

int PrintInfo(const std::string& device, const WidgetInfo& info, bool json)
{
    if (json) {
        Json doc;
        doc["device"] = device;
        AddInfoKeys(info, &doc);
        PrintJson(doc);
    } else {
        std::fputs(InfoText(device, info).c_str(), stdout);
    }
    return EXIT_DONE;
}

// Closes the node however a command ends: CRS232 leaves that to its owner,
// and the close is what gives up the exclusive hold (a pseudo-terminal keeps
// TIOCEXCL past the process otherwise).
struct ClosedAtEnd {
    CRS232& port;
    ~ClosedAtEnd() { port.CloseSerial(); }
};

int RunInfo(const Command& c, int argc, char** argv)
{
    bool json = false;
    const auto take = [&json](int, const char*) { return json = true, -1; };
    std::string device;
    int status = ParseDeviceCommand(c, argc, argv, {{"json", 'j', false}}, take, &device);
    if (status >= 0)
        return status;
    CRS232 port;
    const ClosedAtEnd closed{port};
    WidgetInfo info;
    status = OpenAndDetect(c, device, port, &info);
    return status >= 0 ? status : PrintInfo(device, info, json);
}

struct SetValues {
    long breakCount = -1, mabCount = -1, rate = -1;
    bool json = false;
};

// One option of set: -1 taken, else the exit status of a usage error.
int TakeSetOption(const Command& c, int id, const char* arg, SetValues& v)
{
    struct Range {
        int id;
        const char* name;
        long lo, hi;
        long SetValues::*field;
        const char* unit;
    };
    static const Range kRanges[] = {
        {'b', "--break", WIDGET_BREAK_MIN, WIDGET_BREAK_MAX, &SetValues::breakCount, "COUNT"},
        {'m', "--mab", WIDGET_MAB_MIN, WIDGET_MAB_MAX, &SetValues::mabCount, "COUNT"},
        {'r', "--rate", WIDGET_RATE_MIN, WIDGET_RATE_MAX, &SetValues::rate, "FPS"},
    };
    if (id == 'j')
        return v.json = true, -1;
    for (const Range& r : kRanges) {
        if (r.id != id)
            continue;
        if (ParseInt(arg, r.lo, r.hi, &(v.*r.field)))
            return -1;
        return UsageError(c, std::string(r.name) + " " + Shown(arg) + ": " + r.unit + " is " + std::to_string(r.lo) +
                                 " to " + std::to_string(r.hi) +
                                 (id == 'r' ? " (0: as fast as the widget can)" : " (x 10.67 \xC2\xB5s)"));
    }
    return UsageError(c, "unknown option");
}

int RunSet(const Command& c, int argc, char** argv)
{
    SetValues values;
    const auto take = [&c, &values](int id, const char* arg) { return TakeSetOption(c, id, arg, values); };
    std::string device;
    int status = ParseDeviceCommand(
        c, argc, argv, {{"break", 'b', true}, {"mab", 'm', true}, {"rate", 'r', true}, {"json", 'j', false}},
        take, &device);
    if (status >= 0)
        return status;
    if (values.breakCount < 0 && values.mabCount < 0 && values.rate < 0)
        return UsageError(c, "nothing to set: give --break, --mab or --rate");
    CRS232 port;
    const ClosedAtEnd closed{port};
    WidgetInfo now;
    status = OpenAndDetect(c, device, port, &now);
    if (status >= 0)
        return status;
    const int breakCount = values.breakCount >= 0 ? int(values.breakCount) : now.breakTime;
    const int mabCount = values.mabCount >= 0 ? int(values.mabCount) : now.mabTime;
    const int rate = values.rate >= 0 ? int(values.rate) : now.frameRate;
    // The widget's current values may be outside what may be sent (a rate
    // above 40 from some firmware): those not given must be given then.
    if (breakCount < WIDGET_BREAK_MIN || breakCount > WIDGET_BREAK_MAX || mabCount < WIDGET_MAB_MIN ||
        mabCount > WIDGET_MAB_MAX || rate < WIDGET_RATE_MIN || rate > WIDGET_RATE_MAX)
        return UsageError(c, "the widget's present values (break " + std::to_string(now.breakTime) + ", mab " +
                                 std::to_string(now.mabTime) + ", rate " + std::to_string(now.frameRate) +
                                 ") cannot be sent back as they are: give all three");
    if (enttec::SendWidgetParameters(port, breakCount, mabCount, rate) != 1)
        return Fail(device + ": the parameters could not be written (unplugged?); plug it in again and retry",
                    "lost", EXIT_LOST);
    WidgetInfo after;
    status = DetectOn(c, device, port, &after);
    if (status >= 0)
        return status;
    if (after.breakTime != breakCount || after.mabTime != mabCount || after.frameRate != rate)
        Error(device + ": the widget reports other values than those sent (break " + std::to_string(breakCount) +
              ", mab " + std::to_string(mabCount) + ", rate " + std::to_string(rate) + ")");
    return PrintInfo(device, after, values.json);
}

}  // namespace

const Command kInfoCommand = {"info", "DEVICE [--json]",
                              "a DMX USB PRO's firmware, output break, mark, rate and serial number", kInfoHelp,
                              RunInfo};
const Command kSetCommand = {"set", "DEVICE [--break COUNT] [--mab COUNT] [--rate FPS] [--json]",
                             "changes a DMX USB PRO's output break, mark-after-break and rate", kSetHelp, RunSet};

}  // namespace dmxusb
