// The bridge's records, built once here: its events as dmxusb bridge --json
// prints them (and the Python module and the web page give them), its
// statistics as the Python module's Bridge.stats gives them, and the state
// the web page's /api/state answers.
#ifndef DMXUSB_FRONT_BRIDGE_RECORDS_H
#define DMXUSB_FRONT_BRIDGE_RECORDS_H

#include <string>

#include <nlohmann/json.hpp>

#include <enttec/dmx_stream.h>
#include <enttec/net/dmx_bridge.h>

namespace dmxusb {

using Json = nlohmann::ordered_json;

// An event: `event`, `time` (epochSeconds) and the keys of its kind.
Json BridgeEventRecord(const enttec::net::BridgeEvent& event, double epochSeconds);
// The event on one line, no newline; texts that are no UTF-8 (a source
// names itself) replaced.
std::string BridgeEventJson(const enttec::net::BridgeEvent& event, double epochSeconds);

// A stream's counters: frames_sent, late_frames, worst_late_ns,
// last_break_ns, last_mab_ns, reconnects, reopen_failures, lost_count,
// input_frames, resyncs, policy ("SCHED_FIFO" or "SCHED_OTHER"),
// realtime_refused, low_latency.
Json StreamStatsRecord(const enttec::DmxStreamStats& stats);

// The bridge's counters (the named counts as objects of their names, spaces
// and dashes as '_'), and each output's with its sources and its stream's
// (StreamStatsRecord). A source's name is its own bytes.
Json BridgeStatsRecord(const enttec::net::BridgeStats& stats);

// What the web page shows of a running bridge: version, name, started
// (whole seconds of the epoch), each output of the configuration with its
// state and sources, and the inputs. Its keys in the order of nlohmann::json
// (sorted), as the page has always been given them.
nlohmann::json BridgePageState(const enttec::net::BridgeConfig& config,
                               const enttec::net::BridgeStats& stats, const std::string& version,
                               double startedEpoch, int consolePriority);

}  // namespace dmxusb

#endif
