// dmxusb bridge as a program: a bad file refused before anything opens, the
// example and the unit checked, SIGHUP reload, and sACN from a sender this
// project did not write (the npm package sacn).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "bridge_fixture.h"
#include "run_program.h"
#include "text.h"
#include "tool_child.h"

namespace bridgetest {
namespace {

// Each line of standard output that is a JSON object with "event" (others
// are left out, so a test sees them fail to match).
std::vector<nlohmann::json> Events(const std::string& out)
{
    std::vector<nlohmann::json> events;
    size_t from = 0;
    // Only text up to a newline is parsed. A last line still being written is left out, and a
    // later call with more output finds it whole.
    for (size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
        // With exceptions turned off, text that is no JSON gives a discarded value, which
        // is_object() refuses in the next step.
        const nlohmann::json j = nlohmann::json::parse(out.substr(from, nl - from), nullptr, false);
        if (j.is_object() && j.contains("event"))
            events.push_back(j);
    }
    return events;
}

// The first event of that kind with every given key at its value (null when none).
nlohmann::json FindEvent(const std::string& out, const std::string& kind,
                         const nlohmann::json& keys = {})
{
    for (const nlohmann::json& e : Events(out)) {
        bool all = e["event"] == kind;
        // The default for keys is a null value, which has nothing to iterate, so the kind alone
        // decides. The key is looked for before it is read because e is const, and operator[] on a
        // const object requires the key to exist.
        for (auto it = keys.begin(); all && it != keys.end(); ++it)
            all = e.contains(it.key()) && e[it.key()] == it.value();
        if (all)
            return e;
    }
    // A null value lets a caller test for absence with is_null(), as the check that no reload
    // event was written does.
    return nullptr;
}

// Every event has its time: seconds since the epoch with milliseconds,
// within the test's run.
void ExpectTimes(const std::string& out, double since)
{
    const std::vector<nlohmann::json> events = Events(out);
    EXPECT_FALSE(events.empty());
    for (const nlohmann::json& e : events) {
        ASSERT_TRUE(e.contains("time") && e["time"].is_number()) << e.dump();
        const double t = e["time"].get<double>();
        // The caller takes `since` from time(), which drops the fraction, so it is at or before
        // the real start.
        EXPECT_GE(t, since - 0.001) << e.dump();
        // time() cuts off the fraction, hence the extra second: an event at 100.7 read while
        // time() still says 100 passes against 101.
        EXPECT_LE(t, double(time(nullptr)) + 1) << e.dump();
        // Whole milliseconds come out as whole numbers here, apart from rounding in the double,
        // which at today's times is below 0.001 ms. A time ending in .1234 s would be 0.4 away and
        // fail.
        EXPECT_NEAR(t * 1000, std::round(t * 1000), 1e-3) << e.dump();
    }
}

TEST(BridgeTool, BadFileRefusedBeforeAnythingOpensNamingFieldAndLine)
{
    // One emulator serves all the cases, so a single check after the loop shows whether one of
    // them touched the device.
    testbench::WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string dev = "\"" + emu.NodePath() + "\"";
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // after "FILE:"
    };
    // The newlines in the texts are placed to move the faulty field to a known line. In the first
    // case two of them come before "colour", hence ":3:". Moving a newline means changing the
    // expected number too.
    const Case cases[] = {
        {"unknown key", "{\"outputs\": [\n{\"device\": " + dev + ",\n \"sacn\": 1, \"colour\": 2}]}",
         ":3: outputs[0].colour: unknown key"},
        {"universe out of range", "{\"outputs\": [{\"device\": " + dev + ",\n\n \"sacn\": 64000}]}",
         ":3: outputs[0].sacn: 64000 is outside 1..63999"},
        {"no universe", "{\"outputs\": [{\"device\": " + dev + "}]}", ":1: outputs[0]: needs"},
        {"bad port-address", "{\"outputs\": [{\"device\": " + dev + ",\n\"artnet\": \"0.16.0\"}]}",
         ":2: outputs[0].artnet: not a port-address"},
        {"rate for the kind", "{\"outputs\": [{\"device\": " + dev + ", \"sacn\": 1,\n\"rate\": 44}]}",
         ":2: outputs[0].rate: 44 is outside 1..40"},
        {"break on a PRO", "{\"outputs\": [{\"device\": " + dev + ", \"sacn\": 1,\n\"break\": 200}]}",
         ":2: outputs[0].break: only for an OPEN DMX USB"},
        {"bad network",
         "{\"allow\": [\"127.0.0.0/8\",\n \"127.0.0.1/8\"],\n\"outputs\": [{\"device\": " + dev +
             ", \"sacn\": 1}]}",
         ":2: allow[1]: '127.0.0.1/8' is no network"},
        {"device twice",
         "{\"outputs\": [{\"device\": " + dev + ", \"sacn\": 1},\n{\"device\": " + dev +
             ", \"sacn\": 2}]}",
         ":2: outputs[1].device: '" + emu.NodePath() + "' is given twice"},
        {"syntax", "{\"outputs\": [{\"device\": " + dev + ",\n\"sacn\": 1,,}]}",
         ":2: outputs[0]: syntax error"},
        {"hold below zero",
         "{\"outputs\": [{\"device\": " + dev + ", \"sacn\": 1, \"loss\": \"blackout\", \"hold\": -1}]}",
         ":1: outputs[0].hold: not a number of seconds"},
    };
    for (const Case& c : cases) {
        const std::string file = TempFile("bad.json", c.text);
        // Run without --check, so this is a real start that has to stop at the file. With --check
        // the untouched device below would prove little.
        const testbench::ProgramResult r =
            testbench::RunProgram({DMXUSB_PATH, "bridge", "--config", file}, {}, 10000);
        EXPECT_EQ(r.status, 7) << c.what << ": " << r.err;
        // The path and the expected text are searched for as one string, so the line number has to
        // follow the file name directly.
        EXPECT_NE(r.err.find(file + c.error), std::string::npos) << c.what << ": " << r.err;
        unlink(file.c_str());
    }
    // Bytes written just before the program ended may still be on their way to the emulator.
    SleepMs(50);
    EXPECT_TRUE(emu.RawBytes().empty()) << "the node was written to";
    // The tests that run an output wait for a label 3 request as the sign that its device was
    // opened; here there must be none.
    EXPECT_EQ(emu.Requests(3), 0);
}

TEST(BridgeTool, ArtNetPortAddressInIntegerFormUpTo32767)
{
    // A port-address has 15 bits: 127.15.15 is 127 * 256 + 15 * 16 + 15 = 32767, the highest.
    // 32768 would need a sixteenth bit.
    for (int pa : {32767, 32768}) {
        const std::string file = TempFile(
            "artnet.json",
            "{\"outputs\": [{\"device\": \"/dev/ttyUSB0\",\n\"artnet\": " + std::to_string(pa) + "}]}");
        // --check reads the file without needing the device, so it does not matter whether
        // /dev/ttyUSB0 exists on the machine.
        const testbench::ProgramResult r =
            testbench::RunProgram({DMXUSB_PATH, "bridge", "--config", file, "--check"}, {}, 10000);
        if (pa == 32767) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 7) << r.out;
            EXPECT_NE(r.err.find(file + ":2: outputs[0].artnet: not a port-address"), std::string::npos)
                << r.err;
        }
        unlink(file.c_str());
    }
}

