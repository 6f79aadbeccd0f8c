// CRS232 against a pseudo-terminal: what the terminal really holds after each
// operation (tcgetattr, fcntl), and the timed reads with bytes arriving late.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "pty_fixture.h"
#include "rs232.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

using testsupport::msSince;

// Runs CRS232 on the slave side of a pseudo-terminal while the test plays the device on the master
// side. A test opens the port, plainly or with the settings of openConfigured, sends or takes
// bytes through the master, and then checks the result, the time spent and the real descriptor
// state. The open leaves the descriptor non-blocking and a successful SetSerialParams makes it
// blocking, so the choice of opening decides how a bare read behaves.
class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(pty.path.empty()); }
    void TearDown() override { port.CloseSerial(); }

    // A failed assertion here returns from this helper only; the calling test goes on.
    void openConfigured()
    {
        ASSERT_EQ(port.OpenSerial(pty.path), 0);
        ASSERT_EQ(port.SetSerialParams(4000000, 8, 'N', 1, 0), 0);
    }
    // Uses EXPECT, as googletest's ASSERT macros need a function that returns void. On failure the
    // caller gets the zeroed struct.
    termios attrs()
    {
        termios tio{};
        EXPECT_EQ(tcgetattr(port.GetPortDescriptor(), &tio), 0);
        return tio;
    }
    int statusFlags() { return fcntl(port.GetPortDescriptor(), F_GETFL); }

    // Outlives the port, as members are destroyed in reverse order.
    Pty pty;
    CRS232 port;
};

