// A DMX USB PRO's message rate as a token bucket of two messages: no second
// of label 6 writes ever holds more than rate + 2 of them, however hard the
// levels change, and a change after an unrelated message goes out at once
// instead of waiting out a whole period.
#include <thread>

#include "stream_fixture.h"

using namespace enttec;

namespace streamtest {
namespace {

// The label 6 messages the stream wrote: when each write began, and the
// message as written.
struct Label6Write {
    int64_t ns;
    Bytes message;
};
std::vector<Label6Write> Label6Writes()
{
    std::vector<Label6Write> out;
    for (const standin::Event& e : standin::Trace(standin::Req::Write))
        if (e.bytes.size() >= 5 && e.bytes[0] == 0x7E && e.bytes[1] == PKT_DMXOUT)
            out.push_back({e.ns, e.bytes});
    return out;
}
// Slot n (1..) of a written label 6 message; -1 when it has none.
int SlotOf(const Label6Write& w, int slot)
{
    const size_t at = 4 + size_t(slot);   // 7E, label, two length bytes, start code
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
    size_t most = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        size_t j = i;
        while (j < writes.size() && writes[j].ns - writes[i].ns <= 1000000000LL)
            ++j;
        most = std::max(most, j - i);
    }
    EXPECT_LE(most, size_t(rate + 2)) << "label 6 writes within one second";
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
        WaitFor([&] {
            for (const Label6Write& w : Label6Writes())
                if (SlotOf(w, slot) == level)
                    ns = w.ns;
            return ns != 0;
        }, 5000);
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

}  // namespace
}  // namespace streamtest
