// dmxemu: runs a command against an emulated DMX USB PRO, or against the
// line of an OPEN DMX USB with a DMX512 receiver's view of it (--open).
//
//   dmxemu [options] [--] COMMAND [ARGS...]
//
// Every "@NODE@" inside an argument becomes the device node; when no
// argument holds it, the node is appended. The command runs with the
// USB-serial driver stand-in preloaded (LD_PRELOAD, DMX_STANDIN_NODE), and
// dmxemu exits with its status (128 + signal when it was killed). Without a
// command, dmxemu prints the node and waits until it is stopped. The help
// text below is the reference for options and output.
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "dmx_receiver.h"
#include "levels_view.h"
#ifdef DMXEMU_RDM
#include "rdm_responders.h"
#endif
#include "sysfs_fixture.h"
#include "test_support.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"

extern char** environ;

namespace {

volatile sig_atomic_t g_signal = 0;
volatile pid_t g_child = -1;

void OnSignal(int sig)
{
    g_signal = sig;
    if (g_child > 0)
        kill(g_child, sig);
}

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

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "dmxemu: %s\n(dmxemu --help for the options)\n", problem.c_str());
    return 2;
}

// "" when text is a byte, else what is wrong with it.
std::string ParseByte(const char* text, uint8_t* out)
{
    char* end = nullptr;
    errno = 0;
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
    const std::string option = argv[*i];
    out->clear();
    for (int k = 0; k < count; ++k) {
        if (*i + 1 >= argc || argv[*i + 1][0] == '\0' ||
            (argv[*i + 1][0] == '-' && argv[*i + 1][1] == '-'))
            return option + " needs " + std::to_string(count) + " bytes, got " +
                   std::to_string(k);
        uint8_t b;
        std::string problem = ParseByte(argv[*i + 1], &b);
        if (!problem.empty())
            return option + ": " + problem;
        out->push_back(b);
        ++*i;
    }
    return std::string();
}

bool ParseSeconds(const char* text, double* out)
{
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 0) || v > 1e6)
        return false;
    *out = v;
    return true;
}

std::string DefaultModule()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        dir.erase(dir.rfind('/') + 1);
        for (const std::string& path : {dir + "libdmxstandin.so", dir + DMX_STANDIN_FROM_BINDIR}) {
            char* real = realpath(path.c_str(), nullptr);
            if (real != nullptr) {
                std::string found(real);
                std::free(real);
                return found;
            }
        }
    }
#ifdef DMX_STANDIN_BUILD_PATH
    return DMX_STANDIN_BUILD_PATH;
#else
    return std::string();
#endif
}

void SetEnv(std::vector<std::string>* env, const std::string& name, const std::string& value)
{
    for (std::string& e : *env) {
        if (e.compare(0, name.size() + 1, name + "=") == 0) {
            e = name + "=" + value;
            return;
        }
    }
    env->push_back(name + "=" + value);
}

std::string Replace(std::string s, const std::string& from, const std::string& to, bool* found)
{
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) {
        s.replace(p, from.size(), to);
        *found = true;
    }
    return s;
}

double NowSeconds()
{
    return double(testsupport::NowNs()) / 1e9;
}

std::string Hex(const std::vector<uint8_t>& bytes, const char* sep)
{
    std::string out;
    for (uint8_t b : bytes) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : sep, unsigned(b));
        out += buf;
    }
    return out;
}

// Unplugs and replugs on schedule; polled from the main loop. `onPlug` runs
// after each unplug (false) and each successful replug (true).
struct PlugSchedule {
    double unplugAfter = -1;   // < 0: never
    double replugAfter = 1;
    long cycles = 1;           // 0: forever
    long done = 0;
    bool unplugged = false;
    double next = 0;           // monotonic seconds of the next step
    std::function<void(bool)> onPlug;

    void Start(double now)
    {
        if (unplugAfter >= 0)
            next = now + unplugAfter;
    }
    void Poll(bench::WidgetEmulator& emu, double now, const std::string& shown)
    {
        if (unplugAfter < 0 || (cycles > 0 && done >= cycles) || now < next)
            return;
        if (!unplugged) {
            emu.Unplug();
            unplugged = true;
            next = now + replugAfter;
            if (onPlug)
                onPlug(false);
            std::fprintf(stderr, "dmxemu: unplugged %s\n", shown.c_str());
        } else {
            bool ok = emu.Replug();
            unplugged = false;
            ++done;
            next = now + unplugAfter;
            if (ok && onPlug)
                onPlug(true);
            if (ok)
                std::fprintf(stderr, "dmxemu: replugged %s as %s (%s)\n", shown.c_str(),
                             emu.NodePath().c_str(), emu.KernelPath().c_str());
            else
                std::fprintf(stderr, "dmxemu: replug failed: no pseudo-terminal\n");
        }
    }
};

