// Fades: the rounding rule, and on both kinds of line the levels every
// frame carries: each one the rule's at a single point of the fade for the
// whole batch (never torn), never ahead of the fade's time, rising or
// falling without turning back, ending exactly on the targets; a SetSlot
// ends its slot's fade, Stop ends them all.
#include <algorithm>
#include <cstring>

#include "stream_fixture.h"

using namespace enttec;

namespace streamtest {
namespace {

TEST(FadeLevelRule, NearestLevelWithAHalfTowardTheTarget)
{
    const int64_t d = 1000;
    const struct {
        uint8_t from, to;
        int64_t elapsed;
        uint8_t level;
    } cases[] = {
        {0, 255, -5, 0},    {0, 255, 0, 0}, {0, 255, 1000, 255}, {0, 255, 5000, 255},
        {0, 255, 500, 128},  // 127.5: the half toward 255
        {255, 0, 500, 127},  // 127.5: the half toward 0
        {10, 20, 250, 13},  // 12.5
        {20, 10, 250, 17},  // 17.5
        {10, 20, 249, 12},  // 12.49
        {0, 1, 499, 0},     {0, 1, 500, 1}, {1, 0, 500, 0},      {1, 0, 499, 1},
        {7, 7, 500, 7},     {0, 255, 1, 0}, {0, 255, 999, 255},  // 254.745
        {0, 255, 998, 254},  // 254.49
    };
    for (const auto& c : cases)
        EXPECT_EQ(FadeLevel(c.from, c.to, c.elapsed, d), c.level)
            << int(c.from) << "->" << int(c.to) << " at " << c.elapsed;
}

TEST(FadeLevelRule, EveryStepIsTheNearestAndNeverTurnsBack)
{
    // Long fades at nanosecond steps: no overflow, and the rule holds.
    for (int64_t d : {int64_t(7), int64_t(1000), kFadeMsMax * 1000000}) {
        for (auto span : {std::pair<int, int>{0, 255}, {255, 0}, {3, 200}, {90, 89}}) {
            int last = span.first;
            for (int k = 0; k <= 1000; ++k) {
                const int64_t e = d * k / 1000;
                const int level = FadeLevel(uint8_t(span.first), uint8_t(span.second), e, d);
                const double exact =
                    span.first + double(span.second - span.first) * double(e) / double(d);
                EXPECT_LE(std::abs(level - exact), 0.5 + 1e-9) << d << " " << e;
                EXPECT_GE((level - last) * (span.second - span.first), 0) << d << " " << e;
                last = level;
            }
            EXPECT_EQ(last, span.second);
        }
    }
}

class FadeTest : public StreamFixture, public ::testing::WithParamInterface<_EnttecInterfaces> {
protected:
    StreamResult OpenKind(int rate = 40)
    {
        DmxStreamOptions opt;
        opt.input = InputMode::Off;
        opt.rate = rate;
        return GetParam() == OPEN_DMX_USB ? OpenOpen(opt) : OpenPro(opt);
    }
    // The first whole frame that began after `ns`; false when none came.
    bool FrameAfter(int64_t ns, Output* out)
    {
        return WaitFor(
            [&] {
                for (const Output& o : FramesWith(0, {}))
                    if (o.ns > ns) {
                        *out = o;
                        return true;
                    }
                return false;
            },
            3000);
    }
    // Sets the levels and waits until a whole frame carries them.
    bool SetAndWait(int first, const Bytes& levels)
    {
        if (!stream.SetSlots(first, levels.data(), int(levels.size())))
            return false;
        return WaitFor([&] { return !FramesWith(first, levels).empty(); }, 3000);
    }
    // Whole frames (after the first that carries `levels` at `first`, when
    // given): slot numbers index `slots` from 1.
    std::vector<Output> FramesWith(int first, const Bytes& levels)
    {
        std::vector<Output> out;
        bool seen = levels.empty();
        for (const Output& o : Outputs(GetParam(), emu)) {
            if (!o.whole || o.slots.size() < 512)
                continue;
            seen = seen || std::equal(levels.begin(), levels.end(), o.slots.begin() + first - 1);
            if (seen)
                out.push_back(o);
        }
        return out;
    }
    static uint8_t Slot(const Output& o, int slot) { return o.slots[size_t(slot - 1)]; }
};

// Slot 1 0 -> 255, slot 2 255 -> 0, slot 3 40 -> 140, slot 4 200 -> 190,
// one batch over 2 s.
TEST_P(FadeTest, EveryFrameCarriesTheWholeBatchAtOnePointOfTheFade)
{
    ASSERT_EQ(OpenKind(), StreamResult::Ok);
    ASSERT_TRUE(SetAndWait(1, {0, 255, 40, 200}));
    const int64_t d = 2000 * 1000000LL;
    const uint8_t from[5] = {0, 0, 255, 40, 200};
    const uint8_t to[5] = {0, 255, 0, 140, 190};
    const int64_t before = NowNs();
    ASSERT_TRUE(stream.Fade(1, to + 1, 4, 2000));
    EXPECT_TRUE(stream.FadesRunning());
    ASSERT_TRUE(stream.WaitFades(20000));
    EXPECT_FALSE(stream.FadesRunning());
    uint8_t out[512];
    stream.GetOutput(out);
    EXPECT_EQ(Bytes(out, out + 4), Bytes(to + 1, to + 5));
    ASSERT_TRUE(WaitFor([&] { return !FramesWith(1, Bytes(to + 1, to + 5)).empty(); }, 3000));

    int between = 0;
    uint8_t last[5] = {0, 0, 255, 40, 200};
    bool ended = false;
    for (const Output& o : FramesWith(0, {})) {
        if (o.ns < before)
            continue;
        const uint8_t a = Slot(o, 1);
        // Slot 1 has the finest steps: the fade's time this frame can have been
        // computed at is the span where slot 1 has this level.
        const int64_t lo = a == 0 ? 0 : (d * (2 * a - 1) + 509) / 510;
        const int64_t hi = a == 255 ? d : (d * (2 * a + 1) - 1) / 510;
        for (int s = 2; s <= 4; ++s) {
            const uint8_t l1 = FadeLevel(from[s], to[s], lo, d), l2 = FadeLevel(from[s], to[s], hi, d);
            EXPECT_GE(Slot(o, s), std::min(l1, l2)) << "slot " << s << " with slot 1 at " << int(a);
            EXPECT_LE(Slot(o, s), std::max(l1, l2)) << "slot " << s << " with slot 1 at " << int(a);
        }
        EXPECT_EQ(a + Slot(o, 2), 255);
        // Never ahead: a frame leaves after its levels were computed.
        EXPECT_LE(a, FadeLevel(0, 255, o.ns - before, d));
        for (int s = 1; s <= 4; ++s) {
            EXPECT_GE((Slot(o, s) - last[s]) * (to[s] - from[s]), 0) << "slot " << s << " turned back";
            last[s] = Slot(o, s);
        }
        between += a > 0 && a < 255;
        if (ended) {
            EXPECT_EQ(a, 255) << "a frame after the targets";
        }
        ended = a == 255;
        EXPECT_EQ(Slot(o, 5), 0);  // slots outside the batch stay
    }
    EXPECT_TRUE(ended);
    EXPECT_GE(between, 2) << "frames inside the fade";
}

TEST_P(FadeTest, SetSlotEndsThatSlotsFadeAndTheOthersGoOn)
{
    ASSERT_EQ(OpenKind(), StreamResult::Ok);
    ASSERT_TRUE(SetAndWait(1, {0, 0, 0}));
    const Bytes targets = {255, 255, 255};
    ASSERT_TRUE(stream.Fade(1, targets.data(), 3, 1500));
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const Output& o : FramesWith(0, {}))
                if (Slot(o, 1) > 0 && Slot(o, 1) < 255)
                    return true;
            return false;
        },
        3000));
    ASSERT_TRUE(stream.SetSlot(2, 7));
    EXPECT_TRUE(stream.FadesRunning());  // slots 1 and 3
    ASSERT_TRUE(stream.WaitFades(20000));
    ASSERT_TRUE(WaitFor([&] { return !FramesWith(1, {255, 7, 255}).empty(); }, 3000));
    bool set = false;
    for (const Output& o : FramesWith(0, {})) {
        set = set || Slot(o, 2) == 7;
        if (set) {
            EXPECT_EQ(Slot(o, 2), 7) << "the fade took slot 2 back";
        }
        EXPECT_EQ(Slot(o, 1), Slot(o, 3));
    }
    uint8_t out[512];
    stream.GetOutput(out);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{255, 7, 255}));
}

