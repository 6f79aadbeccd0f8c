// The recorder without the network: the header from the sources, levels
// only between Create and Finish, each at its time from the start, a DMX
// input's frames to its universe, and the refusals of Listen and Create.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include <enttec/show/show_recorder.h>

#include "show_fixture.h"
#include "test_support.h"

using namespace showtest;

namespace {

// Nanoseconds in a millisecond. The recorder is given times in nanoseconds, while the reader gives
// them back in milliseconds from the start.
const int64_t kMsNs = 1000000;

// Monotonic time, so that setting the system clock during a test can't move the times.
int64_t Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Reads a finished recording and leaves out the keyframes; how the reading ended goes to `last`.
// It uses EXPECT because ASSERT can't be used in a function that returns a value.
std::vector<Seen> Changes(const std::string& path, ReadStatus* last)
{
    ShowReader r;
    EXPECT_TRUE(r.Open(path).Ok());
    std::vector<Seen> out;
    for (const Seen& s : ReadAll(r, last))
        if (!s.keyframe)
            out.push_back(s);
    return out;
}

}  // namespace

TEST(ShowRecorder, TakesLevelsAtTheirTimesBetweenCreateAndFinish)
{
    testsupport::TempDir dir("showrec");
    const std::string path = dir.File("a.dmxshow");
    ShowRecorder rec;
    // Listen returns the error text, empty when all is well. Both inputs pass number 0 and are
    // numbered by their place in the list, from 1.
    ASSERT_EQ(
        rec.Listen({{SourceKind::DmxIn, "/dev/dmx/pro-A", 0}, {SourceKind::DmxIn, "/dev/dmx/pro-B", 0}},
                   RecorderOptions()),
        "");
    ASSERT_EQ(rec.Header().universes.size(), 2u);
    EXPECT_EQ(rec.Header().universes[0].Name(), "dmxin:1");
    EXPECT_EQ(rec.Header().universes[1].Name(), "dmxin:2");
    EXPECT_EQ(rec.Header().universes[1].source, "/dev/dmx/pro-B");

    uint8_t look[512] = {};
    look[0] = 9;
    const int64_t start = Now();
    rec.Take(0, look, 512, start);  // before Create: dropped
    ASSERT_TRUE(rec.Create(path, start).Ok());
    look[0] = 10;
    // Times count from the start given to Create, so this is 100 ms in the file, however long the
    // test itself takes.
    rec.Take(0, look, 512, start + 100 * kMsNs);
    look[3] = 40;
    rec.Take(1, look, 512, start + 250 * kMsNs);
    // A DMX input's frame goes to its universe, timed on arrival.
    enttec::DmxInputFrame frame;
    frame.slots[1] = 77;
    // The frame replaces the whole look, so slot 0 falls from 10 to 0. It arrives only moments
    // after the start, but 250 ms is already recorded for this recording, so its time is raised to
    // at least 250.
    rec.InputCallback(1)(frame);
    // One unread byte keeps the read end readable, so Step returns without waiting out its 60
    // seconds.
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(write(stop[1], "x", 1), 1);
    rec.Step(start + 60000 * kMsNs, stop[0]);  // the stop fd ends the wait at once
    close(stop[0]);
    close(stop[1]);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << "written beside its name until Finish";
    const int64_t end = Now() + 10 * kMsNs;
    ASSERT_TRUE(rec.Finish(end).Ok());
    look[0] = 11;
    rec.Take(0, look, 512, end + kMsNs);  // after Finish: dropped
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), rec.Bytes());
    // The levels before Create and after Finish are not counted.
    EXPECT_EQ(rec.Changes(), 3u);

    ReadStatus last;
    const std::vector<Seen> seen = Changes(path, &last);
    EXPECT_EQ(last, ReadStatus::End);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].ms, 100);
    EXPECT_EQ(seen[0].universe, 0);
    EXPECT_EQ(seen[0].look[0], 10);
    EXPECT_EQ(seen[1].ms, 250);
    EXPECT_EQ(seen[1].universe, 1);
    EXPECT_EQ(seen[1].look[3], 40);
    EXPECT_EQ(seen[2].universe, 1);
    EXPECT_EQ(seen[2].look[0], 0);
    EXPECT_EQ(seen[2].look[1], 77);
    EXPECT_GE(seen[2].ms, 250);
}

// Checks that the refusals name what was wrong, and that a file already there is replaced only
// with force.
TEST(ShowRecorder, RefusesABadBindOrNetworkAndAnExistingFileUnlessForced)
{
    const std::vector<RecorderSource> sacn = {{SourceKind::Sacn, "", 1}};
    RecorderOptions o;
    o.bind = "10.0.0.300";
    EXPECT_NE(ShowRecorder().Listen(sacn, o).find("not an IPv4 address"), std::string::npos);
    o = RecorderOptions();
    o.allow = {"10.0.0.0/33"};
    EXPECT_NE(ShowRecorder().Listen(sacn, o).find("10.0.0.0/33"), std::string::npos);

    testsupport::TempDir dir("showrec");
    const std::string path = dir.File("b.dmxshow");
    // The temporary stream is closed at the end of the statement, so the file is on disk before
    // Create looks for it.
    std::ofstream(path) << "kept";
    const std::vector<RecorderSource> in = {{SourceKind::DmxIn, "/dev/x", 0}};
    ShowRecorder kept;
    ASSERT_EQ(kept.Listen(in, RecorderOptions()), "");
    EXPECT_EQ(kept.Create(path, Now()).error, ShowError::Exists);
    o = RecorderOptions();
    o.force = true;
    ShowRecorder forced;
    ASSERT_EQ(forced.Listen(in, o), "");
    ASSERT_TRUE(forced.Create(path, Now()).Ok());
    EXPECT_TRUE(forced.Finish(Now()).Ok());
    ReadStatus last;
    // Opening works and the reading ends properly, so the old text has been replaced by a whole
    // show with no changes in it.
    EXPECT_TRUE(Changes(path, &last).empty());
    EXPECT_EQ(last, ReadStatus::End);
}
