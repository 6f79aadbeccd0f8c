/*
 * Plays a show against a clock that the caller supplies. Opening reads the whole file once to
 * learn its length and state, Start fixes the time origin, and each Step applies the changes now
 * due and returns when it wants to be called again. Changes go into looks_ and mark their universe
 * in touched_, and the looks marked are sent at the end of the Step. Loops add to loopBaseMs_
 * instead of moving the origin, so rounding does not build up.
 */
#include <enttec/show/show_player.h>

#include <cmath>
#include <cstring>

namespace enttec {
namespace show {

ShowSummary Summarize(ShowReader& reader)
{
    // Reads every record from the start and leaves the reader rewound, so any position it had is
    // lost.
    ShowSummary s;
    s.universeChanges.assign(reader.Header().universes.size(), 0);
    reader.Rewind();
    ShowChange c;
    ReadStatus status;
    while ((status = reader.Next(&c)) == ReadStatus::Change) {
        if (!c.keyframe) {
            ++s.changes;
            ++s.universeChanges[size_t(c.universe)];
        }
    }
    s.bytes = reader.Size();
    // Without an end record the length is the time of the last record that could be read.
    s.durationMs = status == ReadStatus::End ? reader.EndMs() : reader.TimeMs();
    // Copied before the Rewind below, which clears the reader's list.
    s.damages = reader.Damages();
    s.cut = status != ReadStatus::End;
    s.cutAtByte = reader.CutAtByte();
    s.complete = !s.cut && s.damages.empty();
    reader.Rewind();
    return s;
}

ShowResult ShowPlayer::Open(const std::string& path, const PlayerOptions& options)
{
    return Prepare(reader_.Open(path), options);
}

ShowResult ShowPlayer::OpenBytes(std::vector<uint8_t> bytes, const PlayerOptions& options)
{
    return Prepare(reader_.OpenBytes(std::move(bytes)), options);
}

ShowResult ShowPlayer::Prepare(const ShowResult& opened, const PlayerOptions& options)
{
    done_ = true;
    if (!opened.Ok())
        return opened;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(options.speed >= kSpeedMin && options.speed <= kSpeedMax))
        return {ShowError::BadArgument, 0, "the speed is outside 0.1..10"};
    if (options.startMs < 0 || options.startMs > kMaxTimeMs ||
        (options.endMs >= 0 && options.endMs <= options.startMs))
        return {ShowError::BadArgument, 0, "the end comes before the start"};
    summary_ = Summarize(reader_);
    if (options.startMs > summary_.durationMs)
        return {ShowError::BadArgument, 0,
                "the start is beyond the show's " + std::to_string(summary_.durationMs) + " ms"};
    options_ = options;
    // Speed is kept in whole thousandths, 1.5 as 1500, so that due times are pure integer
    // arithmetic.
    speedMilli_ = std::llround(options.speed * 1000);
    partEndMs_ =
        options.endMs < 0 || options.endMs > summary_.durationMs ? summary_.durationMs : options.endMs;
    const size_t n = reader_.Header().universes.size();
    // Outputs are reset here, so SetOutput has to be called after opening.
    outputs_.assign(n, PlayerOutput());
    looks_.assign(n * kMaxSlots, 0);
    touched_.assign(n, 0);
    return {};
}

void ShowPlayer::SetOutput(int u, PlayerOutput output)
{
    if (u >= 0 && size_t(u) < outputs_.size())
        outputs_[size_t(u)] = std::move(output);
}

int64_t ShowPlayer::DueNs(int64_t ms) const
{
    // Show milliseconds become clock nanoseconds. At double speed with a start of 1000, the change
    // at 3000 is due 2000 * 1000000000 / 2000 ns, one second, after startNs_. In 64 bits the
    // product would overflow after some 106 days of show time.
    const __int128 scaled = __int128(loopBaseMs_ + ms - options_.startMs) * 1000000000 / speedMilli_;
    return startNs_ + int64_t(scaled);
}

bool ShowPlayer::Fetch()
{
    // Keeps one change read ahead, so Step can look at its time and leave it for later.
    if (hasPending_)
        return true;
    if (fileOver_)
        return false;
    if (reader_.Next(&pending_) == ReadStatus::Change)
        return hasPending_ = true;
    fileOver_ = true;
    return false;
}

void ShowPlayer::Seek()
{
    reader_.Rewind();
    hasPending_ = false;
    fileOver_ = false;
    std::memset(looks_.data(), 0, looks_.size());
    // Changes before the start are folded into the looks without being sent. The first one at or
    // after it stays pending for Step.
    while (Fetch() && pending_.timeMs < options_.startMs) {
        std::memcpy(&looks_[size_t(pending_.universe) * kMaxSlots], pending_.levels, kMaxSlots);
        hasPending_ = false;
    }
    // Every universe is marked, so the next Step sends the complete look at the start point.
    std::memset(touched_.data(), 1, touched_.size());
    positionMs_ = options_.startMs;
}

void ShowPlayer::Start(int64_t nowNs)
{
    if (looks_.empty())
        return;
    startNs_ = nowNs;
    loopBaseMs_ = 0;
    loops_ = 0;
    done_ = false;
    Seek();
}

void ShowPlayer::Output(int u)
{
    const PlayerOutput& out = outputs_[size_t(u)];
    const uint8_t* look = Look(u);
    const int slots = reader_.Header().universes[size_t(u)].slots;
    if (out.stream)
        out.stream->SetSlots(1, look, slots);
    if (out.send)
        out.send(look, slots);
}

void ShowPlayer::EndPass(int64_t nowNs)
{
    positionMs_ = partEndMs_;
    // A part of no length does not loop: it would divide by a zero span below and end again at
    // once.
    if (options_.loop && partEndMs_ > options_.startMs) {
        const int64_t span = partEndMs_ - options_.startMs;
        ++loops_;
        loopBaseMs_ += span;
        // Passes wholly in the past (a suspended machine) are counted, not played.
        const int64_t behindNs = nowNs - DueNs(partEndMs_);
        if (behindNs > 0) {
            const int64_t passes = int64_t(__int128(behindNs) * speedMilli_ / 1000000000 / span);
            loops_ += uint64_t(passes);
            loopBaseMs_ += passes * span;
        }
        Seek();
        return;
    }
    done_ = true;
    // The zeroed looks go out at the end of the same Step; without this option the last look
    // stands.
    if (options_.blackoutAtEnd) {
        std::memset(looks_.data(), 0, looks_.size());
        std::memset(touched_.data(), 1, touched_.size());
    }
}

int64_t ShowPlayer::Step(int64_t nowNs)
{
    int64_t next = INT64_MAX;
    while (!done_) {
        // A change exactly at the end of the part is still played. Once none is left, the end
        // itself becomes the next event.
        const bool have = Fetch() && pending_.timeMs <= partEndMs_;
        const int64_t due = DueNs(have ? pending_.timeMs : partEndMs_);
        if (due > nowNs) {
            next = due;
            break;
        }
        if (!have) {
            EndPass(nowNs);
            continue;
        }
        // Changes already due are merged here and sent once below, so a late call outputs the
        // latest look of a universe and not each one between.
        std::memcpy(&looks_[size_t(pending_.universe) * kMaxSlots], pending_.levels, kMaxSlots);
        touched_[size_t(pending_.universe)] = 1;
        hasPending_ = false;
        positionMs_ = pending_.timeMs;
    }
    // Between changes the position follows the clock, held between the last event and the end of
    // the part. At half speed, 4 s after a start at 1000 gives 3000.
    if (!done_ && nowNs > startNs_) {
        const __int128 elapsed = __int128(nowNs - startNs_) * speedMilli_ / 1000000000;
        const int64_t at = options_.startMs + int64_t(elapsed) - loopBaseMs_;
        positionMs_ = at < positionMs_ ? positionMs_ : at > partEndMs_ ? partEndMs_ : at;
    }
    for (size_t u = 0; u < touched_.size(); ++u) {
        if (touched_[u]) {
            touched_[u] = 0;
            Output(int(u));
        }
    }
    // INT64_MAX here means playback is over and no further call is needed.
    return next;
}

}  // namespace show
}  // namespace enttec
