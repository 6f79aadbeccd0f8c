// DMX input against the DMX USB PRO emulator: received frames (label 5) and
// input changes (label 9) as seen through the input accessors and the text on
// stdout, cut messages, the receive-mode requests and the two bit helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "input_fixture.h"

namespace inputtest {
namespace {

using testbench::ChangePayload;
using testbench::DmxInPayload;
using testbench::Frame;
using testbench::Step;

const char kInvalid[] = "<RX> data invalid !\n";
const char kRdm[] = "<RX> non-zero startcode recieved, possible RDM frame ?\n";

// The length printed is that of the payload with its status byte, so a full frame of 513 bytes
// gives 514.
std::string LengthLine(int length) { return "<RX> length : " + std::to_string(length) + "\n"; }

TEST_F(InputTest, WholeFrameFillsChannelsAndARepeatChangesNothing)
{
    const Universe u = Levels(11);
    // 200 * 37 + 11 is 243 modulo 256. This makes sure the pattern holds a level above 127, which
    // a signed char would turn negative.
    ASSERT_GT(u[200], 127);
    emu.PushMessage(PKT_DMXIN, DmxInPayload(0, u));
    Taken t = Take();
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.out, "<RX> length : 514\n");
    EXPECT_EQ(In(), u);
    EXPECT_TRUE(dev->IsDMXInChanged());
    EXPECT_EQ(dev->GetDMXInLength(), 514);
    EXPECT_EQ(dev->GetDMXInStatus(), 0);

    emu.PushMessage(PKT_DMXIN, DmxInPayload(0, u));
    t = Take();
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.out, "<RX> length : 514\n");
    EXPECT_EQ(In(), u);
    EXPECT_TRUE(dev->IsDMXInChanged()) << "nothing clears the mark";
}

TEST_F(InputTest, FrameThatChangesNoLevelLeavesTheMarkClear)
{
    ASSERT_FALSE(dev->IsDMXInChanged());
    // -1 stands for no status read yet. It gives way to 0 once the first label 5 message is in.
    EXPECT_EQ(dev->GetDMXInStatus(), -1);
    emu.PushMessage(PKT_DMXIN, DmxInPayload(0, Universe(513, 0)));
    EXPECT_EQ(Take().result, 1);
    EXPECT_FALSE(dev->IsDMXInChanged());
    EXPECT_EQ(dev->GetDMXInStatus(), 0);

    // Only the status byte is sent, so the length is 1 and there is no level to compare.
    emu.PushMessage(PKT_DMXIN, DmxInPayload(0, {}));
    EXPECT_EQ(Take().result, 1);
    EXPECT_FALSE(dev->IsDMXInChanged());

    // One level differing, the last channel, is enough.
    Universe u(513, 0);
    u[512] = 0x80;
    emu.PushMessage(PKT_DMXIN, DmxInPayload(0, u));
    EXPECT_EQ(Take().result, 1);
    EXPECT_TRUE(dev->IsDMXInChanged());
    EXPECT_EQ(In(), u);
}

TEST_F(InputTest, EndByteNeverEntersTheUniverse)
{
    const Universe before = Levels(5);
    const Universe next = Levels(90);
    // A length counts the status byte, so length 11 carries 10 frame bytes for positions 0 to 9.
    // Length 2 carries the start code alone, and 513 stops one short of the last channel.
    for (int length : {2, 11, 513}) {
        SCOPED_TRACE("length " + std::to_string(length));
        // Reloaded on each pass, since the pass before left part of `next` in the universe.
        ASSERT_NO_FATAL_FAILURE(Load(before));
        emu.PushMessage(PKT_DMXIN, DmxInPayload(0, Bytes(next.begin(), next.begin() + length - 1)));
        const Taken t = Take();
        EXPECT_EQ(t.result, 1);
        EXPECT_EQ(t.out, LengthLine(length));
        Universe expected = before;
        std::copy(next.begin(), next.begin() + length - 1, expected.begin());
        EXPECT_EQ(In(), expected);
        // Position length - 1 is where the end byte 0xE7 would land if one byte too many were
        // copied. The pattern in `before` has other values there: 42, 119 and 5 for the three
        // lengths.
        EXPECT_EQ(In()[size_t(length - 1)], before[size_t(length - 1)]);
    }
}

