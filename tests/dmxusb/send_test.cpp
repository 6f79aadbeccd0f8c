// dmxusb send: what reaches a DMX USB PRO (the emulator) or an OPEN DMX USB
// (the receiver model on the stand-in's trace), from the command line and
// from standard input.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dmx_receiver.h"

#include "dmxusb_fixture.h"

namespace {

using namespace dmxusbtest;

// The longest line of standard input send takes.
const size_t kMaxLineForTest = 65536;

// ---- send.

TEST(SendTest, CommandLineIsOneBatchInOneLabel6Message)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    const ProgramResult r =
        Dmxusb({"send", node, "--for", "0.5", "--json", "1=255", "2-4=50%"}, StandinEnv(node));
    ASSERT_EQ(r.status, 0) << r.err;
    const Json doc = Json::parse(r.out);
    // A PRO is sent messages; its own output rate is beside them.
    for (const char* key : {"kind", "messages", "seconds", "rate_hz", "widget_rate", "reconnects",
                            "reopen_failures", "policy", "lost"})
        EXPECT_TRUE(doc.contains(key)) << key;
    EXPECT_EQ(doc.size(), 9u) << r.out;
    EXPECT_EQ(doc.at("kind"), "pro");
    EXPECT_EQ(doc.at("widget_rate"), 40);
    EXPECT_EQ(doc.at("lost"), false);

    const std::vector<uint8_t> zero = Universe({});
    const std::vector<uint8_t> batch = Universe({255, 128, 128, 128});
    int withBatch = 0;
    for (const std::vector<uint8_t>& p : DmxOut(emu)) {
        // The detection's zero frame, or the whole batch: never a part.
        EXPECT_TRUE(p == zero || p == batch);
        withBatch += p == batch;
    }
    EXPECT_GE(withBatch, 1);
    EXPECT_GE(doc.at("messages").get<int>(), withBatch);

    const ProgramResult line = Dmxusb({"send", node, "--for", "0.3", "1=1"}, StandinEnv(node));
    ASSERT_EQ(line.status, 0) << line.err;
    EXPECT_TRUE(std::regex_search(line.out,
                                  std::regex("^[0-9]+ messages? in [0-9.]+ s \\([0-9.]+ messages/s; "
                                             "the widget sends 40 frames/s\\), [0-9]+ reconnects?\n$")))
        << line.out;
}

// N frames in S seconds make N - 1 intervals: the rate is (N - 1) / S, as a
// receiver measures it, in the text and in JSON alike.
TEST(SendTest, RateDividesTheIntervalsBetweenFrames)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    emu.SetSilent(true);
    const std::vector<std::string> env = StandinEnv(emu.NodePath());
    const ProgramResult j =
        Dmxusb({"send", emu.NodePath(), "--open", "--for", "0.25", "--json", "1=255"}, env);
    ASSERT_EQ(j.status, 0) << j.err;
    const Json doc = Json::parse(j.out);
    const double frames = doc.at("frames").get<double>(), seconds = doc.at("seconds").get<double>();
    ASSERT_GT(frames, 2) << j.out;
    EXPECT_NEAR(doc.at("rate_hz").get<double>(), (frames - 1) / seconds, 0.01 * frames / seconds)
        << j.out;

    const ProgramResult t = Dmxusb({"send", emu.NodePath(), "--open", "--for", "0.25", "1=255"}, env);
    ASSERT_EQ(t.status, 0) << t.err;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(t.out, m, std::regex("^([0-9]+) frames in ([0-9.]+) s \\(([0-9.]+) frames/s")))
        << t.out;
    const double n = std::stod(m[1]), s = std::stod(m[2]), rate = std::stod(m[3]);
    ASSERT_GT(n, 2) << t.out;
    // The seconds are shown to 0.01, the rate to 0.1.
    EXPECT_NEAR(rate, (n - 1) / s, 0.05 + (n - 1) / s * 0.01 / s) << t.out;
}

