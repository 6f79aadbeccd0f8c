// dmxusb as built, run through pipes against the DMX USB PRO emulator (and,
// for --open, the OPEN DMX USB receiver model) with the USB-serial driver
// stand-in preloaded: what reaches the line, standard output, standard error
// and the exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dmx_receiver.h"
#include <enttec/dmx_stream.h>
#include "run_program.h"
#include "sysfs_fixture.h"
#include "test_support.h"
#include "widget_emulator.h"

namespace {

using bench::ProgramResult;
using bench::RunProgram;
using bench::Step;
using bench::WidgetEmulator;
using Json = nlohmann::json;

// The limit handed to RunProgram for each run, in milliseconds. It lies well above the 10 s that
// the helper threads wait for the emulator, so those waits give up first.
const int kRunTimeoutMs = 20000;
// The longest line of standard input send takes.
const size_t kMaxLineForTest = 65536;

using testsupport::StandinEnv;

// The arguments go to the program as a vector with no shell between, so an escape byte or a quote
// in a test case arrives unchanged. Use Shell where a pipe, a redirection or a background job is
// needed, and quote the paths there.
ProgramResult Dmxusb(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    std::vector<std::string> argv = {DMXUSB_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, env, kRunTimeoutMs);
}

// A shell command line (for standard input through a pipe).
ProgramResult Shell(const std::string& command, const std::vector<std::string>& env)
{
    return RunProgram({"/bin/sh", "-c", command}, env, kRunTimeoutMs);
}

// A file that cannot be opened gives an empty string and no error. Background::Pid relies on this
// while the pid file does not exist yet, and ReadNodeUse relies on it for a process that has gone.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using testsupport::TempDir;

// The emulator's label 6 payloads (start code and levels).
std::vector<std::vector<uint8_t>> DmxOut(const WidgetEmulator& emu)
{
    // Keeps the order in which the emulator received the messages, which the tests on the order of
    // batches depend on. A message without a good end is left out, so one cut off half way does
    // not count as a frame. The detection's own zero frame is in the result too.
    std::vector<std::vector<uint8_t>> out;
    for (const bench::Message& m : emu.Messages())
        if (m.label == 6 && m.endOk)
            out.push_back(m.payload);
    return out;
}

// A 513-byte label 6 payload: start code 0, then `levels` from slot 1.
std::vector<uint8_t> Universe(const std::vector<uint8_t>& levels)
{
    // Slot numbers are the indexes, since the start code takes index 0: Universe({10, 10}) sets
    // slots 1 and 2. levels may hold at most 512 entries, because the copy does not check the
    // length.
    std::vector<uint8_t> u(513, 0);
    std::copy(levels.begin(), levels.end(), u.begin() + 1);
    return u;
}

// ---- Usage: exit status 1, the message and the command's usage line, and
// nothing reaches the line.

// The refusal of an OPEN rate that the frame does not fit, with the
// library's own frame time (its host overhead included).
std::string OpenRefusal(int rate, int breakUs, int mabUs, int slots)
{
    // The figures come from the library, so the expected text follows its overhead. At rate 44 a
    // period is 22727 µs. Break 100, mark 12 and 513 slot times of 44 µs make 22684 µs, which
    // would fit by 43 µs; only the host's overhead makes this a refusal. Rate 41 with 1000 and
    // 1000 needs 24572 µs of a 24390 µs period and fails even without it.
    const std::string us = "\xC2\xB5s";
    return "send: --rate " + std::to_string(rate) + ": a frame of " +
           std::to_string(enttec::OpenFrameNs(breakUs, mabUs, slots) / 1000) + " " + us + " (break " +
           std::to_string(breakUs) + ", mark " + std::to_string(mabUs) + ", the start code and " +
           std::to_string(slots) + " slots at 44 " + us + ", and " +
           std::to_string(enttec::kOpenFrameOverheadNs / 1000) + " " + us +
           " of the host's own) does not fit in 1/" + std::to_string(rate) +
           " s; these settings hold at most " +
           std::to_string(enttec::OpenMaxRate(breakUs, mabUs, slots)) + " frames/s";
}

// name becomes part of the test's name, so it must be unique among the cases and made of letters
// and digits. err is a std::string because some cases build it with OpenRefusal; it is compared as
// the beginning of the message, so a case may stop before the end of the text.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;  // "@NODE@": the emulator's node
    std::string err;                // in standard error
    const char* usage;              // the usage line that follows
};

// GoogleTest finds this overload by argument lookup and prints the case's name in its reports.
// Without it a parameter of such a type would be shown as a dump of its bytes. The other case
// types below have theirs for the same reason.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageTest, ExitsOneWithMessageAndUsageAndSendsNothing)
{
    const UsageCase& c = GetParam();
    // Guards the table itself: a case about an escape has to expect the four characters \x1b, not
    // the byte. With the byte in err, the comparison below would ask for the very output that the
    // later check forbids.
    EXPECT_EQ(std::string(c.err).find('\x1b'), std::string::npos) << "the expected text is escaped";
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(a == "@NODE@" ? emu.NodePath() : a);
    const ProgramResult r = Dmxusb(args, StandinEnv(emu.NodePath()));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("dmxusb: " + c.err, 0), 0u) << r.err;
    // The line end in front makes the usage text start a line of its own, after the message. As
    // only the beginning of the usage line is given, the options listed in it can change without
    // touching the cases.
    EXPECT_NE(r.err.find(std::string("\n") + c.usage), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "a control byte reached the terminal";
    // Waits 200 ms instead of looking once, since bytes written just before the program ended may
    // still be on their way through the pseudo-terminal.
    EXPECT_FALSE(emu.WaitForBytes(1, 200)) << "a byte reached the line";
}

// Most numeric cases sit one step outside a limit: rate 41 for 0 to 40, break 8 for 9 to 127,
// level 256 for 0 to 255, slot 0 for 1 to 512. A change of a limit therefore has to change the
// case and its text together.
const UsageCase kUsageCases[] = {
    {"NoCommand", {}, "no command given", "usage: dmxusb COMMAND"},
    {"UnknownCommand", {"blink"}, "unknown command 'blink'", "usage: dmxusb COMMAND"},
    {"UnknownOption", {"info", "@NODE@", "--fast"}, "info: unknown option '--fast'", "usage: dmxusb info "},
    {"InfoWithoutDevice", {"info"}, "info: no DEVICE given", "usage: dmxusb info DEVICE"},
    {"SetRateAbove40", {"set", "@NODE@", "--rate", "41"}, "set: --rate 41: FPS is 0 to 40",
     "usage: dmxusb set "},
    {"SetBreakBelow9", {"set", "@NODE@", "--break", "8"}, "set: --break 8: COUNT is 9 to 127",
     "usage: dmxusb set "},
    {"SetMabZero", {"set", "@NODE@", "--mab", "0"}, "set: --mab 0: COUNT is 1 to 127", "usage: dmxusb set "},
    {"SetNothing", {"set", "@NODE@"}, "set: nothing to set", "usage: dmxusb set "},
    {"SetMissingValue", {"set", "@NODE@", "--rate"}, "set: option '--rate' needs a value",
     "usage: dmxusb set "},
    {"SendSlotZero", {"send", "@NODE@", "0=5"}, "send: '0=5': slots are N or N-M, from 1 to 512",
     "usage: dmxusb send "},
    {"SendLevel256", {"send", "@NODE@", "1=256"}, "send: '1=256': a level is 0 to 255",
     "usage: dmxusb send "},
    {"SendBackwardSpan", {"send", "@NODE@", "9-3=1"}, "send: '9-3=1': a span N-M needs N <= M",
     "usage: dmxusb send "},
    {"SendBreakWithoutOpen", {"send", "@NODE@", "--break", "200"},
     "send: --break and --mab are for an OPEN DMX USB", "usage: dmxusb send "},
    // The stream refuses a frame that cannot fit the period: nothing is opened.
    {"SendOpenFrameTooLong", {"send", "@NODE@", "--open", "--rate", "41", "--break", "1000", "--mab", "1000"},
     OpenRefusal(41, 1000, 1000, 512), "usage: dmxusb send "},
    // A rate is held or refused: the frame's own overhead counts.
    {"SendOpen44Break100", {"send", "@NODE@", "--open", "--rate", "44", "--break", "100", "--mab", "12"},
     OpenRefusal(44, 100, 12, 512), "usage: dmxusb send "},
    {"SendOpen44Slots511", {"send", "@NODE@", "--open", "--rate", "44", "--break", "92", "--mab", "12", "--slots", "511"},
     OpenRefusal(44, 92, 12, 511), "usage: dmxusb send "},
    {"SendProRate41", {"send", "@NODE@", "--rate", "41", "1=1"}, "send: --rate 41: HZ is 1 to 40 for a DMX USB PRO",
     "usage: dmxusb send "},
    {"SendOpenBreak91", {"send", "@NODE@", "--open", "--break", "91"}, "send: --break 91: US is 92 to 1000",
     "usage: dmxusb send "},
    {"MonitorBadFor", {"monitor", "@NODE@", "--for", "soon"}, "monitor: --for soon: SECONDS",
     "usage: dmxusb monitor "},
    {"ListAllWithoutProbe", {"list", "--all"}, "list: --all goes with --probe", "usage: dmxusb list "},
    {"SendForHuge", {"send", "@NODE@", "--for", "1e308"},
     "send: --for 1e308: SECONDS is a plain decimal number above 0 and at most 1000000000", "usage: dmxusb send "},
    {"MonitorForHex", {"monitor", "@NODE@", "--for", "0x10"}, "monitor: --for 0x10: SECONDS is a plain decimal",
     "usage: dmxusb monitor "},
    {"VersionWithArgument", {"-V", "extra"}, "unexpected argument 'extra'", "usage: dmxusb COMMAND"},
    {"HelpForUnknownCommand", {"help", "blink"}, "unknown command 'blink'", "usage: dmxusb COMMAND"},
    // Input shown in a message: control bytes escaped, a long one cut.
    {"EscapeInLevel", {"send", "@NODE@", "1=\x1b[2J"}, "send: '1=\\x1b[2J': a level is 0 to 255",
     "usage: dmxusb send "},
    {"LongLevelCut", {"send", "@NODE@", "1=" + std::string(100, 'x')},
     "send: '1=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\xE2\x80\xA6': a level is", "usage: dmxusb send "},
    {"EscapeInOption", {"info", "@NODE@", "--\x1b]0;x\x07"}, "info: unknown option '--\\x1b]0;x\\x07'",
     "usage: dmxusb info "},
    {"SendPercentAbove100", {"send", "@NODE@", "1=100.4%"}, "send: '1=100.4%': a level is 0 to 255",
     "usage: dmxusb send "},
    {"SendSlots0", {"send", "@NODE@", "--slots", "0"}, "send: --slots 0: N is 1 to 512", "usage: dmxusb send "},
    {"SendLevelBeyondSlots", {"send", "@NODE@", "--slots", "10", "11=1"},
     "send: slot 11 is beyond the 10 slots sent (--slots)", "usage: dmxusb send "},
};

