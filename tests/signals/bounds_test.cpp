// Limits of the reader that no signal is needed to show: a node that never
// stops sending, a block read with a limit of 0, and a read that finds
// nothing after readiness was reported.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "enttecdmxusb.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"

namespace {

using bench::Step;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(EndlessInput, ProObjectOnZeroDeviceEndsDetectionWithinTheCallLimit)
{
    const auto start = Clock::now();
    EnttecDMXUSB dev(DMX_USB_PRO, "/dev/zero");
    const int64_t took = msSince(start);
    EXPECT_FALSE(dev.IsAvailable());
    EXPECT_FALSE(dev.IsPortOpen());
    EXPECT_GE(took, D_RECV_TIMEOUT - 10);
    EXPECT_LT(took, D_RECV_TIMEOUT + 600);
}

TEST(EndlessInput, FloodOfStartBytesEndsTheCallWithinItsLimit)
{
    bench::WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    ASSERT_TRUE(standin::Attach(emu.NodePath()));
    {
        EnttecDMXUSB dev(DMX_USB_PRO, emu.NodePath());
        ASSERT_TRUE(dev.IsAvailable());
        emu.SetSilent(true);
        // Every byte starts a message whose label is not handled: the reader
        // hunts and reads headers for as long as it is let.
        emu.Push(Bytes(8 << 20, PKT_SOM));
        const auto start = Clock::now();
        EXPECT_EQ(dev.recieve(), 0);
        const int64_t took = msSince(start);
        EXPECT_FALSE(emu.WaitForSent(0)) << "the flood ran dry: the limit was not what ended the call";
        EXPECT_GE(took, D_RECV_TIMEOUT - 10);
        EXPECT_LT(took, D_RECV_TIMEOUT + 600);
    }
    standin::Detach();
}

class PortBoundsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(emu.Ok());
        emu.SetSilent(true);
        ASSERT_EQ(port.OpenSerial(emu.NodePath()), 0);
        ASSERT_EQ(port.SetSerialParams(4000000, 8, 'N', 1, 0), 0);
    }
    void TearDown() override { port.CloseSerial(); }
    // Until `n` bytes wait at the port (with a grace period for the pty).
    void AwaitInput()
    {
        ASSERT_TRUE(emu.WaitForSent(1000));
        ASSERT_EQ(port.WaitingData(PENDING_READ, 1000), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    bench::WidgetEmulator emu;
    CRS232 port;
};

TEST_F(PortBoundsTest, LimitZeroGivesWhatIsWaitingAndNeverWaits)
{
    char buf[4] = {};
    emu.Push({'a', 'b', 'c'});
    AwaitInput();
    EXPECT_EQ(port.RecvBufferEX(buf, 3, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");

    emu.Push({'d', 'e'});
    AwaitInput();
    EXPECT_EQ(port.RecvBufferEX(buf, 3, 0), RX_TIMEOUT);
    EXPECT_EQ(std::string(buf, 2), "de") << "bytes read before the time-out stay";

    // Nothing waiting: a byte that comes later must not be waited for.
    emu.Play({Step::Bytes({'z'}, 300000)});
    const auto start = Clock::now();
    EXPECT_EQ(port.RecvBufferEX(buf, 1, 0), RX_TIMEOUT);
    EXPECT_LT(msSince(start), 100);
}

}  // namespace
