// The show's service: its unit verified and hardened as the bridge's, the
// packaged play.json that names no output, and play --config waiting for a
// missing show until SIGHUP, then playing it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "dmxusb_fixture.h"
#include "show_fixture.h"

using namespace showtest;
using dmxusbtest::Background;
using dmxusbtest::Slurp;
using testsupport::SleepMs;
using testsupport::StandinEnv;
using testsupport::TempDir;
using testsupport::WaitFor;

namespace {

// Splits text at newlines. Blank lines stay as empty strings, but a newline at the very end adds
// none.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Compares whole lines, so a setting with another value, or with spaces behind it, is not found.
bool Has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// Compares the two units line by line, so a setting added to the bridge's [Service] must be added
// here in the same spelling. It then has systemd check the unit, where systemd-analyze can be run.
TEST(ShowService, UnitIsTheBridgesHardeningAndVerifies)
{
    const std::string unit = Slurp(PLAY_UNIT_PATH);
    const std::vector<std::string> play = Lines(unit), bridge = Lines(Slurp(BRIDGE_UNIT_PATH));
    ASSERT_FALSE(bridge.empty());
    // Every setting of the bridge's [Service] but its command.
    bool service = false;
    // Counted because the loop would pass without checking anything if the section were missing or
    // renamed.
    int settings = 0;
    for (const std::string& l : bridge) {
        // rfind with position 0 tests only the start of the line. A section line switches the
        // comparison on or off, so settings of other sections are not compared.
        if (l.rfind("[", 0) == 0)
            service = l == "[Service]";
        else if (service && !l.empty() && l[0] != '#' && l.rfind("ExecStart=", 0) != 0) {
            EXPECT_TRUE(Has(play, l)) << l;
            ++settings;
        }
    }
    EXPECT_GT(settings, 20);
    EXPECT_TRUE(Has(play, "WantedBy=multi-user.target"));
    EXPECT_NE(unit.find(" play --config "), std::string::npos);
    EXPECT_NE(unit.find("/dmxusb/play.json"), std::string::npos);

    const testbench::ProgramResult probe =
        testbench::RunProgram({"systemd-analyze", "--version"}, {}, 10000);
    // The skip leaves the test here. What was checked above still counts.
    if (probe.status != 0)
        GTEST_SKIP() << "systemd-analyze is not here: the unit is not verified";
    // systemd-analyze wants the program to exist, so the copy names the built one in place of the
    // installed one.
    std::string local = unit;
    // 10 is the length of "ExecStart=", so `at` is where the program's path begins. It is replaced
    // up to the next space and the arguments stay, which needs a unit whose command has at least
    // one.
    const size_t at = local.find("ExecStart=") + 10;
    local.replace(at, local.find(' ', at) - at, DMXUSB_PATH);
    TempDir dir("showunit");
    const std::string path = dir.File("dmxusb-play.service");
    std::ofstream(path) << local;
    const testbench::ProgramResult v =
        testbench::RunProgram({"systemd-analyze", "verify", "--man=no", path}, {}, 30000);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// Starts the player on a configuration whose show does not exist yet, sees it wait, then writes
// the show and sends SIGHUP.
TEST(ShowService, AMissingShowIsWaitedForAndSighupPlaysIt)
{
    TempDir dir("showsvc");
    testbench::WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string show = dir.File("show.dmxshow"), config = dir.File("play.json"),
                      err = dir.File("err");
    // The stream closes at the end of the statement, so the configuration is complete before the
    // player starts.
    std::ofstream(config) << "{\"show\": \"" << show << "\", \"outputs\": [{\"device\": \""
                          << emu.NodePath() << "\", \"kind\": \"pro\"}], \"loop\": true}";
    Background player(std::string(DMXUSB_PATH) + " play --config '" + config + "' 2>'" + err + "'",
                      StandinEnv(emu.NodePath()));
    const pid_t pid = player.Pid();
    ASSERT_GT(pid, 0);
    // The message has to be there before the signal is sent, as it shows that the player has
    // looked for the show and is now waiting for SIGHUP.
    ASSERT_TRUE(WaitFor(
        [&] { return Slurp(err).find("waiting (SIGHUP reads it again)") != std::string::npos; }, 10000))
        << Slurp(err);
    EXPECT_NE(Slurp(err).find(show), std::string::npos) << Slurp(err);
    SleepMs(500);
    // Signal 0 sends nothing; it only tells whether the process exists.
    ASSERT_EQ(kill(pid, 0), 0) << "it waits, it does not exit";

    // The second step changes slot 0 alone, so slot 1 is still 34 in both looks. The check below
    // uses that to tell the show's packets from others.
    std::vector<Step> steps = {{0, 0, {{0, 17}, {1, 34}}}, {200, 0, {{0, 51}}}};
    const std::vector<uint8_t> bytes = Encode(TwoUniverses(), steps, 400);
    // Written and closed in one statement, so the player can't read half a show when the signal
    // comes.
    std::ofstream(show, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    // Byte 0 of a packet comes before the levels, so slot 0 is p[1] and slot 1 is p[2]. The size
    // is tested first to keep both within the packet.
    auto sawLevel = [&](uint8_t level) {
        for (const std::vector<uint8_t>& p : dmxusbtest::DmxOut(emu))
            if (p.size() > 2 && p[1] == level && p[2] == 34)
                return true;
        return false;
    };
    // 51 comes 200 ms into the show, so seeing both levels means that it is being played on and
    // not just opened.
    EXPECT_TRUE(WaitFor([&] { return sawLevel(17) && sawLevel(51); }, 10000)) << Slurp(err);
    kill(pid, SIGTERM);
    EXPECT_NE(player.Wait().out.find("status=0"), std::string::npos) << Slurp(err);
}

// Runs the configuration as it is shipped. With no output named it must stay up until it is told
// to stop, and then end with status 0.
TEST(ShowService, ThePackagedConfigurationNamesNoOutputAndWaits)
{
    const std::string packaged = Slurp(SOURCE_DIR "/dist/play.json");
    // parse throws on malformed JSON, which fails the test before anything is started.
    const nlohmann::json doc = nlohmann::json::parse(packaged);
    EXPECT_EQ(doc["outputs"], nlohmann::json::array());
    EXPECT_EQ(doc["show"], "/etc/dmxusb/show.dmxshow");
    TempDir dir("showsvc");
    const std::string err = dir.File("err");
    Background player(
        std::string(DMXUSB_PATH) + " play --config '" SOURCE_DIR "/dist/play.json' 2>'" + err + "'", {});
    const pid_t pid = player.Pid();
    ASSERT_GT(pid, 0);
    // On this machine the show is absent, or plays to no output: it runs either way.
    ASSERT_TRUE(WaitFor([&] { return !Slurp(err).empty(); }, 10000));
    SleepMs(300);
    EXPECT_EQ(kill(pid, 0), 0) << Slurp(err);
    kill(pid, SIGTERM);
    EXPECT_NE(player.Wait().out.find("status=0"), std::string::npos) << Slurp(err);
}

// A fault in the configuration must be reported with its file, line and field, and the player must
// stay up.
TEST(ShowService, ABadConfigurationNamesItsFieldAndWaits)
{
    TempDir dir("showsvc");
    struct Case {
        const char* text;
        const char* says;
    };
    // Each named at its line, the outputs' faults (found by the bridge's
    // reader) too.
    const Case cases[] = {
        {"{\"show\": \"rel.dmxshow\"}", "play.json:1: show: an absolute path is needed"},
        {"{\"show\": \"/x\",\n \"outputs\": [\n  {\"device\": \"/dev/x\", \"kind\": \"dmx\"}]}",
         "play.json:3: outputs[0].kind"},
        {"{\"show\": \"/x\",\n \"outputs\": [\n  {\"device\": \"/dev/x\",\n   \"rate\": 99}]}",
         "play.json:4: outputs[0].rate"},
        {"{\"show\": \"/x\", \"outputs\": [{\"device\": \"/dev/x\",\n \"sacn\": 1}]}",
         "play.json:2: outputs[0].sacn: unknown key"},
        {"{\"show\": \"/x\",\n\n \"lop\": true}", "play.json:3: lop: unknown key"},
        {"{\"show\": \"/x\",\n \"loop\": 1}", "play.json:2: loop"},
    };
    for (const Case& c : cases) {
        // All cases share these two files. A message left from the case before can't pass for the
        // new one, because each case expects a different text.
        const std::string config = dir.File("play.json"), err = dir.File("err");
        std::ofstream(config) << c.text;
        Background player(std::string(DMXUSB_PATH) + " play --config '" + config + "' 2>'" + err + "'",
                          {});
        const pid_t pid = player.Pid();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(WaitFor([&] { return Slurp(err).find(c.says) != std::string::npos; }, 10000))
            << c.text << ": " << Slurp(err);
        EXPECT_EQ(kill(pid, 0), 0) << c.text << ": it waits, it does not exit";
        kill(pid, SIGTERM);
        // Waits for the process to end, so that the next case does not rewrite the files under a
        // running player.
        player.Wait();
    }
}

// The configuration names a device path where nothing is yet. The player must wait for it and play
// once it appears.
TEST(ShowService, AnOutputNotPluggedInYetIsWaitedFor)
{
    TempDir dir("showsvc");
    const std::string show = dir.File("show.dmxshow"), config = dir.File("play.json"),
                      err = dir.File("err");
    // A directory of the test's own stands in for /dev, so that the device can appear there later.
    // The player is told of it through DMXUSB_DEV.
    const std::string dev = dir.File("dev");
    const std::vector<uint8_t> bytes = Encode(TwoUniverses(), {{0, 0, {{0, 99}, {1, 34}}}}, 100);
    std::ofstream(show, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    std::ofstream(config) << "{\"show\": \"" << show << "\", \"outputs\": [{\"device\": \"" << dev
                          << "/ttyUSB0\", \"kind\": \"pro\"}]}";
    testbench::WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    std::vector<std::string> env = StandinEnv(dev + "/ttyUSB0");
    env.push_back("DMXUSB_DEV=" + dev);
    Background player(std::string(DMXUSB_PATH) + " play --config '" + config + "' 2>'" + err + "'", env);
    const pid_t pid = player.Pid();
    ASSERT_GT(pid, 0);
    // Long enough for a player that gives up on a missing device to have ended, and longer than
    // the 100 ms show.
    SleepMs(700);
    ASSERT_EQ(kill(pid, 0), 0) << "it waits for the interface: " << Slurp(err);
    // Only now does the emulated widget appear at the path in the configuration.
    ASSERT_TRUE(emu.SetDevRoot(dev));
    // The configuration does not ask for a loop, so the look must reach an interface that came
    // later than the show is long.
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const std::vector<uint8_t>& p : dmxusbtest::DmxOut(emu))
                if (p.size() > 2 && p[1] == 99 && p[2] == 34)
                    return true;
            return false;
        },
        10000))
        << Slurp(err);
    kill(pid, SIGTERM);
    EXPECT_NE(player.Wait().out.find("status=0"), std::string::npos) << Slurp(err);
}
