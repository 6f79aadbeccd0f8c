// The USB-serial driver stand-in, linked into this executable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>
#include <thread>

#include "dmx_receiver.h"
#include "test_util.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"

using standin::Event;
using standin::Req;
using testbench::WidgetEmulator;
using testutil::NowNs;
using testutil::ReadUpTo;
using testutil::SetUpLine;
using Bytes = std::vector<uint8_t>;

namespace {

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(emu.Ok());
        ASSERT_TRUE(standin::Attach(emu.NodePath()));
        // Non-blocking, so a read with no input returns EAGAIN instead of hanging the test.
        fd = open(emu.NodePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        // googletest runs TearDown even when an ASSERT in SetUp failed, so the descriptor may not
        // be open. A test that closes it for good sets fd to -1.
        if (fd >= 0)
            close(fd);
        standin::Detach();
    }
    std::vector<Req> Reqs()
    {
        std::vector<Req> r;
        for (const Event& e : standin::Trace())
            r.push_back(e.req);
        return r;
    }

    WidgetEmulator emu;
    int fd = -1;
};

TEST_F(StandinTest, SerialStructRoundTripAndCustomSpeed)
{
    serial_struct ss{};
    ASSERT_EQ(ioctl(fd, TIOCGSERIAL, &ss), 0);
    EXPECT_EQ(ss.baud_base, 24000000);
    EXPECT_EQ(ss.flags, 0);
    EXPECT_EQ(ss.custom_divisor, 0);

    ss.flags |= ASYNC_SPD_CUST;
    // 24000000 / 250000 = 96. On Linux a custom divisor takes effect when the termios speed is
    // B38400 and ASYNC_SPD_CUST is set, which is why the termios call below asks for 38400 and the
    // line runs at 250000.
    ss.custom_divisor = ss.baud_base / 250000;
    ASSERT_EQ(ioctl(fd, TIOCSSERIAL, &ss), 0);
    serial_struct back{};
    ASSERT_EQ(ioctl(fd, TIOCGSERIAL, &back), 0);
    EXPECT_EQ(back.flags, ASYNC_SPD_CUST);
    EXPECT_EQ(back.custom_divisor, 96);
    EXPECT_EQ(standin::Serial().custom_divisor, 96);

    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfsetospeed(&t, B38400);
    cfsetispeed(&t, B38400);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    EXPECT_EQ(standin::LineBaud(), 250000);

    // The chip's clock cannot be changed: the driver refuses, nothing stored.
    serial_struct other = back;
    // 3000000 / 12 is 250000 as well, so the request is refused for its clock and not for the
    // resulting speed.
    other.baud_base = 3000000;
    other.custom_divisor = 12;
    errno = 0;
    EXPECT_EQ(ioctl(fd, TIOCSSERIAL, &other), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(standin::Serial().custom_divisor, 96);

    // The divisor in ss is still 96, but without the flag it is ignored and B38400 means 38400
    // again.
    ss.flags = 0;
    ASSERT_EQ(ioctl(fd, TIOCSSERIAL, &ss), 0);
    EXPECT_EQ(standin::LineBaud(), 38400);

    auto sets = standin::Trace(Req::SetSerial);
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0].serial.flags, ASYNC_SPD_CUST);
    EXPECT_EQ(sets[0].serial.custom_divisor, 96);
    // A refused request is traced too, with its result and the values that were asked for.
    EXPECT_EQ(sets[1].result, -1);
    EXPECT_EQ(sets[1].serial.baud_base, 3000000);
}

TEST_F(StandinTest, ModemLinesFromTheDeviceAndTheHost)
{
    int lines = 0;
    ASSERT_EQ(ioctl(fd, TIOCMGET, &lines), 0);
    EXPECT_EQ(lines, TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR);

    // Plays the device's side: it replaces all the lines at once, inputs included, and adds no
    // event to the trace.
    standin::SetModemLines(TIOCM_CTS | TIOCM_RTS);
    ASSERT_EQ(ioctl(fd, TIOCMGET, &lines), 0);
    EXPECT_EQ(lines, TIOCM_CTS | TIOCM_RTS);

    // The host sets DTR and drops RTS; it cannot drop CTS, an input.
    int set = TIOCM_DTR;
    ASSERT_EQ(ioctl(fd, TIOCMSET, &set), 0);
    EXPECT_EQ(standin::ModemLines(), TIOCM_CTS | TIOCM_DTR);

    auto t = standin::Trace();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1].req, Req::ModemGet);
    EXPECT_EQ(t[1].modem, TIOCM_CTS | TIOCM_RTS);
    EXPECT_EQ(t[2].req, Req::ModemSet);
    // The event keeps the bits the caller passed, not the state that came of them, which also has
    // CTS.
    EXPECT_EQ(t[2].modem, TIOCM_DTR);
}

