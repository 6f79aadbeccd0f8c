// CRS232 line control through the USB-serial driver stand-in: custom divisor,
// break, modem lines, and what SetSerialParams applied for character size and
// parity (which a pseudo-terminal would not keep).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "enttecdmxusb.h"
#include "pty_fixture.h"
#include "rs232.h"
#include "usbserial_standin.h"
#include <enttec/widget_rules.h>

namespace {

using standin::Req;

class LineControlTest : public ::testing::Test {
protected:
    // The reset comes before the open, so a trace also shows whatever the open itself asks for.
    // When an assertion fails here, googletest skips the test body but still runs TearDown.
    void SetUp() override
    {
        ASSERT_FALSE(pty.path.empty());
        ASSERT_TRUE(standin::Attach(pty.path));
        standin::Reset();
        ASSERT_EQ(port.OpenSerial(pty.path), 0);
    }
    // May run with a port that never opened, if SetUp stopped early; CloseSerial on a closed port
    // does nothing.
    void TearDown() override
    {
        port.CloseSerial();
        standin::Detach();
    }
    // Returns a copy of the settings, so it must be called again after each SetSerialParams.
    termios applied() { return standin::Attr(); }

    // Declared before the port, so it is destroyed after it.
    Pty pty;
    CRS232 port;
};

// The divisor is the base rate over the wanted rate: 24000000 / 250000 = 96. It takes effect only
// while the nominal speed is 38400, which is why SetSerialParams has to follow before the line
// rate is checked.
TEST_F(LineControlTest, CustomDivisorFor250000Baud)
{
    serial_struct preset = standin::Serial();
    preset.flags = ASYNC_SPD_MASK | 0x40;  // speed-alias bits left over, plus an unrelated flag
    // Goes straight to the driver, past CRS232, so that SetCustomBaudRate finds these flags
    // already there.
    ASSERT_EQ(ioctl(port.GetPortDescriptor(), TIOCSSERIAL, &preset), 0);

    EXPECT_EQ(port.SetCustomBaudRate(250000), 1);
    const serial_struct ss = standin::Serial();
    EXPECT_EQ(ss.custom_divisor, 96);
    // The old speed bits must be cleared before ASYNC_SPD_CUST is set; or-ing it in alone would
    // leave the rest of the mask on. The unrelated 0x40 has to survive.
    EXPECT_EQ(ss.flags, ASYNC_SPD_CUST | 0x40);
    ASSERT_EQ(port.SetSerialParams(38400, 8, 'N', 2, 0), 0);
    EXPECT_EQ(standin::LineBaud(), 250000);

    // A rate that does not divide baud_base: truncated divisor, a little fast.
    EXPECT_EQ(port.SetCustomBaudRate(250001), 1);
    // 24000000 / 250001 is just under 96 and is cut to 95, which gives 252631 baud, about 1% fast.
    // The nominal speed is still 38400, so the new divisor shows without another SetSerialParams.
    EXPECT_EQ(standin::Serial().custom_divisor, 95);
    EXPECT_EQ(standin::LineBaud(), 24000000 / 95);
}

TEST_F(LineControlTest, CustomDivisorRefusalsAndDriverFailures)
{
    // The rate is a denominator, so 0 has to be turned away before the division. The result 0 is
    // also what a closed port gives.
    EXPECT_EQ(port.SetCustomBaudRate(0), 0);
    EXPECT_EQ(port.SetCustomBaudRate(-250000), 0);
    EXPECT_TRUE(standin::Trace(Req::GetSerial).empty()) << "no request for a rate of 0 or less";
    EXPECT_TRUE(standin::Trace(Req::SetSerial).empty());

    standin::Fail(Req::GetSerial);
    // The result is 1 although the driver refused: it says that the port was open and the rate
    // positive, not that the divisor is in force.
    EXPECT_EQ(port.SetCustomBaudRate(250000), 1);
    EXPECT_TRUE(standin::Trace(Req::SetSerial).empty())
        << "a record never filled in is not written back";

    // The trailing 0, 0 ends the earlier failure, so the read succeeds again and the failing write
    // is reached.
    standin::Fail(Req::GetSerial, 0, 0);
    standin::Fail(Req::SetSerial);
    EXPECT_EQ(port.SetCustomBaudRate(250000), 1);
    EXPECT_EQ(standin::Serial().custom_divisor, 0);
}

// Pairs a dataBits argument with the CSIZE value that must reach the driver.
struct SizeCase {
    int dataBits;
    tcflag_t size;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.dataBits << " data bits"; }

// LineControlTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class CharacterSize : public LineControlTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(CharacterSize, FromDataBits)
{
    ASSERT_EQ(port.SetSerialParams(9600, GetParam().dataBits, 'N', 1, 0), 0);
    EXPECT_EQ(applied().c_cflag & CSIZE, GetParam().size);
}

// Accepted values run from 1 to 16 and are clamped to what a terminal can do: 1 becomes CS5, 9 and
// 16 become CS8. 0 and 17 lie outside and are tested below.
INSTANTIATE_TEST_SUITE_P(DataBits, CharacterSize,
                         ::testing::Values(SizeCase{1, CS5}, SizeCase{5, CS5}, SizeCase{6, CS6},
                                           SizeCase{7, CS7}, SizeCase{8, CS8}, SizeCase{9, CS8},
                                           SizeCase{16, CS8}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return "DataBits" + std::to_string(info.param.dataBits);
                         });

TEST_F(LineControlTest, ParityAndOutOfRangeDataBits)
{
    ASSERT_EQ(port.SetSerialParams(9600, 7, 'E', 1, 0), 0);
    EXPECT_EQ(applied().c_cflag & (PARENB | PARODD), tcflag_t(PARENB));
    ASSERT_EQ(port.SetSerialParams(9600, 7, 'O', 1, 0), 0);
    EXPECT_EQ(applied().c_cflag & (PARENB | PARODD), tcflag_t(PARENB | PARODD));
    // Out of range: the earlier size and parity are applied again.
    ASSERT_EQ(port.SetSerialParams(9600, 0, 'X', 1, 0), 0);
    // 0 data bits and parity 'X' are both refused, so the 7 and 'O' of the previous call stay in
    // force; the call still returns 0.
    EXPECT_EQ(applied().c_cflag & CSIZE, tcflag_t(CS7));
    EXPECT_EQ(applied().c_cflag & (PARENB | PARODD), tcflag_t(PARENB | PARODD));
    // Arguments are judged one by one: 17 is refused and keeps CS7, while 'N' in the same call is
    // accepted and turns parity off.
    ASSERT_EQ(port.SetSerialParams(9600, 17, 'N', 1, 0), 0);
    EXPECT_EQ(applied().c_cflag & CSIZE, tcflag_t(CS7));
    // PARODD is left out of this check, since 'N' does not clear it; the next test pins that down.
    EXPECT_EQ(applied().c_cflag & PARENB, 0u);
}

TEST_F(LineControlTest, NoParityLeavesParOddAsTheDeviceHadIt)
{
    termios tio{};
    ASSERT_EQ(tcgetattr(port.GetPortDescriptor(), &tio), 0);
    // PARODD without PARENB has no effect on the line, but it shows whether the port carries over
    // bits it did not set.
    tio.c_cflag |= PARODD;
    ASSERT_EQ(tcsetattr(port.GetPortDescriptor(), TCSANOW, &tio), 0);
    ASSERT_EQ(port.SetSerialParams(9600, 8, 'N', 1, 0), 0);
    EXPECT_EQ(applied().c_cflag & (PARENB | PARODD), tcflag_t(PARODD));
}

// The open leaves the descriptor non-blocking and a successful SetSerialParams makes it blocking.
// On failure that last step must not happen, so a later read cannot hang on a line that was never
// set up.
TEST_F(LineControlTest, FailedSettingsLeaveTheDescriptorNonBlocking)
{
    standin::Fail(Req::SetAttr);
    EXPECT_EQ(port.SetSerialParams(4000000, 8, 'N', 1, 0), -16);
    EXPECT_NE(fcntl(port.GetPortDescriptor(), F_GETFL) & O_NONBLOCK, 0);
}

// Zero ends the break and the non-zero values tried, negative ones included, start it; the
// argument is a switch, not a duration. A refused request gives -1 and leaves the line as it was.
TEST_F(LineControlTest, BreakIsHeldUntilClearedByZero)
{
    EXPECT_EQ(port.SetSerialBreak(5), 0);
    EXPECT_TRUE(standin::BreakOn());
    EXPECT_EQ(port.SetSerialBreak(-1), 0);
    EXPECT_TRUE(standin::BreakOn());
    EXPECT_EQ(port.SetSerialBreak(0), 0);
    EXPECT_FALSE(standin::BreakOn());
    standin::Fail(Req::BreakOn);
    EXPECT_EQ(port.SetSerialBreak(1), -1);
    EXPECT_FALSE(standin::BreakOn());
}

// One row per operation and argument; the member pointer lets a single test body cover RTS, DTR
// and both together.
struct ModemCase {
    const char* name;
    int32_t (CRS232::*op)(int32_t);
    // Treated as a switch: 7 and -2 turn the lines on just as 1 does.
    int32_t on;
    int before;
    int asked;  // the word written back with TIOCMSET
};

void PrintTo(const ModemCase& c, std::ostream* os) { *os << c.name; }

class OutputLines : public LineControlTest, public ::testing::WithParamInterface<ModemCase> {};

// CD and RI stand for the lines an operation does not own: they go back as read.
const int kOther = TIOCM_CD | TIOCM_RI | TIOCM_CTS | TIOCM_DSR;

// Each operation reads the modem word, changes its own bits and writes the whole word back once.
// RtsOff, for example, starts with RTS and DTR on and must write DTR plus the other lines,
// unchanged.
TEST_P(OutputLines, SetOnlyTheirOwnBits)
{
    const ModemCase c = GetParam();
    standin::SetModemLines(c.before);
    EXPECT_EQ((port.*c.op)(c.on), 0);
    const auto sets = standin::Trace(Req::ModemSet);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].modem, c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, OutputLines,
    ::testing::Values(
        ModemCase{"RtsOff", &CRS232::SetSerialRTS, 0, kOther | TIOCM_RTS | TIOCM_DTR,
                  kOther | TIOCM_DTR},
        ModemCase{"RtsOn", &CRS232::SetSerialRTS, 1, kOther, kOther | TIOCM_RTS},
        ModemCase{"DtrOff", &CRS232::SetSerialDTR, 0, kOther | TIOCM_RTS | TIOCM_DTR,
                  kOther | TIOCM_RTS},
        ModemCase{"DtrSeven", &CRS232::SetSerialDTR, 7, kOther, kOther | TIOCM_DTR},
        ModemCase{"BothOn", &CRS232::SetSerialRTSDTR, 1, kOther, kOther | TIOCM_RTS | TIOCM_DTR},
        ModemCase{"BothOff", &CRS232::SetSerialRTSDTR, 0, kOther | TIOCM_RTS | TIOCM_DTR, kOther},
        ModemCase{"BothNegative", &CRS232::SetSerialRTSDTR, -2, 0, TIOCM_RTS | TIOCM_DTR}),
    [](const ::testing::TestParamInfo<ModemCase>& info) { return std::string(info.param.name); });