struct FrameCase {
    const char* name;
    uint8_t heldStart;  // start code in the universe before the message
    uint8_t status;
    int frameBytes;  // start code and levels carried: the length is one more
    uint8_t start;
    std::string out;
};

// Makes gtest show the case name in its messages instead of a dump of the struct.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameTextTest : public InputTest, public ::testing::WithParamInterface<FrameCase> {};

// The text is compared whole; the frame is taken whatever the status and
// start code say.
TEST_P(FrameTextTest, PrintsItsLinesInOrderAndTakesTheFrame)
{
    const FrameCase& c = GetParam();
    Universe held = Levels(1);
    held[0] = c.heldStart;
    // With a non-zero held start code this message prints a line of its own, but Load checks only
    // the result and the universe, so that text does not reach the comparison below.
    ASSERT_NO_FATAL_FAILURE(Load(held));

    const Universe levels = Levels(60);
    Bytes frame(levels.begin(), levels.begin() + c.frameBytes);
    // An empty frame has no element 0 to set; the held start code then stays in the universe.
    if (c.frameBytes > 0)
        frame[0] = c.start;
    emu.PushMessage(PKT_DMXIN, DmxInPayload(c.status, frame));
    const Taken t = Take();
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.out, c.out);
    EXPECT_EQ(dev->GetDMXInLength(), c.frameBytes + 1);
    // For status 0xFF this wants 255, not the -1 that means no status was read.
    EXPECT_EQ(dev->GetDMXInStatus(), c.status);
    // Positions past the frame keep their held levels: with 11 frame bytes, 0 to 10 change and 11
    // to 512 stay.
    Universe expected = held;
    std::copy(frame.begin(), frame.end(), expected.begin());
    EXPECT_EQ(In(), expected);
}

// Any non-zero status gives the invalid line, whichever bit is set, and it comes before the start
// code line. In the case with 0x17 held, the arriving zero replaces it first, so no start code
// line is printed.
INSTANTIATE_TEST_SUITE_P(
    Label5, FrameTextTest,
    ::testing::Values(FrameCase{"WholeUniverse", 0, 0, 513, 0, "<RX> length : 514\n"},
                      FrameCase{"InvalidStatus", 0, 0x01, 513, 0, LengthLine(514) + kInvalid},
                      FrameCase{"StatusFF", 0, 0xFF, 513, 0, LengthLine(514) + kInvalid},
                      FrameCase{"NonZeroStartCode", 0, 0, 513, 0xCC, LengthLine(514) + kRdm},
                      FrameCase{"BothInOrder", 0, 0x80, 11, 0xCC, LengthLine(12) + kInvalid + kRdm},
                      FrameCase{"ZeroStartCodeClearsHeldOne", 0x17, 0, 11, 0, LengthLine(12)},
                      FrameCase{"StatusAlone", 0, 0, 0, 0, "<RX> length : 1\n"},
                      FrameCase{"StatusAloneInvalid", 0, 0x10, 0, 0, LengthLine(1) + kInvalid},
                      // No frame bytes: the start code held from before is the one looked at.
                      FrameCase{"StatusAloneWithHeldStartCode", 0xCC, 0, 0, 0, LengthLine(1) + kRdm}),
    [](const ::testing::TestParamInfo<FrameCase>& i) { return std::string(i.param.name); });

struct ChangeCase {
    const char* name;
    Bytes payload;
    Writes writes;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangeTest : public InputTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeTest, WritesOnlyTheFlaggedPositionsAndPrintsNothing)
{
    const ChangeCase& c = GetParam();
    const Universe held = Levels(33);
    ASSERT_NO_FATAL_FAILURE(Load(held));
    emu.PushMessage(PKT_DMXIN_UPDATE, c.payload);
    const Taken t = Take();
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(In(), Apply(held, c.writes));
    // A change message has no status byte, so its length is the start byte, the five bit bytes and
    // the levels: 8 for the example with two levels.
    EXPECT_EQ(dev->GetDMXInLength(), int(c.payload.size()));
    // The 0 is left over from the label 5 message that Load sent.
    EXPECT_EQ(dev->GetDMXInStatus(), 0) << "a label 9 message has no status";
    // Load has set the mark already, so this shows only that it stays set. The test on a fresh
    // object below shows a change message setting it.
    EXPECT_TRUE(dev->IsDMXInChanged());
}

