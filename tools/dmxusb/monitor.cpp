// dmxusb monitor: the DMX input of a DMX USB PRO, full screen on a terminal,
// one line per changed frame otherwise.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <curses.h>
#include <term.h>

#include "common.h"
#include "stream_open.h"

namespace dmxusb {

namespace {

const char kMonitorHelp[] =
    "Shows the DMX512 input that a DMX USB PRO on DEVICE receives. It sends no DMX\n"
    "output (the widget keeps sending what it had) unless --blackout is given.\n"
    "\n"
    "On a terminal: a full screen of the 512 slots, 32 to a row, with the input\n"
    "frame rate, the receive status and the start code. Keys: x hexadecimal,\n"
    "d decimal, p percent; arrows (or h j k l), Home, End move the cursor, whose\n"
    "slot number and level are shown; q quits.\n"
    "Otherwise: one line per input frame that changed something: the milliseconds\n"
    "since the start, then SLOT=LEVEL for each slot that changed.\n"
    "\n"
    "@options@"
    "\n"
    "Runs until q, --for, SIGINT or SIGTERM (exit status 0); 2 no interface; 3 the\n"
    "interface was lost and not back at the end.\n";

// In line mode, after this long without input a line says so.
const int64_t kNoInputNs = 1000000000;

enum class Display { Hex, Decimal, Percent };

// What the screen shows; the screen is drawn from it as a whole.
struct Model {
    std::string device;
    bool changesOnly = false;
    StreamState state = StreamState::Running;
    uint8_t slots[512] = {};
    uint8_t startCode = 0;
    int status = -1;  // of the last full frame; -1: none yet
    uint64_t frames = 0;  // input messages taken
    double fps = 0;
    uint64_t reconnects = 0;
    std::string policy;  // the priority in force on the stream's thread
    Display display = Display::Hex;
    int cursor = 0;  // slot index 0..511
    int rowOff = 0, colOff = 0;  // first row and column shown when the screen is small
};

int LevelPercent(uint8_t level) { return (level * 100 + 127) / 255; }

void FormatLevel(Display d, uint8_t level, char* out, size_t cap)
{
    switch (d) {
    case Display::Hex: std::snprintf(out, cap, "%02X", level); break;
    case Display::Decimal: std::snprintf(out, cap, "%3d", level); break;
    case Display::Percent: std::snprintf(out, cap, "%3d", LevelPercent(level)); break;
    }
}

const char* DisplayName(Display d)
{
    return d == Display::Hex ? "hex" : d == Display::Decimal ? "decimal" : "percent";
}

// Keeps a span of `visible` out of `total` with `at` inside it.
int Follow(int offset, int at, int visible, int total)
{
    if (visible >= total)
        return 0;
    if (at < offset)
        offset = at;
    if (at >= offset + visible)
        offset = at - visible + 1;
    return offset;
}

// The top line's fields about the input taken.
std::vector<std::string> InputFields(const Model& m)
{
    // Changes-only messages carry no status: it stays as the last full
    // frame left it ("-" before any).
    char text[64];
    if (m.status > 0)
        std::snprintf(text, sizeof text, "invalid (0x%02X)", m.status);
    const std::string status = m.status < 0 ? "-" : m.status == 0 ? "ok" : text;
    char rate[48], start[32];
    std::snprintf(rate, sizeof rate, "%.1f %s/s", m.fps, m.changesOnly ? "messages" : "frames");
    std::snprintf(start, sizeof start, "start code 0x%02X", m.startCode);
    return {rate, "status " + status, start, DisplayName(m.display)};
}

// The top line after the device's name.
std::vector<std::string> HeaderFields(const Model& m)
{
    std::vector<std::string> fields;
    if (m.state == StreamState::Lost)
        fields = {"LOST: waiting for the interface to come back",
                  "(" + Count(m.reconnects, "reconnect") + ")"};
    else if (m.frames == 0)
        fields = {"no input yet"};
    else
        fields = InputFields(m);
    if (m.changesOnly)
        fields.push_back("(changes only)");
    if (!m.policy.empty())
        fields.push_back(m.policy);
    return fields;
}

void Draw(Model& m)
{
    const int rows = LINES, cols = COLS;
    erase();
    const int valueWidth = m.display == Display::Hex ? 2 : 3;
    const int cell = valueWidth + 1;
    const int label = 4;
    const int visibleCols = cols > label + cell ? std::min(32, (cols - label) / cell) : 1;
    const int visibleRows = rows > 5 ? std::min(16, rows - 5) : 1;
    m.colOff = Follow(m.colOff, m.cursor % 32, visibleCols, 32);
    m.rowOff = Follow(m.rowOff, m.cursor / 32, visibleRows, 16);

    attron(A_BOLD);
    mvaddstr(0, 0, FitLine(m.device, HeaderFields(m), size_t(cols)).c_str());
    attroff(A_BOLD);
    char line[512];

    // Column numbers (1 to 32), then each row with its first slot.
    for (int c = 0; c < visibleCols; ++c) {
        std::snprintf(line, sizeof line, "%*d", valueWidth, m.colOff + c + 1);
        mvaddnstr(1, label + c * cell, line, cols - (label + c * cell));
    }
    for (int r = 0; r < visibleRows; ++r) {
        const int row = m.rowOff + r;
        std::snprintf(line, sizeof line, "%3d", row * 32 + 1);
        attron(A_BOLD);
        mvaddnstr(2 + r, 0, line, cols);
        attroff(A_BOLD);
        for (int c = 0; c < visibleCols; ++c) {
            const int slot = row * 32 + m.colOff + c;
            char value[8];
            FormatLevel(m.display, m.slots[slot], value, sizeof value);
            const int x = label + c * cell;
            if (x + valueWidth > cols)
                break;
            const attr_t a = slot == m.cursor ? A_REVERSE : (m.slots[slot] == 0 ? A_DIM : A_NORMAL);
            attron(a);
            mvaddstr(2 + r, x, value);
            attroff(a);
        }
    }
    const uint8_t level = m.slots[m.cursor];
    std::snprintf(line, sizeof line, "slot %d: %d  (0x%02X, %d%%)", m.cursor + 1, level, level,
                  LevelPercent(level));
    mvaddnstr(std::min(rows - 2, 3 + visibleRows), 0, line, cols);
    attron(A_REVERSE);
    mvaddnstr(rows - 1, 0,
              "q quit  x hex  d decimal  p percent  arrows/hjkl move  Home/End first/last slot", cols);
    attroff(A_REVERSE);
    refresh();
}

// A key on the full screen; false for quit.
bool Key(Model& m, int key)
{
    switch (key) {
    case 'q':
    case 'Q': return false;
    case 'x':
    case 'X': m.display = Display::Hex; break;
    case 'd':
    case 'D': m.display = Display::Decimal; break;
    case 'p':
    case 'P':
    case '%': m.display = Display::Percent; break;
    case KEY_LEFT:
    case 'h':
        if (m.cursor > 0)
            --m.cursor;
        break;
    case KEY_RIGHT:
    case 'l':
        if (m.cursor < 511)
            ++m.cursor;
        break;
    case KEY_UP:
    case 'k':
        if (m.cursor >= 32)
            m.cursor -= 32;
        break;
    case KEY_DOWN:
    case 'j':
        if (m.cursor < 480)
            m.cursor += 32;
        break;
    case KEY_HOME:
    case 'g': m.cursor = 0; break;
    case KEY_END:
    case 'G': m.cursor = 511; break;
    default: break;
    }
    return true;
}

// The stream thread wakes the main loop through this pipe at each input frame.
int g_wake[2] = {-1, -1};

// The full screen, or nothing when it cannot be had (a message then says
// why, where it is the terminal type).
SCREEN* StartScreen()
{
    // newterm, unlike initscr, gives a failure back instead of exiting, but
    // leaks what it had made then: the terminal type is looked up first,
    // which frees everything either way.
    const char* name = std::getenv("TERM");
    const std::string type = name ? name : "";
    int found = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &found) != OK) {
        Error("the terminal type '" + Shown(type) +
              "' is unknown here; showing changed frames as lines (set TERM, e.g. TERM=xterm)");
        return nullptr;
    }
    const char* cup = tigetstr("cup");
    const bool addressing = cup != nullptr && cup != reinterpret_cast<char*>(-1) && *cup != '\0';
    del_curterm(cur_term);
    if (!addressing) {
        Error("the terminal type '" + Shown(type) +
              "' cannot place the cursor; showing changed frames as lines");
        return nullptr;
    }
    SCREEN* term = newterm(nullptr, stdout, stdin);
    if (!term) {
        Error("the terminal type '" + Shown(type) +
              "' cannot be used here; showing changed frames as lines");
        return nullptr;
    }
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);
    return term;
}

