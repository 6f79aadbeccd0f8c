// dmxusb on a terminal, as a person sees it: the monitor's full screen and
// the detection's "waiting for" line, in a tmux session of the test's own
// (its own server socket), read back with capture-pane.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "run_program.h"
#include "widget_emulator.h"

namespace {

using testbench::ProgramResult;
using testbench::RunProgram;
using testbench::WidgetEmulator;

std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class TmuxSession {
public:
    TmuxSession()
    {
        std::string tmpl = ::testing::TempDir() + "dmxusb_tmux_XXXXXX";
        if (mkdtemp(&tmpl[0]))
            dir_ = tmpl;
    }
    ~TmuxSession()
    {
        if (started_)
            Tmux({"kill-server"});
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }

    // Starts `command` (a shell line) in a detached window, 140 x 30 unless
    // told.
    bool Start(const std::string& command, int columns = 140, int rows = 30)
    {
        started_ = Tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(columns), "-y",
                         std::to_string(rows), command})
                       .status == 0;
        return started_;
    }
    ProgramResult Tmux(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {TMUX_PATH, "-S", dir_ + "/socket"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, {}, 10000);
    }
    std::string Screen() const { return Tmux({"capture-pane", "-p", "-t", "t"}).out; }
    void Keys(const std::string& keys) const { Tmux({"send-keys", "-t", "t", keys}); }
    // Waits until the screen holds every one of `texts`; the last screen in
    // *last. A redraw reaches the pane in pieces: one text seen says nothing
    // of the rest of the screen yet.
    bool WaitForAll(const std::vector<std::string>& texts, int timeoutMs, std::string* last) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            *last = Screen();
            bool all = true;
            for (const std::string& t : texts)
                all = all && last->find(t) != std::string::npos;
            if (all)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    bool WaitFor(const std::string& text, int timeoutMs, std::string* last) const
    {
        return WaitForAll({text}, timeoutMs, last);
    }

private:
    std::string dir_;
    bool started_ = false;
};

std::string StandinPrefix(const std::string& node)
{
    return "env LD_PRELOAD=" + Quote(DMX_STANDIN_SO) + " DMX_STANDIN_NODE=" + Quote(node) +
           " ASAN_OPTIONS=verify_asan_link_order=0 ";
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WaitForFile(const std::string& path, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (ReadFile(path).find('\n') != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

const int kWaitMs = 10000;

// An emulator and a tmux session; skipped without tmux.
class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(TMUX_PATH).empty())
            GTEST_SKIP() << "tmux is not installed";
        ASSERT_TRUE(emu.Ok());
        status = tmux.File("status");
    }
    // Starts `dmxusb ARGS` ("@NODE@" is the emulator's node) in the window,
    // with the stand-in preloaded and `env` ("NAME=value ...") before it; its
    // exit status goes to the file `status`, and the pane stays open.
    // "@LINK@" is the emulator's by-id link (after UseDevRoot).
    bool Run(const std::string& args, const std::string& env = "", int columns = 140)
    {
        std::string a = args;
        for (const auto& [mark, path] :
             {std::make_pair("@NODE@", emu.NodePath()), {"@LINK@", emu.LinkPath()}})
            for (size_t p; (p = a.find(mark)) != std::string::npos;)
                a.replace(p, 6, Quote(path));
        return tmux.Start(env + (env.empty() ? "" : " ") + StandinPrefix(emu.NodePath()) +
                              Quote(DMXUSB_PATH) + " " + a + "; echo $? > " + Quote(status) +
                              "; sleep 30",
                          columns);
    }
    // The node laid out under a dev root with a long by-id link; the
    // environment that tells dmxusb where it is.
    std::string UseDevRoot()
    {
        const std::string dev = tmux.File("dev");
        EXPECT_TRUE(emu.SetDevRoot(dev, 0, "usb-ENTTEC_DMX_USB_PRO_EN123456-if00-port0"));
        return "DMXUSB_DEV=" + Quote(dev);
    }

    WidgetEmulator emu;
    TmuxSession tmux;
    std::string status;
};

