// CRS232's non-blocking transfers against a pseudo-terminal: reading whatever
// is there within a limit, writing a block within a limit, the O_NONBLOCK
// switch, the output queue and the regular-file checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "pty_fixture.h"
#include "rs232.h"
#include "test_support.h"
#include "usbserial_standin.h"

namespace {

using Clock = std::chrono::steady_clock;

using testsupport::msSince;

class BlockTransferTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test's body from running, so the tests can rely on an open
    // port with its parameters set.
    void SetUp() override
    {
        ASSERT_FALSE(pty.path.empty());
        ASSERT_EQ(port.OpenSerial(pty.path), 0);
        ASSERT_EQ(port.SetSerialParams(4000000, 8, 'N', 1, 0), 0);
    }
    void TearDown() override { port.CloseSerial(); }
    // Asks the kernel through the port's descriptor, so the flag tests do not depend on what the
    // class believes it has set.
    int statusFlags() { return fcntl(port.GetPortDescriptor(), F_GETFL); }

    Pty pty;
    CRS232 port;
};

TEST(ClosedPort, NewOperationsGiveTheirClosedResults)
{
    CRS232 port;
    char buf[4] = {'a', 'b', 'c', 'd'};
    // On a closed port the two transfers give 0, while the queries and switches give -1. The
    // buffer must come back unchanged.
    EXPECT_EQ(port.RecvAvailable(buf, 4, 100), 0);
    EXPECT_EQ(port.SendBlock(buf, 4, 100), 0);
    EXPECT_EQ(port.SetNonBlocking(true), -1);
    EXPECT_EQ(port.OutputPending(), -1);
    EXPECT_EQ(port.GetLowLatency(), -1);
    EXPECT_EQ(port.SetLowLatency(true), -1);
    EXPECT_EQ(port.IsRegularFile(), -1);
    EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST_F(BlockTransferTest, RecvAvailableGivesWhatIsThereWithoutWaitingForMore)
{
    pty.send("abc");
    // Waits until the bytes have arrived, so the time measured below is that of RecvAvailable
    // alone.
    ASSERT_EQ(port.WaitingData(PENDING_READ, 500), 1);
    char buf[16] = {};
    const auto start = Clock::now();
    EXPECT_EQ(port.RecvAvailable(buf, sizeof buf, 1000), 3);
    EXPECT_LT(msSince(start), 200) << "bytes there end the wait at once";
    EXPECT_EQ(std::string(buf, 3), "abc");

    // Never more than asked for: the rest stays for the next read.
    pty.send("wxyz");
    ASSERT_EQ(port.WaitingData(PENDING_READ, 500), 1);
    EXPECT_EQ(port.RecvAvailable(buf, 2, 100), 2);
    EXPECT_EQ(std::string(buf, 2), "wx");
    EXPECT_EQ(port.RecvAvailable(buf, sizeof buf, 100), 2);
    EXPECT_EQ(std::string(buf, 2), "yz");
}

TEST_F(BlockTransferTest, RecvAvailableWaitsForLateBytesWithinItsLimit)
{
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        pty.send("z");
    });
    char buf[8] = {};
    auto start = Clock::now();
    EXPECT_EQ(port.RecvAvailable(buf, sizeof buf, 1000), 1);
    // The sender sleeps 60 ms, but its thread starts before the clock is read, so a little less
    // than 60 may be measured.
    EXPECT_GE(msSince(start), 50);
    late.join();
    EXPECT_EQ(buf[0], 'z');

    start = Clock::now();
    // Silence on a live line gives RX_TIMEOUT, which callers can tell from the 0 of a hang-up or
    // an end of file.
    EXPECT_EQ(port.RecvAvailable(buf, sizeof buf, 150), RX_TIMEOUT);
    const int64_t took = msSince(start);
    EXPECT_GE(took, 145);
    EXPECT_LT(took, 400);

    start = Clock::now();
    EXPECT_EQ(port.RecvAvailable(buf, sizeof buf, 0), RX_TIMEOUT) << "a limit of 0 is one look";
    EXPECT_LT(msSince(start), 50);
}

TEST_F(BlockTransferTest, RecvAvailableEndsAtHangUpAndGivesEndOfFileOnNonTerminals)
{
    // Closing the master side hangs up the terminal. The read must notice that at once instead of
    // using up its 1000 ms.
    pty.closeMaster();
    char buf[8];
    auto start = Clock::now();
    EXPECT_EQ(port.RecvAvailable(buf, sizeof buf, 1000), 0);
    EXPECT_LT(msSince(start), 200);

    CRS232 devnull;
    ASSERT_EQ(devnull.OpenSerial("/dev/null"), 0);
    EXPECT_EQ(devnull.RecvAvailable(buf, sizeof buf, 1000), 0);
    devnull.CloseSerial();
}

