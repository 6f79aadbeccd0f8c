#include "output_universe.h"

#include <cstring>

namespace enttec {

bool OutputUniverse::Set(int first, const uint8_t* levels, int n)
{
    if (!levels || n < 1 || first < 1 || first > 512 || n > 513 - first)
        return false;
    EventWaker* wake = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (memcmp(universe_ + first, levels, size_t(n)) != 0) {
            memcpy(universe_ + first, levels, size_t(n));
            ++version_;
            wake = waker_;
        }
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

}  // namespace enttec