// A temporary dev root made by dmxemu, removed at the end.
struct TempRoot {
    std::string path;
    ~TempRoot()
    {
        if (path.empty())
            return;
        rmdir((path + "/serial/by-id").c_str());
        rmdir((path + "/serial").c_str());
        rmdir((path + "/dmx").c_str());
        rmdir(path.c_str());
    }
};

// --sysfs DIR: DIR/sys as the kernel lays out an FTDI interface's usb-serial
// port (the identity and serial of the emulated interface) for the emulator's
// kernel name, kept in step with unplugs and replugs, and removed at the end.
class EmulatedSysfs {
public:
    bool Empty() const { return !tree_; }
    // In DIR, a missing or empty folder; false when it cannot be made.
    bool Make(const std::string& dir)
    {
        tree_.reset(new SysfsFixture(dir));
        if (!tree_->Ok())
            tree_.reset();
        return tree_ != nullptr;
    }
    std::string Sys() const { return tree_->Sys(); }
    std::string Dev() const { return tree_->Dev(); }
    // The interface on the emulator's kernel name ("" for none: unplugged).
    void Show(const std::string& kernelPath, bool open, const std::vector<uint8_t>& serial)
    {
        if (!shown_.empty())
            tree_->RemoveUsbDevice(shown_, kPort);
        shown_ = kernelPath.substr(kernelPath.rfind('/') + 1);
        if (shown_.empty())
            return;
        SysfsUsb usb;
        usb.manufacturer = std::string("ENTTEC");
        usb.product = std::string(open ? "OPEN DMX USB" : "DMX USB PRO");
        usb.serial = Hex(serial, "");
        tree_->AddUsbSerialDevice(shown_, kPort, usb, "ftdi_sio");
    }
    ~EmulatedSysfs()
    {
        if (!tree_)
            return;
        std::error_code ec;
        std::filesystem::remove_all(tree_->Sys(), ec);
        const std::string root = tree_->Root();
        tree_.reset();
        for (const char* sub : {"/dev/serial/by-id", "/dev/serial", "/dev/dmx", "/dev", ""})
            rmdir((root + sub).c_str());
    }

private:
    static constexpr int kPort = 1;
    std::unique_ptr<SysfsFixture> tree_;
    std::string shown_;
};

void PrintSummary(const std::string& tracePath, const std::string& summaryPath)
{
    bench::ReceiverSummary s = bench::Summarise(bench::ReceiveFramesFromFile(tracePath));
    std::string text = bench::FormatSummary(s);
    std::fprintf(stderr, "dmxemu: receiver summary\n%s", text.c_str());
    if (!summaryPath.empty()) {
        std::ofstream out(summaryPath, std::ios::trunc);
        out << text;
        if (!out)
            std::fprintf(stderr, "dmxemu: cannot write %s\n", summaryPath.c_str());
    }
}

struct Options {
    std::string trace, fail, module, summaryPath, devRoot, sysfsDir;
    std::vector<uint8_t> serial = {0x12, 0x34, 0xAB, 0x09};
    std::vector<uint8_t> config = {0x2C, 0x01, 9, 1, 40};
    bool preload = true, open = false, replugGiven = false, levels = false;
    PlugSchedule plug;
    int command = 0;   // argv index of the command; argc when none
#ifdef DMXEMU_RDM
    bench::RdmSetup rdm;
#endif
};

std::string TempBase()
{
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp");
}

