// The interface object under a caller's signals: a handler (with and without
// SA_RESTART) and a signal to the reading thread every 2 ms must not make a
// late widget look absent, cut a message that arrives in parts, shorten the
// reader's limits or the OPEN DMX USB's break and mark.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>

#include "signals_fixture.h"

namespace sigtest {
namespace {

using testbench::Step;
using Bytes = std::vector<uint8_t>;

// Start code 0, then levels that never look like a start byte.
Bytes Levels()
{
    Bytes u(513, 0);
    for (int i = 1; i <= 512; ++i)
        u[size_t(i)] = uint8_t(i * 13 % 0x7E);
    return u;
}

using SignalTest = OnEmulator<::testing::TestWithParam<Handler>>;

TEST_P(SignalTest, WidgetAnsweringLateIsDetectedWithItsSerialNumber)
{
    emu.On(PKT_GETCFG, 0, {Step::Answer(60000)});
    emu.On(PKT_GETSERIAL, 0, {Step::Answer(60000)});
    SignalStorm storm(GetParam().saFlags);
    dev.reset(new EnttecDMXUSB(DMX_USB_PRO, emu.NodePath()));
    const int signals = storm.Count();
    EXPECT_TRUE(dev->IsAvailable());
    EXPECT_EQ(dev->GetSerialNumber(), "1234AB09");
    EXPECT_GE(signals, 5) << "the waits were not interrupted at all";
}

TEST_P(SignalTest, PayloadInTwoPartsIsTakenWhole)
{
    Detect();
    const Bytes u = Levels();
    const Bytes message = testbench::Frame(PKT_DMXIN, testbench::DmxInPayload(0, u));
    SignalStorm storm(GetParam().saFlags);
    emu.Play({Step::Bytes(Bytes(message.begin(), message.begin() + 300)),
              Step::Bytes(Bytes(message.begin() + 300, message.end()), 40000)});
    const Taken t = Take();
    const int signals = storm.Count();
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.out, "<RX> length : 514\n");
    EXPECT_EQ(Bytes(dev->GetDMXIn(), dev->GetDMXIn() + 513), u);
    EXPECT_GE(t.ms, 35) << "the second part was not waited for";
    EXPECT_GE(signals, 5);
}

TEST_P(SignalTest, SilentNodeEndsTheCallAfterAboutASecond)
{
    Detect();
    emu.SetSilent(true);
    SignalStorm storm(GetParam().saFlags);
    const Taken t = Take();
    EXPECT_GE(storm.Count(), 50);
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.out, "");
    EXPECT_GE(t.ms, D_RECV_TIMEOUT - 10) << "a signal ended the wait";
    EXPECT_LT(t.ms, D_RECV_TIMEOUT + 600);
}

TEST_P(SignalTest, HangUpStillEndsTheCallAtOnce)
{
    Detect();
    SignalStorm storm(GetParam().saFlags);
    emu.Play({Step::HangUp(50000)});
    const Taken t = Take();
    EXPECT_EQ(t.result, 0);
    EXPECT_LT(t.ms, 400) << "end of file is not a wait";
}

TEST_P(SignalTest, OpenDmxUsbBreakAndMarkAreNotShortened)
{
    emu.SetSilent(true);
    dev.reset(new EnttecDMXUSB(OPEN_DMX_USB, emu.NodePath()));
    ASSERT_TRUE(dev->IsAvailable());
    ASSERT_EQ(dev->SetNbCanauxDMX(1, 23), 1);
    standin::ClearTrace();
    {
        SignalStorm storm(GetParam().saFlags);
        for (int i = 0; i < 5000 && storm.Count() < 100; ++i)
            dev->SendDMX();
        ASSERT_GE(storm.Count(), 100);
    }
    int64_t breakOn = -1;
    int64_t breakOff = -1;
    int frames = 0;
    for (const standin::Event& e : standin::Trace()) {
        if (e.req == standin::Req::BreakOn) {
            breakOn = e.ns;
        } else if (e.req == standin::Req::BreakOff) {
            ASSERT_GE(breakOn, 0);
            EXPECT_GE(e.ns - breakOn, 88000) << "break of frame " << frames;
            breakOff = e.ns;
        } else if (e.req == standin::Req::Write && breakOff >= 0) {
            EXPECT_GE(e.ns - breakOff, 8000) << "mark of frame " << frames;
            breakOff = -1;
            ++frames;
        }
    }
    EXPECT_GE(frames, 10);
}

INSTANTIATE_TEST_SUITE_P(Handlers, SignalTest, ::testing::ValuesIn(kHandlers), HandlerName);

// The serial port's own reads, on the same node.
class PortSignalTest : public OnEmulator<::testing::TestWithParam<Handler>> {
protected:
    void SetUp() override
    {
        OnEmulator::SetUp();
        OpenPort();
    }
};

TEST_P(PortSignalTest, RecvBufferStillEndsWithZeroWhenASignalCutsItsWait)
{
    // A caller may end a read with a signal: the first one arrives at once,
    // the next after 50 ms.
    SignalStorm storm(GetParam().saFlags, 50000);
    char buf[4];
    const auto start = Clock::now();
    EXPECT_EQ(port.RecvBufferEX(buf, 4, 1000), 0);
    EXPECT_LT(msSince(start), 500);
}

TEST_P(PortSignalTest, RecvAvailableWaitsOnThroughSignals)
{
    SignalStorm storm(GetParam().saFlags);
    char buf[8] = {};
    emu.Play({Step::Bytes({'z'}, 60000)});
    auto start = Clock::now();
    EXPECT_EQ(port.RecvAvailable(buf, sizeof buf, 1000), 1);
    EXPECT_GE(msSince(start), 50);
    EXPECT_EQ(buf[0], 'z');

    start = Clock::now();
    EXPECT_EQ(port.RecvAvailable(buf, sizeof buf, 300), RX_TIMEOUT);
    EXPECT_GE(msSince(start), 295);
    EXPECT_GE(storm.Count(), 20);
}

INSTANTIATE_TEST_SUITE_P(Handlers, PortSignalTest, ::testing::ValuesIn(kHandlers), HandlerName);

}  // namespace
}  // namespace sigtest