// One change message reaches 40 positions, 8 for each of its five bit bytes. The levels run from
// 0xC0 to 0xE7, so the last one equals the end byte and must still be stored as a level.
Writes AllForty(int base)
{
    Writes w;
    for (int k = 0; k < 40; ++k)
        w.push_back({base + k, uint8_t(0xC0 + k)});
    return w;
}

// Turns universe positions into offsets 0 to 39 from the first position the message covers.
Writes Offsets(const Writes& w, int base)
{
    Writes out;
    for (const auto& p : w)
        out.push_back({p.first - base, p.second});
    return out;
}

// A position is 8 * start byte + 8 * index of the bit byte + bit number, lowest bit first, and the
// levels follow in that order, one per set bit. In the first case 0x02 in the first bit byte is
// position 1, and 0x80 in the fifth is 4 * 8 + 7 = 39.
INSTANTIATE_TEST_SUITE_P(
    Label9, ChangeTest,
    ::testing::Values(
        ChangeCase{"Example", {0x00, 0x02, 0x00, 0x00, 0x00, 0x80, 0x11, 0x22}, {{1, 0x11}, {39, 0x22}}},
        ChangeCase{"StartByte2CoversPositions16To55", ChangePayload(2, Offsets(AllForty(16), 16)),
                   AllForty(16)},
        // Bits 0 and 7 of byte 1, bit 4 of byte 3, bit 0 of byte 5.
        ChangeCase{"BitOrder",
                   {0x01, 0x81, 0x00, 0x10, 0x00, 0x01, 0xA1, 0xA2, 0xA3, 0xA4},
                   {{8, 0xA1}, {15, 0xA2}, {28, 0xA3}, {40, 0xA4}}},
        ChangeCase{"StartCodePosition", {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x55}, {{0, 0x55}}},
        ChangeCase{"AllClear", {0x03, 0x00, 0x00, 0x00, 0x00, 0x00}, {}}),
    [](const ::testing::TestParamInfo<ChangeCase>& i) { return std::string(i.param.name); });

TEST_F(InputTest, ChangeMessageWithNoBitSetStillSetsTheMark)
{
    ASSERT_FALSE(dev->IsDMXInChanged());
    emu.PushMessage(PKT_DMXIN_UPDATE, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    const Taken t = Take();
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.out, "");
    EXPECT_TRUE(dev->IsDMXInChanged());
    EXPECT_EQ(In(), Universe(513, 0));
}

struct CutCase {
    const char* name;
    Bytes first;  // what comes at once
    Bytes rest;  // the remainder of the message, well after the reader gave up
    std::string out;
    int length;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutMessageTest : public InputTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutMessageTest, TimesOutLeavesTheUniverseAndTheNextMessageIsRead)
{
    const CutCase& c = GetParam();
    const Universe held = Levels(44);
    ASSERT_NO_FATAL_FAILURE(Load(held));
    emu.Play({Step::Bytes(c.first), Step::Bytes(c.rest, 300000)});
    const Taken t = Take();
    EXPECT_EQ(t.result, 0);
    // No length line is expected either: for label 5 it is printed only once the message is
    // complete.
    EXPECT_EQ(t.out, c.out) << "no line feed after the timeout text";
    EXPECT_EQ(In(), held);
    // The length comes from the header, so it is already the new one although the payload was cut.
    EXPECT_EQ(dev->GetDMXInLength(), c.length);
    // Bounded by the 100 ms read limit, not by the late bytes or the call's
    // own limit.
    EXPECT_GE(t.ms, 80);
    EXPECT_LT(t.ms, 700);

    // The late remainder is dropped by the hunt.
    const Universe next = Levels(120);
    emu.PushMessage(PKT_DMXIN, DmxInPayload(0, next));
    const Taken after = Take();
    EXPECT_EQ(after.result, 1);
    EXPECT_EQ(after.out, "<RX> length : 514\n");
    EXPECT_EQ(In(), next);
}

