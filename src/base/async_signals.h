// The asynchronous signals, for the library's own threads (not installed):
// every signal a process sends (kill, timers, terminal signals). The ones a
// fault raises in the faulting thread stay open, so a fault still kills.
#ifndef ENTTECDMXUSB_ASYNC_SIGNALS_H
#define ENTTECDMXUSB_ASYNC_SIGNALS_H

#include <signal.h>

namespace enttec {

inline sigset_t AsynchronousSignals()
{
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
        sigdelset(&set, sig);
    return set;
}

}  // namespace enttec

#endif
