// dmxusb rdm as built, against the DMX USB PRO emulator with RDM responders
// on its line and the USB-serial driver stand-in preloaded: the JSON
// contract, the exit statuses, and what the responders end up holding.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rdm_responders.h"
#include "run_program.h"
#include "test_support.h"
#include "widget_emulator.h"
#include <enttec/rdm/rdm_codec.h>

namespace {

using enttec::rdm::Uid;
using testbench::ProgramResult;
using testbench::RdmBehaviour;
using testbench::RdmResponder;
using Json = nlohmann::json;

// Upper limit for one run of the program, 30 s, so that a hang fails a test instead of blocking
// the suite.
const int kRunTimeoutMs = 30000;

// Gives a UID in the form the program prints, so that expected and reported UIDs compare as plain
// strings.
std::string UidText(Uid u)
{
    // Four hex digits, a colon, eight hex digits and the terminating zero: 4 + 1 + 8 + 1 = 14.
    char t[14];
    enttec::rdm::FormatUid(u, t);
    return t;
}

// One interface with its RDM line, built afresh for each test or case. Tests put responders on the
// line, run the real program against the node, then ask the line and the emulator what arrived.
struct Rig {
    testbench::WidgetEmulator emu;
    testbench::RdmLine line;

    Rig() { line.Attach(emu); }
    // The emulator handles messages on its own thread and reaches the line through the attachment.
    // Members are destroyed in reverse order, the line first, so the emulator has to be stopped
    // before that begins.
    ~Rig() { emu.Stop(); }

