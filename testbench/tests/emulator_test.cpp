// The DMX USB PRO emulator, driven from the slave side of its pty.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "test_util.h"
#include "widget_emulator.h"

using testbench::Frame;
using testbench::Step;
using testbench::WidgetEmulator;
using testutil::Cat;
using testutil::ReadUpTo;
using testutil::WriteAll;
using Bytes = std::vector<uint8_t>;

namespace {

// Checks the widget emulator end to end: requests are written to the slave side of its pty, and
// answers, pushed messages and hang-ups are seen on the same descriptor. A message runs 0x7E,
// label, length low byte, length high byte, payload, 0xE7. The fixture gives each test a new
// emulator and one non-blocking descriptor. Where a check depends on what the emulator has taken
// in or sent, the test first waits on the emulator's own counts. The last two tests build their
// own emulators, to cover the device links and destruction under load.
const Bytes kConfigRequest = {0x7E, 0x03, 0x00, 0x00, 0xE7};
const Bytes kSerialRequest = {0x7E, 0x0A, 0x00, 0x00, 0xE7};
// The first two payload bytes are the firmware, then come break 9, MAB 1 and rate 40: on the wire
// 7E 03 05 00 2C 01 09 01 28 E7.
const Bytes kDefaultConfig = Frame(3, {0x2C, 0x01, 9, 1, 40});
// Read in order, these four bytes give the 1234AB09 in the link name that the dev root test
// expects.
const Bytes kDefaultSerial = Frame(10, {0x12, 0x34, 0xAB, 0x09});

// googletest makes a new fixture object for each test, so scripts, counts and received bytes never
// carry over from one test to the next.
class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs on a
        // descriptor that was never opened.
        ASSERT_TRUE(emu.Ok());
        fd = open(emu.NodePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        // Members are destroyed after TearDown, so the slave is closed while the emulator still
        // lives.
        if (fd >= 0)
            close(fd);
    }
    // Everything that arrives within the time, for checks of silence.
    Bytes Drain(int ms) { return ReadUpTo(fd, 1 << 20, ms); }
    // What the pty holds now, without waiting.
    Bytes Queued()
    {
        Bytes got;
        uint8_t buf[4096];
        ssize_t n;
        // Polling with a zero timeout before each read ends the loop once the queue is empty. A
        // read of 0 or -1 ends it as well, so a hung-up pty, which poll keeps reporting, cannot
        // make it spin.
        for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 0) == 1 && (n = read(fd, buf, sizeof buf)) > 0;)
            got.insert(got.end(), buf, buf + n);
        return got;
    }

    WidgetEmulator emu;
    // -1 means not opened, which is what TearDown checks before it closes.
    int fd = -1;
};

TEST(FrameTest, BuildsWidgetMessages)
{
    EXPECT_EQ(Frame(3, {}), (Bytes{0x7E, 0x03, 0x00, 0x00, 0xE7}));
    // 513 is 0x0201, so the length bytes are 0x01 then 0x02, low byte first. Five bytes of framing
    // bring the total to 518.
    Bytes big = Frame(6, Bytes(513, 0xAA));
    ASSERT_EQ(big.size(), 518u);
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 4), (Bytes{0x7E, 0x06, 0x01, 0x02}));
    EXPECT_EQ(big.back(), 0xE7);
}

TEST(FrameTest, ChangePayloadPutsLevelsInBitOrder)
{
    // Offsets 0 and 9 of group 2: bit 0 of byte 1 and bit 1 of byte 2.
    EXPECT_EQ(testbench::ChangePayload(2, {{9, 0x55}, {0, 0x11}, {39, 0x99}}),
              (Bytes{2, 0x01, 0x02, 0x00, 0x00, 0x80, 0x11, 0x55, 0x99}));
}

struct AnswerCase {
    const char* name;
    Bytes config;  // empty: the default
    Bytes sent;
    Bytes expected;  // what comes back
};

