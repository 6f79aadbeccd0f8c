// The test's side of bridge_child: started with pipes on its standard input
// and output; it stops when its input is closed.
#ifndef DMX_TESTS_BRIDGE_CHILD_H
#define DMX_TESTS_BRIDGE_CHILD_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace bridgetest {

// Forks and execs BRIDGE_CHILD_PATH with the given arguments, then follows the process through two
// pipes. Out() drains the output pipe into a growing text, which WaitOut() searches again and
// again until its timeout. Close() ends the input and reaps the process; the destructor kills and
// reaps one that did not exit in time. pid_ stays -1 when a pipe or the fork fails, and reaped_
// keeps a pid already waited for from being signalled or waited for again.
class BridgeChild {
public:
    explicit BridgeChild(const std::vector<std::string>& args)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> argv = {BRIDGE_CHILD_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (std::string& a : argv)
            cargv.push_back(&a[0]);
        cargv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // dup2 clears close-on-exec on its copies, so of these pipes only descriptors 0 and 1
            // outlive the exec. An inherited in[1] would hold the input open, and closing the
            // parent's end would give no end of file.
            dup2(in[0], 0);
            dup2(out[1], 1);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~BridgeChild()
    {
        Close();
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    BridgeChild(const BridgeChild&) = delete;
    BridgeChild& operator=(const BridgeChild&) = delete;

    int Pid() const { return pid_; }
    std::string Out()
    {
        char buf[4096];
        // Ends at end of file (0) or when the non-blocking pipe is empty (-1), so a silent child
        // cannot stall the caller.
        for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;)
            out_text_.append(buf, size_t(n));
        return out_text_;
    }
    bool WaitOut(const std::string& text, int timeoutMs)
    {
        return testsupport::WaitFor([&] { return Out().find(text) != std::string::npos; }, timeoutMs);
    }
    // Closes its input: the child stops its bridge and exits; true once it has.
    bool Close(int timeoutMs = 5000)
    {
        if (in_ >= 0)
            close(in_);
        in_ = -1;
        if (pid_ <= 0 || reaped_)
            return reaped_;
        testsupport::WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_ && (reaped_ = true); },
                             timeoutMs);
        return reaped_;
    }

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string out_text_;
};

}  // namespace bridgetest

#endif
