// The DMX512 receiver model: frames rebuilt from traces, and its summary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "dmx_receiver.h"
#include "test_util.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"

using namespace testbench;
using standin::Event;
using standin::Req;
using Bytes = std::vector<uint8_t>;

namespace {

// Event times are in nanoseconds, while the traces below are written in microseconds and scaled by
// this.
constexpr int64_t kUs = 1000;
// One character at 250000 baud with a start bit, 8 data bits and 2 stop bits: 11 bits of 4 us
// each.
constexpr int64_t kByte = 44 * kUs;

// A trace as the stand-in's wire model writes it, built by hand.
struct Line {
    std::vector<Event> ev;
    // When, in ns, the last byte written so far leaves the line. Write moves it later and Flush
    // can pull it back, but Break leaves it alone: bytes keep running during a break, which is how
    // they get lost. The calls must therefore be chained in time order.
    int64_t wireFree = 0;

    // Rounds up, so a byte that is only partly out still counts. After 513 bytes written at 120 us
    // the line is free at 22692 us; at 10000 us that leaves 12692 us, or 288.5 characters, and the
    // result is 289.
    int Pending(int64_t ns) const
    {
        return wireFree > ns ? int((wireFree - ns + kByte - 1) / kByte) : 0;
    }
    void Add(int64_t ns, Req req, int outq = -1)
    {
        Event e;
        e.ns = ns;
        e.req = req;
        e.outq = outq;
        ev.push_back(e);
    }
    Line& Break(int64_t onUs, int64_t lenUs)
    {
        Add(onUs * kUs, Req::BreakOn, Pending(onUs * kUs));
        Add((onUs + lenUs) * kUs, Req::BreakOff, Pending((onUs + lenUs) * kUs));
        return *this;
    }
    // The bytes start at the call or, if earlier ones are still going out, right behind them. A
    // write at 1120 us that follows 513 bytes sent from 120 us gets a txNs of 22692 us.
    Line& Write(int64_t atUs, const Bytes& bytes)
    {
        Event e;
        e.ns = atUs * kUs;
        e.req = Req::Write;
        e.bytes = bytes;
        e.result = int(bytes.size());
        e.byteNs = kByte;
        e.txNs = std::max(e.ns, wireFree);
        wireFree = e.txNs + int64_t(bytes.size()) * kByte;
        ev.push_back(e);
        return *this;
    }
    Line& Flush(int64_t atUs)
    {
        // The count has to be taken before wireFree is pulled back, or it would be 0.
        Add(atUs * kUs, Req::FlushOut, Pending(atUs * kUs));
        // The minimum keeps a flush of an idle line from moving wireFree forward.
        wireFree = std::min(wireFree, atUs * kUs);
        return *this;
    }
};

// Byte 0 is the start code 0, so a full universe is 513 bytes. Slot values wrap at 256: with first
// = 7, slot 1 holds 8 and slot 512 holds 7.
Bytes Universe(size_t slots, uint8_t first = 1)
{
    Bytes u(slots + 1, 0);
    for (size_t i = 1; i <= slots; ++i)
        u[i] = uint8_t(first + i);
    return u;
}

// Both are compared exactly: faults is the whole bit mask, so an extra fault fails too, and slots
// leaves out the start code.
struct Expect {
    unsigned faults;
    size_t slots;
};

struct ReceiverCase {
    // Also the suffix of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    Line line;
    std::vector<Expect> frames;
};

// Keeps the listed test names short.
void PrintTo(const ReceiverCase& c, std::ostream* os) { *os << c.name; }

class ReceiverCaseTest : public ::testing::TestWithParam<ReceiverCase> {};

TEST_P(ReceiverCaseTest, FramesAndFaults)
{
    auto frames = testbench::ReceiveFrames(GetParam().line.ev);
    const auto& want = GetParam().frames;
    // Stops here on a wrong count, as the loop indexes both lists.
    ASSERT_EQ(frames.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(frames[i].faults, want[i].faults);
        // One fault bit is enough for a frame to count as cut, even a kTooLong or kShortBreak that
        // loses no byte.
        EXPECT_EQ(frames[i].cut, want[i].faults != 0);
        EXPECT_EQ(frames[i].slots.size(), want[i].slots);
    }
}

// Slot counts follow from whole characters. In BreakWhileBytesAreOnTheWire the bytes start at 192
// us, so 450 are complete at 20000 us: the start code and 449 slots. The break swallows 5 more, up
// to 20176 us. The remaining 58 land in the next window with the 4 bytes written at 30000 us, and
// the first of them is taken as the start code, hence 58 + 4 - 1. A break with no bytes behind it
// gives no frame.
INSTANTIATE_TEST_SUITE_P(
    Traces, ReceiverCaseTest,
    ::testing::Values(
        // 513 bytes take 22.572 ms: a break at 25 ms comes after them.
        ReceiverCase{
            "WholeFrames",
            Line().Break(0, 176).Write(192, Universe(512)).Break(25000, 176).Write(25192, Universe(512)),
            {{0, 512}, {0, 512}}},
        ReceiverCase{
            "BreakWhileBytesAreOnTheWire",
            Line().Break(0, 176).Write(192, Universe(512)).Break(20000, 176).Write(30000, Universe(3)),
            {{kCutByBreak, 449}, {kForeignBytes, 58 + 4 - 1}}},
        // The second frame's bytes wait behind the first's and arrive after a
        // later break: both lose bytes, the later windows hold foreign ones.
        ReceiverCase{"QueuedBehindACutFrame",
                     Line()
                         .Break(0, 100)
                         .Write(120, Universe(512))
                         .Break(1000, 100)
                         .Write(1120, Universe(2))
                         .Break(2000, 110),
                     {{kCutByBreak, 19}, {kCutByBreak | kForeignBytes, 18}, {kForeignBytes, 469}}},
        ReceiverCase{"WrittenDuringTheBreak",
                     Line().Break(0, 1000).Write(100, Universe(40)),
                     {{kLostInBreak, 40 - 21}}},
        ReceiverCase{"Flushed",
                     Line()
                         .Break(0, 100)
                         .Write(120, Universe(512))
                         .Flush(10000)
                         .Break(11000, 100)
                         .Write(11120, Universe(2)),
                     {{kFlushed, 223}, {0, 2}}},
        ReceiverCase{
            "ShortBreakAndMark",
            Line().Break(0, 80).Write(90, Universe(1)).Break(1000, 100).Write(1105, Universe(1)),
            {{kShortBreak, 1}, {kShortMark, 1}}},
        ReceiverCase{"TooManySlots", Line().Break(0, 100).Write(120, Universe(513)), {{kTooLong, 513}}},
        ReceiverCase{
            "BytesBeforeAnyBreakAndEmptyBreaks",
            Line().Write(0, Universe(5)).Break(1000, 100).Break(2000, 100).Write(2120, Universe(1)),
            {{0, 1}}}),
    [](const ::testing::TestParamInfo<ReceiverCase>& i) { return std::string(i.param.name); });

TEST(ReceiverTest, TimesAndLevelsOfAFrame)
{
    Line line;
    // The mark runs from the end of the break at 1176 us to the first byte at 1200 us, 24 us. The
    // last break has no bytes after it, so one frame comes out.
    line.Break(1000, 176).Write(1200, Universe(512, 7)).Break(30000, 200);
    auto frames = ReceiveFrames(line.ev);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].startNs, 1000 * kUs);
    EXPECT_EQ(frames[0].breakNs, 176 * kUs);
    EXPECT_EQ(frames[0].mabNs, 24 * kUs);
    EXPECT_EQ(frames[0].startCode, 0);
    Bytes u = Universe(512, 7);
    EXPECT_EQ(frames[0].slots, Bytes(u.begin() + 1, u.end()));

    // Without the wire times (another speed), each write is serialised from
    // its call at 44 us a byte.
    for (Event& e : line.ev)
        e.txNs = e.byteNs = 0;
    // The line was idle at this write, so its call time equals the txNs just wiped, and the same
    // mark and slots must come back.
    auto again = ReceiveFrames(line.ev);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].mabNs, 24 * kUs);
    EXPECT_EQ(again[0].slots, frames[0].slots);
}