// TIOCMSET replaces the whole word, so writing after a failed read would set the other output
// lines from a value that was never read.
TEST_F(LineControlTest, OutputLinesWriteNothingBackWhenTheyCannotBeRead)
{
    standin::Fail(Req::ModemGet);
    EXPECT_EQ(port.SetSerialRTS(0), -1);
    EXPECT_EQ(port.SetSerialDTR(1), -1);
    EXPECT_EQ(port.SetSerialRTSDTR(0), -1);
    EXPECT_TRUE(standin::Trace(Req::ModemSet).empty());

    standin::Fail(Req::ModemGet, 0, 0);
    standin::Fail(Req::ModemSet);
    EXPECT_EQ(port.SetSerialRTS(1), -1);
    EXPECT_EQ(port.SetSerialDTR(1), -1);
    EXPECT_EQ(port.SetSerialRTSDTR(1), -1);
}

TEST_F(LineControlTest, InputLinesGiveTheirBit)
{
    standin::SetModemLines(TIOCM_DSR | TIOCM_CTS | TIOCM_DTR);
    // The result is the masked bit and not 1: TIOCM_DSR is 0x100, so 256, and TIOCM_CTS is 0x020,
    // so 32.
    EXPECT_EQ(port.GetSerialDSR(), 256);
    EXPECT_EQ(port.GetSerialCTS(), 32);
    standin::SetModemLines(TIOCM_DTR | TIOCM_RTS | TIOCM_CD);
    EXPECT_EQ(port.GetSerialDSR(), 0);
    EXPECT_EQ(port.GetSerialCTS(), 0);
    standin::Fail(Req::ModemGet);
    // A failed read gives -16, which is non-zero too, so a caller has to test for a positive
    // result to know that the line is on.
    EXPECT_EQ(port.GetSerialDSR(), -16);
    EXPECT_EQ(port.GetSerialCTS(), -16);
}

