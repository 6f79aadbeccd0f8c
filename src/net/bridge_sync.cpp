/*
 * Keeps sACN data back per source CID and synchronisation address until it can be applied
 * together. Sync creates a state while Hold only looks one up, so data ahead of a first sync
 * passes straight through. Sync hands over the state's whole held list; Expire, given the caller's
 * time, deals with states whose syncs stopped.
 */
#include "bridge_sync.h"

#include <algorithm>
#include <cstring>

namespace enttec {
namespace net {
namespace bridge {

SyncHold::Key SyncHold::KeyOf(const uint8_t cid[16], uint16_t address)
{
    std::array<uint8_t, 16> c{};
    std::memcpy(c.data(), cid, 16);
    return Key(c, address);
}

bool SyncHold::Hold(int output, const SacnData& d, uint32_t from, int64_t now)
{
    (void)now;
    if (d.syncAddress == 0)
        return false;
    addresses_.insert(d.syncAddress);
    const auto it = states_.find(KeyOf(d.cid, d.syncAddress));
    if (it == states_.end())
        return false;  // no sync seen yet for it: applied at once
    State& s = it->second;
    s.force = (d.options & kSacnOptionForceSync) != 0;
    if (!s.synced && !s.force)
        return false;
    HeldData h;
    h.output = output;
    h.data = d;
    h.from = from;
    std::memcpy(h.slots.data(), d.slots, size_t(d.slotCount));
    // This still points into the caller's buffer, so it is cleared; Sync sets it to the copy's own
    // slots on release.
    h.data.slots = nullptr;
    const auto same = std::find_if(s.held.begin(), s.held.end(), [&](const HeldData& o) {
        return o.output == output && o.data.universe == d.universe && o.data.startCode == d.startCode;
    });
    if (same != s.held.end())
        s.held.erase(same);
    s.held.push_back(h);
    return true;
}

std::vector<HeldData> SyncHold::Sync(const SacnSync& sync, int64_t now)
{
    const Key key = KeyOf(sync.cid, sync.syncAddress);
    auto it = states_.find(key);
    if (it == states_.end()) {
        // A full table ignores new pairs, whose data goes on being applied at once; known pairs
        // still sync.
        if (int(states_.size()) >= kSyncSources)
            return {};
        it = states_.emplace(key, State()).first;
    }
    State& s = it->second;
    if (s.haveSequence) {
        // The signed 8-bit difference survives the wrap: after 250, 3 gives 9 and passes. After
        // 10, 5 gives -5 and is dropped, but 246 gives -20 and is accepted.
        const int diff = int8_t(uint8_t(sync.sequence - s.sequence));
        if (diff > -20 && diff <= 0) {
            ++outOfSequence_;
            return {};
        }
    }
    s.haveSequence = true;
    s.sequence = sync.sequence;
    s.synced = true;
    s.lastSyncNs = now;
    std::vector<HeldData> out;
    out.swap(s.held);
    for (HeldData& h : out)
        h.data.slots = h.slots.data();
    return out;
}

std::vector<HeldData> SyncHold::Expire(int64_t now)
{
    std::vector<HeldData> out;
    for (auto it = states_.begin(); it != states_.end();) {
        State& s = it->second;
        if (now - s.lastSyncNs < kSyncLossNs) {
            ++it;
            continue;
        }
        if (s.force) {
            s.synced = false;  // still held: the last synchronised look stays
            ++it;
            continue;
        }
        for (HeldData& h : s.held) {
            out.push_back(h);
            out.back().data.slots = out.back().slots.data();
        }
        // The sequence goes with the state, so the source's next sync is accepted whatever its
        // number.
        it = states_.erase(it);
    }
    return out;
}

void SyncHold::Forget(int output)
{
    // Only held data goes; the states keep their sequence and sync status for other outputs.
    for (auto& kv : states_) {
        std::vector<HeldData>& held = kv.second.held;
        held.erase(std::remove_if(held.begin(), held.end(),
                                  [output](const HeldData& h) { return h.output == output; }),
                   held.end());
    }
}

}  // namespace bridge
}  // namespace net
}  // namespace enttec