// What a closed port returns differs by method and must stay so: SetSerialParams gives -16, the
// other calls checked here give 0.
TEST_F(SerialPortTest, ClosedPortDoesNoWorkAndGivesItsClosedResults)
{
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(port.GetPortDescriptor(), -1);
    EXPECT_EQ(port.SetSerialParams(9600, 8, 'N', 1, 0), -16);
    EXPECT_EQ(port.GetBaudRate(), 9600) << "nothing is recorded on a closed port";
    EXPECT_EQ(port.SetCustomBaudRate(250000), 0);
    const auto start = Clock::now();
    // On an open port this limit means waiting without end, so returning at once shows that the
    // closed check comes before the wait.
    EXPECT_EQ(port.WaitingData(PENDING_READ, UINT64_MAX), 0);
    EXPECT_LT(msSince(start), 100);
    EXPECT_EQ(port.RecvBufferEX(buf, 4, 100), 0);
    EXPECT_EQ(port.RecvByte(100), 0) << "closed gives 0, not 0x20";
    EXPECT_EQ(port.SendBuffer(buf, 4), 0);
    EXPECT_EQ(port.SendByte('x'), 0);
    EXPECT_EQ(port.flushInput(), 0);
    EXPECT_EQ(port.flushOutput(), 0);
    // For the break, RTS and DTR setters 0 is also the success result, so it does not tell a
    // closed port from a line that was set.
    EXPECT_EQ(port.SetSerialBreak(1), 0);
    EXPECT_EQ(port.SetSerialRTS(1), 0);
    EXPECT_EQ(port.SendBreak(), 0);
    EXPECT_EQ(port.SetSerialDTR(1), 0);
    EXPECT_EQ(port.SetSerialRTSDTR(1), 0);
    EXPECT_EQ(port.GetSerialDSR(), 0);
    EXPECT_EQ(port.GetSerialCTS(), 0);
    port.Purge();
    port.WaitForTxEmpty();
    port.CloseSerial();
    EXPECT_EQ(port.GetPortDescriptor(), -1);
    // The refused receive must not have touched the caller's buffer.
    EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST_F(SerialPortTest, OpenFlags)
{
    ASSERT_EQ(port.OpenSerial(pty.path), 0);
    // F_GETFL does not report O_NOCTTY, so only the access mode and O_NONBLOCK can be compared.
    EXPECT_EQ(statusFlags() & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);

    // Opens over a port that is still open: the old descriptor is replaced, and the flags given
    // are used as they are, with no O_NONBLOCK added.
    ASSERT_EQ(port.OpenSerial(pty.path, O_WRONLY | O_NOCTTY), 0);
    EXPECT_EQ(statusFlags() & (O_ACCMODE | O_NONBLOCK), O_WRONLY);
}

TEST_F(SerialPortTest, FailedReopenClosesTheOldDescriptor)
{
    ASSERT_EQ(port.OpenSerial(pty.path), 0);
    // Kept because the port forgets the number; a later fcntl on it must fail with EBADF to prove
    // that it was really closed.
    const int old = port.GetPortDescriptor();
    EXPECT_EQ(port.OpenSerial("/nonexistent/node"), -1);
    EXPECT_EQ(port.GetPortDescriptor(), -1);
    EXPECT_EQ(fcntl(old, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(SerialPortTest, SecondCloseAndNextOpenLeaveOtherDescriptorsAlone)
{
    ASSERT_EQ(port.OpenSerial(pty.path), 0);
    port.CloseSerial();
    // The freed number goes to a descriptor the port does not own.
    const int other = open("/dev/null", O_RDONLY);
    ASSERT_GE(other, 0);
    // CloseSerial has to forget the descriptor after the first close. With a stale number, this
    // call or the close at the start of the next OpenSerial would hit the /dev/null descriptor.
    port.CloseSerial();
    ASSERT_EQ(port.OpenSerial(pty.path), 0);
    EXPECT_NE(fcntl(other, F_GETFD), -1) << "closing a closed port must not close a reused number";
    close(other);
}

TEST_F(SerialPortTest, DmxUsbProLineSettings)
{
    openConfigured();
    const termios tio = attrs();
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B4000000));
    EXPECT_EQ(cfgetispeed(&tio), speed_t(B4000000));
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
    // CLOCAL makes the terminal ignore the carrier line, so a device that drives no carrier does
    // not block or hang up the port.
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    // With VMIN 1 and VTIME 0 a blocking read returns as soon as one byte is there, but has no
    // time limit of its own.
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    // Raw: no echo, no canonical mode, no translation either way.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(statusFlags() & O_NONBLOCK, 0);
    EXPECT_EQ(port.GetBaudRate(), 9600) << "4000000 lies above 115200 and is not recorded";
}

TEST_F(SerialPortTest, ControlBytesCrossUnchangedBothWays)
{
    openConfigured();
    // These are bytes that a terminal in its usual mode would act on: line ends, XON and XOFF,
    // interrupt, end of file and erase. The length 9 is given because the NUL would otherwise cut
    // the string short.
    const std::string bytes("\x0a\x0d\x11\x13\x03\x04\x7f\x00\xff", 9);
    ASSERT_EQ(port.SendBuffer(bytes.data(), bytes.size()), int64_t(bytes.size()));
    EXPECT_EQ(pty.take(bytes.size()), bytes);

    pty.send(bytes);
    char got[9] = {};
    ASSERT_EQ(port.RecvBufferEX(got, sizeof got, 500), 9);
    EXPECT_EQ(std::string(got, 9), bytes);
}

// The speed set on the line and the speed recorded follow separate rules, so a row states both.
struct SpeedCase {
    int64_t speed;
    speed_t constant;
    int64_t recorded;  // baudRate afterwards, starting from 9600
};

void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.speed << " baud"; }

class SpeedTable : public SerialPortTest, public ::testing::WithParamInterface<SpeedCase> {};

// An unlisted speed falls back to B9600 and the call still returns 0. So 1800 runs at 9600 but is
// recorded as 1800, while 230400 is set correctly but not recorded. GetBaudRate therefore does not
// tell the line's speed.
TEST_P(SpeedTable, ChoosesTheConstantByExactMatch)
{
    ASSERT_EQ(port.OpenSerial(pty.path), 0);
    const SpeedCase c = GetParam();
    ASSERT_EQ(port.SetSerialParams(c.speed, 8, 'N', 1, 0), 0);
    const termios tio = attrs();
    EXPECT_EQ(cfgetospeed(&tio), c.constant);
    EXPECT_EQ(cfgetispeed(&tio), c.constant);
    EXPECT_EQ(port.GetBaudRate(), c.recorded);
}

// The rows straddle the recorded range: 300 and 115200 are kept, while 299 and 230400 leave the
// initial 9600.
INSTANTIATE_TEST_SUITE_P(
    Speeds, SpeedTable,
    ::testing::Values(SpeedCase{300, B300, 300}, SpeedCase{1200, B1200, 1200},
                      SpeedCase{1800, B9600, 1800}, SpeedCase{38400, B38400, 38400},
                      SpeedCase{57600, B57600, 57600}, SpeedCase{115200, B115200, 115200},
                      SpeedCase{230400, B230400, 9600}, SpeedCase{460800, B9600, 9600},
                      SpeedCase{2500000, B2500000, 9600}, SpeedCase{3000000, B9600, 9600},
                      SpeedCase{299, B9600, 9600}, SpeedCase{-38400, B9600, 9600}),
    [](const ::testing::TestParamInfo<SpeedCase>& info) {
        const int64_t s = info.param.speed;
        // Test names may not contain a minus sign, so it is spelled out.
        return (s < 0 ? "BaudMinus" : "Baud") + std::to_string(s < 0 ? -s : s);
    });

TEST_F(SerialPortTest, StopBitsAndFlowControlAndOutOfRangeValues)
{
    ASSERT_EQ(port.OpenSerial(pty.path), 0);
    // The last argument chooses flow control: 2 is XON/XOFF, 1 is RTS/CTS, 0 is none.
    ASSERT_EQ(port.SetSerialParams(38400, 8, 'N', 2, 2), 0);
    termios tio = attrs();
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B38400));
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);

    // Changing from one kind of flow control to the other must also clear the bits of the first.
    ASSERT_EQ(port.SetSerialParams(38400, 8, 'N', 1, 1), 0);
    tio = attrs();
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
    EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);

    // Out of range: the earlier setting stays in force, the result is still 0.
    ASSERT_EQ(port.SetSerialParams(38400, 17, 'X', 3, 3), 0);
    // Parity letters are case-sensitive, so 'n' is refused like 'X'. Stop bits 0 and 3 and flow
    // control -1 and 3 lie just outside their ranges.
    ASSERT_EQ(port.SetSerialParams(38400, 0, 'n', 0, -1), 0);
    tio = attrs();
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
    EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(port.GetDataBits(), 8);
    EXPECT_EQ(port.GetParity(), 'N');
    EXPECT_EQ(port.GetStopBits(), 1);
    EXPECT_EQ(port.GetFlowControl(), 1);
}

