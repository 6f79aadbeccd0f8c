// sACN synchronisation holding and universe discovery as the bridge keeps
// them, on given times: what is held and released together, the rules
// around a first sync, a sync that stops (with and without force), other
// sources and addresses, the sequence rule; the heard sources, their loss
// and the unannounced universes; the announcement's pages.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bridge_discovery.h"
#include "bridge_sync.h"

using namespace enttec::net;
using namespace enttec::net::bridge;

namespace {

// One millisecond in nanoseconds. The 64-bit type matters: 50000 * kMs is 50,000,000,000, past a
// 32-bit int.
const int64_t kMs = 1000000;

struct Packet {
    SacnData d;
    uint8_t slots[512] = {};
    Packet(uint8_t cid, int universe, int sync, uint8_t level, uint8_t options = 0)
    {
        std::memset(d.cid, cid, 16);
        d.universe = uint16_t(universe);
        d.syncAddress = uint16_t(sync);
        d.options = options;
        std::memset(slots, level, sizeof slots);
        // d points into this object's own array, so d must not be used once the Packet is gone,
        // and a copied Packet would still point at the original's levels. A temporary in a Hold
        // call lives until that whole expression ends, which is long enough.
        d.slots = slots;
        d.slotCount = 512;
    }
};

SacnSync SyncOf(uint8_t cid, int address, uint8_t sequence)
{
    SacnSync s;
    std::memset(s.cid, cid, 16);
    s.syncAddress = uint16_t(address);
    s.sequence = sequence;
    return s;
}

TEST(SyncHold, HoldsOnlyAfterAFirstSyncAndReleasesTogether)
{
    SyncHold h;
    EXPECT_FALSE(h.Hold(0, Packet(1, 1, 7, 10).d, 0, 0)) << "no sync yet: applied at once";
    // The address is noted even though the packet that named it was not held.
    EXPECT_EQ(h.Addresses(), std::set<int>{7});
    // Nothing was held yet, so nothing comes out, but from here on source 1's data for address 7
    // is held.
    EXPECT_TRUE(h.Sync(SyncOf(1, 7, 0), 10 * kMs).empty());
    EXPECT_TRUE(h.Hold(0, Packet(1, 1, 7, 20).d, 0, 20 * kMs));
    EXPECT_TRUE(h.Hold(1, Packet(1, 2, 7, 21).d, 0, 21 * kMs));
    EXPECT_TRUE(h.Hold(0, Packet(1, 1, 7, 22).d, 0, 22 * kMs)) << "the newer of universe 1 replaces it";
    EXPECT_FALSE(h.Hold(0, Packet(1, 3, 0, 5).d, 0, 22 * kMs)) << "address 0: never held";

    // Another source's sync, or another address's, releases nothing.
    EXPECT_TRUE(h.Sync(SyncOf(2, 7, 0), 23 * kMs).empty());
    EXPECT_TRUE(h.Sync(SyncOf(1, 8, 0), 23 * kMs).empty());
    // Three packets were held, but level 22 took the place of level 20, so two come out. The
    // expected order is that of the data kept: output 1 from 21 ms, then output 0 from 22 ms.
    const std::vector<HeldData> out = h.Sync(SyncOf(1, 7, 1), 25 * kMs);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].output, 1);
    EXPECT_EQ(out[0].data.slots[0], 21);
    EXPECT_EQ(out[1].output, 0);
    EXPECT_EQ(out[1].data.slots[511], 22);
    EXPECT_TRUE(h.Sync(SyncOf(1, 7, 2), 30 * kMs).empty()) << "released once";
}

TEST(SyncHold, SyncOutOfSequenceIsDropped)
{
    SyncHold h;
    h.Sync(SyncOf(1, 7, 100), 0);
    h.Hold(0, Packet(1, 1, 7, 1).d, 0, kMs);
    // Against the last sequence of 100, a repeat (0 behind) and 81 (19 behind) are dropped and
    // counted. The held data must survive both, as the sync with 80 still releases it.
    EXPECT_TRUE(h.Sync(SyncOf(1, 7, 100), 2 * kMs).empty());
    EXPECT_TRUE(h.Sync(SyncOf(1, 7, 81), 2 * kMs).empty());
    EXPECT_EQ(h.OutOfSequence(), 2u);
    EXPECT_EQ(h.Sync(SyncOf(1, 7, 80), 3 * kMs).size(), 1u) << "20 behind: a restarted sender";
}

TEST(SyncHold, StoppedSyncGoesBackToAtOnceUnlessForced)
{
    SyncHold h;
    h.Sync(SyncOf(1, 7, 0), 0);
    h.Sync(SyncOf(2, 9, 0), 0);
    EXPECT_TRUE(h.Hold(0, Packet(1, 1, 7, 5).d, 0, 100 * kMs));
    EXPECT_TRUE(h.Hold(1, Packet(2, 2, 9, 6, kSacnOptionForceSync).d, 0, 100 * kMs));
    // Both sources last synced at 0. The two calls bracket the limit: nothing is given back at
    // 2400 ms, and the unforced data is at 2500 ms.
    EXPECT_TRUE(h.Expire(2400 * kMs).empty());
    const std::vector<HeldData> back = h.Expire(2500 * kMs);
    ASSERT_EQ(back.size(), 1u) << "the unforced source's held data is applied";
    EXPECT_EQ(back[0].output, 0);
    EXPECT_FALSE(h.Hold(0, Packet(1, 1, 7, 7).d, 0, 2600 * kMs)) << "then at once";
    EXPECT_TRUE(h.Hold(1, Packet(2, 2, 9, 8, kSacnOptionForceSync).d, 0, 2600 * kMs))
        << "forced: still held";
    // Output 1 was held twice, at 100 and 2600 ms, but the newer packet replaced the older, so one
    // comes out.
    EXPECT_EQ(h.Sync(SyncOf(2, 9, 1), 3000 * kMs).size(), 1u);
}

