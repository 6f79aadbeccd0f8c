// Discovery on fixture trees laid out as the kernel lays out sysfs and /dev.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "sysfs_fixture.h"
#include <enttec/discovery.h>

using namespace enttec;

// Beside the type, where a comparison in the library's namespace finds them.
namespace enttec {

bool operator==(const SerialNode& a, const SerialNode& b)
{
    return a.node == b.node && a.byId == b.byId && a.dmxName == b.dmxName && a.vendorId == b.vendorId &&
           a.productId == b.productId && a.manufacturer == b.manufacturer && a.product == b.product &&
           a.serial == b.serial && a.driver == b.driver && a.ftdi == b.ftdi;
}

void PrintTo(const SerialNode& n, std::ostream* os)
{
    auto text = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "absent"; };
    *os << "{" << n.node << " by-id=" << text(n.byId) << " dmx=" << text(n.dmxName) << " "
        << text(n.vendorId) << ":" << text(n.productId) << " manufacturer=" << text(n.manufacturer)
        << " product=" << text(n.product) << " serial=" << text(n.serial) << " driver=" << text(n.driver)
        << (n.ftdi ? " ftdi" : "") << "}";
}

}  // namespace enttec

namespace {

namespace fs = std::filesystem;
using Usb = SysfsFixture::Usb;

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tree.Ok()); }
    std::string dev(const std::string& name) const { return tree.Dev() + "/" + name; }
    std::string byId(const std::string& name) const { return tree.Dev() + "/serial/by-id/" + name; }

    SysfsFixture tree;
};

// One tree with every kind of entry; the listing must be exactly these rows,
// in natural order (strcmp would put ttyUSB10 before ttyUSB2).
TEST_F(DiscoveryTest, ListsUsbSerialAndAcmNodesWithTheirUsbDevice)
{
    const std::string ftdiLink = "usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0";
    tree.AddUsbSerial("ttyUSB10", 3, Usb(), "ftdi_sio", ftdiLink);

    // A device with no string descriptors.
    const Usb bare{"0403", "6001", std::nullopt, std::nullopt, std::nullopt};
    tree.AddUsbSerial("ttyUSB2", 4, bare);

    Usb prolific{"067B", "2303", std::string("Prolific Technology Inc."),
                 std::string("USB-Serial Controller"), std::string("")};  // empty serial file
    tree.AddUsbSerial("ttyUSB1", 5, prolific, "pl2303");

    const std::string acmLink = "usb-Arduino__www.arduino.cc__0043_7563331-if00";
    tree.AddAcm("ttyACM0", 6,
                Usb{"2341", "0043", std::string("Arduino (www.arduino.cc)"), std::nullopt,
                    std::string("7563331")},
                acmLink);

    tree.AddPlatformTty("ttyS0");  // not USB: never listed
    tree.AddDanglingTty("ttyUSB5");  // device link to a device that is gone
    tree.AddUsbSerial("ttyUSB7", 7);  // unplugged while we look: its devices vanish
    fs::remove_all(tree.Sys() + "/devices/pci0000:00/0000:00:14.0/usb1/1-7");
    tree.AddByIdLink("usb-gone-if00-port0", "../../ttyUSB42");  // dangling by-id link
    tree.AddByIdLink("pci-serial8250", "../../ttyS0");

    const std::vector<SerialNode> expected = {
        {dev("ttyACM0"), byId(acmLink), "2341", "0043", std::string("Arduino (www.arduino.cc)"),
         std::nullopt, std::string("7563331"), "cdc_acm", false, std::nullopt},
        {dev("ttyUSB1"), std::nullopt, "067b", "2303", std::string("Prolific Technology Inc."),
         std::string("USB-Serial Controller"), std::nullopt, "pl2303", false, std::nullopt},
        {dev("ttyUSB2"), std::nullopt, "0403", "6001", std::nullopt, std::nullopt, std::nullopt,
         "ftdi_sio", true, std::nullopt},
        {dev("ttyUSB10"), byId(ftdiLink), "0403", "6001", std::string("FTDI"),
         std::string("FT232R USB UART"), std::string("A6008isP"), "ftdi_sio", true, std::nullopt},
    };
    EXPECT_EQ(ListSerialNodes(tree.Sys(), tree.Dev()), expected);
}

