// dmxusb list on sysfs fixture trees, with --probe against the emulator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "sysfs_fixture.h"

#include "dmxusb_fixture.h"

namespace {

using namespace dmxusbtest;

// ---- list.

TEST(ListTest, JsonListsExactlyTheFixturesNodes)
{
    // Builds a tree with two USB nodes and two entries that must stay out of the list, then checks
    // the JSON in full, the table's columns, and a system with no sysfs tree at all.
    SysfsFixture tree;
    ASSERT_TRUE(tree.Ok());
    tree.AddUsbSerial("ttyUSB0", 1, SysfsUsb(), "ftdi_sio",
                      "usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0");
    tree.AddDmxLink("pro-A6008isP", "ttyUSB0");
    SysfsUsb acm;
    acm.idVendor = "2341";
    acm.idProduct = "0043";
    // An attribute the device does not have must come out as null in the JSON, not as an empty
    // string.
    acm.manufacturer.reset();
    acm.serial.reset();
    acm.product = "Uno";
    tree.AddAcm("ttyACM0", 2, acm);
    // Neither this platform port nor the dangling entry after it may be listed: the expected array
    // has the two USB nodes alone.
    tree.AddPlatformTty("ttyS0");
    tree.AddDanglingTty("ttyUSB9");
    // Both roots point into the fixture, so devices on the machine running the test cannot get
    // into the result.
    const std::vector<std::string> env = {"DMXUSB_SYSFS=" + tree.Sys(), "DMXUSB_DEV=" + tree.Dev()};
    const ProgramResult r = Dmxusb({"list", "--json"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The array comparison is sensitive to order: ttyACM0 comes first although ttyUSB0 was added
    // before it.
    const Json expected = Json::array({
        {{"node", tree.Dev() + "/ttyACM0"},
         {"dmx_name", nullptr},
         {"by_id", nullptr},
         {"vendor_id", "2341"},
         {"product_id", "0043"},
         {"manufacturer", nullptr},
         {"product", "Uno"},
         {"serial", nullptr},
         {"driver", "cdc_acm"},
         {"ftdi", false}},
        {{"node", tree.Dev() + "/ttyUSB0"},
         {"dmx_name", tree.Dev() + "/dmx/pro-A6008isP"},
         {"by_id", tree.Dev() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0"},
         {"vendor_id", "0403"},
         {"product_id", "6001"},
         {"manufacturer", "FTDI"},
         {"product", "FT232R USB UART"},
         {"serial", "A6008isP"},
         {"driver", "ftdi_sio"},
         {"ftdi", true}},
    });
    EXPECT_EQ(Json::parse(r.out), expected) << r.out;

    // The table: a header, one aligned line per node, FTDI marked, the /dev/dmx
    // name beside the node.
    const ProgramResult t = Dmxusb({"list"}, env);
    ASSERT_EQ(t.status, 0) << t.err;
    std::istringstream in(t.out);
    std::vector<std::string> rows;
    for (std::string l; std::getline(in, l);)
        rows.push_back(l);
    // The header, two nodes and the closing note that explains the asterisk.
    ASSERT_EQ(rows.size(), 4u) << t.out;
    const std::string dmxName = tree.Dev() + "/dmx/pro-A6008isP";
    // A dash padded to the width of the longest name, which is what keeps the next column aligned.
    const std::string noName = "-" + std::string(dmxName.size() - 1, ' ');
    // A match at 1, not 0, leaves one character in front: the marker column, blank here because
    // the node is not FTDI. The FTDI row below has its asterisk there.
    EXPECT_EQ(rows[1].find("  " + tree.Dev() + "/ttyACM0  " + noName + "  2341:0043  cdc_acm   -"), 1u)
        << t.out;
    EXPECT_EQ(rows[2].rfind(
                  "*  " + tree.Dev() + "/ttyUSB0  " + dmxName + "  0403:6001  ftdi_sio  A6008isP", 0),
              0u)
        << t.out;
    // The heading must start at the same offset as the values under it.
    EXPECT_EQ(rows[0].find("USB ID"), rows[1].find("2341"));
    EXPECT_EQ(rows[3].rfind("* FTDI 0403:6001", 0), 0u);

    // Missing directories mean no devices, not a failure: status 0 and an empty array.
    const ProgramResult none =
        Dmxusb({"list", "--json"}, {"DMXUSB_SYSFS=/nonexistent", "DMXUSB_DEV=/nonexistent"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(Json::parse(none.out), Json::array());
}

// Three nodes, three outcomes: ttyUSB0 leads to the emulator and answers, ttyUSB1 is FTDI but a
// plain file, and ttyACM0 is not FTDI, so it is probed only in the second run, with --all.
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
    // The fixture's file has to go first, as symlink() does not replace an existing name.
    ASSERT_EQ(unlink(node0.c_str()), 0);
    ASSERT_EQ(symlink(emu.NodePath().c_str(), node0.c_str()), 0);
    const std::string node1 = tree.Dev() + "/ttyUSB1";
    // Kept for the comparison after the probe, which must not have written to a node that is no
    // terminal.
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
    // The probe's result has the same keys as info --json. Its serial is the widget's own,
    // 1234AB09, and stands apart from the USB serial string, FT0, in the entry around it.
    EXPECT_EQ(doc[1].at("info"), Json({{"device", node0},
                                       {"kind", "pro"},
                                       {"firmware", "1.44"},
                                       {"break_count", 9},
                                       {"break_us", 96.03},
                                       {"mab_count", 1},
                                       {"mab_us", 10.67},
                                       {"rate", 40},
                                       {"serial", "1234AB09"},
                                       {"low_latency", true},
                                       {"latency_timer_ms", 16}}));
    EXPECT_EQ(doc[1].at("serial"), "FT0") << "the USB serial string stays";
    EXPECT_EQ(doc[2].at("answers"), false);
    EXPECT_EQ(doc[2].at("reason"), "not a terminal");
    EXPECT_EQ(Slurp(node1), before);

    const ProgramResult all = Dmxusb({"list", "--probe", "--all"}, env);
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.out.find("DMX USB PRO 1.44 1234AB09"), std::string::npos) << all.out;
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 5) << all.out;  // head, 3 nodes, note
    const std::string acmLine = all.out.substr(all.out.find("ttyACM0"));
    // The text is cut at the end of the ttyACM0 line, since ttyUSB1 gives the same reason on a
    // line of its own.
    EXPECT_NE(acmLine.substr(0, acmLine.find('\n')).find("not a terminal"), std::string::npos)
        << all.out;
}

// Two nodes that accept the request and never reply, so each probe runs to its limit and the total
// time shows whether the probes overlap.
TEST(ListTest, SilentNodesAreProbedTogether)
{
    WidgetEmulator a, b;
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
    // The steady clock is not moved by changes to the system time, which could otherwise spoil the
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = Dmxusb({"list", "--probe", "--json"},
                                   {"DMXUSB_SYSFS=" + tree.Sys(), "DMXUSB_DEV=" + tree.Dev()});
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    ASSERT_EQ(r.status, 0) << r.err;
    const Json doc = Json::parse(r.out);
    ASSERT_EQ(doc.size(), 2u);
    for (const Json& n : doc) {
        EXPECT_EQ(n.at("answers"), false);
        EXPECT_EQ(n.at("reason"), "no answer");
    }
    // One detection limit (1 s) for both, not one after the other.
    EXPECT_LT(ms, 1900);
    // A single request each: silence is waited out, not answered with another try.
    EXPECT_EQ(a.Requests(3), 1);
    EXPECT_EQ(b.Requests(3), 1);
}

}  // namespace

namespace {

using namespace dmxusbtest;

// A device names itself: its strings reach the terminal only escaped and cut,
// and JSON only as valid UTF-8 (each stray byte U+FFFD), otherwise whole.
TEST(ListTest, DescriptorStringsAreEscapedAndCut)
{
    SysfsFixture tree;
    ASSERT_TRUE(tree.Ok());
    SysfsUsb usb;
    const char kHostile[] = "\x1b]0;pwned\x07\x1b[2J\nrow\0hidden";
    // The length is given because the text holds a NUL: built from the pointer alone, the string
    // would end at "row". The 1 taken off is the literal's terminator.
    const std::string hostile(kHostile, sizeof kHostile - 1);
    usb.product = hostile;
    usb.manufacturer = std::string(100000, 'M');
    // Neither byte is valid UTF-8 here: FF never is, and C3 needs a continuation byte where "("
    // follows.
    usb.serial = "A\xff\xc3(B";
    tree.AddUsbSerial("ttyUSB0", 1, usb, "ftdi_sio");
    const std::vector<std::string> env = {"DMXUSB_SYSFS=" + tree.Sys(), "DMXUSB_DEV=" + tree.Dev()};

    const ProgramResult t = Dmxusb({"list"}, env);
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out.find('\x1b'), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find('\x07'), std::string::npos);
    EXPECT_EQ(t.out.find('\0'), std::string::npos);
    // Control bytes appear as \x and two hex digits, the newline and the NUL among them, so the
    // string stays on its row and nothing after the NUL is lost.
    EXPECT_NE(t.out.find("\\x1b]0;pwned\\x07\\x1b[2J\\x0arow\\x00hidden"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("A\\xff\\xc3(B"), std::string::npos) << t.out;
    // The cut comes after 40 characters and is marked by an ellipsis, the bytes E2 80 A6; the
    // search for 41 in a row shows that no more gets through.
    EXPECT_NE(t.out.find(std::string(40, 'M') + "\xE2\x80\xA6"), std::string::npos);
    EXPECT_EQ(t.out.find(std::string(41, 'M')), std::string::npos);
    EXPECT_EQ(std::count(t.out.begin(), t.out.end(), '\n'), 3) << "head, the node, the note:\n" << t.out;
    EXPECT_LT(t.out.size(), 1000u);

    const ProgramResult j = Dmxusb({"list", "--json"}, env);
    ASSERT_EQ(j.status, 0) << j.err;
    const Json doc = Json::parse(j.out);
    ASSERT_EQ(doc.size(), 1u);
    // Parsing undoes the JSON escapes, so the product must come back byte for byte, with its
    // control characters and the part after the NUL.
    EXPECT_EQ(doc[0].at("product"), hostile);
    EXPECT_EQ(doc[0].at("manufacturer"), std::string(100000, 'M'));
    // Each bad byte becomes its own U+FFFD (EF BF BD), and the "(" after C3 is kept, not swallowed
    // as part of a broken sequence.
    EXPECT_EQ(doc[0].at("serial"), "A\xEF\xBF\xBD\xEF\xBF\xBD(B");
}

}  // namespace
