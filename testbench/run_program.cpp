/*
 * Runs a program with captured output and a time limit, and reads trace files into lines of fields
 * and bytes. RunProgram makes two pipes, Spawn starts the program in a process group of its own
 * with the pipes as stdout and stderr, and Collect drains them, ends the group and reaps the
 * program. The write ends must be closed in this process before Collect runs, or the pipes would
 * never reach their end.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testbench {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into the strings of items, which must outlive them and stay unchanged. The
// closing null is how exec finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& items)
{
    std::vector<char*> p;
    for (std::string& s : items)
        p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

// An exit code comes back as it is and a signal as its negative number: exit(3) gives 3, and death
// by SIGKILL gives -9.
int DecodeStatus(int ws)
{
    if (WIFEXITED(ws))
        return WEXITSTATUS(ws);
    if (WIFSIGNALED(ws))
        return -WTERMSIG(ws);
    return -1;
}

}  // namespace

// An entry in extra replaces the inherited one of the same name: with A=1 in the environment and
// A=2 in extra, only A=2 is passed on. Names are compared whole, up to the first equals sign.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string item = *e;
        std::string name = item.substr(0, item.find('='));
        bool replaced = false;
        for (const std::string& x : extra)
            replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced)
            env.push_back(item);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

namespace {

// Starts the program in its own group, stdin from /dev/null, stdout and
// stderr to the pipes' write ends. The posix_spawn error, 0 when started.
int Spawn(std::vector<std::string> args, std::vector<std::string> env, int outFd, int errFd, pid_t* pid)
{
    std::vector<char*> argp = Pointers(args);
    std::vector<char*> envp = Pointers(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&defaults, sig);
    // Blocked and ignored signals are inherited through exec, so without these two the program
    // could start deaf to SIGTERM or SIGPIPE because its parent was.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own group, so that a timeout also kills what it started.
    posix_spawnattr_setpgroup(&attr, 0);
    // The mask, defaults and group set above take effect only through these flags.
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawnp(pid, argp[0], &fa, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc;
}

// Reads both pipes until the program has exited and they are closed (or
// its time ran out: the group is killed), closes them, reaps it.
void Collect(pid_t pid, int outFd, int errFd, int timeoutMs, ProgramResult* res)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&res->out, &res->err};
    // WNOWAIT leaves it a zombie, so its group id stays ours for the last kill.
    auto hasExited = [pid] {
        siginfo_t si;
        // With WNOHANG, waitid also returns 0 when nothing has exited yet; si_pid tells the two
        // apart.
        si.si_pid = 0;
        return waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
    };
    bool exited = false;
    auto lingerUntil = Clock::time_point::max();
    for (;;) {
        auto now = Clock::now();
        if (!res->timedOut && now >= deadline) {
            res->timedOut = true;
            kill(-pid, SIGKILL);
            lingerUntil = std::min(lingerUntil, now + std::chrono::seconds(1));
        }
        if (!exited && hasExited()) {
            exited = true;
            // Something it left behind may hold the pipes: give it a moment.
            lingerUntil = std::min(lingerUntil, now + std::chrono::milliseconds(200));
        }
        bool open = fds[0].fd >= 0 || fds[1].fd >= 0;
        // Closed pipes alone do not end the loop, since a program may close its output and go on
        // running. If it exits at 50 ms and a child still holds stdout, reading stops at about 250
        // ms.
        if ((!open && exited) || now >= lingerUntil)
            break;
        if (!open) {
            usleep(1000);
            continue;
        }
        // Waits 20 ms at most, so that the deadline and the exit are looked at even when no output
        // comes.
        int n = poll(fds, 2, 20);
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                sinks[i]->append(buf, size_t(r));
            } else if (r == 0 || errno != EINTR) {
                // End of file or a real read error. The -1 marks the pipe as closed, and poll
                // skips negative descriptors.
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0)
            close(p.fd);
    // Must come before waitpid, because reaping frees the pid and the group number with it. It
    // also ends a program still running after a poll error, on which waitpid would otherwise wait.
    kill(-pid, SIGKILL);  // whatever is left of its group
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    res->status = DecodeStatus(ws);
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                         int timeoutMs)
{
    ProgramResult res;
    // Spawn takes argp[0] as the program, which would be null for an empty list.
    if (argv.empty()) {
        res.status = 127;
        res.err = "RunProgram: no program\n";
        return res;
    }
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return res;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return res;
    }
    pid_t pid = -1;
    const int rc = Spawn(argv, MergedEnv(extraEnv), outPipe[1], errPipe[1], &pid);
    // While this process held a write end, the read ends would never report end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        res.status = 127;
        res.err = "RunProgram: cannot run " + argv[0] + ": " + std::strerror(rc) + "\n";
        return res;
    }
    Collect(pid, outPipe[0], errPipe[0], timeoutMs, &res);
    return res;
}

// Base 0 reads "0x10" as 16. missing stands for an absent key only; a value that is not a number
// gives 0.
long long TraceLine::Num(const std::string& key, long long missing) const
{
    auto it = fields.find(key);
    if (it == fields.end())
        return missing;
    return std::strtoll(it->second.c_str(), nullptr, 0);
}

std::vector<TraceLine> ReadTraceFile(const std::string& path)
{
    std::vector<TraceLine> lines;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream words(text);
        TraceLine t;
        // Lines with fewer than three leading values are skipped, and a file that cannot be opened
        // gives an empty list.
        if (!(words >> t.name >> t.ns >> t.result))
            continue;
        std::string w;
        while (words >> w) {
            // A word with an equals sign is a field, split at the first one, and a repeated key
            // keeps its last value. Other words are hexadecimal bytes: "fd=4 01 ff" gives the
            // field fd and the bytes 1 and 255.
            size_t eq = w.find('=');
            if (eq != std::string::npos)
                t.fields[w.substr(0, eq)] = w.substr(eq + 1);
            else
                t.bytes.push_back(uint8_t(std::strtoul(w.c_str(), nullptr, 16)));
        }
        lines.push_back(std::move(t));
    }
    return lines;
}

}  // namespace testbench
