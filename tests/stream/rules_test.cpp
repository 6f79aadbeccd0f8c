// The stream's timing rules with given times, apart from any I/O: the PRO's
// rate bucket and the OPEN DMX USB's frame grid.
#include <gtest/gtest.h>

#include <vector>

#include "frame_grid.h"
#include "rate_limiter.h"

using namespace enttec;

namespace streamtest {
namespace {

const int64_t kMs = 1000000;
const int64_t kWriteNs = 100000;  // each write takes 0.1 ms

// Sends whenever the limiter lets it, from `from` for `forNs`, checking each
// millisecond: the writes' ends.
std::vector<int64_t> SendAllItLets(RateLimiter& limiter, int64_t from, int64_t forNs)
{
    std::vector<int64_t> ends;
    for (int64_t now = from; now < from + forNs;) {
        if (limiter.MaySend(now)) {
            now += kWriteNs;
            limiter.Sent(now);
            ends.push_back(now);
        } else {
            now += kMs;
        }
    }
    return ends;
}

size_t Within(const std::vector<int64_t>& ends, int64_t from, int64_t to)
{
    size_t n = 0;
    for (const int64_t e : ends)
        n += e >= from && e <= to;
    return n;
}

TEST(RateLimiter, AFullBucketGivesTwoAtOnceThenOneAPeriod)
{
    RateLimiter limiter(40);
    EXPECT_EQ(limiter.PeriodNs(), 25 * kMs);
    limiter.Fill(0);
    const std::vector<int64_t> ends = SendAllItLets(limiter, 0, 2000 * kMs);
    ASSERT_GE(ends.size(), 3u);
    EXPECT_LT(ends[1], 1 * kMs) << "the second at once";
    EXPECT_GE(ends[2], 25 * kMs) << "the third a period after the first";
    for (size_t i = 3; i < ends.size(); ++i)
        EXPECT_GE(ends[i] - ends[i - 1], 25 * kMs - kMs) << "message " << i;
    EXPECT_LE(Within(ends, 0, 1000 * kMs), 41u);
    EXPECT_EQ(Within(ends, 0, 2000 * kMs), ends.size());
    EXPECT_LE(ends.size(), 81u);
}

// However long the bucket stays unused (a quiet spell, or a clock that jumps
// on), it holds two messages, no more.
TEST(RateLimiter, IdleOrAClockJumpFillsTheBucketToItsDepthOnly)
{
    for (const int64_t idle : {60 * kMs, 10000 * kMs, int64_t(3600) * 1000 * kMs}) {
        RateLimiter limiter(40);
        limiter.Fill(0);
        SendAllItLets(limiter, 0, 200 * kMs);  // the bucket emptied
        const int64_t back = 200 * kMs + idle;
        EXPECT_TRUE(limiter.MaySend(back));
        EXPECT_LE(limiter.NextTokenNs(), back);
        const std::vector<int64_t> ends = SendAllItLets(limiter, back, 1000 * kMs);
        EXPECT_LE(Within(ends, back, back + kMs), 2u) << idle;
        EXPECT_LE(Within(ends, back, back + 1000 * kMs), 41u) << idle;
    }
}

// After an unrelated spell the bucket has a spare token: a change right
// after a message goes at once; the one after that waits for its token, and
// NextTokenNs says when.
TEST(RateLimiter, AChangeRightAfterAMessageGoesAtOnceTheNextWaitsForItsToken)
{
    RateLimiter limiter(2);
    limiter.Fill(0);
    ASSERT_TRUE(limiter.MaySend(0));
    limiter.Sent(kMs);
    ASSERT_TRUE(limiter.MaySend(2 * kMs)) << "a change right after a message";
    limiter.Sent(3 * kMs);
    EXPECT_FALSE(limiter.MaySend(4 * kMs));
    EXPECT_EQ(limiter.NextTokenNs(), kMs + 500 * kMs) << "a period after the first write's end";
    EXPECT_FALSE(limiter.MaySend(limiter.NextTokenNs() - 1));
    EXPECT_TRUE(limiter.MaySend(limiter.NextTokenNs()));
}

// A write that stalls is counted from its end: it earns nothing back.
TEST(RateLimiter, AStalledWriteIsCountedFromItsEnd)
{
    RateLimiter limiter(40);
    limiter.Fill(0);
    ASSERT_TRUE(limiter.MaySend(0));
    limiter.Sent(300 * kMs);  // began at 0, returned 300 ms later
    EXPECT_TRUE(limiter.MaySend(300 * kMs));
    limiter.Sent(300 * kMs + kWriteNs);
    EXPECT_FALSE(limiter.MaySend(301 * kMs)) << "one token left after the stall, not two";
    std::vector<int64_t> ends = {300 * kMs, 300 * kMs + kWriteNs};
    for (const int64_t e : SendAllItLets(limiter, 301 * kMs, 1200 * kMs))
        ends.push_back(e);
    EXPECT_LE(Within(ends, 300 * kMs, 1300 * kMs), 41u);
}

// A new rate applies from the next message on: the bucket keeps its depth,
// and after what it still holds the messages come a new period apart.
TEST(RateLimiter, ARateChangeTakesTheNextPeriod)
{
    RateLimiter limiter(40);
    limiter.Fill(0);
    limiter.Sent(kMs);
    limiter.Sent(2 * kMs);
    EXPECT_FALSE(limiter.MaySend(3 * kMs)) << "emptied at 40 a second";
    limiter.SetRate(1);
    EXPECT_EQ(limiter.PeriodNs(), 1000 * kMs);
    const std::vector<int64_t> ends = SendAllItLets(limiter, 3 * kMs, 4000 * kMs);
    ASSERT_GE(ends.size(), 4u);
    EXPECT_LE(ends.size(), 6u);
    for (size_t i = 2; i < ends.size(); ++i)
        EXPECT_GE(ends[i] - ends[i - 1], 1000 * kMs - kMs) << "message " << i;
    EXPECT_LE(Within(ends, ends[0], ends[0] + 1000 * kMs), 2u);
}

TEST(FrameGrid, OnTimeBreaksKeepTheGridAndSmallLatenessDoesNotAddUp)
{
    FrameGrid grid(40, 1000 * kMs);
    EXPECT_EQ(grid.PeriodNs(), 25 * kMs);
    EXPECT_EQ(grid.BreakAtNs(990 * kMs), 1000 * kMs) << "early: wait for the deadline";
    for (int i = 0; i < 10; ++i) {
        const int64_t deadline = 1000 * kMs + i * 25 * kMs;
        ASSERT_EQ(grid.DeadlineNs(), deadline);
        // Each break a little late, never past the rule's margin.
        const int64_t late = grid.Began(deadline + kFrameLateNs);
        EXPECT_EQ(late, kFrameLateNs);
        EXPECT_FALSE(FrameGrid::Late(late));
    }
    EXPECT_EQ(grid.DeadlineNs(), 1250 * kMs);
}

// A late frame (the thread held off, or a clock that jumped on) starts the
// grid again from its own break: no burst of frames to catch up.
TEST(FrameGrid, ALateFrameStartsTheGridAgainFromItsBreak)
{
    for (const int64_t late : {kFrameLateNs + 1, 30 * kMs, int64_t(3600) * 1000 * kMs}) {
        FrameGrid grid(40, 0);
        grid.Began(0);
        const int64_t now = 25 * kMs + late;
        EXPECT_EQ(grid.BreakAtNs(now), now) << "overdue: at once";
        EXPECT_EQ(grid.Began(now), late);
        EXPECT_TRUE(FrameGrid::Late(late));
        EXPECT_EQ(grid.DeadlineNs(), now + 25 * kMs) << late;
        EXPECT_EQ(grid.BreakAtNs(now + kMs), now + 25 * kMs) << "not the deadlines missed";
    }
}

}  // namespace
}  // namespace streamtest