TEST_F(StandinTest, BreakStateAndItsTiming)
{
    ASSERT_EQ(ioctl(fd, TIOCSBRK), 0);
    EXPECT_TRUE(standin::BreakOn());
    usleep(500);
    ASSERT_EQ(ioctl(fd, TIOCCBRK), 0);
    EXPECT_FALSE(standin::BreakOn());
    usleep(100);
    uint8_t zero = 0;
    ASSERT_EQ(write(fd, &zero, 1), 1);

    auto t = standin::Trace();
    ASSERT_EQ(t.size(), 3u);
    ASSERT_EQ(t[0].req, Req::BreakOn);
    ASSERT_EQ(t[1].req, Req::BreakOff);
    ASSERT_EQ(t[2].req, Req::Write);
    // The bench measures break and mark this way; the sleeps bound them.
    EXPECT_GE(t[1].ns - t[0].ns, 500000);
    EXPECT_GE(t[2].ns - t[1].ns, 100000);
}

// The pseudo-terminal forces 8 data bits and no parity, so reading the settings back cannot show
// what a program asked for. The trace keeps the request, and the line speed is derived from it.
TEST_F(StandinTest, TermiosAsAskedIsKept)
{
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    t.c_cflag &= ~CSIZE;
    t.c_cflag |= CS7 | PARENB | CSTOPB;
    cfsetospeed(&t, B4000000);
    cfsetispeed(&t, B4000000);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);

    auto sets = standin::Trace(Req::SetAttr);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].attr.c_cflag & CSIZE, tcflag_t(CS7));
    EXPECT_TRUE(sets[0].attr.c_cflag & PARENB);
    // A B constant is a code and not a number of baud, so it has to be converted before it is
    // compared.
    EXPECT_EQ(standin::SpeedToBaud(cfgetospeed(&sets[0].attr)), 4000000);
    EXPECT_EQ(standin::LineBaud(), 4000000);
    // What the pty made of it: why tests look at the trace.
    termios real{};
    ASSERT_EQ(tcgetattr(fd, &real), 0);
    EXPECT_EQ(real.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_FALSE(real.c_cflag & PARENB);
}

TEST_F(StandinTest, WritesAreTracedAndReachTheEmulator)
{
    const Bytes request = {0x7E, 0x03, 0x00, 0x00, 0xE7};
    // The first two bytes go in one write and the other three singly: four events whose bytes
    // joined together give the request.
    ASSERT_EQ(write(fd, request.data(), 2), 2);
    for (size_t i = 2; i < request.size(); ++i)
        ASSERT_EQ(write(fd, &request[i], 1), 1);
    EXPECT_EQ(standin::WriteCount(), 4u);
    EXPECT_EQ(standin::WrittenBytes(), request);
    auto w = standin::Trace(Req::Write);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].bytes, (Bytes{0x7E, 0x03}));
    EXPECT_EQ(w[0].result, 2);

    // The emulator answers through the master, which is not the node: its
    // writes stay out of the trace.
    EXPECT_EQ(ReadUpTo(fd, 10, 1000).size(), 10u);
    EXPECT_EQ(standin::Trace().size(), 4u);
    EXPECT_EQ(emu.RawBytes(), request);
}

