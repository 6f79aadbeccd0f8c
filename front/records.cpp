/*
 * Builds the JSON records and the text for a widget's figures and a serial node's details. The
 * JSON keys and the text lines both take their figures from ViewOf, so the two agree on every
 * derived value. InfoRecord puts the device first and has AddInfoKeys append to the same object,
 * while AddProbeKeys extends a record its caller has begun. Json is an ordered type, so the order
 * of the assignments is the order of the output.
 */
#include "records.h"

#include <cstdio>

#include "text.h"

namespace dmxusb {

using enttec::WidgetInfo;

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
    // The integer product comes first, so only the division rounds: a count of 9 gives 9603, then
    // 96.03.
    v.mabUs = v.mabCount * 1067 / 100.0;
    v.serial = info.serialNumber;
    return v;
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
    // An empty serial becomes null here, where InfoText prints "none given".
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
    // The hint appears only for a known timer above 1: 16 gives "16 ms" with the hint, while 1 or
    // an unknown timer gives none.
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
    // \xC2\xB5 is the micro sign in UTF-8; the escape ends there because the s after it is no hex
    // digit. Device and serial are joined outside this buffer, so their length cannot cut the
    // figures short.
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

namespace {

// An absent value becomes null, but a present empty string stays a string. The replacement matters
// because nlohmann's dump throws by default on invalid UTF-8.
Json OrNull(const std::optional<std::string>& s) { return s ? Json(Utf8Replaced(*s)) : Json(nullptr); }

}  // namespace

Json SerialNodeRecord(const enttec::SerialNode& n)
{
    Json o;
    o["node"] = Utf8Replaced(n.node);
    o["dmx_name"] = OrNull(n.dmxName);
    o["by_id"] = OrNull(n.byId);
    o["vendor_id"] = OrNull(n.vendorId);
    o["product_id"] = OrNull(n.productId);
    o["manufacturer"] = OrNull(n.manufacturer);
    o["product"] = OrNull(n.product);
    o["serial"] = OrNull(n.serial);
    o["driver"] = OrNull(n.driver);
    o["ftdi"] = n.ftdi;
    return o;
}

Json InfoRecord(const std::string& device, const enttec::WidgetInfo& info,
                std::optional<int> latencyTimerMs)
{
    Json o;
    o["device"] = Utf8Replaced(device);
    AddInfoKeys(info, latencyTimerMs, &o);
    return o;
}

// Just one of info and reason is written, so a reader must look at answers before using either.
void AddProbeKeys(bool answers, const Json& info, const std::string& reason, Json* out)
{
    (*out)["answers"] = answers;
    if (answers)
        (*out)["info"] = info;
    else
        (*out)["reason"] = reason;
}

}  // namespace dmxusb