TEST(BridgeTool, CommandLineRefusedWhereItMeansNothingOrCannotRun)
{
    const std::string file =
        TempFile("cli.json", "{\"outputs\": [{\"device\": \"/dev/ttyUSB-none\", \"sacn\": 1}]}");
    const std::string dev = "/dev/ttyUSB-none";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // In the frame rate cases a DMX slot takes 44 us, so the start code and 512 slots take 513 *
    // 44 = 22572 us. With a break and a mark of 1000 us each that is 24572 us, or 40 whole frames
    // in a second, while 44 frames/s leave 22727 us for each. The rate of 22 digits does not fit
    // in 64 bits and has to be refused, not wrapped to a small number.
    const Case cases[] = {
        {{dev, "--sacn", "1", "--hold", "3"}, "bridge: --hold is for --loss blackout"},
        {{dev, "--sacn", "1", "--loss", "hold", "--hold", "0"}, "bridge: --hold is for --loss blackout"},
        {{"--config", file, "--name", "stage"},
         "bridge: with --config, the file gives the devices and every setting"},
        {{"--config", file, "--bind", "0.0.0.0"}, "bridge: with --config, the file gives"},
        {{"--config", file, "--allow", "127.0.0.0/8"}, "bridge: with --config, the file gives"},
        // As send says it: the highest rate these settings hold.
        {{dev, "--open", "--sacn", "1", "--rate", "44", "--break", "1000", "--mab", "1000"},
         "bridge: --rate 44: a frame of "},
        {{dev, "--open", "--sacn", "1", "--rate", "44", "--break", "1000", "--mab", "1000"},
         "these settings hold at most 40 frames/s"},
        // The ranges are the library's.
        {{dev, "--sacn", "1", "--rate", "41"}, "bridge: --rate: 41 is outside 1..40"},
        {{dev, "--open", "--sacn", "1", "--rate", "45"}, "bridge: --rate: 45 is outside 1..44"},
        {{dev, "--open", "--sacn", "1", "--slots", "513"}, "bridge: --slots: 513 is outside 1..512"},
        {{dev, "--open", "--sacn", "1", "--break", "91"}, "bridge: --break: 91 is outside 92..1000"},
        {{dev, "--sacn", "1", "--rate", "1180591620717411303424"},
         "bridge: --rate 1180591620717411303424: far out of range: HZ is a whole number"},
        {{dev, "--artnet", "00.0.1"}, "bridge: --artnet 00.0.1: PORT-ADDRESS is 0 to 32767"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {DMXUSB_PATH, "bridge"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // With --check added, a case that is wrongly accepted ends at once and does not leave a
        // bridge running until the timeout.
        argv.push_back("--check");
        const testbench::ProgramResult r = testbench::RunProgram(argv, {}, 10000);
        // A wrong command line exits with 1, a wrong file with 7.
        EXPECT_EQ(r.status, 1) << c.error << ": " << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.error << ": " << r.err;
    }
    // --slots makes a short frame that a rate the full universe cannot have fits.
    const testbench::ProgramResult r =
        testbench::RunProgram({DMXUSB_PATH, "bridge", dev, "--open", "--sacn", "1", "--rate", "44",
                               "--break", "1000", "--slots", "24", "--check"},
                              {}, 10000);
    // The start code and 24 slots take 25 * 44 = 1100 us. Even with the break of 1000 us and a
    // mark as long, that is far below the 22727 us of a frame at 44 frames/s.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "the command line: 1 output, 0 inputs: ok\n");
    unlink(file.c_str());
}

TEST(BridgeTool, CheckAndFailuresAsJson)
{
    const std::string file =
        TempFile("check.json", "{\"outputs\": [{\"device\": \"/dev/ttyUSB-none\", \"sacn\": 1},"
                               "{\"device\": \"/dev/ttyUSB-other\", \"artnet\": 5}]}");
    testbench::ProgramResult r =
        testbench::RunProgram({DMXUSB_PATH, "bridge", "--config", file, "--check", "--json"}, {}, 10000);
    EXPECT_EQ(r.status, 0) << r.err;
    // Parsed values are compared, so the order of keys and the spacing do not matter, but an extra
    // or missing key fails.
    EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false),
              nlohmann::json({{"ok", true}, {"config", file}, {"outputs", 2}, {"inputs", 0}}))
        << r.out;
    r = testbench::RunProgram(
        {DMXUSB_PATH, "bridge", "/dev/ttyUSB-none", "-s", "1", "--check", "--json"}, {}, 10000);
    // Without a file "config" is null, not left out, so a reader finds the same keys in both
    // forms.
    EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false),
              nlohmann::json({{"ok", true}, {"config", nullptr}, {"outputs", 1}, {"inputs", 0}}))
        << r.out;
    // A file that is not there, or is wrong: the failure object, with or without --check.
    const std::string absent = TempFile("absent.json", "");
    // Created and removed again, which leaves a path of this process's own that is known not to
    // exist.
    unlink(absent.c_str());
    // The options come in two orders, with --json before and after --config, and the failure
    // object must be the same for both.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--config", absent, "--json"},
                                                 {"--json", "--config", absent, "--check"}}) {
        std::vector<std::string> argv = {DMXUSB_PATH, "bridge"};
        argv.insert(argv.end(), args.begin(), args.end());
        r = testbench::RunProgram(argv, {}, 10000);
        EXPECT_EQ(r.status, 7);
        const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        // The end of the message is the system's text for ENOENT, so the cause reaches the JSON
        // and not just the exit status.
        EXPECT_EQ(doc, nlohmann::json({{"error", absent + ": cannot be read: No such file or directory"},
                                       {"reason", "config"},
                                       {"exit", 7}}))
            << r.out;
    }
    unlink(file.c_str());
}