// The generator turns the case's name into the suffix of the test's name, so a failure names the
// case instead of an index and one case can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, UsageTest, ::testing::ValuesIn(kUsageCases),
                         [](const ::testing::TestParamInfo<UsageCase>& i) { return std::string(i.param.name); });

TEST(HelpTest, EveryCommandHasHelpOnStandardOutput)
{
    const ProgramResult top = Dmxusb({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_EQ(top.err, "");
    EXPECT_EQ(top.out.rfind("usage: dmxusb COMMAND", 0), 0u);
    EXPECT_NE(top.out.find("every slot at level 0"), std::string::npos) << "the zero frame is said";
    for (const char* command : {"list", "info", "set", "send", "monitor"}) {
        SCOPED_TRACE(command);
        const ProgramResult r = Dmxusb({command, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(std::string("usage: dmxusb ") + command, 0), 0u) << r.out;
        // Every command that detects says what the detection sends.
        EXPECT_NE(r.out.find("level 0"), std::string::npos) << r.out;
    }
    // Each line fits an 80-column terminal (characters, not UTF-8 bytes).
    for (const char* command : {"--help", "list", "info", "set", "send", "monitor"}) {
        // "--help" stands for the top-level help and is run alone; the other entries are commands
        // that get --help after them.
        const ProgramResult r = command[0] == '-' ? Dmxusb({command}) : Dmxusb({command, "--help"});
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            // Counts the bytes that do not continue a UTF-8 character, those whose top two bits
            // are not 10. The sign µ is C2 B5: C2 counts and B5 does not, so it takes one column.
            // Counting bytes would refuse a line of 80 columns that contains it.
            const auto chars = std::count_if(line.begin(), line.end(),
                                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
            EXPECT_LE(chars, 80) << command << ": " << line;
        }
    }
    // help COMMAND and --help COMMAND give the command's own help.
    for (const char* command : {"list", "info", "set", "send", "monitor"}) {
        const std::string own = Dmxusb({command, "--help"}).out;
        EXPECT_EQ(Dmxusb({"help", command}).out, own) << command;
        EXPECT_EQ(Dmxusb({"--help", command}).out, own) << command;
    }
    EXPECT_EQ(Dmxusb({"help"}).out, top.out);
    const ProgramResult v = Dmxusb({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string("dmxusb ") + DMXUSB_VERSION_TEXT + " (libenttecdmxusb " + DMXUSB_VERSION_TEXT + ")\n");
}

// ---- No interface: exit status 2, a message of its own for each reason,
// nothing written.

struct NoInterfaceCase {
    const char* name;
    std::vector<std::string> args;  // "@PATH@": the path under test
};

void PrintTo(const NoInterfaceCase& c, std::ostream* os) { *os << c.name; }

class RegularFileTest : public ::testing::TestWithParam<NoInterfaceCase> {};

// Uses a file with known content in place of a node: a program that opened it and wrote a message
// or a frame would change the bytes. The test covers reading and sending commands alike, since the
// detection of a PRO also writes.
TEST_P(RegularFileTest, LeavesTheFileAsItWas)
{
    const NoInterfaceCase& c = GetParam();
    TempDir tmp;
    const std::string file = tmp.File("notes.txt");
    std::string content(600, 'x');
    // A running alphabet instead of one repeated letter, so that bytes that were moved, and not
    // only bytes that were overwritten, would show in the comparison at the end.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char('a' + i % 26);
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the program runs.
    std::ofstream(file) << content;
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(a == "@PATH@" ? file : a);
    const ProgramResult r = Dmxusb(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(file + ": not a terminal (a regular file"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(file), content);
}

const NoInterfaceCase kRegularFileCases[] = {
    {"Info", {"info", "@PATH@"}},
    {"Set", {"set", "@PATH@", "--rate", "30"}},
    {"Send", {"send", "@PATH@", "--for", "0.2", "1=255"}},
    {"SendOpen", {"send", "@PATH@", "--open", "--for", "0.2", "1=255"}},
    {"Monitor", {"monitor", "@PATH@", "--for", "0.2"}},
};

INSTANTIATE_TEST_SUITE_P(Commands, RegularFileTest, ::testing::ValuesIn(kRegularFileCases),
                         [](const ::testing::TestParamInfo<NoInterfaceCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(NoInterfaceTest, EachReasonHasItsOwnMessage)
{
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    // Each expected text is the beginning of the message and may stop early. The paths are used as
    // they are, without an emulator, because these runs have to fail at the node itself.
    const Case cases[] = {
        {{"info", "/nonexistent/ttyUSB7"}, "dmxusb: /nonexistent/ttyUSB7: no such node; 'dmxusb list'"},
        {{"send", "/nonexistent/ttyUSB7", "--open", "1=1"}, "dmxusb: /nonexistent/ttyUSB7: no such node"},
        {{"monitor", "/nonexistent/ttyUSB7"}, "dmxusb: /nonexistent/ttyUSB7: no such node"},
        // A character device that is no terminal.
        {{"info", "/dev/null"}, "dmxusb: /dev/null: not a terminal; give the interface's node"},
        {{"send", "/dev/null", "--open", "--for", "0.2"}, "dmxusb: /dev/null: not a terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ProgramResult r = Dmxusb(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        // Exactly one line: status 2 is not a usage error, so no usage line may follow the
        // message.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(NoInterfaceTest, SilentNodeIsNoAnswerAndSendMentionsOpen)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    // A silent emulator looks like a node with some other device on it, or like an OPEN DMX USB,
    // which gives no answer either. That is why send, unlike info, is expected to point to --open.
    emu.SetSilent(true);
    const std::string node = emu.NodePath();
    const ProgramResult info = Dmxusb({"info", node}, StandinEnv(node));
    EXPECT_EQ(info.status, 2);
    EXPECT_EQ(info.out, "");
    EXPECT_EQ(info.err.rfind("dmxusb: " + node + ": no DMX USB PRO answered within 1 s", 0), 0u) << info.err;
    // Not a terminal here: no "waiting for" line.
    EXPECT_EQ(info.err.find("waiting"), std::string::npos);

    const ProgramResult send = Dmxusb({"send", node, "1=255"}, StandinEnv(node));
    EXPECT_EQ(send.status, 2);
    EXPECT_NE(send.err.find("no DMX USB PRO answered"), std::string::npos) << send.err;
    EXPECT_NE(send.err.find("--open"), std::string::npos) << send.err;
}

TEST(NoInterfaceTest, AHangUpDuringDetectionIsLost)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    // The terminal hangs up as the request of label 3 comes in, while the detection is waiting for
    // its answer. An interface that goes away in this way gives status 3, and a node on which none
    // was found gives 2.
    emu.On(3, 0, {Step::HangUp()});
    const std::string node = emu.NodePath();
    const ProgramResult r = Dmxusb({"info", node}, StandinEnv(node));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dmxusb: " + node + ": the interface went away (unplugged?); plug it in again and retry\n");
}

TEST(NoInterfaceTest, PermissionDeniedNamesTheNodesGroup)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    std::vector<std::string> argv;
    std::string group;
    if (geteuid() == 0) {
        // Root may open anything: run as nobody, with the node as a serial
        // node is on most systems (root:dialout, 0660).
        if (access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "running as root without setpriv";
        // The group is set by number, and its name is looked up below with getgrgid, since group
        // 20 can bear another name on another system. The assertion after both branches stops the
        // test where the group has no name at all.
        ASSERT_EQ(chown(node.c_str(), 0, 20), 0);
        ASSERT_EQ(chmod(node.c_str(), 0660), 0);
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", DMXUSB_PATH};
        // The string named group hides the type of the same name in this function, so the word
        // struct is needed here. It is needed for struct stat too, which shares its name with a
        // function.
        struct group* g = getgrgid(20);
        group = g ? g->gr_name : "";
    } else {
        // Mode 0 shuts out the owner as well, so an ordinary user is refused on a node of his own.
        // Root would still get in, hence the other branch.
        ASSERT_EQ(chmod(node.c_str(), 0), 0);
        argv = {DMXUSB_PATH};
        struct stat st;
        ASSERT_EQ(stat(node.c_str(), &st), 0);
        struct group* g = getgrgid(st.st_gid);
        group = g ? g->gr_name : "";
    }
    ASSERT_FALSE(group.empty());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", node}, {"send", node, "--open", "--for", "0.2", "1=1"}}) {
        std::vector<std::string> full = argv;
        full.insert(full.end(), args.begin(), args.end());
        const ProgramResult r = RunProgram(full, {}, kRunTimeoutMs);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("dmxusb: " + node + ": cannot open: permission denied; the node belongs to the group '" +
                                  group + "': join it with 'sudo usermod -aG " + group + " $USER'",
                              0),
                  0u)
            << r.err;
    }
    // Checked once after both runs: neither info nor send --open may have reached the line.
    EXPECT_FALSE(emu.WaitForBytes(1, 200));
}

// ---- --json failures: one object on standard output (error, reason,
// exit) beside the message on standard error.

struct JsonFailureCase {
    // silent and hangUp choose how the emulator behaves and stay false where the failure comes
    // before any answer is awaited. reason and exit are compared with the keys of the object, and
    // exit with the status of the process as well.
    const char* name;
    std::vector<std::string> args;  // "@NODE@": the emulator's node
    bool silent, hangUp;
    const char* reason;
    int exit;
};

void PrintTo(const JsonFailureCase& c, std::ostream* os) { *os << c.name; }

class JsonFailureTest : public ::testing::TestWithParam<JsonFailureCase> {};

TEST_P(JsonFailureTest, OneObjectWithTheMessageItsReasonAndTheExitStatus)
{
    const JsonFailureCase& c = GetParam();
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    emu.SetSilent(c.silent);
    if (c.hangUp)
        emu.On(3, 0, {Step::HangUp()});
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(a == "@NODE@" ? emu.NodePath() : a);
    const ProgramResult r = Dmxusb(args, StandinEnv(emu.NodePath()));
    EXPECT_EQ(r.status, c.exit);
    // parse throws when anything but white space follows the first document, so this line also
    // checks that nothing else was printed on standard output.
    const Json doc = Json::parse(r.out);  // one document, nothing else
    EXPECT_EQ(doc.size(), 3u) << r.out;
    EXPECT_EQ(doc.at("reason"), c.reason);
    EXPECT_EQ(doc.at("exit"), c.exit);
    ASSERT_EQ(r.err.rfind("dmxusb: ", 0), 0u) << r.err;
    // The error key has to equal the first line on standard error without its "dmxusb: ", which is
    // 8 characters long. For "dmxusb: x" and a line end at index 9 the length is 9 - 8 = 1. Usage
    // errors have more lines after the first, and those are not part of the key.
    EXPECT_EQ(doc.at("error"), r.err.substr(8, r.err.find('\n') - 8));
}

const JsonFailureCase kJsonFailureCases[] = {
    {"InfoNoAnswer", {"info", "@NODE@", "--json"}, true, false, "no answer", 2},
    {"InfoLost", {"info", "@NODE@", "--json"}, false, true, "lost", 3},
    {"InfoNoSuchNode", {"info", "/nonexistent/ttyUSB7", "-j"}, false, false, "no such node", 2},
    {"SendNotATerminal", {"send", "/dev/null", "--open", "--json", "--for", "0.2"}, false, false,
     "not a terminal", 2},
    {"SetOutOfRange", {"set", "--json", "@NODE@", "--rate", "41"}, false, false, "usage", 1},
    // --json after the fault still counts.
    {"UnknownOptionFirst", {"info", "--fast", "@NODE@", "--json"}, false, false, "usage", 1},
    {"ListAllAlone", {"list", "--all", "--json"}, false, false, "usage", 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, JsonFailureTest, ::testing::ValuesIn(kJsonFailureCases),
                         [](const ::testing::TestParamInfo<JsonFailureCase>& i) { return std::string(i.param.name); });

// ---- One owner per node.

// How a running process holds `node`: its open flags and its controlling
// terminal (the tty_nr of /proc/PID/stat, 0 for none).
struct NodeUse {
    // ttyNr starts at -1 so that "not read" differs from 0, "no controlling terminal". A process
    // that has gone leaves it at -1, and a check for 0 then fails instead of passing on nothing.
    bool found = false;
    long flags = 0;
    long ttyNr = -1;
};

NodeUse ReadNodeUse(pid_t pid, const std::string& node)
{
    NodeUse use;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    // If the process has gone, or its folder cannot be read, the iterator with an error code
    // starts at its end: the loop does not run and found stays false.
    for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        std::error_code lec;
        // The links in /proc/PID/fd name the opened file, so node has to be the path the kernel
        // knows, not a link to it. A descriptor closed in the meantime gives an empty path and is
        // passed over.
        if (std::filesystem::read_symlink(e.path(), lec).string() != node)
            continue;
        std::istringstream info(Slurp(proc + "/fdinfo/" + e.path().filename().string()));
        // Reads word by word until "flags:" and takes the next word as octal, the base in which
        // fdinfo writes the open flags. The result can be tested against the O_ constants
        // directly.
        for (std::string key; info >> key;)
            if (key == "flags:")
                info >> std::oct >> use.flags;
        use.found = true;
    }
    const std::string stat = Slurp(proc + "/stat");
    // The program's name stands in parentheses and may itself contain spaces or a parenthesis, so
    // the fields are counted from the last ')'. With an empty text rfind gives npos, and adding 1
    // makes it 0, which substr accepts.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    fields >> state >> ppid >> pgrp >> session >> use.ttyNr;
    return use;
}

// Starts `command` (a shell line, run with `setsid` so that it has no
// controlling terminal) in the background; the pid in *pid once it runs.
// Still running at the end, it gets SIGTERM.
class Background {
public:
    explicit Background(const std::string& command, const std::vector<std::string>& env)
    {
        // Set before the thread starts, because the thread reads it. The other members exist by
        // then as well, since the thread is started in the constructor's body and not in an
        // initialiser.
        pidFile_ = tmp_.File("pid");
        runner_ = std::thread([this, command, env] {
            // The shell writes $!, the pid of the background job. In a shell without job control
            // that job leads no process group, so setsid need not fork and becomes the command
            // itself: the pid is that of dmxusb. The exit status follows the command's own output
            // as "status=N", which the tests look for.
            result_ = Shell("setsid " + command + " & echo $! > '" + pidFile_ + "'; wait $!; echo \"status=$?\"", env);
            done_ = true;
        });
    }
    ~Background()
    {
        const pid_t pid = Pid();
        // Once done_ is set the process has been waited for and its pid may belong to another one.
        // The check for a positive pid keeps kill from reaching the whole process group of the
        // tests, which is what pid 0 means.
        if (pid > 0 && !done_)
            kill(pid, SIGTERM);
        // The thread has to be joined before the members go, since destroying a running
        // std::thread ends the whole test program.
        Wait();
    }
    // The pid once the shell has written it (0 after 10 s without).
    pid_t Pid() const
    {
        for (int i = 0; i < 1000; ++i) {
            // The line end shows that the number is complete. Without that test a pid could be
            // read while the file is still being written, and 1234 could come back as 12.
            const std::string text = Slurp(pidFile_);
            if (text.find('\n') != std::string::npos)
                return pid_t(std::strtol(text.c_str(), nullptr, 10));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    const ProgramResult& Wait()
    {
        // result_ is written by the thread, so it may be read only after the join. Later calls
        // find nothing to join and return the same result, which lets a test call Wait() several
        // times in one statement.
        if (runner_.joinable())
            runner_.join();
        return result_;
    }

private:
    // Declared first and so destroyed last: the folder with the pid file outlives the thread,
    // which the destructor joins beforehand.
    TempDir tmp_;
    std::string pidFile_;
    std::thread runner_;
    std::atomic<bool> done_{false};
    ProgramResult result_;
};

// Every open of the node by dmxusb is O_NOCTTY | O_CLOEXEC: a process
// without a controlling terminal does not take the node as one.
struct OwnerCase {
    // args is pasted into a shell line as it stands, so it may hold several words. send is run
    // with --open because a silent node would otherwise end it with status 2, as it does info and
    // monitor.
    const char* name;
    const char* args;  // after "dmxusb", before the node
    int exit;          // info and monitor find no answer; send runs its second
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class OwnerTest : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(OwnerTest, TheNodeIsNeverTheControllingTerminalNorInherited)
{
    const OwnerCase& c = GetParam();
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    // Silent: the detection holds the node for its whole second.
    emu.SetSilent(true);
    const std::string node = emu.NodePath();
    Background run("'" + std::string(DMXUSB_PATH) + "' " + c.args + " '" + node + "'", StandinEnv(node));
    const pid_t pid = run.Pid();
    ASSERT_GT(pid, 0);
    NodeUse use;
    // Polls every 2 ms for at least one second, because the node is open only for a while and the
    // process has to start first. The loop ends at the first sighting.
    for (int i = 0; i < 500 && !use.found; ++i) {
        use = ReadNodeUse(pid, node);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(use.found) << "the node was never seen open";
    // Once open, a node taken as controlling terminal shows at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    use = ReadNodeUse(pid, node);
    EXPECT_NE(use.flags & O_CLOEXEC, 0) << std::oct << use.flags;
    EXPECT_EQ(use.ttyNr, 0) << "the node became the controlling terminal";
    // The shell's line with the status is part of the captured output. Wait() also joins the
    // thread, so the destructor finds done_ set and sends no signal.
    EXPECT_NE(run.Wait().out.find("status=" + std::to_string(c.exit)), std::string::npos)
        << run.Wait().out << run.Wait().err;
}

const OwnerCase kOwnerCases[] = {
    {"Info", "info", 2},
    {"Monitor", "monitor", 2},
    {"SendOpen", "send --open --for 1", 0},
};

INSTANTIATE_TEST_SUITE_P(Commands, OwnerTest, ::testing::ValuesIn(kOwnerCases),
                         [](const ::testing::TestParamInfo<OwnerCase>& i) { return std::string(i.param.name); });

// While a send runs on the node, a second dmxusb on it writes nothing, says
// who holds it and exits 2.
struct BusyCase {
    const char* name;
    // Holds the command first and its options after it; the test puts the node between them, as
    // the program's usage has it.
    std::vector<std::string> args;  // after the command and the node
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class BusyTest : public ::testing::TestWithParam<BusyCase> {};

TEST_P(BusyTest, ASecondProgramWritesNothingAndNamesTheHolder)
{
    const BusyCase& c = GetParam();
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    // 20 s is only an upper limit: the send has to outlast the second program, and the SIGTERM at
    // the end of the test stops it.
    Background running("'" + std::string(DMXUSB_PATH) + "' send '" + node + "' --for 20 1=200", StandinEnv(node));
    const pid_t pid = running.Pid();
    ASSERT_GT(pid, 0);
    // The first label 6 message is the zero frame of the detection, so the second shows that the
    // stream itself is running and the node is held.
    ASSERT_TRUE(emu.WaitForRequests(6, 2, 10000)) << "the running send's messages";

    TempDir tmp;
    std::vector<std::string> env = StandinEnv(node);
    // Only the second program gets the trace, so what the running send does to the node cannot be
    // mistaken for it.
    env.push_back("DMX_STANDIN_TRACE=" + tmp.File("trace"));
    std::vector<std::string> args = {c.args[0], node};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const ProgramResult r = Dmxusb(args, env);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "dmxusb: " + node + ": in use by PID " + std::to_string(pid) +
                         " (dmxusb); nothing was sent to it: stop that program first, or give another node\n");
    if (std::find(args.begin(), args.end(), "--json") != args.end()) {
        EXPECT_EQ(Json::parse(r.out).at("reason"), "busy") << r.out;
    } else {
        EXPECT_EQ(r.out, "");
    }
    // Setting the attributes and flushing count as interference just like a write or a break:
    // either would disturb the stream of the program that holds the node. Opening the node to find
    // out who has it is allowed.
    for (const bench::TraceLine& t : bench::ReadTraceFile(tmp.File("trace")))
        EXPECT_TRUE(t.name != "Write" && t.name != "BreakOn" && t.name != "SetAttr" && t.name != "FlushBoth")
            << "the second program did " << t.name;
    // The detection sends a label 3 request, so a second one here would mean that the refused
    // program had tried to detect the widget.
    EXPECT_EQ(emu.Requests(3), 1) << "one detection only: the running send's";

    kill(pid, SIGTERM);
    EXPECT_NE(running.Wait().out.find("status=0"), std::string::npos) << running.Wait().err;
}

const BusyCase kBusyCases[] = {
    {"Info", {"info", "--json"}},
    {"Set", {"set", "--rate", "30", "--json"}},
    {"Send", {"send", "--for", "0.5", "--json", "1=1"}},
    {"SendOpen", {"send", "--open", "--for", "0.5", "1=1"}},
    {"Monitor", {"monitor", "--for", "0.5"}},
};

INSTANTIATE_TEST_SUITE_P(Commands, BusyTest, ::testing::ValuesIn(kBusyCases),
                         [](const ::testing::TestParamInfo<BusyCase>& i) { return std::string(i.param.name); });

// ---- info and set.

TEST(InfoTest, JsonHasTheEmulatorsConfiguration)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    emu.SetConfig({15, 2, 20, 3, 30});  // firmware 2.15, break 20, MAB 3, 30 frames/s
    emu.SetSerialNumber({0x00, 0xC0, 0xFF, 0xEE});
    // A widget that keeps sending its DMX input: frames before every reply.
    const std::vector<uint8_t> input = bench::DmxInPayload(0, std::vector<uint8_t>(513, 7));
    // Two input messages arrive before the answer to the label 3 request, so the detection has to
    // pass over messages it did not ask for instead of taking the first one as its answer.
    emu.On(3, 0, {Step::Message(5, input), Step::Message(5, input), Step::Answer()});
    const std::string node = emu.NodePath();
    const ProgramResult r = Dmxusb({"info", node, "--json"}, StandinEnv(node));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Json doc = Json::parse(r.out);  // one document, nothing else
    // The times are the counts times 10.67 µs: 20 gives 213.4 and 3 gives 32.01. The serial
    // number's four bytes appear as hex digits in the order in which they were set. The whole
    // object is compared, so an additional key fails the test too.
    const Json expected = {{"device", node}, {"kind", "pro"},  {"firmware", "2.15"},
                           {"break_count", 20}, {"break_us", 213.4}, {"mab_count", 3},
                           {"mab_us", 32.01}, {"rate", 30},       {"serial", "00C0FFEE"}};
    EXPECT_EQ(doc, expected) << r.out;
    EXPECT_EQ(r.out.find("<RX>"), std::string::npos);
}

// info and set give the node up when they end: on a pseudo-terminal the
// exclusive mode outlives the process unless it is cleared, and a user's next
// run would be refused as busy.
TEST(InfoTest, InfoAndSetLeaveTheNodeShared)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info"}, std::vector<std::string>{"set", "--rate", "30"}}) {
        // A new emulator for each command, so a mode left behind by info cannot make set fail in
        // its place. It has to live until the query below, since the pseudo-terminal goes away
        // with it.
        WidgetEmulator emu;
        ASSERT_TRUE(emu.Ok());
        const std::string node = emu.NodePath();
        std::vector<std::string> argv = {args[0], node};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        const ProgramResult r = Dmxusb(argv, {});
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
        // That this open succeeds proves little when the tests run as root, who may open a
        // terminal in exclusive mode. The mode itself is therefore asked for with TIOCGEXCL.
        // O_NOCTTY keeps the node from becoming the test's controlling terminal.
        const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << args[0];
        int exclusive = -1;
        ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0) << args[0] << " left the node in exclusive mode";
        close(fd);
    }
}

TEST(InfoTest, NoSerialIsNullAndTheHumanOutputSaysMicroseconds)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    // An empty list of steps leaves the label 10 request without a reply. The detection still
    // succeeds, and only the serial number is missing: null in the JSON, "none given" in the text.
    emu.On(10, 0, {});
    const std::string node = emu.NodePath();
    const ProgramResult json = Dmxusb({"info", node, "--json"}, StandinEnv(node));
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(Json::parse(json.out).at("serial").is_null());

    const ProgramResult text = Dmxusb({"info", node}, StandinEnv(node));
    ASSERT_EQ(text.status, 0) << text.err;
    // Compared as a whole, so the alignment and the order of the lines are part of the check. The
    // figures are those of an emulator left as it starts: 9 x 10.67 is 96.03.
    EXPECT_EQ(text.out, "device:    " + node +
                            "\n"
                            "interface: Enttec DMX USB PRO\n"
                            "firmware:  1.44\n"
                            "break:     96.03 \xC2\xB5s (9 x 10.67 \xC2\xB5s)\n"
                            "mab:       10.67 \xC2\xB5s (1 x 10.67 \xC2\xB5s)\n"
                            "rate:      40 frames/s\n"
                            "serial:    none given\n");
}

// Break and MAB counts as microseconds: the count x 10.67 to two decimals,
// never a binary fraction.
class TimesTest : public ::testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(TimesTest, BreakAndMabTimesAreTwoDecimals)
{
    const auto& [count, us] = GetParam();
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    emu.SetConfig({44, 1, uint8_t(count), uint8_t(count), 40});
    const std::string node = emu.NodePath();
    const ProgramResult json = Dmxusb({"info", node, "--json"}, StandinEnv(node));
    ASSERT_EQ(json.status, 0) << json.err;
    // Searched in the raw text, since a parsed number would hide digits printed after the second
    // decimal. The comma and line end after the value rule out such a tail: 41 x 10.67 has to be
    // printed as 437.47 and nothing longer.
    EXPECT_NE(json.out.find(std::string("\"break_us\": ") + us + ",\n"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(std::string("\"mab_us\": ") + us + ",\n"), std::string::npos) << json.out;
    const ProgramResult text = Dmxusb({"info", node}, StandinEnv(node));
    EXPECT_NE(text.out.find(std::string("break:     ") + us + " \xC2\xB5s (" + std::to_string(count) + " x 10.67"),
              std::string::npos)
        << text.out;
}

INSTANTIATE_TEST_SUITE_P(Counts, TimesTest,
                         ::testing::Values(std::make_pair(41, "437.47"), std::make_pair(57, "608.19"),
                                           std::make_pair(82, "874.94"), std::make_pair(114, "1216.38")),
                         [](const ::testing::TestParamInfo<std::pair<int, const char*>>& i) {
                             return "Count" + std::to_string(i.param.first);
                         });

// A widget whose rate is above what may be sent: set says so (a usage
// error) and sends nothing; info shows the rate as it is.
TEST(SetTest, AWidgetReportingRate41IsToldAsSuch)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    // The message of label 4 carries break, MAB and rate together, so with only --break given the
    // other two have to come from the widget. Its rate of 41 is above the 40 that may be set, and
    // the program is expected to refuse instead of quietly sending another rate.
    emu.SetConfig({44, 1, 9, 1, 41});
    const std::string node = emu.NodePath();
    const ProgramResult r = Dmxusb({"set", node, "--break", "10"}, StandinEnv(node));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("dmxusb: set: the widget's present values (break 9, mab 1, rate 41) cannot be sent back "
                          "as they are: give all three\n",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(emu.Requests(4), 0);
    const ProgramResult info = Dmxusb({"info", node}, StandinEnv(node));
    EXPECT_NE(info.out.find("rate:      41 frames/s\n"), std::string::npos) << info.out;
}

TEST(SetTest, SendsExactlyTheLabel4MessageAndPrintsTheNewValues)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    const ProgramResult r = Dmxusb({"set", node, "--break", "10", "--mab", "2", "--rate", "30"}, StandinEnv(node));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The start byte 7E, label 4, the length 5 with its low byte first, two zero bytes for the
    // user data size, then break 10 (0A), MAB 2, rate 30 (1E), and the end byte E7.
    const std::vector<uint8_t> label4 = {0x7E, 0x04, 0x05, 0x00, 0x00, 0x00, 0x0A, 0x02, 0x1E, 0xE7};
    const std::vector<uint8_t> raw = emu.RawBytes();
    int found = 0;
    // Searches the raw bytes so that framing and length are checked as well as the payload. After
    // a match the search goes on one byte further, and each sending counts; exactly one is
    // allowed.
    for (auto it = raw.begin(); (it = std::search(it, raw.end(), label4.begin(), label4.end())) != raw.end(); ++it)
        ++found;
    EXPECT_EQ(found, 1);
    EXPECT_EQ(emu.Requests(4), 1);
    EXPECT_NE(r.out.find("break:     106.70 \xC2\xB5s (10 x 10.67"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mab:       21.34 \xC2\xB5s (2 x 10.67"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rate:      30 frames/s"), std::string::npos) << r.out;

    // Only the rate given: break and MAB stay as the widget has them now.
    emu.ClearReceived();
    const ProgramResult j = Dmxusb({"set", node, "--rate", "0", "--json"}, StandinEnv(node));
    ASSERT_EQ(j.status, 0) << j.err;
    const Json doc = Json::parse(j.out);
    EXPECT_EQ(doc.at("break_count"), 10);
    EXPECT_EQ(doc.at("mab_count"), 2);
    EXPECT_EQ(doc.at("rate"), 0);
    const std::vector<bench::Message> msgs = emu.Messages();
    const auto m4 = std::find_if(msgs.begin(), msgs.end(), [](const bench::Message& m) { return m.label == 4; });
    ASSERT_NE(m4, msgs.end());
    // Ten and two were not given in this run: they come from the widget, which took them from the
    // first set. Rate 0 is a value in its own right here and must not be taken for "not given".
    EXPECT_EQ(m4->payload, (std::vector<uint8_t>{0, 0, 10, 2, 0}));
}

// ---- send.

TEST(SendTest, CommandLineIsOneBatchInOneLabel6Message)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    const ProgramResult r = Dmxusb({"send", node, "--for", "0.5", "--json", "1=255", "2-4=50%"}, StandinEnv(node));
    ASSERT_EQ(r.status, 0) << r.err;
    const Json doc = Json::parse(r.out);
    // A PRO is sent messages; its own output rate is beside them.
    for (const char* key : {"kind", "messages", "seconds", "rate_hz", "widget_rate", "reconnects", "reopen_failures",
                            "policy", "lost"})
        EXPECT_TRUE(doc.contains(key)) << key;
    EXPECT_EQ(doc.size(), 9u) << r.out;
    EXPECT_EQ(doc.at("kind"), "pro");
    EXPECT_EQ(doc.at("widget_rate"), 40);
    EXPECT_EQ(doc.at("lost"), false);

    const std::vector<uint8_t> zero = Universe({});
    // 50% of 255 is 127.5 and is sent as 128. "2-4=50%" covers three slots, so together with 1=255
    // the first four slots are set.
    const std::vector<uint8_t> batch = Universe({255, 128, 128, 128});
    int withBatch = 0;
    for (const std::vector<uint8_t>& p : DmxOut(emu)) {
        // The detection's zero frame, or the whole batch: never a part.
        EXPECT_TRUE(p == zero || p == batch);
        // Adds 1 for a message that carries the batch. How many there are depends on timing, so
        // the test asks for at least one, and for a message count that is no smaller than what
        // arrived.
        withBatch += p == batch;
    }
    EXPECT_GE(withBatch, 1);
    EXPECT_GE(doc.at("messages").get<int>(), withBatch);

    const ProgramResult line = Dmxusb({"send", node, "--for", "0.3", "1=1"}, StandinEnv(node));
    ASSERT_EQ(line.status, 0) << line.err;
    // Figures that depend on timing are matched by their form only. The anchors at both ends make
    // the summary the whole output, and the optional s accepts "1 message" and "1 reconnect".
    EXPECT_TRUE(std::regex_search(line.out, std::regex("^[0-9]+ messages? in [0-9.]+ s \\([0-9.]+ messages/s; "
                                                       "the widget sends 40 frames/s\\), [0-9]+ reconnects?\n$")))
        << line.out;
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
    const ProgramResult r = Dmxusb({"send", emu.NodePath(), "--open", "--for", "2", "--json", "1=255"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json doc = Json::parse(r.out);

    const std::vector<bench::ReceivedFrame> frames = bench::ReceiveFramesFromFile(trace);
    ASSERT_FALSE(frames.empty());
    // Never faster than 40 frames/s (about 80 in 2 s on an idle machine; the
    // benchmark measures the rate).
    EXPECT_LE(frames.size(), 82u);
    // The program's count and the receiver's may differ by one, for a frame at the very end that
    // only one of them counts.
    EXPECT_LE(std::llabs(doc.at("frames").get<long long>() - (long long)frames.size()), 1);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const bench::ReceivedFrame& f = frames[i];
        EXPECT_FALSE(f.cut) << "faults " << f.faults;
        ASSERT_EQ(f.slots.size(), 512u);
        EXPECT_EQ(f.startCode, 0);
        EXPECT_EQ(f.slots[0], 255);
        EXPECT_EQ(std::count(f.slots.begin() + 1, f.slots.end(), 0), 511);
        // Neither --break nor --mab is given, so these are lower limits on the program's defaults:
        // 176 µs of break and 16 µs of mark. Both may come out longer on a real machine, so no
        // upper limit is set.
        EXPECT_GE(f.breakNs, 176000);
        EXPECT_GE(f.mabNs, 16000);
    }
}

// SCHED_FIFO can be had by a thread of this process.
bool RealtimePermitted()
{
    bool ok = false;
    // Tried on a thread of its own, which ends at once, so the thread that runs the tests keeps
    // its policy. ok is read only after the join.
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
    bool fifo;      // SCHED_FIFO expected (where permitted)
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
        // The shell lowers its limit for real-time priority to 0 and is then replaced by the
        // program. With sh -c the first word after the script is $0, so DMXUSB_PATH becomes the
        // command and the arguments added below become "$@".
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                "ulimit -r 0; exec \"$0\" \"$@\"", DMXUSB_PATH};
    } else {
        argv = {DMXUSB_PATH};
    }
    // The empty string marks the place of the node, which is a std::string and cannot stand in
    // this list of literals.
    for (const char* a : {"send", "", "--open", "--for", "0.3", "--json", "1=1"})
        argv.push_back(*a ? a : node);
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    const ProgramResult r = RunProgram(argv, StandinEnv(node), kRunTimeoutMs);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "the fallback is silent";
    // Where the machine does not permit SCHED_FIFO the default case expects SCHED_OTHER as well,
    // so the test passes there but checks only the fallback.
    EXPECT_EQ(Json::parse(r.out).at("policy"), c.fifo && RealtimePermitted() ? "SCHED_FIFO" : "SCHED_OTHER")
        << r.out;
}

const RealtimeCase kRealtimeCases[] = {
    {"Default", {}, false, true},
    {"NoRealtime", {"--no-realtime"}, false, false},
    {"Refused", {}, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, RealtimeTest, ::testing::ValuesIn(kRealtimeCases),
                         [](const ::testing::TestParamInfo<RealtimeCase>& i) { return std::string(i.param.name); });

// The highest rates are taken: 40 messages a second for a PRO, 44 frames
// a second for an OPEN DMX USB with a frame short enough (what send --help
// says 44 needs).
class TopRateTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(TopRateTest, IsAccepted)
{
    const std::vector<std::string>& extra = GetParam();
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    // Without --open the program has to detect a PRO, so the emulator must answer in that case and
    // stay quiet in the other.
    emu.SetSilent(extra[0] == "--open");
    std::vector<std::string> args = {"send", emu.NodePath(), "--for", "0.5", "--json", "1=1"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramResult r = Dmxusb(args, StandinEnv(emu.NodePath()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out).at("lost"), false);
}

// With break 92, mark 12 and 510 slots a frame takes 104 + 511 x 44 = 22588 µs of the 22727 µs
// that 44 frames/s allow, which leaves 139 µs for the host. With 511 slots 95 µs are left, and the
// usage cases expect a refusal.
INSTANTIATE_TEST_SUITE_P(Kinds, TopRateTest,
                         ::testing::Values(std::vector<std::string>{"--rate", "40"},
                                           std::vector<std::string>{"--open", "--rate", "44", "--break", "92", "--mab",
                                                                    "12", "--slots", "510"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& i) {
                             return std::string(i.param[0] == "--open" ? "Open44" : "Pro40");
                         });

// Waits until a line starting with `name` is added to the file at `path`
// after `*offset` (moved past what was read); false after `timeoutMs`.
bool WaitForTraceLine(const std::string& path, const std::string& name, std::streamoff* offset, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string partial;
    while (std::chrono::steady_clock::now() < end) {
        // The file is opened anew on each pass, so it need not exist at first and lines added
        // since are seen. There is no pause between passes, because the caller has to act within a
        // break of about 1 ms.
        std::ifstream in(path, std::ios::binary);
        in.seekg(*offset);
        for (std::string line; std::getline(in, line);) {
            if (in.eof())
                break;  // a line still being written
            *offset += std::streamoff(line.size() + 1);
            // The blank after the name ends it, so a name that merely begins in the same way does
            // not match. The offset has already been moved past this line, and the next call
            // therefore looks for a later one.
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
    // Three runs, since whether the batch really lands within a break depends on timing. A run in
    // which it comes later still has to pass, as the last frame must hold the last batch in either
    // case.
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
        // The shell runs on its own thread because a FIFO opens for writing only once a reader has
        // opened it: the program has to be starting while the test waits in the ofstream below.
        std::thread send([&] {
            r = Shell("'" + std::string(DMXUSB_PATH) + "' send '" + emu.NodePath() +
                          "' --open --stdin --rate 10 --break 1000 --mab 1000 < '" + fifo + "'",
                      env);
        });
        {
            // The braces close the stream right after the last batch. That end of input is what
            // ends the program, as no --for is given.
            std::ofstream input(fifo);
            input << "1=1" << std::endl;
            ASSERT_TRUE(emu.WaitForBytes(1, 10000));
            std::streamoff offset = 0;
            // Both waits share offset, so the second finds the break after the first one. At 10
            // frames/s the breaks are 100 ms apart, and break and mark take 2 ms, so a batch
            // written at once arrives before that frame's slots.
            ASSERT_TRUE(WaitForTraceLine(trace, "BreakOn", &offset, 10000));
            ASSERT_TRUE(WaitForTraceLine(trace, "BreakOn", &offset, 10000));
            input << "1=2,2=2" << std::endl;
        }
        send.join();
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<bench::ReceivedFrame> frames = bench::ReceiveFramesFromFile(trace);
        ASSERT_FALSE(frames.empty());
        ASSERT_EQ(frames.back().slots.size(), 512u);
        EXPECT_FALSE(frames.back().cut);
        // The last batch is "1=2,2=2", so both slots have to be 2. With slot 1 still at 1 the
        // program would have ended on the frame whose levels were taken before the batch came.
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
    const std::vector<std::vector<uint8_t>> states = {Universe({}), Universe({10, 10}), Universe({20, 20}),
                                                      Universe({5, 6, 7})};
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
    const ProgramResult r = Shell("{ echo 1=1; head -c 200000 /dev/zero | tr '\\0' 7; echo; echo 3=33; } | '" +
                                      std::string(DMXUSB_PATH) + "' send '" + node + "' --stdin",
                                  StandinEnv(node));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "dmxusb: standard input line 2: longer than 65536 bytes; line skipped\n");
    const std::vector<std::vector<uint8_t>> out = DmxOut(emu);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), Universe({1, 0, 33}));
}

// dmxusb send NODE --stdin ARGS with standard input from a file of `input`.
ProgramResult SendFromFile(const std::string& node, const std::string& input, const std::string& args = "")
{
    // The folder lives until the shell has finished, which is after the program has read its
    // input. args is pasted into the command line unquoted, so it may hold several options.
    TempDir tmp;
    const std::string file = tmp.File("input");
    std::ofstream(file, std::ios::binary) << input;
    return Shell("'" + std::string(DMXUSB_PATH) + "' send '" + node + "' --stdin " + args + " < '" + file + "'",
                 StandinEnv(node));
}

TEST(SendTest, StdinLineLimitIsExactAndEdgeLinesAreTaken)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    // One 5 and 511 times ",5" make 512 levels, a full universe in one line.
    std::string fives = "5";
    for (int i = 1; i < 512; ++i)
        fives += ",5";
    // "1=7" and 65533 blanks make 65536 bytes, the limit itself; with one blank more the second
    // line has 65537 and is refused. The fives later overwrite slot 1, so the sign that the first
    // line was taken is that no error names it. The NUL line is given with its length of 5, since
    // a plain literal would end at the NUL.
    const std::string input = "1=7" + std::string(kMaxLineForTest - 3, ' ') + "\n" +  // exactly the limit
                              "2=9" + std::string(kMaxLineForTest - 2, ' ') + "\n" +  // one byte more
                              "1=\x1b[31m\n" +                                          // an escape sequence
                              std::string("2=\0x\n", 5) +                               // a NUL
                              fives + "\n" +                                            // 512 levels
                              "1=9";                                                    // no line end
    const ProgramResult r = SendFromFile(emu.NodePath(), input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "dmxusb: standard input line 2: longer than 65536 bytes; line skipped\n"
                     "dmxusb: standard input line 3: '1=\\x1b[31m': a level is 0 to 255 or a percentage such as "
                     "50%; line skipped\n"
                     "dmxusb: standard input line 4: '2=\\x00x': a level is 0 to 255 or a percentage such as 50%; "
                     "line skipped\n");
    const std::vector<std::vector<uint8_t>> out = DmxOut(emu);
    ASSERT_FALSE(out.empty());
    // The final "1=9" has no line end, so slot 1 is 9 only if the rest at the end of the input is
    // treated as a line. The other slots keep the 5 of the line before.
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
    // The program is given the link below the test's own dev folder. DMXUSB_DEV names the same
    // folder, so a search for the returning interface does not go to the machine's real /dev.
    const std::string link = emu.LinkPath();
    std::thread unplug([&emu] {
        // Once the stream's own messages flow, pull the plug.
        if (emu.WaitForRequests(6, 2, 10000))
            emu.Unplug();
    });
    std::vector<std::string> env = StandinEnv(link);
    env.push_back("DMXUSB_DEV=" + tmp.File("dev"));
    // The plug is pulled as soon as messages flow and is not put back, so the 1.5 s run out while
    // the interface is away. The status then tells this from a send that simply reached its time.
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

// ---- list.

TEST(ListTest, JsonListsExactlyTheFixturesNodes)
{
    SysfsFixture tree;
    ASSERT_TRUE(tree.Ok());
    tree.AddUsbSerial("ttyUSB0", 1, SysfsUsb(), "ftdi_sio", "usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0");
    // A device without manufacturer and serial strings, which have to appear as null and not as
    // empty text. As it is no FTDI device, it also checks the false side of the ftdi key.
    SysfsUsb acm;
    acm.idVendor = "2341";
    acm.idProduct = "0043";
    acm.manufacturer.reset();
    acm.serial.reset();
    acm.product = "Uno";
    tree.AddAcm("ttyACM0", 2, acm);
    // Neither of these two may be listed: ttyS0 does not belong to a USB device, and the entry for
    // ttyUSB9 dangles. The comparison with the whole array below would show them.
    tree.AddPlatformTty("ttyS0");
    tree.AddDanglingTty("ttyUSB9");
    const std::vector<std::string> env = {"DMXUSB_SYSFS=" + tree.Sys(), "DMXUSB_DEV=" + tree.Dev()};
    const ProgramResult r = Dmxusb({"list", "--json"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // ttyACM0 comes first although it was added second: the list is in order of the names, not of
    // their creation.
    const Json expected = Json::array({
        {{"node", tree.Dev() + "/ttyACM0"}, {"by_id", nullptr}, {"vendor_id", "2341"}, {"product_id", "0043"},
         {"manufacturer", nullptr}, {"product", "Uno"}, {"serial", nullptr}, {"driver", "cdc_acm"},
         {"ftdi", false}},
        {{"node", tree.Dev() + "/ttyUSB0"},
         {"by_id", tree.Dev() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0"},
         {"vendor_id", "0403"}, {"product_id", "6001"}, {"manufacturer", "FTDI"}, {"product", "FT232R USB UART"},
         {"serial", "A6008isP"}, {"driver", "ftdi_sio"}, {"ftdi", true}},
    });
    EXPECT_EQ(Json::parse(r.out), expected) << r.out;

    // The table: a header, one aligned line per node, FTDI marked.
    const ProgramResult t = Dmxusb({"list"}, env);
    ASSERT_EQ(t.status, 0) << t.err;
    std::istringstream in(t.out);
    std::vector<std::string> rows;
    for (std::string l; std::getline(in, l);)
        rows.push_back(l);
    ASSERT_EQ(rows.size(), 4u) << t.out;
    // Position 1 means that one blank stands where the FTDI row has its asterisk, so both rows
    // keep their columns in line. The two searches for the USB ID column then compare the header
    // with a row.
    EXPECT_EQ(rows[1].find("  " + tree.Dev() + "/ttyACM0  2341:0043  cdc_acm   -"), 1u) << t.out;
    EXPECT_EQ(rows[2].rfind("*  " + tree.Dev() + "/ttyUSB0  0403:6001  ftdi_sio  A6008isP", 0), 0u) << t.out;
    EXPECT_EQ(rows[0].find("USB ID"), rows[1].find("2341"));
    EXPECT_EQ(rows[3].rfind("* FTDI 0403:6001", 0), 0u);

    const ProgramResult none = Dmxusb({"list", "--json"}, {"DMXUSB_SYSFS=/nonexistent", "DMXUSB_DEV=/nonexistent"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(Json::parse(none.out), Json::array());
}

TEST(ListTest, ProbeFindsTheEmulatorAndSaysWhyOthersDidNot)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    SysfsFixture tree;
    ASSERT_TRUE(tree.Ok());
    tree.AddFtdiNodes(2);
    SysfsUsb acm;
    acm.idVendor = "2341";
    acm.idProduct = "0043";
    tree.AddAcm("ttyACM0", 9, acm);
    // ttyUSB0 is the emulator; ttyUSB1 stays a regular file.
    const std::string node0 = tree.Dev() + "/ttyUSB0";
    // The fixture's regular file makes way for a link to the emulator's terminal, so probing
    // ttyUSB0 reaches the emulator. ttyUSB1 is left as it was, and its content is kept to show
    // that the probe did not write into it.
    ASSERT_EQ(unlink(node0.c_str()), 0);
    ASSERT_EQ(symlink(emu.NodePath().c_str(), node0.c_str()), 0);
    const std::string node1 = tree.Dev() + "/ttyUSB1";
    const std::string before = Slurp(node1);
    std::vector<std::string> env = StandinEnv(emu.NodePath());
    env.push_back("DMXUSB_SYSFS=" + tree.Sys());
    env.push_back("DMXUSB_DEV=" + tree.Dev());

    const ProgramResult r = Dmxusb({"list", "--probe", "--json"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json doc = Json::parse(r.out);
    ASSERT_EQ(doc.size(), 3u);
    EXPECT_FALSE(doc[0].contains("answers")) << "not FTDI: not probed without --all";
    EXPECT_EQ(doc[1].at("node"), node0);
    EXPECT_EQ(doc[1].at("answers"), true);
    // The details of the widget stand under a key of their own, because both levels have a serial:
    // the widget's number 1234AB09 here and the USB string FT0 beside it. One must not replace the
    // other.
    EXPECT_EQ(doc[1].at("info"), Json({{"device", node0}, {"kind", "pro"}, {"firmware", "1.44"},
                                       {"break_count", 9}, {"break_us", 96.03}, {"mab_count", 1},
                                       {"mab_us", 10.67}, {"rate", 40}, {"serial", "1234AB09"}}));
    EXPECT_EQ(doc[1].at("serial"), "FT0") << "the USB serial string stays";
    EXPECT_EQ(doc[2].at("answers"), false);
    EXPECT_EQ(doc[2].at("reason"), "not a terminal");
    EXPECT_EQ(Slurp(node1), before);

    const ProgramResult all = Dmxusb({"list", "--probe", "--all"}, env);
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.out.find("DMX USB PRO 1.44 1234AB09"), std::string::npos) << all.out;
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 5) << all.out;  // head, 3 nodes, note
    // Cut down to the line of ttyACM0, because ttyUSB1 is no terminal either and its line would
    // satisfy the search in the whole output.
    const std::string acmLine = all.out.substr(all.out.find("ttyACM0"));
    EXPECT_NE(acmLine.substr(0, acmLine.find('\n')).find("not a terminal"), std::string::npos) << all.out;
}

TEST(ListTest, SilentNodesAreProbedTogether)
{
    WidgetEmulator a, b;
    // Two separate emulators, each counting its own requests, so the check at the end can show
    // that each node was asked exactly once.
    ASSERT_TRUE(a.Ok() && b.Ok());
    a.SetSilent(true);
    b.SetSilent(true);
    SysfsFixture tree;
    ASSERT_TRUE(tree.Ok());
    tree.AddFtdiNodes(2);
    for (int i = 0; i < 2; ++i) {
        const std::string node = tree.Dev() + "/ttyUSB" + std::to_string(i);
        ASSERT_EQ(unlink(node.c_str()), 0);
        ASSERT_EQ(symlink((i == 0 ? a : b).NodePath().c_str(), node.c_str()), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = Dmxusb({"list", "--probe", "--json"},
                                   {"DMXUSB_SYSFS=" + tree.Sys(), "DMXUSB_DEV=" + tree.Dev()});
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.err;
    const Json doc = Json::parse(r.out);
    ASSERT_EQ(doc.size(), 2u);
    for (const Json& n : doc) {
        EXPECT_EQ(n.at("answers"), false);
        EXPECT_EQ(n.at("reason"), "no answer");
    }
    // One detection limit (1 s) for both, not one after the other.
    EXPECT_LT(ms, 1900);
    EXPECT_EQ(a.Requests(3), 1);
    EXPECT_EQ(b.Requests(3), 1);
}

// ---- monitor without a terminal.

// Lines of "MS SLOT=LEVEL ..." without the milliseconds; checks they grow.
std::vector<std::string> ChangeLines(const std::string& out)
{
    // "1200 1=10 3=30" gives "1=10 3=30". The times cannot be foreseen, so they are only checked
    // not to fall; two lines in the same millisecond are accepted. A line without a blank fails
    // the check and is kept whole.
    std::vector<std::string> lines;
    std::istringstream in(out);
    long lastMs = -1;
    for (std::string l; std::getline(in, l);) {
        const size_t sp = l.find(' ');
        EXPECT_NE(sp, std::string::npos) << l;
        const long ms = std::strtol(l.substr(0, sp).c_str(), nullptr, 10);
        EXPECT_GE(ms, lastMs) << l;
        lastMs = ms;
        lines.push_back(l.substr(sp + 1));
    }
    return lines;
}

// The receive mode the widget is put in, and the lines of what it sends.
struct ReceiveCase {
    const char* name;
    std::vector<std::string> args;  // after "monitor NODE"
    uint8_t mode;                   // label 8's payload
    // Pushed in this order by a second thread once the program has asked for its receive mode.
    // With 200 ms before each message, the time given with --for has to cover them: four messages
    // take 800 ms.
    std::vector<std::pair<int, std::vector<uint8_t>>> input;  // label and payload, 200 ms apart
    std::vector<std::string> lines;                           // without the milliseconds
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> Frame(const std::vector<std::pair<int, uint8_t>>& slots)
{
    // Index 0 is the start code, so a slot number serves as the index and has to lie between 1 and
    // 512. The slots that are not named are 0, which makes Frame({}) a frame of zeros.
    std::vector<uint8_t> f(513, 0);
    for (const auto& [slot, level] : slots)
        f[size_t(slot)] = level;
    return bench::DmxInPayload(0, f);
}

class ReceiveModeTest : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveModeTest, OneLinePerChangeAndNoOutputOfItsOwn)
{
    const ReceiveCase& c = GetParam();
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    std::thread feed([&] {
        // Input sent before the receive mode is set could be swallowed by the detection. If the
        // request never comes the thread just ends, and the comparison of the lines reports the
        // failure.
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
    feed.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ChangeLines(r.out), c.lines) << r.out;
    const std::vector<bench::Message> msgs = emu.Messages();
    const auto mode = std::find_if(msgs.begin(), msgs.end(), [](const bench::Message& m) { return m.label == 8; });
    ASSERT_NE(mode, msgs.end());
    EXPECT_EQ(mode->payload, std::vector<uint8_t>{c.mode});
    // Only the detection's zero frame: the monitor listens.
    EXPECT_EQ(DmxOut(emu).size(), 1u);
}

// In EveryFrame the third message repeats the second and must give no line. The last one is all
// zeros, so both slots that were set are reported as 0 in a single line. ChangesOnly uses label 9,
// whose payload names just the slots that changed.
const ReceiveCase kReceiveCases[] = {
    {"EveryFrame",
     {"--for", "2"},
     0,
     {{5, Frame({{1, 10}})}, {5, Frame({{1, 10}, {3, 30}})}, {5, Frame({{1, 10}, {3, 30}})}, {5, Frame({})}},
     {"1=10", "3=30", "1=0 3=0"}},
    {"ChangesOnly", {"--changes", "--for", "1"}, 1, {{9, bench::ChangePayload(0, {{1, 77}, {12, 3}})}}, {"1=77 12=3"}},
};

INSTANTIATE_TEST_SUITE_P(Modes, ReceiveModeTest, ::testing::ValuesIn(kReceiveCases),
                         [](const ::testing::TestParamInfo<ReceiveCase>& i) { return std::string(i.param.name); });

TEST(MonitorTest, SaysOnceThatNoInputCame)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    // Runs for 2.5 s, and the whole of standard error is compared, so a notice repeated during
    // that time would fail the test. Having received no input is not a failure: the status is 0.
    const ProgramResult r = Dmxusb({"monitor", node, "--for", "2.5"}, StandinEnv(node));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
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
        // A new level each time, so that each frame makes the monitor print a line. It has to go
        // on printing after head has gone, because only a write to the closed pipe tells it so. 99
        // frames 50 ms apart last about 5 s, and done cuts that short.
        for (int i = 1; i < 100 && !done; ++i) {
            frame[1] = uint8_t(i);
            emu.PushMessage(5, bench::DmxInPayload(0, frame));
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
    EXPECT_EQ(r.err, "status=0\n");
    EXPECT_EQ(ChangeLines(r.out).size(), 1u) << r.out;
}

// Without a terminal, loss and return are told as lines as they happen,
// and the end says whether the interface is back.
struct UnplugCase {
    const char* name;
    std::vector<std::string> args;  // after the command and the link
    int label;                      // unplugged once the emulator has 2 (send) or 1 of these
    // Decides the expected status: 0 if the interface came back in time, 3 if it was still away at
    // the end.
    bool replug;
};

void PrintTo(const UnplugCase& c, std::ostream* os) { *os << c.name; }

class UnplugTest : public ::testing::TestWithParam<UnplugCase> {};

TEST_P(UnplugTest, LossAndReturnAreLinesAndTheEndSaysIfItIsBack)
{
    const UnplugCase& c = GetParam();
    TempDir tmp;
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string dev = tmp.File("dev");
    ASSERT_TRUE(emu.SetDevRoot(dev));
    const std::string link = emu.LinkPath();
    std::thread plug([&] {
        // send needs two label 6 messages, since the first belongs to the detection. For monitor
        // one label 8 request is enough, as it is made after the detection.
        if (!emu.WaitForRequests(c.label, c.label == 6 ? 2 : 1, 10000))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        emu.Unplug();
        if (c.replug) {
            // Away for 300 ms, after about 200 ms of normal running, which leaves most of the 2.5
            // s for noticing the return and detecting the widget again.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            emu.Replug();
        }
    });
    std::vector<std::string> env = StandinEnv(link);
    env.push_back("DMXUSB_DEV=" + dev);
    std::vector<std::string> args = {c.args[0], link};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const ProgramResult r = Dmxusb(args, env);
    plug.join();
    EXPECT_NE(r.err.find("dmxusb: " + link + ": the interface was lost; waiting for it to come back\n"),
              std::string::npos)
        << r.err;
    if (c.replug) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("dmxusb: " + link + ": the interface is back\n"), std::string::npos) << r.err;
        // One label 3 request from the start and one after the return: the program must not take
        // the device that came back for the same widget without asking it.
        EXPECT_EQ(emu.Requests(3), 2) << "detected again";
    } else {
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("the interface was lost and is not back"), std::string::npos) << r.err;
    }
}

// Each command appears with and without the return, so the two differ only in replug. The label
// has to be one that the command sends after its detection, or the plug would be pulled too early.
const UnplugCase kUnplugCases[] = {
    {"MonitorBack", {"monitor", "--for", "2.5"}, 8, true},
    {"MonitorLost", {"monitor", "--for", "2.5"}, 8, false},
    {"SendBack", {"send", "--for", "2.5", "1=9"}, 6, true},
    {"SendLost", {"send", "--for", "2.5", "1=9"}, 6, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnplugTest, ::testing::ValuesIn(kUnplugCases),
                         [](const ::testing::TestParamInfo<UnplugCase>& i) { return std::string(i.param.name); });

// SIGTERM and SIGINT end send and monitor with status 0. The shell runs the
// command in the background and leaves its pid in a file.
struct SignalCase {
    const char* name;
    // Holds the command first and its options after it. No case gives --for, so the signal is the
    // only thing that ends the program before the time limit.
    std::vector<std::string> args;  // after the command and the node
    int label;                      // the command runs once the emulator has this request
    int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTest, EndsCleanly)
{
    const SignalCase& c = GetParam();
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    TempDir tmp;
    const std::string pidFile = tmp.File("pid");
    std::string command = "'" + std::string(DMXUSB_PATH) + "' " + c.args[0] + " '" + emu.NodePath() + "'";
    for (size_t i = 1; i < c.args.size(); ++i)
        command += " " + c.args[i];
    std::thread stop([&] {
        // The stream's messages (send) or its receive mode (monitor): the
        // handlers are in place.
        if (!emu.WaitForRequests(c.label, c.label == 6 ? 2 : 1, 10000))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Read once, without polling: by now the program has exchanged messages with the emulator
        // and another 100 ms have passed, so the shell has written the file.
        const pid_t pid = pid_t(std::strtol(Slurp(pidFile).c_str(), nullptr, 10));
        // An empty file gives 0, and kill with pid 0 would signal the process group of the tests
        // themselves.
        if (pid > 0)
            kill(pid, c.signal);
    });
    const ProgramResult r =
        Shell(command + " & echo $! > '" + pidFile + "'; wait $!; echo \"status=$?\"", StandinEnv(emu.NodePath()));
    stop.join();
    EXPECT_NE(r.out.find("status=0\n"), std::string::npos) << r.out << r.err;
    if (c.args[0] == std::string("send")) {
        // The shell's status line follows the JSON on the same output and is cut off first, or the
        // parse would fail on it.
        EXPECT_EQ(Json::parse(r.out.substr(0, r.out.find("status="))).at("lost"), false);
    }
}

// The send case needs --json because the test parses its summary. Its label 6 also makes the test
// wait for two messages, so the signal comes when the stream is running.
const SignalCase kSignalCases[] = {
    {"MonitorSigterm", {"monitor"}, 8, SIGTERM},
    {"SendSigint", {"send", "--json", "1=1"}, 6, SIGINT},
};

INSTANTIATE_TEST_SUITE_P(Cases, SignalTest, ::testing::ValuesIn(kSignalCases),
                         [](const ::testing::TestParamInfo<SignalCase>& i) { return std::string(i.param.name); });

}  // namespace