// Builds a list by encoding it and decoding the bytes again, so the tests feed the watch what the
// decoder gives. The packet lives in the caller's keep, which must outlast the returned list in
// case that reads from it.
SacnUniverseList ListOf(uint8_t cid, const char* name, const std::vector<uint16_t>& u,
                        std::vector<uint8_t>* keep, uint8_t page = 0, uint8_t last = 0)
{
    SacnUniverseList l;
    std::memset(l.cid, cid, 16);
    std::memcpy(l.sourceName, name, std::strlen(name));
    l.page = page;
    l.lastPage = last;
    keep->resize(kSacnDiscoveryMaxPacket);
    // The buffer has its full size while the encoder writes, then is cut to the length the encoder
    // returned.
    keep->resize(EncodeSacnDiscovery(l, u.data(), int(u.size()), keep->data(), keep->size()));
    SacnUniverseList out;
    EXPECT_EQ(DecodeSacnDiscovery(keep->data(), keep->size(), &out), SacnDiscoveryReject::Ok);
    return out;
}

TEST(UniverseWatch, SourcesHeardChangedAndLost)
{
    UniverseWatch w;
    std::vector<uint8_t> k1, k2, k3;
    // This is page 0 of two (last page 1). The source is new with universes 1 and 2, and page 1
    // adds 3 later.
    w.Take(ListOf(1, "desk", {1, 2}, &k1, 0, 1), 0x7F000002, 0);
    w.Take(ListOf(1, "desk", {1, 2}, &k1, 0, 1), 0x7F000002, 10000 * kMs);
    w.Take(ListOf(1, "desk", {3}, &k2, 1, 1), 0x7F000002, 10001 * kMs);
    std::vector<WatchEvent> e = w.TakeEvents();
    ASSERT_EQ(e.size(), 2u)
        << "new, then its list grew by a second page; the same list again says nothing";
    EXPECT_EQ(e[0].source.cid, "01010101-0101-0101-0101-010101010101");
    EXPECT_EQ(e[1].source.universes, (std::vector<int>{1, 2, 3}));
    w.Tick(40000 * kMs, {});
    EXPECT_TRUE(w.TakeEvents().empty()) << "29.999 s of silence";
    // The last page came at 10001 ms, so this is exactly 30 s of silence, and the source is lost.
    w.Tick(40001 * kMs, {});
    e = w.TakeEvents();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].kind, WatchEvent::Kind::SourceLost);
    EXPECT_TRUE(w.Sources().empty());

    // The CIDs 10 to 79 make 70 different sources at the same moment. 64 are kept, and the 6
    // beyond them are counted as ignored.
    for (int i = 0; i < 70; ++i)
        w.Take(ListOf(uint8_t(i + 10), "many", {1}, &k3), 1, 50000 * kMs);
    EXPECT_EQ(w.Sources().size(), 64u);
    EXPECT_EQ(w.Ignored(), 6u);
}

TEST(UniverseWatch, UnannouncedAfterTwentySecondsWhileListsAreHeard)
{
    UniverseWatch w;
    std::vector<uint8_t> k;
    w.Tick(0, {5});
    w.Tick(30000 * kMs, {5});
    EXPECT_TRUE(w.TakeEvents().empty()) << "no lists heard: nothing said";
    w.Take(ListOf(1, "desk", {1}, &k), 1, 30000 * kMs);
    // Drops the events of the new source, so that the checks below see only what Tick adds.
    w.TakeEvents();
    w.Tick(30000 * kMs, {1, 5});
    w.Take(ListOf(1, "desk", {1}, &k), 1, 49000 * kMs);
    w.Tick(49999 * kMs, {1, 5});
    EXPECT_TRUE(w.TakeEvents().empty());
    // Universe 5 was already given at 0, but the 20 s run from 30000 ms, when the first list was
    // heard. Universe 1 is in that list and is never reported, and hearing the list again at 49000
    // ms does not restart the wait for 5.
    w.Tick(50000 * kMs, {1, 5});
    std::vector<WatchEvent> e = w.TakeEvents();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].kind, WatchEvent::Kind::Unannounced);
    EXPECT_EQ(e[0].universe, 5);
    w.Tick(55000 * kMs, {1, 5});
    EXPECT_TRUE(w.TakeEvents().empty()) << "told once";
}

TEST(AnnouncePages, SortedUniqueInPagesOf512)
{
    const uint8_t cid[16] = {9};
    std::vector<uint16_t> many;
    for (int u = 600; u >= 1; --u)
        many.push_back(uint16_t(u));
    // A second 3 makes 601 entries, in falling order. Sorted and without the repeat they are 600,
    // which is 512 on the first page and 88 on the second, starting at 513. Had the repeat stayed,
    // the second page would hold 89.
    many.push_back(3);
    const auto pages = AnnouncePages(cid, "bridge", many);
    ASSERT_EQ(pages.size(), 2u);
    SacnUniverseList l;
    ASSERT_EQ(DecodeSacnDiscovery(pages[1].data(), pages[1].size(), &l), SacnDiscoveryReject::Ok);
    EXPECT_EQ(l.page, 1);
    EXPECT_EQ(l.lastPage, 1);
    ASSERT_EQ(l.count, 88);
    EXPECT_EQ(l.UniverseAt(0), 513);
    // With no universes there is still one page to send, with an empty list.
    const auto none = AnnouncePages(cid, "bridge", {});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].size(), 120u);
}

}  // namespace