// An option that takes one value, `v`; "" or the problem.
std::string TakeValue(const std::string& a, const char* v, bench::WidgetEmulator& emu, Options* o)
{
    if (a == "--fail") {
        o->fail = v;
        std::vector<standin::FailItem> items;
        std::string problem;
        return standin::ParseFailList(o->fail, &items, &problem) ? "" : "--fail: " + problem;
    }
    if (a == "--unplug-after" || a == "--replug-after") {
        double seconds;
        if (!ParseSeconds(v, &seconds))
            return a + ": \"" + v + "\" is not a number of seconds";
        (a == "--unplug-after" ? o->plug.unplugAfter : o->plug.replugAfter) = seconds;
        o->replugGiven = o->replugGiven || a == "--replug-after";
        return "";
    }
    char* end = nullptr;
    if (a == "--dmxin-rate") {
        long hz = std::strtol(v, &end, 10);
        if (*end != '\0' || end == v || hz < 1 || hz > 1000)
            return std::string("--dmxin-rate: \"") + v + "\" is not a rate of 1 to 1000 messages a second";
        emu.StreamInput(int(hz));
        return "";
    }
    if (a == "--cycles") {
        long n = std::strtol(v, &end, 10);
        if (*end != '\0' || end == v || n < 0)
            return std::string("--cycles: \"") + v + "\" is not a count (0 or more)";
        o->plug.cycles = n;
        return "";
    }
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
bool TakeFlag(const std::string& a, char** argv, int argc, int* i, bench::WidgetEmulator& emu, Options* o,
              std::string* problem)
{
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
        emu.On(10, 0, {});
    } else if (a == "--silent") {
        emu.SetSilent(true);
    } else if (a == "--open") {
        o->open = true;
        emu.SetSilent(true);
    } else if (a == "--dmxin-first") {
        std::vector<uint8_t> universe(513, 0);
        emu.On(3, 0, {bench::Step::Message(5, bench::DmxInPayload(0, universe)), bench::Step::Answer()});
    } else if (a == "--levels") {
        o->levels = true;
    } else if (a == "--no-preload") {
        o->preload = false;
    } else {
        return false;
    }
    return true;
}

// Takes the options, setting the emulator up as it goes. -1 when the run
// goes on (o->command set), else the exit status (help 0, a problem 2).
int ParseOptions(int argc, char** argv, bench::WidgetEmulator& emu, Options* o)
{
    static const char* const kWithValue[] = {"--trace",        "--fail",   "--preload",   "--summary",
                                             "--dev-root",     "--sysfs",  "--unplug-after",
                                             "--replug-after", "--cycles", "--dmxin-rate"};
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        const bool needsValue = std::find(std::begin(kWithValue), std::end(kWithValue), a) != std::end(kWithValue);
        if (needsValue && (i + 1 >= argc || argv[i + 1][0] == '\0'))
            return Usage(a + " needs a value");
        std::string problem;
#ifdef DMXEMU_RDM
        const int rdm = bench::TakeRdmOption(argc, argv, &i, &o->rdm, &problem);
        if (rdm < 0)
            return Usage(problem);
        if (rdm > 0)
            continue;
#endif
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
#ifdef DMXEMU_RDM
            std::fputs(bench::kRdmOptionsHelp, stdout);
#endif
            return 0;
        }
        if (needsValue)
            problem = TakeValue(a, argv[++i], emu, o);
        else if (!TakeFlag(a, argv, argc, &i, emu, o, &problem) && a.size() > 1 && a[0] == '-')
            return Usage("unknown option " + a);
        else if (problem.empty() && (a.size() <= 1 || a[0] != '-'))
            break;
        if (!problem.empty())
            return Usage(problem);
    }
    if (o->replugGiven && o->plug.unplugAfter < 0)
        return Usage("--replug-after needs --unplug-after");
    if (o->levels && o->open)
        return Usage("--levels shows what a DMX USB PRO received; --open has the receiver summary");
    std::error_code ec;
    if (!o->sysfsDir.empty() && std::filesystem::exists(o->sysfsDir, ec) &&
        !std::filesystem::is_empty(o->sysfsDir, ec))
        return Usage("--sysfs " + o->sysfsDir + ": not an empty folder (the tree is made there and removed)");
    o->command = i;
    return -1;
}