// The arguments are recorded before the terminal is asked to take them, so after -16 the getters
// show what was requested and not what is in force. A closed port differs: it records nothing.
TEST_F(SerialPortTest, NotATerminalRecordsArgumentsAndStaysNonBlocking)
{
    ASSERT_EQ(port.OpenSerial("/dev/null"), 0);
    EXPECT_EQ(port.SetSerialParams(19200, 7, 'E', 2, 1), -16);
    EXPECT_EQ(port.GetBaudRate(), 19200);
    EXPECT_EQ(port.GetDataBits(), 7);
    EXPECT_EQ(port.GetParity(), 'E');
    EXPECT_EQ(port.GetStopBits(), 2);
    EXPECT_EQ(port.GetFlowControl(), 1);
    EXPECT_NE(statusFlags() & O_NONBLOCK, 0);
}

TEST_F(SerialPortTest, WaitingDataBounds)
{
    ASSERT_EQ(port.OpenSerial(pty.path), 0);
    auto start = Clock::now();
    EXPECT_EQ(port.WaitingData(PENDING_READ, 0), 0);
    EXPECT_LT(msSince(start), 50) << "a limit of 0 is one poll";

    start = Clock::now();
    // A limit above one second with a fraction would expose a wait that loses either the whole
    // seconds or the rest.
    EXPECT_EQ(port.WaitingData(PENDING_READ, 1500), 0);
    const int64_t waited = msSince(start);
    EXPECT_GE(waited, 1490);
    EXPECT_LT(waited, 1800);

    // Nothing has been written yet, so there is room at once.
    EXPECT_EQ(port.WaitingData(PENDING_WRITE, 0), 1);
    EXPECT_EQ(port.WaitingData(PENDING_EXCEPTION, 0), 0);
    EXPECT_EQ(port.WaitingData(_Pending(7), 0), 0);

    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        pty.send("x");
    });
    start = Clock::now();
    EXPECT_EQ(port.WaitingData(PENDING_READ, UINT64_MAX), 1) << "all bits set waits without limit";
    // Shows that the call really waited for the late byte, sent after 80 ms, and did not return
    // early.
    EXPECT_GE(msSince(start), 70);
    // The thread uses the fixture, and destroying a std::thread that was not joined ends the
    // program.
    late.join();
    // The byte is still there: WaitingData reports it without reading it.
    EXPECT_EQ(port.WaitingData(PENDING_READ, 0), 1);
}

