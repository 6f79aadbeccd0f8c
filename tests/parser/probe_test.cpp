// ProbeWidget against the emulator: the exchange it makes, a widget that
// streams received DMX before and during it, a silent widget, a hang-up, a
// widget without a serial number, and signals arriving all the while.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <linux/serial.h>
#include <pthread.h>

#include "parser_fixture.h"
#include "sysfs_fixture.h"
#include <enttec/widget_probe.h>
#include <enttec/widget_rules.h>

using namespace enttec;

namespace parsertest {
namespace {

using testbench::ChangePayload;
using testbench::DmxInPayload;
using testbench::Step;

const int kLimitMs = 400;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AttachStandin(emu);
        ASSERT_EQ(port.OpenSerial(emu.NodePath()), 0);
        SetUpProLine(port);
        ASSERT_EQ(port.SetNonBlocking(true), 0);
    }
    void TearDown() override
    {
        port.CloseSerial();
        standin::Detach();
    }

    ProbeResult Probe(int limitMs = kLimitMs, WidgetParser* parser = nullptr)
    {
        const auto start = std::chrono::steady_clock::now();
        const ProbeResult r = ProbeWidget(port, limitMs, &info, parser);
        ms = ElapsedMs(start);
        return r;
    }

    std::vector<int> Labels() const
    {
        std::vector<int> labels;
        for (const testbench::Message& m : emu.Messages())
            labels.push_back(m.label);
        return labels;
    }

    testbench::WidgetEmulator emu;
    CRS232 port;
    WidgetInfo info;
    int64_t ms = 0;
};

// The widget's parameters and nothing else: a widget holding a look keeps it.
TEST_F(ProbeTest, PlainWidgetIsAskedForItsParametersOnlyAndKeepsItsLook)
{
    emu.SetConfig({0x2D, 0x02, 10, 2, 30});
    emu.SetSerialNumber({0x00, 0x0F, 0xA0, 0x01});
    ASSERT_EQ(Probe(), ProbeResult::Detected);
    EXPECT_EQ(info.firmwareLSB, 0x2D);
    EXPECT_EQ(info.firmwareMSB, 0x02);
    EXPECT_EQ(info.breakTime, 10);
    EXPECT_EQ(info.mabTime, 2);
    EXPECT_EQ(info.frameRate, 30);
    EXPECT_EQ(info.serialNumber, "000FA001");

    ASSERT_TRUE(emu.WaitForMessages(2, 1000));
    SleepMs(50);
    EXPECT_EQ(Labels(), (std::vector<int>{PKT_GETCFG, PKT_GETSERIAL})) << "no DMX output message";
    for (const testbench::Message& m : emu.Messages())
        EXPECT_TRUE(m.endOk);
    // Stale input is purged; output is never flushed.
    EXPECT_TRUE(standin::Trace(standin::Req::FlushOut).empty());
    EXPECT_TRUE(standin::Trace(standin::Req::FlushBoth).empty());
    EXPECT_EQ(standin::Trace(standin::Req::FlushIn).size(), 1u);
}