TEST_F(LineControlTest, StandardBreakAndDrain)
{
    EXPECT_EQ(port.SendBreak(), 1);
    auto breaks = standin::Trace(Req::SendBreak);
    ASSERT_EQ(breaks.size(), 1u);
    EXPECT_EQ(breaks[0].arg, 0) << "duration 0: the platform's standard break";
    standin::Fail(Req::SendBreak);
    EXPECT_EQ(port.SendBreak(), 1) << "a failing tcsendbreak is not reported";

    port.WaitForTxEmpty();
    EXPECT_EQ(standin::Trace(Req::Drain).size(), 1u);
}

// SendBuffer hands the driver one byte per write. After a failure it returns -1 and not a count,
// so the caller does not learn that 'a' and 'b' already went out.
TEST_F(LineControlTest, OneWriteCallPerByteAndStopAtTheFirstFailure)
{
    ASSERT_EQ(port.SetSerialParams(4000000, 8, 'N', 1, 0), 0);
    standin::ClearTrace();
    EXPECT_EQ(port.SendBuffer("\x7e\x06\x01\x02", 4), 4);
    const auto writes = standin::Trace(Req::Write);
    ASSERT_EQ(writes.size(), 4u);
    for (const auto& w : writes)
        EXPECT_EQ(w.bytes.size(), 1u);
    EXPECT_EQ(standin::WrittenBytes(), (std::vector<uint8_t>{0x7E, 0x06, 0x01, 0x02}));

    standin::ClearTrace();
    // Lets two writes through and fails from the third on.
    standin::Fail(Req::Write, 2);
    EXPECT_EQ(port.SendBuffer("abcdef", 6), -1);
    EXPECT_EQ(standin::WrittenBytes(), (std::vector<uint8_t>{'a', 'b'}));
    EXPECT_EQ(standin::WriteCount(), 3u) << "nothing is tried after the failing byte";
    EXPECT_EQ(port.SendByte('z'), -1);
}

