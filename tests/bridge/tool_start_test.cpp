// dmxusb bridge's start and reload as a service meets them: a bind address
// not up yet is waited for (said once), a failed start has its own exit
// status, and a reload that cannot put an output back says so.
#include <csignal>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge_fixture.h"
#include "run_program.h"
#include "tool_child.h"

namespace bridgetest {
namespace {

// Counts matches that do not overlap, since the search goes on behind the end of the last one:
// "aa" in "aaaa" counts 2. The word must not be empty, or the search would stay where it is and
// the loop would not end.
size_t Occurrences(const std::string& text, const std::string& word)
{
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
        ++n;
    return n;
}

// Inside a network namespace of its own: 192.0.2.5 is added after the start.
TEST(BridgeToolStart, ABindAddressNotUpIsWaitedForAndSaidOnce)
{
    // Outside the namespace the test hands its own full name to RunInNamespace and returns, so the
    // body below runs where InNamespace() holds. The name is a plain string and has to follow a
    // renaming of the TEST.
    if (!InNamespace()) {
        std::string why;
        if (!RunInNamespace("BridgeToolStart.ABindAddressNotUpIsWaitedForAndSaidOnce", &why))
            GTEST_SKIP() << why;
        return;
    }
    testbench::WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string file =
        TempFile("late.json", "{\"bind\": \"192.0.2.5\", \"outputs\": [{\"device\": \"" +
                                  emu.NodePath() + "\", \"sacn\": 1}]}");
    Child bridge({DMXUSB_PATH, "bridge", "--config", file});
    ASSERT_TRUE(
        WaitFor([&] { return bridge.Err().find("waiting for 192.0.2.5") != std::string::npos; }, 5000))
        << bridge.Err();
    // A reload of the same file while it is still not there says nothing more.
    bridge.Signal(SIGHUP);
    // Time for the reload to write a second message if it were going to; the count at the end of
    // the test would then be 2.
    SleepMs(300);
    // -1 from Wait means the child has not exited: neither the missing address nor the reload
    // ended the bridge.
    EXPECT_EQ(bridge.Wait(0), -1) << bridge.Err();
    ASSERT_EQ(
        testbench::RunProgram({"ip", "addr", "add", "192.0.2.5/32", "dev", "lo"}, {}, 10000).status, 0);
    Udp sender(0x7F000003);
    SacnSource src{1, 100, 1};
    uint32_t late = 0;
    ASSERT_TRUE(ParseIpv4("192.0.2.5", &late));
    // The packet is sent again on each try, because one that goes out before the bridge has bound
    // the new address is lost.
    EXPECT_TRUE(WaitFor(
        [&] {
            sender.Send(late, kSacnPort, src.Packet({44}));
            return ProShows(emu, {44}, 50);
        },
        5000));
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(5000), 0) << bridge.Err();
    EXPECT_EQ(Occurrences(bridge.Err(), "waiting for 192.0.2.5"), 1u) << bridge.Err();
    unlink(file.c_str());
}

TEST(BridgeToolStart, AStartTheSystemRefusesExitsEightAndABadFileSeven)
{
    const std::string bind = Ipv4Text(Local(2));
    const std::string file =
        TempFile("start.json", "{\"bind\": \"" + bind +
                                   "\", \"outputs\": [{\"device\": \"/dev/ttyUSB-none\", "
                                   "\"sacn\": 1}]}");
    // This bridge stays up through the checks below and holds the UDP port. Its device does not
    // exist, which does not keep it from loading and listening.
    Child first({DMXUSB_PATH, "bridge", "--config", file});
    // Off a terminal it tells what it loaded once it listens.
    ASSERT_TRUE(WaitFor([&] { return first.Err().find("bridge: loaded") != std::string::npos; }, 5000))
        << first.Err();
    // The same file gives the same address and port, so this start fails on the socket the first
    // bridge holds.
    const testbench::ProgramResult second =
        testbench::RunProgram({DMXUSB_PATH, "bridge", "--config", file}, {}, 10000);
    EXPECT_EQ(second.status, 8) << second.err;
    EXPECT_NE(second.err.find(bind + ":5568: in use by PID"), std::string::npos) << second.err;
    const testbench::ProgramResult json =
        testbench::RunProgram({DMXUSB_PATH, "bridge", "--config", file, "--json"}, {}, 10000);
    EXPECT_EQ(json.status, 8);
    const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
    EXPECT_EQ(doc.value("exit", 0), 8) << json.out;
    EXPECT_EQ(doc.value("reason", ""), "failed") << json.out;
    // The same command line with a file the check refuses.
    const std::string bad = TempFile("bad-start.json", "{\"outputs\": [{\"device\": \"/dev/x\"}]}");
    // This output has neither "sacn" nor "artnet", so the file itself is at fault: 7, where a good
    // file that could not start gave 8.
    EXPECT_EQ(testbench::RunProgram({DMXUSB_PATH, "bridge", "--config", bad}, {}, 10000).status, 7);
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(5000), 0);
    unlink(file.c_str());
    unlink(bad.c_str());
}

