// A node that is a regular file (a path typed by mistake) is never opened or
// written: the interface object of either kind is not available, and the
// check programs say nothing was detected. The file stays as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "enttecdmxusb.h"
#include "run_program.h"
#include "test_support.h"

namespace {

// A file of 1000 bytes in a folder of its own, and a link to it.
class RegularFile {
public:
    // When the folder cannot be made, path_ stays empty; Ok then reports false and the fixture's
    // SetUp stops the test.
    RegularFile() : dir_("dmx_regular")
    {
        if (dir_.Path().empty())
            return;
        path_ = dir_.File("notes.txt");
        for (int i = 0; i < 1000; ++i)
            content_ += char('a' + i % 26);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file, so the stat below reads the final modification time.
        std::ofstream(path_, std::ios::binary) << content_;
        link_ = dir_.Link(path_, "ttyUSB0");
        struct stat st;
        if (stat(path_.c_str(), &st) == 0)
            mtime_ = st.st_mtim;
    }
    bool Ok() const { return !path_.empty() && !link_.empty(); }
    const std::string& Path() const { return path_; }
    const std::string& Link() const { return link_; }
    std::string Content() const
    {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string& Original() const { return content_; }
    // A file that can no longer be looked up counts as touched. The modification time also catches
    // a write that put back the same bytes, which Content could not show.
    bool Touched() const
    {
        struct stat st;
        return stat(path_.c_str(), &st) != 0 || st.st_mtim.tv_sec != mtime_.tv_sec ||
               st.st_mtim.tv_nsec != mtime_.tv_nsec;
    }

private:
    testsupport::TempDir dir_;
    std::string path_, link_, content_;
    timespec mtime_ = {};
};

struct FileCase {
    const char* name;
    _EnttecInterfaces kind;
    // Picks the link named ttyUSB0, to show that a name like a serial device's does not get a
    // regular file accepted.
    bool viaLink;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

const FileCase kFileCases[] = {
    {"Pro", DMX_USB_PRO, false},
    {"ProThroughLink", DMX_USB_PRO, true},
    {"Line", OPEN_DMX_USB, false},
    {"LineThroughLink", OPEN_DMX_USB, true},
};

class RegularFileTest : public ::testing::TestWithParam<FileCase> {
protected:
    void SetUp() override { ASSERT_TRUE(file.Ok()); }
    std::string Node() const { return GetParam().viaLink ? file.Link() : file.Path(); }
    RegularFile file;
};

TEST_P(RegularFileTest, InterfaceObjectLeavesItAloneAndIsNotAvailable)
{
    // Text still buffered from earlier output would otherwise be flushed into the capture and
    // break the comparison with the empty string.
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    {
        EnttecDMXUSB dev(GetParam().kind, Node());
        EXPECT_FALSE(dev.IsAvailable());
        EXPECT_FALSE(dev.IsPortOpen());
        EXPECT_EQ(dev.GetPortName(), Node());
        dev.SendDMX();
        // The universe lives in memory, so this setter and SendDatasDMX return 1 without a port;
        // sendPacket and recieve return 0.
        EXPECT_EQ(dev.SetCanalDMX(1, 255), 1);
        EXPECT_EQ(dev.SendDatasDMX(reinterpret_cast<const uint8_t*>("xyz"), 1, 3), 1);
        EXPECT_EQ(dev.sendPacket(PKT_DMXOUT, "abc", 3), 0);
        EXPECT_EQ(dev.recieve(), 0);
        dev.GetConfiguration();
    }
    // The inner block has ended, so output from the destructor is captured too; this flush moves
    // it out of the stdio buffer before the capture is read.
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(file.Content(), file.Original());
    EXPECT_FALSE(file.Touched());
}

TEST_P(RegularFileTest, CheckProgramSaysNothingWasDetected)
{
    const char* program = GetParam().kind == DMX_USB_PRO ? WIDGETCHECK_PATH : LINECHECK_PATH;
    const testbench::ProgramResult r = testbench::RunProgram({program, Node()}, {}, 10000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Peripherique : " + Node() + "\n\nInterface non detectee !\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(file.Content(), file.Original());
    EXPECT_FALSE(file.Touched());
}

INSTANTIATE_TEST_SUITE_P(Kinds, RegularFileTest, ::testing::ValuesIn(kFileCases),
                         [](const ::testing::TestParamInfo<FileCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
