// The merger with an injected clock: priorities, HTP and LTP, the sequence
// check with its wrap, termination, preview, both timeouts, per-slot
// priorities, source limits, loss behaviour and events.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include <enttec/net/merger.h>

using namespace enttec::net;

namespace nettest {
namespace {

const int64_t kMs = 1000000;

class MergerTest : public ::testing::Test {
protected:
    // A data packet from source `id` (the CID is 16 times the byte).
    SacnData Sacn(uint8_t id, int priority, const std::vector<uint8_t>& slots, int startCode = 0)
    {
        keep_.push_back(slots);
        SacnData d;
        std::memset(d.cid, id, 16);
        d.priority = uint8_t(priority);
        d.sequence = ++sequence_[id];
        d.startCode = uint8_t(startCode);
        d.slots = keep_.back().data();
        d.slotCount = int(slots.size());
        return d;
    }
    ArtDmx Art(const std::vector<uint8_t>& slots)
    {
        keep_.push_back(slots);
        ArtDmx d;
        d.data = keep_.back().data();
        d.length = int(slots.size());
        return d;
    }
    std::vector<uint8_t> Out(int n) const { return {m.Levels(), m.Levels() + n}; }

    // Source `id` (1..8) drives slot `id` at 10 * id (its other slots at 0),
    // sending every 25 ms from fromMs, its last packet at toMs.
    struct Sends {
        uint8_t id;
        int fromMs, toMs;
    };
    // Runs `g` through the sends with a Tick every 1 ms up to endMs, calling
    // check(ms) after each; stops at the first failure.
    void Run(Merger& g, const std::vector<Sends>& sends, int endMs,
             const std::function<void(int)>& check)
    {
        for (int ms = 0; ms <= endMs && !HasFailure(); ++ms) {
            for (const Sends& s : sends)
                if (ms >= s.fromMs && ms <= s.toMs && ((ms - s.fromMs) % 25 == 0 || ms == s.toMs)) {
                    std::vector<uint8_t> levels(8, 0);
                    levels[s.id - 1u] = uint8_t(10 * s.id);
                    g.TakeSacn(Sacn(s.id, 100, levels), ms * kMs);
                }
            g.Tick(ms * kMs);
            check(ms);
        }
    }
    static std::vector<uint8_t> Look(const Merger& g) { return {g.Levels(), g.Levels() + 8}; }
    // The look of sources 1..n in Run.
    static std::vector<uint8_t> LookOf(std::initializer_list<int> ids)
    {
        std::vector<uint8_t> look(8, 0);
        for (int id : ids)
            look[size_t(id - 1)] = uint8_t(10 * id);
        return look;
    }

