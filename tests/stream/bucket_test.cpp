// A DMX USB PRO's message rate as a token bucket of two messages: no second
// of label 6 writes ever holds more than rate + 2 of them, however hard the
// levels change, and a change after an unrelated message goes out at once
// instead of waiting out a whole period.
#include <algorithm>
#include <atomic>
#include <thread>

#include "stream_fixture.h"

using namespace enttec;

namespace streamtest {
namespace {

// The label 6 messages the stream wrote: when each write began and when it
// returned, and the message as written.
struct Label6Write {
    int64_t ns;
    int64_t doneNs;
    Bytes message;
};
std::vector<Label6Write> Label6Writes()
{
    std::vector<Label6Write> out;
    for (const standin::Event& e : standin::Trace(standin::Req::Write))
        if (e.result > 0 && e.bytes.size() >= 5 && e.bytes[0] == 0x7E && e.bytes[1] == PKT_DMXOUT)
            out.push_back({e.ns, e.doneNs, e.bytes});
    return out;
}

// The most of `times` (in order) that any closed second holds.
size_t MostInASecond(const std::vector<int64_t>& times)
{
    size_t most = 0;
    for (size_t i = 0, j = 0; i < times.size(); ++i) {
        while (j < times.size() && times[j] - times[i] <= 1000000000LL)
            ++j;
        most = std::max(most, j - i);
    }
    return most;
}

// Sets slot 1 to a new level every 300 us until destroyed.
class ContinuousChanges {
public:
    explicit ContinuousChanges(DmxStream& stream)
        : thread_([this, &stream] {
              for (int i = 0; !stop_.load(); ++i) {
                  stream.SetSlot(1, uint8_t(i));
                  std::this_thread::sleep_for(std::chrono::microseconds(300));
              }
          })
    {
    }
    ~ContinuousChanges()
    {
        stop_ = true;
        thread_.join();
    }
    ContinuousChanges(const ContinuousChanges&) = delete;
    ContinuousChanges& operator=(const ContinuousChanges&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
// Slot n (1..) of a written label 6 message; -1 when it has none.
int SlotOf(const Label6Write& w, int slot)
{
    const size_t at = 4 + size_t(slot);  // 7E, label, two length bytes, start code
    return at < w.message.size() - 1 ? w.message[at] : -1;
}

class BucketTest : public StreamFixture, public ::testing::WithParamInterface<int> {};

TEST_P(BucketTest, NoSecondOfWritesHoldsMoreThanRatePlusTwo)
{
    const int rate = GetParam();
    DmxStreamOptions opt;
    opt.rate = rate;
    opt.input = InputMode::Off;
    ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
    // The most a second can hold: a full bucket (after a quiet spell of more
    // than two periods), then changes far faster than the rate for more than
    // a second; fades among them.
    const int quietMs = 3000 / rate;
    const Bytes up(512, 255);
    for (int burst = 0; burst < 2; ++burst) {
        SleepMs(quietMs);
        const int64_t end = NowNs() + 1200 * 1000000LL;
        for (int i = 0; NowNs() < end; ++i) {
            stream.SetSlot(1, uint8_t(i));
            if (i % 500 == 0)
                stream.Fade(2, up.data(), 511, 300);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    // Before Stop, whose last change goes out at once.
    const std::vector<Label6Write> writes = Label6Writes();
    stream.Stop();
    ASSERT_GE(writes.size(), size_t(2 * rate));
    std::vector<int64_t> starts;
    for (const Label6Write& w : writes)
        starts.push_back(w.ns);
    EXPECT_LE(MostInASecond(starts), size_t(rate + 2)) << "label 6 writes within one second";
}

INSTANTIATE_TEST_SUITE_P(Rates, BucketTest, ::testing::Values(40, 33, 7));

using BucketLatencyTest = StreamFixture;

// At 2 messages a second a period is 500 ms: with a 25 ms gap restarted by
// each message, the second of two changes would wait all of it.
TEST_F(BucketLatencyTest, ChangeAfterAnUnrelatedMessageGoesOutAtOnce)
{
    DmxStreamOptions opt;
    opt.rate = 2;
    opt.input = InputMode::Off;
    ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([] { return Label6Writes().size() >= 2; }, 3000));
    // The once-a-second message takes a token too: start just after one, once
    // the bucket has filled again.
    const size_t seen = Label6Writes().size();
    ASSERT_TRUE(WaitFor([&] { return Label6Writes().size() > seen; }, 3000));
    SleepMs(600);
    auto writtenWith = [](int slot, int level) {
        int64_t ns = 0;
        WaitFor(
            [&] {
                for (const Label6Write& w : Label6Writes())
                    if (SlotOf(w, slot) == level)
                        ns = w.ns;
                return ns != 0;
            },
            5000);
        return ns;
    };
    ASSERT_TRUE(stream.SetSlot(1, 10));
    const int64_t first = writtenWith(1, 10);
    ASSERT_NE(first, 0);
    ASSERT_TRUE(stream.SetSlot(2, 20));
    const int64_t second = writtenWith(2, 20);
    ASSERT_NE(second, 0);
    ASSERT_TRUE(stream.SetSlot(3, 30));
    const int64_t third = writtenWith(3, 30);
    ASSERT_NE(third, 0);
    EXPECT_LT(second - first, 250 * 1000000LL) << "the second change waited for the period";
    // The bucket is empty now: the third waits for its token.
    EXPECT_GE(third - first, 500 * 1000000LL - 1000000);
}

// Counted by the ends of their writes, the messages of any second are at
// most rate + 1: two at once from a full bucket, then one a period, each
// token reckoned from when the write before returned. A write that stalls
// after a quiet spell gives back no time of its stall: reckoned from its
// start, the second from its end would hold rate + 2.
TEST_F(BucketLatencyTest, AStalledWriteEarnsNoExtraMessage)
{
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([] { return !Label6Writes().empty(); }, 2000));
    SleepMs(200);  // quiet: the bucket is full
    standin::HoldWrites(300 * 1000000LL);
    ASSERT_TRUE(stream.SetSlot(2, 1));
    ASSERT_TRUE(WaitFor([] { return standin::WritesInFlight() > 0; }, 2000));
    standin::HoldWrites(0);  // that write alone stalls
    {
        ContinuousChanges changes(stream);
        SleepMs(1600);
    }
    const std::vector<Label6Write> writes = Label6Writes();
    stream.Stop();
    std::vector<int64_t> ends;
    for (const Label6Write& w : writes)
        ends.push_back(w.doneNs);
    std::sort(ends.begin(), ends.end());
    ASSERT_GE(ends.size(), 40u);
    EXPECT_LE(MostInASecond(ends), 41u) << "writes ended within one second";
}

// From the moment Open returns, with changes all along: the detection wrote
// no label 6, and the first second holds what a full bucket gives, no more
// (by the writes' ends, as above).
TEST_F(BucketLatencyTest, TheFirstSecondAfterOpenHoldsNoMoreThanAFullBucketGives)
{
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    for (const int rate : {40, 10}) {
        opt.rate = rate;
        standin::ClearTrace();
        ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
        const int64_t opened = NowNs();
        {
            ContinuousChanges changes(stream);
            SleepMs(1300);
        }
        const std::vector<Label6Write> writes = Label6Writes();
        stream.Stop();
        size_t first = 0;
        for (const Label6Write& w : writes)
            first += w.doneNs >= opened && w.doneNs <= opened + 1000000000LL;
        EXPECT_GE(first, 2u) << "rate " << rate;
        EXPECT_LE(first, size_t(rate + 1)) << "rate " << rate;
    }
}

// Under continuous changes the messages go out a period apart, each when
// its token comes: a thread that waited for its next look instead would send
// them in back-to-back pairs.
TEST_F(BucketLatencyTest, ContinuousChangesAreSpacedAPeriodApart)
{
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([] { return !Label6Writes().empty(); }, 2000));
    SleepMs(100);
    const int64_t from = NowNs() + 200 * 1000000LL;  // past the bucket's burst
    {
        ContinuousChanges changes(stream);
        SleepMs(2200);
    }
    const std::vector<Label6Write> writes = Label6Writes();
    stream.Stop();
    size_t gaps = 0, close = 0;
    for (size_t i = 1; i < writes.size(); ++i) {
        if (writes[i - 1].ns < from)
            continue;
        ++gaps;
        close += writes[i].ns - writes[i - 1].ns < 5 * 1000000LL;
    }
    ASSERT_GE(gaps, 40u);
    // A pair needs the thread held off for most of a period: rare, not the rule.
    EXPECT_LE(close * 4, gaps) << close << " of " << gaps << " gaps under 5 ms";
}

// The bucket emptied by two changes: a third waits for its token, and goes
// out when the token comes (a period after the first), not at the thread's
// next look. The best of a few tries, as a loaded machine may hold a try up.
TEST_F(BucketLatencyTest, AChangeWaitingForATokenGoesOutWhenItComes)
{
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([] { return !Label6Writes().empty(); }, 2000));
    auto writtenWith = [](int slot, int level) {
        int64_t ns = 0;
        WaitFor(
            [&] {
                for (const Label6Write& w : Label6Writes())
                    if (SlotOf(w, slot) == level)
                        ns = w.ns;
                return ns != 0;
            },
            3000);
        return ns;
    };
    int64_t best = INT64_MAX;
    for (int i = 1; i <= 5; ++i) {
        SleepMs(150);  // the bucket full again
        int64_t at[3] = {};
        for (int slot = 1; slot <= 3; ++slot) {
            ASSERT_TRUE(stream.SetSlot(slot, uint8_t(i)));
            at[slot - 1] = writtenWith(slot, i);
            ASSERT_NE(at[slot - 1], 0) << "try " << i << " slot " << slot;
        }
        EXPECT_GE(at[2] - at[0], 25 * 1000000LL - 1000000) << "try " << i << ": the third had a token";
        best = std::min(best, at[2] - at[1]);
    }
    EXPECT_LT(best, 40 * 1000000LL) << "the third change waited past its token";
}

}  // namespace
}  // namespace streamtest
