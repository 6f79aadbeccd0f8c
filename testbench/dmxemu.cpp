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
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dmx_receiver.h"
#ifdef DMXEMU_RDM
#include "rdm_responders.h"
#endif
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
    "output, what it emulates and how to use and stop it on standard error,\n"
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
    "  --dev-root DIR           lay the node out as udev does: DIR/ttyUSB0 and\n"
    "                           DIR/serial/by-id/usb-ENTTEC_..._<serial>-if00-port0;\n"
    "                           @NODE@ is then the by-id link, which stays across\n"
    "                           a replug (DIR is made if missing)\n"
    "  --unplug-after SECONDS   unplug the interface SECONDS after the start: the\n"
    "                           node hangs up and its links go away\n"
    "  --replug-after SECONDS   plug it in again SECONDS after each unplug: a new\n"
    "                           pty, DIR/ttyUSB<n+1>, the by-id link re-pointed\n"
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
        std::string path = dir + "libdmxstandin.so";
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            return path;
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

// Unplugs and replugs on schedule; polled from the main loop.
struct PlugSchedule {
    double unplugAfter = -1;   // < 0: never
    double replugAfter = 1;
    long cycles = 1;           // 0: forever
    long done = 0;
    bool unplugged = false;
    double next = 0;           // monotonic seconds of the next step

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
            std::fprintf(stderr, "dmxemu: unplugged %s\n", shown.c_str());
        } else {
            bool ok = emu.Replug();
            unplugged = false;
            ++done;
            next = now + unplugAfter;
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
        rmdir(path.c_str());
    }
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

}  // namespace

int main(int argc, char** argv)
{
#ifdef DMXEMU_RDM
    // Outlives the emulator, whose thread calls it.
    static bench::RdmLine rdmLine;
    std::vector<bench::RdmResponder> responders;
#endif
    bench::WidgetEmulator emu;
    // Nobody looks at what it received: a long run must not grow without end.
    emu.KeepReceived(false);
    std::string trace, fail, module, summaryPath, devRoot;
    std::vector<uint8_t> serial = {0x12, 0x34, 0xAB, 0x09};
    std::vector<uint8_t> config = {0x2C, 0x01, 9, 1, 40};
    bool preload = true, open = false, replugGiven = false;
    PlugSchedule plug;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        std::vector<uint8_t> bytes;
        bool needsValue = a == "--trace" || a == "--fail" || a == "--preload" ||
                          a == "--summary" || a == "--dev-root" || a == "--unplug-after" ||
                          a == "--replug-after" || a == "--cycles" || a == "--dmxin-rate";
        if (needsValue && (i + 1 >= argc || argv[i + 1][0] == '\0'))
            return Usage(a + " needs a value");
#ifdef DMXEMU_RDM
        std::string rdmProblem;
        const int rdm = bench::TakeRdmOption(argc, argv, &i, &responders, &rdmProblem);
        if (rdm < 0)
            return Usage(rdmProblem);
        if (rdm > 0)
            continue;
#endif
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
#ifdef DMXEMU_RDM
            std::fputs(bench::RDM_OPTIONS_HELP, stdout);
#endif
            return 0;
        } else if (a == "--config" || a == "--serial") {
            std::string problem = ParseBytes(argv, argc, &i, a == "--config" ? 5 : 4, &bytes);
            if (!problem.empty())
                return Usage(problem);
            if (a == "--config") {
                config = bytes;
                emu.SetConfig(bytes);
            } else {
                serial = bytes;
                emu.SetSerialNumber(bytes);
            }
        } else if (a == "--no-serial") {
            emu.On(10, 0, {});
        } else if (a == "--silent") {
            emu.SetSilent(true);
        } else if (a == "--open") {
            open = true;
            emu.SetSilent(true);
        } else if (a == "--dmxin-first") {
            std::vector<uint8_t> universe(513, 0);
            emu.On(3, 0, {bench::Step::Message(5, bench::DmxInPayload(0, universe)),
                          bench::Step::Answer()});
        } else if (a == "--fail") {
            fail = argv[++i];
            std::vector<standin::FailItem> items;
            std::string problem;
            if (!standin::ParseFailList(fail, &items, &problem))
                return Usage("--fail: " + problem);
        } else if (a == "--unplug-after" || a == "--replug-after") {
            double v;
            if (!ParseSeconds(argv[++i], &v))
                return Usage(a + ": \"" + argv[i] + "\" is not a number of seconds");
            (a == "--unplug-after" ? plug.unplugAfter : plug.replugAfter) = v;
            replugGiven = replugGiven || a == "--replug-after";
        } else if (a == "--dmxin-rate") {
            char* end = nullptr;
            long v = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || end == argv[i] || v < 1 || v > 1000)
                return Usage(std::string("--dmxin-rate: \"") + argv[i] +
                             "\" is not a rate of 1 to 1000 messages a second");
            emu.StreamInput(int(v));
        } else if (a == "--cycles") {
            char* end = nullptr;
            long v = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || end == argv[i] || v < 0)
                return Usage(std::string("--cycles: \"") + argv[i] +
                             "\" is not a count (0 or more)");
            plug.cycles = v;
        } else if (a == "--trace" || a == "--preload" || a == "--summary" || a == "--dev-root") {
            std::string& dest = a == "--trace"     ? trace
                                : a == "--preload" ? module
                                : a == "--summary" ? summaryPath
                                                   : devRoot;
            dest = argv[++i];
        } else if (a == "--no-preload") {
            preload = false;
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage("unknown option " + a);
        } else {
            break;
        }
    }
    if (replugGiven && plug.unplugAfter < 0)
        return Usage("--replug-after needs --unplug-after");