// The monitor's loop and its two outputs: lines of changed slots, or the
// screen.
class Monitor {
public:
    Monitor(DmxStream& stream, const std::string& device, bool changes, SCREEN* screen)
        : stream_(stream), device_(device), screen_(screen), loss_(device)
    {
        m_.device = device;
        m_.changesOnly = changes;
        if (screen_)
            Draw(m_);
    }

    // Until q, the end time (0: none), a signal or a reader gone.
    void Run(int64_t startNs, int64_t endNs)
    {
        startNs_ = startNs;
        fpsNs_ = startNs;
        while (!quit_ && !StopRequested()) {
            const int64_t now = NowNs();
            if (endNs != 0 && now >= endNs)
                break;
            if (stream_.WaitInput(seq_, 0, &frame_)) {
                seq_ = frame_.sequence;
                screen_ ? Take(frame_) : PrintChanges(now, frame_);
            } else if (!screen_ && seq_ == 0 && !toldNoInput_ && now - startNs >= kNoInputNs) {
                // Lines come only with input: say once that none has come.
                Error(device_ + ": no input yet");
                toldNoInput_ = true;
            }
            Follow(now);
            if (screen_)
                Screen(now);
            if (quit_)
                break;
            Wait(now, endNs);
        }
    }

private:
    // Lines: the milliseconds since the start and SLOT=LEVEL for each
    // changed slot.
    void PrintChanges(int64_t now, const DmxInputFrame& frame)
    {
        std::string out = std::to_string((now - startNs_) / 1000000);
        const size_t bare = out.size();
        for (int i = 0; i < 512; ++i) {
            if (frame.slots[i] != m_.slots[i]) {
                out += " " + std::to_string(i + 1) + "=" + std::to_string(frame.slots[i]);
                m_.slots[i] = frame.slots[i];
            }
        }
        if (out.size() == bare)
            return;
        out += '\n';
        // The reader has gone (a closed pipe): nothing more to do.
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
            quit_ = true;
    }