TEST(SendTest, OpenGivesWholeFramesWithTheLevelForTheTimeAsked)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    emu.SetSilent(true);
    TempDir tmp;
    const std::string trace = tmp.File("trace");
    std::vector<std::string> env = StandinEnv(emu.NodePath());
    env.push_back("DMX_STANDIN_TRACE=" + trace);
    const ProgramResult r =
        Dmxusb({"send", emu.NodePath(), "--open", "--for", "2", "--json", "1=255"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json doc = Json::parse(r.out);

    const std::vector<testbench::ReceivedFrame> frames = testbench::ReceiveFramesFromFile(trace);
    ASSERT_FALSE(frames.empty());
    // Never faster than 40 frames/s (about 80 in 2 s on an idle machine; the
    // benchmark measures the rate).
    EXPECT_LE(frames.size(), 82u);
    EXPECT_LE(std::llabs(doc.at("frames").get<long long>() - (long long)frames.size()), 1);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const testbench::ReceivedFrame& f = frames[i];
        EXPECT_FALSE(f.cut) << "faults " << f.faults;
        ASSERT_EQ(f.slots.size(), 512u);
        EXPECT_EQ(f.startCode, 0);
        EXPECT_EQ(f.slots[0], 255);
        EXPECT_EQ(std::count(f.slots.begin() + 1, f.slots.end(), 0), 511);
        EXPECT_GE(f.breakNs, 176000);
        EXPECT_GE(f.mabNs, 16000);
    }
}

// SCHED_FIFO can be had by a thread of this process.
bool RealtimePermitted()
{
    bool ok = false;
    std::thread([&ok] {
        sched_param sp{};
        sp.sched_priority = 1;
        ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    }).join();
    return ok;
}

// send asks for SCHED_FIFO by default and says which policy it ran at;
// where it is refused it runs at normal priority without a word.
struct RealtimeCase {
    const char* name;
    std::vector<std::string> extra;
    bool asNobody;  // as nobody with RLIMIT_RTPRIO 0: refused
    bool fifo;  // SCHED_FIFO expected (where permitted)
};

void PrintTo(const RealtimeCase& c, std::ostream* os) { *os << c.name; }

class RealtimeTest : public ::testing::TestWithParam<RealtimeCase> {};

TEST_P(RealtimeTest, ByDefaultWithASilentFallbackAndNoRealtime)
{
    const RealtimeCase& c = GetParam();
    if (c.asNobody && (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0))
        GTEST_SKIP() << "needs root and setpriv";
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    emu.SetSilent(true);
    const std::string node = emu.NodePath();
    std::vector<std::string> argv;
    if (c.asNobody) {
        ASSERT_EQ(chmod(node.c_str(), 0666), 0);
        argv = {"/usr/bin/setpriv",
                "--reuid=65534",
                "--regid=65534",
                "--clear-groups",
                "/bin/sh",
                "-c",
                "ulimit -r 0; exec \"$0\" \"$@\"",
                DMXUSB_PATH};
    } else {
        argv = {DMXUSB_PATH};
    }
    for (const char* a : {"send", "", "--open", "--for", "0.3", "--json", "1=1"})
        argv.push_back(*a ? a : node);
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    const ProgramResult r = RunProgram(argv, StandinEnv(node), kRunTimeoutMs);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "the fallback is silent";
    EXPECT_EQ(Json::parse(r.out).at("policy"),
              c.fifo && RealtimePermitted() ? "SCHED_FIFO" : "SCHED_OTHER")
        << r.out;
}