TEST(ReceiverTest, SummaryAndItsTextRoundTrip)
{
    std::vector<ReceivedFrame> frames;
    for (int i = 0; i < 100; ++i) {
        ReceivedFrame f;
        f.startNs = int64_t(i) * 25000 * kUs;  // 40 frames/s
        f.breakNs = (100 + i) * kUs;
        f.mabNs = (10 + i % 10) * kUs;
        f.slots = Bytes(512, uint8_t(i));
        f.startCode = 0;
        // One frame with two faults: it must count once in cut and once under each fault.
        if (i == 7) {
            f.faults = kCutByBreak | kShortMark;
            f.cut = true;
        }
        frames.push_back(f);
    }
    ReceiverSummary s = Summarise(frames, 4);
    EXPECT_EQ(s.frames, 100u);
    // The rate comes from the intervals: 99 of them in 2.475 s make 40, where 100 frames over that
    // time would give 40.4.
    EXPECT_NEAR(s.fps, 40.0, 1e-9);
    EXPECT_EQ(s.cut, 1u);
    EXPECT_EQ(s.cutByBreak, 1u);
    EXPECT_EQ(s.shortMark, 1u);
    EXPECT_EQ(s.breakUs.min, 100.0);
    // The breaks are 100 to 199 us. The median is the 50th sorted value and p99 the 99th, with no
    // averaging to 149.5. Frame 7 counts although it is cut; without its 107 us the middle value
    // would be 150.
    EXPECT_EQ(s.breakUs.median, 149.0);
    EXPECT_EQ(s.breakUs.p99, 198.0);
    EXPECT_EQ(s.breakUs.max, 199.0);
    EXPECT_EQ(s.mabUs.max, 19.0);
    EXPECT_EQ(s.lastSlots, 512u);
    EXPECT_EQ(s.lastFirstSlots, Bytes(4, 99));

    std::string text = FormatSummary(s);
    EXPECT_NE(text.find("frames: 100\nfps: 40.00\ncut: 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("break_us: min 100.0 median 149.0 p99 198.0 max 199.0\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("last_first_slots: 99 99 99 99\n"), std::string::npos) << text;
    ReceiverSummary back;
    // Unknown lines around the summary, with or without a colon, must be skipped.
    ASSERT_TRUE(ParseSummary("noise before\n" + text + "noise: after\n", &back));
    EXPECT_EQ(FormatSummary(back), text);

    ReceiverSummary none = Summarise({});
    std::string empty = FormatSummary(none);
    EXPECT_NE(empty.find("frames: 0\n"), std::string::npos);
    EXPECT_NE(empty.find("break_us: -\nmab_us: -\nlast_start_code: -\n"), std::string::npos) << empty;
    // back still holds the 100-frame summary, so this also shows that parsing leaves none of the
    // old values behind.
    ASSERT_TRUE(ParseSummary(empty, &back));
    EXPECT_EQ(FormatSummary(back), empty);
    EXPECT_FALSE(ParseSummary("fps: 1\n", &back));
}

// Through the stand-in's wire model, as a program drives the line.
TEST(ReceiverTest, FramesFromTheStandinsTrace)
{
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    emu.SetSilent(true);
    ASSERT_TRUE(standin::Attach(emu.NodePath()));
    int fd = open(emu.NodePath().c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(fd, 0);
    testutil::SetUpLine(fd, CS8 | CSTOPB);
    // Drops the events of the line setup, leaving only the frames' own.
    standin::ClearTrace();
    std::vector<Bytes> sent;
    for (int i = 0; i < 3; ++i) {
        // Each universe starts at another value, so frames in the wrong order would not match.
        sent.push_back(Universe(512, uint8_t(i * 10)));
        ASSERT_EQ(ioctl(fd, TIOCSBRK), 0);
        usleep(150);
        ASSERT_EQ(ioctl(fd, TIOCCBRK), 0);
        usleep(20);
        ASSERT_EQ(write(fd, sent.back().data(), sent.back().size()), 513);
        // Waits until the line is idle; otherwise the next break would cut this frame.
        ASSERT_EQ(tcdrain(fd), 0);
    }
    // No drain: the next break cuts this one (90 ms of bytes, so that the
    // break comes while they are on the wire, however busy the machine).
    const Bytes tail(2052, 0x42);
    // No break comes before these bytes, so they belong to the third frame's window, after its 512
    // slots.
    ASSERT_EQ(write(fd, tail.data(), tail.size()), 2052);
    ASSERT_EQ(ioctl(fd, TIOCSBRK), 0);
    usleep(150);
    ASSERT_EQ(ioctl(fd, TIOCCBRK), 0);
    close(fd);
    auto frames = ReceiveFrames(standin::Trace());
    standin::Detach();

    // The fourth break's frame holds the rest of the cut bytes.
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // usleep may sleep longer than asked but not shorter, so only lower bounds can be checked.
        EXPECT_GE(frames[i].breakNs, 150 * kUs);
        EXPECT_GE(frames[i].mabNs, 20 * kUs);
        // The third frame may hold more than 512 slots, as part of the tail follows them; the
        // slice below needs at least that many.
        ASSERT_GE(frames[i].slots.size(), 512u);
        EXPECT_EQ(Bytes(frames[i].slots.begin(), frames[i].slots.begin() + 512),
                  Bytes(sent[i].begin() + 1, sent[i].end()));
    }
    EXPECT_EQ(frames[0].faults, 0u);
    EXPECT_EQ(frames[1].faults, 0u);
    // Tests one bit rather than the whole mask: with tail bytes past slot 512 the frame may be too
    // long as well.
    EXPECT_TRUE(frames[2].faults & kCutByBreak) << frames[2].faults;
    // (Its mark is wherever the cut bytes happened to be: perhaps short too.)
    EXPECT_TRUE(frames[3].faults & kForeignBytes) << frames[3].faults;
}

}  // namespace
