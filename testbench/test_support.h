// What the bench and the tests of every folder share: the monotonic clock
// (that of the stand-in's trace), a temporary folder, the environment that
// preloads the driver stand-in, a node held by another process, and the
// count of this process's open descriptors. Needs
// neither GoogleTest nor the library's code (only its header-only clock),
// so the stand-in and the emulator use it.
#ifndef DMX_TESTBENCH_TEST_SUPPORT_H
#define DMX_TESTBENCH_TEST_SUPPORT_H

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "monotonic_clock.h"

namespace testsupport {

// The library's clock (CLOCK_MONOTONIC in nanoseconds) and its absolute
// sleep, which a signal does not shorten.
using monotonic::NowNs;
using monotonic::SleepUntilNs;

using Clock = std::chrono::steady_clock;

// Milliseconds since `start`.
inline int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls `done` every millisecond for at most timeoutMs; false when the time
// ran out first.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    const int64_t end = NowNs() + int64_t(timeoutMs) * 1000000;
    while (!done()) {
        if (NowNs() > end)
            return false;
        SleepMs(1);
    }
    return true;
}

// A fresh folder under TMPDIR (or /tmp), removed with all it holds. Path() is
// empty when none could be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "dmxtest")
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "_XXXXXX";
        if (mkdtemp(&tmpl[0]))
            path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // The path of `name` in the folder (nothing is made).
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // A symbolic link `name` in the folder to `target`; its path, empty on
    // failure.
    std::string Link(const std::string& target, const std::string& name) const
    {
        const std::string link = File(name);
        if (path_.empty() || symlink(target.c_str(), link.c_str()) != 0)
            return std::string();
        return link;
    }

private:
    std::string path_;
};

#ifdef DMX_STANDIN_SO
// The environment that dmxemu gives a program: the stand-in preloaded and
// modelling `node`. The stand-in loads before the ASan runtime of a
// sanitizer build, hence the link-order check is turned off.
inline std::vector<std::string> StandinEnv(const std::string& node)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = asan && *asan ? std::string(asan) + ":" : std::string();
    return {std::string("LD_PRELOAD=") + DMX_STANDIN_SO, "DMX_STANDIN_NODE=" + node,
            "ASAN_OPTIONS=" + asanOptions + "verify_asan_link_order=0"};
}
#endif

// A child process that takes something (a node) with `hold`, says whether
// that worked, keeps it until Release and gives it up with `release` before
// it exits. Both run in the child, on the child's copy of what they capture.
// The child also ends when this process dies (its pipe reads end of file).
class HeldInChild {
public:
    HeldInChild(std::function<bool()> hold, std::function<void()> release)
    {
        int ready[2], done[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (pipe2(done, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(done[1]);
            const char held = hold() ? 1 : 0;
            ssize_t w = write(ready[1], &held, 1);
            (void)w;
            char c;
            while (read(done[0], &c, 1) > 0) {
            }
            release();
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        done_ = done[1];
        if (pid_ > 0) {
            pollfd p{ready[0], POLLIN, 0};
            char held = 0;
            if (poll(&p, 1, 10000) == 1 && read(ready[0], &held, 1) == 1) {
                reported_ = true;
                holding_ = held == 1;
            }
        }
        close(ready[0]);
    }
    ~HeldInChild() { Release(); }
    HeldInChild(const HeldInChild&) = delete;
    HeldInChild& operator=(const HeldInChild&) = delete;

    // `hold` reported success and the child has not been released yet.
    bool Holding() const { return holding_; }
    pid_t Pid() const { return pid_; }

    // Lets the child give it up and waits until it has exited.
    void Release()
    {
        if (done_ >= 0)
            close(done_);
        done_ = -1;
        if (pid_ > 0) {
            // A child that never reported is stuck in `hold`.
            if (!reported_)
                kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        holding_ = false;
    }

private:
    pid_t pid_ = -1;
    int done_ = -1;
    bool reported_ = false;
    bool holding_ = false;
};

// The entries of /proc/self/fd (the one the count opens included).
inline int OpenDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

}  // namespace testsupport

#endif