TEST_P(FadeTest, StopEndsEveryFadeWhereItIs)
{
    ASSERT_EQ(OpenKind(), StreamResult::Ok);
    ASSERT_TRUE(SetAndWait(1, Bytes(512, 0)));
    const Bytes targets(512, 255);
    ASSERT_TRUE(stream.Fade(1, targets.data(), 512, 20000));
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const Output& o : FramesWith(0, {}))
                if (Slot(o, 1) > 0)
                    return true;
            return false;
        },
        5000));
    stream.Stop();
    EXPECT_FALSE(stream.FadesRunning());
    EXPECT_TRUE(stream.WaitFades(0));
    uint8_t out[512];
    stream.GetOutput(out);
    EXPECT_GT(out[0], 0);
    EXPECT_LT(out[0], 255);
    EXPECT_EQ(std::count(out, out + 512, out[0]), 512) << "all 512 slots moved together";
    EXPECT_FALSE(stream.Fade(1, targets.data(), 512, 1000)) << "a stopped stream fades nothing";
    // Open again: the level held, nothing fading.
    const uint8_t held = out[0];
    standin::ClearTrace();
    emu.ClearReceived();
    ASSERT_EQ(OpenKind(), StreamResult::Ok);
    EXPECT_FALSE(stream.FadesRunning());
    ASSERT_TRUE(WaitFor([&] { return FramesWith(0, {}).size() >= 3; }, 3000));
    SleepMs(200);
    for (const Output& o : FramesWith(0, {}))
        EXPECT_EQ(std::count(o.slots.begin(), o.slots.end(), held), 512);
}

