// dmxemu's options: the help text and the parser, which sets the emulator
// up as it goes.
#include "dmxemu.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "usbserial_standin.h"

namespace dmxemu {
namespace {

// Printed to standard output by --help, with the RDM options after it when they are built in.
// Limits and defaults stated here are held separately in the code (the 1 to 1000 of --dmxin-rate
// in TakeValue, the default of one cycle in PlugSchedule), so a change to one needs the other.
const char kUsage[] =
    "usage: dmxemu [options] [--] COMMAND [ARGS...]\n"
    "       dmxemu [options]            (no command: serve the node until stopped)\n"
    "Runs COMMAND against an emulated DMX USB PRO on a pseudo-terminal, with\n"
    "the USB-serial driver stand-in preloaded. \"@NODE@\" in an argument is\n"
    "replaced by the node; without it the node is appended. \"@TTY@\" and\n"
    "\"@DEVROOT@\" give the kernel name and the dev root (see --dev-root).\n"
    "dmxemu exits with the command's status (128 + signal if it was killed),\n"
    "127 when it cannot be run, 2 for a problem with the options, 1 when no\n"
    "pseudo-terminal, link or trace file could be made.\n"
    "With no COMMAND the node is printed alone on the first line of standard\n"
    "output (with --sysfs, \"DMXUSB_SYSFS=... DMXUSB_DEV=...\" for it on the\n"
    "second), what it emulates and how to use and stop it on standard error,\n"
    "and dmxemu serves it until SIGINT or SIGTERM (Ctrl-C).\n"
    "\n"
    "options:\n"
    "  --open                   an OPEN DMX USB line instead: a silent sink with\n"
    "                           the wire modelled at 250000 baud; when the command\n"
    "                           ends (or dmxemu is stopped), a DMX512 receiver's\n"
    "                           summary of what went out (below)\n"
    "  --summary FILE           also write that summary to FILE\n"
    "  --config B0 B1 B2 B3 B4  configuration reply: firmware LSB, MSB, break,\n"
    "                           MAB, frame rate (bytes 0 to 255, decimal or 0x hex)\n"
    "  --serial S0 S1 S2 S3     serial-number reply bytes\n"
    "  --no-serial              do not answer serial-number requests\n"
    "  --silent                 answer nothing\n"
    "  --dmxin-first            a full-universe DMX input message before each\n"
    "                           configuration reply\n"
    "  --dmxin-rate HZ          once the program sets a receive mode (label 8),\n"
    "                           DMX input HZ times a second (1 to 1000): label 5\n"
    "                           frames for mode 0, label 9 changes for mode 1;\n"
    "                           slot 1 counts the frames, the other slots are 0\n"
    "  --dev-root DIR           lay the node out as udev does: DIR/ttyUSB0,\n"
    "                           DIR/serial/by-id/usb-ENTTEC_..._<serial>-if00-port0\n"
    "                           and DIR/dmx/pro-<serial> (open-<serial> with --open);\n"
    "                           @NODE@ is then the by-id link, which stays across\n"
    "                           a replug (DIR is made if missing)\n"
    "  --sysfs DIR              make the interface discoverable: DIR/sys as the\n"
    "                           kernel lays out an FTDI 0403:6001 usb-serial port\n"
    "                           (ftdi_sio, manufacturer ENTTEC, product DMX USB PRO\n"
    "                           or OPEN DMX USB, the serial number in hex) for\n"
    "                           ttyUSB0, and DIR/dev as --dev-root (unless given);\n"
    "                           kept in step with unplugs; DIR must be missing or\n"
    "                           empty, and the tree goes at the end. COMMAND gets\n"
    "                           DMXUSB_SYSFS and DMXUSB_DEV, so 'dmxusb list' sees it\n"
    "  --levels                 one line on standard error for each DMX output\n"
    "                           message (label 6) that changed something (below)\n"
    "  --unplug-after SECONDS   unplug the interface SECONDS after the start: the\n"
    "                           node hangs up and its links go away\n"
    "  --replug-after SECONDS   plug it in again SECONDS after each unplug: a new\n"
    "                           pty, DIR/ttyUSB<n+1>, the links re-pointed\n"
    "                           (default 1; without --dev-root a temporary DIR\n"
    "                           is used and removed at the end)\n"
    "  --cycles N               unplug and replug N times (default 1, 0 = forever);\n"
    "                           the unplugs after the first come SECONDS of\n"
    "                           --unplug-after after the previous replug\n"
    "  --trace FILE             stand-in trace file (DMX_STANDIN_TRACE)\n"
    "  --fail LIST              stand-in failures (DMX_STANDIN_FAIL):\n"
    "                           NAME[:SKIP[:TIMES[:ERRNO]]],... e.g.\n"
    "                           ModemGet,Write:2,Read:0:3:EAGAIN\n"
    "  --preload PATH           stand-in module to preload\n"
    "  --no-preload             run the command on the bare pseudo-terminal\n"
    "  --help                   this text\n"
    "\n"
    "Unplug and replug are announced on standard error:\n"
    "  dmxemu: unplugged NODE\n"
    "  dmxemu: replugged NODE as /dev/pts/N (TTY)\n"
    "\n"
    "--levels lines: the first message's levels above 0 (\"all 0\" when none),\n"
    "then the slots each message changed, consecutive slots with one level as\n"
    "a range; the slot count and start code when they change:\n"
    "  dmxemu: dmx 1 (512 slots): 1=255 2-3=128\n"
    "  dmxemu: dmx 57: 1=0 4-512=200\n"
    "\n"
    "--open summary, on standard error after the line \"dmxemu: receiver summary\",\n"
    "one \"key: value\" line each (times in microseconds, nearest-rank percentiles):\n"
    "  frames: 400                    frames a receiver took (one per break)\n"
    "  fps: 40.00                     (frames - 1) / time from first to last break\n"
    "  cut: 0                         frames a receiver sees broken, of which:\n"
    "  faults: cut_by_break 0 lost_in_break 0 flushed 0 foreign 0 short_break 0\n"
    "          short_mark 0 too_long 0            (one line in the output)\n"
    "  break_us: min 176.0 median 178.2 p99 185.3 max 190.1      (\"-\": no frame)\n"
    "  mab_us: min 16.0 median 17.1 p99 20.0 max 25.0            (\"-\": no frame)\n"
    "  last_start_code: 0                                          (\"-\": none)\n"
    "  last_slots: 512\n"
    "  last_first_slots: 255 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0        (\"-\": none)\n"
    "A frame is cut when the next break began while its bytes were on the wire,\n"
    "bytes of it went out under its own break or were flushed, bytes of an\n"
    "earlier frame arrived in it, its break was under 88 us or its mark under\n"
    "8 us, or it had more than 512 slots.\n";

// Returns the exit status for a bad option, so that ParseOptions can report and leave in one
// statement.
int Usage(const std::string& problem)
{
    std::fprintf(stderr, "dmxemu: %s\n(dmxemu --help for the options)\n", problem.c_str());
    return 2;
}

// "" when text is a byte, else what is wrong with it.
std::string ParseByte(const char* text, uint8_t* out)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an earlier error would
    // otherwise be taken for this number's.
    errno = 0;
    // Base 0 lets the prefix choose the base, so "44" and "0x2C" give the same byte. `end` shows
    // how far the number reached: at the start for text such as "abc", short of the terminator for
    // "12x"; both are refused.
    long v = std::strtol(text, &end, 0);
    if (end == text || *end != '\0')
        return std::string("\"") + text + "\" is not a number (decimal or 0x hex)";
    if (errno != 0 || v < 0 || v > 255)
        return std::string("\"") + text + "\" is out of range: a byte is 0 to 255";
    *out = uint8_t(v);
    return std::string();
}

// Takes `count` bytes after argv[*i]; "" or the problem.
std::string ParseBytes(char** argv, int argc, int* i, int count, std::vector<uint8_t>* out)
{
    // Copied first because *i moves on as bytes are taken, and the messages must still name the
    // option.
    const std::string option = argv[*i];
    out->clear();
    for (int k = 0; k < count; ++k) {
        // The list ends early at the end of the arguments, at an empty one or at one that starts
        // with "--". So "--config 1 2 --open" reports that 5 bytes are needed and 2 were given,
        // instead of calling "--open" a bad number. A single dash passes on, and "-1" is reported
        // as out of range.
        if (*i + 1 >= argc || argv[*i + 1][0] == '\0' ||
            (argv[*i + 1][0] == '-' && argv[*i + 1][1] == '-'))
            return option + " needs " + std::to_string(count) + " bytes, got " + std::to_string(k);
        uint8_t b;
        std::string problem = ParseByte(argv[*i + 1], &b);
        if (!problem.empty())
            return option + ": " + problem;
        out->push_back(b);
        // Moves on only after a good byte, so on success *i stands on the last byte taken and the
        // loop in ParseOptions steps to the next argument.
        ++*i;
    }
    return std::string();
}

bool ParseSeconds(const char* text, double* out)
{
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // Written as !(v >= 0) rather than v < 0 so that "nan", which strtod accepts, is refused too.
    // The upper limit also keeps out "inf".
    if (end == text || *end != '\0' || !(v >= 0) || v > 1e6)
        return false;
    *out = v;
    return true;
}

// An option that takes one value, `v`; "" or the problem.
std::string TakeValue(const std::string& a, const char* v, testbench::WidgetEmulator& emu, Options* o)
{
    if (a == "--fail") {
        o->fail = v;
        std::vector<standin::FailItem> items;
        std::string problem;
        // The list is parsed here only to check it, so that a mistake is reported before the
        // command runs; the items are dropped and the text is what stays in the options.
        return standin::ParseFailList(o->fail, &items, &problem) ? "" : "--fail: " + problem;
    }
    if (a == "--unplug-after" || a == "--replug-after") {
        double seconds;
        if (!ParseSeconds(v, &seconds))
            return a + ": \"" + v + "\" is not a number of seconds";
        (a == "--unplug-after" ? o->plug.unplugAfter : o->plug.replugAfter) = seconds;
        // The delay has a default of 1, so its value cannot show whether the option was given.
        // ParseOptions needs to know that to refuse --replug-after without --unplug-after.
        o->replugGiven = o->replugGiven || a == "--replug-after";
        return "";
    }
    char* end = nullptr;
    if (a == "--dmxin-rate") {
        // A number too large for a long comes back as LONG_MAX, so the range check refuses it
        // without a look at errno, and the cast to int below cannot lose anything.
        long hz = std::strtol(v, &end, 10);
        if (*end != '\0' || end == v || hz < 1 || hz > 1000)
            return std::string("--dmxin-rate: \"") + v +
                   "\" is not a rate of 1 to 1000 messages a second";
        emu.StreamInput(int(hz));
        return "";
    }
    if (a == "--cycles") {
        long n = std::strtol(v, &end, 10);
        // 0 is accepted and means that the schedule has no end; a negative count is refused.
        if (*end != '\0' || end == v || n < 0)
            return std::string("--cycles: \"") + v + "\" is not a count (0 or more)";
        o->plug.cycles = n;
        return "";
    }
    // The last branch takes whatever no other test has matched, which today is just --dev-root. A
    // new option added to kWithValue without a branch of its own would silently overwrite the dev
    // root.
    std::string& dest = a == "--trace"     ? o->trace
                        : a == "--preload" ? o->module
                        : a == "--summary" ? o->summaryPath
                        : a == "--sysfs"   ? o->sysfsDir
                                           : o->devRoot;
    dest = v;
    return "";
}

// An option that takes no value or a fixed count of bytes; false when `a`
// is none of them.
bool TakeFlag(const std::string& a, char** argv, int argc, int* i, testbench::WidgetEmulator& emu,
              Options* o, std::string* problem)
{
    // True means that the option was recognised, not that it was good: with wrong bytes the result
    // is still true and `*problem` says why. The values go to the options as well as to the
    // emulator, because the layout step builds the link names and the sysfs serial from the
    // options.
    if (a == "--config" || a == "--serial") {
        std::vector<uint8_t> bytes;
        *problem = ParseBytes(argv, argc, i, a == "--config" ? 5 : 4, &bytes);
        if (!problem->empty())
            return true;
        (a == "--config" ? o->config : o->serial) = bytes;
        if (a == "--config")
            emu.SetConfig(bytes);
        else
            emu.SetSerialNumber(bytes);
    } else if (a == "--no-serial") {
        // Label 10 is the serial-number request; its scripted answer is an empty list of steps, so
        // other requests are unaffected, unlike with --silent.
        emu.On(10, 0, {});
    } else if (a == "--silent") {
        emu.SetSilent(true);
    } else if (a == "--open") {
        o->open = true;
        // The OPEN line is a sink with no protocol of its own to answer, so --open implies what
        // --silent does.
        emu.SetSilent(true);
    } else if (a == "--dmxin-first") {
        // 513 bytes are the start code and 512 slots, all 0. The script for label 3, the
        // configuration request, sends them as a label 5 message and only then the normal answer,
        // so a program has to cope with input arriving ahead of the reply it waits for.
        std::vector<uint8_t> universe(513, 0);
        emu.On(3, 0,
               {testbench::Step::Message(5, testbench::DmxInPayload(0, universe)),
                testbench::Step::Answer()});
    } else if (a == "--levels") {
        o->levels = true;
    } else if (a == "--no-preload") {
        o->preload = false;
    } else {
        // Nothing has been changed at this point and `*problem` is untouched; the caller decides
        // whether the argument is an unknown option or the start of the command.
        return false;
    }
    return true;
}

}  // namespace