// Takes bytes from `from` up to but not including `to`.
Bytes Part(const Bytes& b, size_t from, size_t to)
{
    return Bytes(b.begin() + long(from), b.begin() + long(to));
}

// 519 bytes: four of header, the status at index 4, the start code at 5, 512 levels and the end
// byte. The status 0x07 differs from both the -1 of a fresh object and the 0 that Load leaves.
const Bytes kWhole5 = Frame(PKT_DMXIN, DmxInPayload(0x07, Levels(77)));
const Bytes kExample9 = Frame(PKT_DMXIN_UPDATE, {0x00, 0x02, 0x00, 0x00, 0x00, 0x80, 0x11, 0x22});

// The cuts fall before the status, inside the payload and just before the end byte. In the last
// kind the payload is complete, yet the universe must not change. Label 9 has its own timeout
// text, without the prefix.
INSTANTIATE_TEST_SUITE_P(
    Cut, CutMessageTest,
    ::testing::Values(
        CutCase{"Label5Payload", Part(kWhole5, 0, 105), Part(kWhole5, 105, kWhole5.size()),
                "<RX> timeout", 514},
        CutCase{"Label5EndByte", Part(kWhole5, 0, kWhole5.size() - 1), {0xE7}, "<RX> timeout", 514},
        CutCase{"Label5StatusByte", Part(kWhole5, 0, 4), Part(kWhole5, 4, kWhole5.size()),
                "<RX> timeout", 514},
        CutCase{"Label9Payload", Part(kExample9, 0, 7), Part(kExample9, 7, kExample9.size()), "timeout",
                8},
        CutCase{"Label9EndByte", Part(kExample9, 0, kExample9.size() - 1), {0xE7}, "timeout", 8}),
    [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

// On a fresh object, so that a change mark set by the cut message would show.
TEST_F(InputTest, CutMessagesLeaveTheMarkClearAndKeepTheStatusRead)
{
    // Header, status and 95 frame bytes: enough for the status to be read and kept, while the
    // levels are dropped.
    emu.Push(Part(kWhole5, 0, 100));
    Taken t = Take();
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.out, "<RX> timeout");
    EXPECT_EQ(dev->GetDMXInStatus(), 0x07);
    EXPECT_FALSE(dev->IsDMXInChanged());

    // Stops after the fourth bit byte, so neither the fifth nor a level arrives.
    emu.Push(Part(kExample9, 0, 9));
    t = Take();
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.out, "timeout");
    EXPECT_FALSE(dev->IsDMXInChanged());
    EXPECT_EQ(In(), Universe(513, 0));
}

TEST_F(InputTest, ModeRequestsWriteTheirMessagesAndPrintNothing)
{
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    dev->widgetRecieveOnChangeMode();
    // Kept in a variable and asserted after the capture has ended, since a failed ASSERT leaves
    // the test at once and would leave stdout captured.
    const bool came = emu.WaitForBytes(6, 1000);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(came);
    // Start byte, label 8, length 1 with its low byte first, the mode byte and the end byte. Mode
    // 1 asks for changes only, 0 for whole frames.
    EXPECT_EQ(emu.RawBytes(), (Bytes{0x7E, 0x08, 0x01, 0x00, 0x01, 0xE7}));
    EXPECT_EQ(standin::WrittenBytes(), (Bytes{0x7E, 0x08, 0x01, 0x00, 0x01, 0xE7}));

    // Both records must be emptied, or the comparisons below would see the first request as well.
    emu.ClearReceived();
    standin::ClearTrace();
    dev->widgetRecieveAllMode();
    ASSERT_TRUE(emu.WaitForBytes(6, 1000));
    EXPECT_EQ(emu.RawBytes(), (Bytes{0x7E, 0x08, 0x01, 0x00, 0x00, 0xE7}));
    EXPECT_EQ(standin::WrittenBytes(), (Bytes{0x7E, 0x08, 0x01, 0x00, 0x00, 0xE7}));
}

class ModeRequestTest : public ::testing::Test {
protected:
    void SetUp() override { AttachStandin(emu); }
    void TearDown() override { standin::Detach(); }