TEST_F(BlockTransferTest, SendBlockWritesEveryByteInOrder)
{
    // With O_NONBLOCK set, a write to a full queue returns instead of blocking, which is what lets
    // a time limit be kept.
    ASSERT_EQ(port.SetNonBlocking(true), 0);
    std::string block;
    // Multiples of 7 cut to one byte run through all 256 values (i = 37 gives 259, stored as 3),
    // so control characters such as newline and carriage return are included and any translation
    // by the terminal would show.
    for (int i = 0; i < 600; ++i)
        block += char(i * 7);
    EXPECT_EQ(port.SendBlock(block.data(), block.size(), 1000), int64_t(block.size()));
    EXPECT_EQ(pty.take(block.size()), block);
    EXPECT_EQ(port.SendBlock(block.data(), 0, 1000), 0);
}

TEST_F(BlockTransferTest, SendBlockGivesUpAtItsLimitWhenNobodyReads)
{
    ASSERT_EQ(port.SetNonBlocking(true), 0);
    // Far more than a pseudo-terminal buffers; the master never reads.
    const std::vector<char> block(4 << 20, 'x');
    const auto start = Clock::now();
    // Part of the 4,194,304 bytes fits into the buffer before it fills, yet the result is
    // TX_TIMEOUT and not the count written so far.
    EXPECT_EQ(port.SendBlock(block.data(), block.size(), 200), TX_TIMEOUT);
    const int64_t took = msSince(start);
    EXPECT_GE(took, 195);
    EXPECT_LT(took, 1000);
}

TEST_F(BlockTransferTest, SendBlockFailsOnAHungUpLine)
{
    ASSERT_EQ(port.SetNonBlocking(true), 0);
    pty.closeMaster();
    const auto start = Clock::now();
    EXPECT_EQ(port.SendBlock("abc", 3, 1000), -1);
    EXPECT_LT(msSince(start), 200);
}

TEST_F(BlockTransferTest, SetNonBlockingSwitchesOnlyThatFlag)
{
    const int before = statusFlags();
    // The flag has to be off at the start, otherwise switching it on would prove nothing.
    // Comparing the whole flag word afterwards shows that no other flag moved.
    ASSERT_EQ(before & O_NONBLOCK, 0);
    EXPECT_EQ(port.SetNonBlocking(true), 0);
    EXPECT_EQ(statusFlags(), before | O_NONBLOCK);
    EXPECT_EQ(port.SetNonBlocking(false), 0);
    EXPECT_EQ(statusFlags(), before);
}

TEST_F(BlockTransferTest, OutputPendingOnATerminalAndElsewhere)
{
    EXPECT_GE(port.OutputPending(), 0);
    CRS232 devnull;
    ASSERT_EQ(devnull.OpenSerial("/dev/null"), 0);
    EXPECT_EQ(devnull.OutputPending(), -1) << "no output queue on a non-terminal";
    devnull.CloseSerial();
}

TEST(RegularFile, TellsRegularFilesFromEverythingElse)
{
    char name[] = "/tmp/rs232-regular-XXXXXX";
    // mkstemp writes the final name over the X characters, so the name has to be a writable array.
    // It also creates the file, and only the path is needed from here on.
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string link = std::string(name) + ".link";
    ASSERT_EQ(symlink(name, link.c_str()), 0);

    EXPECT_TRUE(CRS232::IsRegularFilePath(name));
    EXPECT_TRUE(CRS232::IsRegularFilePath(link)) << "a link is judged by what it points at";
    EXPECT_FALSE(CRS232::IsRegularFilePath("/dev/null"));
    EXPECT_FALSE(CRS232::IsRegularFilePath("/tmp"));
    EXPECT_FALSE(CRS232::IsRegularFilePath("/nonexistent/node"));

    CRS232 port;
    ASSERT_EQ(port.OpenSerial(name, O_RDONLY), 0);
    EXPECT_EQ(port.IsRegularFile(), 1);
    // The port is opened again without a close in between, and each answer must be about the node
    // opened last.
    ASSERT_EQ(port.OpenSerial("/dev/null"), 0);
    EXPECT_EQ(port.IsRegularFile(), 0);
    Pty pty;
    ASSERT_EQ(port.OpenSerial(pty.path), 0);
    EXPECT_EQ(port.IsRegularFile(), 0);
    port.CloseSerial();
    unlink(link.c_str());
    unlink(name);
}

}  // namespace
