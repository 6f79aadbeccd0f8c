// Limits of the reader that no signal is needed to show: a node that never
// stops sending, a block read with a limit of 0, and reads that find nothing
// after readiness was reported or that a signal cut (both injected by the
// stand-in), and writes that a signal cut.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "signals_fixture.h"

namespace sigtest {
namespace {

using testbench::Step;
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

using ProTest = OnEmulator<::testing::Test>;

TEST_F(ProTest, FloodOfStartBytesEndsTheCallWithinItsLimit)
{
    Detect();
    emu.SetSilent(true);
    // Every byte starts a message whose label is not handled: the reader
    // hunts and reads headers for as long as it is let.
    emu.Push(Bytes(8 << 20, PKT_SOM));
    const Taken t = Take();
    EXPECT_EQ(t.result, 0);
    EXPECT_FALSE(emu.WaitForSent(0)) << "the flood ran dry: the limit was not what ended the call";
    EXPECT_GE(t.ms, D_RECV_TIMEOUT - 10);
    EXPECT_LT(t.ms, D_RECV_TIMEOUT + 600);
}

TEST_F(ProTest, RequestGoesOutWholeWhenASignalCutsSomeOfItsWrites)
{
    Detect();
    emu.SetSilent(true);
    emu.ClearReceived();
    standin::ClearTrace();
    standin::FailErrno(standin::Req::Write, EINTR, 1, 3);
    dev->widgetRequestConfig();
    EXPECT_EQ(standin::WrittenBytes(), (Bytes{0x7E, 0x03, 0x00, 0x00, 0xE7}));
    EXPECT_EQ(standin::WriteCount(), 8u) << "each cut write made once more, one byte each";
    ASSERT_TRUE(emu.WaitForMessages(1, 1000));
    EXPECT_EQ(emu.Messages().at(0).label, PKT_GETCFG);
    EXPECT_TRUE(emu.Messages().at(0).endOk);
}

class PortBoundsTest : public OnEmulator<::testing::Test> {
protected:
    void SetUp() override
    {
        OnEmulator::SetUp();
        OpenPort();
    }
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
    const int64_t took = msSince(start);
    EXPECT_GE(took, 95);
    EXPECT_LT(took, 500);
    start = Clock::now();
    EXPECT_EQ(port.RecvBufferEX(buf, 1, 0), RX_TIMEOUT);
    EXPECT_LT(msSince(start), 100);
}

// A received DMX frame read while the stand-in makes some reads fail after
// readiness: with EAGAIN (nothing there after all) or EINTR (a signal).
struct FailedReadCase {
    const char* name;
    int err;
    int skip;  // reads that succeed first: 1 hunt, 1 header, 1 status, then the payload
    int times;  // -1: every later read
    int result;  // of recieve
};

void PrintTo(const FailedReadCase& c, std::ostream* os) { *os << c.name; }

const FailedReadCase kFailedReads[] = {
    {"AgainBeforeTheStartByte", EAGAIN, 0, 1, 1}, {"AgainInThePayload", EAGAIN, 3, 4, 1},
    {"InterruptedInTheHeader", EINTR, 1, 2, 1},   {"InterruptedInThePayload", EINTR, 3, 4, 1},
    {"AgainForEver", EAGAIN, 0, -1, 0},
};

using FailedReadTest = OnEmulator<::testing::TestWithParam<FailedReadCase>>;

TEST_P(FailedReadTest, IsWaitedOutWithinTheLimitsAndTheMessageTakenWhole)
{
    const FailedReadCase c = GetParam();
    Detect();
    Bytes u(513, 0);
    for (int i = 1; i <= 512; ++i)
        u[size_t(i)] = uint8_t(i % 0x7E);
    emu.PushMessage(PKT_DMXIN, testbench::DmxInPayload(0, u));
    ASSERT_TRUE(emu.WaitForSent(1000));
    standin::FailErrno(standin::Req::Read, c.err, c.skip, c.times);
    const Taken t = Take();
    standin::Fail(standin::Req::Read, 0, 0);
    EXPECT_EQ(t.result, c.result);
    if (c.result == 1) {
        EXPECT_EQ(t.out, "<RX> length : 514\n");
        EXPECT_EQ(Bytes(dev->GetDMXIn(), dev->GetDMXIn() + 513), u);
        EXPECT_LT(t.ms, 500);
    } else {
        EXPECT_EQ(t.out, "");
        EXPECT_GE(t.ms, D_RECV_TIMEOUT - 10);
        EXPECT_LT(t.ms, D_RECV_TIMEOUT + 600);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedReadTest, ::testing::ValuesIn(kFailedReads),
                         [](const ::testing::TestParamInfo<FailedReadCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace sigtest
