// The player against a fake clock: each change at its recorded time from
// one start, late steps never moving the later ones, speed, parts, loops
// without allocation, and the end held or dark.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include <enttec/show/show_player.h>

#include "show_fixture.h"

using namespace showtest;

// Counted by new_count.cpp.
extern std::atomic<uint64_t> gNews;

namespace {

struct Sent {
    int64_t ns;
    int universe;
    std::vector<uint8_t> look;
};

constexpr int64_t kStart = 1000000000;  // the fake clock's start of play

// A player on a show whose universes send to `sent` with the fake time.
struct Rig {
    ShowPlayer player;
    std::vector<Sent> sent;
    int64_t now = kStart;

    ShowResult Open(const std::vector<uint8_t>& bytes, const PlayerOptions& o)
    {
        ShowResult r = player.OpenBytes(bytes, o);
        for (size_t u = 0; r.Ok() && u < player.Header().universes.size(); ++u) {
            PlayerOutput out;
            out.send = [this, u](const uint8_t* levels, int slots) {
                sent.push_back({now, int(u), std::vector<uint8_t>(levels, levels + slots)});
            };
            player.SetOutput(int(u), out);
        }
        return r;
    }
    // Runs to the end (or `limit` steps), each step `late(deadline)` ns after it.
    template <class Late>
    void Run(Late late, int limit = 100000)
    {
        player.Start(now);
        int64_t next = player.Step(now);
        for (int i = 0; i < limit && next != INT64_MAX; ++i) {
            now = next + late(next);
            next = player.Step(now);
        }
    }
};

std::vector<Step> Ramp(int n, int64_t everyMs)
{
    std::vector<Step> steps;
    for (int i = 1; i <= n; ++i)
        steps.push_back({int64_t(i) * everyMs, 0, {{0, uint8_t(i)}}});
    return steps;
}

// The time slot 1 first reached each level.
std::map<int, int64_t> FirstSeen(const std::vector<Sent>& sent)
{
    std::map<int, int64_t> at;
    for (const Sent& s : sent) {
        if (s.universe == 0)
            at.emplace(s.look[0], s.ns);
    }
    return at;
}

}  // namespace

TEST(ShowPlayer, EachChangeAtItsTimeFromOneStartWhateverTheLatenessBefore)
{
    Rig rig;
    ASSERT_TRUE(rig.Open(Encode(TwoUniverses(), Ramp(200, 25), 5000), PlayerOptions()).Ok());
    // Every seventh change wakes 20 ms late, the others 0.3 ms.
    rig.Run([](int64_t due) {
        return (due - kStart) / 25000000 % 7 == 3 ? int64_t(20000000) : int64_t(300000);
    });
    EXPECT_TRUE(rig.player.Done());
    const std::map<int, int64_t> at = FirstSeen(rig.sent);
    ASSERT_EQ(at.size(), 201u);  // 0 and 1..200
    for (int level = 1; level <= 200; ++level) {
        const int64_t due = kStart + int64_t(level) * 25000000;
        EXPECT_GE(at.at(level), due) << level;
        EXPECT_LE(at.at(level), due + 20000000) << level;
    }
    // A late step does not push the next change: it is on its own time.
    EXPECT_LE(at.at(200), kStart + 200 * 25000000LL + 300000);
    EXPECT_EQ(rig.now, kStart + 5000000000LL + 300000);  // the end record's time
}

TEST(ShowPlayer, SpeedScalesEveryTimeFromTheStart)
{
    for (double speed : {0.5, 2.0, 10.0}) {
        Rig rig;
        PlayerOptions o;
        o.speed = speed;
        ASSERT_TRUE(rig.Open(Encode(TwoUniverses(), Ramp(40, 100), 4000), o).Ok());
        rig.Run([](int64_t) { return int64_t(0); });
        const std::map<int, int64_t> at = FirstSeen(rig.sent);
        for (int level = 1; level <= 40; ++level)
            EXPECT_EQ(at.at(level), kStart + int64_t(level * 100 * 1e6 / speed)) << speed;
    }
    PlayerOptions bad;
    bad.speed = 10.5;
    ShowPlayer p;
    EXPECT_EQ(p.OpenBytes(Encode(TwoUniverses(), Ramp(2, 10), 30), bad).error, ShowError::BadArgument);
}

