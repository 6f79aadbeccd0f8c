// dmxusb info and dmxusb set: a DMX USB PRO's configuration, read and changed.
#include <getopt.h>

#include <cstdio>
#include <functional>
#include <string>

#include "commands.h"
#include "common.h"
#include "enttecdmxusb.h"

namespace dmxusb {

const char kInfoUsage[] = "usage: dmxusb info DEVICE [--json]\n";
const char kSetUsage[] = "usage: dmxusb set DEVICE [--break COUNT] [--mab COUNT] [--rate FPS] [--json]\n";

namespace {

const char kInfoHelp[] =
    "usage: dmxusb info DEVICE [--json]\n"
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
    "usage: dmxusb set DEVICE [--break COUNT] [--mab COUNT] [--rate FPS] [--json]\n"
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

const int kBreakMin = WIDGET_BREAK_MIN, kBreakMax = WIDGET_BREAK_MAX, kMabMin = WIDGET_MAB_MIN,
          kMabMax = WIDGET_MAB_MAX, kRateMin = WIDGET_RATE_MIN, kRateMax = WIDGET_RATE_MAX;

// Parses the command's options; the device in *device. -1 to go on, or the
// exit status.
// `other` takes the command's own options (-1 to go on, or the exit status).
int ParseCommon(int argc, char** argv, const char* name, const char* usage, const char* help,
                const char* shortOpts, const struct option* options, bool* json,
                std::string* device, const std::function<int(int c, const char* arg)>& other)
{
    optind = 1;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, shortOpts, options, nullptr)) != -1;) {
        if (c == 'h') {
            std::fputs(help, stdout);
            return EXIT_DONE;
        }
        if (c == 'j') {
            *json = true;
            continue;
        }
        if (c == '?' || c == ':')
            return UsageError(std::string(name) + ": " + OptionProblem(c, argv), usage);
        const int r = other ? other(c, optarg) : EXIT_USAGE;
        if (r >= 0)
            return r;
    }
    if (optind >= argc)
        return UsageError(std::string(name) + ": no DEVICE given", usage);
    if (optind + 1 < argc)
        return UsageError(std::string(name) + ": unexpected argument '" + argv[optind + 1] + "'", usage);
    *device = argv[optind];
    return -1;
}

// Detects on the open port; prints the reason on failure. -1 detected, else
// the exit status.
int DetectOn(const std::string& device, CRS232& port, WidgetInfo* info)
{
    switch (Detect(port, device, info)) {
    case ProbeResult::Detected:
        return -1;
    case ProbeResult::NoAnswer:
        Error(device + ": no DMX USB PRO answered within " + std::to_string(kDetectMs / 1000) +
              " s; check that it is plugged in and that DEVICE is its node (an OPEN DMX USB never "
              "answers: drive it with 'dmxusb send --open')");
        return EXIT_NO_INTERFACE;
    case ProbeResult::Lost:
        break;
    }
    Error(device + ": the interface went away (unplugged?); plug it in again and retry");
    return EXIT_LOST;
}

// Opens, sets the line up and detects, as DetectOn.
int OpenAndDetect(const std::string& device, CRS232& port, WidgetInfo* info)
{
    int status = EXIT_NO_INTERFACE;
    if (!OpenProPort(device, port, &status))
        return status;
    return DetectOn(device, port, info);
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

struct SetValues {
    long breakCount = -1, mabCount = -1, rate = -1;
};

int TakeSetOption(int c, const char* arg, SetValues& v)
{
    switch (c) {
    case 'b':
        if (!ParseInt(arg, kBreakMin, kBreakMax, &v.breakCount))
            return UsageError(std::string("set: --break ") + arg + ": COUNT is " +
                                  std::to_string(kBreakMin) + " to " + std::to_string(kBreakMax) +
                                  " (x 10.67 \xC2\xB5s)",
                              kSetUsage);
        return -1;
    case 'm':
        if (!ParseInt(arg, kMabMin, kMabMax, &v.mabCount))
            return UsageError(std::string("set: --mab ") + arg + ": COUNT is " + std::to_string(kMabMin) +
                                  " to " + std::to_string(kMabMax) + " (x 10.67 \xC2\xB5s)",
                              kSetUsage);
        return -1;
    case 'r':
        if (!ParseInt(arg, kRateMin, kRateMax, &v.rate))
            return UsageError(std::string("set: --rate ") + arg + ": FPS is " + std::to_string(kRateMin) + " to " +
                                  std::to_string(kRateMax) + " (0: as fast as the widget can)",
                              kSetUsage);
        return -1;
    }
    return UsageError("set: unknown option", kSetUsage);
}

}  // namespace

