// Limits of the reader that no signal is needed to show: a node that never
// stops sending, a block read with a limit of 0, and a read that finds
// nothing after readiness was reported.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "enttecdmxusb.h"
#include "signal_storm.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"

namespace {

using bench::Step;
using sigtest::Clock;
using sigtest::msSince;
using Bytes = std::vector<uint8_t>;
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
    // Until what the emulator sent waits at the port (with a grace period
    // for the pty to pass all of it on).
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

TEST_F(PortBoundsTest, EmptyReadAfterReadinessIsWaitedOutWithinTheLimit)
{
    ASSERT_TRUE(standin::Attach(emu.NodePath()));
    char buf[3] = {};
    emu.Push({'a', 'b', 'c'});
    AwaitInput();
    standin::FailErrno(standin::Req::Read, EAGAIN, 0, 2);
    EXPECT_EQ(port.RecvBufferEX(buf, 3, 500), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");

    // Readiness reported for ever and never a byte: the limit still holds.
    emu.Push({'d'});
    AwaitInput();
    standin::FailErrno(standin::Req::Read, EAGAIN);
    auto start = Clock::now();
    EXPECT_EQ(port.RecvBufferEX(buf, 1, 100), RX_TIMEOUT);
    int64_t took = msSince(start);
    EXPECT_GE(took, 95);
    EXPECT_LT(took, 500);
    start = Clock::now();
    EXPECT_EQ(port.RecvBufferEX(buf, 1, 0), RX_TIMEOUT);
    EXPECT_LT(msSince(start), 100);
    standin::Detach();
}

TEST(CutWrites, RequestGoesOutWholeWhenASignalCutsSomeOfItsWrites)
{
    bench::WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    ASSERT_TRUE(standin::Attach(emu.NodePath()));
    {
        EnttecDMXUSB dev(DMX_USB_PRO, emu.NodePath());
        ASSERT_TRUE(dev.IsAvailable());
        emu.SetSilent(true);
        emu.ClearReceived();
        standin::ClearTrace();
        standin::FailErrno(standin::Req::Write, EINTR, 1, 3);
        dev.widgetRequestConfig();
        EXPECT_EQ(standin::WrittenBytes(), (Bytes{0x7E, 0x03, 0x00, 0x00, 0xE7}));
        EXPECT_EQ(standin::WriteCount(), 8u) << "each cut write made once more, one byte each";
        ASSERT_TRUE(emu.WaitForMessages(1, 1000));
        EXPECT_EQ(emu.Messages().at(0).label, PKT_GETCFG);
        EXPECT_TRUE(emu.Messages().at(0).endOk);
    }
    standin::Detach();
}

// A received DMX frame read while the stand-in makes some reads fail after
// readiness: with EAGAIN (nothing there after all) or EINTR (a signal).
struct FailedReadCase {
    const char* name;
    int err;
    int skip;   // reads that succeed first: 1 hunt, 1 header, 1 status, then the payload
    int times;  // -1: every later read
    int result; // of recieve
};

const FailedReadCase kFailedReads[] = {
    {"AgainBeforeTheStartByte", EAGAIN, 0, 1, 1},
    {"AgainInThePayload", EAGAIN, 3, 4, 1},
    {"InterruptedInTheHeader", EINTR, 1, 2, 1},
    {"InterruptedInThePayload", EINTR, 3, 4, 1},
    {"AgainForEver", EAGAIN, 0, -1, 0},
};

void PrintTo(const FailedReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailedReadTest : public ::testing::TestWithParam<FailedReadCase> {};

TEST_P(FailedReadTest, IsWaitedOutWithinTheLimitsAndTheMessageTakenWhole)
{
    const FailedReadCase c = GetParam();
    bench::WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    ASSERT_TRUE(standin::Attach(emu.NodePath()));
    {
        EnttecDMXUSB dev(DMX_USB_PRO, emu.NodePath());
        ASSERT_TRUE(dev.IsAvailable());
        Bytes u(513, 0);
        for (int i = 1; i <= 512; ++i)
            u[size_t(i)] = uint8_t(i % 0x7E);
        emu.PushMessage(PKT_DMXIN, bench::DmxInPayload(0, u));
        ASSERT_TRUE(emu.WaitForSent(1000));
        standin::FailErrno(standin::Req::Read, c.err, c.skip, c.times);
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        const auto start = Clock::now();
        const int result = dev.recieve();
        const int64_t took = msSince(start);
        fflush(stdout);
        const std::string out = ::testing::internal::GetCapturedStdout();
        standin::Fail(standin::Req::Read, 0, 0);
        EXPECT_EQ(result, c.result);
        if (c.result == 1) {
            EXPECT_EQ(out, "<RX> length : 514\n");
            EXPECT_EQ(Bytes(dev.GetDMXIn(), dev.GetDMXIn() + 513), u);
            EXPECT_LT(took, 500);
        } else {
            EXPECT_EQ(out, "");
            EXPECT_GE(took, D_RECV_TIMEOUT - 10);
            EXPECT_LT(took, D_RECV_TIMEOUT + 600);
        }
    }
    standin::Detach();
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedReadTest, ::testing::ValuesIn(kFailedReads),
                         [](const ::testing::TestParamInfo<FailedReadCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