// A new fade on a slot that is fading between two frames (500 ms apart)
// starts where the old fade is at that moment, not where the last frame
// left it. The new fade lasts a day, so the frames after it carry its start.
TEST_P(FadeTest, AFadeOverAFadingSlotStartsWhereTheOldFadeIsNow)
{
    ASSERT_EQ(OpenKind(2), StreamResult::Ok);
    ASSERT_TRUE(SetAndWait(1, {0}));
    const uint8_t up = 200, top = 255;
    const int64_t d = 2000 * 1000000LL;
    const int64_t a0 = NowNs();
    ASSERT_TRUE(stream.Fade(1, &up, 1, 2000));
    const int64_t b0 = NowNs();
    Output stepped;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const Output& o : FramesWith(0, {}))
                if (o.ns > b0 && Slot(o, 1) > 0) {
                    stepped = o;
                    return true;
                }
            return false;
        },
        3000));
    SleepMs(250);  // halfway to the next frame
    const int64_t a1 = NowNs();
    ASSERT_TRUE(stream.Fade(1, &top, 1, kFadeMsMax));
    const int64_t b1 = NowNs();
    const uint8_t lo = FadeLevel(0, up, a1 - b0, d), hi = FadeLevel(0, up, b1 - a0, d);
    Output next;
    ASSERT_TRUE(FrameAfter(b1 + 50 * 1000000LL, &next));
    EXPECT_GE(Slot(next, 1), lo) << "the new fade began from the last frame's " << int(Slot(stepped, 1));
    EXPECT_LE(Slot(next, 1), hi);
}

