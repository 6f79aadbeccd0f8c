#include "common.h"

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "enttecdmxusb.h"

namespace dmxusb {

void Error(const std::string& text)
{
    std::fprintf(stderr, "dmxusb: %s\n", text.c_str());
}

int UsageError(const std::string& text, const char* usageLine)
{
    Error(text);
    std::fprintf(stderr, "%s", usageLine);
    return EXIT_USAGE;
}

NodeCheck CheckNode(const std::string& path)
{
    NodeCheck check;
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        if (path.empty() || errno == ENOENT || errno == ENOTDIR) {
            check.problem = NodeProblem::NoSuchNode;
        } else if (errno == EACCES) {
            check.problem = NodeProblem::PermissionDenied;
        } else {
            check.problem = NodeProblem::OpenFailed;
            check.error = errno;
        }
        return check;
    }
    if (!S_ISCHR(st.st_mode)) {
        check.problem = NodeProblem::NotATerminal;
        return check;
    }
    if (access(path.c_str(), R_OK | W_OK) != 0) {
        check.problem = errno == EACCES ? NodeProblem::PermissionDenied : NodeProblem::OpenFailed;
        check.error = errno;
    }
    return check;
}

std::string NodeGroup(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::string();
    const struct group* g = getgrgid(st.st_gid);
    return g && g->gr_name ? std::string(g->gr_name) : std::string();
}

std::string ProblemText(const std::string& path, const NodeCheck& check)
{
    switch (check.problem) {
    case NodeProblem::None:
        return std::string();
    case NodeProblem::NoSuchNode:
        return path + ": no such node; 'dmxusb list' shows the USB serial nodes there are";
    case NodeProblem::PermissionDenied: {
        const std::string group = NodeGroup(path);
        if (group.empty() || group == "root")
            return path + ": cannot open: permission denied; ask for read and write access to it";
        return path + ": cannot open: permission denied; the node belongs to the group '" + group +
               "': join it with 'sudo usermod -aG " + group + " $USER' and log in again";
    }
    case NodeProblem::NotATerminal: {
        struct stat st;
        const bool regular = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        return path + ": not a terminal" + (regular ? " (a regular file, left untouched)" : "") +
               "; give the interface's node, such as /dev/ttyUSB0 ('dmxusb list' shows them)";
    }
    case NodeProblem::OpenFailed:
        return path + ": cannot open: " + std::strerror(check.error);
    }
    return std::string();
}

bool IsTerminal(const CRS232& port)
{
    return isatty(port.GetPortDescriptor()) == 1;
}

NodeCheck OpenChecked(const std::string& path, CRS232& port)
{
    NodeCheck check = CheckNode(path);
    if (check.problem == NodeProblem::None && port.OpenSerial(path) != 0) {
        check.error = errno;
        check.problem = check.error == EACCES   ? NodeProblem::PermissionDenied
                        : check.error == ENOENT ? NodeProblem::NoSuchNode
                                                : NodeProblem::OpenFailed;
    }
    if (check.problem == NodeProblem::None && !IsTerminal(port)) {
        port.CloseSerial();
        check.problem = NodeProblem::NotATerminal;
    }
    return check;
}

NodeCheck OpenPro(const std::string& path, CRS232& port)
{
    const NodeCheck check = OpenChecked(path, port);
    if (check.problem == NodeProblem::None) {
        SetUpProLine(port);
        // The set-up leaves the descriptor blocking; the detection's and
        // label 4's writes are bounded only on a non-blocking one.
        port.SetNonBlocking(true);
    }
    return check;
}

bool OpenProPort(const std::string& path, CRS232& port, int* exitCode)
{
    const NodeCheck check = OpenPro(path, port);
    if (check.problem == NodeProblem::None)
        return true;
    Error(ProblemText(path, check));
    *exitCode = EXIT_NO_INTERFACE;
    return false;
}

const char* ProblemName(NodeProblem problem)
{
    switch (problem) {
    case NodeProblem::None: return "";
    case NodeProblem::NoSuchNode: return "no such node";
    case NodeProblem::PermissionDenied: return "permission denied";
    case NodeProblem::NotATerminal: return "not a terminal";
    case NodeProblem::OpenFailed: return "cannot open";
    }
    return "";
}

