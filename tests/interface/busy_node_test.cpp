// A node that another process holds: the interface object is not available
// and nothing at all is done on the node, whichever side holds it.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "interface_fixture.h"
#include "test_support.h"

namespace ifacetest {
namespace {

using testsupport::HeldInChild;

enum class Holder { Port, DetectedPro, OpenLine };

struct BusyCase {
    const char* name;
    Holder holder;
    _EnttecInterfaces opener;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class BusyInterfaceTest : public InterfaceTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyInterfaceTest, IsNotAvailableAndTouchesNothing)
{
    const BusyCase& c = GetParam();
    const std::string node = emu.NodePath();
    CRS232 port;
    std::unique_ptr<EnttecDMXUSB> held;
    HeldInChild child(
        [&] {
            switch (c.holder) {
            case Holder::Port: return port.OpenSerial(node, O_RDWR | O_NOCTTY) == 0;
            case Holder::DetectedPro: held.reset(new EnttecDMXUSB(DMX_USB_PRO, node)); break;
            case Holder::OpenLine: held.reset(new EnttecDMXUSB(OPEN_DMX_USB, node)); break;
            }
            return held->IsAvailable();
        },
        [&] {
            port.CloseSerial();
            held.reset();
        });
    ASSERT_TRUE(child.Holding());
    // What the holder's detection sent is not this object's doing.
    ASSERT_TRUE(emu.WaitForSent(1000));
    Forget();

    Open(c.opener, node);
    EXPECT_FALSE(dev->IsAvailable());
    EXPECT_FALSE(dev->IsPortOpen());
    // No line setting, flush or write; at most the refused descriptor's
    // close (root passes TIOCEXCL, and is then refused by the lock).
    std::vector<std::string> events = Shape(standin::Trace());
    events.erase(std::remove(events.begin(), events.end(), "Close"), events.end());
    EXPECT_EQ(events, std::vector<std::string>{});
    EXPECT_FALSE(emu.WaitForBytes(1, 200)) << "a byte reached the widget";

    child.Release();
    dev.reset();
    Open(c.opener, node);
    EXPECT_TRUE(dev->IsAvailable()) << "the node is free again once the holder closed it";
}

const BusyCase kCases[] = {
    {"PortHoldsProIsRefused", Holder::Port, DMX_USB_PRO},
    {"PortHoldsLineIsRefused", Holder::Port, OPEN_DMX_USB},
    {"ProHoldsProIsRefused", Holder::DetectedPro, DMX_USB_PRO},
    {"LineHoldsProIsRefused", Holder::OpenLine, DMX_USB_PRO},
    {"ProHoldsLineIsRefused", Holder::DetectedPro, OPEN_DMX_USB},
};

INSTANTIATE_TEST_SUITE_P(Holders, BusyInterfaceTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BusyCase>& i) {
                             return std::string(i.param.name);
                         });

// The interface object's own node is held for as long as it lives.
TEST_F(InterfaceTest, DetectedObjectHoldsItsNodeUntilDestroyed)
{
    OpenDetected();
    const std::string node = emu.NodePath();
    CRS232 port;
    HeldInChild refused([&] { return port.OpenSerial(node) == 0; }, [&] { port.CloseSerial(); });
    EXPECT_FALSE(refused.Holding());
    refused.Release();

    dev.reset();
    HeldInChild taken([&] { return port.OpenSerial(node) == 0; }, [&] { port.CloseSerial(); });
    EXPECT_TRUE(taken.Holding());
}

}  // namespace
}  // namespace ifacetest