    // Both requests on an object that should write nothing.
    void ExpectSilence(EnttecDMXUSB& dev)
    {
        // Forgets whatever was sent while the object was being constructed; only the two requests
        // count.
        emu.ClearReceived();
        standin::ClearTrace();
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        dev.widgetRecieveOnChangeMode();
        dev.widgetRecieveAllMode();
        // Waits for a single byte and expects the wait to run out, so a passing call takes the
        // full time.
        const bool came = emu.WaitForBytes(1, 200);
        fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(came);
        EXPECT_EQ(standin::WriteCount(), 0u);
    }

    testbench::WidgetEmulator emu;
};

TEST_F(ModeRequestTest, NeitherOpenNorAvailableWritesNothing)
{
    EnttecDMXUSB unopened(DMX_USB_PRO, "");
    ASSERT_FALSE(unopened.IsPortOpen());
    ASSERT_FALSE(unopened.IsAvailable());
    ExpectSilence(unopened);

    // Opened, then closed again when detection got no answer.
    emu.SetSilent(true);
    EnttecDMXUSB undetected(DMX_USB_PRO, emu.NodePath());
    ASSERT_FALSE(undetected.IsPortOpen());
    ASSERT_FALSE(undetected.IsAvailable());
    ExpectSilence(undetected);
}

TEST_F(ModeRequestTest, OpenDmxUsbGetsARawFrameOfTheModeByte)
{
    // This type becomes available without an answer from the device, unlike the DMX USB PRO above.
    emu.SetSilent(true);
    EnttecDMXUSB dev(OPEN_DMX_USB, emu.NodePath());
    ASSERT_TRUE(dev.IsAvailable());
    for (uint8_t mode : {1, 0}) {
        standin::ClearTrace();
        if (mode == 1)
            dev.widgetRecieveOnChangeMode();
        else
            dev.widgetRecieveAllMode();
        std::vector<standin::Req> reqs;
        for (const standin::Event& e : standin::Trace())
            reqs.push_back(e.req);
        // The whole list is compared, so an additional request or a second write fails too.
        EXPECT_EQ(reqs, (std::vector<standin::Req>{standin::Req::BreakOn, standin::Req::BreakOff,
                                                   standin::Req::Write}))
            << "mode " << int(mode);
        // The mode byte goes out bare, without start byte, label, length or end byte.
        EXPECT_EQ(standin::WrittenBytes(), Bytes{mode});
    }
}

TEST(BitHelpersTest, IsBitOn)
{
    // Bit 31 is the sign bit, on for -1 and INT_MIN. The pair on 0x00010000 shows that bits above
    // 15 count and that the neighbouring bit is not taken.
    struct {
        int value;
        unsigned char bit;
        bool on;
    } const cases[] = {
        {0x80, 7, true},        {5, 0, true},           {0x80, 6, false},        {5, 1, false},
        {0, 0, false},          {-1, 31, true},         {INT_MIN, 31, true},     {INT_MAX, 31, false},
        {0x40000000, 30, true}, {0x00010000, 16, true}, {0x00010000, 15, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EnttecDMXUSB::isbiton(c.value, c.bit), c.on)
            << "value " << c.value << " bit " << int(c.bit);
}

TEST(BitHelpersTest, MakeWord16TakesTheLowByteFirst)
{
    // The word is lsb + 256 * msb, so 0x02, 0x02 gives 2 + 512 = 514, the length of a full frame.
    // The cases with 0xFF and 0x80 would come out wrong if a byte or the word were treated as
    // signed.
    struct {
        unsigned char lsb, msb;
        int word;
    } const cases[] = {
        {0x02, 0x02, 514}, {0xFF, 0xFF, 65535},  {0x00, 0x00, 0},   {0x01, 0x00, 1},
        {0x00, 0x01, 256}, {0x34, 0x12, 0x1234}, {0xFF, 0x00, 255}, {0x00, 0x80, 32768},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EnttecDMXUSB::makeword16(c.lsb, c.msb), c.word)
            << "lsb " << int(c.lsb) << " msb " << int(c.msb);
}

}  // namespace
}  // namespace inputtest
