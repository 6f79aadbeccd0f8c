// ProbeWidget against the emulator: the exchange it makes, a widget that
// streams received DMX before and during it, a silent widget, a hang-up, a
// widget without a serial number, and signals arriving all the while.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <pthread.h>

#include <enttec/widget_rules.h>
#include "parser_fixture.h"
#include <enttec/widget_probe.h>

using namespace enttec;

namespace parsertest {
namespace {

using bench::ChangePayload;
using bench::DmxInPayload;
using bench::Step;

const int kLimitMs = 400;

int64_t ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - since).count();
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
        for (const bench::Message& m : emu.Messages())
            labels.push_back(m.label);
        return labels;
    }

    bench::WidgetEmulator emu;
    CRS232 port;
    WidgetInfo info;
    int64_t ms = 0;
};

TEST_F(ProbeTest, PlainWidgetGetsTheInterfaceObjectsExchange)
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

    ASSERT_TRUE(emu.WaitForMessages(3, 1000));
    EXPECT_EQ(Labels(), (std::vector<int>{PKT_DMXOUT, PKT_GETCFG, PKT_GETSERIAL}));
    const bench::Message zero = emu.Messages()[0];
    EXPECT_EQ(zero.payload, Bytes(513, 0));
    for (const bench::Message& m : emu.Messages())
        EXPECT_TRUE(m.endOk);
    // Only input is purged: the zero frame must not be cut by an output flush.
    EXPECT_TRUE(standin::Trace(standin::Req::FlushOut).empty());
    EXPECT_TRUE(standin::Trace(standin::Req::FlushBoth).empty());
    EXPECT_EQ(standin::Trace(standin::Req::FlushIn).size(), 1u);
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