// A count of 0 must neither wait for its limit nor take a byte, so the next read still finds both.
TEST_F(SerialPortTest, RecvBufferCountZeroReadsNothing)
{
    openConfigured();
    pty.send("ab");
    char buf[2] = {};
    EXPECT_EQ(port.RecvBufferEX(buf, 0, 1000), 0);
    ASSERT_EQ(port.RecvBufferEX(buf, 2, 200), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
}

TEST_F(SerialPortTest, RecvBufferOneLimitForTheWholeTransfer)
{
    openConfigured();
    pty.send("1234");
    char buf[10] = {};
    auto start = Clock::now();
    EXPECT_EQ(port.RecvBufferEX(buf, 10, 100), RX_TIMEOUT);
    int64_t took = msSince(start);
    EXPECT_GE(took, 95);
    EXPECT_LT(took, 250);
    // A timeout gives RX_TIMEOUT and not a count, yet the bytes that did arrive are already in the
    // buffer.
    EXPECT_EQ(std::string(buf, 4), "1234");

    // One byte every 60 ms: the second wait has only about 40 ms left.
    memset(buf, 0, sizeof buf);
    // The bytes arrive at about 60, 120 and 180 ms. With 100 ms for the whole transfer only 'a'
    // makes it; with 100 ms per byte all three would.
    std::thread drip([this] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            pty.send(std::string(1, char('a' + i)));
        }
    });
    start = Clock::now();
    EXPECT_EQ(port.RecvBufferEX(buf, 3, 100), RX_TIMEOUT);
    took = msSince(start);
    // Joined after the time is taken, since the thread runs on to about 180 ms and would spoil the
    // measurement.
    drip.join();
    EXPECT_GE(took, 95);
    EXPECT_LT(took, 150) << "the limit bounds the transfer, not each byte";
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[1], 0);
}

TEST_F(SerialPortTest, RecvBufferEndsAtHangUpAndOnNonTerminals)
{
    openConfigured();
    // Closing the master hangs up the slave, whose reads then give end of file. The result is 0
    // and not RX_TIMEOUT, though 8 bytes were asked for.
    pty.closeMaster();
    char buf[8];
    auto start = Clock::now();
    EXPECT_EQ(port.RecvBufferEX(buf, 8, 1000), 0);
    EXPECT_LT(msSince(start), 200) << "end of file is not a wait";

    CRS232 devnull;
    ASSERT_EQ(devnull.OpenSerial("/dev/null"), 0);
    start = Clock::now();
    EXPECT_EQ(devnull.RecvBufferEX(buf, 8, 1000), 0);
    EXPECT_LT(msSince(start), 200);
    devnull.CloseSerial();
}

