// The show file on disk: written beside its name, renamed at the end, an
// existing file kept, and a recording that stops without its end readable up
// to its last flush.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "show_fixture.h"
#include "test_support.h"

using namespace showtest;

namespace {

bool Exists(const std::string& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

TEST(ShowWriter, WritesBesideItsNameAndRenamesAtTheEnd)
{
    testsupport::TempDir dir("showtest");
    const std::string path = dir.File("a.dmxshow");
    ShowWriter w;
    ASSERT_TRUE(w.Create(path, TwoUniverses()).Ok());
    EXPECT_EQ(w.PartPath(), path + ".part");
    uint8_t look[512] = {};
    for (int i = 0; i < 50; ++i) {
        look[0] = uint8_t(i + 1);
        ASSERT_TRUE(w.Take(0, int64_t(i) * 100, look, 512).Ok());
    }
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(Exists(w.PartPath()));
    ASSERT_TRUE(w.Finish(5000).Ok());
    EXPECT_TRUE(Exists(path));
    EXPECT_FALSE(Exists(path + ".part"));
    ShowReader r;
    ASSERT_TRUE(r.Open(path).Ok());
    ReadStatus last;
    const std::vector<Seen> seen = ReadAll(r, &last);
    EXPECT_EQ(last, ReadStatus::End);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().look[0], 50);
    EXPECT_EQ(r.Size(), w.Bytes());
}

TEST(ShowWriter, ExistingFilesAreKeptUnlessForced)
{
    testsupport::TempDir dir("showtest");
    const std::string path = dir.File("a.dmxshow");
    {
        ShowWriter first;
        ASSERT_TRUE(first.Create(path, TwoUniverses()).Ok());
        ASSERT_TRUE(first.Finish(0).Ok());
    }
    ShowWriter w;
    EXPECT_EQ(w.Create(path, TwoUniverses()).error, ShowError::Exists);
    // A .part left by a crash is not taken over either.
    ASSERT_TRUE(w.Create(dir.File("b.dmxshow"), TwoUniverses()).Ok());
    w.Abandon();
    ShowWriter again;
    const ShowResult r = again.Create(dir.File("b.dmxshow"), TwoUniverses());
    EXPECT_EQ(r.error, ShowError::Exists);
    EXPECT_NE(r.text.find("b.dmxshow.part"), std::string::npos) << r.text;
    ShowWriterOptions force;
    force.force = true;
    ASSERT_TRUE(again.Create(path, TwoUniverses(), force).Ok());
    ASSERT_TRUE(again.Finish(0).Ok());
}

TEST(ShowWriter, AStopWithoutTheEndLeavesWhatWasFlushedReadable)
{
    testsupport::TempDir dir("showtest");
    const std::string path = dir.File("cut.dmxshow");
    ShowWriter w;
    ASSERT_TRUE(w.Create(path, TwoUniverses()).Ok());
    uint8_t look[512] = {};
    // 3 s of changes, a flush due each half second; the last 100 ms unflushed.
    for (int i = 0; i <= 30; ++i) {
        look[3] = uint8_t(i);
        ASSERT_TRUE(w.Take(0, int64_t(i) * 100, look, 512).Ok());
    }
    ShowReader r;
    ASSERT_TRUE(r.Open(w.PartPath()).Ok());
    ReadStatus last;
    const std::vector<Seen> seen = ReadAll(r, &last);
    EXPECT_EQ(last, ReadStatus::Cut);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().look[3], 30);  // the flush at 3000 ms took the last change
    EXPECT_EQ(r.CutAtByte(), r.Size());
}