TEST_F(DiscoveryTest, FtdiOnlyForVendor0403Product6001)
{
    tree.AddUsbSerial("ttyUSB0", 1, Usb{"0403", "6010", {}, {}, {}});  // FT2232H: ftdi_sio, not marked
    tree.AddUsbSerial("ttyUSB1", 2, Usb{"0403", "6001", {}, {}, {}});
    tree.AddUsbSerial("ttyUSB2", 3, Usb{"4030", "0160", {}, {}, {}});
    tree.AddUsbSerial("ttyUSB3", 4, Usb{"403", "6001", {}, {}, {}});  // not four digits: unknown
    const auto nodes = ListSerialNodes(tree.Sys(), tree.Dev());
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_FALSE(nodes[0].ftdi);
    EXPECT_TRUE(nodes[1].ftdi);
    EXPECT_FALSE(nodes[2].ftdi);
    EXPECT_FALSE(nodes[3].ftdi);
    EXPECT_EQ(nodes[3].vendorId, std::nullopt);
    EXPECT_EQ(nodes[3].productId, "6001");
}

// A tty bound to neither a usb-serial port nor a USB interface keeps its name
// and driver; nothing is read from a parent that is not a USB device.
TEST_F(DiscoveryTest, UnknownBusGivesNoUsbFields)
{
    const std::string devDir = tree.Sys() + "/devices/platform/other";
    fs::create_directories(devDir + "/tty/ttyUSB0");
    fs::create_directory_symlink("../../../bus/platform", devDir + "/subsystem");
    fs::create_directories(tree.Sys() + "/bus/platform/drivers/odd");
    fs::create_directory_symlink("../../../bus/platform/drivers/odd", devDir + "/driver");
    fs::create_directory_symlink("../../../other", devDir + "/tty/ttyUSB0/device");
    fs::create_directory_symlink("../../devices/platform/other/tty/ttyUSB0",
                                 tree.Sys() + "/class/tty/ttyUSB0");
    std::ofstream(tree.Sys() + "/devices/platform/idVendor") << "0403\n";
    std::ofstream(tree.Sys() + "/devices/platform/idProduct") << "6001\n";

    const auto nodes = ListSerialNodes(tree.Sys(), tree.Dev());
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].node, dev("ttyUSB0"));
    EXPECT_EQ(nodes[0].driver, "odd");
    EXPECT_EQ(nodes[0].vendorId, std::nullopt);
    EXPECT_FALSE(nodes[0].ftdi);
    EXPECT_FALSE(nodes[0].manufacturer.has_value());
}

TEST_F(DiscoveryTest, MissingTreesGiveNothing)
{
    EXPECT_TRUE(ListSerialNodes(tree.Root() + "/no-sys", tree.Dev()).empty());
    EXPECT_TRUE(ListSerialNodes(tree.Sys(), tree.Dev()).empty());  // no tty at all

    // No by-id folder: the node is still listed, without a link.
    tree.AddUsbSerial("ttyUSB0", 1);
    const auto nodes = ListSerialNodes(tree.Sys(), tree.Root() + "/no-dev");
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].node, tree.Root() + "/no-dev/ttyUSB0");
    EXPECT_EQ(nodes[0].byId, std::nullopt);
}

TEST_F(DiscoveryTest, RootsWithTrailingSlashGiveTheSamePaths)
{
    tree.AddUsbSerial("ttyUSB0", 1, Usb(), "ftdi_sio", "usb-FTDI-if00-port0");
    const auto nodes = ListSerialNodes(tree.Sys() + "/", tree.Dev() + "/");
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].node, dev("ttyUSB0"));
    EXPECT_EQ(nodes[0].byId, byId("usb-FTDI-if00-port0"));
}

