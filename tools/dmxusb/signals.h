// The signals of the dmxusb commands, all by one mechanism: a flag and a
// byte on a pipe whose read end a loop polls. SIGINT and SIGTERM stop;
// SIGHUP, where a command asks for it, reloads.
#ifndef DMXUSB_SIGNALS_H
#define DMXUSB_SIGNALS_H

namespace dmxusb {

// Installs `handler` (or SIG_IGN) for `signal`, with SA_RESTART and nothing
// else blocked meanwhile.
bool HandleSignal(int signal, void (*handler)(int));
// SIGINT and SIGTERM stop (StopRequested stays true); SIGPIPE is ignored (a
// write to a closed pipe fails instead). Install once, on the main thread,
// before any thread is started.
bool InstallStopSignals();
bool StopRequested();
int StopFd();
// SIGHUP asks for a reload: ReloadFd becomes readable, and TakeReload gives
// true (once for any number of SIGHUPs since the last call). Install as the
// stop signals.
bool InstallReloadSignal();
int ReloadFd();
bool TakeReload();

// SIGWINCH sets a flag (and cuts a poll short); TakeWindowChange gives it
// and clears it. Install on the main thread before any thread starts.
bool WatchWindowSize();
bool TakeWindowChange();
// The columns of the terminal on `fd` (80 when it does not say).
size_t TerminalColumns(int fd);
// The terminal on `fd` is known and has the capability `cap` (terminfo
// name: "el" to clear a line, "cup" to place the cursor).
bool TerminalCan(int fd, const char* cap);

}  // namespace dmxusb

#endif
