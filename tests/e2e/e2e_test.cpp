// widgetcheck and linecheck as built, run through a pipe against the DMX USB
// PRO emulator with the USB-serial driver stand-in preloaded: standard output
// byte for byte, the exit status, and what reached the line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "rs232.h"
#include "run_program.h"
#include "test_support.h"
#include "widget_emulator.h"

namespace {

using testbench::ProgramResult;
using testbench::RunProgram;
using testbench::Step;
using testbench::WidgetEmulator;
using Clock = std::chrono::steady_clock;

const int kRunTimeoutMs = 15000;

enum class Prog { Widget, Line };

const char* PathOf(Prog p) { return p == Prog::Widget ? WIDGETCHECK_PATH : LINECHECK_PATH; }

std::string Replace(std::string s, const std::string& from, const std::string& to)
{
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

using testsupport::StandinEnv;
using testsupport::TempDir;

const char kUsage[] = "Usage : @PROG@ peripherique\nExemple : @PROG@ /dev/ttyUSB0\n";
const char kNotDetected[] = "Peripherique : @NODE@\n\nInterface non detectee !\n";
const char kProDetected[] = "Peripherique : @NODE@\n\nInterface Enttec DMX USB PRO detectee\n";
// What the emulator's default replies give.
const char kDefaultReport[] =
    "Firmware: 1.44\nBreakTime: 96.03 ms\nMABTime: 10.67 ms\nFrames Per Second: 40\n";
const char kDefaultSerialLine[] = "Serial Number: 1234AB09\n";

struct E2eCase {
    const char* name;
    Prog prog;
    bool alias;  // invoked through a link named otherwise, to show argv[0] is used
    std::vector<std::string> args;  // "@NODE@" becomes the emulator's node
    void (*setUp)(WidgetEmulator&);  // scripts the emulator; null: defaults
    std::string out;  // expected stdout; "@NODE@" and "@PROG@" (argv[0]) filled in
    int status;
    int configRequests;  // seen by the emulator; 0 with serialRequests 0: no byte at all
    int serialRequests;
    int maxMs;  // bound on the whole run; 0 for none
};

void PrintTo(const E2eCase& c, std::ostream* os) { *os << c.name; }

class ProgramTest : public ::testing::TestWithParam<E2eCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(emu.Ok());
        ASSERT_FALSE(tmp.Path().empty());
    }

    WidgetEmulator emu;
    TempDir tmp;
};

TEST_P(ProgramTest, PrintsExactlyAndExits)
{
    const E2eCase& c = GetParam();
    if (c.setUp)
        c.setUp(emu);
    std::string prog = PathOf(c.prog);
    if (c.alias) {
        prog = tmp.Link(prog, "dmx-probe");
        ASSERT_FALSE(prog.empty());
    }
    std::vector<std::string> argv = {prog};
    for (const std::string& a : c.args)
        argv.push_back(Replace(a, "@NODE@", emu.NodePath()));

    const auto start = Clock::now();
    ProgramResult r = RunProgram(argv, StandinEnv(emu.NodePath()), kRunTimeoutMs);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();

    ASSERT_FALSE(r.timedOut);
    std::string expected = Replace(Replace(c.out, "@NODE@", emu.NodePath()), "@PROG@", prog);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "") << "nothing goes to standard error";
    if (c.maxMs > 0) {
        EXPECT_LT(took, c.maxMs);
    }

    if (c.configRequests == 0 && c.serialRequests == 0) {
        EXPECT_FALSE(emu.WaitForBytes(1, 200)) << "no byte reaches the line";
    } else {
        // The program has exited; give the emulator's reader time to catch up.
        if (c.serialRequests > 0)
            emu.WaitForRequests(10, c.serialRequests, 1000);
        EXPECT_TRUE(emu.WaitForRequests(3, c.configRequests, 1000));
        EXPECT_EQ(emu.Requests(3), c.configRequests);
        EXPECT_EQ(emu.Requests(10), c.serialRequests);
    }
}

// A received DMX frame, status 1 (invalid), start code 0, two levels.
std::vector<uint8_t> InvalidFrame() { return testbench::DmxInPayload(1, {0, 5, 6}); }
const char kInvalidFrameLines[] = "<RX> length : 4\n<RX> data invalid !\n";