// The exchange runs in low latency (the chip would hold each answer for its
// latency timer) and the node is left as found.
TEST_F(ProbeTest, LowLatencyIsAskedForTheExchangeAndTheNodeLeftAsFound)
{
    ASSERT_EQ(Probe(), ProbeResult::Detected);
    EXPECT_TRUE(info.lowLatency);
    EXPECT_EQ(standin::Serial().flags & ASYNC_LOW_LATENCY, 0) << "cleared again";
    // Set before the configuration request went out, cleared after the
    // serial-number request.
    int64_t setNs = 0, clearedNs = 0, requestNs = 0, serialNs = 0;
    for (const standin::Event& e : standin::Trace()) {
        if (e.req == standin::Req::SetSerial && e.result == 0)
            ((e.serial.flags & ASYNC_LOW_LATENCY) ? setNs : clearedNs) = e.ns;
        if (e.req == standin::Req::Write && e.bytes.size() > 1 && e.bytes[0] == 0x7E)
            (e.bytes[1] == PKT_GETCFG ? requestNs : serialNs) = e.ns;
    }
    ASSERT_NE(setNs, 0);
    ASSERT_NE(requestNs, 0);
    EXPECT_LT(setNs, requestNs);
    EXPECT_GT(clearedNs, serialNs);

    // Already set: left set, nothing written.
    ASSERT_EQ(port.SetLowLatency(true), 0);
    standin::ClearTrace();
    ASSERT_EQ(Probe(), ProbeResult::Detected);
    EXPECT_TRUE(info.lowLatency);
    EXPECT_TRUE(standin::Trace(standin::Req::SetSerial).empty());
    EXPECT_NE(standin::Serial().flags & ASYNC_LOW_LATENCY, 0);
}

// Neither refusal fails the probe: the node answers as before.
TEST_F(ProbeTest, NodeThatRefusesLowLatencyIsProbedAllTheSame)
{
    for (const standin::Req refused : {standin::Req::GetSerial, standin::Req::SetSerial}) {
        standin::Reset();
        standin::FailErrno(refused, ENOTTY);
        info = WidgetInfo();
        info.lowLatency = true;
        ASSERT_EQ(Probe(), ProbeResult::Detected) << standin::ReqName(refused);
        EXPECT_FALSE(info.lowLatency) << standin::ReqName(refused);
        EXPECT_EQ(info.serialNumber, "1234AB09");
    }
}

TEST_F(ProbeTest, PassesOverInputMessagesBeforeTheReplies)
{
    const Bytes levels = Levels(513, 3);
    // Ahead of each reply: a message cut short, given up after its pause
    // (the probe keeps the parser's clock), input changes, received DMX.
    const std::vector<Step> ahead = {
        Step::Bytes({0x7E, PKT_DMXIN, 0x02, 0x02, 0x00, 0x01}),
        Step::Message(PKT_DMXIN_UPDATE, ChangePayload(0, {{1, 0x55}}), 2 * D_TIMEOUT * 1000),
        Step::Message(PKT_DMXIN, DmxInPayload(0, levels)),
    };
    std::vector<Step> config = ahead;
    config.push_back(Step::Answer());
    std::vector<Step> serial = ahead;
    serial.push_back(Step::Answer());
    emu.On(PKT_GETCFG, 0, config);
    emu.On(PKT_GETSERIAL, 0, serial);

    WidgetParser parser;
    ASSERT_EQ(Probe(1000, &parser), ProbeResult::Detected);
    EXPECT_EQ(info.firmwareLSB, 0x2C);
    EXPECT_EQ(info.frameRate, 40);
    EXPECT_EQ(info.serialNumber, "1234AB09");
    // What came in meanwhile went into the caller's universe.
    EXPECT_EQ(Bytes(parser.Universe(), parser.Universe() + 513), levels);
    EXPECT_EQ(parser.Resyncs(), 2u) << "the two cut messages";
}