TEST_F(StandinTest, OutputFlushDiscardsNothingUnread)
{
    // Filler first: once the master's read buffer is full, what follows stays
    // in the pty's queue, which a bare pty's output flush throws away.
    Bytes filler(8192, 0x00);
    Bytes dmx = testbench::Frame(6, Bytes(513, 0x55));
    Bytes all = testutil::Cat(filler, dmx);
    for (int attached = 0; attached < 2; ++attached) {
        SCOPED_TRACE(attached ? "stand-in" : "bare pty");
        if (!attached)
            standin::Detach();
        else
            standin::Attach(emu.NodePath());
        emu.ClearReceived();
        // While held, the emulator does not take the bytes off the master, so they pile up in the
        // pseudo-terminal until the flush is done.
        emu.HoldInput(true);
        testutil::WriteAll(fd, filler);
        for (uint8_t b : dmx)
            ASSERT_EQ(write(fd, &b, 1), 1);
        ASSERT_EQ(tcflush(fd, TCOFLUSH), 0);
        emu.HoldInput(false);
        if (attached) {
            ASSERT_TRUE(emu.WaitForBytes(all.size(), 1000));
            EXPECT_EQ(emu.RawBytes(), all);
            // The flush of the first pass was made while detached and is not in the trace.
            EXPECT_EQ(standin::Trace(Req::FlushOut).size(), 1u);
        } else {
            // The fault the stand-in is for.
            EXPECT_FALSE(emu.WaitForBytes(all.size(), 200)) << emu.RawBytes().size();
        }
    }
}

TEST_F(StandinTest, InputFlushesDiscardInput)
{
    for (int queue : {TCIFLUSH, TCIOFLUSH}) {
        emu.Push({1, 2, 3});
        // The bytes must have reached the node's input before the flush, since any that came later
        // would survive it.
        ASSERT_TRUE(emu.WaitForSent(1000));
        usleep(20000);  // into the slave's buffer
        ASSERT_EQ(tcflush(fd, queue), 0);
        EXPECT_EQ(ReadUpTo(fd, 3, 50), Bytes{}) << "queue " << queue;
    }
    auto t = standin::Trace();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].req, Req::FlushIn);
    EXPECT_EQ(t[1].req, Req::FlushBoth);
}

// One request kind and a call that makes it once. The call returns -1 on failure and 0 or more on
// success, as write gives a count.
struct FailCase {
    Req req;
    std::function<int(int fd)> call;
};