    void Take(const DmxInputFrame& frame)
    {
        std::memcpy(m_.slots, frame.slots, sizeof m_.slots);
        m_.startCode = frame.startCode;
        m_.status = frame.status;
        ++m_.frames;
        dirty_ = true;
    }

    // State, reconnects and rate; in line mode, loss and return as lines.
    void Follow(int64_t now)
    {
        const StreamState state = stream_.State();
        const DmxStreamStats stats = stream_.Stats();
        if (state != m_.state || stats.reconnects != m_.reconnects || PolicyText(stats) != m_.policy) {
            m_.state = state;
            m_.reconnects = stats.reconnects;
            m_.policy = PolicyText(stats);
            dirty_ = true;
        }
        if (!screen_)
            loss_.Report(stats);
        if (now - fpsNs_ >= 1000000000) {
            m_.fps = double(seq_ - fpsSeq_) * 1e9 / double(now - fpsNs_);
            fpsSeq_ = seq_;
            fpsNs_ = now;
            dirty_ = true;
        }
    }

    // Keys, then a picture: at most 25 a second, however fast input comes.
    void Screen(int64_t now)
    {
        for (int key; (key = getch()) != ERR;) {
            if (key == KEY_RESIZE) {
                dirty_ = true;
                continue;
            }
            quit_ = !Key(m_, key) || quit_;
            drawnNs_ = 0;
            dirty_ = true;
        }
        if (dirty_ && now - drawnNs_ >= 40000000) {
            Draw(m_);
            drawnNs_ = now;
            dirty_ = false;
        }
    }