TEST_F(TerminalTest, MonitorStartSeeALevelChangeSwitchTheDisplayAndQuit)
{
    ASSERT_TRUE(Run("monitor @NODE@"));
    std::string screen;
    EXPECT_TRUE(tmux.WaitForAll({"no input yet", "481 00 00", "q quit  x hex  d decimal  p percent"},
                                kWaitMs, &screen))
        << "the header, the last row (slot 481 on) and the keys\n"
        << screen;

    std::vector<uint8_t> frame(513, 0);
    frame[1] = 0xAB;
    frame[2] = 0x40;
    frame[33] = 0x01;
    emu.PushMessage(5, testbench::DmxInPayload(0, frame));
    ASSERT_TRUE(tmux.WaitFor("  1 AB 40 00", kWaitMs, &screen)) << screen;
    EXPECT_TRUE(tmux.WaitForAll(
        {" 33 01 00", "status ok  start code 0x00  hex", "slot 1: 171  (0xAB, 67%)"}, kWaitMs, &screen))
        << "32 to a row, the status and the cursor's slot\n"
        << screen;

    tmux.Keys("d");
    ASSERT_TRUE(tmux.WaitForAll({"  1 171  64   0", "  decimal"}, kWaitMs, &screen)) << screen;

    // A level change while shown in percent.
    tmux.Keys("p");
    ASSERT_TRUE(tmux.WaitFor("  1  67  25   0", kWaitMs, &screen)) << screen;
    frame[1] = 0xFF;
    emu.PushMessage(5, testbench::DmxInPayload(0, frame));
    ASSERT_TRUE(tmux.WaitFor("  1 100  25   0", kWaitMs, &screen)) << screen;

    // The cursor: one to the right, one down.
    tmux.Keys("Right");
    ASSERT_TRUE(tmux.WaitFor("slot 2: 64  (0x40, 25%)", kWaitMs, &screen)) << screen;
    tmux.Keys("Down");
    ASSERT_TRUE(tmux.WaitFor("slot 34: 0  (0x00, 0%)", kWaitMs, &screen)) << screen;

    tmux.Keys("q");
    ASSERT_TRUE(WaitForFile(status, kWaitMs)) << tmux.Screen();
    EXPECT_EQ(ReadFile(status), "0\n");
    // Nothing went to the widget's output: the monitor listens.
    int dmxOut = 0;
    for (const testbench::Message& m : emu.Messages())
        dmxOut += m.label == 6;
    EXPECT_EQ(dmxOut, 0);
}

TEST_F(TerminalTest, MonitorChangesOnlyAndAnInvalidFrameAreShown)
{
    ASSERT_TRUE(Run("monitor --changes @NODE@"));
    std::string screen;
    ASSERT_TRUE(tmux.WaitFor("no input yet  (changes only)", kWaitMs, &screen)) << screen;
    ASSERT_TRUE(emu.WaitForRequests(8, 1, kWaitMs));
    // Changes carry no status byte: none is shown until a full frame comes.
    emu.PushMessage(9, testbench::ChangePayload(0, {{1, 0x55}}));
    ASSERT_TRUE(tmux.WaitFor("  1 55 00", kWaitMs, &screen)) << screen;
    EXPECT_NE(screen.find("messages/s  status -  start code 0x00"), std::string::npos) << screen;
    // A frame with a start code other than 0 (an RDM answer) is no DMX
    // input: only the invalid one after it is shown.
    std::vector<uint8_t> frame(513, 0);
    frame[0] = 0xCC;
    frame[1] = 0x77;
    emu.PushMessage(5, testbench::DmxInPayload(0, frame));
    frame[0] = 0;
    frame[1] = 0;
    frame[2] = 0x10;
    emu.PushMessage(5, testbench::DmxInPayload(1, frame));
    ASSERT_TRUE(tmux.WaitFor("status invalid (0x01)  start code 0x00", kWaitMs, &screen)) << screen;
    EXPECT_TRUE(tmux.WaitForAll({"  1 00 10 00"}, kWaitMs, &screen)) << screen;
    tmux.Keys("q");
    ASSERT_TRUE(WaitForFile(status, kWaitMs)) << tmux.Screen();
    EXPECT_EQ(ReadFile(status), "0\n");
}

TEST_F(TerminalTest, MonitorOnASmallTerminalShowsThePartAroundTheCursor)
{
    ASSERT_TRUE(Run("monitor @NODE@"));
    std::string screen;
    ASSERT_TRUE(tmux.WaitFor("no input yet", kWaitMs, &screen)) << screen;
    // Narrow and short: rows of 32 no longer fit.
    tmux.Tmux({"resize-window", "-t", "t", "-x", "60", "-y", "12"});
    tmux.Keys("End");
    ASSERT_TRUE(tmux.WaitFor("slot 512: 0", kWaitMs, &screen)) << screen;
    EXPECT_TRUE(tmux.WaitForAll({"slot 512: 0", "481 00", "q quit"}, kWaitMs, &screen))
        << "the cursor's row and the keys are shown\n"
        << screen;
    for (std::istringstream in(screen); in;) {
        std::string line;
        std::getline(in, line);
        EXPECT_LE(line.size(), 60u) << line;
    }
    tmux.Keys("q");
    ASSERT_TRUE(WaitForFile(status, kWaitMs)) << tmux.Screen();
    EXPECT_EQ(ReadFile(status), "0\n");
}

