#include "common.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dmxusb {

namespace {

// A signal's mark: a flag, and a byte on a pipe whose read end a loop polls.
struct Latch {
    volatile sig_atomic_t raised = 0;
    int pipe[2] = {-1, -1};
};

Latch g_stop, g_reload;

void Raise(Latch& latch)
{
    const int saved = errno;
    latch.raised = 1;
    const char byte = 1;
    if (latch.pipe[1] >= 0) {
        ssize_t ignored = write(latch.pipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

void OnStop(int) { Raise(g_stop); }
void OnReload(int) { Raise(g_reload); }

bool MakePipe(Latch& latch)
{
    return latch.pipe[0] >= 0 || pipe2(latch.pipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

}  // namespace

bool HandleSignal(int signal, void (*handler)(int))
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(signal, &sa, nullptr) == 0;
}

bool InstallStopSignals()
{
    // A reader that goes away (monitor | head) ends the command through a
    // failed write, with the node closed and restored, not by SIGPIPE.
    return MakePipe(g_stop) && HandleSignal(SIGINT, OnStop) && HandleSignal(SIGTERM, OnStop) &&
           HandleSignal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return g_stop.raised != 0; }

int StopFd() { return g_stop.pipe[0]; }

bool InstallReloadSignal() { return MakePipe(g_reload) && HandleSignal(SIGHUP, OnReload); }

int ReloadFd() { return g_reload.pipe[0]; }

bool TakeReload()
{
    // The pipe's bytes, not the flag: a SIGHUP after the read leaves its
    // byte for the next poll, so none is lost.
    bool raised = false;
    char drain[16];
    while (g_reload.pipe[0] >= 0 && read(g_reload.pipe[0], drain, sizeof drain) > 0)
        raised = true;
    return raised;
}

}  // namespace dmxusb