// The stream reopens a replugged interface by its stable name: whatever path
// it was opened by, the link is the one that resolves to the same file.
TEST_F(DiscoveryTest, FindByIdLinkResolvesBothSides)
{
    const std::string link = "usb-ENTTEC_DMX_USB_PRO_EN123456-if00-port0";
    tree.AddUsbSerial("ttyUSB0", 1, Usb(), "ftdi_sio", link);
    tree.AddUsbSerial("ttyUSB1", 2);
    tree.AddByIdLink("a-dangling-one", "../../ttyUSB9");
    fs::create_symlink("ttyUSB0", tree.Dev() + "/dmx");  // another name for the node

    struct Case {
        std::string path, devRoot, expected;
    };
    const Case cases[] = {
        {dev("ttyUSB0"), tree.Dev(), byId(link)},
        {byId(link), tree.Dev(), byId(link)},
        {dev("dmx"), tree.Dev(), byId(link)},
        {tree.Dev() + "/serial/../ttyUSB0", tree.Dev(), byId(link)},
        {dev("ttyUSB1"), tree.Dev(), ""},  // no link of its own
        {dev("ttyUSB9"), tree.Dev(), ""},  // gone: the dangling link is not it
        {dev("ttyUSB0"), tree.Root() + "/no-dev", ""},
        {"", tree.Dev(), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindByIdLink(c.path, c.devRoot), c.expected) << c.path << " under " << c.devRoot;
}

// The stream reopens by the package's /dev/dmx name where udev made one, else
// by the by-id link.
TEST_F(DiscoveryTest, FindStableLinkPrefersTheDmxName)
{
    const std::string link = "usb-ENTTEC_DMX_USB_PRO_EN123456-if00-port0";
    tree.AddUsbSerial("ttyUSB0", 1, Usb(), "ftdi_sio", link);
    tree.AddDmxLink("pro-EN123456", "ttyUSB0");
    tree.AddUsbSerial("ttyUSB1", 2, Usb(), "ftdi_sio", "usb-FTDI_FT232R_USB_UART_X-if00-port0");
    tree.AddUsbSerial("ttyUSB2", 3);
    tree.AddDmxLink("open-gone", "ttyUSB7");
    const std::string dmx = tree.Dev() + "/dmx/pro-EN123456";

    struct Case {
        std::string path, dmxLink, stable;
    };
    const Case cases[] = {
        {dev("ttyUSB0"), dmx, dmx},
        {byId(link), dmx, dmx},
        {dmx, dmx, dmx},
        {dev("ttyUSB1"), "", byId("usb-FTDI_FT232R_USB_UART_X-if00-port0")},
        {dev("ttyUSB2"), "", ""},
        {dev("ttyUSB7"), "", ""},  // the dangling name is not it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindDmxLink(c.path, tree.Dev()), c.dmxLink) << c.path;
        EXPECT_EQ(FindStableLink(c.path, tree.Dev()), c.stable) << c.path;
    }
    const auto nodes = ListSerialNodes(tree.Sys(), tree.Dev());
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].dmxName, dmx);
    EXPECT_EQ(nodes[1].dmxName, std::nullopt);
}

// udev can give one node several by-id links (an interface that changed its
// serial, a rule of the user's): always the first by name, whatever the
// order they were made in or the folder lists them in.
TEST_F(DiscoveryTest, SeveralByIdLinksToOneNodeGiveTheFirstByName)
{
    tree.AddUsbSerial("ttyUSB0", 1);
    for (const char* name : {"usb-d-if00-port0", "usb-b-if00-port0", "usb-e-if00-port0",
                             "usb-a-if00-port0", "usb-c-if00-port0"})
        tree.AddByIdLink(name, "../../ttyUSB0");
    const auto nodes = ListSerialNodes(tree.Sys(), tree.Dev());
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].byId, byId("usb-a-if00-port0"));
    EXPECT_EQ(FindByIdLink(dev("ttyUSB0"), tree.Dev()), byId("usb-a-if00-port0"));
}

// A dev root given with a detour (DEV/serial/..): the node and the link are
// the same files, so the link is found; paths stay under the root as given.
TEST_F(DiscoveryTest, DevRootThatIsNotCanonicalStillFindsTheLink)
{
    const std::string link = "usb-ENTTEC_DMX_USB_PRO_EN000001-if00-port0";
    tree.AddUsbSerial("ttyUSB0", 1, Usb(), "ftdi_sio", link);
    const std::string root = tree.Dev() + "/serial/..";
    const auto nodes = ListSerialNodes(tree.Sys(), root);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].node, root + "/ttyUSB0");
    EXPECT_EQ(nodes[0].byId, root + "/serial/by-id/" + link);
    EXPECT_EQ(FindByIdLink(dev("ttyUSB0"), root), root + "/serial/by-id/" + link);
}

// The generator the dmxusb benchmark uses: every node with its own link and
// serial, in order, whatever the directory order of the tree.
TEST_F(DiscoveryTest, SixtyFourNodeFixture)
{
    tree.AddFtdiNodes(64);
    const auto nodes = ListSerialNodes(tree.Sys(), tree.Dev());
    ASSERT_EQ(nodes.size(), 64u);
    for (int i = 0; i < 64; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nodes[i].node, dev("ttyUSB" + std::to_string(i)));
        EXPECT_EQ(nodes[i].byId, byId(SysfsFixture::FtdiById(i)));
        EXPECT_EQ(nodes[i].serial, "FT" + std::to_string(i));
        EXPECT_TRUE(nodes[i].ftdi);
    }
}

}  // namespace