    Merger m;
    uint8_t sequence_[256] = {};
    std::vector<std::vector<uint8_t>> keep_;
};

TEST_F(MergerTest, HigherPriorityDrivesAndLowerTakesOverAfterLossTime)
{
    ASSERT_EQ(m.TakeSacn(Sacn(1, 100, {10, 10, 10}), 0), PacketOutcome::Applied);
    ASSERT_EQ(m.TakeSacn(Sacn(2, 150, {20, 0, 5}), 10 * kMs), PacketOutcome::Applied);
    EXPECT_EQ(Out(3), (std::vector<uint8_t>{20, 0, 5}));
    EXPECT_TRUE(m.TakeChanged());
    EXPECT_FALSE(m.TakeChanged());
    // The 100 source keeps sending; the 150 source falls silent at 10 ms.
    int64_t t = 10 * kMs;
    for (; t < 2510 * kMs - 25 * kMs; t += 25 * kMs) {
        m.TakeSacn(Sacn(1, 100, {10, 10, 10}), t);
        m.Tick(t);
        ASSERT_EQ(Out(3), (std::vector<uint8_t>{20, 0, 5})) << t / kMs << " ms";
    }
    EXPECT_EQ(m.NextDeadlineNs(), 2510 * kMs);
    m.Tick(2509 * kMs);
    EXPECT_EQ(m.LiveSources(), 2);
    m.Tick(2510 * kMs);
    EXPECT_EQ(m.LiveSources(), 1);
    EXPECT_EQ(Out(3), (std::vector<uint8_t>{10, 10, 10}));
    EXPECT_EQ(m.Stats().sourcesLost, 1u);
}

TEST_F(MergerTest, TerminationSwitchesAtOnceAndItsLevelsAreUnused)
{
    m.TakeSacn(Sacn(1, 100, {10}), 0);
    m.TakeSacn(Sacn(2, 150, {20}), 0);
    ASSERT_EQ(Out(1)[0], 20);
    SacnData end = Sacn(2, 150, {99});
    end.options = kSacnOptionTerminated;
    EXPECT_EQ(m.TakeSacn(end, 1 * kMs), PacketOutcome::Terminated);
    EXPECT_EQ(Out(1)[0], 10);
    EXPECT_EQ(m.LiveSources(), 1);
    // Terminated from a source never seen: nothing changes.
    SacnData stranger = Sacn(3, 200, {1});
    stranger.options = kSacnOptionTerminated;
    EXPECT_EQ(m.TakeSacn(stranger, 2 * kMs), PacketOutcome::Terminated);
    EXPECT_EQ(Out(1)[0], 10);
    EXPECT_EQ(m.LiveSources(), 1);
}

TEST_F(MergerTest, EqualPrioritiesMergeHighestTakesPrecedence)
{
    m.TakeSacn(Sacn(1, 100, {10, 200, 0, 7}), 0);
    m.TakeSacn(Sacn(2, 100, {50, 100, 0}), 1 * kMs);
    EXPECT_EQ(Out(5), (std::vector<uint8_t>{50, 200, 0, 7, 0}));
}

TEST_F(MergerTest, LtpGivesEachSlotToTheSourceWhoseLevelChangedLast)
{
    MergerOptions ltp;
    ltp.merge = MergeMode::Ltp;
    Merger l(ltp);
    auto out = [&] { return std::vector<uint8_t>(l.Levels(), l.Levels() + 4); };
    // A first packet changes every slot, those it leaves out to 0.
    l.TakeSacn(Sacn(1, 100, {10, 20, 30, 7}), 0);
    l.TakeSacn(Sacn(2, 100, {40, 50, 60}), 1 * kMs);
    EXPECT_EQ(out(), (std::vector<uint8_t>{40, 50, 60, 0}));
    EXPECT_TRUE(l.TakeChanged());
    // Both keep sending their constant looks: nothing changes, for 2 s.
    int64_t t = 2 * kMs;
    auto both = [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int rounds) {
        for (int i = 0; i < rounds; ++i, t += 25 * kMs) {
            l.TakeSacn(Sacn(1, 100, a), t);
            l.TakeArtDmx(Art(b), 0x7F000003, t);  // Art-Net at the same priority
            l.TakeSacn(Sacn(2, 100, b), t + 1 * kMs);
            l.Tick(t + 1 * kMs);
            ASSERT_FALSE(l.TakeChanged()) << "round " << i;
        }
    };
    l.TakeArtDmx(Art({40, 50, 60, 0}), 0x7F000003, t);
    ASSERT_FALSE(l.TakeChanged());
    both({10, 20, 30, 7}, {40, 50, 60, 0}, 80);
    // A changes slot 2 only: slot 2 is A's, and stays A's while B repeats itself.
    l.TakeSacn(Sacn(1, 100, {10, 99, 30, 7}), t);
    EXPECT_EQ(out(), (std::vector<uint8_t>{40, 99, 60, 0}));
    EXPECT_TRUE(l.TakeChanged());
    t += 1 * kMs;
    both({10, 99, 30, 7}, {40, 50, 60, 0}, 40);
    // B changes slot 1.
    l.TakeSacn(Sacn(2, 100, {41, 50, 60, 0}), t);
    EXPECT_EQ(out(), (std::vector<uint8_t>{41, 99, 60, 0}));
    // A higher priority still drives every slot, whatever changed last.
    l.TakeSacn(Sacn(3, 150, {1, 1, 1, 1}), t + 1 * kMs);
    EXPECT_EQ(out(), (std::vector<uint8_t>{1, 1, 1, 1}));
    SacnData end = Sacn(3, 150, {});
    end.options = kSacnOptionTerminated;
    l.TakeSacn(end, t + 2 * kMs);
    EXPECT_EQ(out(), (std::vector<uint8_t>{41, 99, 60, 0}));
    // B leaves: its slots go to the one that changed them last before it
    // (the Art-Net source, at its first packet), then that one is lost too.
    SacnData gone = Sacn(2, 100, {});
    gone.options = kSacnOptionTerminated;
    l.TakeSacn(gone, t + 3 * kMs);
    EXPECT_EQ(out(), (std::vector<uint8_t>{40, 99, 60, 0}));
    for (int64_t u = t; u <= t + 10100 * kMs; u += 100 * kMs) {
        l.TakeSacn(Sacn(1, 100, {10, 99, 30, 7}), u);
        l.Tick(u);
    }
    EXPECT_EQ(l.LiveSources(), 1);
    EXPECT_EQ(out(), (std::vector<uint8_t>{10, 99, 30, 7}));
}

TEST_F(MergerTest, PriorityZeroIsTheLowestPriorityNotOff)
{
    m.TakeSacn(Sacn(1, 0, {33, 34}), 0);
    EXPECT_EQ(Out(2), (std::vector<uint8_t>{33, 34}));
    m.TakeSacn(Sacn(2, 1, {5}), 1 * kMs);
    EXPECT_EQ(Out(2), (std::vector<uint8_t>{5, 0}));
    SacnData end = Sacn(2, 1, {});
    end.options = kSacnOptionTerminated;
    m.TakeSacn(end, 2 * kMs);
    EXPECT_EQ(Out(2), (std::vector<uint8_t>{33, 34}));

    // Art-Net set to priority 0: output alone, and merged with sACN at 0.
    MergerOptions zero;
    zero.artnetPriority = 0;
    Merger a(zero);
    a.TakeArtDmx(Art({70, 0}), 0x7F000003, 0);
    EXPECT_EQ(std::vector<uint8_t>(a.Levels(), a.Levels() + 2), (std::vector<uint8_t>{70, 0}));
    a.TakeSacn(Sacn(3, 0, {10, 80}), 1 * kMs);
    EXPECT_EQ(std::vector<uint8_t>(a.Levels(), a.Levels() + 2), (std::vector<uint8_t>{70, 80}));
}

TEST_F(MergerTest, SequenceCheckWithWrap)
{
    struct Case {
        int last, next;
        bool taken;
    };
    const Case cases[] = {
        {10, 11, true},  {10, 10, false}, {10, 9, false},  {10, 247, false},  // -19
        {10, 246, true},  // -20
        {250, 3, true},  {3, 250, false}, {0, 255, false}, {255, 0, true},   {10, 138, true},  // -128
        {10, 137, true},  // +127
    };
    for (const Case& c : cases) {
        Merger local;
        SacnData d = Sacn(1, 100, {1});
        d.sequence = uint8_t(c.last);
        ASSERT_EQ(local.TakeSacn(d, 0), PacketOutcome::Applied);
        d.sequence = uint8_t(c.next);
        d.slots = keep_.emplace_back(std::vector<uint8_t>{2}).data();
        EXPECT_EQ(local.TakeSacn(d, 1 * kMs),
                  c.taken ? PacketOutcome::Applied : PacketOutcome::OutOfOrder)
            << c.last << " then " << c.next;
        EXPECT_EQ(local.Levels()[0], c.taken ? 2 : 1) << c.last << " then " << c.next;
        EXPECT_EQ(local.Sources()[0].sequenceFaults, c.taken ? 0u : 1u);
    }
}

TEST_F(MergerTest, PreviewAndOtherStartCodesAreNeverOutput)
{
    SacnData preview = Sacn(1, 200, {255});
    preview.options = kSacnOptionPreview;
    EXPECT_EQ(m.TakeSacn(preview, 0), PacketOutcome::Preview);
    EXPECT_EQ(m.LiveSources(), 0);
    EXPECT_EQ(m.TakeSacn(Sacn(2, 100, {255}, 0xCC), 0), PacketOutcome::StartCode);
    EXPECT_EQ(m.LiveSources(), 0);
    EXPECT_EQ(Out(1)[0], 0);
    m.TakeSacn(Sacn(3, 100, {5}), 0);
    preview = Sacn(3, 100, {255});
    preview.options = kSacnOptionPreview;
    m.TakeSacn(preview, 1 * kMs);
    EXPECT_EQ(Out(1)[0], 5);
    EXPECT_EQ(m.Stats().taken[int(PacketOutcome::Preview)], 2u);
    EXPECT_EQ(m.Stats().taken[int(PacketOutcome::StartCode)], 1u);
}

TEST_F(MergerTest, PerSlotPrioritiesDecideEachSlot)
{
    // Source 1 at 100 with slot priorities: slot 1 not driven, slot 2 at 150,
    // slot 3 at 50, slot 4 beyond its priorities (not driven).
    m.TakeSacn(Sacn(1, 100, {0, 150, 50}, 0xDD), 0);
    m.TakeSacn(Sacn(1, 100, {11, 12, 13, 14}), 0);
    m.TakeSacn(Sacn(2, 120, {21, 22, 23, 24}), 0);
    EXPECT_EQ(Out(4), (std::vector<uint8_t>{21, 12, 23, 24}));
    // Alone, a slot at priority 0 is not driven at all.
    SacnData end = Sacn(2, 120, {});
    end.options = kSacnOptionTerminated;
    m.TakeSacn(end, 1 * kMs);
    EXPECT_EQ(Out(4), (std::vector<uint8_t>{0, 12, 13, 0}));
    // Without 0xDD for the loss time the packet priority (100) is back for every slot.
    for (int64_t t = 100 * kMs; t <= 2600 * kMs; t += 100 * kMs) {
        m.TakeSacn(Sacn(1, 100, {11, 12, 13, 14}), t);
        m.Tick(t);
    }
    EXPECT_EQ(Out(4), (std::vector<uint8_t>{11, 12, 13, 14}));
}

TEST_F(MergerTest, SacnSourceLimit)
{
    for (uint8_t id = 1; id <= 8; ++id)
        ASSERT_EQ(m.TakeSacn(Sacn(id, 100, {id}), 0), PacketOutcome::Applied);
    EXPECT_EQ(m.TakeSacn(Sacn(9, 200, {99}), 0), PacketOutcome::TooManySources);
    EXPECT_EQ(Out(1)[0], 8);
    EXPECT_EQ(m.Stats().taken[int(PacketOutcome::TooManySources)], 1u);
    SacnData end = Sacn(3, 100, {});
    end.options = kSacnOptionTerminated;
    m.TakeSacn(end, 1 * kMs);
    EXPECT_EQ(m.TakeSacn(Sacn(9, 200, {99}), 2 * kMs), PacketOutcome::Applied);
    EXPECT_EQ(Out(1)[0], 99);

    MergerOptions two;
    two.maxSacnSources = 2;
    Merger small(two);
    small.TakeSacn(Sacn(1, 100, {1}), 0);
    small.TakeSacn(Sacn(2, 100, {2}), 0);
    EXPECT_EQ(small.TakeSacn(Sacn(3, 100, {3}), 0), PacketOutcome::TooManySources);
}

TEST_F(MergerTest, ArtNetTwoSourcesHtpThirdIgnoredUntilOneLeaves)
{
    const uint32_t a = 0x7F000003, b = 0x7F000004, c = 0x7F000005;
    EXPECT_EQ(m.TakeArtDmx(Art({10, 90}), a, 0), PacketOutcome::Applied);
    EXPECT_EQ(m.TakeArtDmx(Art({80, 20}), b, 0), PacketOutcome::Applied);
    EXPECT_EQ(Out(2), (std::vector<uint8_t>{80, 90}));
    EXPECT_EQ(m.TakeArtDmx(Art({255, 255}), c, 0), PacketOutcome::TooManySources);
    EXPECT_EQ(Out(2), (std::vector<uint8_t>{80, 90}));
    // b falls silent; a keeps on. b leaves after 10 s, and then c is taken.
    for (int64_t t = 1000 * kMs; t < 10000 * kMs; t += 1000 * kMs) {
        m.TakeArtDmx(Art({10, 90}), a, t);
        m.Tick(t);
    }
    EXPECT_EQ(m.TakeArtDmx(Art({255, 255}), c, 9999 * kMs), PacketOutcome::TooManySources);
    m.Tick(10000 * kMs);
    EXPECT_EQ(m.LiveSources(), 1);
    EXPECT_EQ(Out(2), (std::vector<uint8_t>{10, 90}));
    EXPECT_EQ(m.TakeArtDmx(Art({255, 0}), c, 10001 * kMs), PacketOutcome::Applied);
    EXPECT_EQ(Out(2), (std::vector<uint8_t>{255, 90}));
    // An sACN source is not affected by the Art-Net limit, nor the 2.5 s by the 10 s.
    EXPECT_EQ(m.TakeSacn(Sacn(1, 100, {1, 1}), 10001 * kMs), PacketOutcome::Applied);
}

TEST_F(MergerTest, ArtNetCountsAtItsSettablePriority)
{
    const uint32_t a = 0x7F000003;
    m.TakeArtDmx(Art({10, 10, 0, 0}), a, 0);
    m.TakeSacn(Sacn(2, 100, {5, 20, 5}), 0);
    EXPECT_EQ(Out(4), (std::vector<uint8_t>{10, 20, 5, 0}));  // Art-Net at 100, HTP with sACN at 100
    m.TakeSacn(Sacn(1, 150, {50}), 0);
    EXPECT_EQ(Out(4), (std::vector<uint8_t>{50, 0, 0, 0}));  // the 150 source drives the universe

    MergerOptions high;
    high.artnetPriority = 200;
    Merger h(high);
    h.TakeArtDmx(Art({10, 10}), a, 0);
    h.TakeSacn(Sacn(3, 199, {50, 50}), 0);
    EXPECT_EQ(std::vector<uint8_t>(h.Levels(), h.Levels() + 2), (std::vector<uint8_t>{10, 10}));
}

TEST_F(MergerTest, ArtSyncHoldsOnlyTheArtDmxOfTheSourceThatSyncs)
{
    const uint32_t x = 0x7F000003, y = 0x7F000004, stranger = 0x7F000009;
    auto out = [&] { return Out(3); };
    m.TakeArtDmx(Art({10, 0}), x, 0);
    m.TakeSacn(Sacn(1, 100, {0, 20}), 0);
    // From an address that sends no ArtDmx here: nothing changes.
    EXPECT_FALSE(m.TakeArtSync(stranger, 1 * kMs));
    m.TakeArtDmx(Art({11, 0}), x, 2 * kMs);
    EXPECT_EQ(out(), (std::vector<uint8_t>{11, 20, 0}));
    // x syncs: its levels wait for its next ArtSync; sACN and the other
    // Art-Net source go on at once.
    EXPECT_TRUE(m.TakeArtSync(x, 3 * kMs));
    m.TakeArtDmx(Art({12, 0}), x, 4 * kMs);
    m.TakeSacn(Sacn(1, 100, {0, 30}), 5 * kMs);
    m.TakeArtDmx(Art({0, 0, 40, 0}), y, 6 * kMs);
    EXPECT_EQ(out(), (std::vector<uint8_t>{11, 30, 40}));
    EXPECT_FALSE(m.TakeArtSync(stranger, 7 * kMs));
    EXPECT_EQ(out(), (std::vector<uint8_t>{11, 30, 40}));
    m.TakeChanged();
    EXPECT_TRUE(m.TakeArtSync(x, 8 * kMs));
    EXPECT_EQ(out(), (std::vector<uint8_t>{12, 30, 40}));
    EXPECT_TRUE(m.TakeChanged());
    // Levels left waiting when no ArtSync follows go out when the sync time is over.
    SacnData end = Sacn(1, 100, {});
    end.options = kSacnOptionTerminated;
    m.TakeSacn(end, 9 * kMs);
    m.TakeArtDmx(Art({13, 0}), x, 100 * kMs);
    EXPECT_EQ(m.NextDeadlineNs(), 4008 * kMs);
    m.Tick(4007 * kMs);
    EXPECT_EQ(out()[0], 12);
    m.Tick(4008 * kMs);
    EXPECT_EQ(out()[0], 13);
    // And from then on each ArtDmx applies at once.
    m.TakeArtDmx(Art({14, 0}), x, 4100 * kMs);
    EXPECT_EQ(out()[0], 14);
}

// Both senders known before one of them syncs: the other's next ArtDmx still
// applies at once, and only the one that synced waits for its next ArtSync.
TEST_F(MergerTest, AnArtSyncHoldsOnlyItsSenderNotAnotherKnownOne)
{
    const uint32_t x = 0x7F000003, y = 0x7F000004;
    m.TakeArtDmx(Art({10, 0}), x, 0);
    m.TakeArtDmx(Art({0, 20}), y, 1 * kMs);
    ASSERT_EQ(Out(2), (std::vector<uint8_t>{10, 20}));
    EXPECT_TRUE(m.TakeArtSync(x, 2 * kMs));
    m.TakeArtDmx(Art({0, 21}), y, 3 * kMs);
    EXPECT_EQ(Out(2), (std::vector<uint8_t>{10, 21}));
    m.TakeArtDmx(Art({11, 0}), x, 4 * kMs);
    m.TakeArtDmx(Art({0, 22}), y, 5 * kMs);
    EXPECT_EQ(Out(2), (std::vector<uint8_t>{10, 22}));
    EXPECT_TRUE(m.TakeArtSync(x, 6 * kMs));
    EXPECT_EQ(Out(2), (std::vector<uint8_t>{11, 22}));
}

TEST_F(MergerTest, LastLookHeldOrBlackAfterTheHoldTime)
{
    m.TakeSacn(Sacn(1, 100, {40, 41}), 0);
    m.Tick(3000 * kMs);
    ASSERT_EQ(m.LiveSources(), 0);
    EXPECT_EQ(Out(2), (std::vector<uint8_t>{40, 41}));
    m.Tick(60000 * kMs);
    EXPECT_EQ(Out(2), (std::vector<uint8_t>{40, 41}));

    MergerOptions bo;
    bo.loss = LossMode::Blackout;
    bo.holdNs = 1000 * kMs;
    Merger b(bo);
    b.TakeSacn(Sacn(1, 100, {40, 41}), 0);
    b.Tick(2500 * kMs);
    ASSERT_EQ(b.LiveSources(), 0);
    EXPECT_EQ(b.NextDeadlineNs(), 3500 * kMs);
    b.Tick(3499 * kMs);
    EXPECT_EQ(b.Levels()[0], 40);
    b.TakeChanged();
    b.Tick(3500 * kMs);
    EXPECT_EQ(b.Levels()[0], 0);
    EXPECT_EQ(b.Levels()[1], 0);
    EXPECT_TRUE(b.TakeChanged());
    EXPECT_EQ(b.NextDeadlineNs(), INT64_MAX);

    // A source that comes back within the hold time cancels the blackout.
    b.TakeSacn(Sacn(1, 100, {7}), 4000 * kMs);
    b.Tick(6500 * kMs);
    b.TakeSacn(Sacn(2, 100, {9}), 6600 * kMs);
    b.Tick(7600 * kMs);
    EXPECT_EQ(b.Levels()[0], 9);

    // Hold 0: black at once on termination.
    bo.holdNs = 0;
    Merger z(bo);
    z.TakeSacn(Sacn(1, 100, {40}), 0);
    SacnData end = Sacn(1, 100, {});
    end.options = kSacnOptionTerminated;
    z.TakeSacn(end, 1 * kMs);
    EXPECT_EQ(z.Levels()[0], 0);
}

TEST_F(MergerTest, SourcesThatStopTogetherAreLostAsOneAndTheirLookHeld)
{
    for (int n : {2, 3, 8})
        for (LossMode loss : {LossMode::Hold, LossMode::Blackout}) {
            SCOPED_TRACE(std::to_string(n) + " sources, " +
                         (loss == LossMode::Hold ? "hold" : "blackout"));
            MergerOptions o;
            o.loss = loss;
            o.holdNs = 3000 * kMs;
            Merger g(o);
            std::vector<int64_t> lostNs;
            int64_t nowNs = 0;
            g.SetEventCallback([&](const MergerEvent& e) {
                if (e.kind == MergerEvent::Kind::Lost)
                    lostNs.push_back(nowNs);
            });
            // Their last packets within 50 ms of each other, the first to stop first.
            std::vector<Sends> sends;
            std::vector<uint8_t> look(8, 0);
            for (int i = 0; i < n; ++i) {
                sends.push_back({uint8_t(i + 1), 0, 1000 + 50 * i / (n - 1)});
                look[size_t(i)] = uint8_t(10 * (i + 1));
            }
            // All go when the last of them times out, 2.5 s after 1050 ms.
            const int lostMs = 3550;
            Run(g, sends, 7000, [&](int ms) {
                nowNs = (ms + 1) * kMs;
                EXPECT_EQ(g.LiveSources(), ms < lostMs ? n : 0) << ms << " ms";
                const bool black = loss == LossMode::Blackout && ms >= lostMs + 3000;
                EXPECT_EQ(Look(g), black ? std::vector<uint8_t>(8, 0) : look) << ms << " ms";
                // Held sources leave no deadline behind to spin on.
                EXPECT_GT(g.NextDeadlineNs(), ms * kMs) << ms << " ms";
            });
            EXPECT_EQ(lostNs, std::vector<int64_t>(size_t(n), lostMs * kMs));
            EXPECT_EQ(g.Stats().sourcesLost, uint64_t(n));
        }
}

TEST_F(MergerTest, ASourceThatStillSendsLeavesEachSilentSourceToItsOwnTimeout)
{
    // 1 sends throughout; 2 and 3 stop together: each is lost 2.5 s after its
    // own last packet, and the look follows.
    {
        Merger g;
        Run(g, {{1, 0, 6000}, {2, 0, 1000}, {3, 0, 1020}}, 4000, [&](int ms) {
            if (ms == 3499 || ms == 3500 || ms == 3520) {
                EXPECT_EQ(Look(g), ms == 3499   ? LookOf({1, 2, 3})
                                   : ms == 3500 ? LookOf({1, 3})
                                                : LookOf({1}))
                    << ms << " ms";
            }
        });
    }
    // 5 stopped only 0.5 s before 4 timed out: not together, 4 goes alone.
    {
        Merger g;
        Run(g, {{4, 0, 0}, {5, 0, 2000}}, 5000, [&](int ms) {
            if (ms == 2499 || ms == 2500 || ms == 4500 || ms == 5000) {
                EXPECT_EQ(Look(g), ms == 2499 ? LookOf({4, 5}) : LookOf({5})) << ms << " ms";
            }
        });
    }
    // 2 timed out while 3 had been silent 1.6 s: held, until 3 sends again.
    {
        Merger g;
        Run(g, {{2, 0, 1000}, {3, 0, 1900}, {3, 3600, 4000}}, 4000, [&](int ms) {
            if (ms >= 3500 && ms < 3600) {
                EXPECT_EQ(g.LiveSources(), 2) << ms << " ms";
                EXPECT_EQ(Look(g), LookOf({2, 3})) << ms << " ms";
            } else if (ms >= 3600) {
                EXPECT_EQ(g.LiveSources(), 1) << ms << " ms";
                EXPECT_EQ(Look(g), LookOf({3})) << ms << " ms";
            }
        });
    }
}

// Held sources go with the packet of one that still sends, not at the next
// Tick: the look read right after that packet is its own.
TEST_F(MergerTest, APacketOfAnotherSourceLosesTheHeldOnesAtOnce)
{
    Merger g;
    std::vector<uint8_t> levels2(8, 0), levels3(8, 0);
    levels2[1] = 20;
    levels3[2] = 30;
    g.TakeSacn(Sacn(2, 100, levels2), 1000 * kMs);
    g.TakeSacn(Sacn(3, 100, levels3), 1900 * kMs);
    // 2 times out at 3500 ms while 3 has been silent 1.6 s: held.
    g.Tick(3500 * kMs);
    ASSERT_EQ(g.LiveSources(), 2);
    ASSERT_EQ(g.HeldSources(), 1);
    ASSERT_EQ(Look(g), LookOf({2, 3}));
    g.TakeSacn(Sacn(3, 100, levels3), 3600 * kMs);
    EXPECT_EQ(g.HeldSources(), 0);
    EXPECT_EQ(g.LiveSources(), 1);
    EXPECT_EQ(Look(g), LookOf({3}));
    EXPECT_TRUE(g.TakeChanged());
}

TEST_F(MergerTest, SlotPrioritiesStayWithTheLookOfSourcesThatStop)
{
    // Source 1 at 100 does not drive slot 1 (0xDD every second); source 2 at
    // 50 does. Both stop at 1900 ms, 0.9 s after source 1's last 0xDD.
    MergerOptions o;
    o.loss = LossMode::Blackout;
    o.holdNs = 3000 * kMs;
    Merger g(o);
    for (int ms = 0; ms <= 8000 && !HasFailure(); ms += 25) {
        if (ms <= 1000 && ms % 1000 == 0)
            g.TakeSacn(Sacn(1, 100, {0, 100}, 0xDD), ms * kMs);
        if (ms <= 1900) {
            g.TakeSacn(Sacn(1, 100, {200, 60}), ms * kMs);
            g.TakeSacn(Sacn(2, 50, {77, 5}), ms * kMs);
        }
        g.Tick(ms * kMs);
        const std::vector<uint8_t> want =
            ms < 4400 + 3000 ? std::vector<uint8_t>{77, 60} : std::vector<uint8_t>{0, 0};
        EXPECT_EQ(std::vector<uint8_t>(g.Levels(), g.Levels() + 2), want) << ms << " ms";
        EXPECT_EQ(g.LiveSources(), ms < 4400 ? 2 : 0) << ms << " ms";
    }
}

TEST_F(MergerTest, EventsForAppearedAndLost)
{
    struct Seen {
        MergerEvent::Kind kind;
        bool terminated;
        Protocol protocol;
        uint8_t cid0;
        uint32_t address;
    };
    std::vector<Seen> seen;
    m.SetEventCallback([&](const MergerEvent& e) {
        seen.push_back({e.kind, e.terminated, e.source->protocol, e.source->cid[0], e.source->address});
    });
    m.TakeSacn(Sacn(1, 100, {1}), 0);
    m.TakeSacn(Sacn(1, 100, {1}), 1 * kMs);
    m.TakeArtDmx(Art({1, 1}), 0x7F000003, 2 * kMs);
    SacnData end = Sacn(1, 100, {});
    end.options = kSacnOptionTerminated;
    m.TakeSacn(end, 3 * kMs);
    m.Tick(20000 * kMs);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].kind, MergerEvent::Kind::Appeared);
    EXPECT_EQ(seen[0].cid0, 1);
    EXPECT_EQ(seen[1].kind, MergerEvent::Kind::Appeared);
    EXPECT_EQ(seen[1].protocol, Protocol::ArtNet);
    EXPECT_EQ(seen[1].address, 0x7F000003u);
    EXPECT_EQ(seen[2].kind, MergerEvent::Kind::Lost);
    EXPECT_TRUE(seen[2].terminated);
    EXPECT_EQ(seen[3].kind, MergerEvent::Kind::Lost);
    EXPECT_FALSE(seen[3].terminated);
    EXPECT_EQ(seen[3].protocol, Protocol::ArtNet);
    EXPECT_EQ(m.Stats().sourcesSeen, 2u);
    EXPECT_EQ(m.Stats().sourcesLost, 2u);
}

}  // namespace
}  // namespace nettest
