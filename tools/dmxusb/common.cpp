/*
 * Turns stream counters, environment variables and option text into the forms the commands use.
 * The parsers return false for a refused value and leave the output untouched. The sysfs and /dev
 * roots both go through EnvOr, so tests or unusual systems can redirect them by environment.
 * LossLines keeps its own counts between calls.
 */
#include "common.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace dmxusb {

std::string PolicyText(const DmxStreamStats& stats)
{
    return stats.policy == SCHED_FIFO ? "realtime" : "normal priority";
}

std::string PolicyName(const DmxStreamStats& stats)
{
    return stats.policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_OTHER";
}

std::optional<int> NodeLatencyTimer(const std::string& device)
{
    return ReadLatencyTimer(device, EnvOr("DMXUSB_SYSFS", "/sys"), DevRoot());
}

std::string EnvOr(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset.
    return v && *v ? std::string(v) : std::string(fallback);
}

std::string DevRoot() { return EnvOr("DMXUSB_DEV", "/dev"); }

void LossLines::Report(const DmxStreamStats& stats)
{
    // Pairs each new loss with a return where there is one. From zero, 2 losses and 1 return print
    // lost, back, lost.
    for (; lost_ < stats.lostCount; ++lost_) {
        Error(device_ + ": the interface was lost; waiting for it to come back");
        if (back_ < stats.reconnects) {
            Error(device_ + ": the interface is back");
            ++back_;
        }
    }
    // Returns from losses that an earlier call already told.
    for (; back_ < stats.reconnects; ++back_)
        Error(device_ + ": the interface is back");
}

bool ParseInt(const char* text, long lo, long hi, long* out)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // Refuses overflow (errno), trailing characters such as "12x", and values outside the range.
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool ParseSeconds(const char* text, double* out)
{
    // A plain decimal: digits, and at most one point with digits after it.
    const std::string t = text ? text : "";
    const size_t point = t.find('.');
    const std::string whole = t.substr(0, point);
    // Without a point the part stands in as "0" and passes the check; "2." leaves it empty and is
    // refused, as is ".5" for its empty whole.
    const std::string part = point == std::string::npos ? "0" : t.substr(point + 1);
    const auto digits = [](const std::string& d) {
        return !d.empty() && d.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(whole) || !digits(part))
        return false;
    const double v = std::strtod(t.c_str(), nullptr);
    if (!(v > 0) || v > kMaxSeconds)
        return false;
    *out = v;
    return true;
}

std::string SecondsProblem()
{
    return "SECONDS is a plain decimal number above 0 and at most 1000000000 (decimals allowed, such as "
           "2.5)";
}

}  // namespace dmxusb