TEST_F(StandinTest, EveryRequestCanBeMadeToFail)
{
    serial_struct ss{};
    // The SetSerial case passes this struct, and another clock would be refused with EINVAL where
    // the test wants success or EIO.
    ss.baud_base = 24000000;
    int lines = TIOCM_DTR;
    termios attr{};
    ASSERT_EQ(tcgetattr(fd, &attr), 0);
    uint8_t byte = 0;
    const std::vector<FailCase> cases = {
        {Req::SetAttr, [&](int f) { return tcsetattr(f, TCSANOW, &attr); }},
        {Req::GetSerial, [&](int f) { return ioctl(f, TIOCGSERIAL, &ss); }},
        {Req::SetSerial, [&](int f) { return ioctl(f, TIOCSSERIAL, &ss); }},
        {Req::ModemGet, [&](int f) { return ioctl(f, TIOCMGET, &lines); }},
        {Req::ModemSet, [&](int f) { return ioctl(f, TIOCMSET, &lines); }},
        {Req::BreakOn, [](int f) { return ioctl(f, TIOCSBRK); }},
        {Req::BreakOff, [](int f) { return ioctl(f, TIOCCBRK); }},
        {Req::SendBreak, [](int f) { return tcsendbreak(f, 0); }},
        {Req::Drain, [](int f) { return tcdrain(f); }},
        {Req::FlushIn, [](int f) { return tcflush(f, TCIFLUSH); }},
        {Req::FlushOut, [](int f) { return tcflush(f, TCOFLUSH); }},
        {Req::FlushBoth, [](int f) { return tcflush(f, TCIOFLUSH); }},
        {Req::Write, [&](int f) { return int(write(f, &byte, 1)); }},
    };
    // Close, Read and OutQ below.
    ASSERT_EQ(cases.size(), size_t(standin::kReqCount - 3));
    for (const FailCase& c : cases) {
        SCOPED_TRACE(standin::ReqName(c.req));
        // The arguments are the calls to let through first and then the number to fail, so of four
        // calls the results are good, -1, -1, good.
        standin::Fail(c.req, 1, 2);  // the second and third calls fail
        errno = 0;
        EXPECT_GE(c.call(fd), 0);
        EXPECT_EQ(c.call(fd), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(c.call(fd), -1);
        EXPECT_GE(c.call(fd), 0);
        auto t = standin::Trace(c.req);
        // Failed calls are traced as well, so all four show up.
        ASSERT_EQ(t.size(), 4u);
        EXPECT_EQ(t[1].result, -1);
        EXPECT_EQ(t[2].result, -1);
    }
    // Failed requests change nothing in the model.
    standin::Fail(Req::ModemSet);
    // Asks for DTR to be dropped; as the request fails, the line must still be up.
    lines = 0;
    EXPECT_EQ(ioctl(fd, TIOCMSET, &lines), -1);
    EXPECT_NE(standin::ModemLines() & TIOCM_DTR, 0);
    standin::Fail(Req::BreakOn);
    EXPECT_EQ(ioctl(fd, TIOCSBRK), -1);
    EXPECT_FALSE(standin::BreakOn());
    standin::Fail(Req::Write);
    EXPECT_EQ(write(fd, &byte, 1), -1);
    // Of the four writes in the table two succeeded, which makes two bytes. The failed one just
    // above must not add a third.
    EXPECT_TRUE(emu.WaitForBytes(2, 1000));
    EXPECT_FALSE(emu.WaitForBytes(3, 100)) << "a failed write reached the line";

    // Read and TIOCOUTQ are not traced; they fail with the errno asked for.
    emu.Push({1, 2});
    ASSERT_TRUE(emu.WaitForSent(1000));
    pollfd p{fd, POLLIN, 0};
    // Input must be waiting before the read: on this non-blocking descriptor an empty buffer gives
    // EAGAIN as well, and the injected failure could not be told from it.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    standin::FailErrno(Req::Read, EAGAIN, 0, 1);
    errno = 0;
    EXPECT_EQ(read(fd, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The injected failure consumed nothing, and the next read gets a byte.
    EXPECT_EQ(read(fd, &byte, 1), 1) << "only once";
    standin::Fail(Req::OutQ, 0, 1);
    int queued = 0;
    EXPECT_EQ(ioctl(fd, TIOCOUTQ, &queued), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ioctl(fd, TIOCOUTQ, &queued), 0);
    for (const Event& e : standin::Trace())
        EXPECT_NE(e.req, Req::Read);

    // A failing close still releases the descriptor.
    standin::Fail(Req::Close);
    EXPECT_EQ(close(fd), -1);
    // fcntl fails on a closed descriptor, which proves that the number was released although close
    // returned -1.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // Keeps TearDown from closing the number a second time.
    fd = -1;
    EXPECT_EQ(standin::Trace(Req::Close).size(), 1u);
}

// The number of bytes still to go out, or -2 if the request fails, a value that cannot pass for a
// count.
int OutQ(int fd)
{
    int n = -1;
    return ioctl(fd, TIOCOUTQ, &n) == 0 ? n : -2;
}

TEST_F(StandinTest, WireSendsBytesOneAfterAnotherAtTheCharacterTime)
{
    emu.SetSilent(true);
    struct Format {
        tcflag_t cflag;
        int64_t byteNs;
    };
    // At 250000 baud a bit takes 4 us. Start, 8 data and 2 stop bits make 11 bits or 44 us; with
    // one stop bit it is 10 bits or 40 us; 7 data bits, parity and 2 stop bits come to 11 again.
    for (Format f :
         {Format{CS8 | CSTOPB, 44000}, Format{CS8, 40000}, Format{CS7 | PARENB | CSTOPB, 44000}}) {
        SCOPED_TRACE(f.byteNs);
        SetUpLine(fd, f.cflag);
        ASSERT_EQ(standin::LineBaud(), 250000);
        // Each pass indexes its events from 0, so the previous format's must go.
        standin::ClearTrace();
        // 2050 bytes, about 90 ms on the wire: long enough for the checks
        // below to come while bytes are still out, however busy the machine.
        const Bytes frame(2000, 0x5A);
        int64_t before = NowNs();
        ASSERT_EQ(write(fd, frame.data(), frame.size()), 2000);
        ASSERT_EQ(write(fd, frame.data(), 50), 50);
        int queued = OutQ(fd);
        int64_t after = NowNs();
        auto w = standin::Trace(Req::Write);
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0].byteNs, f.byteNs);
        EXPECT_GE(w[0].txNs, before);
        // With 44 us a byte the second write starts 88 ms after the first, although both calls
        // return at once.
        EXPECT_EQ(w[1].txNs, w[0].txNs + 2000 * f.byteNs) << "queued behind the first";
        // When the last of the 2050 bytes has left the line; the checks below are measured against
        // it.
        int64_t idle = w[1].txNs + 50 * f.byteNs;
        // What is still on the wire, whenever the ioctl ran in between.
        EXPECT_LE(queued, (idle - w[1].ns + f.byteNs - 1) / f.byteNs);
        EXPECT_GE(queued, (idle - after) / f.byteNs);
        // The clock is read on both sides of the call. If the line is still busy afterwards, bytes
        // must have been pending; if it was idle beforehand, none may be. In between either answer
        // is right and nothing is checked.
        int64_t t0 = NowNs();
        int pending = standin::WirePending();
        if (NowNs() < idle) {
            EXPECT_GT(pending, 0);
        }
        if (t0 >= idle) {
            EXPECT_EQ(pending, 0);
        }

        ASSERT_EQ(tcdrain(fd), 0);
        EXPECT_GE(NowNs(), idle) << "tcdrain returned before the wire was idle";
        EXPECT_EQ(OutQ(fd), 0);
        auto d = standin::Trace(Req::Drain);
        ASSERT_EQ(d.size(), 1u);
        // An event's outq is what was pending when the request was made, so it is above 0 here
        // although the queue is empty once tcdrain returns. The second drain finds nothing.
        EXPECT_GT(d[0].outq, 0);
        ASSERT_EQ(tcdrain(fd), 0);
        EXPECT_EQ(standin::Trace(Req::Drain)[1].outq, 0);
    }
}

TEST_F(StandinTest, BreakOrFlushWhileBytesAreOnTheWire)
{
    emu.SetSilent(true);
    SetUpLine(fd, CS8 | CSTOPB);
    // About 90 ms on the wire.
    const Bytes frame(2052, 0);
    // Break after the wire went idle: nothing pending, nothing cut.
    ASSERT_EQ(write(fd, frame.data(), 10), 10);
    // Ten bytes take 440 us; without this wait the first break could find some of them still going
    // out.
    ASSERT_EQ(tcdrain(fd), 0);
    ASSERT_EQ(ioctl(fd, TIOCSBRK), 0);
    ASSERT_EQ(ioctl(fd, TIOCCBRK), 0);
    // A break right after the bytes went to the driver cuts them.
    ASSERT_EQ(write(fd, frame.data(), frame.size()), 2052);
    ASSERT_EQ(ioctl(fd, TIOCSBRK), 0);
    ASSERT_EQ(ioctl(fd, TIOCCBRK), 0);
    auto on = standin::Trace(Req::BreakOn);
    ASSERT_EQ(on.size(), 2u);
    // The outq of a BreakOn event tells how many bytes the break ran into: 0 after the drain, more
    // than 0 right after a write.
    EXPECT_EQ(on[0].outq, 0);
    EXPECT_GT(on[1].outq, 0);
    EXPECT_LE(on[1].outq, 2052);

    // An output flush throws away what was still queued for the wire.
    ASSERT_EQ(write(fd, frame.data(), frame.size()), 2052);
    ASSERT_EQ(tcflush(fd, TCOFLUSH), 0);
    EXPECT_EQ(OutQ(fd), 0);
    auto flush = standin::Trace(Req::FlushOut);
    ASSERT_EQ(flush.size(), 1u);
    // Counted before the flush took effect; the OutQ call above already gives 0.
    EXPECT_GT(flush[0].outq, 0);
    auto t0 = NowNs();
    ASSERT_EQ(tcdrain(fd), 0);
    // 50 ms lies well below the 90 ms the bytes would need, which leaves room for a slow machine.
    EXPECT_LT(NowNs() - t0, 50000000) << "nothing left to wait for (90 ms were queued)";
}

// A stream thread drives the line while the test reads the model: under
// ThreadSanitizer this shows the stand-in free of data races.
TEST_F(StandinTest, WriterThreadAndTraceReaderTogether)
{
    emu.SetSilent(true);
    SetUpLine(fd, CS8 | CSTOPB);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // A start code and 64 slots, all 0x11; 65 bytes take 2.86 ms.
        const Bytes frame(65, 0x11);
        for (int i = 0; i < 30; ++i) {
            ioctl(fd, TIOCSBRK);
            usleep(100);
            ioctl(fd, TIOCCBRK);
            usleep(12);
            if (write(fd, frame.data(), frame.size()) != 65)
                break;
            // Lets the frame finish, so that the next break does not cut it and all frames come
            // out whole.
            tcdrain(fd);
        }
        // Reached after a short write too, so the loop below ends in either case and the frame
        // count then fails the test.
        done = true;
    });
    size_t seen = 0;
    while (!done) {
        // The trace is copied while it grows, so it can end in the middle of a frame, and the
        // receiver has to cope with that.
        seen = std::max(seen, testbench::ReceiveFrames(standin::Trace()).size());
        standin::WirePending();
        OutQ(fd);
        usleep(200);
    }
    // The final trace is read after the join, when no more events can be added.
    writer.join();
    auto frames = testbench::ReceiveFrames(standin::Trace());
    ASSERT_EQ(frames.size(), 30u);
    // A partial trace must not show more frames than the whole one.
    EXPECT_GE(frames.size(), seen);
    for (const auto& f : frames) {
        EXPECT_FALSE(f.cut) << f.faults;
        EXPECT_EQ(f.slots, Bytes(64, 0x11));
    }
}

