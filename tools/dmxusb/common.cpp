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

InfoView ViewOf(const WidgetInfo& info, std::optional<int> latencyTimerMs)
{
    InfoView v;
    v.lowLatency = info.lowLatency;
    v.latencyTimerMs = latencyTimerMs;
    v.firmware = std::to_string(info.firmwareMSB) + "." + std::to_string(info.firmwareLSB);
    v.breakCount = info.breakTime;
    v.mabCount = info.mabTime;
    v.rate = info.frameRate;
    // count x 10.67 exactly in hundredths, so the double is the two-decimal value.
    v.breakUs = v.breakCount * 1067 / 100.0;
    v.mabUs = v.mabCount * 1067 / 100.0;
    v.serial = info.serialNumber;
    return v;
}

std::optional<int> NodeLatencyTimer(const std::string& device)
{
    return ReadLatencyTimer(device, EnvOr("DMXUSB_SYSFS", "/sys"), DevRoot());
}

void AddInfoKeys(const WidgetInfo& info, std::optional<int> latencyTimerMs, Json* out)
{
    const InfoView v = ViewOf(info, latencyTimerMs);
    Json& o = *out;
    o["kind"] = "pro";
    o["firmware"] = v.firmware;
    o["break_count"] = v.breakCount;
    o["break_us"] = v.breakUs;
    o["mab_count"] = v.mabCount;
    o["mab_us"] = v.mabUs;
    o["rate"] = v.rate;
    if (v.serial.empty())
        o["serial"] = nullptr;
    else
        o["serial"] = v.serial;
    o["low_latency"] = v.lowLatency;
    o["latency_timer_ms"] = v.latencyTimerMs ? Json(*v.latencyTimerMs) : Json(nullptr);
}

namespace {

// How soon the node hands over what it receives.
std::string LatencyText(const InfoView& v)
{
    std::string timer =
        v.latencyTimerMs ? std::to_string(*v.latencyTimerMs) + " ms" : "unknown (not in sysfs)";
    if (v.latencyTimerMs && *v.latencyTimerMs > 1)
        timer += " (the package's udev rule makes it 1 ms)";
    if (v.lowLatency)
        return "low latency taken; USB latency timer " + timer;
    return "low latency refused by the node: its answers wait for its USB latency timer, " + timer;
}

}  // namespace

std::string InfoText(const std::string& device, const WidgetInfo& info,
                     std::optional<int> latencyTimerMs)
{
    const InfoView v = ViewOf(info, latencyTimerMs);
    char figures[256];
    std::snprintf(figures, sizeof figures,
                  "break:     %.2f \xC2\xB5s (%d x 10.67 \xC2\xB5s)\n"
                  "mab:       %.2f \xC2\xB5s (%d x 10.67 \xC2\xB5s)\n"
                  "rate:      %d frames/s%s\n",
                  v.breakUs, v.breakCount, v.mabUs, v.mabCount, v.rate,
                  v.rate == 0 ? " (as fast as the widget can)" : "");
    return "device:    " + device + "\ninterface: Enttec DMX USB PRO\nfirmware:  " + v.firmware + "\n" +
           figures + "serial:    " + (v.serial.empty() ? "none given" : v.serial) +
           "\nlatency:   " + LatencyText(v) + "\n";
}

std::string EnvOr(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

std::string DevRoot() { return EnvOr("DMXUSB_DEV", "/dev"); }

void LossLines::Report(const DmxStreamStats& stats)
{
    for (; lost_ < stats.lostCount; ++lost_) {
        Error(device_ + ": the interface was lost; waiting for it to come back");
        if (back_ < stats.reconnects) {
            Error(device_ + ": the interface is back");
            ++back_;
        }
    }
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
