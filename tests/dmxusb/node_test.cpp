// What dmxusb does with a node it cannot use (none, a regular file, no answer,
// no permission, one in use by another program), how it holds the one it uses,
// and its failures as JSON.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dmxusb_fixture.h"

namespace {

using namespace dmxusbtest;

// ---- No interface: exit status 2, a message of its own for each reason,
// nothing written.

struct NoInterfaceCase {
    const char* name;
    std::vector<std::string> args;  // "@PATH@": the path under test
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const NoInterfaceCase& c, std::ostream* os) { *os << c.name; }

class RegularFileTest : public ::testing::TestWithParam<NoInterfaceCase> {};

// Runs one command of the table on an ordinary file and compares the text afterwards, so a write
// and a truncation on open would both show.
TEST_P(RegularFileTest, LeavesTheFileAsItWas)
{
    const NoInterfaceCase& c = GetParam();
    TempDir tmp;
    const std::string file = tmp.File("notes.txt");
    std::string content(600, 'x');
    // The letters run from a to z and start again (index 26 gives 'a' once more). Bytes
    // overwritten, shifted or cut off therefore change the text, where a run of one letter could
    // hide a shift.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char('a' + i % 26);
    std::ofstream(file) << content;
    std::vector<std::string> args;
    // The path is known at run time only, while the table is static, so the placeholder is swapped
    // for it here; other arguments pass unchanged.
    for (const std::string& a : c.args)
        args.push_back(a == "@PATH@" ? file : a);
    const ProgramResult r = Dmxusb(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The expected text ends inside the parenthesis: what follows "a regular file" in the message
    // is not pinned.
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
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and free of blanks and punctuation.
                             return std::string(i.param.name);
                         });

TEST(NoInterfaceTest, EachReasonHasItsOwnMessage)
{
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    const Case cases[] = {
        {{"info", "/nonexistent/ttyUSB7"}, "dmxusb: /nonexistent/ttyUSB7: no such node; 'dmxusb list'"},
        {{"send", "/nonexistent/ttyUSB7", "--open", "1=1"},
         "dmxusb: /nonexistent/ttyUSB7: no such node"},
        {{"monitor", "/nonexistent/ttyUSB7"}, "dmxusb: /nonexistent/ttyUSB7: no such node"},
        // A character device that is no terminal.
        {{"info", "/dev/null"}, "dmxusb: /dev/null: not a terminal; give the interface's node"},
        {{"send", "/dev/null", "--open", "--for", "0.2"}, "dmxusb: /dev/null: not a terminal"},
    };
    for (const Case& c : cases) {
        // Elements 0 and 1 are read without a check, so each case needs at least a command and a
        // node.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ProgramResult r = Dmxusb(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // starts-with check. The table may therefore give just the beginning of a message.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        // A single newline means the reason stands alone, with no usage text or second message
        // after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(NoInterfaceTest, SilentNodeIsNoAnswerAndSendMentionsOpen)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    // Set before the first run, so that the node opens as a terminal but gives nothing back. That
    // is a different path from the nodes above, which are refused without waiting for an answer.
    emu.SetSilent(true);
    const std::string node = emu.NodePath();
    const ProgramResult info = Dmxusb({"info", node}, StandinEnv(node));
    EXPECT_EQ(info.status, 2);
    EXPECT_EQ(info.out, "");
    EXPECT_EQ(info.err.rfind("dmxusb: " + node + ": no DMX USB PRO answered within 1 s", 0), 0u)
        << info.err;
    // Not a terminal here: no "waiting for" line.
    EXPECT_EQ(info.err.find("waiting"), std::string::npos);

    // Without --open, send depends on the detection just as info does, and its message has to name
    // the option that does without it.
    const ProgramResult send = Dmxusb({"send", node, "1=255"}, StandinEnv(node));
    EXPECT_EQ(send.status, 2);
    EXPECT_NE(send.err.find("no DMX USB PRO answered"), std::string::npos) << send.err;
    EXPECT_NE(send.err.find("--open"), std::string::npos) << send.err;
}

TEST(NoInterfaceTest, AHangUpDuringDetectionIsLost)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    // Request 3 is the one the detection makes, so the node hangs up after it was opened and
    // asked. That is an interface lost (exit 3), not one that was never there (exit 2).
    emu.On(3, 0, {Step::HangUp()});
    const std::string node = emu.NodePath();
    const ProgramResult r = Dmxusb({"info", node}, StandinEnv(node));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dmxusb: " + node +
                         ": the interface went away (unplugged?); plug it in again and retry\n");
}