// The flag and the custom divisor sit in one serial_struct, so SetLowLatency has to read the
// record, change one bit and write it back; a fresh record would lose the 250000 baud set-up.
TEST_F(LineControlTest, LowLatencyFlagKeepsTheOtherFlagsAndTheDivisor)
{
    EXPECT_EQ(port.SetCustomBaudRate(250000), 1);
    EXPECT_EQ(port.GetLowLatency(), 0);
    EXPECT_EQ(port.SetLowLatency(true), 0);
    EXPECT_EQ(port.GetLowLatency(), 1);
    serial_struct ss = standin::Serial();
    EXPECT_EQ(ss.flags, ASYNC_SPD_CUST | ASYNC_LOW_LATENCY);
    EXPECT_EQ(ss.custom_divisor, 96);
    EXPECT_EQ(port.SetLowLatency(false), 0);
    EXPECT_EQ(port.GetLowLatency(), 0);
    ss = standin::Serial();
    EXPECT_EQ(ss.flags, ASYNC_SPD_CUST);
    EXPECT_EQ(ss.custom_divisor, 96);
}

TEST_F(LineControlTest, LowLatencyRefusals)
{
    standin::Fail(Req::GetSerial);
    EXPECT_EQ(port.GetLowLatency(), -1);
    EXPECT_EQ(port.SetLowLatency(true), -1);
    EXPECT_TRUE(standin::Trace(Req::SetSerial).empty())
        << "a record never filled in is not written back";

    standin::Fail(Req::GetSerial, 0, 0);
    standin::Fail(Req::SetSerial);
    EXPECT_EQ(port.SetLowLatency(true), -1);
    // The refused write left the record alone, so the flag still reads as off.
    EXPECT_EQ(port.GetLowLatency(), 0);

    // A plain pseudo-terminal has no serial record at all.
    standin::Detach();
    EXPECT_EQ(port.GetLowLatency(), -1);
    EXPECT_EQ(port.SetLowLatency(true), -1);
}

TEST_F(LineControlTest, SendBlockIsOneWriteCallWhenTheDriverTakesItWhole)
{
    ASSERT_EQ(port.SetSerialParams(4000000, 8, 'N', 1, 0), 0);
    // Must come after SetSerialParams, which makes the descriptor blocking again when it succeeds.
    ASSERT_EQ(port.SetNonBlocking(true), 0);
    standin::ClearTrace();
    const std::string block(513, '\x01');
    EXPECT_EQ(port.SendBlock(block.data(), block.size(), 1000), 513);
    const auto writes = standin::Trace(Req::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].bytes.size(), 513u);

    standin::Fail(Req::Write);
    EXPECT_EQ(port.SendBlock(block.data(), block.size(), 1000), -1)
        << "a write error is no reason to wait";
}