// An fd_set has room for descriptors below FD_SETSIZE only, so a wait built on select would write
// past it here. The waits must work with higher numbers too.
TEST_F(SerialPortTest, DescriptorsAboveTheSelectLimitWork)
{
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlim_t wanted = 1400;
    if (lim.rlim_cur < wanted) {
        if (lim.rlim_max < wanted)
            GTEST_SKIP() << "the descriptor limit cannot reach " << wanted;
        // A process may raise its soft limit up to the hard one without privileges; the change
        // lasts for the rest of the test program.
        lim.rlim_cur = wanted;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    // Take every low number so the port's descriptor lands above FD_SETSIZE.
    std::vector<int> fillers;
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < FD_SETSIZE + 10;
         fd = open("/dev/null", O_RDONLY))
        fillers.push_back(fd);
    // open hands out the lowest free number, so the port has to open while the fillers still hold
    // the low ones.
    openConfigured();
    for (int fd : fillers)
        close(fd);
    // Without this the checks below could pass on a low descriptor and prove nothing.
    ASSERT_GE(port.GetPortDescriptor(), FD_SETSIZE);

    char buf[4] = {};
    EXPECT_EQ(port.WaitingData(PENDING_READ, 0), 0);
    pty.send("ab");
    EXPECT_EQ(port.WaitingData(PENDING_READ, 500), 1);
    const auto start = Clock::now();
    EXPECT_EQ(port.RecvBufferEX(buf, 3, 100), RX_TIMEOUT);
    EXPECT_GE(msSince(start), 95);
    EXPECT_EQ(std::string(buf, 2), "ab");
}

// RecvByte gives 0x20 when no byte is there, which looks the same as a received space; WaitingData
// beforehand tells the two apart.
TEST_F(SerialPortTest, RecvByteReadsOneByteOrGivesASpace)
{
    ASSERT_EQ(port.OpenSerial(pty.path), 0);  // still non-blocking
    const auto start = Clock::now();
    EXPECT_EQ(port.RecvByte(1000), 0x20);
    EXPECT_LT(msSince(start), 50) << "the limit is not used";

    pty.send("\x7e\x20");
    ASSERT_EQ(port.WaitingData(PENDING_READ, 500), 1);
    EXPECT_EQ(port.RecvByte(0), 0x7E);
}

TEST_F(SerialPortTest, FlushInputDiscardsWhatWasNotRead)
{
    openConfigured();
    pty.send("stale");
    // The bytes must have arrived before the flush, or they could come in after it and look as if
    // it had failed.
    ASSERT_EQ(port.WaitingData(PENDING_READ, 500), 1);
    EXPECT_EQ(port.flushInput(), 1);
    EXPECT_EQ(port.WaitingData(PENDING_READ, 50), 0);
    EXPECT_EQ(port.flushOutput(), 1);
}

TEST_F(SerialPortTest, SendByteAndSendBufferCounts)
{
    openConfigured();
    EXPECT_EQ(port.SendBuffer("xyz", 0), 0);
    // A byte above 0x7F, to catch a sign or mask error on the way out.
    EXPECT_EQ(port.SendByte(0xE7), 1);
    EXPECT_EQ(port.SendBuffer("\x7e\x03", 2), 2);
    EXPECT_EQ(pty.take(3), std::string("\xe7\x7e\x03"));
    // After the three bytes nothing may follow, so a short wait is enough.
    EXPECT_EQ(pty.take(1, 50), "") << "a count of 0 writes nothing";
}

TEST(SerialTimeouts, RecordsNonNegativeValuesOnly)
{
    CRS232 port;  // closed: the values are recorded all the same
    EXPECT_EQ(port.SetSerialTimeouts(300, 400), 0);
    // The two values are judged separately: -1 keeps the earlier 300 while 500 is taken. The
    // result is 0 either way, so a refused value is not reported.
    EXPECT_EQ(port.SetSerialTimeouts(-1, 500), 0);
    EXPECT_EQ(port.GetTimeout1(), 300);
    EXPECT_EQ(port.GetTimeout2(), 500);
    EXPECT_EQ(port.SetSerialTimeouts(7, -3), 0);
    EXPECT_EQ(port.GetTimeout1(), 7);
    EXPECT_EQ(port.GetTimeout2(), 500);
    // Zero is a valid value and must replace the old one, not be taken for "unchanged".
    EXPECT_EQ(port.SetSerialTimeouts(0, 0), 0);
    EXPECT_EQ(port.GetTimeout1(), 0);
    EXPECT_EQ(port.GetTimeout2(), 0);
}

}  // namespace
