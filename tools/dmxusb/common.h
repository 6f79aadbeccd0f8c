// What the dmxusb commands share, beside their option tables (options.h),
// failures (failures.h), signals (signals.h) and node opening
// (node_open.h), which it includes: the priority policy, the widget's
// figures as info shows them, the environment's roots, loss lines and number
// parsing.
#ifndef DMXUSB_COMMON_H
#define DMXUSB_COMMON_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "failures.h"
#include "monotonic_clock.h"
#include "node_open.h"
#include "options.h"
#include "records.h"
#include "rs232.h"
#include "signals.h"
#include "text.h"
#include <enttec/dmx_stream.h>
#include <enttec/widget_probe.h>

namespace dmxusb {

// The library's own types (stream, parser, probe, discovery).
using namespace enttec;
using monotonic::NowNs;

// Long-running commands (send, monitor) ask for SCHED_FIFO for the stream's
// thread by default, and run at normal priority where it is not permitted,
// without a word; --no-realtime asks for nothing.
constexpr Option kNoRealtimeOption = {"no-realtime", 0, nullptr,
                                      "run at normal priority (by default the stream asks for "
                                      "SCHED_FIFO, and runs at normal priority where that "
                                      "is not permitted)"};
// The policy in force on the stream's thread, for people ("realtime",
// "normal priority") and for JSON ("SCHED_FIFO", "SCHED_OTHER").
std::string PolicyText(const DmxStreamStats& stats);
std::string PolicyName(const DmxStreamStats& stats);

// The latency timer of the node's USB-serial chip in ms, from sysfs
// (DMXUSB_SYSFS, DMXUSB_DEV); absent where it has none.
std::optional<int> NodeLatencyTimer(const std::string& device);

// An environment variable, or `fallback` when unset or empty.
std::string EnvOr(const char* name, const char* fallback);
// The /dev root (DMXUSB_DEV or /dev).
std::string DevRoot();

// Loss and return of a stream as lines on standard error, from its
// counters, so that a loss and return between two looks are told too.
class LossLines {
public:
    explicit LossLines(std::string device) : device_(std::move(device)) {}
    void Report(const DmxStreamStats& stats);

private:
    std::string device_;
    uint64_t lost_ = 0, back_ = 0;
};

// Parsing of option values: a whole decimal integer in [lo, hi]; seconds,
// a plain decimal above 0 and at most kMaxSeconds.
const double kMaxSeconds = 1e9;
bool ParseInt(const char* text, long lo, long hi, long* out);
bool ParseSeconds(const char* text, double* out);
// "SECONDS is ..." for a refused value.
std::string SecondsProblem();

}  // namespace dmxusb

#endif