// While the stream is lost the fades' time runs on: a fade ends on time
// with no frame going out, WaitFades sees it, and the first frame back
// carries its target.
TEST_P(FadeTest, AFadeEndsOnTimeWhileTheStreamIsLost)
{
    UseDevRoot();
    ASSERT_EQ(OpenKind(), StreamResult::Ok);
    ASSERT_TRUE(SetAndWait(1, {0}));
    const uint8_t up = 255;
    ASSERT_TRUE(stream.Fade(1, &up, 1, 300));
    emu.Unplug();
    ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Lost; }, 2000));
    SleepMs(300);
    EXPECT_TRUE(stream.WaitFades(2000)) << "a fade held while lost";
    EXPECT_EQ(stream.State(), StreamState::Lost);
    uint8_t out[512];
    stream.GetOutput(out);
    EXPECT_EQ(out[0], 255);
    standin::ClearTrace();
    emu.ClearReceived();
    ASSERT_TRUE(emu.Replug());
    Output back;
    ASSERT_TRUE(FrameAfter(0, &back));
    EXPECT_EQ(Slot(back, 1), 255);
}

// WaitFades returns as the last fade ends, not at its limit.
TEST_P(FadeTest, WaitFadesReturnsWhenTheLastFadeEnds)
{
    ASSERT_EQ(OpenKind(), StreamResult::Ok);
    ASSERT_TRUE(SetAndWait(1, {0, 0}));
    const uint8_t up = 255;
    const int64_t began = NowNs();
    ASSERT_TRUE(stream.Fade(1, &up, 1, 200));
    ASSERT_TRUE(stream.Fade(2, &up, 1, 400));
    ASSERT_TRUE(stream.WaitFades(3000));
    const int64_t took = NowNs() - began;
    EXPECT_GE(took, 400 * 1000000LL) << "returned before the last fade ended";
    EXPECT_LT(took, 2000 * 1000000LL) << "returned at its limit";
    EXPECT_FALSE(stream.FadesRunning());
}

TEST_P(FadeTest, RefusesWhatItCannotFadeAndZeroIsAtOnce)
{
    const Bytes one = {9};
    EXPECT_FALSE(stream.Fade(1, one.data(), 1, 100)) << "stopped";
    ASSERT_EQ(OpenKind(), StreamResult::Ok);
    const FadeTarget bad[] = {{0, 1}, {513, 1}};
    EXPECT_FALSE(stream.Fade(&bad[0], 1, 100));
    EXPECT_FALSE(stream.Fade(&bad[1], 1, 100));
    EXPECT_FALSE(stream.Fade(1, one.data(), 0, 100));
    EXPECT_FALSE(stream.Fade(512, Bytes(2, 1).data(), 2, 100));
    EXPECT_FALSE(stream.Fade(1, one.data(), 1, -1));
    EXPECT_FALSE(stream.Fade(1, one.data(), 1, kFadeMsMax + 1));
    EXPECT_FALSE(stream.FadesRunning());
    // Sparse slots, the last of a slot given twice winning, at once.
    const FadeTarget now[] = {{3, 30}, {500, 50}, {3, 33}};
    ASSERT_TRUE(stream.Fade(now, 3, 0));
    EXPECT_FALSE(stream.FadesRunning());
    uint8_t out[512];
    stream.GetOutput(out);
    EXPECT_EQ(out[2], 33);
    EXPECT_EQ(out[499], 50);
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const Output& o : FramesWith(0, {}))
                if (Slot(o, 3) == 33 && Slot(o, 500) == 50)
                    return true;
            return false;
        },
        3000));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FadeTest, ::testing::Values(OPEN_DMX_USB, DMX_USB_PRO),
                         [](const ::testing::TestParamInfo<_EnttecInterfaces>& i) {
                             return std::string(i.param == OPEN_DMX_USB ? "Open" : "Pro");
                         });

}  // namespace
}  // namespace streamtest
