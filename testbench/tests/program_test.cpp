// RunProgram, and dmxemu with the preloaded stand-in around real programs.
#include <gtest/gtest.h>

#include <linux/serial.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "dmx_receiver.h"
#include "run_program.h"

using testbench::ProgramResult;
using testbench::ReadTraceFile;
using testbench::RunProgram;
using testbench::TraceLine;

namespace {

// The process id keeps test processes running at the same time apart, and the tag keeps apart the
// files of one process.
std::string TempPath(const std::string& tag)
{
    return ::testing::TempDir() + "dmxbench_" + tag + "_" + std::to_string(getpid());
}

TEST(RunProgramTest, CapturesOutputAndStatus)
{
    ProgramResult r = RunProgram({"/bin/sh", "-c", "echo out; echo err >&2; echo \"$DMX_X\"; exit 3"},
                                 {"DMX_X=given"}, 5000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\ngiven\n");
    EXPECT_EQ(r.err, "err\n");

    // The shell kills itself, and death by a signal is reported as the negative signal number,
    // which cannot be mistaken for an exit status.
    r = RunProgram({"/bin/sh", "-c", "kill -TERM $$"}, {}, 5000);
    EXPECT_EQ(r.status, -SIGTERM);

    // A program that cannot be started gives 127, as in a shell, with some message in err.
    r = RunProgram({"/nonexistent/program"}, {}, 5000);
    EXPECT_EQ(r.status, 127);
    EXPECT_NE(r.err, "");
}

TEST(RunProgramTest, KillsTheWholeGroupOnTimeout)
{
    auto start = std::chrono::steady_clock::now();
    // The shell prints the process id of its background sleep and then waits for it. Killing the
    // shell alone would leave that sleep running for 30 seconds.
    ProgramResult r = RunProgram({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, {}, 300);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, -SIGKILL);
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(5));
    // The grandchild went too (gone, or a zombie waiting for its reaper).
    int pid = std::atoi(r.out.c_str());
    ASSERT_GT(pid, 0);
    bool gone = false;
    // The kill takes effect on its own time, so the process is polled for up to 200 times 10 ms,
    // about 2 seconds. A stat file that cannot be read means it is gone, and state Z that it is
    // dead but not yet reaped.
    for (int i = 0; i < 200 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
        if (!gone)
            usleep(10000);
    }
    EXPECT_TRUE(gone);
}

// The probe's output as name -> rest of line.
std::map<std::string, std::string> ProbeLines(const std::string& out)
{
    // Each line is split at its first space only, so a value may hold spaces itself: "getserial 0
    // 24000000" gives "0 24000000". A line without a space gets an empty value, and a repeated
    // name keeps the last one.
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t sp = line.find(' ');
        m[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return m;
}

// Gives the first entry of that name at or after index from, or nullptr. The pointer leads into
// the vector passed in, so that must outlive it and stay unchanged.
const TraceLine* Find(const std::vector<TraceLine>& t, const std::string& name, size_t from = 0)
{
    for (size_t i = from; i < t.size(); ++i)
        if (t[i].name == name)
            return &t[i];
    return nullptr;
}

TEST(DmxemuTest, PreloadedStandinModelsTheDriverAndWritesTheTrace)
{
    std::string trace = TempPath("trace");
    // A file left at this path by an earlier process with the same id must not be taken for this
    // run's trace.
    std::remove(trace.c_str());
    ProgramResult r =
        RunProgram({DMXEMU_PATH, "--trace", trace, "--", STANDIN_PROBE_PATH, "@NODE@"}, {}, 10000);
    ASSERT_EQ(r.status, 0) << r.err;
    auto p = ProbeLines(r.out);
    EXPECT_EQ(p["getserial"], "0 24000000");
    EXPECT_EQ(p["setserial"], "0");
    EXPECT_EQ(p["modemget"], "0 0x126");
    EXPECT_EQ(p["flushout"], "0");
    // A reply is 7e, the label, the payload length with its low byte first, the payload and e7.
    // Here 05 00 announces five bytes, 2c to 28.
    EXPECT_EQ(p["config"], "7e 03 05 00 2c 01 09 01 28 e7");
    EXPECT_EQ(p["serial"], "7e 0a 04 00 12 34 ab 09 e7");

    auto t = ReadTraceFile(trace);
    std::remove(trace.c_str());
    const TraceLine* attr = Find(t, "SetAttr");
    ASSERT_NE(attr, nullptr);
    // The custom divisor applies only while the line is set to 38400, so the speed and the
    // SetSerial values below belong together.
    EXPECT_EQ(attr->Num("ospeed"), 38400);
    EXPECT_NE(attr->Num("cflag") & CSTOPB, 0);
    const TraceLine* set = Find(t, "SetSerial");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->Num("flags"), ASYNC_SPD_CUST);
    // The divisor sets the real rate: 24000000 / 96 = 250000 baud, the rate of DMX.
    EXPECT_EQ(set->Num("divisor"), 96);
    EXPECT_EQ(set->Num("baud_base"), 24000000);
    const TraceLine* on = Find(t, "BreakOn");
    const TraceLine* off = Find(t, "BreakOff");
    ASSERT_TRUE(on && off);
    // Trace times are in nanoseconds, so the break lasted at least 200 microseconds.
    EXPECT_GE(off->ns - on->ns, 200000);
    const TraceLine* w = Find(t, "Write");
    ASSERT_NE(w, nullptr);
    // The first write is the request for the configuration: label 3 with a length of 0, hence five
    // bytes in all.
    EXPECT_EQ(w->bytes, (std::vector<uint8_t>{0x7e, 0x03, 0x00, 0x00, 0xe7}));
    EXPECT_EQ(w->result, 5);
    EXPECT_NE(Find(t, "FlushOut"), nullptr);
    EXPECT_NE(Find(t, "Close"), nullptr);
    for (size_t i = 1; i < t.size(); ++i)
        EXPECT_LE(t[i - 1].ns, t[i].ns) << t[i].name;
}

// Only the probe lines listed in expected are compared, so a case names just those its options
// affect.
struct OptionCase {
    const char* name;
    std::vector<std::string> options;
    std::map<std::string, std::string> expected;  // probe lines
};

// Keeps the listed test names short.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class DmxemuOptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(DmxemuOptionTest, ShapesWhatTheProgramSees)
{
    std::vector<std::string> argv = {DMXEMU_PATH};
    argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
    argv.push_back(STANDIN_PROBE_PATH);
    ProgramResult r = RunProgram(argv, {}, 10000);
    ASSERT_EQ(r.status, 0) << r.err;
    // Looking up a name the probe did not print gives an empty string, which then fails the
    // comparison instead of passing unseen.
    auto p = ProbeLines(r.out);
    for (const auto& e : GetParam().expected)
        EXPECT_EQ(p[e.first], e.second) << e.first;
}

// Byte options take decimal or hex, so 44 comes back as 2c. In DmxInFirst the length 02 02 is 514,
// and the probe shows just the ten bytes that a configuration reply would have. In
// FailReadWithErrno the serial answer stops after nine bytes, the size of a serial reply, so the
// final e7 of the late configuration reply is missing.
INSTANTIATE_TEST_SUITE_P(
    Options, DmxemuOptionTest,
    ::testing::Values(
        OptionCase{"Config",
                   {"--config", "0x10", "2", "0x11", "3", "44"},
                   {{"config", "7e 03 05 00 10 02 11 03 2c e7"}}},
        OptionCase{
            "Serial", {"--serial", "1", "2", "3", "0xff"}, {{"serial", "7e 0a 04 00 01 02 03 ff e7"}}},
        OptionCase{
            "NoSerial", {"--no-serial"}, {{"config", "7e 03 05 00 2c 01 09 01 28 e7"}, {"serial", "-"}}},
        OptionCase{"Silent", {"--silent"}, {{"config", "-"}, {"serial", "-"}}},
        OptionCase{"DmxInFirst", {"--dmxin-first"}, {{"config", "7e 05 02 02 00 00 00 00 00 00"}}},
        OptionCase{"Fail",
                   {"--fail", "ModemGet,Write:0:1"},
                   {{"modemget", "-1 0x0"}, {"write", "-1"}, {"config", "-"}}},
        // The first read fails: the configuration reply is read as the next answer.
        OptionCase{"FailReadWithErrno",
                   {"--fail", "Read:0:1:EAGAIN"},
                   {{"config", "-"}, {"serial", "7e 03 05 00 2c 01 09 01 28"}}},
        // Without the stand-in the pty refuses what a USB-serial driver does.
        OptionCase{"NoPreload", {"--no-preload"}, {{"getserial", "-1 0"}, {"modemget", "-1 0x0"}}}),
    [](const ::testing::TestParamInfo<OptionCase>& i) { return std::string(i.param.name); });

TEST(DmxemuTest, InputAtTheRateAskedOnceAModeIsSet)
{
    // Receive mode 0 by hand, then two messages: full input frames.
    ProgramResult r = RunProgram({DMXEMU_PATH, "--dmxin-rate", "100", "/bin/sh", "-c",
                                  "exec 3<>@NODE@; printf '\\176\\010\\001\\000\\000\\347' >&3; "
                                  "head -c 1038 <&3 | od -An -tx1 -w6 | head -1"},
                                 {}, 10000);
    // The octal bytes sent are 7e 08 01 00 00 e7: label 8, one byte of payload, value 0. An input
    // message is 4 + 514 + 1 = 519 bytes, so head waits for two of them, 1038 bytes, and od prints
    // the first six bytes of the first.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, " 7e 05 02 02 00 00\n") << r.err;
}

TEST(DmxemuTest, InterceptsAnUninstrumentedShellToo)
{
    std::string trace = TempPath("sh");
    std::remove(trace.c_str());
    ProgramResult r = RunProgram(
        {DMXEMU_PATH, "--trace", trace, "/bin/sh", "-c", "printf x > @NODE@; exit 4"}, {}, 10000);
    // The shell's own exit status comes through dmxemu unchanged.
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(r.out, "");
    auto t = ReadTraceFile(trace);
    std::remove(trace.c_str());
    const TraceLine* w = Find(t, "Write");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->bytes, std::vector<uint8_t>{'x'});
}

