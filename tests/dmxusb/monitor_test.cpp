// dmxusb monitor without a terminal: the receive mode it asks for and a line
// for each change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dmxusb_fixture.h"

namespace {

using namespace dmxusbtest;

// ---- monitor without a terminal.

// Lines of "MS SLOT=LEVEL ..." without the milliseconds; checks they grow.
std::vector<std::string> ChangeLines(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    // Starting at -1 lets a first line stamped 0 ms pass; equal times on neighbouring lines pass
    // too, only a step back fails.
    long lastMs = -1;
    for (std::string l; std::getline(in, l);) {
        const size_t sp = l.find(' ');
        EXPECT_NE(sp, std::string::npos) << l;
        const long ms = std::strtol(l.substr(0, sp).c_str(), nullptr, 10);
        EXPECT_GE(ms, lastMs) << l;
        lastMs = ms;
        // Without a space, sp is npos and sp + 1 wraps to 0, so the whole line is kept and shows
        // up in the caller's comparison.
        lines.push_back(l.substr(sp + 1));
    }
    return lines;
}

// The receive mode the widget is put in, and the lines of what it sends.
struct ReceiveCase {
    const char* name;
    std::vector<std::string> args;  // after "monitor NODE"
    uint8_t mode;  // label 8's payload
    std::vector<std::pair<int, std::vector<uint8_t>>> input;  // label and payload, 200 ms apart
    std::vector<std::string> lines;  // without the milliseconds
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the struct's raw bytes.
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

// Index 0 is the start code, so slot n sits at index n and only 1 to 512 are valid slots. Slots
// not named stay 0; Frame({}) is a full frame of zeros.
std::vector<uint8_t> Frame(const std::vector<std::pair<int, uint8_t>>& slots)
{
    std::vector<uint8_t> f(513, 0);
    for (const auto& [slot, level] : slots)
        f[size_t(slot)] = level;
    return testbench::DmxInPayload(0, f);
}

class ReceiveModeTest : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveModeTest, OneLinePerChangeAndNoOutputOfItsOwn)
{
    const ReceiveCase& c = GetParam();
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    // Dmxusb() returns only when the program has ended, so the input has to come from a second
    // thread.
    std::thread feed([&] {
        // Input pushed before the mode request could be missed. If no request comes, the thread
        // gives up and join() still returns.
        if (!emu.WaitForRequests(8, 1, 10000))
            return;
        for (const auto& [label, payload] : c.input) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            emu.PushMessage(label, payload);
        }
    });
    std::vector<std::string> args = {"monitor", node};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult r = Dmxusb(args, StandinEnv(node));
    // Join before the first ASSERT: a failed one returns from the test, and destroying a joinable
    // thread calls std::terminate.
    feed.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ChangeLines(r.out), c.lines) << r.out;
    const std::vector<testbench::Message> msgs = emu.Messages();
    const auto mode =
        std::find_if(msgs.begin(), msgs.end(), [](const testbench::Message& m) { return m.label == 8; });
    // Must stop here when no label 8 message came, as the next line dereferences the iterator.
    ASSERT_NE(mode, msgs.end());
    EXPECT_EQ(mode->payload, std::vector<uint8_t>{c.mode});
    // The monitor listens: no DMX output at all, so a look the widget holds stays.
    EXPECT_EQ(DmxOut(emu).size(), 0u);
}

// In EveryFrame the third frame equals the second and gives no line, so four frames make three
// lines; the last, all zeros, lists just the two slots that fall, "1=0 3=0". The pushes take about
// 0.8 s, within the 2 s run.
const ReceiveCase kReceiveCases[] = {
    {"EveryFrame",
     {"--for", "2"},
     0,
     {{5, Frame({{1, 10}})},
      {5, Frame({{1, 10}, {3, 30}})},
      {5, Frame({{1, 10}, {3, 30}})},
      {5, Frame({})}},
     {"1=10", "3=30", "1=0 3=0"}},
    {"ChangesOnly",
     {"--changes", "--for", "1"},
     1,
     {{9, testbench::ChangePayload(0, {{1, 77}, {12, 3}})}},
     {"1=77 12=3"}},
};

INSTANTIATE_TEST_SUITE_P(Modes, ReceiveModeTest, ::testing::ValuesIn(kReceiveCases),
                         [](const ::testing::TestParamInfo<ReceiveCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(MonitorTest, BlackoutSendsOneAllZeroFrame)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    const ProgramResult r = Dmxusb({"monitor", node, "--for", "0.5", "--blackout"}, StandinEnv(node));
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing the whole list also fails on a second frame.
    EXPECT_EQ(DmxOut(emu), std::vector<std::vector<uint8_t>>{Universe({})});
}

TEST(MonitorTest, SaysOnceThatNoInputCame)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    const ProgramResult r = Dmxusb({"monitor", node, "--for", "2.5"}, StandinEnv(node));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The exact match fails if the message is repeated during the run.
    EXPECT_EQ(r.err, "dmxusb: " + node + ": no input yet\n");
}

TEST(MonitorTest, AReaderThatGoesAwayEndsItCleanly)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    std::atomic<bool> done{false};
    std::thread feed([&] {
        if (!emu.WaitForRequests(8, 1, 10000))
            return;
        std::vector<uint8_t> frame(513, 0);
        // Each frame carries a new level, 1 to 99, so there is a further change to write after
        // head has taken its line and closed the pipe. Unless done is set, this lasts about 5 s.
        for (int i = 1; i < 100 && !done; ++i) {
            frame[1] = uint8_t(i);
            emu.PushMessage(5, testbench::DmxInPayload(0, frame));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // No --for: only the closed pipe can end it.
    const ProgramResult r = Shell("{ '" + std::string(DMXUSB_PATH) + "' monitor '" + node +
                                      "'; echo \"status=$?\" >&2; } | head -n 1",
                                  StandinEnv(node));
    done = true;
    feed.join();
    ASSERT_FALSE(r.timedOut);
    // The status travels on stderr because stdout is the pipe and the pipeline's own status is
    // head's.
    EXPECT_EQ(r.err, "status=0\n");
    EXPECT_EQ(ChangeLines(r.out).size(), 1u) << r.out;
}

}  // namespace
