#include "output_universe.h"

#include <algorithm>
#include <cstring>

namespace enttec {

bool OutputUniverse::Set(int first, const uint8_t* levels, int n)
{
    // Subtracting from 513 keeps the check free of overflow: first 510 allows n up to 3, slots 510
    // to 512.
    if (!levels || n < 1 || first < 1 || first > 512 || n > 513 - first)
        return false;
    EventWaker* wake = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const int fading = fades_.Slots();
        bool ended = false;
        if (fading != 0) {
            for (int s = first; s < first + n; ++s) {
                // Asked before End, which would erase the answer. An ended fade counts as a change
                // even when the bytes are already equal.
                ended |= fades_.Fading(s);
                fades_.End(s);
            }
        }
        if (ended || memcmp(universe_ + first, levels, size_t(n)) != 0) {
            memcpy(universe_ + first, levels, size_t(n));
            ++version_;
            // Copied under the lock but woken after it, so the woken thread does not run straight
            // into a held mu_.
            wake = waker_;
        }
        FadesChanged(fading);
    }
    if (wake)
        wake->Wake();
    return true;
}

void OutputUniverse::Get(uint8_t out[512]) const
{
    std::lock_guard<std::mutex> lock(mu_);
    memcpy(out, universe_ + 1, 512);
}

uint64_t OutputUniverse::Version() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return version_;
}

uint64_t OutputUniverse::Snapshot(uint8_t frame[513]) const
{
    std::lock_guard<std::mutex> lock(mu_);
    memcpy(frame, universe_, sizeof universe_);
    return version_;
}

void OutputUniverse::WakeOnChange(EventWaker* waker)
{
    std::lock_guard<std::mutex> lock(mu_);
    waker_ = waker;
}

bool OutputUniverse::Fade(const FadeTarget* targets, int n, int64_t durationMs)
{
    if (!targets || n < 1 || durationMs < 0 || durationMs > kFadeMsMax)
        return false;
    for (int i = 0; i < n; ++i)
        if (targets[i].slot < 1 || targets[i].slot > 512)
            return false;
    EventWaker* wake = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!fadesOpen_)
            return false;
        const int fading = fades_.Slots();
        if (durationMs == 0) {
            for (int i = 0; i < n; ++i) {
                fades_.End(targets[i].slot);
                universe_[targets[i].slot] = targets[i].level;
            }
            ++version_;
        } else if (fades_.Begin(universe_, targets, n, monotonic::NowNs(), durationMs * 1000000)) {
            ++version_;  // the slots taken from a fade are where it was
        }
        FadesChanged(fading);
        wake = waker_;
    }
    if (wake)
        wake->Wake();
    return true;
}

bool OutputUniverse::Fading() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return fades_.Slots() != 0;
}

bool OutputUniverse::WaitFades(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mu_);
    // A negative timeout counts as 0.
    const int64_t until = monotonic::NowNs() + int64_t(std::max(timeoutMs, 0)) * 1000000;
    return fadesEnded_.WaitUntil(lock, until, [this] { return fades_.Slots() == 0; });
}

void OutputUniverse::StepFades(int64_t nowNs)
{
    std::lock_guard<std::mutex> lock(mu_);
    const int fading = fades_.Slots();
    if (fading == 0)
        return;
    // A step that moves no level leaves version_ as it is, so a driver comparing versions sees
    // nothing new to send.
    if (fades_.Step(universe_, nowNs))
        ++version_;
    FadesChanged(fading);
}

void OutputUniverse::OpenFades()
{
    std::lock_guard<std::mutex> lock(mu_);
    fadesOpen_ = true;
}

void OutputUniverse::CloseFades()
{
    std::lock_guard<std::mutex> lock(mu_);
    const int fading = fades_.Slots();
    fades_.EndAll();
    fadesOpen_ = false;
    FadesChanged(fading);
}

void OutputUniverse::FadesChanged(int before)
{
    // Needs the count taken before the change, under the same lock: only the step from some fades
    // to none notifies.
    if (before != 0 && fades_.Slots() == 0)
        fadesEnded_.NotifyAll();
}

}  // namespace enttec
