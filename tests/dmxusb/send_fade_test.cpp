// dmxusb send's fades: --fade on the command line's levels, and the fade and
// wait lines of --stdin, as they reach a DMX USB PRO (the emulator) and an
// OPEN DMX USB (the receiver model); bad fade and wait lines; a stream that
// cannot start, told from the stream's own errno.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <enttec/dmx_stream.h>

#include "dmx_receiver.h"
#include "dmxusb_fixture.h"
#include "levels.h"

namespace {

using namespace dmxusbtest;

std::vector<std::string> ErrorLines(const std::string& err)
{
    std::istringstream in(err);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// A shell line that writes `lines` to send's standard input, `pause` seconds
// apart.
std::string Piped(const std::vector<std::string>& lines, const std::string& args,
                  const char* pause = "0")
{
    std::string script = "{ ";
    for (const std::string& l : lines)
        script += "printf '%s\\n' '" + l + "'; sleep " + pause + "; ";
    return script + "} | '" + DMXUSB_PATH + "' send " + args + " --stdin";
}

TEST(SendFadeTest, FadeOptionFadesTheCommandLineInAsOneBatch)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    const ProgramResult r =
        Dmxusb({"send", node, "--fade", "1", "--for", "2", "1=255", "2=100"}, StandinEnv(node));
    ASSERT_EQ(r.status, 0) << r.err;
    int last1 = 0, between = 0;
    const std::vector<std::vector<uint8_t>> out = DmxOut(emu);
    ASSERT_FALSE(out.empty());
    for (const std::vector<uint8_t>& p : out) {
        // Slot 2 moves with slot 1: 100/255 of its way, by the fade's rule.
        const int a = p[1], b = p[2];
        EXPECT_GE(a, last1) << "turned back";
        EXPECT_LE(std::abs(b * 255 - a * 100), 255 / 2 + 100) << a << " " << b;
        last1 = a;
        between += a > 0 && a < 255;
    }
    EXPECT_EQ(out.back(), Universe({255, 100}));
    EXPECT_GE(between, 2);

    const ProgramResult none = Dmxusb({"send", node, "--fade", "1"}, StandinEnv(node));
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("--fade fades the command line's levels in: give SLOTS=LEVEL"),
              std::string::npos)
        << none.err;
    const ProgramResult bad = Dmxusb({"send", node, "--fade", "1e3", "1=1"}, StandinEnv(node));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("SECONDS is a plain decimal number, 0 to 86400"), std::string::npos)
        << bad.err;
}

TEST(SendFadeTest, StdinFadeWaitAndBatchLinesTakeTurns)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    // Written all at once: the wait holds the lines after it back.
    const ProgramResult r =
        Shell(Piped({"fade 0.4 1=200", "wait 0.6", "2=50", "fade 0.3 1=0"}, "'" + node + "'"),
              StandinEnv(node));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::vector<uint8_t>> out = DmxOut(emu);
    ASSERT_FALSE(out.empty());
    bool second = false;
    int last1 = 0;
    for (const std::vector<uint8_t>& p : out) {
        ASSERT_TRUE(p[2] == 0 || p[2] == 50);
        if (!second && p[2] == 50) {
            second = true;
            // The wait outlasted the first fade: it had ended.
            EXPECT_GE(p[1], 190);
        } else if (second) {
            EXPECT_LE(p[1], last1) << "the second fade turned back";
        } else {
            EXPECT_GE(p[1], last1) << "the first fade turned back";
            EXPECT_LE(p[1], 200);
        }
        last1 = p[1];
    }
    EXPECT_TRUE(second);
    // The end waited for the second fade.
    EXPECT_EQ(out.back(), Universe({0, 50}));
}

TEST(SendFadeTest, OpenStdinFadeReachesItsTargetFrameByFrame)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    emu.SetSilent(true);
    TempDir tmp;
    const std::string trace = tmp.File("trace");
    std::vector<std::string> env = StandinEnv(emu.NodePath());
    env.push_back("DMX_STANDIN_TRACE=" + trace);
    const ProgramResult r = Shell(Piped({"fade 1 1-512=255"}, "'" + emu.NodePath() + "' --open"), env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<testbench::ReceivedFrame> frames = testbench::ReceiveFramesFromFile(trace);
    ASSERT_FALSE(frames.empty());
    int last = 0, between = 0;
    for (const testbench::ReceivedFrame& f : frames) {
        EXPECT_FALSE(f.cut);
        ASSERT_EQ(f.slots.size(), 512u);
        EXPECT_EQ(std::count(f.slots.begin(), f.slots.end(), f.slots[0]), 512) << "a torn batch";
        EXPECT_GE(f.slots[0], last);
        last = f.slots[0];
        between += last > 0 && last < 255;
    }
    EXPECT_EQ(last, 255);
    EXPECT_GE(between, 2);
}

