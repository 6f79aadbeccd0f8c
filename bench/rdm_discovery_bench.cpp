// RDM discovery's wall time through the emulator, with the widget's label 12
// (a request that heard nothing) and without it (older firmware), as plain
// timed runs:
//
//   rdm_discovery_bench [--seeds N] [--runs R] [--limit MS]
//
// For 32 responders with random UIDs (seeds 1 to N, default 5), R runs each
// (default 3): a full discovery through a DMX USB PRO stream on the
// emulator, opened as `dmxusb rdm` opens it (no DMX output, input off),
// response limit MS (default 50, the controller's). Each row: the wall time
// from the call to its return (median and worst of the runs), the requests
// and the label 12 messages the controller took, and whether every
// responder was found in every run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rdm_responders.h"
#include "test_support.h"
#include "widget_emulator.h"
#include <enttec/dmx_stream.h>
#include <enttec/rdm/rdm_controller.h>

using namespace enttec;
using namespace enttec::rdm;

namespace {

struct Run {
    double seconds = 0;
    int requests = 0;
    uint64_t noAnswer = 0;
    bool all = false;
    bool opened = false;
};

Run Discover(const std::vector<testbench::RdmResponder>& responders, bool label12, int limitMs)
{
    Run out;
    testbench::WidgetEmulator emu;
    emu.KeepReceived(false);
    testbench::RdmLine line;
    line.SetNoAnswerMessages(label12);
    line.Attach(emu);
    for (const testbench::RdmResponder& r : responders)
        line.Add(r);
    DmxStream stream;
    DmxStreamOptions o;
    o.output = false;
    o.input = InputMode::Off;
    o.reconnect = false;
    if (stream.Open(emu.NodePath(), DMX_USB_PRO, o) != StreamResult::Ok)
        return out;
    out.opened = true;
    ControllerSettings settings;
    settings.responseLimitMs = limitMs;
    RdmController c(stream, settings);
    const int64_t t0 = testsupport::NowNs();
    const Discovery d = c.DiscoverFull();
    out.seconds = double(testsupport::NowNs() - t0) / 1e9;
    out.requests = d.Requests();
    out.noAnswer = c.Stats().noAnswer;
    out.all = d.complete && d.uids.size() == responders.size();
    stream.Stop();
    emu.Stop();
    return out;
}

void Row(uint32_t seed, bool label12, int runs, int limitMs)
{
    const std::vector<testbench::RdmResponder> responders = testbench::RandomRdmResponders(32, seed);
    std::vector<double> times;
    int requests = 0;
    uint64_t noAnswer = 0;
    bool all = true;
    for (int k = 0; k < runs; ++k) {
        const Run r = Discover(responders, label12, limitMs);
        if (!r.opened) {
            std::printf("seed %u: the emulator's node did not open\n", unsigned(seed));
            return;
        }
        times.push_back(r.seconds);
        requests = r.requests;
        noAnswer = r.noAnswer;
        all = all && r.all;
    }
    std::sort(times.begin(), times.end());
    std::printf("%-6u %-9s %9.3f %9.3f %9d %9llu %s\n", unsigned(seed), label12 ? "label 12" : "without",
                times[times.size() / 2], times.back(), requests,
                static_cast<unsigned long long>(noAnswer), all ? "32/32" : "NOT ALL FOUND");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    int seeds = 5, runs = 3, limitMs = ControllerSettings{}.responseLimitMs;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seeds"))
            seeds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--limit"))
            limitMs = std::max(5, std::atoi(argv[i + 1]));
    }
    std::printf("32 random responders, response limit %d ms, %d runs a row\n", limitMs, runs);
    std::printf("%-6s %-9s %9s %9s %9s %9s %s\n", "seed", "widget", "median s", "worst s", "requests",
                "label 12", "found");
    for (int seed = 1; seed <= seeds; ++seed)
        for (bool label12 : {true, false})
            Row(uint32_t(seed), label12, runs, limitMs);
    return 0;
}