ProbeResult Detect(CRS232& port, const std::string& path, WidgetInfo* info)
{
    WaitNotice notice("the DMX USB PRO on " + path + " to answer (at most " +
                          std::to_string(kDetectMs / 1000) + " s)",
                      kNoticeMs);
    return ProbeWidget(port, kDetectMs, info);
}

struct WaitNotice::State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread thread;
};

WaitNotice::WaitNotice(std::string what, int afterMs) : state_(nullptr)
{
    if (isatty(STDERR_FILENO) != 1)
        return;
    state_ = new State;
    State* s = state_;
    s->thread = std::thread([s, what, afterMs] {
        std::unique_lock<std::mutex> lock(s->mu);
        if (!s->cv.wait_for(lock, std::chrono::milliseconds(afterMs), [s] { return s->done; }))
            std::fprintf(stderr, "dmxusb: waiting for %s ...\n", what.c_str());
    });
}

void WaitNotice::Done()
{
    if (!state_)
        return;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->done = true;
    }
    state_->cv.notify_all();
    state_->thread.join();
    delete state_;
    state_ = nullptr;
}

WaitNotice::~WaitNotice() { Done(); }

InfoView ViewOf(const WidgetInfo& info)
{
    InfoView v;
    v.firmware = std::to_string(info.firmwareMSB) + "." + std::to_string(info.firmwareLSB);
    v.breakCount = info.breakTime;
    v.mabCount = info.mabTime;
    v.rate = info.frameRate;
    // count x 10.67 exactly in hundredths, so the double is the two-decimal value.
    v.breakUs = v.breakCount * 1067 / 100.0;
    v.mabUs = v.mabCount * 1067 / 100.0;
    v.serial = info.serialNumber;
    return v;
}

void AddInfoKeys(const WidgetInfo& info, Json* out)
{
    const InfoView v = ViewOf(info);
    Json& o = *out;
    o["kind"] = "pro";
    o["firmware"] = v.firmware;
    o["break_count"] = v.breakCount;
    o["break_us"] = v.breakUs;
    o["mab_count"] = v.mabCount;
    o["mab_us"] = v.mabUs;
    o["rate"] = v.rate;
    if (v.serial.empty())
        o["serial"] = nullptr;
    else
        o["serial"] = v.serial;
}

std::string InfoText(const std::string& device, const WidgetInfo& info)
{
    const InfoView v = ViewOf(info);
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "device:    %s\n"
                  "interface: Enttec DMX USB PRO\n"
                  "firmware:  %s\n"
                  "break:     %.2f \xC2\xB5s (%d x 10.67 \xC2\xB5s)\n"
                  "mab:       %.2f \xC2\xB5s (%d x 10.67 \xC2\xB5s)\n"
                  "rate:      %d frames/s%s\n"
                  "serial:    %s\n",
                  device.c_str(), v.firmware.c_str(), v.breakUs, v.breakCount, v.mabUs,
                  v.mabCount, v.rate, v.rate == 0 ? " (as fast as the widget can)" : "",
                  v.serial.empty() ? "none given" : v.serial.c_str());
    return buf;
}

void PrintJson(const Json& doc)
{
    const std::string text = doc.dump(2) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

namespace {

volatile sig_atomic_t g_stop = 0;
int g_pipe[2] = {-1, -1};

void OnStopSignal(int)
{
    const int saved = errno;
    g_stop = 1;
    const char byte = 1;
    if (g_pipe[1] >= 0) {
        ssize_t ignored = write(g_pipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

}  // namespace

bool InstallStopSignals()
{
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // A reader that goes away (monitor | head) ends the command through a
    // failed write, with the node closed and restored, not by SIGPIPE.
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0 &&
           sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

bool StopRequested() { return g_stop != 0; }

int StopFd() { return g_pipe[0]; }

bool ParseInt(const char* text, long lo, long hi, long* out)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool ParseSeconds(const char* text, double* out)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !(v > 0) || v > 1e9)
        return false;
    *out = v;
    return true;
}

std::string OptionProblem(int c, char** argv)
{
    const std::string arg = optind > 0 ? argv[optind - 1] : "";
    const bool isLong = arg.compare(0, 2, "--") == 0;
    std::string name = isLong ? arg.substr(0, arg.find('=')) : std::string("-") + char(optopt);
    if (c == ':')
        return "option '" + name + "' needs a value";
    if (isLong && arg.find('=') != std::string::npos && optopt != 0)
        return "option '" + name + "' takes no value";
    return "unknown option '" + name + "'";
}

int64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace dmxusb
