// What the tests of every folder share: the monotonic clock, a temporary
// folder, the environment that preloads the driver stand-in, and a node held
// by another process.
#ifndef DMX_TESTBENCH_TEST_SUPPORT_H
#define DMX_TESTBENCH_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <functional>

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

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

}  // namespace testsupport

#endif
