// The controller's discovery: the binary search with mutes and collision
// splitting, full and incremental, within its bounds.
#include <enttec/rdm/rdm_controller.h>

#include <algorithm>

#include "monotonic_clock.h"

namespace enttec {
namespace rdm {

namespace {

using monotonic::NowNs;

const int64_t kNsPerMs = 1000000;
// A mute whose response came too late has still muted its responder, which
// would then never answer a branch again: it is asked again before the
// answer is taken for a collision.
const int kMuteTries = 3;
// The search is done again until a pass ends with the whole range silent
// (and a first pass that heard nothing at all once more): a branch answer
// lost to a late delivery is heard by the next pass.
const int kSearchPasses = 3;

void AddShared(Discovery* d, Uid uid)
{
    if (!d->IsShared(uid))
        d->shared.insert(std::upper_bound(d->shared.begin(), d->shared.end(), uid), uid);
}

// The shared UIDs named in unresolved; a discovery that is otherwise
// complete is not.
void FinishShared(Discovery* d)
{
    if (d->shared.empty())
        return;
    for (Uid uid : d->shared)
        if (std::none_of(d->unresolved.begin(), d->unresolved.end(),
                         [uid](const UidRange& r) { return r.lower == uid && r.upper == uid; }))
            d->unresolved.push_back({uid, uid});
    std::sort(d->unresolved.begin(), d->unresolved.end(),
              [](const UidRange& a, const UidRange& b) { return a.lower < b.lower; });
    if (d->complete) {
        d->complete = false;
        d->cut = DiscoveryCut::Unresolved;
    }
}

}  // namespace

const char* DiscoveryCutName(DiscoveryCut c)
{
    switch (c) {
    case DiscoveryCut::None: return "";
    case DiscoveryCut::TimeBound: return "time bound";
    case DiscoveryCut::RequestBound: return "request bound";
    case DiscoveryCut::Unresolved: return "unresolved collisions";
    case DiscoveryCut::NotSent: return "not sent";
    }
    return "";
}

bool Discovery::IsShared(Uid uid) const { return std::binary_search(shared.begin(), shared.end(), uid); }

const char* DiscoveryCutText(DiscoveryCut c)
{
    switch (c) {
    case DiscoveryCut::None: return "complete";
    case DiscoveryCut::TimeBound: return "time bound";
    case DiscoveryCut::RequestBound: return "request bound";
    case DiscoveryCut::Unresolved: return "unresolved collisions";
    case DiscoveryCut::NotSent: return "request not sent";
    }
    return "unknown";
}

bool RdmController::Budget(Discovery* d, int64_t startNs) const
{
    const int64_t now = NowNs();
    const int64_t deadline = Deadline();
    if (d->Requests() >= settings_.discoveryRequestLimit)
        d->cut = DiscoveryCut::RequestBound;
    else if (now - startNs >= int64_t(settings_.discoveryLimitMs) * kNsPerMs ||
             (deadline != 0 && now + int64_t(settings_.responseLimitMs) * kNsPerMs > deadline))
        d->cut = DiscoveryCut::TimeBound;
    else
        return true;
    d->complete = false;
    return false;
}

RdmController::MuteAnswer RdmController::Mute(Uid uid, bool mute, Discovery* d)
{
    Answer a;
    Status failed;
    const Frame req = MakeRequest(CommandClass::Discovery, uid, mute ? kPidDiscMute : kPidDiscUnMute,
                                  nullptr, 0, kSubDeviceRoot);
    bool garbled = false;
    for (int attempt = 0; attempt < kMuteTries; ++attempt) {
        ++(mute ? d->mutes : d->unmutes);
        if (Exchange(req, &a, &failed))
            return a.frame.Type() == ResponseType::Ack ? MuteAnswer::Confirmed : MuteAnswer::Silent;
        garbled = garbled || a.garbled;
        if (failed != Status::NoResponse)
            break;
    }
    return garbled ? MuteAnswer::Garbled : MuteAnswer::Silent;
}

bool RdmController::TakeFound(Uid uid, bool single, Discovery* d, const Progress& progress)
{
    const bool before = std::find(d->uids.begin(), d->uids.end(), uid) != d->uids.end();
    // A UID muted before answers no branch: in a wider range its answer is
    // the bits of others combined (a wired AND can make exactly one UID).
    if (before && !single)
        return false;
    const MuteAnswer m = Mute(uid, true, d);
    if (m == MuteAnswer::Silent)
        return false;
    if (!before)
        d->uids.push_back(uid);
    // Something at that UID took the mute, and more than one answered.
    if (m == MuteAnswer::Garbled)
        AddShared(d, uid);
    if (progress)
        progress(*d);
    return true;
}

bool RdmController::UnmuteAll(Discovery* d)
{
    Answer a;
    Status failed;
    ++d->unmutes;
    return Exchange(
        MakeRequest(CommandClass::Discovery, kBroadcast, kPidDiscUnMute, nullptr, 0, kSubDeviceRoot), &a,
        &failed);
}

bool RdmController::Search(Discovery* d, int64_t startNs, bool* heardAny, const Progress& progress)
{
    bool heard = false;
    bool lastWholeSilent = false;
    struct Range {
        uint64_t lower, upper;
    };
    // This pass's own: a collision down to one UID.
    d->unresolved.clear();
    // Depth first, lower half first: at most one pending range per level.
    std::vector<Range> todo;
    todo.reserve(64);
    todo.push_back({0, kUidMax - 1});
    while (!todo.empty()) {
        if (!Budget(d, startNs)) {
            *heardAny = heard;
            return false;
        }
        const Range r = todo.back();
        todo.pop_back();
        uint8_t range[12];
        WriteBranchRange(Uid::FromValue(r.lower), Uid::FromValue(r.upper), range);
        Answer a;
        Status failed = Status::NoResponse;
        ++d->branches;
        const bool got = Exchange(MakeRequest(CommandClass::Discovery, kBroadcast, kPidDiscUniqueBranch,
                                              range, 12, kSubDeviceRoot),
                                  &a, &failed);
        if (progress)
            progress(*d);
        lastWholeSilent = !got && r.lower == 0 && r.upper == kUidMax - 1;
        if (!got) {
            if (failed == Status::OutOfTime) {
                Budget(d, startNs);
                *heardAny = heard;
                return false;
            }
            if (failed != Status::NoResponse) {
                d->complete = false;
                d->cut = DiscoveryCut::NotSent;
                *heardAny = heard;
                return false;
            }
            continue;  // nobody unmuted in this range
        }
        heard = true;
        const DiscoveryDecoded& found = a.discovery;
        const uint64_t v = found.uid.Value();
        // Only a mute that the UID itself answers proves an answer; a
        // range of one UID has nothing left to find once it is muted.
        if (found.outcome == DiscoveryOutcome::Answer && v >= r.lower && v <= r.upper &&
            TakeFound(found.uid, r.lower == r.upper, d, progress)) {
            if (r.lower != r.upper)
                todo.push_back(r);
            continue;
        }
        ++d->collisions;
        if (r.lower == r.upper) {
            // No split is left: two responders answer to this one UID (or
            // one never confirms its mute).
            d->unresolved.push_back({Uid::FromValue(r.lower), Uid::FromValue(r.upper)});
            continue;
        }
        const uint64_t mid = r.lower + (r.upper - r.lower) / 2;
        todo.push_back({mid + 1, r.upper});
        todo.push_back({r.lower, mid});
    }
    *heardAny = heard;
    return lastWholeSilent;
}

void RdmController::SearchAll(Discovery* d, int64_t startNs, const Progress& progress)
{
    for (int pass = 0; pass < kSearchPasses; ++pass) {
        bool heard = false;
        if (Search(d, startNs, &heard, progress) && (heard || pass > 0)) {
            d->unresolved.clear();
            return;
        }
        if (!d->complete)
            return;
    }
    // No pass ended with the whole range silent: someone still answers
    // whom the search cannot single out.
    d->complete = false;
    d->cut = DiscoveryCut::Unresolved;
}

Discovery RdmController::DiscoverFull(const Progress& progress)
{
    std::lock_guard<std::mutex> turn(turn_);
    Discovery d;
    const int64_t start = NowNs();
    if (Budget(&d, start)) {
        if (UnmuteAll(&d)) {
            SearchAll(&d, start, progress);
        } else {
            d.complete = false;
            d.cut = DiscoveryCut::NotSent;
        }
    }
    FinishShared(&d);
    std::sort(d.uids.begin(), d.uids.end());
    d.elapsedNs = NowNs() - start;
    std::lock_guard<std::mutex> lock(mu_);
    known_ = d.uids;
    return d;
}

Discovery RdmController::DiscoverIncremental(const Progress& progress)
{
    std::lock_guard<std::mutex> turn(turn_);
    Discovery d;
    const int64_t start = NowNs();
    const std::vector<Uid> before = Known();
    for (Uid uid : before) {
        if (!d.complete || !Budget(&d, start)) {
            // Not asked: kept as it was.
            d.uids.push_back(uid);
            continue;
        }
        // A mute cut by the deadline is no responder gone.
        const MuteAnswer m = Mute(uid, true, &d);
        if (m != MuteAnswer::Silent || !Budget(&d, start))
            d.uids.push_back(uid);
        else
            ++d.dropped;
        if (m == MuteAnswer::Garbled)
            AddShared(&d, uid);
        if (progress)
            progress(d);
    }
    if (d.complete)
        SearchAll(&d, start, progress);
    FinishShared(&d);
    std::sort(d.uids.begin(), d.uids.end());
    d.elapsedNs = NowNs() - start;
    std::lock_guard<std::mutex> lock(mu_);
    known_ = d.uids;
    return d;
}

}  // namespace rdm
}  // namespace enttec
