// The package's udev rule (dist/60-dmxusb.rules) against the sysfs trees that
// dmxemu --sysfs and the fixture lay out: the DMX USB PRO and the OPEN DMX USB
// get the seat's access, the services' group, ModemManager's ignore flag and
// the /dev/dmx name that dmxemu (and so discovery) shows; no other FTDI or
// serial device gets anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "run_program.h"
#include "served_dmxemu.h"
#include "sysfs_fixture.h"
#include "test_support.h"
#include "udev_rules.h"

namespace {

namespace fs = std::filesystem;
using udevrules::Outcome;

// What udev's path_id gives for a USB serial node in the fixture's layout
// (.../pci0000:00/0000:00:14.0/usb1/1-P/1-P:1.0/...): pci-0000:00:14.0-usb-0:P:1.0.
std::map<std::string, std::string> PathId(const std::string& name, const std::string& sysPath)
{
    if (name != "path_id")
        return {};
    static const std::regex kPci("^[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\\.[0-9a-f]$");
    static const std::regex kIntf("^[0-9]+-([0-9.]+:[0-9]+\\.[0-9]+)$");
    std::string pciName, usbPath;
    for (const fs::path& part : fs::path(sysPath)) {
        std::smatch m;
        const std::string p = part.string();
        if (std::regex_match(p, kPci))
            pciName = p;
        else if (std::regex_match(p, m, kIntf))
            usbPath = m[1];
    }
    if (pciName.empty() || usbPath.empty())
        return {};
    return {{"ID_PATH", "pci-" + pciName + "-usb-0:" + usbPath}};
}

// The rule applied to the add event of tty NAME in the tree under `sys`.
Outcome RuleOn(const std::string& sys, const std::string& name, const std::string& action = "add")
{
    udevrules::Event ev;
    ev.action = action;
    ev.sysRoot = fs::canonical(sys).string();
    ev.sysPath = fs::canonical(sys + "/class/tty/" + name).string();
    return udevrules::Apply(udevrules::ParseFile(RULES_PATH), ev, PathId);
}

// The same for the add event of the usb-serial port under tty NAME.
Outcome RuleOnPort(const std::string& sys, const std::string& name)
{
    udevrules::Event ev;
    ev.sysRoot = fs::canonical(sys).string();
    ev.sysPath = fs::canonical(sys + "/class/tty/" + name + "/device").string();
    return udevrules::Apply(udevrules::ParseFile(RULES_PATH), ev, PathId);
}

const std::map<std::string, std::string> kLowLatency = {{"latency_timer", "1"}};

void ExpectInterface(const Outcome& o, const std::string& name)
{
    EXPECT_EQ(o.errors, std::vector<std::string>());
    EXPECT_EQ(o.tags, std::set<std::string>{"uaccess"});
    EXPECT_EQ(o.group, "dialout");
    EXPECT_EQ(o.mode, "0660");
    EXPECT_EQ(o.env.count("ID_MM_DEVICE_IGNORE") ? o.env.at("ID_MM_DEVICE_IGNORE") : "", "1");
    EXPECT_EQ(o.symlinks, std::vector<std::string>{name});
    EXPECT_TRUE(o.attrs.empty()) << "the tty's own attributes are left alone";
}

void ExpectNothing(const Outcome& o)
{
    EXPECT_EQ(o.errors, std::vector<std::string>());
    EXPECT_TRUE(o.tags.empty());
    EXPECT_EQ(o.group, "");
    EXPECT_EQ(o.mode, "");
    EXPECT_EQ(o.env.count("ID_MM_DEVICE_IGNORE"), 0u);
    EXPECT_TRUE(o.symlinks.empty());
    EXPECT_TRUE(o.attrs.empty());
}

// The emulator's tree: the rule's name for it is the /dev/dmx link that
// dmxemu lays out, so what discovery lists is what udev makes.
TEST(UdevRuleTest, MatchesTheEmulatedProAndOpenWithTheirDmxNames)
{
    struct Case {
        std::vector<std::string> args;
        std::string link;
    };
    const Case cases[] = {
        {{"--serial", "0x0a", "0xbc", "0x12", "0x34"}, "dmx/pro-0ABC1234"},
        {{"--open"}, "dmx/open-1234AB09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        testsupport::TempDir tmp("udev_rule");
        ASSERT_FALSE(tmp.Path().empty());
        const std::string dir = tmp.File("bench");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--sysfs", dir});
        ServedDmxemu emu(args);
        ASSERT_FALSE(emu.Line().empty());
        ASSERT_FALSE(emu.Line().empty());
        ExpectInterface(RuleOn(dir + "/sys", "ttyUSB0"), c.link);
        const Outcome port = RuleOnPort(dir + "/sys", "ttyUSB0");
        EXPECT_EQ(port.errors, std::vector<std::string>());
        EXPECT_EQ(port.attrs, kLowLatency) << "a latency timer of 1 ms on its usb-serial port";
        EXPECT_EQ(fs::canonical(dir + "/dev/" + c.link), fs::canonical(dir + "/dev/ttyUSB0"))
            << "dmxemu lays out the name the rule makes";
    }
}

TEST(UdevRuleTest, OnlyTheTwoInterfacesMatch)
{
    using Usb = SysfsFixture::Usb;
    auto enttec = [](const char* product) {
        Usb u;
        u.manufacturer = std::string("ENTTEC");
        u.product = std::string(product);
        u.serial = std::string("EN012345");
        return u;
    };
    auto onFt230x = [&](const char* product) {
        Usb u = enttec(product);
        u.idProduct = "6015";
        return u;
    };
    Usb otherMaker = enttec("DMX USB PRO");
    otherMaker.manufacturer = std::string("FTDI");
    Usb noStrings;
    noStrings.manufacturer.reset();
    noStrings.product.reset();
    Usb otherProduct = enttec("DMX USB PRO Mk3");
    struct Case {
        const char* what;
        Usb usb;
        bool acm;
    };
    const Case cases[] = {
        {"an FT232R of its own (FTDI, FT232R USB UART)", Usb(), false},
        {"an FT232R without strings", noStrings, false},
        {"the PRO's strings on another FTDI chip", onFt230x("DMX USB PRO"), false},
        {"the OPEN's strings on another FTDI chip", onFt230x("OPEN DMX USB"), false},
        {"the PRO's product on another maker's FT232R", otherMaker, false},
        {"another Enttec product", otherProduct, false},
        {"the PRO's identity on an ACM node", enttec("DMX USB PRO"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SysfsFixture tree;
        ASSERT_TRUE(tree.Ok());
        const std::string name = c.acm ? "ttyACM0" : "ttyUSB0";
        if (c.acm)
            tree.AddAcm(name, 1, c.usb);
        else
            tree.AddUsbSerial(name, 1, c.usb);
        ExpectNothing(RuleOn(tree.Sys(), name));
        if (!c.acm)
            ExpectNothing(RuleOnPort(tree.Sys(), name));
    }
    SysfsFixture tree;
    ASSERT_TRUE(tree.Ok());
    tree.AddUsbSerial("ttyUSB0", 1, enttec("DMX USB PRO"));
    ExpectInterface(RuleOn(tree.Sys(), "ttyUSB0"), "dmx/pro-EN012345");
    EXPECT_EQ(RuleOnPort(tree.Sys(), "ttyUSB0").attrs, kLowLatency);
    ExpectNothing(RuleOn(tree.Sys(), "ttyUSB0", "remove"));
}

// Without a USB serial string the name is the by-path tail (the name under
// /dev/serial/by-path), never a serial taken from the hub above.
TEST(UdevRuleTest, WithoutASerialTheNameIsTheByPathTail)
{
    SysfsFixture tree;
    ASSERT_TRUE(tree.Ok());
    SysfsFixture::Usb usb;
    usb.manufacturer = std::string("ENTTEC");
    usb.product = std::string("OPEN DMX USB");
    usb.serial.reset();
    tree.AddUsbSerial("ttyUSB3", 4, usb);
    // The root hub carries a serial of its own, as the kernel's do.
    std::ofstream(tree.Sys() + "/devices/pci0000:00/0000:00:14.0/usb1/serial") << "0000:00:14.0\n";
    fs::create_directory_symlink(tree.Sys() + "/bus/usb",
                                 tree.Sys() + "/devices/pci0000:00/0000:00:14.0/usb1/subsystem");
    ExpectInterface(RuleOn(tree.Sys(), "ttyUSB3"), "dmx/open-pci-0000:00:14.0-usb-0:4:1.0-port0");
}

// dist/check-udev-rule: udev itself applies the rule to dmxemu's tree (in a
// mount namespace of its own) and says what the node gets; a node the rule
// does not take gets nothing, with status 1.
bool Have(const std::string& program)
{
    return testbench::RunProgram({"/bin/sh", "-c", "command -v " + program}, {}, 10000).status == 0;
}

TEST(CheckUdevRuleTest, UdevGivesTheEmulatedInterfacesTheirLinkModeGroupTagsAndLatency)
{
    if (!Have("udevadm") || !Have("unshare"))
        GTEST_SKIP() << "no udevadm or unshare here";
    const std::string script = fs::path(RULES_PATH).parent_path().string() + "/check-udev-rule";
    const int kMs = 60000;
    struct Case {
        std::vector<std::string> args;
        std::string link;
    };
    const Case cases[] = {{{}, "/dev/dmx/pro-1234AB09"}, {{"--open"}, "/dev/dmx/open-1234AB09"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        testsupport::TempDir tmp("check_udev_rule");
        std::vector<std::string> argv = {DMXEMU_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"--sysfs", tmp.File("bench"), script});
        const testbench::ProgramResult r = testbench::RunProgram(argv, {}, kMs);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\nlink:           " + c.link + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nmode:           0660\n"), std::string::npos) << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("\ngroup:          dialout \\([0-9]+\\)\n")))
            << r.out;
        EXPECT_NE(r.out.find("\ntags:           uaccess\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nlatency_timer:  1 "), std::string::npos) << r.out;
    }

    SysfsFixture tree;
    ASSERT_TRUE(tree.Ok());
    tree.AddUsbSerial("ttyUSB0", 1);  // an FT232R of its own
    const testbench::ProgramResult none =
        testbench::RunProgram({script, tree.Dev() + "/ttyUSB0"},
                              {"DMXUSB_SYSFS=" + tree.Sys(), "DMXUSB_DEV=" + tree.Dev()}, kMs);
    EXPECT_EQ(none.status, 1) << none.out << none.err;
    EXPECT_NE(none.out.find("\nlink:           none\n"), std::string::npos) << none.out;
    EXPECT_NE(none.out.find("\nlatency_timer:  not written "), std::string::npos) << none.out;
}

}  // namespace