TEST_F(StandinTest, NoWireAtOtherSpeeds)
{
    emu.SetSilent(true);
    // The last argument 0 leaves the custom divisor out, so B38400 is taken literally. The setup
    // calls stay in the trace and are checked in the loop below too.
    SetUpLine(fd, CS8 | CSTOPB, 0);  // plain 38400
    ASSERT_EQ(standin::LineBaud(), 38400);
    const Bytes frame(513, 0);
    ASSERT_EQ(write(fd, frame.data(), frame.size()), 513);
    ASSERT_EQ(ioctl(fd, TIOCSBRK), 0);
    auto t0 = NowNs();
    ASSERT_EQ(tcdrain(fd), 0);
    EXPECT_LT(NowNs() - t0, 100000000) << "38400 baud would take 130 ms";
    EXPECT_EQ(standin::WirePending(), 0);
    auto t = standin::Trace();
    // Zero byteNs and an outq of -1 mark an event as having no wire times. ReceiveFrames then
    // reckons 44 us a byte from each write call.
    for (const Event& e : t) {
        EXPECT_EQ(e.byteNs, 0);
        EXPECT_EQ(e.outq, -1);
    }
}

TEST(StandinFollowTest, FollowsTheStableLinkAcrossAReplug)
{
    // Declared before the emulator and so destroyed after it, which keeps the directory there for
    // as long as the emulator lives.
    testutil::TempDir dir;
    WidgetEmulator emu;
    ASSERT_TRUE(emu.SetDevRoot(dir.Path()));
    ASSERT_TRUE(standin::Follow(emu.LinkPath()));
    int fd = open(emu.LinkPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    int lines = 0;
    // Drops DTR, so that the fresh state after the replug can be told from the old one.
    ASSERT_EQ(ioctl(fd, TIOCMSET, &lines), 0);
    EXPECT_EQ(standin::ModemLines() & TIOCM_DTR, 0);
    unsigned long before = standin::NodeDevice();

    emu.Unplug();
    serial_struct ss{};
    EXPECT_EQ(ioctl(fd, TIOCGSERIAL, &ss), 0) << "still the driver's until replugged";
    // Set before the move and used only on the new node, to show that failure rules outlive a
    // replug.
    standin::FailErrno(Req::Write, EPIPE, 0, 1);
    ASSERT_TRUE(emu.Replug());
    // Moves the model to the node the link now names and returns whether it moved; a second call
    // finds nothing new.
    EXPECT_TRUE(standin::Reresolve());
    EXPECT_FALSE(standin::Reresolve()) << "moved once";
    EXPECT_EQ(standin::ModemLines() & TIOCM_DTR, TIOCM_DTR) << "a freshly plugged driver";
    // Differs from the fresh state, which includes CTS and DSR, so the check further down would
    // notice if opening the node reset the lines again.
    standin::SetModemLines(TIOCM_DTR | TIOCM_RTS);
    // The old descriptor stays open beside the new one, so that both nodes can be asked.
    int fd2 = open(emu.LinkPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(ioctl(fd2, TIOCGSERIAL, &ss), 0) << "the new node is modelled";
    EXPECT_NE(standin::NodeDevice(), before);
    EXPECT_EQ(standin::ModemLines(), TIOCM_DTR | TIOCM_RTS) << "set after the move, kept";
    EXPECT_EQ(ioctl(fd, TIOCGSERIAL, &ss), -1) << "the old node is a bare pty now";
    uint8_t b = 0;
    errno = 0;
    EXPECT_EQ(write(fd2, &b, 1), -1) << "failure rules are kept";
    EXPECT_EQ(errno, EPIPE);
    // The one ModemSet was made on the old node before the move.
    EXPECT_EQ(standin::Trace(Req::ModemSet).size(), 1u) << "the trace is kept";
    close(fd);
    close(fd2);

    // Followed while unplugged: the node is the one that comes.
    emu.Unplug();
    // False because the link leads nowhere yet, but the path is remembered: the open below reaches
    // a modelled node without a call to Reresolve.
    EXPECT_FALSE(standin::Follow(emu.LinkPath()));
    ASSERT_TRUE(emu.Replug());
    fd = open(emu.LinkPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, TIOCGSERIAL, &ss), 0);
    close(fd);
    // This test does not use the fixture, so it has to detach by itself.
    standin::Detach();
}

TEST_F(StandinTest, OtherDescriptorsPassStraightThrough)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], "ab", 2), 2);
    serial_struct ss{};
    // Passed on to the kernel, where a pipe has no such request.
    EXPECT_EQ(ioctl(p[1], TIOCGSERIAL, &ss), -1);
    close(p[0]);
    close(p[1]);

    // Another pty; then the node's own descriptor number taken over by it:
    // no cache may mistake it for the node.
    WidgetEmulator other;
    ASSERT_TRUE(other.Ok());
    int otherFd = open(other.NodePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(otherFd, 0);
    // Also a pseudo-terminal, but not the one attached, so the serial request fails as on a bare
    // one.
    EXPECT_EQ(ioctl(otherFd, TIOCGSERIAL, &ss), -1);
    close(otherFd);
    int nodeFd = fd;
    EXPECT_EQ(ioctl(fd, TIOCGSERIAL, &ss), 0);
    close(fd);
    // The node's number has just been freed, and open takes the lowest free one, so this may
    // already be nodeFd.
    otherFd = open(other.NodePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(otherFd, 0);
    fd = dup2(otherFd, nodeFd);
    // If the numbers are equal, dup2 did nothing and closing otherFd would close fd as well.
    if (otherFd != nodeFd)
        close(otherFd);
    ASSERT_EQ(fd, nodeFd);
    int lines = 0;
    EXPECT_EQ(ioctl(fd, TIOCGSERIAL, &ss), -1);
    EXPECT_EQ(ioctl(fd, TIOCMGET, &lines), -1);

    auto t = standin::Trace();
    // The pipe's write and the requests to the other pseudo-terminal leave no events, not even
    // under the node's old number.
    ASSERT_EQ(t.size(), 2u) << "only the node's TIOCGSERIAL and close";
    EXPECT_EQ(t[0].req, Req::GetSerial);
    EXPECT_EQ(t[1].req, Req::Close);

    // Detached, the node itself is a bare pty again.
    close(fd);
    fd = open(emu.NodePath().c_str(), O_RDWR | O_NOCTTY);
    standin::Detach();
    EXPECT_EQ(ioctl(fd, TIOCGSERIAL, &ss), -1);
    // Detaching keeps the trace, and the request made afterwards is not added.
    EXPECT_EQ(standin::Trace().size(), 2u);
}

}  // namespace
