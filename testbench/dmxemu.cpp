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
// text (dmxemu_options.cpp) is the reference for options and output.
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
#include "dmxemu.h"
#include "levels_view.h"
#ifdef DMXEMU_RDM
#include "rdm_responders.h"
#endif
#include "test_support.h"
#include "widget_emulator.h"

// POSIX leaves this declaration to the program. CommandEnv copies the list.
extern char** environ;

namespace dmxemu {
namespace {

// Set by the handler and polled by Serve, whose loop ends once it is nonzero.
volatile sig_atomic_t g_signal = 0;
// Has to be -1 while no command runs. The handler tests for a positive value because kill with -1
// would signal every process it may reach.
volatile pid_t g_child = -1;

// Passes the signal on instead of exiting, so that RunCommand can wait for the command, report its
// status and let main clean up. kill may be called from a signal handler.
void OnSignal(int sig)
{
    g_signal = sig;
    if (g_child > 0)
        kill(g_child, sig);
}

// Looks beside the running program first, then at a fixed path relative to it, then falls back on
// the build path if one was compiled in. That last path is returned without a check that it
// exists. An empty result makes main ask for --preload.
std::string DefaultModule()
{
    char self[PATH_MAX];
    // readlink does not terminate the text, so one byte is kept free for the zero.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        // Keeps the slash, since the file names are appended directly.
        dir.erase(dir.rfind('/') + 1);
        for (const std::string& path : {dir + "libdmxstandin.so", dir + DMX_STANDIN_FROM_BINDIR}) {
            // realpath fails for a missing file, so it serves as the test for existence too. Its
            // result is allocated with malloc and has to be freed once copied.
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

// Overwrites an existing entry rather than adding a second one, since with duplicates it would be
// unclear which one the command reads.
void SetEnv(std::vector<std::string>* env, const std::string& name, const std::string& value)
{
    for (std::string& e : *env) {
        // The "=" is part of the comparison, so DMXUSB_DEV does not match an entry such as
        // DMXUSB_DEVICE=x.
        if (e.compare(0, name.size() + 1, name + "=") == 0) {
            e = name + "=" + value;
            return;
        }
    }
    env->push_back(name + "=" + value);
}

std::string Replace(std::string s, const std::string& from, const std::string& to, bool* found)
{
    // Continues after the inserted text, so a value that holds the placeholder itself cannot cause
    // an endless loop. *found is set but never cleared, which lets a caller collect it over
    // several calls.
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) {
        s.replace(p, from.size(), to);
        *found = true;
    }
    return s;
}

double NowSeconds() { return double(testsupport::NowNs()) / 1e9; }

void PrintSummary(const std::string& tracePath, const std::string& summaryPath)
{
    testbench::ReceiverSummary s = testbench::Summarise(testbench::ReceiveFramesFromFile(tracePath));
    std::string text = testbench::FormatSummary(s);
    std::fprintf(stderr, "dmxemu: receiver summary\n%s", text.c_str());
    if (!summaryPath.empty()) {
        std::ofstream out(summaryPath, std::ios::trunc);
        out << text;
        if (!out)
            std::fprintf(stderr, "dmxemu: cannot write %s\n", summaryPath.c_str());
    }
}

}  // namespace

void PlugSchedule::Poll(testbench::WidgetEmulator& emu, double now, const std::string& shown)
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

namespace {

void InstallHandlers()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    // With the flags left at zero, blocking calls are not restarted after a signal, so waitpid in
    // RunCommand can return with EINTR.
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

// No command: the node (and, with --sysfs, the discovery variables) on
// standard output, the rest on standard error, then serve until a signal.
void Serve(testbench::WidgetEmulator& emu, Options& o, const std::string& node,
           const std::string& tracePath, const EmulatedSysfs& sysfs)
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
                     node.c_str(), unsigned(o.config[1]), unsigned(o.config[0]),
                     Hex(o.serial, "").c_str(), unsigned(o.config[2]), unsigned(o.config[3]),
                     unsigned(o.config[4]));
    if (!sysfs.Empty())
        std::fprintf(stderr, "dmxemu: 'dmxusb list' sees it with DMXUSB_SYSFS=%s DMXUSB_DEV=%s\n",
                     sysfs.Sys().c_str(), o.devRoot.c_str());
    if (o.preload)
        std::fprintf(stderr,
                     "dmxemu: run a program against it with the driver stand-in:\n"
                     "  LD_PRELOAD=%s DMX_STANDIN_NODE=%s%s%s PROGRAM %s\n",
                     o.module.c_str(), node.c_str(),
                     tracePath.empty() ? "" : " DMX_STANDIN_TRACE=", tracePath.c_str(), node.c_str());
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
std::vector<std::string> CommandEnv(const Options& o, const std::string& node,
                                    const std::string& tracePath, const EmulatedSysfs& sysfs)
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
           asan && *asan ? std::string(asan) + ":verify_asan_link_order=0"
                         : std::string("verify_asan_link_order=0"));
    if (!tracePath.empty())
        SetEnv(&env, "DMX_STANDIN_TRACE", tracePath);
    if (!o.fail.empty())
        SetEnv(&env, "DMX_STANDIN_FAIL", o.fail);
    return env;
}

// Runs the command to its end, unplugging and replugging meanwhile. Its
// status (128 + signal when killed), or 127 when it cannot be run (*ran
// false).
int RunCommand(testbench::WidgetEmulator& emu, Options& o, int argc, char** argv,
               const std::string& node, std::vector<std::string> env, bool* ran)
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

int Main(int argc, char** argv)
{
#ifdef DMXEMU_RDM
    // Outlives the emulator, whose thread calls it.
    static testbench::RdmLine rdmLine;
#endif
    // Outlives the emulator, whose thread calls it.
    static testbench::LevelsView levels;
    // Both outlive the emulator, which removes its links in them when it ends.
    TempRoot tempRoot;
    EmulatedSysfs sysfs;
    testbench::WidgetEmulator emu;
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
        emu.SetMessageObserver([](const testbench::Message& m) {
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

}  // namespace dmxemu

int main(int argc, char** argv) { return dmxemu::Main(argc, argv); }