int RunInfo(int argc, char** argv)
{
    static const struct option kOptions[] = {{"json", no_argument, nullptr, 'j'},
                                             {"help", no_argument, nullptr, 'h'},
                                             {nullptr, 0, nullptr, 0}};
    bool json = false;
    std::string device;
    const int parsed = ParseCommon(argc, argv, "info", kInfoUsage, kInfoHelp, ":jh", kOptions, &json,
                                   &device, nullptr);
    if (parsed >= 0)
        return parsed;
    CRS232 port;
    WidgetInfo info;
    const int status = OpenAndDetect(device, port, &info);
    if (status >= 0)
        return status;
    return PrintInfo(device, info, json);
}

int RunSet(int argc, char** argv)
{
    static const struct option kOptions[] = {
        {"break", required_argument, nullptr, 'b'}, {"mab", required_argument, nullptr, 'm'},
        {"rate", required_argument, nullptr, 'r'},  {"json", no_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0}};
    bool json = false;
    std::string device;
    SetValues values;
    const int parsed = ParseCommon(argc, argv, "set", kSetUsage, kSetHelp, ":b:m:r:jh", kOptions,
                                   &json, &device,
                                   [&values](int c, const char* arg) { return TakeSetOption(c, arg, values); });
    if (parsed >= 0)
        return parsed;
    if (values.breakCount < 0 && values.mabCount < 0 && values.rate < 0)
        return UsageError("set: nothing to set: give --break, --mab or --rate", kSetUsage);

    CRS232 port;
    WidgetInfo now;
    int status = OpenAndDetect(device, port, &now);
    if (status >= 0)
        return status;
    const int breakCount = values.breakCount >= 0 ? int(values.breakCount) : now.breakTime;
    const int mabCount = values.mabCount >= 0 ? int(values.mabCount) : now.mabTime;
    const int rate = values.rate >= 0 ? int(values.rate) : now.frameRate;
    // The widget's current values may be outside what may be sent (a rate
    // above 40 from some firmware): those not given must be given then.
    if (breakCount < kBreakMin || breakCount > kBreakMax || mabCount < kMabMin || mabCount > kMabMax ||
        rate < kRateMin || rate > kRateMax)
        return UsageError("set: the widget's present values (break " + std::to_string(now.breakTime) +
                              ", mab " + std::to_string(now.mabTime) + ", rate " +
                              std::to_string(now.frameRate) +
                              ") cannot be sent back as they are: give all three",
                          kSetUsage);
    if (SendWidgetParameters(port, breakCount, mabCount, rate) != 1) {
        Error(device + ": the parameters could not be written (unplugged?); plug it in again and retry");
        return EXIT_LOST;
    }
    WidgetInfo after;
    status = DetectOn(device, port, &after);
    if (status >= 0)
        return status;
    if (after.breakTime != breakCount || after.mabTime != mabCount || after.frameRate != rate)
        Error(device + ": the widget reports other values than those sent (break " +
              std::to_string(breakCount) + ", mab " + std::to_string(mabCount) + ", rate " +
              std::to_string(rate) + ")");
    return PrintInfo(device, after, json);
}

}  // namespace dmxusb
