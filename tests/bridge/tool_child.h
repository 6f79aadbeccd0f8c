// dmxusb as a child of the test: its standard output and error read as they
// come, its exit status waited for; and the files it is given.
#ifndef DMX_TESTS_BRIDGE_TOOL_CHILD_H
#define DMX_TESTS_BRIDGE_TOOL_CHILD_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "test_support.h"

namespace bridgetest {

using testsupport::WaitFor;

// A program running beside the test, its standard output and error read as
// they come.
class Child {
public:
    // `env`: NAME=VALUE settings in place of the test's own of those names.
    explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
    {
        const std::vector<std::string> environment = testbench::MergedEnv(env);
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            std::vector<char*> envp;
            for (const std::string& e : environment)
                envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~Child()
    {
        if (pid_ > 0 && status_ == kRunning) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
        if (err_ >= 0)
            close(err_);
    }
    void Signal(int sig) { kill(pid_, sig); }
    std::string Out()
    {
        Drain();
        return out;
    }
    std::string Err()
    {
        Drain();
        return err;
    }
    // True once standard output holds `text`.
    bool WaitOut(const std::string& text, int timeoutMs)
    {
        return WaitFor([&] { return Out().find(text) != std::string::npos; }, timeoutMs);
    }
    // The exit status within timeoutMs (-1: still running, then killed).
    int Wait(int timeoutMs)
    {
        WaitFor(
            [&] {
                int st = 0;
                if (waitpid(pid_, &st, WNOHANG) == pid_)
                    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_ != kRunning;
            },
            timeoutMs);
        Drain();
        return status_ == kRunning ? -1 : status_;
    }
    std::string out, err;

private:
    void Drain()
    {
        char buf[4096];
        for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;)
            out.append(buf, size_t(n));
        for (ssize_t n; (n = read(err_, buf, sizeof buf)) > 0;)
            err.append(buf, size_t(n));
    }
    static const int kRunning = -1000;
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    int status_ = kRunning;
};

inline std::string TempFile(const std::string& name, const std::string& text)
{
    const std::string path = "/tmp/dmxbridge-" + std::to_string(getpid()) + "-" + name;
    std::ofstream(path) << text;
    return path;
}

}  // namespace bridgetest

#endif
