// One owner per node: a terminal that one CRS232 holds is refused to every
// other open, in another process or in this one, until it is closed.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pty_fixture.h"
#include "rs232.h"
#include "test_support.h"

namespace {

using testsupport::HeldInChild;

// 0: the one-argument OpenSerial.
int32_t OpenWith(CRS232& port, const std::string& path, int32_t flags)
{
    return flags == 0 ? port.OpenSerial(path) : port.OpenSerial(path, flags);
}

struct BusyCase {
    const char* name;
    int32_t holderFlags;
    int32_t openerFlags;
    bool holderViaLink;  // the holder opened a link to the node, the opener the node
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class BusyNodeTest : public ::testing::TestWithParam<BusyCase> {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(pty.path.empty());
        link = ::testing::TempDir() + "rs232-link-" + std::to_string(getpid());
        unlink(link.c_str());
        ASSERT_EQ(symlink(pty.path.c_str(), link.c_str()), 0);
    }
    void TearDown() override { unlink(link.c_str()); }

    Pty pty;
    std::string link;
};

TEST_P(BusyNodeTest, AnotherProcessIsRefusedUntilTheHolderCloses)
{
    const BusyCase& c = GetParam();
    CRS232 held;
    const std::string holderPath = c.holderViaLink ? link : pty.path;
    HeldInChild child([&] { return OpenWith(held, holderPath, c.holderFlags) == 0; },
                      [&] { held.CloseSerial(); });
    ASSERT_TRUE(child.Holding());

    CRS232 port;
    errno = 0;
    EXPECT_EQ(OpenWith(port, pty.path, c.openerFlags), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(port.GetPortDescriptor(), -1) << "a refused open leaves the port closed";

    child.Release();
    ASSERT_EQ(OpenWith(port, pty.path, c.openerFlags), 0) << "the holder's close gave the node up";
    port.CloseSerial();
}

const BusyCase kBusyCases[] = {
    {"DefaultFlags", 0, 0, false},
    {"ProFlagsAgainstOpenFlags", O_RDWR | O_NONBLOCK, O_WRONLY | O_NOCTTY, false},
    {"CloexecAgainstDefault", O_RDWR | O_NOCTTY | O_CLOEXEC, 0, false},
    {"HeldThroughALink", 0, O_RDWR | O_NOCTTY | O_CLOEXEC, true},
};

INSTANTIATE_TEST_SUITE_P(Opens, BusyNodeTest, ::testing::ValuesIn(kBusyCases),
                         [](const ::testing::TestParamInfo<BusyCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(ExclusiveNodeTest, HeldWithLockAndExclusiveModeUntilClosed)
{
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    // Opened before the port takes the node, so TIOCEXCL cannot refuse it.
    const int probe = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(probe, 0);

    CRS232 port;
    ASSERT_EQ(port.OpenSerial(pty.path, O_RDWR | O_NOCTTY), 0);
    int exclusive = -1;
    ASSERT_EQ(ioctl(probe, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1) << "the port holds the lock";

    CRS232 second;
    errno = 0;
    EXPECT_EQ(second.OpenSerial(pty.path), -1) << "another open in the same process is refused too";
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(ioctl(probe, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "a refused open leaves the holder's exclusive mode alone";

    port.CloseSerial();
    ASSERT_EQ(ioctl(probe, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "exclusive mode is cleared before the node is closed";
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "the lock went with the close";
    close(probe);
}

// A child forked while the port was open shares its open file, and with it
// the lock and the exclusive mode: close must give both up itself, as
// closing the descriptor alone would leave them with the child.
TEST(ExclusiveNodeTest, CloseGivesTheNodeUpWhileAChildKeepsTheDescriptor)
{
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    const int probe = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    CRS232 port;
    ASSERT_EQ(port.OpenSerial(pty.path), 0);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Keeps its copy of the port's descriptor until the parent is done.
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(gate[0]);
    port.CloseSerial();

    int exclusive = -1;
    ASSERT_EQ(ioctl(probe, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    CRS232 again;
    EXPECT_EQ(again.OpenSerial(pty.path), 0) << "the child's copy still held the node";
    again.CloseSerial();

    close(gate[1]);
    int status = 0;
    waitpid(child, &status, 0);
    close(probe);
}

TEST(ExclusiveNodeTest, ReopeningAnOpenPortLetsTheNodeGoFirst)
{
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    CRS232 port;
    ASSERT_EQ(port.OpenSerial(pty.path), 0);
    EXPECT_EQ(port.OpenSerial(pty.path), 0) << "the port's own earlier open does not make it busy";
    port.CloseSerial();
}

// No interface sits behind a node that is no terminal, and every program of
// the machine shares it: it is not locked.
TEST(ExclusiveNodeTest, NodeThatIsNoTerminalIsShared)
{
    CRS232 first, second;
    ASSERT_EQ(first.OpenSerial("/dev/null"), 0);
    EXPECT_EQ(second.OpenSerial("/dev/null"), 0);
    first.CloseSerial();
    second.CloseSerial();
}

}  // namespace