TEST(DmxemuTest, WithoutCommandPrintsTheNodeAndWaits)
{
    // With no command dmxemu runs until it is stopped, so the timeout is the expected end here and
    // whatever it printed before that is checked.
    ProgramResult r = RunProgram({DMXEMU_PATH}, {}, 500);
    EXPECT_TRUE(r.timedOut);
    // Searching backwards from position 0 can match only at the start, so this checks for a
    // prefix.
    EXPECT_EQ(r.out.rfind("/dev/pts/", 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');

    // A usage error must end at once with status 2, even without a command, instead of going on to
    // wait.
    r = RunProgram({DMXEMU_PATH, "--config", "1", "2"}, {}, 5000);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
}

TEST(DmxemuOpenTest, SummaryOfWhatAReceiverSaw)
{
    std::string file = TempPath("summary");
    // The sender waits for the wire after each frame, so none is cut. Frames count from 0, which
    // makes the last one 19 and its level in slot 16 equal to 19 + 16 = 35.
    ProgramResult r = RunProgram(
        {DMXEMU_PATH, "--open", "--summary", file, "--", OPEN_SENDER_PATH, "@NODE@", "20"}, {}, 20000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    testbench::ReceiverSummary s;
    ASSERT_TRUE(testbench::ParseSummary(r.err, &s)) << r.err;
    EXPECT_EQ(s.frames, 20u);
    EXPECT_EQ(s.cut, 0u) << r.err;
    // The sender sleeps 120 microseconds in the break and 20 in the mark. A sleep may run long but
    // does not end early, so only lower bounds hold.
    EXPECT_GE(s.breakUs.min, 120.0);
    EXPECT_GE(s.mabUs.min, 20.0);
    EXPECT_EQ(s.lastStartCode, 0);
    EXPECT_EQ(s.lastSlots, 512u);
    ASSERT_EQ(s.lastFirstSlots.size(), 16u);
    EXPECT_EQ(s.lastFirstSlots[0], 20);  // frame 19, slot 1
    EXPECT_EQ(s.lastFirstSlots[15], 35);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(file.c_str());
    // The summary file must hold the same text that follows the heading on standard error.
    EXPECT_NE(r.err.find("dmxemu: receiver summary\n" + text.str()), std::string::npos) << text.str();

    // Breaks that do not wait for the wire: every frame is broken.
    r = RunProgram({DMXEMU_PATH, "--open", OPEN_SENDER_PATH, "@NODE@", "5", "--no-drain"}, {}, 20000);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(testbench::ParseSummary(r.err, &s)) << r.err;
    EXPECT_EQ(s.frames, 5u);
    // Five frames have only four breaks after them. The last frame is cut as well, but not by a
    // following break, so cutByBreak is held to at least 4.
    EXPECT_EQ(s.cut, 5u) << r.err;
    EXPECT_GE(s.cutByBreak, 4u) << r.err;
}

TEST(DmxemuPlugTest, UnplugAndReplugOnSchedule)
{
    std::string root = TempPath("devroot");
    // The script looks at about 0, 1 and 2.2 seconds. The unplug comes at 0.5 and the replug one
    // second after it, at 1.5, so each look is well clear of both. The letter b is printed only if
    // the node and the tty are both gone.
    ProgramResult r = RunProgram({DMXEMU_PATH, "--dev-root", root, "--unplug-after", "0.5",
                                  "--replug-after", "1", "--", "/bin/sh", "-c",
                                  "test -e @NODE@ && readlink @TTY@ >/dev/null && echo a; sleep 1; "
                                  "test -e @NODE@ || test -e @TTY@ || echo b; sleep 1.2; "
                                  "test -e @NODE@ && echo c; readlink @NODE@"},
                                 {}, 20000);
    EXPECT_EQ(r.status, 0) << r.err;
    // After the replug the by-id path is the same but leads to a new tty, ttyUSB1. The link is
    // relative: two levels up from serial/by-id is the root.
    EXPECT_EQ(r.out, "a\nb\nc\n../../ttyUSB1\n") << r.err;
    size_t unplugged = r.err.find("dmxemu: unplugged " + root +
                                  "/serial/by-id/usb-ENTTEC_DMX_USB_PRO_1234AB09-if00-port0\n");
    // The rest of the line is left out of the search because the replugged device is on a pty
    // whose number is not known beforehand.
    size_t replugged = r.err.find("dmxemu: replugged " + root + "/serial/by-id/");
    EXPECT_NE(unplugged, std::string::npos) << r.err;
    EXPECT_NE(replugged, std::string::npos) << r.err;
    EXPECT_LT(unplugged, replugged);
    EXPECT_NE(r.err.find("as /dev/pts/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(" + root + "/ttyUSB1)\n"), std::string::npos) << r.err;
    EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);

    // Without a dev root, a temporary one, gone at the end.
    r = RunProgram({DMXEMU_PATH, "--open", "--unplug-after", "0", "--replug-after", "0.2", "/bin/sh",
                    "-c", "sleep 0.6; readlink @NODE@; echo @DEVROOT@"},
                   {}, 20000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("../../ttyUSB1\n", 0), 0u) << r.out;
    // The script's second line is the temporary root. The newline at its end must go before the
    // path is used, and pop_back needs a string that is not empty, hence the fatal check.
    std::string tempRoot = r.out.substr(r.out.find('\n') + 1);
    ASSERT_FALSE(tempRoot.empty());
    tempRoot.pop_back();
    EXPECT_NE(access(tempRoot.c_str(), F_OK), 0) << tempRoot << " left behind";
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // in standard error
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class DmxemuUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(DmxemuUsageTest, RefusedWithTheRealProblem)
{
    std::vector<std::string> argv = {DMXEMU_PATH};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    // A command that would succeed follows the options, so status 2 can come only from the options
    // being refused.
    argv.push_back("/bin/true");
    ProgramResult r = RunProgram(argv, {}, 5000);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

// The messages name the exact item at fault: in "Write,Foo:1" the good Write passes and Foo:1 is
// quoted. In TooFewBytes the next option ends the list of bytes, which gives "got 2".
INSTANTIATE_TEST_SUITE_P(
    Options, DmxemuUsageTest,
    ::testing::Values(
        UsageCase{"UnknownFailName",
                  {"--fail", "Write,Foo:1"},
                  "--fail: unknown request name \"Foo\" in \"Foo:1\" (known: SetAttr,"},
        UsageCase{"BadFailCount", {"--fail", "Write:x"}, "--fail: bad failure \"Write:x\""},
        UsageCase{"ByteOutOfRange",
                  {"--config", "1", "2", "3", "4", "300"},
                  "--config: \"300\" is out of range: a byte is 0 to 255"},
        UsageCase{"NotAByte", {"--serial", "1", "two", "3", "4"}, "--serial: \"two\" is not a number"},
        UsageCase{"TooFewBytes", {"--config", "1", "2", "--silent"}, "--config needs 5 bytes, got 2"},
        UsageCase{"BadSeconds",
                  {"--unplug-after", "soon"},
                  "--unplug-after: \"soon\" is not a number of seconds"},
        UsageCase{"ReplugAlone", {"--replug-after", "1"}, "--replug-after needs --unplug-after"},
        UsageCase{"BadInputRate",
                  {"--dmxin-rate", "0"},
                  "--dmxin-rate: \"0\" is not a rate of 1 to 1000 messages a second"},
        UsageCase{"LevelsOnAnOpenLine",
                  {"--open", "--levels"},
                  "--levels shows what a DMX USB PRO received; --open has the receiver summary"},
        UsageCase{"SysfsIntoAFolderInUse", {"--sysfs", "/proc"}, "--sysfs /proc: not an empty folder"},
        UsageCase{"UnknownOption", {"--bogus"}, "unknown option --bogus"}),
    [](const ::testing::TestParamInfo<UsageCase>& i) { return std::string(i.param.name); });

// Three DMX output messages written straight to the node: the first shows
// its levels, the repeat nothing, the third the one slot it changed.
TEST(DmxemuTest, LevelsShowWhatEachDmxMessageChanged)
{
    // The doubled backslashes leave the octal escapes for the shell's printf to turn into bytes.
    // Each message is label 6 with length 4, a start code and three slots: 255, 128 and 128 in the
    // first two, 0, 128 and 128 in the third.
    const char* messages = "\\176\\006\\004\\000\\000\\377\\200\\200\\347"
                           "\\176\\006\\004\\000\\000\\377\\200\\200\\347"
                           "\\176\\006\\004\\000\\000\\000\\200\\200\\347";
    // The sleep keeps the command, and so dmxemu, running long enough for the messages to be read
    // and shown.
    ProgramResult r = RunProgram({DMXEMU_PATH, "--levels", "--no-preload", "--", "/bin/sh", "-c",
                                  std::string("printf '") + messages + "' > @NODE@; sleep 1"},
                                 {}, 10000);
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole of standard error is compared, so a line for the repeated message would fail the
    // test. The repeat still takes number 2.
    EXPECT_EQ(r.err, "dmxemu: dmx 1 (3 slots): 1=255 2-3=128\ndmxemu: dmx 3: 1=0\n");
}

TEST(DmxemuTest, WithoutCommandSaysWhatItEmulatesAndHowToStop)
{
    ProgramResult r = RunProgram({DMXEMU_PATH}, {}, 500);
    // The first line of standard output is the node's path, and the messages on standard error
    // must name the same one.
    std::string node = r.out.substr(0, r.out.find('\n'));
    EXPECT_NE(r.err.find("emulating an Enttec DMX USB PRO on " + node + "\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("serial number 1234AB09"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("DMX_STANDIN_NODE=" + node), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stop with Ctrl-C"), std::string::npos) << r.err;

    // --open: the printed line runs a program against it; stopped, dmxemu
    // gives the receiver's summary of what that program sent.
    std::string out = TempPath("served_out"), err = TempPath("served_err");
    // The printed line as a person runs it (in a sanitizer build, with what
    // dmxemu itself gives its children for the load order).
    std::string script =
        "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n"
        "\"$0\" --open >'" +
        out + "' 2>'" + err +
        "' & pid=$!\n"
        "for i in $(seq 200); do grep -q 'PROGRAM' '" +
        err +
        "' 2>/dev/null && break; "
        "sleep 0.05; done\n"
        "cmd=$(grep -h 'LD_PRELOAD=' '" +
        err +
        "' | sed \"s| PROGRAM | $1 |\")\n"
        "eval \"$cmd 3\" || echo sender failed\n"
        "kill -INT $pid; wait $pid; echo status $?; cat '" +
        err + "'\n";
    // After -c and the script, the next arguments become $0, dmxemu, and $1, the sender. The
    // script polls up to 200 times, 0.05 seconds apart, for the printed line, puts the sender in
    // place of PROGRAM and adds 3 as the number of frames. It then interrupts dmxemu, waits for it
    // and prints its standard error, so everything to check arrives in r.out.
    r = RunProgram({"/bin/sh", "-c", script, DMXEMU_PATH, OPEN_SENDER_PATH}, {}, 20000);
    std::remove(out.c_str());
    std::remove(err.c_str());
    EXPECT_NE(r.out.find("emulating the line of an Enttec OPEN DMX USB on /dev/pts/"), std::string::npos)
        << r.out;
    // Ctrl-C is the announced way to stop, so an interrupt must count as a normal end and give
    // status 0.
    EXPECT_NE(r.out.find("status 0\n"), std::string::npos) << r.out;
    testbench::ReceiverSummary s;
    ASSERT_TRUE(testbench::ParseSummary(r.out, &s)) << r.out;
    EXPECT_EQ(s.frames, 3u) << r.out;
    EXPECT_EQ(s.cut, 0u) << r.out;
}

}  // namespace