TEST(ShowPlayer, APartStartsWithTheLookAtItsStartAndEndsAtItsEnd)
{
    Rig rig;
    PlayerOptions o;
    o.startMs = 1050;  // level 10 came at 1000 ms, 11 at 1100
    o.endMs = 2000;
    // Universe 1 changed once at 500 ms, before the part.
    std::vector<Step> steps = Ramp(40, 100);
    steps.insert(steps.begin() + 4, {500, 1, {{2, 77}}});
    ASSERT_TRUE(rig.Open(Encode(TwoUniverses(), steps, 4000), o).Ok());
    rig.Run([](int64_t) { return int64_t(0); });
    ASSERT_GE(rig.sent.size(), 2u);
    EXPECT_EQ(rig.sent[0].ns, kStart);
    EXPECT_EQ(rig.sent[0].look[0], 10);
    EXPECT_EQ(rig.sent[1].look[2], 77);
    const std::map<int, int64_t> at = FirstSeen(rig.sent);
    EXPECT_EQ(at.at(11), kStart + 50000000);
    EXPECT_EQ(at.count(21), 0u);  // after the part's end
    EXPECT_EQ(rig.sent.back().look[0], 20);  // held
    EXPECT_EQ(rig.now, kStart + 950000000);
}

TEST(ShowPlayer, ATenMillisecondLoopPlaysAThousandTimesOnTimeWithoutAllocating)
{
    ShowPlayer player;
    PlayerOptions o;
    o.loop = true;
    ASSERT_TRUE(
        player.OpenBytes(Encode(TwoUniverses(), {{0, 0, {{0, 1}}}, {5, 0, {{0, 2}}}}, 10), o).Ok());
    int ones = 0, twos = 0;
    PlayerOutput out;
    out.send = [&](const uint8_t* levels, int) { (levels[0] == 1 ? ones : twos) += 1; };
    player.SetOutput(0, out);
    int64_t now = kStart;
    player.Start(now);
    int64_t next = player.Step(now);
    uint64_t news = 0;
    while (player.Loops() < 1000 && next != INT64_MAX) {
        if (player.Loops() == 1 && news == 0)
            news = gNews.load();
        now = next;
        next = player.Step(now);
    }
    EXPECT_EQ(player.Loops(), 1000u);
    EXPECT_EQ(gNews.load(), news);
    EXPECT_EQ(now, kStart + 1000 * 10000000LL);
    EXPECT_EQ(next, kStart + 1000 * 10000000LL + 5000000);
    EXPECT_EQ(ones, 1001);
    EXPECT_EQ(twos, 1000);
}

TEST(ShowPlayer, TheEndHoldsTheLastLookOrGoesDark)
{
    for (bool dark : {false, true}) {
        Rig rig;
        PlayerOptions o;
        o.blackoutAtEnd = dark;
        ASSERT_TRUE(rig.Open(Encode(TwoUniverses(), Ramp(3, 100), 1000), o).Ok());
        rig.Run([](int64_t) { return int64_t(0); });
        EXPECT_TRUE(rig.player.Done());
        EXPECT_EQ(rig.sent.back().look[0], dark ? 0 : 3);
        EXPECT_EQ(rig.sent.back().ns, dark ? kStart + 1000000000 : kStart + 300000000);
    }
}

TEST(ShowPlayer, ACutFilePlaysUpToTheCut)
{
    std::vector<uint8_t> bytes = Encode(TwoUniverses(), Ramp(30, 100), -1);
    bytes.resize(bytes.size() - 2);  // the last change cut
    Rig rig;
    ASSERT_TRUE(rig.Open(bytes, PlayerOptions()).Ok());
    EXPECT_TRUE(rig.player.Summary().cut);
    EXPECT_FALSE(rig.player.Summary().complete);
    EXPECT_EQ(rig.player.Summary().durationMs, 2900);
    rig.Run([](int64_t) { return int64_t(0); });
    EXPECT_EQ(rig.sent.back().look[0], 29);
    EXPECT_TRUE(rig.player.Done());
}
