// dmxusb info and set against the emulator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dmxusb_fixture.h"
#include "sysfs_fixture.h"

namespace {

using namespace dmxusbtest;

// ---- info and set.

TEST(InfoTest, JsonHasTheEmulatorsConfiguration)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    // The counts give the times expected below: 20 x 10.67 = 213.4 and 3 x 10.67 = 32.01. The
    // firmware's low byte comes first, so 15, 2 reads as 2.15.
    emu.SetConfig({15, 2, 20, 3, 30});  // firmware 2.15, break 20, MAB 3, 30 frames/s
    emu.SetSerialNumber({0x00, 0xC0, 0xFF, 0xEE});
    // A widget that keeps sending its DMX input: frames before every reply.
    const std::vector<uint8_t> input = testbench::DmxInPayload(0, std::vector<uint8_t>(513, 7));
    // Two label 5 frames go out ahead of the answer to label 3, so info has to pass over messages
    // it did not ask for and still find its reply.
    emu.On(3, 0, {Step::Message(5, input), Step::Message(5, input), Step::Answer()});
    const std::string node = emu.NodePath();
    const ProgramResult r = Dmxusb({"info", node, "--json"}, StandinEnv(node));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Json doc = Json::parse(r.out);  // one document, nothing else
    // The whole document is compared, so an extra or missing key fails as well as a wrong value.
    // The latency timer is null because the emulator's node has no sysfs entry to read it from.
    const Json expected = {{"device", node},
                           {"kind", "pro"},
                           {"firmware", "2.15"},
                           {"break_count", 20},
                           {"break_us", 213.4},
                           {"mab_count", 3},
                           {"mab_us", 32.01},
                           {"rate", 30},
                           {"serial", "00C0FFEE"},
                           {"low_latency", true},
                           {"latency_timer_ms", nullptr}};
    EXPECT_EQ(doc, expected) << r.out;
    EXPECT_EQ(r.out.find("<RX>"), std::string::npos);
}

// info asks for low latency (the probe does) and says what the node's USB
// latency timer is, from sysfs; a node that refuses is still read, and says
// so. Looking sends no DMX output: a look the widget holds stays.
struct LatencyCase {
    const char* name;
    std::optional<std::string> timer;  // the fixture's latency_timer
    bool refuse;  // the node refuses TIOCSSERIAL
    // Only the text after the label: the test adds "latency:" and the newline at each end.
    const char* line;  // info's latency line
};

// GoogleTest finds this through the type's namespace, so it must stay beside the struct; a failure
// then shows the case name in place of raw bytes.
void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

class InfoLatencyTest : public ::testing::TestWithParam<LatencyCase> {};

// Gives the emulator a place in a sysfs tree: the fixture makes ttyUSB0 with its USB attributes,
// then the node is swapped for a link to the emulator's pseudo-terminal. dmxusb looks up the
// latency timer under the name ttyUSB0 while its reads and writes reach the emulator.
TEST_P(InfoLatencyTest, SaysTheLatencyTimerAndWhetherLowLatencyWasTaken)
{
    const LatencyCase& c = GetParam();
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    SysfsFixture tree;
    ASSERT_TRUE(tree.Ok());
    SysfsFixture::Usb usb;
    usb.latencyTimer = c.timer;
    tree.AddUsbSerial("ttyUSB0", 1, usb);
    const std::string node = tree.Dev() + "/ttyUSB0";
    // The fixture has already put a file at this path, and symlink() fails on a name that exists.
    ASSERT_EQ(unlink(node.c_str()), 0);
    ASSERT_EQ(symlink(emu.NodePath().c_str(), node.c_str()), 0);
    std::vector<std::string> env = StandinEnv(emu.NodePath());
    env.push_back("DMXUSB_SYSFS=" + tree.Sys());
    env.push_back("DMXUSB_DEV=" + tree.Dev());
    if (c.refuse)
        env.push_back("DMX_STANDIN_FAIL=SetSerial");

    const ProgramResult t = Dmxusb({"info", node}, env);
    ASSERT_EQ(t.status, 0) << t.err;
    // The newline on each side makes this a match of the whole line: with a timer of 1 the text
    // must end at "1 ms", with no udev hint after it.
    EXPECT_NE(t.out.find(std::string("\nlatency:   ") + c.line + "\n"), std::string::npos) << t.out;
    const ProgramResult j = Dmxusb({"info", node, "--json"}, env);
    ASSERT_EQ(j.status, 0) << j.err;
    const Json doc = Json::parse(j.out);
    EXPECT_EQ(doc.at("low_latency"), !c.refuse);
    // Both branches are wrapped in Json because the conditional needs one type: "16" becomes the
    // number 16, an absent timer becomes null.
    EXPECT_EQ(doc.at("latency_timer_ms"), c.timer ? Json(std::stoi(*c.timer)) : Json(nullptr));
    // The same emulator served both runs, so this covers the text output and the JSON output.
    EXPECT_TRUE(DmxOut(emu).empty()) << "info sent a DMX output message";
}