// Columns of a UTF-8 line.
size_t Columns(const std::string& line)
{
    size_t n = 0;
    for (unsigned char c : line)
        n += (c & 0xC0) != 0x80;
    return n;
}

std::vector<std::string> Lines(const std::string& screen)
{
    std::vector<std::string> lines;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// An unknown terminal type, or one that cannot place the cursor, gives the
// monitor's lines (after a message saying why).
class TerminalTypeTest : public TerminalTest,
                         public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(TerminalTypeTest, MonitorWithoutCursorAddressingFallsBackToLines)
{
    const auto& [term, message] = GetParam();
    ASSERT_TRUE(Run("monitor @NODE@ --for 2", std::string("TERM=") + term));
    ASSERT_TRUE(emu.WaitForRequests(8, 1, kWaitMs));
    std::vector<uint8_t> frame(513, 0);
    frame[7] = 70;
    emu.PushMessage(5, testbench::DmxInPayload(0, frame));
    ASSERT_TRUE(WaitForFile(status, kWaitMs)) << tmux.Screen();
    EXPECT_EQ(ReadFile(status), "0\n");
    const std::string screen = tmux.Screen();
    EXPECT_NE(screen.find(message), std::string::npos) << screen;
    EXPECT_NE(screen.find(" 7=70\n"), std::string::npos) << screen;
}

INSTANTIATE_TEST_SUITE_P(
    Types, TerminalTypeTest,
    ::testing::Values(std::make_pair("no-such-terminal",
                                     "dmxusb: the terminal type 'no-such-terminal' is unknown here"),
                      std::make_pair("dumb",
                                     "dmxusb: the terminal type 'dumb' cannot place the cursor")),
    [](const ::testing::TestParamInfo<std::pair<const char*, const char*>>& i) {
        return std::string(i.param.first[0] == 'd' ? "Dumb" : "Unknown");
    });

TEST_F(TerminalTest, MonitorHeaderShortensALongNameFirst)
{
    const std::string env = UseDevRoot();
    ASSERT_TRUE(Run("monitor @LINK@", env, 120));
    std::string screen;
    ASSERT_TRUE(tmux.WaitFor("no input yet", kWaitMs, &screen)) << screen;
    std::vector<uint8_t> frame(513, 0);
    frame[1] = 1;
    emu.PushMessage(5, testbench::DmxInPayload(0, frame));
    ASSERT_TRUE(tmux.WaitFor("start code 0x00  hex", kWaitMs, &screen)) << screen;
    const std::string header = Lines(screen).at(0);
    EXPECT_LE(Columns(header), 120u) << header;
    EXPECT_NE(header.find("usb-ENTTEC_DMX_USB_PRO_EN123456-if00-port0: "), std::string::npos) << header;
    EXPECT_TRUE(
        std::regex_search(header, std::regex("start code 0x00  hex  (realtime|normal priority)$")))
        << "the last field whole\n"
        << header;
    tmux.Keys("q");
    ASSERT_TRUE(WaitForFile(status, kWaitMs)) << tmux.Screen();
}

TEST_F(TerminalTest, DetectionSaysWhatIsAwaited)
{
    emu.SetSilent(true);
    ASSERT_TRUE(Run("info @NODE@"));
    ASSERT_TRUE(WaitForFile(status, kWaitMs)) << tmux.Screen();
    EXPECT_EQ(ReadFile(status), "2\n");
    const std::string screen = tmux.Screen();
    const size_t waiting = screen.find("dmxusb: waiting for the DMX USB PRO on " + emu.NodePath());
    const size_t none = screen.find("dmxusb: " + emu.NodePath() + ": no DMX USB PRO answered");
    EXPECT_NE(waiting, std::string::npos) << screen;
    EXPECT_NE(none, std::string::npos) << screen;
    EXPECT_LT(waiting, none) << screen;
}

// The status line stays one line on an 80-column terminal with a long
// by-id name, and follows the terminal when it gets narrower.
TEST_F(TerminalTest, SendStatusLineNeverWiderThanTheTerminal)
{
    emu.SetSilent(true);
    const std::string env = UseDevRoot();
    ASSERT_TRUE(Run("send @LINK@ --open --for 6 1=255", env, 80));
    std::string screen;
    ASSERT_TRUE(tmux.WaitFor("-if00-port0: running  ", kWaitMs, &screen)) << screen;
    // A few redraws later: still one line, within the width.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    screen = tmux.Screen();
    int statusLines = 0;
    for (const std::string& line : Lines(screen)) {
        EXPECT_LT(Columns(line), 80u) << line;
        statusLines +=
            line.find("frames/s") != std::string::npos || line.find("reconnect") != std::string::npos;
    }
    EXPECT_EQ(statusLines, 1) << screen;
    EXPECT_EQ(screen.find(tmux.File("dev")), std::string::npos) << "the name shortened\n" << screen;

    tmux.Tmux({"resize-window", "-t", "t", "-x", "60", "-y", "30"});
    bool fits = false;
    for (int i = 0; i < 100 && !fits; ++i) {
        screen = tmux.Screen();
        for (const std::string& line : Lines(screen))
            fits = fits || (line.find(": running") != std::string::npos && Columns(line) < 60);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(fits) << screen;
    ASSERT_TRUE(WaitForFile(status, kWaitMs)) << tmux.Screen();
    EXPECT_EQ(ReadFile(status), "0\n");
}

// Where the status line cannot be (here TERM=dumb; batches typed on the
// terminal below), there is none; the summary still comes.
TEST_F(TerminalTest, SendHasNoStatusLineOnADumbTerminal)
{
    emu.SetSilent(true);
    ASSERT_TRUE(Run("send @NODE@ --open --for 2 1=255", "TERM=dumb"));
    std::string screen;
    EXPECT_FALSE(tmux.WaitFor(": running", 1500, &screen)) << screen;
    ASSERT_TRUE(WaitForFile(status, kWaitMs)) << tmux.Screen();
    EXPECT_NE(tmux.Screen().find(" frames in "), std::string::npos) << tmux.Screen();
}

TEST_F(TerminalTest, SendWithStdinFromTheTerminalHasNoStatusLine)
{
    emu.SetSilent(true);
    ASSERT_TRUE(Run("send @NODE@ --open --stdin"));
    ASSERT_TRUE(emu.WaitForBytes(1, kWaitMs));
    tmux.Keys("1=255");
    tmux.Keys("Enter");
    std::string screen;
    EXPECT_FALSE(tmux.WaitFor(": running", 1000, &screen)) << screen;
    EXPECT_NE(screen.find("1=255"), std::string::npos) << "what was typed stays\n" << screen;
    tmux.Keys("C-d");
    ASSERT_TRUE(WaitForFile(status, kWaitMs)) << tmux.Screen();
    EXPECT_EQ(ReadFile(status), "0\n");
}

TEST_F(TerminalTest, SendToAProCountsMessagesBesideTheWidgetsRate)
{
    ASSERT_TRUE(Run("send @NODE@ --for 2 1=255"));
    std::string screen;
    ASSERT_TRUE(tmux.WaitFor(" messages/s  ", kWaitMs, &screen)) << screen;
    EXPECT_TRUE(std::regex_search(screen, std::regex(" [0-9]+ messages?  widget 40 frames/s  ")))
        << screen;
    ASSERT_TRUE(WaitForFile(status, kWaitMs)) << tmux.Screen();
}

TEST_F(TerminalTest, SendKeepsAStatusLine)
{
    emu.SetSilent(true);
    ASSERT_TRUE(Run("send @NODE@ --open --for 3 1=255"));
    std::string screen;
    // The line is rewritten in place: one line, frames counting up.
    // The priority in force (realtime where this machine permits it), once
    // the first frame has gone.
    ASSERT_TRUE(tmux.WaitFor(" late  0 reconnects  ", kWaitMs, &screen)) << screen;
    EXPECT_NE(screen.find(emu.NodePath() + ": running  "), std::string::npos) << screen;
    EXPECT_NE(screen.find(" frames/s  "), std::string::npos) << screen;
    EXPECT_TRUE(std::regex_search(screen, std::regex("0 reconnects  (realtime|normal priority)\n")))
        << screen;
    ASSERT_TRUE(WaitForFile(status, kWaitMs)) << tmux.Screen();
    EXPECT_EQ(ReadFile(status), "0\n");
    screen = tmux.Screen();
    EXPECT_EQ(screen.find(": running"), std::string::npos) << "cleared at the end\n" << screen;
    EXPECT_NE(screen.find(" frames in "), std::string::npos) << screen;
}

}  // namespace
