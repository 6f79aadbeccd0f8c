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

void Merger::Remove(MergeSource& s, bool terminated, int64_t nowNs)
{
    s.live = false;
    --live_;
    ++stats_.sourcesLost;
    if (event_) {
        MergerEvent e;
        e.kind = MergerEvent::Kind::Lost;
        e.terminated = terminated;
        e.source = &s;
        event_(e);
    }
    if (live_ == 0) {
        // The last look stays (Hold), or until the hold time is over.
        if (options_.loss == LossMode::Blackout)
            blackoutAtNs_ = nowNs + std::max<int64_t>(0, options_.holdNs);
        BlackoutIfDue(nowNs);
    } else {
        Recompute();
    }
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
        if (s)
            Remove(*s, true, nowNs);
        return Count(PacketOutcome::Terminated);
    }
    if (d.startCode != kStartCodeLevels && d.startCode != kStartCodePriorities) {
        if (s) {
            s->sequence = d.sequence;
            s->lastNs = nowNs;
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
    s->lastNs = nowNs;
    s->priority = d.priority;
    std::memcpy(s->name, d.sourceName, 64);
    ++s->packets;
    const int count = std::max(0, std::min(512, d.slotCount));
    if (d.startCode == kStartCodePriorities) {
        s->slotPriorities = true;
        s->lastPrioritiesNs = nowNs;
        s->priorityCount = count;
        if (count > 0)
            std::memcpy(s->slotPriority, d.slots, size_t(count));
    } else {
        s->levelCount = count;
        if (count > 0)
            std::memcpy(s->levels, d.slots, size_t(count));
        s->order = ++order_;
    }
    if (added && event_) {
        MergerEvent e;
        e.source = s;
        event_(e);
    }
    Recompute();
    return Count(PacketOutcome::Applied);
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
    s->lastNs = nowNs;
    s->priority = options_.artnetPriority;
    s->sequence = d.sequence;
    s->levelCount = std::max(0, std::min(512, d.length));
    if (s->levelCount > 0)
        std::memcpy(s->levels, d.data, size_t(s->levelCount));
    s->order = ++order_;
    ++s->packets;
    if (added && event_) {
        MergerEvent e;
        e.source = s;
        event_(e);
    }
    Recompute();
    return Count(PacketOutcome::Applied);
}

void Merger::Tick(int64_t nowNs)
{
    bool prioritiesEnded = false;
    for (MergeSource& s : sources_) {
        if (!s.live)
            continue;
        const int64_t timeout =
            s.protocol == Protocol::Sacn ? options_.sacnTimeoutNs : options_.artTimeoutNs;
        if (nowNs - s.lastNs >= timeout) {
            Remove(s, false, nowNs);
            continue;
        }
        // Without 0xDD packets for the loss time, the packet priority rules again.
        if (s.slotPriorities && nowNs - s.lastPrioritiesNs >= options_.sacnTimeoutNs) {
            s.slotPriorities = false;
            prioritiesEnded = true;
        }
    }
    if (prioritiesEnded)
        Recompute();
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
        next = std::min(next, s.lastNs + (s.protocol == Protocol::Sacn ? options_.sacnTimeoutNs
                                                                         : options_.artTimeoutNs));
        if (s.slotPriorities)
            next = std::min(next, s.lastPrioritiesNs + options_.sacnTimeoutNs);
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
        int best = 0;   // priority 0 drives nothing
        uint8_t level = 0;
        uint64_t order = 0;
        for (int i = 0; i < n; ++i) {
            const MergeSource& s = *live[i];
            int p = s.priority;
            if (s.slotPriorities)
                p = slot < s.priorityCount ? s.slotPriority[slot] : 0;
            if (p == 0 || p < best)
                continue;
            // Without slot priorities a source drives the whole universe:
            // the slots its packets leave out are at 0.
            const uint8_t v = slot < s.levelCount ? s.levels[slot] : 0;
            if (p > best) {
                best = p;
                level = v;
                order = s.order;
            } else if (ltp ? s.order > order : v > level) {
                level = v;
                order = s.order;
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
