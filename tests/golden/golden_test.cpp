// dmxusb's outputs kept as golden files (tests/golden/NAME.txt): for a fixed
// emulator script, each command's exact standard output and error and its
// exit status, compared byte for byte once what differs from run to run is
// masked (times and counts that follow the clock, node and tree paths, PIDs).
// DMXUSB_GOLDEN_UPDATE=1 writes the files anew (tests/golden/regenerate.sh).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge_fixture.h"
#include "dmxusb_fixture.h"
#include "rdm_responders.h"
#include "sysfs_fixture.h"

namespace {

using namespace dmxusbtest;
using enttec::rdm::Uid;
using testbench::RdmResponder;

// A part of the output that differs from run to run, and what stands for it.
struct Mask {
    std::string pattern;  // an ECMAScript regular expression
    std::string with;
};

// A literal text (a path) as a pattern.
std::string Literal(const std::string& text)
{
    static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, kSpecial, R"(\$&)");
}

std::string Masked(std::string text, const std::vector<Mask>& masks)
{
    std::vector<Mask> all = masks;
    all.push_back({R"(/dev/pts/[0-9]+)", "@PTY@"});
    all.push_back({R"(PID [0-9]+)", "PID @PID@"});
    for (const Mask& m : all)
        text = std::regex_replace(text, std::regex(m.pattern), m.with);
    return text;
}

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the golden file holds: the command, its exit status, its standard
// output and error.
std::string Record(const std::vector<std::string>& args, const ProgramResult& r)
{
    std::string text = "$ dmxusb";
    for (const std::string& a : args)
        text += " " + a;
    return text + "\nexit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" +
           r.err;
}

// Compares (or with DMXUSB_GOLDEN_UPDATE writes) tests/golden/NAME.txt; a
// difference fails with the diff, the run's text kept beside the build's.
void ExpectGolden(const std::string& name, const std::vector<std::string>& args, const ProgramResult& r,
                  const std::vector<Mask>& masks)
{
    ASSERT_FALSE(r.timedOut) << name;
    const std::string actual = Masked(Record(args, r), masks);
    const std::string golden = std::string(GOLDEN_DIR) + "/" + name + ".txt";
    const char* update = std::getenv("DMXUSB_GOLDEN_UPDATE");
    if (update && *update) {
        std::ofstream(golden, std::ios::binary) << actual;
        return;
    }
    const std::string expected = Read(golden);
    if (expected == actual)
        return;
    const std::string kept = std::string(ACTUAL_DIR) + "/" + name + ".txt";
    std::ofstream(kept, std::ios::binary) << actual;
    const ProgramResult diff = RunProgram({"/usr/bin/diff", "-u", golden, kept}, {}, kRunTimeoutMs);
    ADD_FAILURE() << name
                  << ": the output differs from its golden file (tests/golden/regenerate.sh writes it "
                  << "anew)\n"
                  << (expected.empty() ? "no golden file " + golden + "\n" : diff.out);
}

// An emulator with a configuration of its own: firmware 2.15, break 20,
// mark 3, 30 frames/s, serial 00C0FFEE.
void Configure(WidgetEmulator& emu)
{
    emu.SetConfig({15, 2, 20, 3, 30});
    emu.SetSerialNumber({0x00, 0xC0, 0xFF, 0xEE});
}

// ---- list.

// A fixture tree whose path is as long on every run, so that list's columns
// line up the same: /tmp/dmxusb-golden-PPPPPPP, removed at the end.
struct Tree {
    std::string root;
    SysfsFixture fixture;

    Tree() : root(Root()), fixture(root) {}
    ~Tree()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    static std::string Root()
    {
        char name[64];
        std::snprintf(name, sizeof name, "/tmp/dmxusb-golden-%07d", int(getpid()));
        return name;
    }
};