TEST(BridgeTool, ExampleConfigAndUnitCheck)
{
    // The example is checked from the source tree, so a change to the accepted keys or to the
    // wording of the result shows up here.
    const testbench::ProgramResult r = testbench::RunProgram(
        {DMXUSB_PATH, "bridge", "--config", SOURCE_DIR "/dist/bridge.json", "--check"}, {}, 10000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 outputs, 0 inputs: ok"), std::string::npos) << r.out;
    // The packaged /etc/dmxusb/bridge.json: its text in "comment", and nothing to run.
    const testbench::ProgramResult packaged = testbench::RunProgram(
        {DMXUSB_PATH, "bridge", "--config", SOURCE_DIR "/dist/bridge-default.json", "--check"}, {},
        10000);
    EXPECT_EQ(packaged.status, 0) << packaged.err;
    EXPECT_EQ(packaged.out,
              SOURCE_DIR "/dist/bridge-default.json: 0 outputs, 0 inputs: ok (runs nothing)\n");

    const testbench::ProgramResult probe =
        testbench::RunProgram({"systemd-analyze", "--version"}, {}, 10000);
    // Skipping this late loses nothing above it: both configuration files have been checked by
    // then.
    if (probe.status != 0)
        GTEST_SKIP() << "systemd-analyze is not here: the unit is not verified";
    // The unit as installed, with ExecStart pointed at this build's dmxusb.
    std::ifstream in(UNIT_PATH);
    ASSERT_TRUE(in.good());
    std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // These settings are looked for as plain text. The verify step below can tell that a unit is
    // well formed, but not that one of these lines has been dropped.
    for (const char* needed :
         {"LimitRTPRIO=", "SupplementaryGroups=dialout", "Restart=on-failure", "NoNewPrivileges=yes",
          "etc/dmxusb/bridge.json", "ExecReload=/bin/kill -HUP", "StartLimitIntervalSec=0"})
        EXPECT_NE(unit.find(needed), std::string::npos) << needed;
    // 10 is the length of "ExecStart=", so `at` is where the program's path begins. The
    // replacement ends at the first space and leaves the arguments as they are installed.
    const size_t at = unit.find("ExecStart=") + 10;
    unit.replace(at, unit.find(' ', at) - at, DMXUSB_PATH);
    // A directory of its own lets the copy keep the name dmxusb-bridge.service, since systemd
    // takes a unit's name and type from the file name.
    const std::string dir = "/tmp/dmxbridge-unit-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/dmxusb-bridge.service";
    std::ofstream(path) << unit;
    // --man=no leaves out the check that the manual pages named in the unit are installed, which
    // they need not be on a build machine.
    const testbench::ProgramResult v =
        testbench::RunProgram({"systemd-analyze", "verify", "--man=no", path}, {}, 30000);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    unlink(path.c_str());
    // rmdir removes only an empty directory, so the unit goes first.
    rmdir(dir.c_str());
}

// A bad file on SIGHUP is refused and the rig runs on: a syntax error, a
// FIFO in its place (read without blocking), a directory, an endless
// device, nesting without end.
void ExpectBadFilesRefusedOnSighup(Child& bridge, const std::string& file)
{
    const std::string nested = "{\"outputs\":" + std::string(40000, '[');
    struct Bad {
        const char* what;
        std::function<void()> make;
        std::string reason;
    };
    // The order of the cases matters, as each one clears away what the one before left: the
    // regular file, the FIFO, the directory, then the link. The last leaves a regular file again,
    // which the calling test can unlink.
    const Bad bad[] = {
        {"syntax", [&] { std::ofstream(file) << "{\"outputs\": [}"; }, ":1: outputs[0]: syntax error"},
        {"fifo",
         [&] {
             unlink(file.c_str());
             // Opening a FIFO for reading blocks until there is a writer, and none comes here. A
             // bridge that opened it plainly would hang, and the wait below would run out.
             mkfifo(file.c_str(), 0600);
         },
         ": is a FIFO"},
        {"directory",
         [&] {
             unlink(file.c_str());
             mkdir(file.c_str(), 0700);
         },
         ": is a directory"},
        {"endless",
         [&] {
             // A directory cannot be removed with unlink, so this step differs from its
             // neighbours.
             rmdir(file.c_str());
             symlink("/dev/zero", file.c_str());
         },
         ": is a device"},
        {"nested",
         [&] {
             // This removes the link and not its target. Without it the stream would follow the
             // link and write the text to /dev/zero.
             unlink(file.c_str());
             std::ofstream(file) << nested;
         },
         ":1: outputs[0][0]: nested deeper than 16"},
    };
    for (const Bad& fault : bad) {
        fault.make();
        // Err() returns the whole text since the start. The length is taken before the signal, so
        // the searches below cannot match the refusal of an earlier case.
        const size_t before = bridge.Err().size();
        bridge.Signal(SIGHUP);
        // A failed ASSERT leaves this function but not the test that called it, which goes on with
        // its own checks.
        ASSERT_TRUE(WaitFor(
            [&] { return bridge.Err().find("reload refused", before) != std::string::npos; }, 3000))
            << fault.what << ": " << bridge.Err();
        EXPECT_NE(bridge.Err().find(file + fault.reason, before), std::string::npos)
            << fault.what << ": " << bridge.Err();
    }
}

TEST(BridgeTool, SighupReloadKeepsUnchangedOutputsAndSigtermEndsCleanly)
{
    testbench::WidgetEmulator a, b;
    ASSERT_TRUE(a.Ok() && b.Ok());
    const std::string bind = Ipv4Text(Local(2));
    auto configText = [&](int rateB) {
        return "{\"bind\": \"" + bind +
               "\", \"name\": \"tool test\", \"outputs\": [\n"
               "{\"device\": \"" +
               a.NodePath() +
               "\", \"sacn\": 1},\n"
               "{\"device\": \"" +
               b.NodePath() + "\", \"sacn\": 2, \"rate\": " + std::to_string(rateB) + "}]}";
    };
    const std::string file = TempFile("rig.json", configText(40));
    // Taken before the child starts, so no event of the run can be earlier.
    const double since = double(time(nullptr));
    Child bridge({DMXUSB_PATH, "bridge", "--config", file, "--json"});
    ASSERT_TRUE(WaitFor([&] { return a.Requests(3) >= 1 && b.Requests(3) >= 1; }, 5000)) << bridge.Err();
    Udp s(Local(3));
    // The values are the byte that fills the CID, the priority and the universe. The different
    // priorities let the test tell the two sources' events apart.
    SacnSource one{1, 100, 1}, two{2, 120, 2};
    one.name = "desk one";
    // UDP sent before the bridge listens is lost, so both packets are repeated until both outputs
    // show their level in the same try.
    ASSERT_TRUE(WaitFor(
        [&] {
            s.Send(Local(2), kSacnPort, one.Packet({11}));
            s.Send(Local(2), kSacnPort, two.Packet({22}));
            return ProShows(a, {11}, 20) && ProShows(b, {22}, 20);
        },
        5000))
        << bridge.Err();
    // Priority 120 belongs to the second source, so its event has been written by now as well.
    ASSERT_TRUE(bridge.WaitOut("\"priority\":120", 3000)) << bridge.Out();
    // There are two source events, and the universe picks the one of "desk one".
    const nlohmann::json source = FindEvent(bridge.Out(), "source", {{"universe", 1}});
    // The event's own time is put into the expected object, so the comparison covers the other
    // keys and allows no further ones. The time itself is checked by ExpectTimes at the end.
    EXPECT_EQ(source, nlohmann::json({{"event", "source"},
                                      {"time", source["time"]},
                                      {"output", a.NodePath()},
                                      {"protocol", "sacn"},
                                      {"universe", 1},
                                      {"name", "desk one"},
                                      {"cid", CidText(Bytes(16, 1).data())},
                                      {"priority", 100}}))
        << bridge.Out();
    // Counted while both outputs run. An output that is opened again would send another label 3
    // request and raise its number.
    const int detectA = a.Requests(3), detectB = b.Requests(3);

    ExpectBadFilesRefusedOnSighup(bridge, file);
    // The five refusals go to standard error; a reload event is for a reload that took effect.
    EXPECT_TRUE(FindEvent(bridge.Out(), "reload").is_null());
    // Still running: levels still pass.
    s.Send(Local(2), kSacnPort, one.Packet({13}));
    // 13 has not been sent before, so a frame from before the bad files cannot satisfy this check.
    EXPECT_TRUE(ProShows(a, {13}, 3000));

    unlink(file.c_str());
    // The rate of the second output, 40 before and 20 now, is the one difference from the file the
    // bridge started with.
    std::ofstream(file) << configText(20);
    bridge.Signal(SIGHUP);
    // A PRO's rate changes on its running stream: both outputs are kept, neither reopened.
    ASSERT_TRUE(bridge.WaitOut("\"event\":\"reload\"", 3000)) << bridge.Out() << bridge.Err();
    const nlohmann::json reload = FindEvent(bridge.Out(), "reload");
    // The three empty lists must be present too: a reader gets the same four lists whatever the
    // reload did.
    EXPECT_EQ(reload, nlohmann::json({{"event", "reload"},
                                      {"time", reload["time"]},
                                      {"kept", nlohmann::json::array({a.NodePath(), b.NodePath()})},
                                      {"restarted", nlohmann::json::array()},
                                      {"added", nlohmann::json::array()},
                                      {"removed", nlohmann::json::array()}}))
        << bridge.Out();
    s.Send(Local(2), kSacnPort, one.Packet({12}));
    s.Send(Local(2), kSacnPort, two.Packet({23}));
    EXPECT_TRUE(ProShows(a, {12}, 3000));
    EXPECT_TRUE(ProShows(b, {23}, 3000));
    EXPECT_EQ(a.Requests(3), detectA) << "the unchanged output was reopened";
    EXPECT_EQ(b.Requests(3), detectB) << "a rate change reopened the output";

    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(5000), 0) << bridge.Err();
    // Wait has drained both pipes after the exit, so `out` can be read directly and holds
    // everything the bridge wrote.
    ExpectTimes(bridge.out, since);
    unlink(file.c_str());
}