// SendBlock tries again after EAGAIN and EINTR, and gives TX_TIMEOUT once its limit has passed, as
// opposed to -1 for a real write error.
TEST_F(LineControlTest, SendBlockWaitsOutAFullDriverOnlyWithinItsLimit)
{
    ASSERT_EQ(port.SetSerialParams(4000000, 8, 'N', 1, 0), 0);
    ASSERT_EQ(port.SetNonBlocking(true), 0);
    standin::ClearTrace();
    // Refuses the first two writes, so the third one delivers "abc"; the byte check below shows
    // that nothing was sent twice.
    standin::FailErrno(Req::Write, EAGAIN, 0, 2);
    EXPECT_EQ(port.SendBlock("abc", 3, 500), 3);
    standin::FailErrno(Req::Write, EINTR, 0, 1);
    EXPECT_EQ(port.SendBlock("de", 2, 500), 2) << "a write cut by a signal is made again";
    EXPECT_EQ(standin::WrittenBytes(), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}));

    // Writability reported for ever, room never: the limit still holds.
    standin::FailErrno(Req::Write, EAGAIN);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.SendBlock("fgh", 3, 100), TX_TIMEOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound allows a little for timer rounding, the upper one a lot for a loaded
    // machine.
    EXPECT_GE(took, std::chrono::milliseconds(95));
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_EQ(port.SendBlock("fgh", 3, 0), TX_TIMEOUT);
    standin::Fail(Req::Write, 0, 0);
}

TEST_F(LineControlTest, LineSetUpOfEachKind)
{
    EXPECT_EQ(enttec::SetUpProLine(port), 0);
    EXPECT_EQ(standin::LineBaud(), 4000000);
    EXPECT_EQ(applied().c_cflag & (CSIZE | CSTOPB | PARENB), tcflag_t(CS8));
    // 4000000 baud has its own speed constant, so this set-up touches neither the divisor nor the
    // modem lines.
    EXPECT_TRUE(standin::Trace(Req::SetSerial).empty());
    EXPECT_TRUE(standin::Trace(Req::ModemSet).empty());

    standin::ClearTrace();
    EXPECT_EQ(enttec::SetUpOpenLine(port), 0);
    EXPECT_EQ(standin::LineBaud(), 250000);
    EXPECT_EQ(applied().c_cflag & (CSIZE | CSTOPB | PARENB), tcflag_t(CS8 | CSTOPB));
    EXPECT_EQ(standin::ModemLines() & TIOCM_RTS, 0);
    // The divisor goes in before 38400 is chosen, then RTS is dropped.
    std::vector<Req> order;
    for (const standin::Event& e : standin::Trace())
        order.push_back(e.req);
    // Two read-and-write-back pairs surround the attribute change: the divisor first, RTS last.
    EXPECT_EQ(order, (std::vector<Req>{Req::GetSerial, Req::SetSerial, Req::SetAttr, Req::ModemGet,
                                       Req::ModemSet}));

    // A node that is no terminal: the settings are not applied, and the
    // result says so.
    standin::Fail(Req::SetAttr);
    EXPECT_EQ(enttec::SetUpProLine(port), -16);
    // Here the divisor request still succeeds; the -16 comes from the attributes alone.
    EXPECT_EQ(enttec::SetUpOpenLine(port), -16);
    CRS232 devnull;
    ASSERT_EQ(devnull.OpenSerial("/dev/null"), 0);
    EXPECT_EQ(enttec::SetUpProLine(devnull), -16);
    devnull.CloseSerial();
}

TEST_F(LineControlTest, OutputPendingCountsBytesStillOnTheWire)
{
    enttec::SetUpOpenLine(port);
    ASSERT_EQ(port.SetNonBlocking(true), 0);
    EXPECT_EQ(port.OutputPending(), 0);
    // 2000 bytes take 88 ms at 250000 baud 8N2, 44 us each: whatever the
    // load, no more can have left than the time passed allows.
    const std::string block(2000, '\x55');
    // Taken before the send, and the end is taken after the count is read, so the measured time is
    // never shorter than the time the bytes had to leave.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(port.SendBlock(block.data(), block.size(), 1000), 2000);
    const int pending = port.OutputPending();
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_LE(pending, 2000);
    // A byte is 11 bits on the wire, 1 start, 8 data and 2 stop, hence 44 us. After 440 us at most
    // 10 bytes are gone, so at least 1989 must be pending; the extra 1 absorbs rounding.
    EXPECT_GE(pending, 2000 - 1 - int(us / 44));
    port.WaitForTxEmpty();
    EXPECT_EQ(port.OutputPending(), 0);
    standin::Fail(Req::OutQ);
    EXPECT_EQ(port.OutputPending(), -1);
}

TEST_F(LineControlTest, PurgeFlushesInputThenOutput)
{
    port.Purge();
    const auto trace = standin::Trace();
    // A count of two also shows that opening the port left no request of its own in the trace.
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].req, Req::FlushIn);
    EXPECT_EQ(trace[1].req, Req::FlushOut);
}

}  // namespace
