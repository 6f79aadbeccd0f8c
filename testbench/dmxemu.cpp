// dmxemu: runs a command against an emulated DMX USB PRO.
//
//   dmxemu [options] [--] COMMAND [ARGS...]
//
// Every "@NODE@" inside an argument becomes the emulator's device node; when
// no argument holds it, the node is appended. The command runs with the
// USB-serial driver stand-in preloaded (LD_PRELOAD, DMX_STANDIN_NODE), and
// dmxemu exits with its status (128 + signal when it was killed). Without a
// command, dmxemu prints the node and waits until it is stopped.
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
    "Runs COMMAND against an emulated DMX USB PRO on a pseudo-terminal, with\n"
    "the USB-serial driver stand-in preloaded. \"@NODE@\" in an argument is\n"
    "replaced by the node; without it the node is appended. With no COMMAND\n"
    "the node is printed and dmxemu waits until stopped.\n"
    "options:\n"
    "  --config B0 B1 B2 B3 B4  configuration reply: firmware LSB, MSB, break,\n"
    "                           MAB, frame rate (decimal or 0x hex)\n"
    "  --serial S0 S1 S2 S3     serial-number reply bytes\n"
    "  --no-serial              do not answer serial-number requests\n"
    "  --silent                 answer nothing\n"
    "  --dmxin-first            a full-universe DMX input message before each\n"
    "                           configuration reply\n"
    "  --trace FILE             stand-in trace file (DMX_STANDIN_TRACE)\n"
    "  --fail LIST              stand-in failures (DMX_STANDIN_FAIL), e.g.\n"
    "                           ModemGet,Write:2\n"
    "  --preload PATH           stand-in module to preload\n"
    "  --no-preload             run the command on the bare pseudo-terminal\n"
    "  --help                   this text\n";

bool ParseByte(const char* text, uint8_t* out)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 255)
        return false;
    *out = uint8_t(v);
    return true;
}

bool ParseBytes(char** argv, int argc, int* i, int count, std::vector<uint8_t>* out)
{
    out->clear();
    for (int k = 0; k < count; ++k) {
        uint8_t b;
        if (*i + 1 >= argc || !ParseByte(argv[*i + 1], &b))
            return false;
        out->push_back(b);
        ++*i;
    }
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

}  // namespace

int main(int argc, char** argv)
{
    bench::WidgetEmulator emu;
    std::string trace, fail, module;
    bool preload = true;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        std::vector<uint8_t> bytes;
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--config") {
            if (!ParseBytes(argv, argc, &i, 5, &bytes)) {
                std::fputs("dmxemu: --config needs five bytes\n", stderr);
                return 2;
            }
            emu.SetConfig(bytes);
        } else if (a == "--serial") {
            if (!ParseBytes(argv, argc, &i, 4, &bytes)) {
                std::fputs("dmxemu: --serial needs four bytes\n", stderr);
                return 2;
            }
            emu.SetSerialNumber(bytes);
        } else if (a == "--no-serial") {
            emu.On(10, 0, {});
        } else if (a == "--silent") {
            emu.SetSilent(true);
        } else if (a == "--dmxin-first") {
            std::vector<uint8_t> universe(513, 0);
            emu.On(3, 0, {bench::Step::Message(5, bench::DmxInPayload(0, universe)),
                          bench::Step::Answer()});
        } else if (a == "--trace" || a == "--fail" || a == "--preload") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "dmxemu: %s needs a value\n", a.c_str());
                return 2;
            }
            (a == "--trace" ? trace : a == "--fail" ? fail : module) = argv[++i];
        } else if (a == "--no-preload") {
            preload = false;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "dmxemu: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            break;
        }
    }
    if (!emu.Ok()) {
        std::fputs("dmxemu: no pseudo-terminal could be opened\n", stderr);
        return 1;
    }

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);

    if (i >= argc) {
        std::printf("%s\n", emu.NodePath().c_str());
        std::fflush(stdout);
        while (!g_signal)
            pause();
        return 0;
    }

    std::vector<std::string> args;
    bool placed = false;
    for (int k = i; k < argc; ++k) {
        std::string a = argv[k];
        for (size_t p; (p = a.find("@NODE@")) != std::string::npos; placed = true)
            a.replace(p, 6, emu.NodePath());
        args.push_back(a);
    }
    if (!placed)
        args.push_back(emu.NodePath());

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    if (preload) {
        if (module.empty())
            module = DefaultModule();
        if (module.empty()) {
            std::fputs("dmxemu: libdmxstandin.so not found; use --preload\n", stderr);
            return 1;
        }
        const char* old = std::getenv("LD_PRELOAD");
        SetEnv(&env, "LD_PRELOAD", old && *old ? module + " " + old : module);
        SetEnv(&env, "DMX_STANDIN_NODE", emu.NodePath());
        // The stand-in comes before the ASan runtime in the load order.
        const char* asan = std::getenv("ASAN_OPTIONS");
        SetEnv(&env, "ASAN_OPTIONS",
               asan && *asan ? std::string(asan) + ":verify_asan_link_order=0"
                             : std::string("verify_asan_link_order=0"));
        if (!trace.empty())
            SetEnv(&env, "DMX_STANDIN_TRACE", trace);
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
        return 127;
    }
    g_child = pid;
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    g_child = -1;
    emu.Stop();
    if (WIFEXITED(ws))
        return WEXITSTATUS(ws);
    if (WIFSIGNALED(ws))
        return 128 + WTERMSIG(ws);
    return 1;
}