TEST_F(ProbeTest, WidgetStreamingAllTheTimeIsDetected)
{
    std::atomic<bool> stop{false};
    const Bytes payload = DmxInPayload(0, Levels(513, 4));
    // Frequent enough that a reply is always preceded by input messages (the
    // interface object's detection fails on such a widget).
    std::thread streamer([&] {
        while (!stop) {
            emu.PushMessage(PKT_DMXIN, payload);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const ProbeResult r = Probe(1000);
    stop = true;
    streamer.join();
    ASSERT_EQ(r, ProbeResult::Detected);
    EXPECT_EQ(info.firmwareLSB, 0x2C);
    EXPECT_EQ(info.serialNumber, "1234AB09");
}

TEST_F(ProbeTest, SilentWidgetIsNoAnswerOnceTheLimitRunsOut)
{
    emu.SetSilent(true);
    info.serialNumber = "untouched";
    EXPECT_EQ(Probe(), ProbeResult::NoAnswer);
    EXPECT_GE(ms, kLimitMs - 1);
    EXPECT_LT(ms, kLimitMs + 500);
    EXPECT_EQ(info.serialNumber, "untouched");
}

TEST_F(ProbeTest, WidgetStreamingGarbageIsNoAnswer)
{
    emu.On(PKT_GETCFG, 0, {Step::Garbage()});
    EXPECT_EQ(Probe(), ProbeResult::NoAnswer);
    EXPECT_GE(ms, kLimitMs - 1);
    EXPECT_LT(ms, kLimitMs + 500);
    emu.StopGarbage();
}

TEST_F(ProbeTest, HangUpIsLost)
{
    emu.On(PKT_GETCFG, 0, {Step::Message(PKT_DMXIN, DmxInPayload(0, {0, 1})), Step::HangUp()});
    EXPECT_EQ(Probe(), ProbeResult::Lost);
    EXPECT_LT(ms, kLimitMs);
}

// The configuration came, but the line hung up before the serial number
// did: the widget is gone, whatever was taken before.
TEST_F(ProbeTest, HangUpDuringTheSerialNumberRequestIsLost)
{
    emu.On(PKT_GETSERIAL, 0, {Step::HangUp()});
    info.serialNumber = "untouched";
    EXPECT_EQ(Probe(), ProbeResult::Lost);
    EXPECT_EQ(info.serialNumber, "untouched") << "info is written only on Detected";
    EXPECT_LT(ms, kLimitMs);
}

// The caller's parser stopped after a start byte and a label (its read
// ended there): what comes after the purge is a fresh start, not that
// message's length.
TEST_F(ProbeTest, CallersParserInTheMiddleOfAHeaderStillDetects)
{
    WidgetParser parser;
    const uint8_t start[] = {0x7E, PKT_DMXIN};
    int taken = 0;
    parser.Feed(start, sizeof start, [&](const WidgetMessage&) { ++taken; });
    ASSERT_EQ(taken, 0);
    ASSERT_EQ(Probe(kLimitMs, &parser), ProbeResult::Detected);
    EXPECT_EQ(info.frameRate, 40);
    EXPECT_EQ(info.serialNumber, "1234AB09");
}

// The header at once, then each configuration byte 60 ms after the one
// before: 240 ms in all, but every byte within its own limit of D_TIMEOUT.
TEST_F(ProbeTest, ConfigurationReplyWithBytesSixtyMillisecondsApartIsTaken)
{
    const Bytes config = {0x2D, 0x02, 10, 2, 30};
    std::vector<Step> reply = {Step::Bytes({0x7E, PKT_GETCFG, 0x05, 0x00})};
    for (uint8_t b : config)
        reply.push_back(Step::Bytes({b}, 60000));
    reply.push_back(Step::Bytes({0xE7}));
    emu.On(PKT_GETCFG, 0, reply);
    ASSERT_EQ(Probe(1500), ProbeResult::Detected);
    EXPECT_EQ(info.firmwareLSB, 0x2D);
    EXPECT_EQ(info.frameRate, 30);
    EXPECT_GE(ms, 5 * 60 - 1) << "the reply came as scripted";
}

TEST_F(ProbeTest, WidgetWithoutSerialNumberIsDetectedWithAnEmptyOne)
{
    emu.On(PKT_GETSERIAL, 0, {});
    ASSERT_EQ(Probe(), ProbeResult::Detected);
    EXPECT_EQ(info.firmwareLSB, 0x2C);
    EXPECT_EQ(info.serialNumber, "");
    EXPECT_LT(ms, kLimitMs + 500);
}

// The latency timer of a node, by any of its names: its tty's own, a by-id or
// dmx/ link, or (as dmxemu lays out) a pseudo-terminal that the /dev root's
// ttyUSB name links to.
TEST(LatencyTimer, IsReadFromTheTtysPortByAnyNameOfTheNode)
{
    SysfsFixture fx;
    ASSERT_TRUE(fx.Ok());
    fx.AddUsbSerial("ttyUSB0", 1, SysfsUsb(), "ftdi_sio",
                    "usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0");
    fx.AddDmxLink("pro-A6008isP", "ttyUSB0");
    const std::string sys = fx.Sys(), dev = fx.Dev();
    EXPECT_EQ(ReadLatencyTimer(dev + "/ttyUSB0", sys, dev), 16);
    EXPECT_EQ(
        ReadLatencyTimer(dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0", sys, dev),
        16);
    fx.SetLatencyTimer("ttyUSB0", "1");
    EXPECT_EQ(ReadLatencyTimer(dev + "/dmx/pro-A6008isP", sys, dev), 1);

    testbench::WidgetEmulator emu;
    ASSERT_TRUE(emu.SetDevRoot(dev, 3));
    fx.AddUsbSerialDevice("ttyUSB3", 4);
    fx.SetLatencyTimer("ttyUSB3", "2");
    EXPECT_EQ(ReadLatencyTimer(emu.NodePath(), sys, dev), 2);
    EXPECT_EQ(ReadLatencyTimer(dev + "/ttyUSB3", sys, dev), 2);
}

TEST(LatencyTimer, IsAbsentWhereTheNodeHasNone)
{
    SysfsFixture fx;
    ASSERT_TRUE(fx.Ok());
    SysfsUsb none;
    none.latencyTimer.reset();
    fx.AddUsbSerial("ttyUSB0", 1, none);
    fx.AddAcm("ttyACM0", 2, SysfsUsb());
    fx.AddPlatformTty("ttyS0");
    fx.AddUsbSerial("ttyUSB1", 3);
    const std::string sys = fx.Sys(), dev = fx.Dev();
    for (const char* node : {"ttyUSB0", "ttyACM0", "ttyS0", "ttyUSB9"})
        EXPECT_EQ(ReadLatencyTimer(dev + "/" + node, sys, dev), std::nullopt) << node;
    for (const char* text : {"", "abc", "256", "-1", "1 6", "1000"}) {
        fx.SetLatencyTimer("ttyUSB1", text);
        EXPECT_EQ(ReadLatencyTimer(dev + "/ttyUSB1", sys, dev), std::nullopt) << "'" << text << "'";
    }
    fx.SetLatencyTimer("ttyUSB1", "255");
    EXPECT_EQ(ReadLatencyTimer(dev + "/ttyUSB1", sys, dev), 255);
    // A node outside the /dev root is not the root's tty of the same name.
    EXPECT_EQ(ReadLatencyTimer(dev + "/ttyUSB1", sys, fx.Root()), std::nullopt);
}

// A handler without SA_RESTART, so each signal cuts a blocking call short.
void Ignore(int) {}

class SignalRain {
public:
    explicit SignalRain(pthread_t target) : target_(target)
    {
        struct sigaction sa = {};
        sa.sa_handler = Ignore;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &old_);
        thread_ = std::thread([this] {
            while (!stop_) {
                pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    ~SignalRain()
    {
        stop_ = true;
        thread_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }

private:
    pthread_t target_;
    struct sigaction old_ = {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(ProbeTest, SignalsNeitherEndItEarlyNorSpoilIt)
{
    {
        SignalRain rain(pthread_self());
        emu.On(PKT_GETCFG, 0, {Step::Answer(100000)});
        EXPECT_EQ(Probe(), ProbeResult::Detected);
        EXPECT_EQ(info.serialNumber, "1234AB09");
    }
    emu.SetSilent(true);
    SignalRain rain(pthread_self());
    EXPECT_EQ(Probe(), ProbeResult::NoAnswer);
    EXPECT_GE(ms, kLimitMs - 1);
}

}  // namespace
}  // namespace parsertest