TEST(Golden, List)
{
    Tree t;
    SysfsFixture& tree = t.fixture;
    ASSERT_TRUE(tree.Ok());
    tree.AddUsbSerial("ttyUSB0", 1, SysfsUsb(), "ftdi_sio",
                      "usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0");
    SysfsUsb acm;
    acm.idVendor = "2341";
    acm.idProduct = "0043";
    acm.manufacturer.reset();
    acm.serial.reset();
    acm.product = "Uno";
    tree.AddAcm("ttyACM0", 2, acm);
    tree.AddPlatformTty("ttyS0");
    const std::vector<std::string> env = {"DMXUSB_SYSFS=" + tree.Sys(), "DMXUSB_DEV=" + tree.Dev()};
    const std::vector<Mask> masks = {{Literal(tree.Dev()), "@DEV@"}};
    ExpectGolden("list", {"list"}, Dmxusb({"list"}, env), masks);
    ExpectGolden("list-json", {"list", "--json"}, Dmxusb({"list", "--json"}, env), masks);
}

TEST(Golden, ListProbe)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    Configure(emu);
    Tree t;
    SysfsFixture& tree = t.fixture;
    ASSERT_TRUE(tree.Ok());
    tree.AddFtdiNodes(2);
    // ttyUSB0 is the emulator; ttyUSB1 stays a regular file.
    const std::string node0 = tree.Dev() + "/ttyUSB0";
    ASSERT_EQ(unlink(node0.c_str()), 0);
    ASSERT_EQ(symlink(emu.NodePath().c_str(), node0.c_str()), 0);
    std::vector<std::string> env = StandinEnv(emu.NodePath());
    env.push_back("DMXUSB_SYSFS=" + tree.Sys());
    env.push_back("DMXUSB_DEV=" + tree.Dev());
    const std::vector<Mask> masks = {{Literal(tree.Dev()), "@DEV@"}};
    ExpectGolden("list-probe", {"list", "--probe"}, Dmxusb({"list", "--probe"}, env), masks);
    ExpectGolden("list-probe-json", {"list", "--probe", "--json"},
                 Dmxusb({"list", "--probe", "--json"}, env), masks);
}

// ---- info and set.

TEST(Golden, InfoAndSet)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    Configure(emu);
    const std::string node = emu.NodePath();
    const std::vector<std::string> env = StandinEnv(node);
    const std::vector<Mask> masks = {{Literal(node), "@NODE@"}};
    ExpectGolden("info", {"info", "@NODE@"}, Dmxusb({"info", node}, env), masks);
    ExpectGolden("info-json", {"info", "@NODE@", "--json"}, Dmxusb({"info", node, "--json"}, env),
                 masks);
    ExpectGolden("set", {"set", "@NODE@", "--break", "10", "--mab", "2"},
                 Dmxusb({"set", node, "--break", "10", "--mab", "2"}, env), masks);
    ExpectGolden("set-json", {"set", "@NODE@", "--rate", "0", "--json"},
                 Dmxusb({"set", node, "--rate", "0", "--json"}, env), masks);
}

// ---- send: the summary. Its counts and times follow the clock.

const std::vector<Mask> kSendMasks = {
    {R"re("(seconds|rate_hz|messages|frames|late_frames|worst_late_ms)": [0-9.]+)re", "\"$1\": @N@"},
    {R"re([0-9]+ (message|frame)s? in [0-9.]+ s \([0-9.]+ )re", "@N@ $1s in @N@ s (@N@ "},
    {R"([0-9]+ late, )", "@N@ late, "},
};

TEST(Golden, SendPro)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    Configure(emu);
    const std::string node = emu.NodePath();
    std::vector<Mask> masks = kSendMasks;
    masks.push_back({Literal(node), "@NODE@"});
    const std::vector<std::string> args = {"--for", "0.3", "--no-realtime", "1=255", "2-4=50%"};
    std::vector<std::string> text = {"send", node}, json = {"send", node, "--json"};
    text.insert(text.end(), args.begin(), args.end());
    json.insert(json.end(), args.begin(), args.end());
    ExpectGolden("send", {"send", "@NODE@", "--for", "0.3", "--no-realtime", "1=255", "2-4=50%"},
                 Dmxusb(text, StandinEnv(node)), masks);
    ExpectGolden("send-json",
                 {"send", "@NODE@", "--json", "--for", "0.3", "--no-realtime", "1=255", "2-4=50%"},
                 Dmxusb(json, StandinEnv(node)), masks);
}

