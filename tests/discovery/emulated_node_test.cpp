// dmxemu --sysfs: discovery finds the emulated interface as it finds a real
// one, by its kernel name and stable link, through an unplug and a replug;
// and the tree goes with dmxemu.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "served_dmxemu.h"
#include "test_support.h"
#include <enttec/discovery.h>

namespace {

using enttec::ListSerialNodes;
using enttec::SerialNode;

// Polls the listing until `done` holds, for at most 5 s.
bool ListingBecomes(const std::string& sys, const std::string& dev,
                    const std::function<bool(const std::vector<SerialNode>&)>& done)
{
    // 5000000000 ns is 5 s. The listing is tested before the clock, so a condition that already
    // holds returns at once, and one listing is made however late the call comes.
    const int64_t end = testsupport::NowNs() + 5000000000LL;
    while (!done(ListSerialNodes(sys, dev))) {
        if (testsupport::NowNs() > end)
            return false;
        usleep(10000);
    }
    return true;
}

TEST(EmulatedNodeTest, ListedAsAnEnttecInterface)
{
    // Declared before the emulator, so it is destroyed after it: dmxemu is stopped before its
    // parent folder goes, even when an ASSERT leaves the test early.
    testsupport::TempDir tmp("dmxemu_sysfs");
    ASSERT_FALSE(tmp.Path().empty());
    const std::string dir = tmp.File("bench");
    // The four serial bytes appear in the names as upper-case hex with the leading zero kept: 0x0a
    // 0xbc 0x12 0x34 gives 0ABC1234.
    ServedDmxemu emu({"--sysfs", dir, "--serial", "0x0a", "0xbc", "0x12", "0x34"});
    // Line() blocks until dmxemu prints, and the order counts: first the node, then the two
    // settings. The listing below is taken once, without polling, so the tree has to be complete
    // by then.
    const std::string node = emu.Line();
    const std::string sys = dir + "/sys", dev = dir + "/dev";
    ASSERT_EQ(emu.Line(), "DMXUSB_SYSFS=" + sys + " DMXUSB_DEV=" + dev);
    const std::string link = dev + "/serial/by-id/usb-ENTTEC_DMX_USB_PRO_0ABC1234-if00-port0";
    EXPECT_EQ(node, link) << "the stable link is the node to use";

    const std::vector<SerialNode> nodes = ListSerialNodes(sys, dev);
    ASSERT_EQ(nodes.size(), 1u);
    const SerialNode& n = nodes[0];
    EXPECT_EQ(n.node, dev + "/ttyUSB0");
    EXPECT_EQ(n.byId, link);
    EXPECT_EQ(n.dmxName, dev + "/dmx/pro-0ABC1234") << "the package's udev rule's name";
    EXPECT_EQ(n.vendorId, "0403");
    EXPECT_EQ(n.productId, "6001");
    EXPECT_EQ(n.manufacturer, "ENTTEC");
    EXPECT_EQ(n.product, "DMX USB PRO");
    EXPECT_EQ(n.serial, "0ABC1234");
    EXPECT_EQ(n.driver, "ftdi_sio");
    EXPECT_TRUE(n.ftdi);

    // Stop() sends SIGTERM and waits for the process to end, so the check for the folder cannot
    // run ahead of the removal. WIFEXITED requires dmxemu to exit by itself with 0; death by the
    // signal fails here.
    const int status = emu.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << "the tree goes with dmxemu";
}

TEST(EmulatedNodeTest, UnplugAndReplugShowInTheListing)
{
    testsupport::TempDir tmp("dmxemu_sysfs");
    ASSERT_FALSE(tmp.Path().empty());
    const std::string dir = tmp.File("bench");
    ServedDmxemu emu({"--sysfs", dir, "--unplug-after", "0.3", "--replug-after", "0.3"});
    ASSERT_FALSE(emu.Line().empty());
    ASSERT_FALSE(emu.Line().empty());
    const std::string sys = dir + "/sys", dev = dir + "/dev";
    const std::string link = dev + "/serial/by-id/usb-ENTTEC_DMX_USB_PRO_1234AB09-if00-port0";
    // The empty listing has to be caught before the replug, so the 10 ms poll must stay well below
    // the 0.3 s delays.
    EXPECT_TRUE(ListingBecomes(sys, dev, [](const std::vector<SerialNode>& l) { return l.empty(); }))
        << "unplugged, the node leaves sys";
    EXPECT_TRUE(ListingBecomes(sys, dev, [&](const std::vector<SerialNode>& l) {
        // The size test comes first because it guards l[0]. A tree that is only partly laid out
        // fails the condition and is polled again.
        return l.size() == 1 && l[0].node == dev + "/ttyUSB1" && l[0].byId == link &&
               l[0].dmxName == dev + "/dmx/pro-1234AB09";
    })) << "replugged as ttyUSB1 behind the same links";
    emu.Stop();
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << "the tree goes with dmxemu";
}

TEST(EmulatedNodeTest, OpenLineIsListedAsAnOpenDmxUsb)
{
    testsupport::TempDir tmp("dmxemu_sysfs");
    ASSERT_FALSE(tmp.Path().empty());
    const std::string dir = tmp.File("bench");
    ServedDmxemu emu({"--open", "--sysfs", dir});
    ASSERT_FALSE(emu.Line().empty());
    ASSERT_FALSE(emu.Line().empty());
    const std::vector<SerialNode> nodes = ListSerialNodes(dir + "/sys", dir + "/dev");
    ASSERT_EQ(nodes.size(), 1u);
    // Without --serial the number is 1234AB09, as for the PRO; the product string and the open-
    // prefix tell the two apart.
    EXPECT_EQ(nodes[0].product, "OPEN DMX USB");
    EXPECT_EQ(nodes[0].byId, dir + "/dev/serial/by-id/usb-ENTTEC_OPEN_DMX_USB_1234AB09-if00-port0");
    EXPECT_EQ(nodes[0].dmxName, dir + "/dev/dmx/open-1234AB09");
}

}  // namespace