// Denies access through the node's mode bits, in one of two ways depending on who runs the test,
// then expects info and send --open to name the group that would grant it.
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
        ASSERT_EQ(chown(node.c_str(), 0, 20), 0);
        ASSERT_EQ(chmod(node.c_str(), 0660), 0);
        // The new user is neither the node's owner nor in its group. Clearing the supplementary
        // groups matters: one inherited from root could be group 20 and would open the node after
        // all.
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", DMXUSB_PATH};
        // A null result means the system has no entry for this group number. The name then stays
        // empty and the assertion after the branches stops the test, since the expected message
        // could not be built.
        struct group* g = getgrgid(20);
        group = g ? g->gr_name : "";
    } else {
        // An ordinary user owns the node here, so mode 0 shuts out even the owner. Root would pass
        // regardless of the bits, hence the other branch.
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
        // The prefix is dmxusb alone or setpriv with its options and dmxusb last, so the command's
        // arguments can simply be appended in both cases.
        std::vector<std::string> full = argv;
        full.insert(full.end(), args.begin(), args.end());
        const ProgramResult r = RunProgram(full, {}, kRunTimeoutMs);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("dmxusb: " + node +
                                  ": cannot open: permission denied; the node belongs to the group '" +
                                  group + "': join it with 'sudo usermod -aG " + group + " $USER'",
                              0),
                  0u)
            << r.err;
    }
    // This wait is meant to run out: a true result would mean that a byte reached the emulator in
    // spite of the refusal.
    EXPECT_FALSE(emu.WaitForBytes(1, 200));
}

// ---- --json failures: one object on standard output (error, reason,
// exit) beside the message on standard error.

struct JsonFailureCase {
    const char* name;
    std::vector<std::string> args;  // "@NODE@": the emulator's node
    // Both are false where the arguments or the path cause the failure, so that nothing the
    // emulator does can be the reason reported.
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
    const Json doc = Json::parse(r.out);  // one document, nothing else
    EXPECT_EQ(doc.size(), 3u) << r.out;
    EXPECT_EQ(doc.at("reason"), c.reason);
    EXPECT_EQ(doc.at("exit"), c.exit);
    // An assertion rather than an expectation, because the comparison below cuts the text by the
    // length of this prefix.
    ASSERT_EQ(r.err.rfind("dmxusb: ", 0), 0u) << r.err;
    // The prefix is 8 characters long, and the count runs up to the first newline. With "dmxusb:
    // lost\n" the newline is at 12, so 12 - 8 = 4 characters, "lost", must equal the JSON text.
    // Lines after the first, such as usage help, are not compared.
    EXPECT_EQ(doc.at("error"), r.err.substr(8, r.err.find('\n') - 8));
}

// The columns after the arguments are silent, hangUp, reason and exit. Usage faults give 1, an
// unusable node 2 and a lost interface 3.
const JsonFailureCase kJsonFailureCases[] = {
    {"InfoNoAnswer", {"info", "@NODE@", "--json"}, true, false, "no answer", 2},
    {"InfoLost", {"info", "@NODE@", "--json"}, false, true, "lost", 3},
    {"InfoNoSuchNode", {"info", "/nonexistent/ttyUSB7", "-j"}, false, false, "no such node", 2},
    {"SendNotATerminal",
     {"send", "/dev/null", "--open", "--json", "--for", "0.2"},
     false,
     false,
     "not a terminal",
     2},
    {"SetOutOfRange", {"set", "--json", "@NODE@", "--rate", "41"}, false, false, "usage", 1},
    // --json after the fault still counts.
    {"UnknownOptionFirst", {"info", "--fast", "@NODE@", "--json"}, false, false, "usage", 1},
    {"ListAllAlone", {"list", "--all", "--json"}, false, false, "usage", 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, JsonFailureTest, ::testing::ValuesIn(kJsonFailureCases),
                         [](const ::testing::TestParamInfo<JsonFailureCase>& i) {
                             return std::string(i.param.name);
                         });

// ---- One owner per node.

// How a running process holds `node`: its open flags and its controlling
// terminal (the tty_nr of /proc/PID/stat, 0 for none).
struct NodeUse {
    bool found = false;
    long flags = 0;
    // Starts at -1, not 0, because 0 is the passing value: a stat text that could not be read
    // leaves -1 and fails the check instead of satisfying it.
    long ttyNr = -1;
};

// Takes one snapshot from /proc. It looks through the process's descriptors for a link to the
// node, reads that descriptor's flags, then reads the terminal number whether or not the node was
// found.
NodeUse ReadNodeUse(pid_t pid, const std::string& node)
{
    NodeUse use;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    // With an error code the iterator starts out empty instead of throwing when the process has
    // already gone.
    for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        std::error_code lec;
        // A descriptor closed between the listing and this call gives an empty path, which does
        // not equal the node and is skipped.
        if (std::filesystem::read_symlink(e.path(), lec).string() != node)
            continue;
        std::istringstream info(Slurp(proc + "/fdinfo/" + e.path().filename().string()));
        // Goes through fdinfo word by word until "flags:" and reads the next word as octal, the
        // base the kernel prints it in. Read as decimal, the bits would not match O_CLOEXEC.
        for (std::string key; info >> key;)
            if (key == "flags:")
                info >> std::oct >> use.flags;
        use.found = true;
    }
    const std::string stat = Slurp(proc + "/stat");
    // The program name in parentheses may itself hold blanks or parentheses, so the fields are
    // counted from after the last ')'. "123 (a b) S 1 123 123 0" leaves "S 1 123 123 0", whose
    // fifth field is the terminal number, 0.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    fields >> state >> ppid >> pgrp >> session >> use.ttyNr;
    return use;
}