// Keeps the listed test names short.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class EmulatorAnswerTest : public EmulatorTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(EmulatorAnswerTest, AnswersAsTheFirmware)
{
    const AnswerCase& c = GetParam();
    if (!c.config.empty())
        emu.SetConfig(c.config);
    WriteAll(fd, c.sent);
    // Without this wait a silence check could pass merely because the emulator had not yet read
    // the request.
    ASSERT_TRUE(emu.WaitForBytes(c.sent.size(), 1000));
    if (c.expected.empty()) {
        EXPECT_EQ(Drain(100), Bytes{});
    } else {
        EXPECT_EQ(ReadUpTo(fd, c.expected.size(), 1000), c.expected);
        // The read above asks for no more than the expected size, so surplus bytes show up only
        // here.
        EXPECT_EQ(Drain(50), Bytes{}) << "more than the answer came";
    }
    // The raw record must hold stray bytes and badly ended frames too, not just the messages that
    // were understood.
    EXPECT_EQ(emu.RawBytes(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, EmulatorAnswerTest,
    ::testing::Values(
        AnswerCase{"Config", {}, kConfigRequest, kDefaultConfig},
        AnswerCase{"Serial", {}, kSerialRequest, kDefaultSerial},
        AnswerCase{"LongConfig", {1, 2, 3, 4, 5, 6, 7}, kConfigRequest, Frame(3, {1, 2, 3, 4, 5, 6, 7})},
        AnswerCase{
            "StrayBytesBeforeRequest", {}, Cat({0x00, 0xE7, 0x55}, kConfigRequest), kDefaultConfig},
        AnswerCase{"DmxOutputIsNotAnswered", {}, Frame(6, Bytes(513, 0)), {}},
        AnswerCase{"ModeRequestIsNotAnswered", {}, Frame(8, {1}), {}},
        AnswerCase{"BadEndByteIsNotAnswered", {}, {0x7E, 0x03, 0x00, 0x00, 0x00}, {}},
        // Label 4 sets break, MAB and rate; the firmware stays.
        AnswerCase{"ParametersSetAreReported",
                   {},
                   Cat(Frame(4, {0, 0, 10, 2, 30}), kConfigRequest),
                   Frame(3, {0x2C, 0x01, 10, 2, 30})},
        AnswerCase{"ParametersWithUserConfigAndLongReply",
                   {1, 2, 3, 4, 5, 6},
                   Cat(Frame(4, {2, 0, 100, 50, 0, 0xAA, 0xBB}), kConfigRequest),
                   Frame(3, {1, 2, 100, 50, 0, 6})},
        AnswerCase{"ParametersWithBadEndByteAreNotStored",
                   {},
                   Cat({0x7E, 0x04, 0x05, 0x00, 0x00, 0x00, 10, 2, 30, 0x00}, kConfigRequest),
                   kDefaultConfig},
        AnswerCase{"ShortParametersAreNotStored",
                   {},
                   Cat(Frame(4, {0, 0, 10}), kConfigRequest),
                   kDefaultConfig}),
    [](const ::testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

TEST_F(EmulatorTest, KeepsMessagesWithLabelPayloadAndEndByte)
{
    Bytes dmx(513, 0);
    // A nonzero level next to the start code lets the payload compare notice a shift by one byte.
    dmx[1] = 0xFF;
    // All three go out in one write. The middle one declares one payload byte and ends in 0x00,
    // and the request right behind it must still be recognised.
    WriteAll(fd, Cat(Cat(Frame(6, dmx), {0x7E, 0x08, 0x01, 0x00, 0x01, 0x00}), kSerialRequest));
    ASSERT_TRUE(emu.WaitForMessages(3, 1000));
    auto m = emu.Messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].label, 6);
    EXPECT_EQ(m[0].payload, dmx);
    EXPECT_TRUE(m[0].endOk);
    EXPECT_EQ(m[1].label, 8);
    EXPECT_FALSE(m[1].endOk);
    EXPECT_EQ(m[2].label, 10);
    // Equal times are allowed, since messages written together can be taken in together.
    EXPECT_LE(m[0].ns, m[2].ns);
    EXPECT_EQ(emu.Requests(6), 1);
    EXPECT_EQ(emu.Requests(10), 1);
    EXPECT_EQ(ReadUpTo(fd, kDefaultSerial.size(), 1000), kDefaultSerial);
}

TEST_F(EmulatorTest, ScriptAppliesToTheNthRequestOnly)
{
    Bytes dmxIn = Frame(5, testbench::DmxInPayload(0, Bytes(513, 7)));
    emu.On(3, 2, {Step::Message(5, testbench::DmxInPayload(0, Bytes(513, 7))), Step::Answer()});
    for (int n = 1; n <= 3; ++n) {
        WriteAll(fd, kConfigRequest);
        Bytes expected = n == 2 ? Cat(dmxIn, kDefaultConfig) : kDefaultConfig;
        EXPECT_EQ(ReadUpTo(fd, expected.size(), 1000), expected) << "request " << n;
    }
    EXPECT_EQ(Drain(50), Bytes{});
}

TEST_F(EmulatorTest, ScriptedMisbehaviour)
{
    // Every serial request: a wrong end byte. Every config request: cut short
    // after a delay, then nothing. The first config request: silence.
    Bytes badSerial = {0x7E, 0x0A, 0x04, 0x00, 0x12, 0x34, 0xAB, 0x09, 0x00};
    // Request number 0 makes the rule hold for every request of the label.
    emu.On(10, 0, {Step::Bytes(badSerial)});
    // The header promises five payload bytes and one follows. The delay is in microseconds: 20000
    // is the 20 ms measured below.
    emu.On(3, 0, {Step::Bytes({0x7E, 0x03, 0x05, 0x00, 0x2C}, 20000)});
    // A rule for one request number goes before the rule for all of them, and an empty script
    // sends nothing.
    emu.On(3, 1, {});

    WriteAll(fd, kConfigRequest);
    EXPECT_EQ(Drain(100), Bytes{});
    WriteAll(fd, kSerialRequest);
    EXPECT_EQ(ReadUpTo(fd, badSerial.size(), 1000), badSerial);
    // The clock starts before the write, so the time measured cannot come out shorter than the
    // scripted delay.
    auto start = std::chrono::steady_clock::now();
    WriteAll(fd, kConfigRequest);
    EXPECT_EQ(ReadUpTo(fd, 5, 1000), (Bytes{0x7E, 0x03, 0x05, 0x00, 0x2C}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(Drain(100), Bytes{});
}

TEST_F(EmulatorTest, UnaskedMessagesArePushed)
{
    Bytes change = testbench::ChangePayload(0, {{1, 0x80}});
    emu.PushMessage(5, testbench::DmxInPayload(0, {0, 1, 2}));
    emu.PushMessage(9, change);
    Bytes expected = Cat(Frame(5, {0, 0, 1, 2}), Frame(9, change));
    EXPECT_EQ(ReadUpTo(fd, expected.size(), 1000), expected);
    EXPECT_TRUE(emu.WaitForSent(1000));
    EXPECT_EQ(emu.SentBytes(), expected);
}

TEST_F(EmulatorTest, GarbageFlowsWithoutStartByteAndNeverBlocksTheEmulator)
{
    emu.On(3, 1, {Step::Garbage()});
    WriteAll(fd, kConfigRequest);
    Bytes first = ReadUpTo(fd, 256, 2000);
    ASSERT_EQ(first.size(), 256u);
    // 0x7E starts a message, so garbage without it can never look like the beginning of one.
    EXPECT_EQ(std::count(first.begin(), first.end(), 0x7E), 0);

    // Requests are still taken in while the stream goes on.
    WriteAll(fd, kSerialRequest);
    EXPECT_TRUE(emu.WaitForRequests(10, 1, 1000));

    emu.StopGarbage();
    // The stream has to be stopped first, or the output would never run out. Once all is sent, the
    // pty holds everything that is still to be read.
    ASSERT_TRUE(emu.WaitForSent(10000));
    Bytes rest = Queued();
    // The iterator arithmetic below steps back nine bytes from the end, which needs at least that
    // many.
    ASSERT_GE(rest.size(), kDefaultSerial.size());
    // The serial answer was queued behind the garbage and comes after it.
    EXPECT_EQ(Bytes(rest.end() - kDefaultSerial.size(), rest.end()), kDefaultSerial);
    // The count stops short of the answer, whose own first byte is 0x7E.
    EXPECT_EQ(std::count(rest.begin(), rest.end() - kDefaultSerial.size(), 0x7E), 0);
    EXPECT_EQ(Drain(50), Bytes{});
}

TEST_F(EmulatorTest, HangUpGivesEndOfFileOnTheSlave)
{
    emu.On(3, 1, {Step::HangUp(1000)});
    WriteAll(fd, kConfigRequest);
    // Woken by the hang-up, a read can still get EIO until the kernel is
    // through with it: end of file is the state after.
    ASSERT_TRUE(emu.WaitForHangUp(10000));
    pollfd p{fd, POLLIN, 0};
    // A zero timeout is enough, because the hang-up has already been waited for.
    ASSERT_EQ(poll(&p, 1, 0), 1);
    uint8_t b;
    EXPECT_EQ(read(fd, &b, 1), 0);
    EXPECT_EQ(write(fd, &b, 1), -1);
}

TEST_F(EmulatorTest, ReceivedNotKeptIsStillAnswered)
{
    // This turns off the stored bytes and messages only; requests are still counted and answered.
    emu.KeepReceived(false);
    WriteAll(fd, Cat(Frame(6, Bytes(513, 1)), kConfigRequest));
    EXPECT_EQ(ReadUpTo(fd, kDefaultConfig.size(), 1000), kDefaultConfig);
    EXPECT_TRUE(emu.WaitForRequests(6, 1, 1000));
    EXPECT_EQ(emu.RawBytes(), Bytes{});
    EXPECT_TRUE(emu.Messages().empty());
}

TEST_F(EmulatorTest, InputStreamsOnceAReceiveModeIsSet)
{
    emu.StreamInput(200);
    EXPECT_EQ(Drain(100), Bytes{}) << "nothing before a mode is set";
    struct ModeCase {
        uint8_t mode;
        int label;
        size_t size;  // message bytes
        size_t levelAt;  // where slot 1's level sits in it
    };
    for (ModeCase m : {ModeCase{0, 5, 519, 6}, ModeCase{1, 9, 12, 10}}) {
        SCOPED_TRACE(int(m.mode));
        WriteAll(fd, Frame(8, {m.mode}));
        ASSERT_TRUE(emu.WaitForRequests(8, m.mode + 1, 1000));
        // The messages of this mode, wherever the previous mode's end.
        const Bytes header = {0x7E, uint8_t(m.label), uint8_t(m.size - 5), uint8_t((m.size - 5) >> 8)};
        std::vector<Bytes> msgs;
        Bytes got;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (msgs.size() < 3 && std::chrono::steady_clock::now() < until) {
            got = Cat(got, ReadUpTo(fd, m.size, 100));
            msgs.clear();
            for (auto it = got.begin();
                 (it = std::search(it, got.end(), header.begin(), header.end())) != got.end(); ++it)
                if (size_t(got.end() - it) >= m.size)
                    msgs.emplace_back(it, it + m.size);
        }
        ASSERT_GE(msgs.size(), 3u);
        for (size_t k = 0; k < msgs.size(); ++k) {
            EXPECT_EQ(msgs[k].back(), 0xE7);
            if (k > 0) {
                EXPECT_NE(msgs[k][m.levelAt], msgs[k - 1][m.levelAt]) << "a level changes";
            }
        }
        if (m.label == 9) {
            EXPECT_EQ(Bytes(msgs[0].begin() + 4, msgs[0].begin() + 10), (Bytes{0, 0x02, 0, 0, 0, 0}));
        }
    }
    emu.StreamInput(0);
    ASSERT_TRUE(emu.WaitForSent(10000));
    Queued();
    EXPECT_EQ(Drain(100), Bytes{}) << "stopped";
}

TEST_F(EmulatorTest, SilentEmulatorIsASink)
{
    emu.SetSilent(true);
    Bytes frame(513, 0x7E);  // start bytes everywhere must not confuse it
    frame[0] = 0;
    WriteAll(fd, Cat(kConfigRequest, frame));
    // Silence concerns the output alone: all 518 bytes must still be taken in and recorded.
    ASSERT_TRUE(emu.WaitForBytes(5 + 513, 1000));
    EXPECT_EQ(Drain(100), Bytes{});
    EXPECT_EQ(emu.RawBytes(), Cat(kConfigRequest, frame));
}

// A request and its answer through `path`.
bool Answers(const std::string& path)
{
    // The path is opened anew on each call, so after a replug the link leads to the new node.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    WriteAll(fd, kConfigRequest);
    bool ok = ReadUpTo(fd, kDefaultConfig.size(), 1000) == kDefaultConfig;
    close(fd);
    return ok;
}

TEST(EmulatorDevRootTest, UnplugAndReplugKeepTheStableLink)
{
    testutil::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::string byId = dir.Path() + "/serial/by-id/usb-ENTTEC_DMX_USB_PRO_1234AB09-if00-port0";
    std::string first, second;
    {
        // The inner scope destroys the emulator before the last two checks, which look for links
        // left behind.
        WidgetEmulator emu;
        // 3 is the first ttyUSB number. Each replug takes the next one, hence ttyUSB4 and ttyUSB5
        // below.
        ASSERT_TRUE(emu.SetDevRoot(dir.Path(), 3));
        EXPECT_EQ(emu.LinkPath(), byId);
        EXPECT_EQ(emu.KernelPath(), dir.Path() + "/ttyUSB3");
        first = emu.NodePath();
        EXPECT_EQ(testutil::Resolve(byId), first);
        EXPECT_EQ(testutil::Resolve(emu.KernelPath()), first);
        ASSERT_TRUE(Answers(byId));

        // Held open across the unplug to see what a program with the port open would see.
        int fd = open(byId.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        emu.Unplug();
        EXPECT_FALSE(emu.Plugged());
        EXPECT_FALSE(testutil::Exists(byId));
        EXPECT_FALSE(testutil::Exists(dir.Path() + "/ttyUSB3"));
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 0), 1) << "hung up when Unplug returns";
        uint8_t b;
        EXPECT_EQ(read(fd, &b, 1), 0) << "end of file after the hang-up";

        ASSERT_TRUE(emu.Replug());
        EXPECT_TRUE(emu.Plugged());
        second = emu.NodePath();
        EXPECT_NE(second, first);
        EXPECT_EQ(emu.KernelPath(), dir.Path() + "/ttyUSB4");
        EXPECT_EQ(testutil::Resolve(byId), second);
        EXPECT_EQ(write(fd, &b, 1), -1) << "the old descriptor stays dead";
        close(fd);
        EXPECT_TRUE(Answers(byId));
        // One request came before the unplug and one after the replug. The old descriptor added
        // none, as its write failed.
        EXPECT_EQ(emu.Requests(3), 2) << "what was received is kept";

        // A replug while plugged is an unplug first.
        ASSERT_TRUE(emu.Replug());
        EXPECT_EQ(emu.KernelPath(), dir.Path() + "/ttyUSB5");
        EXPECT_FALSE(testutil::Exists(dir.Path() + "/ttyUSB4"));
        EXPECT_TRUE(Answers(byId));
    }
    EXPECT_FALSE(testutil::Exists(byId)) << "links go with the emulator";
    EXPECT_FALSE(testutil::Exists(dir.Path() + "/ttyUSB5"));
}

TEST(EmulatorLifeTest, DestroyedWhileBusy)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        WidgetEmulator emu;
        ASSERT_TRUE(emu.Ok());
        int fd = open(emu.NodePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        // One MiB with nobody reading keeps the output stuck for the whole round, and the garbage
        // queues up behind it.
        emu.Push(Bytes(1 << 20, 1));  // more than the pty holds
        emu.Play({Step::Garbage()});
        // Output is stuck, input is still taken in.
        WriteAll(fd, kConfigRequest);
        EXPECT_TRUE(emu.WaitForRequests(3, 1, 1000));
        // Shows that output really was still pending when the emulator was destroyed.
        EXPECT_LT(emu.SentBytes().size(), size_t(1) << 20);
        close(fd);
        // Destroyed with output pending and nobody reading.
    }
    // The limit covers all three rounds, so the destructor has to drop pending output instead of
    // waiting for a reader.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
