// dmxusb on a terminal, as a person sees it: the monitor's full screen and
// the detection's "waiting for" line, in a tmux session of the test's own
// (its own server socket), read back with capture-pane.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "run_program.h"
#include "widget_emulator.h"

namespace {

using bench::ProgramResult;
using bench::RunProgram;
using bench::WidgetEmulator;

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

    // Starts `command` (a shell line) in a detached 140 x 30 window.
    bool Start(const std::string& command)
    {
        started_ = Tmux({"new-session", "-d", "-s", "t", "-x", "140", "-y", "30", command}).status == 0;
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
    // Waits until the screen holds `text`; the last screen in *last.
    bool WaitFor(const std::string& text, int timeoutMs, std::string* last) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            *last = Screen();
            if (last->find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return false;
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
    bool Run(const std::string& args, const std::string& env = "")
    {
        std::string a = args;
        const std::string node = Quote(emu.NodePath());
        for (size_t p; (p = a.find("@NODE@")) != std::string::npos;)
            a.replace(p, 6, node);
        return tmux.Start(env + (env.empty() ? "" : " ") + StandinPrefix(emu.NodePath()) + Quote(DMXUSB_PATH) +
                          " " + a + "; echo $? > " + Quote(status) + "; sleep 30");
    }

    WidgetEmulator emu;
    TmuxSession tmux;
    std::string status;
};

TEST_F(TerminalTest, MonitorStartSeeALevelChangeSwitchTheDisplayAndQuit)
{
    ASSERT_TRUE(Run("monitor @NODE@"));
    std::string screen;
    ASSERT_TRUE(tmux.WaitFor("no input yet", kWaitMs, &screen)) << screen;
    EXPECT_NE(screen.find("q quit  x hex  d decimal  p percent"), std::string::npos) << screen;
    EXPECT_NE(screen.find("481 00 00"), std::string::npos) << "the last row, slot 481 on\n" << screen;

    std::vector<uint8_t> frame(513, 0);
    frame[1] = 0xAB;
    frame[2] = 0x40;
    frame[33] = 0x01;
    emu.PushMessage(5, bench::DmxInPayload(0, frame));
    ASSERT_TRUE(tmux.WaitFor("  1 AB 40 00", kWaitMs, &screen)) << screen;
    EXPECT_NE(screen.find(" 33 01 00"), std::string::npos) << "32 to a row\n" << screen;
    EXPECT_NE(screen.find("status ok  start code 0x00  hex"), std::string::npos) << screen;
    EXPECT_NE(screen.find("slot 1: 171  (0xAB, 67%)"), std::string::npos) << screen;

    tmux.Keys("d");
    ASSERT_TRUE(tmux.WaitFor("  1 171  64   0", kWaitMs, &screen)) << screen;
    EXPECT_NE(screen.find("  decimal"), std::string::npos) << screen;

    // A level change while shown in percent.
    tmux.Keys("p");
    ASSERT_TRUE(tmux.WaitFor("  1  67  25   0", kWaitMs, &screen)) << screen;
    frame[1] = 0xFF;
    emu.PushMessage(5, bench::DmxInPayload(0, frame));
    ASSERT_TRUE(tmux.WaitFor("  1 100  25   0", kWaitMs, &screen)) << screen;

    // The cursor: one to the right, one down.
    tmux.Keys("Right");
    ASSERT_TRUE(tmux.WaitFor("slot 2: 64  (0x40, 25%)", kWaitMs, &screen)) << screen;
    tmux.Keys("Down");
    ASSERT_TRUE(tmux.WaitFor("slot 34: 0  (0x00, 0%)", kWaitMs, &screen)) << screen;

    tmux.Keys("q");
    ASSERT_TRUE(WaitForFile(status, kWaitMs)) << tmux.Screen();
    EXPECT_EQ(ReadFile(status), "0\n");
    // Only the detection's zero frame went to the widget's output.
    int dmxOut = 0;
    for (const bench::Message& m : emu.Messages())
        dmxOut += m.label == 6;
    EXPECT_EQ(dmxOut, 1);
}

TEST_F(TerminalTest, MonitorChangesOnlyAndAnInvalidFrameAreShown)
{
    ASSERT_TRUE(Run("monitor --changes @NODE@"));
    std::string screen;
    ASSERT_TRUE(tmux.WaitFor("no input yet  (changes only)", kWaitMs, &screen)) << screen;
    ASSERT_TRUE(emu.WaitForRequests(8, 1, kWaitMs));
    // Changes carry no status byte: none is shown until a full frame comes.
    emu.PushMessage(9, bench::ChangePayload(0, {{1, 0x55}}));
    ASSERT_TRUE(tmux.WaitFor("  1 55 00", kWaitMs, &screen)) << screen;
    EXPECT_NE(screen.find("messages/s  status -  start code 0x00"), std::string::npos) << screen;
    std::vector<uint8_t> frame(513, 0);
    frame[0] = 0xCC;  // not a DMX start code
    frame[2] = 0x10;
    emu.PushMessage(5, bench::DmxInPayload(1, frame));
    ASSERT_TRUE(tmux.WaitFor("status invalid (0x01)  start code 0xCC", kWaitMs, &screen)) << screen;
    EXPECT_NE(screen.find("  1 00 10 00"), std::string::npos) << screen;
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
    EXPECT_NE(screen.find("481 00"), std::string::npos) << "the cursor's row is shown\n" << screen;
    EXPECT_NE(screen.find("q quit"), std::string::npos) << screen;
    for (std::istringstream in(screen); in;) {
        std::string line;
        std::getline(in, line);
        EXPECT_LE(line.size(), 60u) << line;
    }
    tmux.Keys("q");
    ASSERT_TRUE(WaitForFile(status, kWaitMs)) << tmux.Screen();
    EXPECT_EQ(ReadFile(status), "0\n");
}

TEST_F(TerminalTest, MonitorOnAnUnknownTerminalTypeFallsBackToLines)
{
    ASSERT_TRUE(Run("monitor @NODE@ --for 2", "TERM=no-such-terminal"));
    ASSERT_TRUE(emu.WaitForRequests(8, 1, kWaitMs));
    std::vector<uint8_t> frame(513, 0);
    frame[7] = 70;
    emu.PushMessage(5, bench::DmxInPayload(0, frame));
    ASSERT_TRUE(WaitForFile(status, kWaitMs)) << tmux.Screen();
    EXPECT_EQ(ReadFile(status), "0\n");
    const std::string screen = tmux.Screen();
    EXPECT_NE(screen.find("dmxusb: the terminal type 'no-such-terminal' is unknown here"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find(" 7=70\n"), std::string::npos) << screen;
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

TEST_F(TerminalTest, SendKeepsAStatusLine)
{
    emu.SetSilent(true);
    ASSERT_TRUE(Run("send @NODE@ --open --for 3 1=255"));
    std::string screen;
    // The line is rewritten in place: one line, frames counting up.
    ASSERT_TRUE(tmux.WaitFor(emu.NodePath() + ": running  ", kWaitMs, &screen)) << screen;
    EXPECT_NE(screen.find(" frames/s  "), std::string::npos) << screen;
    EXPECT_NE(screen.find(" late  0 reconnects"), std::string::npos) << screen;
    ASSERT_TRUE(WaitForFile(status, kWaitMs)) << tmux.Screen();
    EXPECT_EQ(ReadFile(status), "0\n");
    screen = tmux.Screen();
    EXPECT_EQ(screen.find(": running"), std::string::npos) << "cleared at the end\n" << screen;
    EXPECT_NE(screen.find(" frames in "), std::string::npos) << screen;
}

}  // namespace
