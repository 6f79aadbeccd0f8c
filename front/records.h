// The records that dmxusb gives as JSON and the Python module as dicts, and
// their texts, built once here: a USB serial node's entry (list) and a DMX
// USB PRO's figures (info).
#ifndef DMXUSB_FRONT_RECORDS_H
#define DMXUSB_FRONT_RECORDS_H

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <enttec/discovery.h>
#include <enttec/widget_probe.h>

namespace dmxusb {

using Json = nlohmann::ordered_json;

// The widget's figures as info prints them and as JSON keys.
struct InfoView {
    std::string firmware;  // "MSB.LSB"
    int breakCount, mabCount, rate;
    double breakUs, mabUs;  // count x 10.67 rounded to two decimals
    std::string serial;  // "" when none
    bool lowLatency;  // the node took low latency for the detection
    std::optional<int> latencyTimerMs;  // the node's USB latency timer, where sysfs tells it
};
InfoView ViewOf(const enttec::WidgetInfo& info, std::optional<int> latencyTimerMs = std::nullopt);
// kind, firmware, break_count, break_us, mab_count, mab_us, rate, serial,
// low_latency, latency_timer_ms (null when unknown).
void AddInfoKeys(const enttec::WidgetInfo& info, std::optional<int> latencyTimerMs, Json* out);
// The human lines of info, each ending in a newline.
std::string InfoText(const std::string& device, const enttec::WidgetInfo& info,
                     std::optional<int> latencyTimerMs);

// A node of ListSerialNodes: node, dmx_name, by_id, vendor_id, product_id,
// manufacturer, product, serial, driver (each a string, or null where
// sysfs has none) and ftdi. The strings from sysfs are the device's to
// choose: given whole, each byte that is no UTF-8 replaced (Utf8Replaced).
Json SerialNodeRecord(const enttec::SerialNode& node);

// A DMX USB PRO found on a node: device (each byte that is no UTF-8
// replaced), then AddInfoKeys'.
Json InfoRecord(const std::string& device, const enttec::WidgetInfo& info,
                std::optional<int> latencyTimerMs);

// A probed node's keys after SerialNodeRecord's: answers, then info (an
// InfoRecord, nested: its own "serial" is the widget's) when it answered,
// else reason.
void AddProbeKeys(bool answers, const Json& info, const std::string& reason, Json* out);

}  // namespace dmxusb

#endif