const LatencyCase kLatencyCases[] = {
    {"DriverDefault", std::string("16"), false,
     "low latency taken; USB latency timer 16 ms (the package's udev rule makes it 1 ms)"},
    {"SetByTheRule", std::string("1"), false, "low latency taken; USB latency timer 1 ms"},
    {"Refused", std::string("16"), true,
     "low latency refused by the node: its answers wait for its USB latency timer, 16 ms (the package's "
     "udev "
     "rule makes it 1 ms)"},
    {"NoAttribute", std::nullopt, false, "low latency taken; USB latency timer unknown (not in sysfs)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, InfoLatencyTest, ::testing::ValuesIn(kLatencyCases),
                         [](const ::testing::TestParamInfo<LatencyCase>& i) {
                             // The name becomes part of the test's name: letters, digits and
                             // underscores, and unique within the suite.
                             return std::string(i.param.name);
                         });

// info and set give the node up when they end: on a pseudo-terminal the
// exclusive mode outlives the process unless it is cleared, and a user's next
// run would be refused as busy.
TEST(InfoTest, InfoAndSetLeaveTheNodeShared)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info"}, std::vector<std::string>{"set", "--rate", "30"}}) {
        // A new pseudo-terminal for each command, so a mode left by info cannot show up in the
        // check on set.
        WidgetEmulator emu;
        ASSERT_TRUE(emu.Ok());
        const std::string node = emu.NodePath();
        // The node goes between the command and its options: {"set", node, "--rate", "30"}.
        std::vector<std::string> argv = {args[0], node};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        const ProgramResult r = Dmxusb(argv, {});
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
        // On a node left exclusive this open fails with EBUSY, but not for a privileged process;
        // the ioctl below catches the mode in that case too. O_NOCTTY keeps the node from becoming
        // the test's controlling terminal.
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
    // No steps means no reply to label 10, the serial number request. info must take the silence
    // as "no serial" and still end with status 0.
    emu.On(10, 0, {});
    const std::string node = emu.NodePath();
    const ProgramResult json = Dmxusb({"info", node, "--json"}, StandinEnv(node));
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(Json::parse(json.out).at("serial").is_null());

    const ProgramResult text = Dmxusb({"info", node}, StandinEnv(node));
    ASSERT_EQ(text.status, 0) << text.err;
    // The emulator's default configuration, compared as a whole text: 9 x 10.67 = 96.03. The bytes
    // C2 B5 are the micro sign in UTF-8.
    EXPECT_EQ(text.out, "device:    " + node +
                            "\n"
                            "interface: Enttec DMX USB PRO\n"
                            "firmware:  1.44\n"
                            "break:     96.03 \xC2\xB5s (9 x 10.67 \xC2\xB5s)\n"
                            "mab:       10.67 \xC2\xB5s (1 x 10.67 \xC2\xB5s)\n"
                            "rate:      40 frames/s\n"
                            "serial:    none given\n"
                            "latency:   low latency taken; USB latency timer unknown (not in sysfs)\n");
}