// Every open of the node by dmxusb is O_NOCTTY | O_CLOEXEC: a process
// without a controlling terminal does not take the node as one.
struct OwnerCase {
    const char* name;
    const char* args;  // after "dmxusb", before the node
    int exit;  // info and monitor find no answer; send runs its second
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
    // The program and the node are quoted, but the arguments are not, so that "send --open --for
    // 1" splits into separate words.
    Background run("'" + std::string(DMXUSB_PATH) + "' " + c.args + " '" + node + "'", StandinEnv(node));
    const pid_t pid = run.Pid();
    ASSERT_GT(pid, 0);
    NodeUse use;
    // Looks every 2 ms, up to 500 times, so at least a second passes before giving up. The process
    // needs time to start, and the node is open for a limited time.
    for (int i = 0; i < 500 && !use.found; ++i) {
        use = ReadNodeUse(pid, node);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(use.found) << "the node was never seen open";
    // Once open, a node taken as controlling terminal shows at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // This snapshot replaces the first one entirely. If the node had been closed by now, flags
    // would be 0 and the next check would fail.
    use = ReadNodeUse(pid, node);
    EXPECT_NE(use.flags & O_CLOEXEC, 0) << std::oct << use.flags;
    // On Linux a session leader without a controlling terminal acquires one by opening a terminal
    // without O_NOCTTY; the number would then no longer be 0.
    EXPECT_EQ(use.ttyNr, 0) << "the node became the controlling terminal";
    EXPECT_NE(run.Wait().out.find("status=" + std::to_string(c.exit)), std::string::npos)
        << run.Wait().out << run.Wait().err;
}

const OwnerCase kOwnerCases[] = {
    {"Info", "info", 2},
    {"Monitor", "monitor", 2},
    {"SendOpen", "send --open --for 1", 0},
};

INSTANTIATE_TEST_SUITE_P(Commands, OwnerTest, ::testing::ValuesIn(kOwnerCases),
                         [](const ::testing::TestParamInfo<OwnerCase>& i) {
                             return std::string(i.param.name);
                         });

// While a send runs on the node, a second dmxusb on it writes nothing, says
// who holds it and exits 2.
struct BusyCase {
    const char* name;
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
    // The 20 seconds only have to outlast the second program; the signal at the end stops this one
    // early.
    Background running("'" + std::string(DMXUSB_PATH) + "' send '" + node + "' --for 20 1=200",
                       StandinEnv(node));
    const pid_t pid = running.Pid();
    ASSERT_GT(pid, 0);
    // Two output messages show that the first program is past its detection and sending. Starting
    // the second one earlier would leave open which of them holds the node.
    ASSERT_TRUE(emu.WaitForRequests(6, 2, 10000)) << "the running send's messages";

    TempDir tmp;
    std::vector<std::string> env = StandinEnv(node);
    env.push_back("DMX_STANDIN_TRACE=" + tmp.File("trace"));
    std::vector<std::string> args = {c.args[0], node};
    // The node goes between the command and its options: {"info", "--json"} becomes info, node,
    // --json.
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const ProgramResult r = Dmxusb(args, env);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err,
              "dmxusb: " + node + ": in use by PID " + std::to_string(pid) +
                  " (dmxusb); nothing was sent to it: stop that program first, or give another node\n");
    if (std::find(args.begin(), args.end(), "--json") != args.end()) {
        EXPECT_EQ(Json::parse(r.out).at("reason"), "busy") << r.out;
    } else {
        EXPECT_EQ(r.out, "");
    }
    // Checks the second program at the driver as well: a write, a break, a changed setting or a
    // flush would each disturb the running send, even where the emulator sees no message.
    for (const testbench::TraceLine& t : testbench::ReadTraceFile(tmp.File("trace")))
        EXPECT_TRUE(t.name != "Write" && t.name != "BreakOn" && t.name != "SetAttr" &&
                    t.name != "FlushBoth")
            << "the second program did " << t.name;
    EXPECT_EQ(emu.Requests(3), 1) << "one detection only: the running send's";

    // Ends the send long before its 20 seconds are over; being told to stop counts as success,
    // status 0.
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
                         [](const ::testing::TestParamInfo<BusyCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