    // Runs "dmxusb rdm" with these arguments, replacing the placeholder by this rig's node, and
    // returns the status and both outputs.
    ProgramResult Run(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {DMXUSB_PATH, "rdm"};
        for (std::string& a : args)
            argv.push_back(a == "@NODE@" ? emu.NodePath() : a);
        return testbench::RunProgram(argv, testsupport::StandinEnv(emu.NodePath()), kRunTimeoutMs);
    }
};

// The responder most tests start from. It has two personalities, of 8 and 16 slots, and as the
// first is in use the footprint reads 8. Tests rely on these figures, on address 17 and on the two
// texts.
RdmResponder Make(Uid uid, RdmBehaviour b = RdmBehaviour::Normal)
{
    RdmResponder r;
    r.uid = uid;
    r.behaviour = b;
    r.manufacturer = "Acme";
    r.model = "Wash 300 with a long model name";
    r.footprints = {8, 16};
    r.startAddress = 17;
    return r;
}

TEST(DmxusbRdm, HelpFitsAndSaysWhatTheDetectionSends)
{
    Rig rig;
    const ProgramResult r = rig.Run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: dmxusb rdm", 0), 0u) << r.out;
    // Newlines become blanks so that a sentence is found even where the help wraps it. The line
    // widths are checked on the unchanged text further down.
    std::string flat = r.out;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    EXPECT_NE(flat.find("The commands send no DMX output of their own"), std::string::npos) << r.out;
    EXPECT_NE(flat.find("--blackout sends one frame with every slot at 0 first"), std::string::npos)
        << r.out;
    EXPECT_NE(flat.find("; 6 discover is incomplete"), std::string::npos) << r.out;
    // The PID list is the codec's table.
    EXPECT_NE(flat.find("DMX_PERSONALITY_DESCRIPTION, DMX_START_ADDRESS, IDENTIFY_DEVICE."),
              std::string::npos)
        << r.out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        EXPECT_LE(line.size(), 80u) << line;
    const ProgramResult top = testbench::RunProgram({DMXUSB_PATH, "--help"}, {}, kRunTimeoutMs);
    EXPECT_NE(top.out.find("\n  rdm discover|get|set"), std::string::npos) << top.out;
}

// Checks that a search among 32 responders is complete, free of duplicates and cheap, and that DMX
// output is touched only when --blackout asks for it.
TEST(DmxusbRdm, DiscoverListsEveryResponderOnce)
{
    Rig rig;
    std::set<std::string> expected;
    for (const RdmResponder& r : testbench::RandomRdmResponders(32, 11)) {
        rig.line.Add(r);
        expected.insert(UidText(r.uid));
    }
    const ProgramResult p = rig.Run({"discover", "@NODE@", "--json", "--wait", "250"});
    ASSERT_EQ(p.status, 0) << p.err;
    const Json doc = Json::parse(p.out);
    ASSERT_TRUE(doc.is_array());
    std::set<std::string> seen;
    for (const Json& o : doc) {
        // The insertion reports false for a UID already in the set, which is how a responder
        // listed twice is caught; the set comparison after the loop could not tell.
        EXPECT_TRUE(seen.insert(o["uid"].get<std::string>()).second) << "twice: " << o["uid"];
        for (const char* key :
             {"manufacturer", "model", "start_address", "footprint", "personality", "personality_count"})
            EXPECT_TRUE(o.contains(key)) << key;
        EXPECT_EQ(o["shared"], false);
        EXPECT_EQ(o["manufacturer"], "Testbench");
        EXPECT_EQ(o["model"], "Emulated fixture");
        EXPECT_EQ(o["start_address"], 1);
        EXPECT_EQ(o["footprint"], 1);
        EXPECT_EQ(o["personality"], 1);
        EXPECT_EQ(o["personality_count"], 1);
    }
    // Equality covers both directions: a responder missed and a UID that nobody has would each
    // fail.
    EXPECT_EQ(seen, expected);
    const testbench::RdmLineCounts c = rig.line.Counts();
    // Bounds the cost of the search: 6 messages per responder, 6 * 32 = 192 in all, counting
    // branches, mutes and unmutes together.
    EXPECT_LE(c.branches + c.mutes + c.unmutes, 6 * 32) << c.branches << " branches";
    // No DMX output of its own: the widget keeps its look.
    EXPECT_EQ(rig.emu.Requests(6), 0);
    // --blackout: one all-zero frame first, the old way.
    rig.line.Clear();
    // Forgets the first run's messages, so that the count and the payloads below belong to the
    // --blackout run alone.
    rig.emu.ClearReceived();
    ASSERT_EQ(rig.Run({"discover", "@NODE@", "--blackout"}).status, 0);
    ASSERT_EQ(rig.emu.Requests(6), 1);
    for (const testbench::Message& m : rig.emu.Messages()) {
        if (m.label == 6) {
            // 513 bytes are the start code and 512 slots, all zero.
            EXPECT_EQ(m.payload, std::vector<uint8_t>(513, 0));
        }
    }
}

// Puts three kinds of row side by side, an ordinary responder, one that refuses its reads and one
// without slots, and compares the JSON and the table cell by cell.
TEST(DmxusbRdm, DiscoverTableAndNulls)
{
    Rig rig;
    rig.line.Add(Make(Uid{0x4D41, 0x10}));
    rig.line.Add(Make(Uid{0x4D41, 0x20}, RdmBehaviour::Nack));
    RdmResponder none = Make(Uid{0x4D41, 0x30});
    // A single personality of 0 slots. The table then shows "1 of 1" and a dash for the address,
    // and the JSON gives footprint 0 but a null address.
    none.footprints = {0};
    rig.line.Add(none);
    ProgramResult p = rig.Run({"discover", "@NODE@", "--json", "--wait", "250"});
    ASSERT_EQ(p.status, 0) << p.err;
    Json doc = Json::parse(p.out);
    ASSERT_EQ(doc.size(), 3u);
    EXPECT_EQ(doc[2]["footprint"], 0);
    EXPECT_TRUE(doc[2]["start_address"].is_null()) << "no slots, no start address: " << doc[2];
    EXPECT_EQ(doc[0]["uid"], "4D41:00000010");
    EXPECT_EQ(doc[0]["start_address"], 17);
    EXPECT_EQ(doc[0]["footprint"], 8);
    // The count follows from the two footprints the helper sets; the footprint itself is that of
    // the first, the one in use.
    EXPECT_EQ(doc[0]["personality_count"], 2);
    EXPECT_EQ(doc[1]["uid"], "4D41:00000020");
    EXPECT_TRUE(doc[1]["manufacturer"].is_null()) << "it refuses every GET";
    EXPECT_TRUE(doc[1]["start_address"].is_null());
    p = rig.Run({"discover", "@NODE@", "--wait", "250"});
    ASSERT_EQ(p.status, 0) << p.err;
    // Columns as wide as their cells; the refused DEVICE_INFO's reason in
    // place of its figures.
    EXPECT_EQ(p.out,
              "UID            START  FOOTPRINT  PERSONALITY  MANUFACTURER / MODEL\n"
              "4D41:00000010     17          8       1 of 2  Acme / Wash 300 with a long model name\n"
              "4D41:00000020  NACK: write protect\n"
              "4D41:00000030      -          0       1 of 1  Acme / Wash 300 with a long model name\n");
    // Nobody on the line: an empty list, and words for people.
    rig.line.Clear();
    // An empty line is a success with an empty array, so a caller can tell "nobody there" from a
    // failed search by the status.
    p = rig.Run({"discover", "@NODE@", "--json", "--wait", "250"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(Json::parse(p.out), Json::array());
    p = rig.Run({"discover", "@NODE@", "--wait", "250"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "no responders found\n");
}

// Discovery that is not whole exits 6 and says why, with what it found:
// two responders with one UID that collide to the end, the run's bound
// reached during the search, or during the reads.
TEST(DmxusbRdm, IncompleteDiscoveryExits6)
{
    // The field "incomplete" is the JSON's short reason, while "text" is part of the message on
    // standard error; each case checks both.
    struct Case {
        const char* name;
        std::vector<RdmResponder> responders;
        std::vector<std::string> options;
        const char* incomplete;
        const char* text;
    };
    // The same UID is put on the line twice. No narrowing of the search range can separate the
    // two, so the search ends on the range that holds just this UID.
    const Uid twin{0x4D41, 0x42}, other{0x0A0B, 0x01};
    RdmResponder late = Make(Uid{0x4D41, 0x02}, RdmBehaviour::Late);
    // Asks for 5 s, beyond the 2 s limit its case sets. The search itself finds the responder, and
    // it is reading its details that runs out of time.
    late.ackTimerMs = 5000;
    const Case cases[] = {
        {"twins",
         {Make(twin), Make(twin), Make(other)},
         {"--wait", "60"},
         "unresolved collisions",
         "answers still collide at 4D41:00000042 (two responders with one UID?)"},
        {"search bound",
         testbench::RandomRdmResponders(400, 7),
         {"--limit", "1"},
         "time bound",
         "discovery cut short by its time bound (1 s)"},
        {"reads bound",
         {late},
         {"--limit", "2"},
         "time bound",
         "the run's time bound (2 s) came before every responder was read"},
    };
    for (const Case& k : cases) {
        Rig rig;
        std::set<std::string> present;
        for (const RdmResponder& r : k.responders) {
            rig.line.Add(r);
            // A set, so the twins count as one UID here.
            present.insert(UidText(r.uid));
        }
        std::vector<std::string> args = {"discover", "@NODE@", "--json"};
        args.insert(args.end(), k.options.begin(), k.options.end());
        const int64_t start = testsupport::NowNs();
        ProgramResult p = rig.Run(args);
        // 20000 * 1000000 ns is 20 s, far above the limits of 1 and 2 s but below the 30 s run
        // limit: a bound that is ignored fails here.
        EXPECT_LT(testsupport::NowNs() - start, 20000 * 1000000LL) << k.name;
        EXPECT_EQ(p.status, 6) << k.name << ": " << p.err;
        EXPECT_NE(p.err.find(k.text), std::string::npos) << k.name << ": " << p.err;
        // Tested before parsing, because the parser throws on bad text and the failure would not
        // show what was printed.
        ASSERT_TRUE(Json::accept(p.out)) << k.name << ": " << p.out;
        const Json doc = Json::parse(p.out);
        EXPECT_EQ(doc["reason"], "incomplete") << k.name;
        EXPECT_EQ(doc["exit"], 6) << k.name;
        EXPECT_EQ(doc["incomplete"], k.incomplete) << k.name;
        ASSERT_TRUE(doc["responders"].is_array()) << k.name;
        // A partial result may lack responders, but it must not invent any: garbled, colliding
        // answers could otherwise pass for a UID that is not there.
        for (const Json& o : doc["responders"])
            EXPECT_EQ(present.count(o["uid"].get<std::string>()), 1u) << k.name << ": " << o;
        if (std::string(k.name) == "twins") {
            // Both took the mute and answered it garbled: listed, shared.
            EXPECT_EQ(doc["unresolved"],
                      (Json::array({{{"lower", "4D41:00000042"}, {"upper", "4D41:00000042"}}})));
            // One entry for the twins and one for the other. The other was added last yet comes
            // first, as 0A0B sorts before 4D41. Its flag stays false, so one collision does not
            // taint the rest of the list.
            ASSERT_EQ(doc["responders"].size(), 2u);
            EXPECT_EQ(doc["responders"][0]["uid"], "0A0B:00000001");
            EXPECT_EQ(doc["responders"][0]["shared"], false);
            EXPECT_EQ(doc["responders"][1]["uid"], "4D41:00000042");
            EXPECT_EQ(doc["responders"][1]["shared"], true);
            EXPECT_TRUE(doc["responders"][1]["footprint"].is_null());
            // A second run without --json: the reason has to appear in the responder's table row
            // as well.
            p = rig.Run({"discover", "@NODE@", "--wait", "60"});
            EXPECT_EQ(p.status, 6);
            EXPECT_NE(
                p.out.find("4D41:00000042  answers garbled: more than one responder may have this UID"),
                std::string::npos)
                << p.out;
        }
        if (std::string(k.name) == "reads bound") {
            // The responder was found, so it stays in the list, with null for what could not be
            // read in time.
            ASSERT_EQ(doc["responders"].size(), 1u);
            EXPECT_TRUE(doc["responders"][0]["footprint"].is_null());
            p = rig.Run({"discover", "@NODE@", "--limit", "2"});
            EXPECT_EQ(p.status, 6);
            EXPECT_NE(p.out.find("4D41:00000002  not read: the run's time bound came first"),
                      std::string::npos)
                << p.out;
        }
    }
}

// Standard error on a pseudo-terminal (TERM=xterm), standard output to a
// file: both as written.
ProgramResult RunOnTerminal(Rig& rig, const std::vector<std::string>& args)
{
    // Runs the program with standard error on the slave side of a pseudo-terminal and collects it
    // from the master side, while standard output goes to a temporary file. The two therefore stay
    // separate, which one terminal for both would not allow.
    int master = -1, slave = -1;
    winsize ws{};
    // Gives the terminal a real size, 80 by 24; a new pseudo-terminal would otherwise report 0
    // columns.
    ws.ws_col = 80;
    ws.ws_row = 24;
    ProgramResult r;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        return r;
    char path[] = "/tmp/rdm_test_out_XXXXXX";
    const int out = mkstemp(path);
    std::vector<std::string> argv = {DMXUSB_PATH, "rdm"};
    for (const std::string& a : args)
        argv.push_back(a == "@NODE@" ? rig.emu.NodePath() : a);
    const std::vector<std::string> env = testsupport::StandinEnv(rig.emu.NodePath());
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(slave, 2);
        setenv("TERM", "xterm", 1);
        // putenv keeps the pointer it is given instead of copying the text. The loop variable is a
        // reference into env, which lives until execv, so the strings stay valid; a copy local to
        // the loop would not.
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> cargv;
        for (const std::string& a : argv)
            cargv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        // Reached only if execv failed. _exit leaves at once, without running the exit handlers or
        // flushing the buffers copied from the test process.
        _exit(127);
    }
    // The child has its own copy. With this one closed, the master side sees the end of the
    // terminal once the program has gone.
    close(slave);
    int st = 0;
    // The limit is widened to 64 bits before multiplying: 30000 * 1000000 is 30000000000 ns, more
    // than an int can hold.
    for (const int64_t end = testsupport::NowNs() + int64_t(kRunTimeoutMs) * 1000000;
         testsupport::NowNs() < end;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                r.err.append(buf, size_t(n));
                // Goes on reading while there is output and looks for the child's end only when
                // there is none. Checking first could drop the last bytes, and the progress test
                // depends on exactly those.
                continue;
            }
        }
        if (waitpid(pid, &st, WNOHANG) == pid) {
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
    }
    if (r.status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    close(master);
    // Opens the file anew, which starts at its beginning; the descriptor shared with the child
    // stands where the program stopped writing.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    r.out = text.str();
    close(out);
    unlink(path);
    return r;
}

// On a terminal, discover tells how far it is on one line of standard
// error, gone at the end; the table on standard output is as without it.
TEST(DmxusbRdm, DiscoverShowsProgressOnATerminal)
{
    Rig rig;
    for (const RdmResponder& r : testbench::RandomRdmResponders(8, 3))
        rig.line.Add(r);
    const ProgramResult p = RunOnTerminal(rig, {"discover", "@NODE@", "--wait", "250"});
    ASSERT_EQ(p.status, 0) << p.err;
    // One header line and one line for each of the 8 responders.
    EXPECT_EQ(std::count(p.out.begin(), p.out.end(), '\n'), 9) << p.out;
    // Carriage return and "erase to the end of the line": each update overwrites the one before,
    // so a shorter text leaves no remains of a longer one.
    EXPECT_NE(p.err.find("\r\033[Kdiscovering: "), std::string::npos) << p.err;
    EXPECT_NE(p.err.find(" found, "), std::string::npos) << p.err;
    EXPECT_NE(p.err.find(" requests sent"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("\r\033[Kreading "), std::string::npos) << p.err;
    const std::string clear = "\r\033[K";
    // Guards the subtraction below: with less output than the clearing sequence it would wrap
    // round and substr would throw.
    ASSERT_GE(p.err.size(), clear.size());
    EXPECT_EQ(p.err.substr(p.err.size() - clear.size()), clear) << "the line is cleared at the end";
    // A newline would leave a progress line standing on the screen, so the program may move only
    // with carriage returns.
    EXPECT_EQ(p.err.find('\n'), std::string::npos) << "nothing else on the terminal: " << p.err;
}

// An ACK_TIMER of 10 s or more is an answer, not a silence: its own reason,
// with what it asked for against the limit.
TEST(DmxusbRdm, AckTimerPastTheLimitSaysWhatItAskedFor)
{
    Rig rig;
    RdmResponder late = Make(Uid{0x4D41, 0x02}, RdmBehaviour::Late);
    // 12000 ms is shown as 12.0 s and lies above the limit of 10 s, so the program gives up on the
    // answer instead of waiting for it.
    late.ackTimerMs = 12000;
    rig.line.Add(late);
    ProgramResult p = rig.Run({"get", "@NODE@", "4D41:00000002", "DEVICE_LABEL", "--json"});
    EXPECT_EQ(p.status, 4) << p.err;
    EXPECT_NE(p.err.find("asked for 12.0 s (ACK_TIMER) against the limit of 10 s"), std::string::npos)
        << p.err;
    EXPECT_EQ(Json::parse(p.out)["reason"], "late");
    // The same responder does not make discover fail. It was found, so the status is 0 and the
    // reason takes the place of its details in the table; only the direct get exits 4.
    p = rig.Run({"discover", "@NODE@"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find("4D41:00000002  late: asked for 12.0 s (ACK_TIMER) against the limit of 10 s"),
              std::string::npos)
        << p.out;
}

// A start address whose footprint runs past slot 512 is set, with a warning.
TEST(DmxusbRdm, AddressWarnsWhenTheFootprintPassesSlot512)
{
    Rig rig;
    rig.line.Add(Make(Uid{0x4D41, 0x0B}));  // footprint 8
    // The last address that fits: 505 + 8 - 1 = 512, so there is no warning.
    ProgramResult p = rig.Run({"address", "@NODE@", "4D41:0000000B", "505"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "");
    // From 510 the 8 slots end at 510 + 8 - 1 = 517. Slots 513 to 517 are past the end, which
    // makes the 5 the warning names; the status stays 0 because the address was set.
    p = rig.Run({"address", "@NODE@", "4D41:0000000B", "510"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.err.find(
                  "warning: 4D41:0000000B takes 8 slots from 510: its last 5 (513 to 517) are past slot "
                  "512"),
              std::string::npos)
        << p.err;
    RdmResponder now;
    // Asks the responder on the line, not the program, so a warning printed in place of the SET
    // would be noticed.
    ASSERT_TRUE(rig.line.Get(Uid{0x4D41, 0x0B}, &now));
    EXPECT_EQ(now.startAddress, 510);
}

TEST(DmxusbRdm, AddressThenDeviceInfo)
{
    Rig rig;
    const Uid u{0x7FF0, 0x0000ABCD};
    rig.line.Add(Make(u));
    // The UID is typed in lower case here and printed in upper case below: input takes both,
    // output has one form.
    ProgramResult p = rig.Run({"address", "@NODE@", "7ff0:0000abcd", "101"});
    ASSERT_EQ(p.status, 0) << p.err;
    RdmResponder now;
    ASSERT_TRUE(rig.line.Get(u, &now));
    EXPECT_EQ(now.startAddress, 101);
    p = rig.Run({"get", "@NODE@", "7FF0:0000ABCD", "DEVICE_INFO", "--json"});
    ASSERT_EQ(p.status, 0) << p.err;
    Json doc = Json::parse(p.out);
    // The shape of every GET, with the decoded fields beside.
    EXPECT_EQ(doc["uid"], "7FF0:0000ABCD");
    EXPECT_EQ(doc["pid"], 0x0060);
    EXPECT_EQ(doc["name"], "DEVICE_INFO");
    // The raw bytes have to agree with the decoded fields checked below: 0065 is the start address
    // 101, 0008 the footprint and 0101 the category, each with its high byte first.
    EXPECT_EQ(doc["data"], "01000001010100000001000801020065000000");
    EXPECT_EQ(doc["start_address"], 101);
    EXPECT_EQ(doc["protocol_version"], "1.0");
    EXPECT_EQ(doc["category"], 0x0101);
    EXPECT_EQ(doc["category_name"], "FIXTURE_FIXED");
    EXPECT_EQ(doc["footprint"], 8);
    EXPECT_TRUE(doc["personalities"].is_null()) << "it describes none";
    for (const char* key :
         {"model_id", "software_version", "personality", "personality_count", "sub_devices", "sensors"})
        EXPECT_TRUE(doc.contains(key)) << key;

    // A responder that describes its personalities, of a category outside
    // the standard's list.
    RdmResponder named = Make(Uid{0x7FF0, 0x0000ABCE});
    // The second name ends in a raw escape byte. Both the JSON and the plain output must show it
    // as the four characters \x1b.
    named.personalityNames = {"8 channel", "16 ch\x1b"};
    named.category = 0x1234;
    rig.line.Add(named);
    p = rig.Run({"get", "@NODE@", "7FF0:0000ABCE", "DEVICE_INFO", "--json"});
    ASSERT_EQ(p.status, 0) << p.err;
    doc = Json::parse(p.out);
    // An unlisted category is no error: its name is null and the rest of the answer is still
    // decoded.
    EXPECT_TRUE(doc["category_name"].is_null());
    // Each description is paired with the footprint of the same number: personality 1 has 8 slots
    // and 2 has 16.
    EXPECT_EQ(doc["personalities"],
              (Json::array({{{"personality", 1}, {"footprint", 8}, {"description", "8 channel"}},
                            {{"personality", 2}, {"footprint", 16}, {"description", "16 ch\\x1b"}}})));
    p = rig.Run({"get", "@NODE@", "7FF0:0000ABCE", "DEVICE_INFO"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find("protocol version: 1.0\n"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("personality 2: 16 slots, 16 ch\\x1b\n"), std::string::npos) << p.out;
    p = rig.Run({"get", "@NODE@", "7FF0:0000ABCD", "DEVICE_INFO"});
    EXPECT_NE(p.out.find("category: 0x0101 (FIXTURE_FIXED)\n"), std::string::npos) << p.out;
}

// Writes a value through one command and reads it back through get, mixing names in any case with
// numbers. This shows that both spellings reach the same parameter and that each kind of value
// gets its own JSON type.
TEST(DmxusbRdm, GetAndSetByNameOrNumber)
{
    Rig rig;
    const Uid u{0x4D41, 0x01};
    rig.line.Add(Make(u));
    struct Case {
        std::vector<std::string> args;
        const char* key;  // checked in the --json output of a get afterwards
        // Typed as JSON, so the comparison covers the type too: a text, an object, a boolean or a
        // number. The string "512" would not equal 512.
        Json value;
    } cases[] = {
        {{"set", "@NODE@", "4D41:00000001", "device_label", "Stage", "left"},
         "DEVICE_LABEL",
         "Stage left"},
        {{"set", "@NODE@", "4D41:00000001", "0x00E0", "2"},
         "DMX_PERSONALITY",
         Json{{"current", 2}, {"count", 2}}},
        {{"identify", "@NODE@", "4D41:00000001", "on"}, "IDENTIFY_DEVICE", true},
        {{"set", "@NODE@", "4D41:00000001", "DMX_START_ADDRESS", "512"}, "0x00f0", 512},
    };
    // The cases share one rig, and each sets a different parameter, so none depends on what
    // another left behind. The checks after the loop do: they read the label and the address set
    // here.
    for (const Case& c : cases) {
        ProgramResult p = rig.Run(c.args);
        ASSERT_EQ(p.status, 0) << c.args[3] << ": " << p.err;
        p = rig.Run({"get", "@NODE@", "4D41:00000001", c.key, "--json"});
        ASSERT_EQ(p.status, 0) << c.key << ": " << p.err;
        const Json doc = Json::parse(p.out);
        EXPECT_EQ(doc["value"], c.value) << c.key;
        EXPECT_EQ(doc["uid"], "4D41:00000001");
        EXPECT_TRUE(doc["data"].is_string());
    }
    const ProgramResult p = rig.Run({"get", "@NODE@", "4D41:00000001", "DMX_START_ADDRESS", "--json"});
    const Json doc = Json::parse(p.out);
    EXPECT_EQ(doc["pid"], 0x00F0);
    EXPECT_EQ(doc["name"], "DMX_START_ADDRESS");
    // 512 is 0x0200, sent with its high byte first.
    EXPECT_EQ(doc["data"], "0200");
    const ProgramResult human = rig.Run({"get", "@NODE@", "4D41:00000001", "DEVICE_LABEL"});
    EXPECT_EQ(human.out, "Stage left\n");
}

// A broadcast SET (all responders, or all of one maker) goes out once, waits
// for no answer and says so; a GET to a broadcast UID is refused unsent.
TEST(DmxusbRdm, BroadcastSetReachesEveryResponder)
{
    Rig rig;
    // Two responders of one maker and one of another, so a SET to one maker can be told apart from
    // a SET to all.
    const std::vector<Uid> uids = {{0x4D41, 1}, {0x4D41, 2}, {0x7FF0, 3}};
    for (Uid u : uids)
        rig.line.Add(Make(u));
    ProgramResult p = rig.Run({"identify", "@NODE@", "ffff:ffffffff", "On"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "FFFF:FFFFFFFF: IDENTIFY_DEVICE sent to all responders; no answer is expected "
                     "(responders do not answer a broadcast)\n");
    // Maker 4D41 followed by eight Fs addresses all of that maker's responders and no others.
    p = rig.Run({"address", "@NODE@", "4D41:FFFFFFFF", "100", "--json"});
    ASSERT_EQ(p.status, 0) << p.err;
    const Json doc = Json::parse(p.out);
    EXPECT_EQ(doc["broadcast"], true);
    EXPECT_EQ(doc["value"], 100);
    // Written before the tool closed the node; the emulator takes them on its own thread.
    EXPECT_TRUE(rig.emu.WaitForRequests(7, 2, 2000));  // label 7: RDM
    // Counts messages on the line, not responders reached: two broadcasts stay two, however many
    // responders heard them.
    EXPECT_EQ(rig.line.Counts().requests, 2) << "once each";
    for (Uid u : uids) {
        RdmResponder now;
        ASSERT_TRUE(rig.line.Get(u, &now));
        EXPECT_TRUE(now.identify) << UidText(u);
        // The maker's broadcast gives 4D41 address 100; the 7FF0 responder keeps the 17 it started
        // with.
        EXPECT_EQ(now.startAddress, u.manufacturer == 0x4D41 ? 100 : 17) << UidText(u);
    }
    // Taken before the refused reads, so that an equal count afterwards shows that neither of them
    // got as far as a detection.
    const int detections = rig.emu.Requests(3);
    for (const char* uid : {"FFFF:FFFFFFFF", "4D41:FFFFFFFF"}) {
        p = rig.Run({"get", "@NODE@", uid, "DEVICE_INFO", "--json"});
        EXPECT_EQ(p.status, 1) << p.err;
        EXPECT_NE(p.err.find("broadcast UID"), std::string::npos) << p.err;
        EXPECT_EQ(Json::parse(p.out)["exit"], 1);
    }
    EXPECT_EQ(rig.emu.Requests(3), detections) << "nothing opened for a broadcast GET";
    EXPECT_EQ(rig.line.Counts().requests, 2);
}

// The README's rig.json: after a broadcast SET the ACK_TIMER responder has
// that SET's answer queued; every GET of it still gives the value it holds
// now, never the answer queued before.
TEST(DmxusbRdm, AfterABroadcastSetAGetGivesTheCurrentValue)
{
    Rig rig;
    std::vector<RdmResponder> rig_json;
    std::string problem;
    // The responders come from JSON text through the testbench's own parser; a fault in that text
    // stops the test with the parser's explanation.
    ASSERT_TRUE(testbench::ParseRdmResponders(
        R"([{"uid": "7FF0:00000001", "manufacturer": "Acme", "model": "Spot 575",
              "footprints": [8, 16], "start_address": 1},
             {"uid": "7FF0:00000002", "behaviour": "late", "ack_timer_ms": 500},
             {"uid": "7FF0:00000003", "behaviour": "nack", "nack_reason": 4},
             {"uid": "4D41:12345678", "behaviour": "silent"}])",
        &rig_json, &problem))
        << problem;
    for (const RdmResponder& r : rig_json)
        rig.line.Add(r);
    // Two different addresses one after the other: in the second round an answer left over from
    // the first would read 55 instead of 22.
    for (const char* address : {"55", "22"}) {
        ASSERT_EQ(rig.Run({"address", "@NODE@", "FFFF:FFFFFFFF", address}).status, 0);
        ProgramResult p = rig.Run({"get", "@NODE@", "7FF0:00000002", "DMX_START_ADDRESS", "--json"});
        ASSERT_EQ(p.status, 0) << p.err;
        // Reads the address twice per round, first as JSON and then as text, so that one read
        // cannot leave something behind that spoils the next.
        EXPECT_EQ(Json::parse(p.out)["value"], std::stoi(address)) << p.out;
        p = rig.Run({"get", "@NODE@", "7FF0:00000002", "DMX_START_ADDRESS"});
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, std::string(address) + "\n");
    }
    ASSERT_EQ(rig.Run({"identify", "@NODE@", "FFFF:FFFFFFFF", "on"}).status, 0);
    const ProgramResult p = rig.Run({"get", "@NODE@", "7FF0:00000002", "IDENTIFY_DEVICE"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "on\n");
}

// A GET answered with no data where the PID's value needs some is
// malformed (exit 4), never "(no data)"; a SET of a GET-only PID and a GET
// of a discovery PID are refused before anything is sent.
TEST(DmxusbRdm, MalformedAnswersAndRefusedCommandClasses)
{
    Rig rig;
    rig.line.Add(Make(Uid{0x4D41, 0x07}, RdmBehaviour::Empty));
    // Each of these needs at least one byte of data, so an empty answer cannot be decoded. That is
    // the responder's fault, exit 4, and not a usage error.
    for (const char* pid : {"DMX_START_ADDRESS", "IDENTIFY_DEVICE", "DEVICE_INFO", "DMX_PERSONALITY"}) {
        const ProgramResult p = rig.Run({"get", "@NODE@", "4D41:00000007", pid, "--json"});
        EXPECT_EQ(p.status, 4) << pid << ": " << p.out;
        ASSERT_TRUE(Json::accept(p.out)) << p.out;
        EXPECT_EQ(Json::parse(p.out)["reason"], "malformed") << pid;
        EXPECT_NE(p.err.find("malformed answer: no data"), std::string::npos) << p.err;
    }
    // An empty text is a text.
    ProgramResult p = rig.Run({"get", "@NODE@", "4D41:00000007", "DEVICE_LABEL", "--json"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(Json::parse(p.out)["value"], "");
    // Remembered before the refused commands; an unchanged count shows that they were turned down
    // without a request on the line.
    const int requests = rig.line.Counts().requests;
    const struct {
        std::vector<std::string> args;
        const char* err;
    } refused[] = {
        {{"set", "@NODE@", "4D41:00000007", "DEVICE_INFO", "1"},
         "DEVICE_INFO can only be read (get), not set"},
        {{"set", "@NODE@", "4D41:00000007", "0x0081", "Acme"},
         "MANUFACTURER_LABEL can only be read (get), not set"},
        {{"get", "@NODE@", "4D41:00000007", "DISC_MUTE"}, "DISC_MUTE is no parameter to get or set"},
    };
    for (const auto& r : refused) {
        // Refusing these takes no more than the PID and the command, hence exit 1 as for any usage
        // error. A refusal by the responder itself would be exit 5.
        p = rig.Run(r.args);
        EXPECT_EQ(p.status, 1) << r.args[3] << ": " << p.err;
        EXPECT_NE(p.err.find(r.err), std::string::npos) << p.err;
    }
    EXPECT_EQ(rig.line.Counts().requests, requests) << "nothing sent";
}

TEST(DmxusbRdm, LateAndOverflowGiveTheWholeAnswer)
{
    Rig rig;
    RdmResponder late = Make(Uid{0x4D41, 0x02}, RdmBehaviour::Late);
    // 300 ms is well under the 10 s limit, so the program has to wait and fetch the answer later,
    // for the SET as well as for the GET after it.
    late.ackTimerMs = 300;
    rig.line.Add(late);
    RdmResponder over = Make(Uid{0x4D41, 0x03}, RdmBehaviour::Overflow);
    // The model name has 31 characters and cannot fit in a chunk of 4, so it has to be put
    // together from several answers; a lost or repeated part would change the text.
    over.overflowChunk = 4;
    rig.line.Add(over);
    ProgramResult p = rig.Run({"address", "@NODE@", "4D41:00000002", "33"});
    ASSERT_EQ(p.status, 0) << p.err;
    RdmResponder now;
    rig.line.Get(late.uid, &now);
    // Confirms that the delayed success was a real one: the responder holds the new address.
    EXPECT_EQ(now.startAddress, 33);
    p = rig.Run({"get", "@NODE@", "4D41:00000002", "DMX_START_ADDRESS"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "33\n");
    p = rig.Run({"get", "@NODE@", "4D41:00000003", "DEVICE_MODEL_DESCRIPTION", "--json"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(Json::parse(p.out)["value"], "Wash 300 with a long model name");
}

TEST(DmxusbRdm, NackAndNoResponse)
{
    Rig rig;
    RdmResponder n = Make(Uid{0x4D41, 0x04}, RdmBehaviour::Nack);
    // Reason 4 is the one the program puts into words as "write protect".
    n.nackReason = 0x0004;
    rig.line.Add(n);
    rig.line.Add(Make(Uid{0x4D41, 0x05}, RdmBehaviour::Silent));
    rig.line.Add(Make(Uid{0x4D41, 0x06}));

    ProgramResult p = rig.Run({"address", "@NODE@", "4D41:00000004", "10"});
    EXPECT_EQ(p.status, 5);
    EXPECT_NE(p.err.find("write protect"), std::string::npos) << p.err;
    p = rig.Run({"get", "@NODE@", "4D41:00000004", "DEVICE_LABEL", "--json"});
    EXPECT_EQ(p.status, 5);
    Json failure = Json::parse(p.out);
    EXPECT_EQ(failure["nack"], "write protect");
    EXPECT_EQ(failure["exit"], 5);
    EXPECT_EQ(failure["uid"], "4D41:00000004");
    // Out of range at the responder: its own reason.
    p = rig.Run({"set", "@NODE@", "4D41:00000006", "DMX_PERSONALITY", "3"});
    EXPECT_EQ(p.status, 5);
    EXPECT_NE(p.err.find("data out of range"), std::string::npos) << p.err;
    // A number without a known name may still be asked for; it is the responder that refuses it.
    p = rig.Run({"get", "@NODE@", "4D41:00000006", "0x8000"});
    EXPECT_EQ(p.status, 5);
    EXPECT_NE(p.err.find("unknown PID"), std::string::npos) << p.err;

    // The short wait keeps the test quick, and the message has to quote the value given, not a
    // default.
    p = rig.Run({"get", "@NODE@", "4D41:00000005", "DEVICE_INFO", "--wait", "40"});
    EXPECT_FALSE(p.timedOut);
    EXPECT_EQ(p.status, 4);
    EXPECT_NE(p.err.find("no response within 40 ms"), std::string::npos) << p.err;
    // Nobody on the line has this UID. From outside that looks the same as the silent responder,
    // so it ends the same way, with exit 4 and "no response".
    p = rig.Run({"identify", "@NODE@", "4D41:0000FFFF", "on", "--json"});
    EXPECT_EQ(p.status, 4);
    failure = Json::parse(p.out);
    EXPECT_EQ(failure["exit"], 4);
    EXPECT_EQ(failure["reason"], "no response");
}

// A responder's texts are its maker's bytes: control bytes and bytes that
// are no UTF-8 are shown escaped (the JSON stays JSON, the terminal is left
// alone), and the data keeps them exactly.
TEST(DmxusbRdm, TextsThatAreNoUtf8OrHoldControlBytes)
{
    Rig rig;
    RdmResponder r = Make(Uid{0x4D41, 0x08});
    r.manufacturer = "Bad\xff"
                     "Maker\x1b[31m";
    // The two bytes C3 BC are valid UTF-8, so unlike the stray bytes in the other texts they have
    // to come through unchanged.
    r.model = "B\xC3\xBChne";
    r.label = "L\xfe";
    rig.line.Add(r);
    ProgramResult p = rig.Run({"discover", "@NODE@", "--json", "--wait", "250"});
    ASSERT_EQ(p.status, 0) << p.err;
    Json doc = Json::parse(p.out);
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc[0]["manufacturer"], "Bad\\xffMaker\\x1b[31m");
    EXPECT_EQ(doc[0]["model"], "B\xC3\xBChne");
    p = rig.Run({"discover", "@NODE@", "--wait", "250"});
    ASSERT_EQ(p.status, 0) << p.err;
    // A raw escape byte in the table would let a responder's name change the user's terminal.
    EXPECT_EQ(p.out.find('\x1b'), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("Bad\\xffMaker\\x1b[31m / B\xC3\xBChne"), std::string::npos) << p.out;
    p = rig.Run({"get", "@NODE@", "4D41:00000008", "DEVICE_LABEL", "--json"});
    ASSERT_EQ(p.status, 0) << p.err;
    doc = Json::parse(p.out);
    // "data" holds the exact bytes, 4C for L and then FE, while "value" shows the second one
    // escaped. A caller that needs the original text has to take "data".
    EXPECT_EQ(doc["data"], "4CFE");
    EXPECT_EQ(doc["value"], "L\\xfe");
    p = rig.Run({"get", "@NODE@", "4D41:00000008", "MANUFACTURER_LABEL"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "Bad\\xffMaker\\x1b[31m\n");
}

// A bad operand is shown escaped, under the subcommand that was given, and
// --json still gives one JSON object.
TEST(DmxusbRdm, UsageMessagesShowTheOperandAndTheSubcommand)
{
    Rig rig;
    struct Case {
        std::vector<std::string> args;
        // Part of the message on standard error, with the subcommand in front and the operand
        // already escaped.
        const char* text;
    } cases[] = {
        {{"get", "@NODE@", "4D41:\xff", "DEVICE_INFO", "--json"}, "rdm: get: '4D41:\\xff' is no UID"},
        {{"get", "@NODE@", "4D41:00000001", "\x1b[2J", "--json"}, "rdm: get: '\\x1b[2J' is no PID"},
        {{"identify", "@NODE@", "4D41:00000001", "maybe", "--json"},
         "rdm: identify: IDENTIFY_DEVICE takes on or off"},
        {{"address", "@NODE@", "4D41:00000001", "0", "--json"}, "rdm: address: "},
        {{"discover", "@NODE@", "\xff", "--json"}, "rdm: discover: unexpected argument '\\xff'"},
        {{"discover", "@NODE@", "--wait", "\x1b", "--json"}, "rdm: discover: --wait \\x1b: "},
    };
    for (const Case& c : cases) {
        const ProgramResult p = rig.Run(c.args);
        EXPECT_EQ(p.status, 1) << c.text << ": " << p.err;
        EXPECT_NE(p.err.find(c.text), std::string::npos) << p.err;
        // Several operands hold a raw escape byte or a byte that is no UTF-8. Echoed as they are,
        // the first would act on the terminal and the second would make the JSON invalid.
        EXPECT_EQ(p.err.find('\x1b'), std::string::npos) << p.err;
        ASSERT_TRUE(Json::accept(p.out)) << c.text << ": " << p.out;
        EXPECT_EQ(Json::parse(p.out)["exit"], 1);
    }
}

// set --json gives the value now set, as get gives the value read.
TEST(DmxusbRdm, SetJsonGivesTheValueSet)
{
    Rig rig;
    rig.line.Add(Make(Uid{0x4D41, 0x09}));
    struct Case {
        std::vector<std::string> args;
        // The operand is turned into the parameter's own type: "101" into a number, "on" into
        // true, and the words Stage and left into one text joined by a blank.
        Json value;
    } cases[] = {
        {{"address", "@NODE@", "4D41:00000009", "101", "--json"}, 101},
        {{"identify", "@NODE@", "4D41:00000009", "on", "--json"}, true},
        {{"set", "@NODE@", "4D41:00000009", "DEVICE_LABEL", "Stage", "left", "--json"}, "Stage left"},
    };
    for (const Case& c : cases) {
        const ProgramResult p = rig.Run(c.args);
        ASSERT_EQ(p.status, 0) << c.args[0] << ": " << p.err;
        const Json doc = Json::parse(p.out);
        EXPECT_EQ(doc["uid"], "4D41:00000009");
        EXPECT_EQ(doc["value"], c.value) << c.args[0];
    }
}

// Unplugged in the middle: the interface was lost (exit 3), never an empty or
// partial list that looks whole, nor a responder that did not answer.
TEST(DmxusbRdm, UnplugIsTheInterfaceLost)
{
    // Unplugged once the line has carried this much of the command: some
    // discovery requests, or the request the late responder answers with
    // ACK_TIMER (its answer is then 2 s away).
    struct Case {
        std::vector<std::string> args;
        // Both thresholds have to be reached; a 0 switches one off, so each case waits on the
        // count that suits its command.
        int branches, requests;
    } cases[] = {
        {{"discover", "@NODE@", "--json"}, 20, 0},
        {{"get", "@NODE@", "4D41:00000002", "DEVICE_LABEL", "--json"}, 0, 1},
    };
    for (const Case& c : cases) {
        Rig rig;
        for (const RdmResponder& r : testbench::RandomRdmResponders(32, 5))
            rig.line.Add(r);
        RdmResponder late = Make(Uid{0x4D41, 0x02}, RdmBehaviour::Late);
        late.ackTimerMs = 2000;
        rig.line.Add(late);
        // The run blocks until the program ends, so it goes on another thread while this one
        // watches the line. Its lambda refers to rig and c. If an assertion below returns early,
        // the future is destroyed before them, and its destructor waits for the run.
        auto run = std::async(std::launch::async, [&] { return rig.Run(c.args); });
        // Up to 2000 looks, 10 ms apart, about 20 s in all; running out of them is not a failure
        // yet, as the assertions below decide.
        for (int i = 0; i < 2000; ++i) {
            const testbench::RdmLineCounts n = rig.line.Counts();
            if (n.branches >= c.branches && n.requests >= c.requests)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const testbench::RdmLineCounts at = rig.line.Counts();
        ASSERT_GE(at.branches, c.branches) << c.args[0] << ": the command never got that far";
        ASSERT_GE(at.requests, c.requests) << c.args[0];
        rig.emu.Unplug();
        // Waits for the program to notice the loss and end, then hands over its result.
        const ProgramResult p = run.get();
        EXPECT_EQ(p.status, 3) << c.args[0] << ": " << p.err << p.out;
        ASSERT_TRUE(Json::accept(p.out)) << p.out;
        const Json doc = Json::parse(p.out);
        // A successful discover prints an array, so an object here means that no partial list was
        // passed off as a result.
        EXPECT_TRUE(doc.is_object()) << doc;
        EXPECT_EQ(doc["exit"], 3) << doc;
        EXPECT_NE(p.err.find("went away"), std::string::npos) << p.err;
    }
}

TEST(DmxusbRdm, UsageErrorsSendNothing)
{
    Rig rig;
    rig.line.Add(Make(Uid{0x4D41, 0x07}));
    // Covers missing, surplus and malformed arguments. The addresses 0 and 513 are the nearest
    // values outside 1 to 512, and 0x10000 is the first number too large for a 16-bit PID.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"scan", "@NODE@"},
        {"discover"},
        {"discover", "@NODE@", "extra"},
        {"get", "@NODE@"},
        {"get", "@NODE@", "4D41-00000007", "DEVICE_INFO"},
        {"get", "@NODE@", "4D41:00000007"},
        {"get", "@NODE@", "4D41:00000007", "DEVICE_INF"},
        {"get", "@NODE@", "4D41:00000007", "0x10000"},
        {"address", "@NODE@", "4D41:00000007", "0"},
        {"address", "@NODE@", "4D41:00000007", "513"},
        {"address", "@NODE@", "4D41:00000007"},
        {"identify", "@NODE@", "4D41:00000007", "maybe"},
        {"set", "@NODE@", "4D41:00000007", "DMX_START_ADDRESS"},
        {"set", "@NODE@", "4D41:00000007", "0x8001", "256"},
        {"discover", "@NODE@", "--wait", "1"},
    };
    for (const auto& args : cases) {
        const ProgramResult p = rig.Run(args);
        // Joined for the failure text only, so that the case can be recognised.
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        EXPECT_EQ(p.status, 1) << shown << p.err;
        EXPECT_NE(p.err.find("usage: dmxusb rdm"), std::string::npos) << shown << p.err;
    }
    // The counts cover all the cases together, as they share one rig: a single message from any of
    // them would show.
    EXPECT_EQ(rig.line.Counts().requests + rig.line.Counts().branches, 0);
    EXPECT_EQ(rig.emu.Requests(3), 0) << "not even a detection";
}

}  // namespace