// Options take effect from left to right, so a repeated one replaces its earlier value. The
// emulator is changed during the walk, and after a problem it is left partly set up; the caller is
// expected to exit with the status returned.
int ParseOptions(int argc, char** argv, testbench::WidgetEmulator& emu, Options* o)
{
    // Has to name each option that TakeValue handles: one missing here goes to TakeFlag instead
    // and ends as an unknown option.
    static const char* const kWithValue[] = {
        "--trace", "--fail",         "--preload",      "--summary", "--dev-root",
        "--sysfs", "--unplug-after", "--replug-after", "--cycles",  "--dmxin-rate"};
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        const bool needsValue =
            std::find(std::begin(kWithValue), std::end(kWithValue), a) != std::end(kWithValue);
        // Checked before argv[i + 1] is read anywhere. A value may start with a dash: "--cycles
        // -1" gets through here and is refused by TakeValue as a bad count.
        if (needsValue && (i + 1 >= argc || argv[i + 1][0] == '\0'))
            return Usage(a + " needs a value");
        std::string problem;
#ifdef DMXEMU_RDM
        // The RDM parser looks first. Below 0 it found a problem, above 0 it took the argument and
        // the loop goes on, and 0 leaves the argument to the code below.
        const int rdm = testbench::TakeRdmOption(argc, argv, &i, &o->rdm, &problem);
        if (rdm < 0)
            return Usage(problem);
        if (rdm > 0)
            continue;
#endif
        // Stepping past "--" makes the next argument the command even if it starts with a dash.
        if (a == "--") {
            ++i;
            break;
        }
        // Ends the walk at once, so options after --help are not checked, while a mistake before
        // it has already been reported.
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
#ifdef DMXEMU_RDM
            std::fputs(testbench::kRdmOptionsHelp, stdout);
#endif
            return 0;
        }
        // Four outcomes. A value option consumes the next argument. An argument TakeFlag does not
        // know is an error if it starts with a dash and is longer than that. Otherwise it is the
        // command, and the walk stops with i on it; a lone "-" or an empty argument counts as a
        // command too. A known flag falls through to the check of `problem`.
        if (needsValue)
            problem = TakeValue(a, argv[++i], emu, o);
        else if (!TakeFlag(a, argv, argc, &i, emu, o, &problem) && a.size() > 1 && a[0] == '-')
            return Usage("unknown option " + a);
        else if (problem.empty() && (a.size() <= 1 || a[0] != '-'))
            break;
        if (!problem.empty())
            return Usage(problem);
    }
    // Checks between options wait until the walk is over, so that their order on the command line
    // does not matter.
    if (o->replugGiven && o->plug.unplugAfter < 0)
        return Usage("--replug-after needs --unplug-after");
    if (o->levels && o->open)
        return Usage("--levels shows what a DMX USB PRO received; --open has the receiver summary");
    // With an error_code neither call throws. is_empty gives false on an error, so a folder that
    // exists but cannot be read is refused like a full one. This matters because the tree under
    // DIR/sys is removed with all its contents at the end. A missing DIR passes and is left for
    // Make to create.
    std::error_code ec;
    if (!o->sysfsDir.empty() && std::filesystem::exists(o->sysfsDir, ec) &&
        !std::filesystem::is_empty(o->sysfsDir, ec))
        return Usage("--sysfs " + o->sysfsDir +
                     ": not an empty folder (the tree is made there and removed)");
    // Equals argc when the options used up the arguments or "--" came last, which is how the run
    // without a command is recognised.
    o->command = i;
    return -1;
}

}  // namespace dmxemu
