// How send and monitor end: an interface unplugged (and back, or not), and
// SIGTERM or SIGINT.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dmxusb_fixture.h"

namespace {

using namespace dmxusbtest;

// Without a terminal, loss and return are told as lines as they happen,
// and the end says whether the interface is back.
struct UnplugCase {
    const char* name;
    std::vector<std::string> args;  // after the command and the link
    int label;  // unplugged once the emulator has 2 (send) or 1 of these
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
        if (!emu.WaitForRequests(c.label, c.label == 6 ? 2 : 1, 10000))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        emu.Unplug();
        if (c.replug) {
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
        EXPECT_NE(r.err.find("dmxusb: " + link + ": the interface is back\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(emu.Requests(3), 2) << "detected again";
    } else {
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("the interface was lost and is not back"), std::string::npos) << r.err;
    }
}

const UnplugCase kUnplugCases[] = {
    {"MonitorBack", {"monitor", "--for", "2.5"}, 8, true},
    {"MonitorLost", {"monitor", "--for", "2.5"}, 8, false},
    {"SendBack", {"send", "--for", "2.5", "1=9"}, 6, true},
    {"SendLost", {"send", "--for", "2.5", "1=9"}, 6, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnplugTest, ::testing::ValuesIn(kUnplugCases),
                         [](const ::testing::TestParamInfo<UnplugCase>& i) {
                             return std::string(i.param.name);
                         });

// SIGTERM and SIGINT end send and monitor with status 0. The shell runs the
// command in the background and leaves its pid in a file.
struct SignalCase {
    const char* name;
    std::vector<std::string> args;  // after the command and the node
    int label;  // the command runs once the emulator has this request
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
    std::string command =
        "'" + std::string(DMXUSB_PATH) + "' " + c.args[0] + " '" + emu.NodePath() + "'";
    for (size_t i = 1; i < c.args.size(); ++i)
        command += " " + c.args[i];
    std::thread stop([&] {
        // The stream's messages (send) or its receive mode (monitor): the
        // handlers are in place.
        if (!emu.WaitForRequests(c.label, c.label == 6 ? 2 : 1, 10000))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const pid_t pid = pid_t(std::strtol(Slurp(pidFile).c_str(), nullptr, 10));
        if (pid > 0)
            kill(pid, c.signal);
    });
    const ProgramResult r =
        Shell(command + " & echo $! > '" + pidFile + "'; wait $!; echo \"status=$?\"",
              StandinEnv(emu.NodePath()));
    stop.join();
    EXPECT_NE(r.out.find("status=0\n"), std::string::npos) << r.out << r.err;
    if (c.args[0] == std::string("send")) {
        EXPECT_EQ(Json::parse(r.out.substr(0, r.out.find("status="))).at("lost"), false);
    }
}

const SignalCase kSignalCases[] = {
    {"MonitorSigterm", {"monitor"}, 8, SIGTERM},
    {"SendSigint", {"send", "--json", "1=1"}, 6, SIGINT},
};

INSTANTIATE_TEST_SUITE_P(Cases, SignalTest, ::testing::ValuesIn(kSignalCases),
                         [](const ::testing::TestParamInfo<SignalCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