// Art-Net sources as NET.SUB.UNI in text and net, subnet and universe in
// JSON, with none of sACN's keys; an absent interface told and waited for.
class ArtNetEventTest : public ::testing::TestWithParam<bool> {};

TEST_P(ArtNetEventTest, PortAddressAsNetSubUniAndNoSacnFields)
{
    const bool json = GetParam();
    testbench::WidgetEmulator a;
    ASSERT_TRUE(a.Ok());
    const std::string bind = Ipv4Text(Local(2));
    const std::string file = TempFile(
        "text.json",
        "{\"bind\": \"" + bind + "\", \"outputs\": [{\"device\": \"" + a.NodePath() +
            "\", \"artnet\": \"1.2.3\"}, {\"device\": \"/nonexistent/ttyUSB7\", \"sacn\": 3}]}");
    std::vector<std::string> args = {DMXUSB_PATH, "bridge", "--config", file};
    if (json)
        args.push_back("--json");
    Child bridge(args);
    Udp c(Local(3), kArtNetPort);
    // 256 + 32 + 3 = 291, the integer form of the "1.2.3" in the file. The JSON event has to carry
    // this number and its three parts.
    const int portAddress = 1 << 8 | 2 << 4 | 3;
    // The first sender has to be established before the others send, so that it takes the first of
    // the two places.
    ASSERT_TRUE(WaitFor(
        [&] {
            c.Send(Local(2), kArtNetPort, ArtDmxPacket(portAddress, {9, 9}));
            return ProShows(a, {9, 9}, 20);
        },
        5000))
        << bridge.Err();
    // Two senders a port are taken; a third is refused, and told once.
    Udp second(Local(4), kArtNetPort), third(Local(5), kArtNetPort);
    // In each round the second sender goes before the third and so gets the last free place. Three
    // rounds give the bridge up to three packets to refuse, which makes "told once" worth
    // checking.
    for (int i = 0; i < 3; ++i) {
        second.Send(Local(2), kArtNetPort, ArtDmxPacket(portAddress, {9, 9}));
        third.Send(Local(2), kArtNetPort, ArtDmxPacket(portAddress, {9, 9}));
        SleepMs(20);
    }
    if (json) {
        ASSERT_TRUE(bridge.WaitOut("\"event\":\"source_refused\"", 3000)) << bridge.Out();
        const nlohmann::json refused = FindEvent(bridge.Out(), "source_refused");
        // The address is that of the sender turned away, not of one that was taken. As the whole
        // object is compared, a "cid", "name" or "priority" key would fail.
        EXPECT_EQ(refused, nlohmann::json({{"event", "source_refused"},
                                           {"time", refused["time"]},
                                           {"output", a.NodePath()},
                                           {"protocol", "artnet"},
                                           {"port_address", portAddress},
                                           {"net", 1},
                                           {"subnet", 2},
                                           {"universe", 3},
                                           {"address", Ipv4Text(Local(5))}}))
            << bridge.Out();
    } else {
        EXPECT_TRUE(bridge.WaitOut("source refused: Art-Net port-address 1.2.3 from " +
                                       Ipv4Text(Local(5)) + " on " + a.NodePath() +
                                       " (too many sources)\n",
                                   3000))
            << bridge.Out();
    }
    const std::string out = bridge.Out(), refusal = json ? "\"source_refused\"" : "source refused:";
    // The first and the last match are at the same place when there is just one.
    EXPECT_EQ(out.find(refusal), out.rfind(refusal)) << "told more than once: " << out;
    if (json) {
        ASSERT_TRUE(bridge.WaitOut("\"protocol\":\"artnet\"", 3000)) << bridge.Out();
        // FindEvent gives the first event of the kind, which is that of the sender that was alone
        // until its levels were shown.
        const nlohmann::json e = FindEvent(bridge.Out(), "source");
        EXPECT_EQ(e, nlohmann::json({{"event", "source"},
                                     {"time", e["time"]},
                                     {"output", a.NodePath()},
                                     {"protocol", "artnet"},
                                     {"port_address", portAddress},
                                     {"net", 1},
                                     {"subnet", 2},
                                     {"universe", 3},
                                     {"address", Ipv4Text(Local(3))}}))
            << bridge.Out();
        // The second output names a device that does not exist. It is reported and does not stop
        // the first output from running.
        EXPECT_TRUE(bridge.WaitOut("\"event\":\"interface_lost\"", 3000)) << bridge.Out();
    } else {
        // No priority: Art-Net has none of its own.
        EXPECT_TRUE(bridge.WaitOut("source: Art-Net port-address 1.2.3 from " + Ipv4Text(Local(3)) +
                                       " on " + a.NodePath() + "\n",
                                   3000))
            << bridge.Out();
        EXPECT_TRUE(bridge.WaitOut("interface lost: /nonexistent/ttyUSB7", 3000)) << bridge.Out();
    }
    // Ended with SIGINT here, where the reload test uses SIGTERM; both have to give exit status 0.
    bridge.Signal(SIGINT);
    EXPECT_EQ(bridge.Wait(5000), 0) << bridge.Err();
    // Not a terminal: no status line.
    EXPECT_EQ(bridge.err.find('\r'), std::string::npos);
    unlink(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(Outputs, ArtNetEventTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Json" : "Text");
                         });

// A source names itself: an escape sequence or bytes that are no UTF-8 in
// its name never reach the terminal raw and never end the bridge.
class HostileNameTest : public ::testing::TestWithParam<bool> {};

TEST_P(HostileNameTest, IsShownEscapedAndTheBridgeRunsOn)
{
    const bool json = GetParam();
    testbench::WidgetEmulator a;
    ASSERT_TRUE(a.Ok());
    const std::string file = TempFile("hostile.json", "{\"bind\": \"" + Ipv4Text(Local(2)) +
                                                          "\", \"outputs\": [{\"device\": \"" +
                                                          a.NodePath() + "\", \"sacn\": 1}]}");
    std::vector<std::string> args = {DMXUSB_PATH, "bridge", "--config", file};
    if (json)
        args.push_back("--json");
    Child bridge(args);
    Udp s(Local(3));
    SacnSource desk{1, 100, 1};
    // The name holds an escape sequence that clears the screen, a byte that is no UTF-8 (0xff),
    // U+202E, which reverses the direction of the text after it, and a quote that could end the
    // quoted name early.
    desk.name = "\x1b[2Jdesk\xff\xE2\x80\xAE\"x";
    ASSERT_TRUE(WaitFor(
        [&] {
            s.Send(Local(2), kSacnPort, desk.Packet({31}));
            return ProShows(a, {31}, 20);
        },
        5000))
        << bridge.Err();
    ASSERT_TRUE(bridge.WaitOut(json ? "\"event\":\"source\"" : "source: sACN", 3000)) << bridge.Out();
    // Checked for both forms: the raw byte 0x1b must appear in neither.
    EXPECT_EQ(bridge.Out().find('\x1b'), std::string::npos) << "an escape sequence reached the output";
    // JSON carries the name whole (escaped as JSON; bytes that are no UTF-8
    // replaced); text shows U+202E and the quote escaped too.
    if (json) {
        EXPECT_NE(bridge.Out().find("\\u001b[2Jdesk\xEF\xBF\xBD\xE2\x80\xAE\\\"x"), std::string::npos)
            << bridge.Out();
    } else {
        // In text each such byte is written as \x and two hex digits, so U+202E becomes three of
        // them and the quote \x22. The brackets and letters between them stay as they are.
        EXPECT_NE(bridge.Out().find("from \"\\x1b[2Jdesk\\xff\\xe2\\x80\\xae\\x22x\" (cid"),
                  std::string::npos)
            << bridge.Out();
    }
    // Only for text, as the JSON form carries U+202E through on purpose.
    if (!json) {
        EXPECT_EQ(bridge.Out().find("\xE2\x80\xAE"), std::string::npos) << "U+202E reached the text";
    }
    bridge.Signal(SIGINT);
    EXPECT_EQ(bridge.Wait(5000), 0) << bridge.Err();
    unlink(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(Outputs, HostileNameTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Json" : "Text");
                         });

// The bridge with standard error on a terminal of `columns` for 1.5 s, then
// SIGTERM: what the terminal got, and the exit status. Not a service unless
// `env` makes it one.
std::string OnTerminal(const std::string& file, int columns, const std::vector<std::string>& env,
                       int* status)
{
    int master = -1, slave = -1;
    winsize ws{};
    // The width is set on the terminal itself before the child starts, so the bridge finds it
    // already in place when it asks.
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = 10;
    // On this path *status is not written. The callers set it to -1 beforehand, so their check for
    // 0 fails.
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        return "openpty failed";
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard output is thrown away, so what the terminal receives comes from standard error.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(slave, 2);
        setenv("TERM", "xterm", 1);
        // The test may itself run under systemd and would pass these two on. They are removed
        // before `env` is applied, because a caller may set one of them again.
        unsetenv("JOURNAL_STREAM");
        unsetenv("INVOCATION_ID");
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        // On success execl does not return. 127 is the shell's status for a command that could not
        // be run, and _exit leaves out the exit handlers and buffered output copied from the test.
        execl(DMXUSB_PATH, DMXUSB_PATH, "bridge", "--config", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(slave);
    std::string seen;
    const int64_t end = NowNs() + 1500 * 1000000LL;
    // Reading goes on for the whole time, which also keeps the terminal's buffer from filling up
    // and blocking the bridge in a write.
    while (NowNs() < end) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                seen.append(buf, size_t(n));
        }
    }
    // Reading has stopped by now, so what the bridge writes while it ends is not in the result.
    kill(pid, SIGTERM);
    // A bridge that handles SIGTERM gives its own exit status. One killed by it would give 128 +
    // 15 = 143, so the two cannot be mixed up.
    int st = 0;
    waitpid(pid, &st, 0);
    close(master);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return seen;
}

// Each status line: after "\r\033[K", up to the next "\r" or line end.
std::vector<std::string> StatusLines(const std::string& seen)
{
    std::vector<std::string> lines;
    for (size_t at = seen.find("\r\033[K"); at != std::string::npos;
         at = seen.find("\r\033[K", at + 1)) {
        // The mark is four characters: the carriage return, ESC, "[" and "K".
        const size_t from = at + 4;
        const size_t to = seen.find_first_of("\r\n", from);
        const std::string line =
            seen.substr(from, to == std::string::npos ? std::string::npos : to - from);
        // A line that is merely erased has no text behind the mark and is not counted:
        // "\r\033[Kabc\r\033[K\n" gives "abc" alone.
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

TEST(BridgeTool, StatusLineSaysHowManyRunAndGivesNamesWayFirst)
{
    testbench::WidgetEmulator a;
    ASSERT_TRUE(a.Ok());
    const std::string lost = "/nonexistent/a-long-device-name-for-the-status-line";
    const std::string file =
        TempFile("status.json", "{\"bind\": \"" + Ipv4Text(Local(2)) +
                                    "\", \"outputs\": [{\"device\": \"" + a.NodePath() +
                                    "\", \"sacn\": 1}, {\"device\": \"" + lost + "\", \"sacn\": 2}]}");
    // The part behind the last slash is the short form the bridge is expected to fall back to.
    const std::string node = a.NodePath(), part = node.substr(node.rfind('/') + 1);
    const std::string summary = "bridge: 1 of 2 outputs running, 0 sources  ";
    struct Case {
        int columns;
        std::string line;  // the start of one of its lines ("" for none)
    };
    // A line may take one column less than the width. At 90 that is 89, and the summary (43
    // characters) with the lost path (51) already needs 94, so the paths have to be shortened. At
    // 40 not even the summary's 41 characters without its closing spaces fit in 39, so no
    // beginning is expected and the general checks in the loop apply alone.
    const Case cases[] = {
        // Room for it all: the whole paths.
        {200, summary + node + " running 0 sources  " + lost + " waiting 0 sources  "},
        // Less: the names give way to their last part before a field goes.
        {90, summary + part + " running 0 sources"},
        {40, ""},
    };
    for (const Case& c : cases) {
        int status = -1;
        const std::string seen = OnTerminal(file, c.columns, {}, &status);
        EXPECT_EQ(status, 0) << c.columns;
        const std::vector<std::string> lines = StatusLines(seen);
        // One line would pass even if the status were written once and then left; two show that it
        // is written again.
        EXPECT_GE(lines.size(), 2u) << seen;
        // A case without an expected line counts as found from the start.
        bool found = c.line.empty();
        for (const std::string& line : lines) {
            // One column short of the width: a full line wraps on some terminals.
            EXPECT_LE(dmxusb::Columns(line), size_t(c.columns - 1)) << line;
            // rfind with position 0 can match only at the start, so this asks whether the line
            // begins with "bridge".
            EXPECT_EQ(line.rfind("bridge", 0), 0u) << line;
            found = found || line.rfind(c.line, 0) == 0;
            if (c.columns < 200) {
                // At the narrower widths the node's full path must be gone from every line, not
                // just from the one that was looked for.
                EXPECT_EQ(line.find(node), std::string::npos) << line;
            }
        }
        EXPECT_TRUE(found) << c.columns << ": " << seen;
    }
    unlink(file.c_str());
}

TEST(BridgeTool, UnderSystemdNoStatusLineAndTheLoadedRigTold)
{
    testbench::WidgetEmulator a;
    ASSERT_TRUE(a.Ok());
    const std::string file = TempFile("service.json", "{\"bind\": \"" + Ipv4Text(Local(2)) +
                                                          "\", \"outputs\": [{\"device\": \"" +
                                                          a.NodePath() + "\", \"sacn\": 1}]}");
    // One variable at a time: either alone has to be enough to make the bridge act as a service,
    // although standard error is a terminal.
    for (const char* env :
         {"INVOCATION_ID=0123456789abcdef0123456789abcdef", "JOURNAL_STREAM=8:12345"}) {
        int status = -1;
        const std::string seen = OnTerminal(file, 100, {env}, &status);
        EXPECT_EQ(status, 0) << env;
        // Without the erase sequence there was no status line, as each one starts with it.
        EXPECT_EQ(seen.find("\033[K"), std::string::npos) << env << ": " << seen;
        // A service has no status line to look at, so this one message has to tell what was loaded
        // and where it listens.
        EXPECT_NE(seen.find("dmxusb: bridge: loaded " + file + ": 1 output, 0 inputs; listening on " +
                            Ipv4Text(Local(2))),
                  std::string::npos)
            << env << ": " << seen;
    }
    unlink(file.c_str());
}

// The packaged file runs nothing until edited: the bridge starts, binds
// nothing, says so, and a reload that gives it outputs takes effect.
TEST(BridgeTool, ConfigurationOfNoOutputsWaitsAndAReloadRunsIt)
{
    testbench::WidgetEmulator a;
    ASSERT_TRUE(a.Ok());
    const std::string bind = Ipv4Text(Local(2));
    // The bind address is the same as in the second text, so the port check looks at the address
    // the bridge will use once it has an output.
    const std::string none =
        "{\"comment\": [\"Runs nothing until outputs are added.\", \"See dmxusb(1).\"],\n"
        " \"bind\": \"" +
        bind + "\", \"outputs\": []}";
    const std::string one = "{\"bind\": \"" + bind + "\", \"outputs\": [{\"device\": \"" + a.NodePath() +
                            "\", \"sacn\": 1}]}";
    const std::string file = TempFile("none.json", none);
    Child bridge({DMXUSB_PATH, "bridge", "--config", file, "--json"});
    const std::string idle =
        "dmxusb: bridge: loaded " + file + ": no outputs and no inputs, so nothing runs";
    ASSERT_TRUE(WaitFor([&] { return bridge.Err().find(idle) != std::string::npos; }, 3000))
        << bridge.Err();
    // Nothing is bound: no UDP socket of this machine has the address and port.
    auto portFree = [&] {
        std::ifstream udp("/proc/net/udp");
        char local[32];
        std::snprintf(local, sizeof local, " %08X:%04X ", htonl(Local(2)), unsigned(kSacnPort));
        const std::string table((std::istreambuf_iterator<char>(udp)), std::istreambuf_iterator<char>());
        // An empty table means it could not be read. That counts as not free, so the check cannot
        // pass without having seen anything.
        return !table.empty() && table.find(local) == std::string::npos;
    };
    EXPECT_TRUE(portFree());
    // The bridge gets 200 ms in which it could end for lack of work; -1 says it is still there.
    EXPECT_EQ(bridge.Wait(200), -1) << "the bridge ended: " << bridge.Err();
    EXPECT_EQ(a.Requests(3), 0);

    // Opening the stream empties the file first, so nothing of the longer or shorter old text
    // remains behind the new one.
    std::ofstream(file) << one;
    bridge.Signal(SIGHUP);
    ASSERT_TRUE(bridge.WaitOut("\"event\":\"reload\"", 3000)) << bridge.Out() << bridge.Err();
    nlohmann::json reload = FindEvent(bridge.Out(), "reload");
    EXPECT_EQ(reload["added"], nlohmann::json::array({a.NodePath()})) << bridge.Out();
    Udp s(Local(3));
    SacnSource desk{1, 100, 1};
    EXPECT_TRUE(WaitFor(
        [&] {
            s.Send(Local(2), kSacnPort, desk.Packet({42}));
            return ProShows(a, {42}, 20);
        },
        5000))
        << bridge.Err();
    // The counterpart of the first check: portFree does see the socket when there is one.
    EXPECT_FALSE(portFree());

    // And back to nothing: the output stops, the port is given up.
    const size_t before = bridge.Out().size();
    std::ofstream(file) << none;
    bridge.Signal(SIGHUP);
    ASSERT_TRUE(WaitFor(
        [&] { return bridge.Out().find("\"event\":\"reload\"", before) != std::string::npos; }, 3000))
        << bridge.Out();
    // FindEvent returns the first match. Without the cut that would be the earlier reload, whose
    // output was added, not removed.
    reload = FindEvent(bridge.Out().substr(before), "reload");
    EXPECT_EQ(reload["removed"], nlohmann::json::array({a.NodePath()})) << bridge.Out();
    // Polled, because the event may be written a moment before or after the socket is closed.
    EXPECT_TRUE(WaitFor(portFree, 3000));
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(5000), 0) << bridge.Err();
    unlink(file.c_str());
}

// sACN from the npm package sacn, run as an independent sender with node:
// unicast to the bridge's address, or multicast to the universe's group
// inside a network namespace of the test's own.
void NpmSacnInterop(bool multicast)
{
    const std::string modules = NPM_DIR "/node_modules/sacn";
    // GTEST_SKIP returns from this function and marks the running test as skipped. Both callers do
    // nothing after the call, so that is enough.
    if (access(modules.c_str(), R_OK) != 0)
        GTEST_SKIP() << "the npm package sacn is not installed in " NPM_DIR
                        " (tests/bridge/install_sacn.sh BUILD): interop skipped";
    if (testbench::RunProgram({"node", "--version"}, {}, 10000).status != 0)
        GTEST_SKIP() << "node is not here: interop skipped";
    const uint32_t bind = multicast ? 0x7F000002 : Local(2);
    const uint32_t from = multicast ? 0x7F000003 : Local(3);
    testbench::WidgetEmulator pro, open;
    ASSERT_TRUE(pro.Ok() && open.Ok());
    open.SetSilent(true);
    ASSERT_TRUE(standin::Attach(open.NodePath()));
    standin::Reset();
    BridgeConfig config;
    config.bind = Ipv4Text(bind);
    config.outputs.push_back(ProOutput(pro.NodePath(), 3));
    // Both outputs take universe 3, so one sender feeds the PRO and the OPEN line, and the same
    // levels can be expected on both.
    BridgeOutput o = ProOutput(open.NodePath(), 3);
    o.kind = OPEN_DMX_USB;
    config.outputs.push_back(o);
    DmxBridge bridge;
    ASSERT_EQ(bridge.Start(config).Text(), "");
    // 100 % on slots 1 and 3, 0 on slot 2; 40 packets, 25 ms apart.
    const std::string script =
        "const { Sender } = require('sacn');\n"
        "const s = new Sender({ universe: 3, " +
        (multicast ? std::string() : "useUnicastDestination: '" + Ipv4Text(bind) + "', ") + "iface: '" +
        Ipv4Text(from) +
        "', defaultPacketOptions: { sourceName: 'npm sacn' } });\n"
        "let n = 0;\n"
        "const t = setInterval(async () => {\n"
        "  await s.send({ payload: { 1: 100, 2: 0, 3: 100 }, priority: 100 });\n"
        "  if (++n >= 40) { clearInterval(t); s.close(); }\n"
        "}, 25);\n";
    const std::string file = TempFile("send.js", script);
    // The script lies in /tmp, away from the package, so NODE_PATH tells require where to look.
    // The call returns when the sender has closed, about a second later (40 * 25 ms).
    const testbench::ProgramResult r =
        testbench::RunProgram({"node", file}, {"NODE_PATH=" NPM_DIR "/node_modules"}, 20000);
    unlink(file.c_str());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The package takes levels in percent, so 100 arrives as 255.
    EXPECT_TRUE(ProShows(pro, {255, 0, 255}, 3000));
    bool seen = false;
    // The frames are read back from what was recorded on the OPEN's line. One frame with the three
    // levels is enough, as those before the first packet may show others, but no frame may be cut
    // short.
    for (const testbench::ReceivedFrame& f : testbench::ReceiveFrames(standin::Trace())) {
        EXPECT_FALSE(f.cut);
        seen =
            seen || (f.slots.size() >= 3 && f.slots[0] == 255 && f.slots[1] == 0 && f.slots[2] == 255);
    }
    EXPECT_TRUE(seen);
    const BridgeStats s = bridge.Stats();
    // None of the packets of this independent encoder may be counted as malformed.
    EXPECT_EQ(s.Malformed(), 0u);
    ASSERT_EQ(s.outputs.size(), 2u);
    EXPECT_GE(s.outputs[0].taken[int(PacketOutcome::Applied)], 1u);
    // Forty packets of one sender have to be counted as one source, under the name the script gave
    // it.
    ASSERT_EQ(s.outputs[0].sources.size(), 1u);
    EXPECT_EQ(s.outputs[0].sources[0].name, "npm sacn");
    bridge.Stop();
    standin::Detach();
}

TEST(BridgeInterop, NpmSacnUnicastReachesProAndOpenLine) { NpmSacnInterop(false); }

TEST(BridgeInterop, NpmSacnMulticastInANamespace)
{
    if (!InNamespace()) {
        // The package is looked for before a namespace is made, so that its absence is given as
        // the reason for the skip in this process.
        if (access(NPM_DIR "/node_modules/sacn", R_OK) != 0)
            GTEST_SKIP() << "the npm package sacn is not installed in " NPM_DIR ": interop skipped";
        std::string why;
        if (!RunInNamespace("BridgeInterop.NpmSacnMulticastInANamespace", &why))
            GTEST_SKIP() << why;
        return;
    }
    // Reached inside the namespace, where the sender uses the universe's group because the script
    // leaves out useUnicastDestination.
    NpmSacnInterop(true);
}

}  // namespace
}  // namespace bridgetest