const E2eCase kCases[] = {
    {"WidgetNoArgument", Prog::Widget, true, {}, nullptr, kUsage, 1, 0, 0, 0},
    {"WidgetTwoArguments", Prog::Widget, true, {"@NODE@", "extra"}, nullptr, kUsage, 1, 0, 0, 0},
    {"LineNoArgument", Prog::Line, true, {}, nullptr, kUsage, 1, 0, 0, 0},
    {"LineThreeArguments", Prog::Line, false, {"@NODE@", "a", "b"}, nullptr, kUsage, 1, 0, 0, 0},
    {"WidgetEmptyArgument",
     Prog::Widget,
     false,
     {""},
     nullptr,
     "Peripherique : \n\nInterface non detectee !\n",
     0,
     0,
     0,
     0},
    {"LineEmptyArgument",
     Prog::Line,
     false,
     {""},
     nullptr,
     "Peripherique : \n\nInterface non detectee !\n",
     0,
     0,
     0,
     0},
    {"WidgetMissingPath",
     Prog::Widget,
     false,
     {"/nonexistent/ttyUSB7"},
     nullptr,
     "Peripherique : /nonexistent/ttyUSB7\n\nInterface non detectee !\n",
     0,
     0,
     0,
     0},
    {"LineMissingPath",
     Prog::Line,
     false,
     {"/nonexistent/ttyUSB7"},
     nullptr,
     "Peripherique : /nonexistent/ttyUSB7\n\nInterface non detectee !\n",
     0,
     0,
     0,
     0},
    {"LineOnPty",
     Prog::Line,
     false,
     {"@NODE@"},
     nullptr,
     "Peripherique : @NODE@\n\nInterface Enttec OPEN DMX USB detectee\n\n",
     0,
     0,
     0,
     0},
    // Detection and the report each ask for the configuration and the serial
    // number.
    {"WidgetAnswered",
     Prog::Widget,
     false,
     {"@NODE@"},
     nullptr,
     std::string(kProDetected) + kDefaultReport + kDefaultSerialLine + "\n",
     0,
     2,
     2,
     0},
    {"WidgetOtherConfig",
     Prog::Widget,
     false,
     {"@NODE@"},
     [](WidgetEmulator& e) {
         e.SetConfig({15, 2, 255, 0, 255});
         e.SetSerialNumber({0x00, 0xC0, 0xFF, 0xEE});
     },
     std::string(kProDetected) +
         "Firmware: 2.15\nBreakTime: 2720.85 ms\nMABTime: 0.00 ms\nFrames Per Second: 255\n"
         "Serial Number: 00C0FFEE\n\n",
     0,
     2,
     2,
     0},
    {"WidgetNoSerialNumber",
     Prog::Widget,
     false,
     {"@NODE@"},
     [](WidgetEmulator& e) { e.On(10, 0, {}); },
     std::string(kProDetected) + kDefaultReport + "\n",
     0,
     2,
     2,
     0},
    // The reader gives up after about a second; the whole run stays well
    // inside twice that.
    {"WidgetSilent",
     Prog::Widget,
     false,
     {"@NODE@"},
     [](WidgetEmulator& e) { e.SetSilent(true); },
     kNotDetected,
     0,
     1,
     0,
     2500},
    // Detection's serial-number wait takes a frame sent after the first
    // configuration reply, so its diagnostics come before the detection line;
    // the report's first wait then takes the serial-number reply left over.
    {"WidgetDiagnosticsDuringDetection",
     Prog::Widget,
     false,
     {"@NODE@"},
     [](WidgetEmulator& e) {
         e.On(3, 1, {Step::Answer(), Step::Message(5, InvalidFrame())});
     },
     std::string("Peripherique : @NODE@\n\n") + kInvalidFrameLines +
         "Interface Enttec DMX USB PRO detectee\n" + kDefaultReport + kDefaultSerialLine + "\n",
     0,
     2,
     2,
     0},
    // The report's first wait takes a frame sent ahead of the second
    // configuration reply, which its second wait then takes: the report runs
    // before the detection line is written, so the diagnostics precede it.
    {"WidgetDiagnosticsDuringReport",
     Prog::Widget,
     false,
     {"@NODE@"},
     [](WidgetEmulator& e) {
         e.On(3, 2, {Step::Message(5, InvalidFrame()), Step::Message(3, {7, 3, 20, 2, 30})});
     },
     std::string("Peripherique : @NODE@\n\n") + kInvalidFrameLines +
         "Interface Enttec DMX USB PRO detectee\n"
         "Firmware: 3.7\nBreakTime: 213.40 ms\nMABTime: 21.34 ms\nFrames Per Second: 30\n" +
         kDefaultSerialLine + "\n",
     0,
     2,
     2,
     0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProgramTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<E2eCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(LinecheckTest, SetsTheLineUpAndWritesNothing)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    TempDir tmp;
    ASSERT_FALSE(tmp.Path().empty());
    const std::string trace = tmp.File("trace");
    std::vector<std::string> env = StandinEnv(emu.NodePath());
    env.push_back("DMX_STANDIN_TRACE=" + trace);

    ProgramResult r = RunProgram({LINECHECK_PATH, emu.NodePath()}, env, kRunTimeoutMs);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Peripherique : " + emu.NodePath() + "\n\nInterface Enttec OPEN DMX USB detectee\n\n");

    std::vector<testbench::TraceLine> lines = testbench::ReadTraceFile(trace);
    // The stand-in saw the node (custom divisor, line settings), so the
    // absence of a Write below means something.
    bool setSerial = false, setAttr = false;
    for (const testbench::TraceLine& l : lines) {
        setSerial = setSerial || l.name == "SetSerial";
        setAttr = setAttr || l.name == "SetAttr";
        EXPECT_NE(l.name, "Write") << "a write call on the node";
    }
    EXPECT_TRUE(setSerial);
    EXPECT_TRUE(setAttr);
    EXPECT_FALSE(emu.WaitForBytes(1, 200));
}

// With the node held by another open, neither program writes or sets up
// anything on it: the detection cannot blank a live output.
class BusyNodeTest : public ::testing::TestWithParam<Prog> {};

TEST_P(BusyNodeTest, ProgramWritesNothingOnAHeldNode)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    TempDir tmp;
    ASSERT_FALSE(tmp.Path().empty());
    CRS232 holder;
    ASSERT_EQ(holder.OpenSerial(emu.NodePath(), O_RDWR | O_NOCTTY), 0);
    const std::string trace = tmp.File("trace");
    std::vector<std::string> env = StandinEnv(emu.NodePath());
    env.push_back("DMX_STANDIN_TRACE=" + trace);

    ProgramResult r = RunProgram({PathOf(GetParam()), emu.NodePath()}, env, kRunTimeoutMs);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Replace(kNotDetected, "@NODE@", emu.NodePath()));
    // Standard output is the program's own; the holder is named apart.
    EXPECT_NE(r.err.find(emu.NodePath() + ": in use by PID " + std::to_string(getpid()) + " ("),
              std::string::npos)
        << r.err;
    std::vector<std::string> events;
    for (const testbench::TraceLine& l : testbench::ReadTraceFile(trace))
        if (l.name != "Close")  // the refused descriptor's, when root passed TIOCEXCL
            events.push_back(l.name);
    EXPECT_EQ(events, std::vector<std::string>{});
    EXPECT_FALSE(emu.WaitForBytes(1, 200)) << "a byte reached the line";
    holder.CloseSerial();
}

INSTANTIATE_TEST_SUITE_P(Programs, BusyNodeTest, ::testing::Values(Prog::Widget, Prog::Line),
                         [](const ::testing::TestParamInfo<Prog>& i) {
                             return std::string(i.param == Prog::Widget ? "Widgetcheck" : "Linecheck");
                         });

TEST(DmxemuTest, LauncherRunsWidgetcheckToARealDetection)
{
    ProgramResult r = RunProgram({DMXEMU_PATH, WIDGETCHECK_PATH}, {}, kRunTimeoutMs);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    // The node is dmxemu's own; take it from the device line.
    const std::string head = "Peripherique : ";
    ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
    const size_t eol = r.out.find('\n');
    ASSERT_NE(eol, std::string::npos);
    const std::string node = r.out.substr(head.size(), eol - head.size());
    EXPECT_EQ(node.compare(0, 9, "/dev/pts/"), 0) << node;
    EXPECT_EQ(r.out, Replace(kProDetected, "@NODE@", node) + kDefaultReport + kDefaultSerialLine + "\n");
}

}  // namespace