// Break and MAB counts as microseconds: the count x 10.67 to two decimals,
// never a binary fraction.
class TimesTest : public ::testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(TimesTest, BreakAndMabTimesAreTwoDecimals)
{
    const auto& [count, us] = GetParam();
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    // One count serves as both break and MAB, so a single expected text checks both fields.
    emu.SetConfig({44, 1, uint8_t(count), uint8_t(count), 40});
    const std::string node = emu.NodePath();
    const ProgramResult json = Dmxusb({"info", node, "--json"}, StandinEnv(node));
    ASSERT_EQ(json.status, 0) << json.err;
    // The raw text is searched, up to the comma and newline after the number, so a tail of binary
    // digits fails: 41 x 10.67 must be printed as 437.47 and no longer.
    EXPECT_NE(json.out.find(std::string("\"break_us\": ") + us + ",\n"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(std::string("\"mab_us\": ") + us + ",\n"), std::string::npos) << json.out;
    const ProgramResult text = Dmxusb({"info", node}, StandinEnv(node));
    EXPECT_NE(text.out.find(std::string("break:     ") + us + " \xC2\xB5s (" + std::to_string(count) +
                            " x 10.67"),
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
    emu.SetConfig({44, 1, 9, 1, 41});
    const std::string node = emu.NodePath();
    // Only the break is given, so set has to read the MAB and rate from the widget to fill the
    // message, and meets the 41 there.
    const ProgramResult r = Dmxusb({"set", node, "--break", "10"}, StandinEnv(node));
    EXPECT_EQ(r.status, 1) << r.err;
    // rfind with position 0 tests for a prefix; what follows the message on standard error is left
    // open.
    EXPECT_EQ(
        r.err.rfind(
            "dmxusb: set: the widget's present values (break 9, mab 1, rate 41) cannot be sent back "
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
    const ProgramResult r =
        Dmxusb({"set", node, "--break", "10", "--mab", "2", "--rate", "30"}, StandinEnv(node));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Byte by byte: start 7E, label 4, length 5 with the low byte first, then the payload, then
    // end E7. The payload is a two-byte user data size of 0, break 0A (10), MAB 02 and rate 1E
    // (30).
    const std::vector<uint8_t> label4 = {0x7E, 0x04, 0x05, 0x00, 0x00, 0x00, 0x0A, 0x02, 0x1E, 0xE7};
    const std::vector<uint8_t> raw = emu.RawBytes();
    int found = 0;
    // Counts the occurrences: each search resumes one byte after the last match, and the loop ends
    // when search returns raw.end().
    for (auto it = raw.begin();
         (it = std::search(it, raw.end(), label4.begin(), label4.end())) != raw.end(); ++it)
        ++found;
    EXPECT_EQ(found, 1);
    EXPECT_EQ(emu.Requests(4), 1);
    EXPECT_NE(r.out.find("break:     106.70 \xC2\xB5s (10 x 10.67"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mab:       21.34 \xC2\xB5s (2 x 10.67"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rate:      30 frames/s"), std::string::npos) << r.out;

    // Only the rate given: break and MAB stay as the widget has them now.
    emu.ClearReceived();
    // 0 is a rate like the others here, so it must be sent and not be taken for "option not
    // given".
    const ProgramResult j = Dmxusb({"set", node, "--rate", "0", "--json"}, StandinEnv(node));
    ASSERT_EQ(j.status, 0) << j.err;
    const Json doc = Json::parse(j.out);
    EXPECT_EQ(doc.at("break_count"), 10);
    EXPECT_EQ(doc.at("mab_count"), 2);
    EXPECT_EQ(doc.at("rate"), 0);
    const std::vector<testbench::Message> msgs = emu.Messages();
    // The first label 4 since the emulator's record was cleared, so it belongs to this run and not
    // to the earlier set.
    const auto m4 =
        std::find_if(msgs.begin(), msgs.end(), [](const testbench::Message& m) { return m.label == 4; });
    ASSERT_NE(m4, msgs.end());
    EXPECT_EQ(m4->payload, (std::vector<uint8_t>{0, 0, 10, 2, 0}));
}

}  // namespace