#ifdef DMXEMU_RDM
    for (const bench::RdmResponder& r : responders)
        rdmLine.Add(r);
    rdmLine.Attach(emu);
#endif
    if (!emu.Ok()) {
        std::fputs("dmxemu: no pseudo-terminal could be opened\n", stderr);
        return 1;
    }

    TempRoot tempRoot;
    if (devRoot.empty() && plug.unplugAfter >= 0) {
        std::string tmpl = std::string(std::getenv("TMPDIR") && *std::getenv("TMPDIR")
                                           ? std::getenv("TMPDIR")
                                           : "/tmp") +
                           "/dmxemu-XXXXXX";
        if (!mkdtemp(&tmpl[0])) {
            std::fprintf(stderr, "dmxemu: cannot make a dev root: %s\n", std::strerror(errno));
            return 1;
        }
        devRoot = tempRoot.path = tmpl;
    }
    std::string byIdName;
    if (open)
        byIdName = "usb-ENTTEC_OPEN_DMX_USB_" + Hex(serial, "") + "-if00-port0";
    if (!devRoot.empty() && !emu.SetDevRoot(devRoot, 0, byIdName)) {
        std::fprintf(stderr, "dmxemu: cannot make the links under %s: %s\n", devRoot.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const std::string node = devRoot.empty() ? emu.NodePath() : emu.LinkPath();

    // --open: the receiver needs the trace, so there always is one.
    std::string tracePath = trace;
    bool tempTrace = false;
    if (open && tracePath.empty() && preload) {
        std::string tmpl = std::string(std::getenv("TMPDIR") && *std::getenv("TMPDIR")
                                           ? std::getenv("TMPDIR")
                                           : "/tmp") +
                           "/dmxemu-trace-XXXXXX";
        int fd = mkstemp(&tmpl[0]);
        if (fd < 0) {
            std::fprintf(stderr, "dmxemu: cannot make a trace file: %s\n", std::strerror(errno));
            return 1;
        }
        ::close(fd);
        tracePath = tmpl;
        tempTrace = true;
    }
    if (preload && module.empty())
        module = DefaultModule();
    if (preload && module.empty()) {
        std::fputs("dmxemu: libdmxstandin.so not found; use --preload\n", stderr);
        return 1;
    }

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);

    auto finish = [&](int status) {
        if (open && !tracePath.empty())
            PrintSummary(tracePath, summaryPath);
        if (tempTrace)
            std::remove(tracePath.c_str());
        emu.Stop();
        return status;
    };

    if (i >= argc) {
        std::printf("%s\n", node.c_str());
        std::fflush(stdout);
        if (open)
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
                         node.c_str(), unsigned(config[1]), unsigned(config[0]),
                         Hex(serial, "").c_str(), unsigned(config[2]), unsigned(config[3]),
                         unsigned(config[4]));
        if (preload)
            std::fprintf(stderr,
                         "dmxemu: run a program against it with the driver stand-in:\n"
                         "  LD_PRELOAD=%s DMX_STANDIN_NODE=%s%s%s PROGRAM %s\n",
                         module.c_str(), node.c_str(),
                         tracePath.empty() ? "" : " DMX_STANDIN_TRACE=", tracePath.c_str(),
                         node.c_str());
        std::fprintf(stderr, "dmxemu: stop with Ctrl-C (SIGINT) or SIGTERM\n");
        plug.Start(NowSeconds());
        while (!g_signal) {
            plug.Poll(emu, NowSeconds(), node);
            usleep(10000);
        }
        return finish(0);
    }

    std::vector<std::string> args;
    bool placed = false;
    for (int k = i; k < argc; ++k) {
        std::string a = Replace(argv[k], "@NODE@", node, &placed);
        bool other = false;
        a = Replace(a, "@TTY@", emu.KernelPath(), &other);
        a = Replace(a, "@DEVROOT@", devRoot, &other);
        args.push_back(a);
    }
    if (!placed)
        args.push_back(node);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    if (preload) {
        const char* old = std::getenv("LD_PRELOAD");
        SetEnv(&env, "LD_PRELOAD", old && *old ? module + " " + old : module);
        SetEnv(&env, "DMX_STANDIN_NODE", node);
        // The stand-in comes before the ASan runtime in the load order.
        const char* asan = std::getenv("ASAN_OPTIONS");
        SetEnv(&env, "ASAN_OPTIONS",
               asan && *asan ? std::string(asan) + ":verify_asan_link_order=0"
                             : std::string("verify_asan_link_order=0"));
        if (!tracePath.empty())
            SetEnv(&env, "DMX_STANDIN_TRACE", tracePath);
        if (!fail.empty())
            SetEnv(&env, "DMX_STANDIN_FAIL", fail);
    }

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
        if (tempTrace)
            std::remove(tracePath.c_str());
        return 127;
    }
    g_child = pid;
    plug.Start(NowSeconds());
    int ws = 0;
    for (;;) {
        pid_t r = waitpid(pid, &ws, plug.unplugAfter >= 0 ? WNOHANG : 0);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR)
            break;
        if (r == 0) {
            plug.Poll(emu, NowSeconds(), node);
            usleep(5000);
        }
    }
    g_child = -1;
    int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : 1;
    return finish(status);
}
