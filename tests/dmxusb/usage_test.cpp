// dmxusb's usage errors, help and version, and its bash completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <enttec/dmx_stream.h>

#include "dmxusb_fixture.h"

namespace {

using namespace dmxusbtest;

// ---- Usage: exit status 1, the message and the command's usage line, and
// nothing reaches the line.

// The refusal of an OPEN rate that the frame does not fit, with the
// library's own frame time (its host overhead included).
std::string OpenRefusal(int rate, int breakUs, int mabUs, int slots)
{
    // The micro sign is spelled as its two UTF-8 bytes because the result is compared byte for
    // byte with what the program prints. Nanoseconds divided by 1000 drop any fraction, so the
    // program's message must round down as well. The times and the highest rate come from the
    // library, so a change there moves the expected text too.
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

// One wrong command line and what it must print. Both texts are matched as beginnings, so a case
// may stop early, as "monitor: --for soon: SECONDS" does.
struct UsageCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    // The placeholder is needed because the table is built before any emulator runs, so the node's
    // path is not known yet.
    std::vector<std::string> args;  // "@NODE@": the emulator's node
    // Written without the leading "dmxusb: ", which the test adds. A std::string, since some texts
    // are computed by OpenRefusal.
    std::string err;  // in standard error
    // The trailing space or next word in these texts keeps a longer command name from matching.
    const char* usage;  // the usage line that follows
};

// googletest finds this by the argument's namespace and prints the name for a failing case;
// without it the struct would be dumped as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

// Each case gets its own emulator, so a byte seen at the end can only come from this run.
TEST_P(UsageTest, ExitsOneWithMessageAndUsageAndSendsNothing)
{
    // Guards the table itself: an expected text typed with "\x1b" where "\\x1b" was meant would
    // ask for a raw control byte.
    const UsageCase& c = GetParam();
    EXPECT_EQ(std::string(c.err).find('\x1b'), std::string::npos) << "the expected text is escaped";
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    std::vector<std::string> args;
    // Only an argument that is exactly the placeholder is replaced; one that merely contains it is
    // passed as written.
    for (const std::string& a : c.args)
        args.push_back(a == "@NODE@" ? emu.NodePath() : a);
    const ProgramResult r = Dmxusb(args, StandinEnv(emu.NodePath()));
    // Stops here on a timeout, since the status and output of a program that did not finish say
    // nothing about its refusal.
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 can match only at the start, so this is a "begins with" test that does
    // not search the rest.
    EXPECT_EQ(r.err.rfind("dmxusb: " + c.err, 0), 0u) << r.err;
    // The newline in front demands that the usage text starts a line of its own, below the
    // message.
    EXPECT_NE(r.err.find(std::string("\n") + c.usage), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "a control byte reached the terminal";
    // Asked after the program has ended; the wait leaves time for a byte still on its way through
    // the node.
    EXPECT_FALSE(emu.WaitForBytes(1, 200)) << "a byte reached the line";
}

// Most numeric cases sit just outside their range: 41 above 40, 8 below 9, 91 below 92, 256 above
// 255. The two cases at 44 frames/s turn on the host's overhead: break 92, mark 12 and 512 times
// 44 (start code and 511 slots) make 22632 microseconds, which alone would fit in 1/44 s, about
// 22727. The long level keeps 40 characters before the ellipsis, the "1=" among them, hence 38
// x's.
const UsageCase kUsageCases[] = {
    {"NoCommand", {}, "no command given", "usage: dmxusb COMMAND"},
    {"UnknownCommand", {"blink"}, "unknown command 'blink'", "usage: dmxusb COMMAND"},
    {"UnknownOption",
     {"info", "@NODE@", "--fast"},
     "info: unknown option '--fast'",
     "usage: dmxusb info "},
    {"InfoWithoutDevice", {"info"}, "info: no DEVICE given", "usage: dmxusb info DEVICE"},
    {"SetRateAbove40",
     {"set", "@NODE@", "--rate", "41"},
     "set: --rate 41: FPS is 0 to 40",
     "usage: dmxusb set "},
    {"SetBreakBelow9",
     {"set", "@NODE@", "--break", "8"},
     "set: --break 8: COUNT is 9 to 127",
     "usage: dmxusb set "},
    {"SetMabZero",
     {"set", "@NODE@", "--mab", "0"},
     "set: --mab 0: COUNT is 1 to 127",
     "usage: dmxusb set "},
    {"SetNothing", {"set", "@NODE@"}, "set: nothing to set", "usage: dmxusb set "},
    {"SetMissingValue",
     {"set", "@NODE@", "--rate"},
     "set: option '--rate' needs a value",
     "usage: dmxusb set "},
    {"SendSlotZero",
     {"send", "@NODE@", "0=5"},
     "send: '0=5': slots are N or N-M, from 1 to 512",
     "usage: dmxusb send "},
    {"SendLevel256",
     {"send", "@NODE@", "1=256"},
     "send: '1=256': a level is 0 to 255",
     "usage: dmxusb send "},
    {"SendBackwardSpan",
     {"send", "@NODE@", "9-3=1"},
     "send: '9-3=1': a span N-M needs N <= M",
     "usage: dmxusb send "},
    {"SendBreakWithoutOpen",
     {"send", "@NODE@", "--break", "200"},
     "send: --break and --mab are for an OPEN DMX USB",
     "usage: dmxusb send "},
    // The stream refuses a frame that cannot fit the period: nothing is opened.
    {"SendOpenFrameTooLong",
     {"send", "@NODE@", "--open", "--rate", "41", "--break", "1000", "--mab", "1000"},
     OpenRefusal(41, 1000, 1000, 512),
     "usage: dmxusb send "},
    // A rate is held or refused: the frame's own overhead counts.
    {"SendOpen44Break100",
     {"send", "@NODE@", "--open", "--rate", "44", "--break", "100", "--mab", "12"},
     OpenRefusal(44, 100, 12, 512),
     "usage: dmxusb send "},
    {"SendOpen44Slots511",
     {"send", "@NODE@", "--open", "--rate", "44", "--break", "92", "--mab", "12", "--slots", "511"},
     OpenRefusal(44, 92, 12, 511),
     "usage: dmxusb send "},
    {"SendProRate41",
     {"send", "@NODE@", "--rate", "41", "1=1"},
     "send: --rate 41: HZ is 1 to 40 for a DMX USB PRO",
     "usage: dmxusb send "},
    {"SendOpenBreak91",
     {"send", "@NODE@", "--open", "--break", "91"},
     "send: --break 91: US is 92 to 1000",
     "usage: dmxusb send "},
    {"MonitorBadFor",
     {"monitor", "@NODE@", "--for", "soon"},
     "monitor: --for soon: SECONDS",
     "usage: dmxusb monitor "},
    {"ListAllWithoutProbe", {"list", "--all"}, "list: --all goes with --probe", "usage: dmxusb list "},
    {"SendForHuge",
     {"send", "@NODE@", "--for", "1e308"},
     "send: --for 1e308: SECONDS is a plain decimal number above 0 and at most 1000000000",
     "usage: dmxusb send "},
    {"MonitorForHex",
     {"monitor", "@NODE@", "--for", "0x10"},
     "monitor: --for 0x10: SECONDS is a plain decimal",
     "usage: dmxusb monitor "},
    {"VersionWithArgument", {"-V", "extra"}, "unexpected argument 'extra'", "usage: dmxusb COMMAND"},
    {"HelpForUnknownCommand", {"help", "blink"}, "unknown command 'blink'", "usage: dmxusb COMMAND"},
    // Input shown in a message: control bytes escaped, a long one cut.
    {"EscapeInLevel",
     {"send", "@NODE@", "1=\x1b[2J"},
     "send: '1=\\x1b[2J': a level is 0 to 255",
     "usage: dmxusb send "},
    {"LongLevelCut",
     {"send", "@NODE@", "1=" + std::string(100, 'x')},
     "send: '1=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\xE2\x80\xA6': a level is",
     "usage: dmxusb send "},
    {"EscapeInOption",
     {"info", "@NODE@", "--\x1b]0;x\x07"},
     "info: unknown option '--\\x1b]0;x\\x07'",
     "usage: dmxusb info "},
    {"SendPercentAbove100",
     {"send", "@NODE@", "1=100.4%"},
     "send: '1=100.4%': a level is 0 to 255",
     "usage: dmxusb send "},
    {"SendSlots0",
     {"send", "@NODE@", "--slots", "0"},
     "send: --slots 0: N is 1 to 512",
     "usage: dmxusb send "},
    {"SendLevelBeyondSlots",
     {"send", "@NODE@", "--slots", "10", "11=1"},
     "send: slot 11 is beyond the 10 slots sent (--slots)",
     "usage: dmxusb send "},
};

// The last argument names each test after its case instead of its index, so a filter or a report
// keeps its meaning when rows are added or moved.
INSTANTIATE_TEST_SUITE_P(Cases, UsageTest, ::testing::ValuesIn(kUsageCases),
                         [](const ::testing::TestParamInfo<UsageCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(HelpTest, EveryCommandHasHelpOnStandardOutput)
{
    const ProgramResult top = Dmxusb({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_EQ(top.err, "");
    EXPECT_EQ(top.out.rfind("usage: dmxusb COMMAND", 0), 0u);
    EXPECT_NE(top.out.find("no DMX output is sent"), std::string::npos) << "a detection leaves the look";
    // rdm is left to its own test below, which also covers its subcommands.
    for (const char* command : {"list", "info", "set", "send", "monitor"}) {
        SCOPED_TRACE(command);
        const ProgramResult r = Dmxusb({command, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(std::string("usage: dmxusb ") + command, 0), 0u) << r.out;
        // Every command that detects says what it sends: no DMX output, or
        // (send) its own levels at once.
        const std::string words = std::regex_replace(r.out, std::regex("\\s+"), " ");
        // The phrase is sought in the text with each run of white space made one space, because
        // help is wrapped and a line may break inside it. The std::string makes the comparison one
        // of contents; two char pointers would compare addresses.
        EXPECT_NE(words.find(command == std::string("send") ? "first message carries the levels"
                                                            : "no DMX output"),
                  std::string::npos)
            << r.out;
    }
    // Each line fits an 80-column terminal (characters, not UTF-8 bytes).
    for (const char* command : {"--help", "list", "info", "set", "send", "monitor"}) {
        // "--help" stands for the program's own help and is run alone; a command's name gets
        // --help after it.
        const ProgramResult r = command[0] == '-' ? Dmxusb({command}) : Dmxusb({command, "--help"});
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 and
            // they are skipped. A micro sign, C2 B5, counts once.
            const auto chars = std::count_if(line.begin(), line.end(), [](char c) {
                return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            });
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
    // The whole output is compared, newline included, and program and library must report the same
    // version text.
    EXPECT_EQ(v.out, std::string("dmxusb ") + DMXUSB_VERSION_TEXT + " (libenttecdmxusb " +
                         DMXUSB_VERSION_TEXT + ")\n");
}

// Lines longer than an 80-column terminal (characters, not UTF-8 bytes).
std::vector<std::string> WideLines(const std::string& text)
{
    // The lines themselves are returned, not a count, so a failed comparison with an empty list
    // prints the offenders. A line of exactly 80 characters passes.
    std::vector<std::string> wide;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (std::count_if(line.begin(), line.end(),
                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }) > 80)
            wide.push_back(line);
    return wide;
}

// rdm's subcommands: each has its usage and help, the same from 'help rdm
// SUB'; the word that names it is found past options and their values.
TEST(HelpTest, SubcommandsHaveTheirOwnHelpAndUsage)
{
    // Kept for the whole test: each subcommand must be listed in it, and "help rdm" must repeat
    // it.
    const std::string rdm = Dmxusb({"rdm", "--help"}).out;
    for (const char* sub : {"discover", "get", "set", "identify", "address"}) {
        SCOPED_TRACE(sub);
        const ProgramResult r = Dmxusb({"rdm", sub, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(std::string("usage: dmxusb rdm ") + sub + " DEVICE", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("[--json] [--wait MS]"), std::string::npos) << r.out;
        // Six spaces after a newline is how a row of the options list begins when the option has
        // no short letter, so a mention in the usage line does not count.
        EXPECT_NE(r.out.find("\n      --wait MS "), std::string::npos)
            << "the shared options: " << r.out;
        EXPECT_EQ(WideLines(r.out), std::vector<std::string>());
        EXPECT_EQ(Dmxusb({"help", "rdm", sub}).out, r.out);
        // The newline and two spaces tie the match to a row of the list, not to a mention
        // elsewhere in the help.
        EXPECT_NE(rdm.find(std::string("\n  ") + sub + " DEVICE"), std::string::npos)
            << "listed by rdm --help";
    }
    EXPECT_EQ(Dmxusb({"help", "rdm"}).out, rdm);
    // The 50 belongs to --wait, so the search for the subcommand must step over both words and
    // reach "get". If 50 were taken as the subcommand, neither the message nor the usage line
    // would name get.
    const ProgramResult late = Dmxusb({"rdm", "--wait", "50", "get", "--json"});
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(
        late.err.rfind("dmxusb: rdm: get: no DEVICE given\nusage: dmxusb rdm get DEVICE UID PID|NAME "
                       "[--json] [--wait MS] [--blackout]\n",
                       0),
        0u)
        << late.err;
    // A subcommand rdm does not have, and a second word after a command without subcommands, are
    // refused rather than answered with the nearest help.
    EXPECT_EQ(Dmxusb({"help", "rdm", "scan"}).status, 1);
    EXPECT_EQ(Dmxusb({"help", "list", "probe"}).status, 1);
}

// ---- bash completion: the script the build made from the tables.

// The words the completion offers for `words` typed after "dmxusb" (the
// last one the word being completed), one a line, sorted.
std::vector<std::string> Complete(const std::vector<std::string>& words,
                                  const std::vector<std::string>& env = {})
{
    // With bash -c the first word after the script text becomes $0, here the completion's path,
    // and the rest become $1 onwards. For {"help", "r"} COMP_WORDS is (dmxusb help r) and $# is 2,
    // the index of "r". To complete a word not yet begun, pass "" last. The && chain turns a
    // failure of sourcing or of _dmxusb into a nonzero status.
    std::vector<std::string> argv = {
        "/bin/bash", "-c",
        "source \"$0\" && COMP_WORDS=(dmxusb \"$@\") && COMP_CWORD=$# && _dmxusb && "
        "printf '%s\\n' \"${COMPREPLY[@]}\"",
        DMXUSB_COMPLETION_PATH};
    argv.insert(argv.end(), words.begin(), words.end());
    const ProgramResult r = RunProgram(argv, env, kRunTimeoutMs);
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> offered;
    std::istringstream in(r.out);
    // With no offers printf still prints one empty line, so empty lines are dropped and "nothing
    // offered" comes back as an empty vector.
    for (std::string w; std::getline(in, w);)
        if (!w.empty())
            offered.push_back(w);
    std::sort(offered.begin(), offered.end());
    return offered;
}

// Lets expected words be written in any order. Duplicates stay, so a word offered twice is a
// failure.
std::vector<std::string> Sorted(std::vector<std::string> words)
{
    std::sort(words.begin(), words.end());
    return words;
}

TEST(CompletionTest, CommandsSubcommandsValuesAndNodes)
{
    TempDir tmp;
    const std::string dev = tmp.File("dev");
    // mkdir -p on the deepest directory makes dev too. The nodes are plain files, so the cases
    // need no hardware. ASSERT, because without them the node cases below would fail for the wrong
    // reason.
    ASSERT_EQ(system(("mkdir -p '" + dev + "/serial/by-id' && touch '" + dev + "/ttyUSB0' '" + dev +
                      "/serial/by-id/usb-ENTTEC-if00'")
                         .c_str()),
              0);
    const std::vector<std::string> nodes = {dev + "/serial/by-id/usb-ENTTEC-if00", dev + "/ttyUSB0"};
    const std::vector<std::string> rdmSubs = {"address", "discover", "get", "identify", "set"};
    // The last of the words is the one being completed. The rows pin how earlier words are read:
    // after "--rate" a free value is due and nothing is offered, after "--rate 40" the device is
    // still to come, and "-j" takes no value. "dmx_s" finding DMX_START_ADDRESS shows that
    // parameter names match in either case.
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> offered;
    } cases[] = {
        {{"mo"}, {"monitor"}},
        {{""},
         {"bridge", "help", "info", "list", "monitor", "play", "rdm", "record", "send", "set",
          "sources"}},
        {{"help", "r"}, {"rdm", "record"}},
        {{"list", "--p"}, {"--probe"}},
        {{"info", ""}, nodes},
        {{"info", "--json", ""}, nodes},
        {{"info", dev + "/ttyUSB0", "--"}, {"--help", "--json"}},
        {{"send", dev + "/ttyUSB0", "1"}, {}},
        {{"send", "--rate", ""}, {}},
        {{"send", "--rate", "40", ""}, nodes},
        {{"rdm", ""}, rdmSubs},
        {{"rdm", "--wait", "50", ""}, rdmSubs},
        {{"rdm", "get", ""}, nodes},
        {{"rdm", "get", "-j", dev + "/ttyUSB0", "7FF0:00000001", "dmx_s"}, {"DMX_START_ADDRESS"}},
        {{"rdm", "get", dev + "/ttyUSB0", "7FF0:00000001", "DISC"}, {}},
        {{"rdm", "identify", dev + "/ttyUSB0", "7FF0:00000001", ""}, {"off", "on"}},
        {{"rdm", "discover", "--"}, {"--blackout", "--help", "--json", "--limit", "--wait"}},
        {{"bridge", "--merge", ""}, {"htp", "ltp"}},
        {{"bridge", "--loss", "b"}, {"blackout"}},
        {{"bridge", "-c", dev + "/ttyU"}, {dev + "/ttyUSB0"}},
        {{"bridge", "--sacn", "1", ""}, nodes},
        // A rig in a file names its devices.
        {{"bridge", "--config", dev + "/ttyUSB0", dev + "/tty"}, {}},
        {{"bridge", "-c", dev + "/ttyUSB0", "--j"}, {"--json"}},
    };
    for (const Case& c : cases) {
        // Used only in the failure message; the quotes make an empty last word visible as ''.
        std::string typed;
        for (const std::string& w : c.words)
            typed += " '" + w + "'";
        EXPECT_EQ(Complete(c.words, {"DMXUSB_DEV=" + dev}), Sorted(c.offered)) << "dmxusb" << typed;
    }
}

// The options offered are those the help lists (the same table made both):
// every command and subcommand, so a path the script misses shows.
TEST(CompletionTest, EachCommandsOptionsAreItsHelps)
{
    const std::vector<std::vector<std::string>> paths = {{"list"},
                                                         {"info"},
                                                         {"set"},
                                                         {"send"},
                                                         {"monitor"},
                                                         {"bridge"},
                                                         {"rdm"},
                                                         {"rdm", "discover"},
                                                         {"rdm", "get"},
                                                         {"rdm", "set"},
                                                         {"rdm", "identify"},
                                                         {"rdm", "address"}};
    // Two spaces, then a short option with its comma or four blanks in its place, then the long
    // name, which is group 2. From "      --wait MS" it takes "--wait"; an option named within a
    // description does not match at that indent.
    const std::regex optionRow("^  (-[a-zA-Z], |    )(--[a-z-]+)");
    for (const std::vector<std::string>& path : paths) {
        std::vector<std::string> args = path;
        args.push_back("--help");
        const ProgramResult help = Dmxusb(args);
        // Without a good help text the list would be empty and the comparison below meaningless.
        ASSERT_EQ(help.status, 0);
        std::vector<std::string> listed;
        std::istringstream in(help.out);
        std::smatch m;
        // The match refers into the line, so its text is copied out before the next line is read.
        for (std::string line; std::getline(in, line);)
            if (std::regex_search(line, m, optionRow))
                listed.push_back(m[2]);
        std::vector<std::string> words = path;
        words.push_back("--");
        EXPECT_EQ(Complete(words), Sorted(listed)) << path.back();
        // Two empty lists would be equal, so this catches a change of the help's layout that the
        // pattern no longer matches.
        EXPECT_GE(listed.size(), 2u) << path.back() << ": " << help.out;
    }
}

}  // namespace