TEST(Golden, SendOpen)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    emu.SetSilent(true);
    const std::string node = emu.NodePath();
    std::vector<Mask> masks = kSendMasks;
    masks.push_back({Literal(node), "@NODE@"});
    ExpectGolden("send-open-json",
                 {"send", "@NODE@", "--open", "--json", "--for", "0.3", "--no-realtime", "1=255"},
                 Dmxusb({"send", node, "--open", "--json", "--for", "0.3", "--no-realtime", "1=255"},
                        StandinEnv(node)),
                 masks);
}

// ---- monitor in line mode: three frames as soon as the receive mode is
// asked for, well within --for.

TEST(Golden, MonitorLines)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string node = emu.NodePath();
    std::thread feed([&emu] {
        if (!emu.WaitForRequests(8, 1, 10000))
            return;
        std::vector<uint8_t> frame(513, 0);
        for (const std::vector<std::pair<int, uint8_t>>& changes :
             {std::vector<std::pair<int, uint8_t>>{{1, 10}, {2, 20}}, {{2, 255}, {512, 1}}, {{1, 0}}}) {
            for (const auto& [slot, level] : changes)
                frame[size_t(slot)] = level;
            emu.PushMessage(5, testbench::DmxInPayload(0, frame));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const ProgramResult r = Dmxusb({"monitor", node, "--for", "2.5", "--no-realtime"}, StandinEnv(node));
    feed.join();
    // Each line starts with the milliseconds since the start.
    ExpectGolden("monitor", {"monitor", "@NODE@", "--for", "2.5", "--no-realtime"}, r,
                 {{Literal(node), "@NODE@"}, {R"((^|\n)[0-9]+ )", "$1@MS@ "}});
}

// ---- rdm: three responders, one of them refusing what it is asked. Their
// UIDs part in the top bits, so that discovery has few empty branches to
// wait out.

RdmResponder Responder(Uid uid, const char* model, uint16_t start)
{
    RdmResponder r;
    r.uid = uid;
    r.manufacturer = "Acme";
    r.model = model;
    r.label = "Stage left";
    r.software = "2.1.0";
    r.modelId = 0x0102;
    r.softwareVersion = 0x02010000;
    r.footprints = {8, 16};
    r.startAddress = start;
    return r;
}

struct RdmRig {
    WidgetEmulator emu;
    testbench::RdmLine line;

    RdmRig()
    {
        line.Attach(emu);
        line.Add(Responder(Uid{0x0A0B, 0x01}, "Wash 300", 1));
        line.Add(Responder(Uid{0x4D41, 0x2A}, "Spot 150", 17));
        RdmResponder refusing = Responder(Uid{0xA1B2, 0x07}, "Dimmer", 33);
        refusing.behaviour = testbench::RdmBehaviour::Nack;
        line.Add(refusing);
    }
    ~RdmRig() { emu.Stop(); }

    // dmxusb rdm ARGS (with "@NODE@" for the node), its golden file compared.
    void Expect(const std::string& name, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"rdm"}, shown = {"rdm"};
        for (const std::string& a : args) {
            argv.push_back(a == "@NODE@" ? emu.NodePath() : a);
            shown.push_back(a);
        }
        ExpectGolden(name, shown, Dmxusb(argv, StandinEnv(emu.NodePath())),
                     {{Literal(emu.NodePath()), "@NODE@"}});
    }
};

TEST(Golden, RdmDiscover)
{
    RdmRig rig;
    rig.Expect("rdm-discover", {"discover", "@NODE@", "--wait", "500"});
    rig.Expect("rdm-discover-json", {"discover", "@NODE@", "--json", "--wait", "500"});
}

TEST(Golden, RdmGet)
{
    RdmRig rig;
    rig.Expect("rdm-get-device-info",
               {"get", "@NODE@", "0A0B:00000001", "DEVICE_INFO", "--wait", "250"});
    rig.Expect("rdm-get-device-info-json",
               {"get", "@NODE@", "0A0B:00000001", "device_info", "--json", "--wait", "250"});
    rig.Expect("rdm-get-label-json",
               {"get", "@NODE@", "4D41:0000002A", "DEVICE_LABEL", "--json", "--wait", "250"});
    rig.Expect("rdm-get-supported",
               {"get", "@NODE@", "4D41:0000002A", "SUPPORTED_PARAMETERS", "--wait", "250"});
    rig.Expect("rdm-get-nack-json",
               {"get", "@NODE@", "A1B2:00000007", "DEVICE_LABEL", "--json", "--wait", "250"});
}

// ---- bridge: the events of one sACN source that appears and then ends its
// stream. The case runs in a network namespace of its own, sACN sent to
// 127.0.0.1 there, so that no other bridge on the machine hears it or sends
// to it.

// dmxusb bridge NODE ARGS... until the source's end shows on the line, then
// SIGTERM.
ProgramResult Bridge(WidgetEmulator& emu, const std::vector<std::string>& args)
{
    TempDir tmp;
    const std::string pidFile = tmp.File("pid");
    std::string command = "'" + std::string(DMXUSB_PATH) + "' bridge '" + emu.NodePath() + "'";
    for (const std::string& a : args)
        command += " '" + a + "'";
    ProgramResult r;
    std::thread run([&] {
        r = Shell(command + " & echo $! > '" + pidFile + "'; wait $!", StandinEnv(emu.NodePath()));
    });
    bridgetest::Udp desk(0x7F000001);
    bridgetest::SacnSource source;
    source.name = "golden desk";
    // Until the levels show: the bridge listens, and took the source.
    const bool taken = bridgetest::WaitFor(
        [&] {
            desk.Send(0x7F000001, enttec::net::kSacnPort, source.Packet({255, 128}));
            return bridgetest::ProShows(emu, {255, 128}, 100);
        },
        10000);
    EXPECT_TRUE(taken) << "the bridge never output the source's levels";
    // The stream's end: with --loss blackout the line goes dark at once.
    desk.Send(0x7F000001, enttec::net::kSacnPort,
              source.Packet({255, 128}, enttec::net::kSacnOptionTerminated));
    EXPECT_TRUE(bridgetest::ProShows(emu, {0, 0}, 10000)) << "the source's end never showed";
    const pid_t pid = pid_t(std::strtol(Slurp(pidFile).c_str(), nullptr, 10));
    if (pid > 0)
        kill(pid, SIGTERM);
    run.join();
    return r;
}

TEST(Golden, BridgeEvents)
{
    if (!bridgetest::InNamespace()) {
        std::string why;
        if (!bridgetest::RunInNamespace("Golden.BridgeEvents", &why))
            GTEST_SKIP() << why;
        return;
    }
    const std::vector<std::string> args = {"--sacn", "1",        "--bind", "127.0.0.1",
                                           "--loss", "blackout", "--name", "golden"};
    for (const bool json : {false, true}) {
        WidgetEmulator emu;
        ASSERT_TRUE(emu.Ok());
        std::vector<std::string> full = args, shown = {"bridge", "@NODE@"};
        if (json)
            full.push_back("--json");
        shown.insert(shown.end(), full.begin(), full.end());
        // Each JSON event's time is the clock's.
        ExpectGolden(json ? "bridge-events-json" : "bridge-events", shown, Bridge(emu, full),
                     {{Literal(emu.NodePath()), "@NODE@"}, {R"("time":[0-9.]+)", R"("time":@TIME@)"}});
    }
}

}  // namespace