// The dev root and the sysfs tree. 0, or 1 with the reason printed.
int LayOut(bench::WidgetEmulator& emu, Options& o, TempRoot* tempRoot, EmulatedSysfs* sysfs)
{
    if (!o.sysfsDir.empty()) {
        if (!sysfs->Make(o.sysfsDir)) {
            std::fprintf(stderr, "dmxemu: --sysfs %s: cannot make the tree there\n", o.sysfsDir.c_str());
            return 1;
        }
        if (o.devRoot.empty())
            o.devRoot = sysfs->Dev();
    }
    if (o.devRoot.empty() && o.plug.unplugAfter >= 0) {
        std::string tmpl = TempBase() + "/dmxemu-XXXXXX";
        if (!mkdtemp(&tmpl[0])) {
            std::fprintf(stderr, "dmxemu: cannot make a dev root: %s\n", std::strerror(errno));
            return 1;
        }
        o.devRoot = tempRoot->path = tmpl;
    }
    std::string byIdName;
    if (o.open)
        byIdName = "usb-ENTTEC_OPEN_DMX_USB_" + Hex(o.serial, "") + "-if00-port0";
    // As the package's udev rule names it.
    emu.SetDmxName(std::string(o.open ? "open-" : "pro-") + Hex(o.serial, ""));
    if (!o.devRoot.empty() && !emu.SetDevRoot(o.devRoot, 0, byIdName)) {
        std::fprintf(stderr, "dmxemu: cannot make the links under %s: %s\n", o.devRoot.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (!sysfs->Empty()) {
        sysfs->Show(emu.KernelPath(), o.open, o.serial);
        o.plug.onPlug = [&emu, sysfs, &o](bool plugged) {
            sysfs->Show(plugged ? emu.KernelPath() : "", o.open, o.serial);
        };
    }
    return 0;
}

// --open: the receiver needs the trace, so there always is one. 0, or 1 with
// the reason printed; *temp when the file is dmxemu's own.
int PrepareTrace(const Options& o, std::string* tracePath, bool* temp)
{
    *tracePath = o.trace;
    *temp = false;
    if (!o.open || !tracePath->empty() || !o.preload)
        return 0;
    std::string tmpl = TempBase() + "/dmxemu-trace-XXXXXX";
    int fd = mkstemp(&tmpl[0]);
    if (fd < 0) {
        std::fprintf(stderr, "dmxemu: cannot make a trace file: %s\n", std::strerror(errno));
        return 1;
    }
    ::close(fd);
    *tracePath = tmpl;
    *temp = true;
    return 0;
}

void InstallHandlers()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

// No command: the node (and, with --sysfs, the discovery variables) on
// standard output, the rest on standard error, then serve until a signal.
void Serve(bench::WidgetEmulator& emu, Options& o, const std::string& node, const std::string& tracePath,
           const EmulatedSysfs& sysfs)
{
    std::printf("%s\n", node.c_str());
    if (!sysfs.Empty())
        std::printf("DMXUSB_SYSFS=%s DMXUSB_DEV=%s\n", sysfs.Sys().c_str(), o.devRoot.c_str());
    std::fflush(stdout);
    if (o.open)
        std::fprintf(stderr,
                     "dmxemu: emulating the line of an Enttec OPEN DMX USB on %s\n"
                     "dmxemu: a silent sink; the wire is modelled at 250000 baud, and when\n"
                     "dmxemu: stopped it prints what a DMX512 receiver saw\n",
                     node.c_str());
    else
        std::fprintf(stderr,
                     "dmxemu: emulating an Enttec DMX USB PRO on %s\n"
                     "dmxemu: firmware %u.%u, serial number %s, break %u, MAB %u, "
                     "rate %u frames/s\n",
                     node.c_str(), unsigned(o.config[1]), unsigned(o.config[0]), Hex(o.serial, "").c_str(),
                     unsigned(o.config[2]), unsigned(o.config[3]), unsigned(o.config[4]));
    if (!sysfs.Empty())
        std::fprintf(stderr, "dmxemu: 'dmxusb list' sees it with DMXUSB_SYSFS=%s DMXUSB_DEV=%s\n",
                     sysfs.Sys().c_str(), o.devRoot.c_str());
    if (o.preload)
        std::fprintf(stderr,
                     "dmxemu: run a program against it with the driver stand-in:\n"
                     "  LD_PRELOAD=%s DMX_STANDIN_NODE=%s%s%s PROGRAM %s\n",
                     o.module.c_str(), node.c_str(), tracePath.empty() ? "" : " DMX_STANDIN_TRACE=",
                     tracePath.c_str(), node.c_str());
#ifdef DMXEMU_RDM
    if (!o.rdm.responders.empty())
        std::fprintf(stderr, "dmxemu: %zu RDM responders on the line\n", o.rdm.responders.size());
#endif
    std::fprintf(stderr, "dmxemu: stop with Ctrl-C (SIGINT) or SIGTERM\n");
    o.plug.Start(NowSeconds());
    while (!g_signal) {
        o.plug.Poll(emu, NowSeconds(), node);
        usleep(10000);
    }
}

// The command's environment: ours, with the stand-in preloaded and, with
// --sysfs, the discovery variables.
std::vector<std::string> CommandEnv(const Options& o, const std::string& node, const std::string& tracePath,
                                    const EmulatedSysfs& sysfs)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    if (!sysfs.Empty()) {
        SetEnv(&env, "DMXUSB_SYSFS", sysfs.Sys());
        SetEnv(&env, "DMXUSB_DEV", o.devRoot);
    }
    if (!o.preload)
        return env;
    const char* old = std::getenv("LD_PRELOAD");
    SetEnv(&env, "LD_PRELOAD", old && *old ? o.module + " " + old : o.module);
    SetEnv(&env, "DMX_STANDIN_NODE", node);
    // The stand-in comes before the ASan runtime in the load order.
    const char* asan = std::getenv("ASAN_OPTIONS");
    SetEnv(&env, "ASAN_OPTIONS",
           asan && *asan ? std::string(asan) + ":verify_asan_link_order=0" : std::string("verify_asan_link_order=0"));
    if (!tracePath.empty())
        SetEnv(&env, "DMX_STANDIN_TRACE", tracePath);
    if (!o.fail.empty())
        SetEnv(&env, "DMX_STANDIN_FAIL", o.fail);
    return env;
}

// Runs the command to its end, unplugging and replugging meanwhile. Its
// status (128 + signal when killed), or 127 when it cannot be run (*ran
// false).
int RunCommand(bench::WidgetEmulator& emu, Options& o, int argc, char** argv, const std::string& node,
               std::vector<std::string> env, bool* ran)
{
    *ran = false;
    std::vector<std::string> args;
    bool placed = false;
    for (int k = o.command; k < argc; ++k) {
        std::string a = Replace(argv[k], "@NODE@", node, &placed);
        bool other = false;
        a = Replace(a, "@TTY@", emu.KernelPath(), &other);
        a = Replace(a, "@DEVROOT@", o.devRoot, &other);
        args.push_back(a);
    }
    if (!placed)
        args.push_back(node);

    std::vector<char*> argp, envp;
    for (std::string& a : args)
        argp.push_back(&a[0]);
    argp.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    pid_t pid;
    int rc = posix_spawnp(&pid, argp[0], nullptr, nullptr, argp.data(), envp.data());
    if (rc != 0) {
        std::fprintf(stderr, "dmxemu: cannot run %s: %s\n", argp[0], std::strerror(rc));
        return 127;
    }
    *ran = true;
    g_child = pid;
    o.plug.Start(NowSeconds());
    int ws = 0;
    for (;;) {
        pid_t r = waitpid(pid, &ws, o.plug.unplugAfter >= 0 ? WNOHANG : 0);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR)
            break;
        if (r == 0) {
            o.plug.Poll(emu, NowSeconds(), node);
            usleep(5000);
        }
    }
    g_child = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : 1;
}

}  // namespace