const RealtimeCase kRealtimeCases[] = {
    {"Default", {}, false, true},
    {"NoRealtime", {"--no-realtime"}, false, false},
    {"Refused", {}, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, RealtimeTest, ::testing::ValuesIn(kRealtimeCases),
                         [](const ::testing::TestParamInfo<RealtimeCase>& i) {
                             return std::string(i.param.name);
                         });

// The highest rates are taken: 40 messages a second for a PRO, 44 frames
// a second for an OPEN DMX USB with a frame short enough (what send --help
// says 44 needs).
class TopRateTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(TopRateTest, IsAccepted)
{
    const std::vector<std::string>& extra = GetParam();
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    emu.SetSilent(extra[0] == "--open");
    std::vector<std::string> args = {"send", emu.NodePath(), "--for", "0.5", "--json", "1=1"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramResult r = Dmxusb(args, StandinEnv(emu.NodePath()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out).at("lost"), false);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TopRateTest,
                         ::testing::Values(std::vector<std::string>{"--rate", "40"},
                                           std::vector<std::string>{"--open", "--rate", "44", "--break",
                                                                    "92", "--mab", "12", "--slots",
                                                                    "510"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& i) {
                             return std::string(i.param[0] == "--open" ? "Open44" : "Pro40");
                         });

// Waits until a line starting with `name` is added to the file at `path`
// after `*offset` (moved past what was read); false after `timeoutMs`.
bool WaitForTraceLine(const std::string& path, const std::string& name, std::streamoff* offset,
                      int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string partial;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(*offset);
        for (std::string line; std::getline(in, line);) {
            if (in.eof())
                break;  // a line still being written
            *offset += std::streamoff(line.size() + 1);
            if (line.rfind(name + " ", 0) == 0)
                return true;
        }
    }
    return false;
}

// OPEN --stdin: a batch that arrives during a break goes out in the frame
// after it (that frame's levels were taken before its break), and the
// command waits for that frame before it ends. The last batch is written
// as the stand-in's trace shows a break begin (break and mark are 2 ms).
TEST(SendTest, OpenBatchDuringABreakIsInTheLastFrame)
{
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        WidgetEmulator emu;
        ASSERT_TRUE(emu.Ok());
        emu.SetSilent(true);
        TempDir tmp;
        const std::string fifo = tmp.File("input"), trace = tmp.File("trace");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> env = StandinEnv(emu.NodePath());
        env.push_back("DMX_STANDIN_TRACE=" + trace);
        ProgramResult r;
        std::thread send([&] {
            r = Shell("'" + std::string(DMXUSB_PATH) + "' send '" + emu.NodePath() +
                          "' --open --stdin --rate 10 --break 1000 --mab 1000 < '" + fifo + "'",
                      env);
        });
        {
            std::ofstream input(fifo);
            input << "1=1" << std::endl;
            ASSERT_TRUE(emu.WaitForBytes(1, 10000));
            std::streamoff offset = 0;
            ASSERT_TRUE(WaitForTraceLine(trace, "BreakOn", &offset, 10000));
            ASSERT_TRUE(WaitForTraceLine(trace, "BreakOn", &offset, 10000));
            input << "1=2,2=2" << std::endl;
        }
        send.join();
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<testbench::ReceivedFrame> frames = testbench::ReceiveFramesFromFile(trace);
        ASSERT_FALSE(frames.empty());
        ASSERT_EQ(frames.back().slots.size(), 512u);
        EXPECT_FALSE(frames.back().cut);
        EXPECT_EQ(frames.back().slots[0], 2);
        EXPECT_EQ(frames.back().slots[1], 2);
    }
}

TEST(SendTest, StdinLinesApplyInOrderAndABadLineIsReportedWithItsNumber)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    // Pauses between lines so that some batches go out on their own; the
    // order check holds however they are coalesced.
    const std::string lines[] = {"1=10 2=10", "2=300", "1=20,2=20", "5,6,7", "bogus", "", "# a comment"};
    std::string script = "{ ";
    for (const std::string& l : lines)
        script += "printf '%s\\n' '" + l + "'; sleep 0.1; ";
    script += "} | '" + std::string(DMXUSB_PATH) + "' send '" + node + "' --stdin";
    const ProgramResult r = Shell(script, StandinEnv(node));
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream err(r.err);
    std::vector<std::string> errLines;
    for (std::string l; std::getline(err, l);)
        errLines.push_back(l);
    ASSERT_EQ(errLines.size(), 2u) << r.err;
    EXPECT_EQ(errLines[0].rfind("dmxusb: standard input line 2: '2=300': a level is 0 to 255", 0), 0u);
    EXPECT_EQ(errLines[1].rfind("dmxusb: standard input line 5: ", 0), 0u);
    EXPECT_NE(errLines[0].find("line skipped"), std::string::npos);

    // The universe after each good batch, in order; every message is one of
    // them, never a mix, never going back.
    const std::vector<std::vector<uint8_t>> states = {Universe({}), Universe({10, 10}),
                                                      Universe({20, 20}), Universe({5, 6, 7})};
    size_t at = 0;
    const std::vector<std::vector<uint8_t>> out = DmxOut(emu);
    for (const std::vector<uint8_t>& p : out) {
        const auto it = std::find(states.begin(), states.end(), p);
        ASSERT_NE(it, states.end()) << "a message that no batch made";
        const size_t k = size_t(it - states.begin());
        EXPECT_GE(k, at) << "an earlier batch after a later one";
        at = k;
    }
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), states.back()) << "the last batch went out before the end";
}

