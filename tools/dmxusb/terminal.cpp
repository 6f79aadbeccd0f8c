// What dmxusb asks of a terminal: its width, its changes of size and whether
// it can redraw. Apart, since term.h defines capability names as macros.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <curses.h>
#include <term.h>

#include "common.h"

namespace dmxusb {

namespace {

volatile sig_atomic_t g_resized = 0;

void OnWindowChange(int) { g_resized = 1; }

}  // namespace

bool WatchWindowSize() { return HandleSignal(SIGWINCH, OnWindowChange); }

bool TakeWindowChange()
{
    const bool changed = g_resized != 0;
    g_resized = 0;
    return changed;
}

size_t TerminalColumns(int fd)
{
    struct winsize ws;
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0)
        return 80;
    return ws.ws_col;
}

bool TerminalCan(int fd, const char* cap)
{
    int found = 0;
    if (setupterm(nullptr, fd, &found) != OK)
        return false;
    const char* s = tigetstr(cap);
    const bool can = s != nullptr && s != reinterpret_cast<char*>(-1) && *s != '\0';
    del_curterm(cur_term);
    return can;
}

}  // namespace dmxusb