// A signal during a fade: --on-stop says what the end does with it, and the
// end says where its slots were left, in the last message the widget got.
struct OnStopCase {
    const char* name;
    std::vector<std::string> args;
    const char* told;  // the start of what follows "stopped during a fade; "
};

void PrintTo(const OnStopCase& c, std::ostream* os) { *os << c.name; }

class OnStopTest : public ::testing::TestWithParam<OnStopCase> {};

TEST_P(OnStopTest, SigintDuringAFadeSaysWhereItsSlotsWereLeft)
{
    const OnStopCase& c = GetParam();
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    TempDir tmp;
    const std::string pidFile = tmp.File("pid");
    std::string command = "'" + std::string(DMXUSB_PATH) + "' send '" + emu.NodePath() +
                          "' --json --fade 20 1-2=200 3=100";
    for (const std::string& a : c.args)
        command += " " + a;
    std::thread stop([&] {
        // A few steps of the fade out: well inside it.
        if (!emu.WaitForRequests(6, 6, 10000))
            return;
        const pid_t pid = pid_t(std::strtol(Slurp(pidFile).c_str(), nullptr, 10));
        if (pid > 0)
            kill(pid, SIGINT);
    });
    const ProgramResult r =
        Shell(command + " & echo $! > '" + pidFile + "'; wait $!; echo \"status=$?\"",
              StandinEnv(emu.NodePath()));
    stop.join();
    ASSERT_NE(r.out.find("status=0\n"), std::string::npos) << r.out << r.err;
    const Json doc = Json::parse(r.out.substr(0, r.out.find("status=")));
    const std::vector<std::vector<uint8_t>> out = DmxOut(emu);
    ASSERT_FALSE(out.empty());
    const std::vector<uint8_t>& last = out.back();
    const std::string told = "dmxusb: " + emu.NodePath() + ": stopped during a fade; " + c.told;
    EXPECT_EQ(r.err.rfind(told, 0), 0u) << r.err;
    ASSERT_EQ(doc.at("fades_left").size(), 3u) << r.out;
    for (const Json& slot : doc.at("fades_left")) {
        const int n = slot.at("slot");
        EXPECT_EQ(slot.at("level"), last[size_t(n)]) << n << " as the last message carried it";
        EXPECT_EQ(slot.at("target"), n == 3 ? 100 : 200);
    }
    if (std::string(c.name) == "Hold") {
        EXPECT_GT(last[1], 0);
        EXPECT_LT(last[1], 200);
        EXPECT_EQ(last[1], last[2]);
        EXPECT_NE(r.err.find("1-2=" + std::to_string(last[1]) + " 3=" + std::to_string(last[3]) +
                             " (on their way to 1-2=200 3=100)\n"),
                  std::string::npos)
            << r.err;
    } else if (std::string(c.name) == "Target") {
        EXPECT_EQ(last, Universe({200, 200, 100}));
    } else {
        EXPECT_EQ(last, Universe({}));
    }
}

const OnStopCase kOnStopCases[] = {
    {"Hold", {}, "its slots were left at 1-2="},
    {"Target", {"--on-stop", "target"}, "its slots were set to their targets 1-2=200 3=100\n"},
    {"Blackout", {"--on-stop", "blackout"}, "every slot was set to 0\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, OnStopTest, ::testing::ValuesIn(kOnStopCases),
                         [](const ::testing::TestParamInfo<OnStopCase>& i) {
                             return std::string(i.param.name);
                         });

// The errors other lines get, with the line's number; nothing of a bad line
// applied (slot 1 is never 9), the good ones taken.
TEST(SendFadeTest, BadFadeAndWaitLinesAreSkippedWithTheirNumber)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    const std::vector<std::string> lines = {
        "fade x 1=9",    "fade 1 1=9,2=999", "wait",   "wait 1 2=9", "fade 1",
        "fade 0.2 3=30", "fade -1 1=9",      "wait 0", "1=999",      "fade 2 1=9 2"};
    const ProgramResult r = Shell(Piped(lines, "'" + node + "'"), StandinEnv(node));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> errs = ErrorLines(r.err);
    const std::string seconds = "SECONDS is a plain decimal number, ";
    const std::vector<std::string> want = {
        "dmxusb: standard input line 1: 'x': fade SECONDS: " + seconds +
            "0 to 86400 (decimals allowed, such as "
            "2.5); line skipped",
        "dmxusb: standard input line 2: '2=999': a level is 0 to 255 or a percentage such as 50%; line "
        "skipped",
        "dmxusb: standard input line 3: wait SECONDS: SECONDS is missing; line skipped",
        "dmxusb: standard input line 4: wait SECONDS takes nothing after SECONDS; line skipped",
        "dmxusb: standard input line 5: fade SECONDS BATCH: the batch is empty; line skipped",
        "dmxusb: standard input line 7: '-1': fade SECONDS: " + seconds +
            "0 to 86400 (decimals allowed, such as "
            "2.5); line skipped",
        "dmxusb: standard input line 8: '0': wait SECONDS: " + seconds +
            "above 0 and at most 86400 (decimals "
            "allowed, such as 2.5); line skipped",
        "dmxusb: standard input line 9: '1=999': a level is 0 to 255 or a percentage such as 50%; line "
        "skipped",
        "dmxusb: standard input line 10: mixes SLOTS=LEVEL fields and bare levels; line skipped"};
    EXPECT_EQ(errs, want) << r.err;
    const std::vector<std::vector<uint8_t>> out = DmxOut(emu);
    ASSERT_FALSE(out.empty());
    for (const std::vector<uint8_t>& p : out)
        EXPECT_NE(p[1], 9);
    EXPECT_EQ(out.back(), Universe({0, 0, 30}));
}