    // Until input, a key, a signal, a redraw that is due or the end.
    void Wait(int64_t now, int64_t endNs)
    {
        int waitMs = screen_ && dirty_ ? 40 : 250;
        if (endNs != 0 && (endNs - now) / 1000000 + 1 < waitMs)
            waitMs = int((endNs - now) / 1000000 + 1);
        struct pollfd fds[3] = {
            {StopFd(), POLLIN, 0}, {g_wake[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, screen_ ? 3 : 2, waitMs) > 0 && (fds[1].revents & POLLIN)) {
            char drain[64];
            while (read(g_wake[0], drain, sizeof drain) > 0) {
            }
        }
    }

    DmxStream& stream_;
    std::string device_;
    SCREEN* screen_;
    Model m_;
    DmxInputFrame frame_;
    uint64_t seq_ = 0, fpsSeq_ = 0;
    int64_t startNs_ = 0, fpsNs_ = 0, drawnNs_ = 0;
    bool dirty_ = false, quit_ = false;
    LossLines loss_;
    bool toldNoInput_ = false;
};

struct MonitorArgs {
    bool changes = false, realtime = true, blackout = false;
    double forSeconds = 0;
};

const OptionRow<MonitorArgs> kMonitorOptions[] = {
    {{"changes", 'c', nullptr,
      "ask the widget for changes only (it then sends what changed instead of every frame)"},
     SetFlag<MonitorArgs, &MonitorArgs::changes>},
    {{"for", 0, "SECONDS", "stop after that long (decimals allowed)"},
     [](MonitorArgs& a, const char* v) {
         return ParseSeconds(v, &a.forSeconds) ? std::string() : SecondsProblem();
     }},
    {{"blackout", 0, nullptr,
      "send one DMX frame with every slot at level 0 first, so that the widget's output goes dark (by "
      "default "
      "it keeps what it had)"},
     SetFlag<MonitorArgs, &MonitorArgs::blackout>},
    {{kNoRealtimeOption.name, 0, nullptr,
      "run at normal priority (by default the stream asks for SCHED_FIFO, and runs at normal priority "
      "where that "
      "is not permitted); the top line says which is in force"},
     ClearFlag<MonitorArgs, &MonitorArgs::realtime>},
};

int RunMonitor(const Command& c, int argc, char** argv)
{
    MonitorArgs a;
    std::vector<std::string> operands;
    std::string device;
    int status = ParseOptions(c, argc, argv, kMonitorOptions, a, &operands);
    const bool changes = a.changes, realtime = a.realtime;
    const double forSeconds = a.forSeconds;
    if (status < 0)
        status = TakeDevice(c, operands, 1, &device);
    if (status >= 0)
        return status;

    DmxStreamOptions options;
    options.input = changes ? InputMode::ChangesOnly : InputMode::AllFrames;
    options.devRoot = DevRoot();
    options.detectMs = kDetectMs;
    // Listen only: no label 6, so the widget's output keeps what it has.
    options.output = false;
    options.realtime = realtime;
    if (!InstallStopSignals() || pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return Fail("cannot set up signal handling", "signals", EXIT_NO_INTERFACE);
    DmxStream stream;
    stream.SetInputCallback([](const DmxInputFrame&) {
        const char byte = 1;
        ssize_t ignored = write(g_wake[1], &byte, 1);
        (void)ignored;
    });
    status = OpenStream(c, stream, device, DMX_USB_PRO, options);
    if (status >= 0)
        return status;
    if (a.blackout) {
        // One label 6 of start code 0 and 512 zeros; the widget then keeps it.
        const uint8_t zeros[513] = {};
        if (!stream.SendMessage(6, zeros, int(sizeof zeros)) || !stream.WaitMessagesWritten(kDetectMs))
            Error(device + ": the blackout could not be sent");
    }

    SCREEN* screen = isatty(STDOUT_FILENO) == 1 && isatty(STDIN_FILENO) == 1 ? StartScreen() : nullptr;
    const int64_t startNs = NowNs();
    Monitor(stream, device, changes, screen)
        .Run(startNs, forSeconds > 0 ? startNs + int64_t(forSeconds * 1e9) : 0);
    const bool lost = stream.State() == StreamState::Lost;
    stream.Stop();
    if (screen) {
        endwin();
        delscreen(screen);
    }
    return EndStatus(device, lost);
}

}  // namespace

const Command kMonitorCommand = {"monitor",    "DEVICE",
                                 "",           "shows the DMX input a DMX USB PRO receives",
                                 kMonitorHelp, OptionsOf(kMonitorOptions),
                                 {},           nullptr,
                                 RunMonitor};

}  // namespace dmxusb
