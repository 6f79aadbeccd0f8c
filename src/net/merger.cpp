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
    blackoutAtNs_ =
        options_.loss == LossMode::Blackout ? nowNs + std::max<int64_t>(0, options_.holdNs) : INT64_MAX;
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

// A source is its CID where its protocol gives one, else its address.
MergeSource* Merger::Find(Protocol protocol, const uint8_t* cid, uint32_t address)
{
    for (MergeSource& s : sources_)
        if (s.live && s.protocol == protocol &&
            (cid ? std::memcmp(s.cid, cid, 16) == 0 : s.address == address))
            return &s;
    return nullptr;
}

int Merger::LimitOf(Protocol protocol) const
{
    return protocol == Protocol::Sacn ? options_.maxSacnSources : options_.maxArtSources;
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
    if (count >= LimitOf(protocol) || !freeSlot)
        return nullptr;
    *freeSlot = MergeSource();
    freeSlot->protocol = protocol;
    freeSlot->live = true;
    freeSlot->lastNs = nowNs;
    ++live_;
    ++stats_.sourcesSeen;
    blackoutAtNs_ = INT64_MAX;
    ForgetHeldLook();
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
    s.lostInHold = !terminated;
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
        ForgetHeldLook();
        Recompute();
    }
}

void Merger::ForgetHeldLook()
{
    for (MergeSource& s : sources_)
        if (!s.live)
            s.lostInHold = false;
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

MergeInput SacnInput(const SacnData& d, uint32_t address)
{
    MergeInput in;
    in.protocol = Protocol::Sacn;
    in.cid = d.cid;
    in.address = address;
    in.name = d.sourceName;
    in.priority = d.priority;
    in.sequenced = true;
    in.sequence = d.sequence;
    in.preview = (d.options & kSacnOptionPreview) != 0;
    in.terminated = (d.options & kSacnOptionTerminated) != 0;
    in.startCode = d.startCode;
    in.slots = d.slots;
    in.slotCount = d.slotCount;
    return in;
}

MergeInput ArtDmxInput(const ArtDmx& d, uint32_t address)
{
    MergeInput in;
    in.protocol = Protocol::ArtNet;
    in.address = address;
    in.sequence = d.sequence;
    in.syncable = true;
    in.slots = d.data;
    in.slotCount = d.length;
    return in;
}

// What a packet of a known source (s, or none) comes to before its levels:
// Applied when they are to be taken.
PacketOutcome Merger::Judge(const MergeInput& in, MergeSource* s, int64_t nowNs)
{
    if (in.preview)
        return PacketOutcome::Preview;
    if (s && in.sequenced) {
        const int diff = int8_t(uint8_t(in.sequence - s->sequence));
        if (diff > -20 && diff <= 0) {
            ++s->sequenceFaults;
            return PacketOutcome::OutOfOrder;
        }
    }
    if (in.terminated) {
        if (s) {
            Remove(*s, true, nowNs);
            if (held_ > 0)
                Settle(nowNs);
        }
        return PacketOutcome::Terminated;
    }
    if (in.startCode != kStartCodeLevels && in.startCode != kStartCodePriorities) {
        if (s) {
            s->sequence = in.sequence;
            Heard(*s, nowNs);
        }
        return PacketOutcome::StartCode;
    }
    return PacketOutcome::Applied;
}

// The packet's levels or slot priorities as the source's (at its sync when
// it syncs).
void Merger::StoreInput(MergeSource& s, const MergeInput& in, int64_t nowNs)
{
    const int count = std::max(0, std::min(512, in.slotCount));
    if (in.startCode == kStartCodePriorities) {
        s.slotPriorities = true;
        s.lastPrioritiesNs = nowNs;
        s.priorityCount = count;
        if (count > 0)
            std::memcpy(s.slotPriority, in.slots, size_t(count));
        return;
    }
    if (in.syncable && s.syncNs != 0 && nowNs - s.syncNs < options_.artSyncTimeoutNs) {
        // Synchronous mode: the levels wait for this source's next sync.
        s.syncPending = true;
        s.pendingCount = count;
        if (count > 0)
            std::memcpy(s.pending, in.slots, size_t(count));
        return;
    }
    s.syncNs = 0;
    s.syncPending = false;
    StoreLevels(s, in.slots, count);
    // Levels without 0xDD for the loss time: the packet priority rules
    // again. Judged on the source's own packets, so that a source that
    // stops altogether keeps its slot priorities until it is lost.
    if (s.slotPriorities && nowNs - s.lastPrioritiesNs >= TimeoutOf(s))
        s.slotPriorities = false;
}

PacketOutcome Merger::Take(const MergeInput& in, int64_t nowNs)
{
    MergeSource* s = Find(in.protocol, in.cid, in.address);
    const PacketOutcome judged = Judge(in, s, nowNs);
    if (judged != PacketOutcome::Applied)
        return Count(judged);
    const bool added = !s;
    if (added) {
        s = Add(in.protocol, nowNs);
        if (!s)
            return Count(PacketOutcome::TooManySources);
        if (in.cid)
            std::memcpy(s->cid, in.cid, 16);
    }
    s->address = in.address;
    s->sequence = in.sequence;
    Heard(*s, nowNs);
    s->priority = in.priority >= 0 ? in.priority : options_.artnetPriority;
    if (in.name)
        std::memcpy(s->name, in.name, 64);
    StoreInput(*s, in, nowNs);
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
    ForgetHeldLook();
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
            int p = s.priority;  // 0 is the lowest priority, not "off"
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