TEST(InputLineTest, TellsBatchesFadesAndWaitsApart)
{
    using dmxusb::InputLine;
    InputLine in;
    std::string error;
    ASSERT_TRUE(dmxusb::ParseInputLine("  fade\t2.5  1-3=50%, 7=1", &in, &error)) << error;
    EXPECT_EQ(in.kind, InputLine::Fade);
    EXPECT_EQ(in.ms, 2500);
    ASSERT_EQ(in.batch.size(), 2u);
    EXPECT_EQ(in.batch[0].last, 3);
    ASSERT_TRUE(dmxusb::ParseInputLine("fade 0 255,0", &in, &error));
    EXPECT_EQ(in.ms, 0);
    EXPECT_EQ(in.batch.size(), 2u);
    ASSERT_TRUE(dmxusb::ParseInputLine("wait 0.0015", &in, &error));
    EXPECT_EQ(in.kind, InputLine::Wait);
    EXPECT_EQ(in.ms, 2);  // the nearest millisecond
    ASSERT_TRUE(dmxusb::ParseInputLine("wait 86400", &in, &error));
    EXPECT_EQ(in.ms, 86400000);
    EXPECT_FALSE(dmxusb::ParseInputLine("wait 86400.1", &in, &error));
    // A word that is not the first, or not alone, is a level.
    EXPECT_FALSE(dmxusb::ParseInputLine("1=2 fade 3", &in, &error));
    EXPECT_FALSE(dmxusb::ParseInputLine("fade,1 1=2", &in, &error));
    ASSERT_TRUE(dmxusb::ParseInputLine("1=2", &in, &error));
    EXPECT_EQ(in.kind, InputLine::Batch);
    // Fades are at most a day, in the library too.
    EXPECT_EQ(int64_t(dmxusb::kFadeSecondsMax) * 1000, enttec::kFadeMsMax);
}

// The stream's thread cannot start: the reason is the stream's own errno,
// and the node is not opened again to learn it.
TEST(SendFadeTest, StreamThatCannotStartIsToldFromTheStreamsErrno)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    emu.SetSilent(true);
    TempDir tmp;
    const std::string trace = tmp.File("trace");
    std::vector<std::string> env = StandinEnv(emu.NodePath());
    for (std::string& e : env)
        if (e.rfind("LD_PRELOAD=", 0) == 0)
            e += std::string(" ") + DMX_FAILINJECT_SO;
    env.push_back("DMX_STANDIN_TRACE=" + trace);
    // Every thread refused (off a terminal the tool starts none of its own).
    env.push_back("DMX_FAILINJECT=pthread_create:0:-1");
    const ProgramResult r = Dmxusb({"send", emu.NodePath(), "--open", "--for", "1", "1=1"}, env);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(emu.NodePath() +
                         ": cannot start: Resource temporarily unavailable; the system is out of "
                         "descriptors, memory or threads"),
              std::string::npos)
        << r.err;
    // From the stream's line set-up on: its own close, and no open after it.
    int closes = 0;
    bool setUp = false;
    for (const testbench::TraceLine& l : testbench::ReadTraceFile(trace)) {
        setUp = setUp || l.name == "SetAttr";
        closes += setUp && l.name == "Close";
    }
    EXPECT_TRUE(setUp);
    EXPECT_EQ(closes, 1);
}

}  // namespace