// Threads refused from the bridge's own on: a reload that makes the PRO an
// OPEN cannot start it, nor start it again as it ran.
TEST(BridgeToolStart, AReloadThatCannotPutAnOutputBackSaysItIsStopped)
{
    testbench::WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string bind = Ipv4Text(Local(2));
    auto text = [&](const char* kind) {
        return "{\"bind\": \"" + bind + "\", \"outputs\": [{\"device\": \"" + emu.NodePath() +
               "\", \"kind\": \"" + kind + "\", \"sacn\": 1}]}";
    };
    const std::string file = TempFile("restore.json", text("pro"));
    std::vector<std::string> env = testsupport::StandinEnv(emu.NodePath());
    for (std::string& e : env)
        if (e.rfind("LD_PRELOAD=", 0) == 0)
            e += std::string(" ") + DMX_FAILINJECT_SO;
    env.push_back("DMX_FAILINJECT=pthread_create:2:-1");
    Child bridge({DMXUSB_PATH, "bridge", "--config", file}, env);
    // The PRO has to be running before the file changes, or there would be no earlier state for
    // the reload to go back to.
    ASSERT_TRUE(WaitFor([&] { return emu.Requests(3) >= 1; }, 5000)) << bridge.Err();
    // TempFile builds the path from the process ID and the name, so the same name rewrites the
    // file the bridge was started with.
    TempFile("restore.json", text("open"));
    bridge.Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return bridge.Err().find("reload refused") != std::string::npos; }, 5000))
        << bridge.Err();
    const std::string err = bridge.Err();
    EXPECT_NE(err.find("could not start again as it ran, and is stopped: " + emu.NodePath()),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("reload refused, the rest of the running configuration stays"), std::string::npos)
        << err;
    // The two wordings part after "reload refused, the": with an output stopped, the message must
    // not claim that the whole configuration stays.
    EXPECT_EQ(err.find("reload refused, the running configuration stays"), std::string::npos) << err;
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(5000), 0) << bridge.Err();
    unlink(file.c_str());
}

// A live source on universe 1; the output moved to universe 2 by SIGHUP.
class ReloadLossTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReloadLossTest, NamesTheUniverseTheSourceWasOnAndTheReload)
{
    const bool json = GetParam();
    testbench::WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string bind = Ipv4Text(Local(2));
    auto text = [&](int universe) {
        return "{\"bind\": \"" + bind + "\", \"outputs\": [{\"device\": \"" + emu.NodePath() +
               "\", \"sacn\": " + std::to_string(universe) + "}]}";
    };
    const std::string file = TempFile(json ? "moved.json" : "moved-text.json", text(1));
    std::vector<std::string> argv = {DMXUSB_PATH, "bridge", "--config", file};
    if (json)
        argv.push_back("--json");
    Child bridge(argv);
    Udp sender(Local(3));
    SacnSource src{1, 100, 1};
    src.name = "pysender";
    // The source has to be live on universe 1 before the reload, or there would be no loss to
    // report.
    ASSERT_TRUE(WaitFor(
        [&] {
            sender.Send(Local(2), kSacnPort, src.Packet({5}));
            return ProShows(emu, {5}, 20);
        },
        5000))
        << bridge.Err();
    TempFile(json ? "moved.json" : "moved-text.json", text(2));
    bridge.Signal(SIGHUP);
    const std::string lost = json ? "\"event\":\"source_lost\"" : "source lost:";
    ASSERT_TRUE(bridge.WaitOut(lost, 5000)) << bridge.Out() << bridge.Err();
    const std::string out = bridge.Out();
    const size_t at = out.find(lost), begin = out.rfind('\n', at) + 1;  // npos + 1: the start
    // Cuts out the one line that holds the match. If its newline has not been read yet, find gives
    // npos and the rest of the text is taken.
    const std::string line = out.substr(begin, out.find('\n', at) - begin);
    if (json) {
        const nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
        // The defaults (0, an empty text, true) are values these checks refuse, so a missing key
        // fails like a wrong one.
        EXPECT_EQ(e.value("universe", 0), 1) << line;
        EXPECT_EQ(e.value("reason", ""), "reload") << line;
        EXPECT_EQ(e.value("terminated", true), false) << line;
    } else {
        EXPECT_NE(line.find("sACN universe 1 from \"pysender\""), std::string::npos) << line;
        EXPECT_NE(line.find("(reload)"), std::string::npos) << line;
    }
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(5000), 0) << bridge.Err();
    unlink(file.c_str());
}

// Bool() gives false and true, so the test runs once for text and once for JSON, with that word at
// the end of its name.
INSTANTIATE_TEST_SUITE_P(Outputs, ReloadLossTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "Json" : "Text";
                         });

}  // namespace
}  // namespace bridgetest