int main(int argc, char** argv)
{
#ifdef DMXEMU_RDM
    // Outlives the emulator, whose thread calls it.
    static bench::RdmLine rdmLine;
#endif
    // Outlives the emulator, whose thread calls it.
    static bench::LevelsView levels;
    // Both outlive the emulator, which removes its links in them when it ends.
    TempRoot tempRoot;
    EmulatedSysfs sysfs;
    bench::WidgetEmulator emu;
    // Nobody looks at what it received: a long run must not grow without end.
    emu.KeepReceived(false);
    Options o;
    const int parsed = ParseOptions(argc, argv, emu, &o);
    if (parsed >= 0)
        return parsed;
#ifdef DMXEMU_RDM
    o.rdm.ApplyTo(rdmLine);
    rdmLine.Attach(emu);
#endif
    if (!emu.Ok()) {
        std::fputs("dmxemu: no pseudo-terminal could be opened\n", stderr);
        return 1;
    }
    if (o.levels)
        emu.SetMessageObserver([](const bench::Message& m) {
            const std::string line = levels.Take(m);
            if (!line.empty())
                std::fprintf(stderr, "dmxemu: %s\n", line.c_str());
        });

    if (LayOut(emu, o, &tempRoot, &sysfs) != 0)
        return 1;
    const std::string node = o.devRoot.empty() ? emu.NodePath() : emu.LinkPath();
    std::string tracePath;
    bool tempTrace = false;
    if (PrepareTrace(o, &tracePath, &tempTrace) != 0)
        return 1;
    if (o.preload && o.module.empty())
        o.module = DefaultModule();
    if (o.preload && o.module.empty()) {
        std::fputs("dmxemu: libdmxstandin.so not found; use --preload\n", stderr);
        return 1;
    }
    InstallHandlers();

    int status = 0;
    bool ran = true;
    if (o.command >= argc)
        Serve(emu, o, node, tracePath, sysfs);
    else
        status = RunCommand(emu, o, argc, argv, node, CommandEnv(o, node, tracePath, sysfs), &ran);
    if (o.open && !tracePath.empty() && ran)
        PrintSummary(tracePath, o.summaryPath);
    if (tempTrace)
        std::remove(tracePath.c_str());
    emu.Stop();
    return status;
}
