#include <enttec/net/merger.h>

#include <algorithm>
#include <cstring>

namespace enttec {
namespace net {

const char* PacketOutcomeName(PacketOutcome t)
{
    switch (t) {
    case PacketOutcome::Applied: return "applied";
    case PacketOutcome::OutOfOrder: return "out of order";
    case PacketOutcome::Preview: return "preview";
    case PacketOutcome::Terminated: return "terminated";
    case PacketOutcome::TooManySources: return "too many sources";
    case PacketOutcome::StartCode: return "start code";
    }
    return "?";
}

Merger::Merger(const MergerOptions& options) : options_(options)
{
    options_.maxSacnSources = std::max(1, std::min(64, options_.maxSacnSources));
    options_.maxArtSources = std::max(1, std::min(64, options_.maxArtSources));
    options_.artnetPriority = std::max(0, std::min(kSacnMaxPriority, options_.artnetPriority));
    sources_.resize(size_t(options_.maxSacnSources + options_.maxArtSources));
}

void Merger::SetOptions(const MergerOptions& options, int64_t nowNs)
{
    const Merger clamped(options);
    options_ = clamped.options_;
    if (sources_.size() < clamped.sources_.size())
        sources_.resize(clamped.sources_.size());
    for (MergeSource& s : sources_)
        if (s.live && s.protocol == Protocol::ArtNet)
            s.priority = options_.artnetPriority;
    if (live_ > 0) {
        Recompute();
        return;
    }
    // Merged from no source, the look would be black: it is held as it was.
    blackoutAtNs_ = options_.loss == LossMode::Blackout ? nowNs + std::max<int64_t>(0, options_.holdNs)
                                                        : INT64_MAX;
    BlackoutIfDue(nowNs);
}

bool Merger::TakeChanged()
{
    const bool c = changed_;
    changed_ = false;
    return c;
}

PacketOutcome Merger::Count(PacketOutcome t)
{
    ++stats_.taken[static_cast<int>(t)];
    return t;
}

MergeSource* Merger::Find(Protocol protocol, const uint8_t* cid, uint32_t address)
{
    for (MergeSource& s : sources_)
        if (s.live && s.protocol == protocol &&
            (protocol == Protocol::Sacn ? std::memcmp(s.cid, cid, 16) == 0 : s.address == address))
            return &s;
    return nullptr;
}

MergeSource* Merger::Add(Protocol protocol, int64_t nowNs)
{
    int count = 0;
    MergeSource* freeSlot = nullptr;
    for (MergeSource& s : sources_) {
        if (s.live)
            count += s.protocol == protocol;
        else if (!freeSlot)
            freeSlot = &s;
    }
    const int limit = protocol == Protocol::Sacn ? options_.maxSacnSources : options_.maxArtSources;
    if (count >= limit || !freeSlot)
        return nullptr;
    *freeSlot = MergeSource();
    freeSlot->protocol = protocol;
    freeSlot->live = true;
    freeSlot->lastNs = nowNs;
    ++live_;
    ++stats_.sourcesSeen;
    blackoutAtNs_ = INT64_MAX;
    return freeSlot;
}

int64_t Merger::TimeoutOf(const MergeSource& s) const
{
    return s.protocol == Protocol::Sacn ? options_.sacnTimeoutNs : options_.artTimeoutNs;
}

// The source leaves; the look is the caller's to settle (AfterLoss).
void Merger::Drop(MergeSource& s, bool terminated)
{
    s.live = false;
    if (s.held)
        --held_;
    s.held = false;
    --live_;
    ++stats_.sourcesLost;
    if (event_) {
        MergerEvent e;
        e.kind = MergerEvent::Kind::Lost;
        e.terminated = terminated;
        e.source = &s;
        event_(e);
    }
}

void Merger::AfterLoss(int64_t nowNs)
{
    if (live_ == 0) {
        // The last look stays (Hold), or until the hold time is over.
        if (options_.loss == LossMode::Blackout)
            blackoutAtNs_ = nowNs + std::max<int64_t>(0, options_.holdNs);
        BlackoutIfDue(nowNs);
    } else {
        Recompute();
    }
}

void Merger::Remove(MergeSource& s, bool terminated, int64_t nowNs)
{
    Drop(s, terminated);
    AfterLoss(nowNs);
}

// A packet from the source: it is not silent, and it is not held; the
// sources held for it go alone, since it still sends.
void Merger::Heard(MergeSource& s, int64_t nowNs)
{
    s.lastNs = nowNs;
    if (s.held) {
        s.held = false;
        --held_;
    }
    if (held_ > 0)
        Settle(nowNs);
}

// Timed-out sources: lost alone while another source still sends; held while
// every source is silent past kStoppedTogetherNs and some have not timed
// out; all lost as one once every one has.
void Merger::Settle(int64_t nowNs)
{
    int due = 0;
    bool quiet = true;
    for (const MergeSource& s : sources_) {
        if (!s.live)
            continue;
        const int64_t silent = nowNs - s.lastNs;
        due += s.held || silent >= TimeoutOf(s);
        quiet = quiet && silent > kStoppedTogetherNs;
    }
    if (due == 0)
        return;
    if (!quiet) {
        for (MergeSource& s : sources_)
            if (s.live && (s.held || nowNs - s.lastNs >= TimeoutOf(s)))
                Remove(s, false, nowNs);
    } else if (due == live_) {
        for (MergeSource& s : sources_)
            if (s.live)
                Drop(s, false);
        AfterLoss(nowNs);
    } else {
        for (MergeSource& s : sources_)
            if (s.live && !s.held && nowNs - s.lastNs >= TimeoutOf(s)) {
                s.held = true;
                ++held_;
            }
    }
}

// Slots past `count` are at 0: without slot priorities a source drives the
// whole universe.
void Merger::StoreLevels(MergeSource& s, const uint8_t* data, int count)
{
    count = std::max(0, std::min(512, count));
    const uint64_t order = ++order_;
    const bool first = s.order == 0;
    for (int slot = 0; slot < 512; ++slot) {
        const uint8_t v = slot < count ? data[slot] : 0;
        if (first || v != s.levels[slot])
            s.slotChanged[slot] = order;
        s.levels[slot] = v;
    }
    s.levelCount = count;
    s.order = order;
}

// The tail of every packet taken as the source's.
PacketOutcome Merger::Applied(MergeSource& s, bool added)
{
    ++s.packets;
    if (added && event_) {
        MergerEvent e;
        e.source = &s;
        event_(e);
    }
    Recompute();
    return Count(PacketOutcome::Applied);
}

PacketOutcome Merger::TakeSacn(const SacnData& d, int64_t nowNs, uint32_t address)
{
    if (d.options & kSacnOptionPreview)
        return Count(PacketOutcome::Preview);
    MergeSource* s = Find(Protocol::Sacn, d.cid, 0);
    if (s) {
        const int diff = int8_t(uint8_t(d.sequence - s->sequence));
        if (diff > -20 && diff <= 0) {
            ++s->sequenceFaults;
            return Count(PacketOutcome::OutOfOrder);
        }
    }
    if (d.options & kSacnOptionTerminated) {
        if (s) {
            Remove(*s, true, nowNs);
            if (held_ > 0)
                Settle(nowNs);
        }
        return Count(PacketOutcome::Terminated);
    }
    if (d.startCode != kStartCodeLevels && d.startCode != kStartCodePriorities) {
        if (s) {
            s->sequence = d.sequence;
            Heard(*s, nowNs);
        }
        return Count(PacketOutcome::StartCode);
    }
    const bool added = !s;
    if (added) {
        s = Add(Protocol::Sacn, nowNs);
        if (!s)
            return Count(PacketOutcome::TooManySources);
        std::memcpy(s->cid, d.cid, 16);
    }
    s->address = address;
    s->sequence = d.sequence;
    Heard(*s, nowNs);
    s->priority = d.priority;
    std::memcpy(s->name, d.sourceName, 64);
    if (d.startCode == kStartCodePriorities) {
        const int count = std::max(0, std::min(512, d.slotCount));
        s->slotPriorities = true;
        s->lastPrioritiesNs = nowNs;
        s->priorityCount = count;
        if (count > 0)
            std::memcpy(s->slotPriority, d.slots, size_t(count));
    } else {
        StoreLevels(*s, d.slots, d.slotCount);
        // Levels without 0xDD for the loss time: the packet priority rules
        // again. Judged on the source's own packets, so that a source that
        // stops altogether keeps its slot priorities until it is lost.
        if (s->slotPriorities && nowNs - s->lastPrioritiesNs >= options_.sacnTimeoutNs)
            s->slotPriorities = false;
    }
    return Applied(*s, added);
}

PacketOutcome Merger::TakeArtDmx(const ArtDmx& d, uint32_t address, int64_t nowNs)
{
    MergeSource* s = Find(Protocol::ArtNet, nullptr, address);
    const bool added = !s;
    if (added) {
        s = Add(Protocol::ArtNet, nowNs);
        if (!s)
            return Count(PacketOutcome::TooManySources);
        s->address = address;
    }
    Heard(*s, nowNs);
    s->priority = options_.artnetPriority;
    s->sequence = d.sequence;
    const int count = std::max(0, std::min(512, d.length));
    if (s->syncNs != 0 && nowNs - s->syncNs < options_.artSyncTimeoutNs) {
        // Synchronous mode: the levels wait for this source's next ArtSync.
        s->syncPending = true;
        s->pendingCount = count;
        if (count > 0)
            std::memcpy(s->pending, d.data, size_t(count));
    } else {
        s->syncNs = 0;
        s->syncPending = false;
        StoreLevels(*s, d.data, count);
    }
    return Applied(*s, added);
}

bool Merger::TakeArtSync(uint32_t address, int64_t nowNs)
{
    MergeSource* s = Find(Protocol::ArtNet, nullptr, address);
    if (!s)
        return false;
    s->syncNs = nowNs;
    if (s->syncPending) {
        s->syncPending = false;
        StoreLevels(*s, s->pending, s->pendingCount);
        Recompute();
    }
    return true;
}

void Merger::Tick(int64_t nowNs)
{
    bool synced = false;
    for (MergeSource& s : sources_) {
        // Levels that waited past the sync time go out as the last ArtSync's would.
        if (s.live && s.syncPending && nowNs - s.syncNs >= options_.artSyncTimeoutNs) {
            s.syncNs = 0;
            s.syncPending = false;
            StoreLevels(s, s.pending, s.pendingCount);
            synced = true;
        }
    }
    if (synced)
        Recompute();
    Settle(nowNs);
    BlackoutIfDue(nowNs);
}

void Merger::BlackoutIfDue(int64_t nowNs)
{
    if (live_ != 0 || blackoutAtNs_ > nowNs)
        return;
    blackoutAtNs_ = INT64_MAX;
    static const uint8_t kBlack[512] = {};
    if (std::memcmp(output_, kBlack, sizeof output_) != 0) {
        std::memset(output_, 0, sizeof output_);
        changed_ = true;
    }
}

int64_t Merger::NextDeadlineNs() const
{
    int64_t next = live_ == 0 ? blackoutAtNs_ : INT64_MAX;
    for (const MergeSource& s : sources_) {
        if (!s.live)
            continue;
        // A held source waits for a packet (handled when it comes) or for
        // the others' timeouts.
        if (!s.held)
            next = std::min(next, s.lastNs + TimeoutOf(s));
        if (s.syncPending)
            next = std::min(next, s.syncNs + options_.artSyncTimeoutNs);
    }
    return next;
}

void Merger::Recompute()
{
    const MergeSource* live[128];
    int n = 0;
    for (const MergeSource& s : sources_)
        if (s.live && s.levelCount > 0)
            live[n++] = &s;
    const bool ltp = options_.merge == MergeMode::Ltp;
    bool changed = false;
    for (int slot = 0; slot < 512; ++slot) {
        int best = -1;
        uint8_t level = 0;
        uint64_t changedAt = 0;
        for (int i = 0; i < n; ++i) {
            const MergeSource& s = *live[i];
            int p = s.priority;   // 0 is the lowest priority, not "off"
            if (s.slotPriorities) {
                // Only a slot priority of 0 (or a slot beyond them) means
                // the source does not drive the slot.
                p = slot < s.priorityCount ? s.slotPriority[slot] : 0;
                if (p == 0)
                    continue;
            }
            if (p < best)
                continue;
            const uint8_t v = s.levels[slot];
            if (p > best) {
                best = p;
                level = v;
                changedAt = s.slotChanged[slot];
            } else if (ltp ? s.slotChanged[slot] > changedAt : v > level) {
                level = v;
                changedAt = s.slotChanged[slot];
            }
        }
        if (output_[slot] != level) {
            output_[slot] = level;
            changed = true;
        }
    }
    changed_ = changed_ || changed;
}

}  // namespace net
}  // namespace enttec