TEST(SendTest, AnOverlongStdinLineIsSkippedAndTheNextTaken)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    // 200000 bytes with no line end in sight, then a good line.
    const ProgramResult r =
        Shell("{ echo 1=1; head -c 200000 /dev/zero | tr '\\0' 7; echo; echo 3=33; } | '" +
                  std::string(DMXUSB_PATH) + "' send '" + node + "' --stdin",
              StandinEnv(node));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "dmxusb: standard input line 2: longer than 65536 bytes; line skipped\n");
    const std::vector<std::vector<uint8_t>> out = DmxOut(emu);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), Universe({1, 0, 33}));
}

// dmxusb send NODE --stdin ARGS with standard input from a file of `input`.
ProgramResult SendFromFile(const std::string& node, const std::string& input,
                           const std::string& args = "")
{
    TempDir tmp;
    const std::string file = tmp.File("input");
    std::ofstream(file, std::ios::binary) << input;
    return Shell("'" + std::string(DMXUSB_PATH) + "' send '" + node + "' --stdin " + args + " < '" +
                     file + "'",
                 StandinEnv(node));
}

TEST(SendTest, StdinLineLimitIsExactAndEdgeLinesAreTaken)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    std::string fives = "5";
    for (int i = 1; i < 512; ++i)
        fives += ",5";
    const std::string input = "1=7" + std::string(kMaxLineForTest - 3, ' ') +
                              "\n" +  // exactly the limit
                              "2=9" + std::string(kMaxLineForTest - 2, ' ') + "\n" +  // one byte more
                              "1=\x1b[31m\n" +  // an escape sequence
                              std::string("2=\0x\n", 5) +  // a NUL
                              fives + "\n" +  // 512 levels
                              "1=9";  // no line end
    const ProgramResult r = SendFromFile(emu.NodePath(), input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.err,
        "dmxusb: standard input line 2: longer than 65536 bytes; line skipped\n"
        "dmxusb: standard input line 3: '1=\\x1b[31m': a level is 0 to 255 or a percentage such as "
        "50%; line skipped\n"
        "dmxusb: standard input line 4: '2=\\x00x': a level is 0 to 255 or a percentage such as 50%; "
        "line skipped\n");
    const std::vector<std::vector<uint8_t>> out = DmxOut(emu);
    ASSERT_FALSE(out.empty());
    std::vector<uint8_t> last = Universe(std::vector<uint8_t>(512, 5));
    last[1] = 9;
    EXPECT_EQ(out.back(), last) << "the 512 levels and the last line, without its line end";
}

TEST(SendTest, LostAndNotBackExitsThree)
{
    TempDir tmp;
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    ASSERT_TRUE(emu.SetDevRoot(tmp.File("dev")));
    const std::string link = emu.LinkPath();
    std::thread unplug([&emu] {
        // Once the stream's own messages flow, pull the plug.
        if (emu.WaitForRequests(6, 2, 10000))
            emu.Unplug();
    });
    std::vector<std::string> env = StandinEnv(link);
    env.push_back("DMXUSB_DEV=" + tmp.File("dev"));
    const ProgramResult r = Dmxusb({"send", link, "--for", "1.5", "--json", "1=255"}, env);
    unplug.join();
    EXPECT_EQ(r.status, 3) << r.err;
    // One document: the summary, with the failure's keys.
    const Json doc = Json::parse(r.out);
    EXPECT_EQ(doc.at("lost"), true);
    EXPECT_EQ(doc.at("reason"), "lost");
    EXPECT_EQ(doc.at("exit"), 3);
    const std::string text = link + ": the interface was lost and is not back; plug it in again";
    EXPECT_EQ(doc.at("error"), text);
    EXPECT_NE(r.err.find("dmxusb: " + text + "\n"), std::string::npos) << r.err;
}

}  // namespace
