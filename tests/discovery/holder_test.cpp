// Who holds a node, as /proc shows it: the process with the lock, or one
// that merely has it open.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "rs232.h"
#include "test_support.h"
#include "widget_emulator.h"
#include <enttec/discovery.h>

namespace {

using enttec::FindNodeHolder;
using enttec::FindNodeLockHolder;
using testsupport::HeldInChild;

// A forked child keeps the command name of this process.
std::string OwnCommandName()
{
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The descriptor, made before the child starts.
struct Descriptor {
    int fd = -1;
};

// A child process with `node` open, no lock taken.
class OpenInChild : private Descriptor, public HeldInChild {
public:
    explicit OpenInChild(const std::string& node)
        : Descriptor(),
          HeldInChild([this, node] { return (fd = open(node.c_str(), O_RDWR | O_NOCTTY)) >= 0; },
                      [this] { close(fd); })
    {
    }
};

class NodeHolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(emu.Ok());
        link = ::testing::TempDir() + "holder-link-" + std::to_string(getpid());
        unlink(link.c_str());
        ASSERT_EQ(symlink(emu.NodePath().c_str(), link.c_str()), 0);
    }
    void TearDown() override { unlink(link.c_str()); }

    testbench::WidgetEmulator emu;
    std::string link;
};

// Another process that merely has the node open (and was started first, so
// comes first among the processes) is not the one named.
TEST_F(NodeHolderTest, NamesTheProcessThatLockedTheNode)
{
    const std::string node = emu.NodePath();
    OpenInChild onlyOpen(node);
    ASSERT_TRUE(onlyOpen.Holding());
    CRS232 port;
    HeldInChild child([&] { return port.OpenSerial(node) == 0; }, [&] { port.CloseSerial(); });
    ASSERT_TRUE(child.Holding());

    for (const std::string& path : {node, link}) {
        for (const auto& holder : {FindNodeHolder(path), FindNodeLockHolder(path)}) {
            ASSERT_TRUE(holder.has_value()) << path;
            EXPECT_EQ(holder->pid, child.Pid()) << path;
            EXPECT_EQ(holder->name, OwnCommandName()) << path;
        }
    }
    child.Release();
    onlyOpen.Release();
    // The emulator's own descriptors are this process's: nobody else has it.
    EXPECT_FALSE(FindNodeHolder(node).has_value());
}

TEST_F(NodeHolderTest, NamesAProcessThatHasItOpenWithoutALock)
{
    const std::string node = emu.NodePath();
    OpenInChild child(node);
    ASSERT_TRUE(child.Holding());
    const auto holder = FindNodeHolder(link);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, child.Pid());
    // Holding it open without the lock does not make it busy.
    EXPECT_FALSE(FindNodeLockHolder(link).has_value());
}

TEST_F(NodeHolderTest, NothingForAPathThatIsNotThere)
{
    EXPECT_FALSE(FindNodeHolder(link + "-missing").has_value());
    EXPECT_FALSE(FindNodeHolder("").has_value());
}

}  // namespace
