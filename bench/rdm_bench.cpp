// Measurements of RDM discovery on the test bench, as plain timed runs:
//
//   rdm_bench [--seeds N] [--limit MS]
//
// For 32 responders with random UIDs (N seeds, default 5) and 8 of one maker
// with consecutive device IDs:
//   - discovery requests (branch, mute, un-mute) per responder, counted on a
//     direct link to the responder model (no timing: the search's own cost);
//   - a full discovery through a running DMX USB PRO stream on the emulator:
//     wall time, requests, and the label 6 messages a second the emulator took
//     during the discovery against the second before it (the stream's output
//     on, the universe changing every 5 ms, rate 40).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rdm_responders.h"
#include "test_support.h"
#include "widget_emulator.h"
#include <enttec/dmx_stream.h>
#include <enttec/rdm/rdm_controller.h>

using namespace enttec;
using namespace enttec::rdm;

namespace {

struct Scenario {
    std::string name;
    std::vector<testbench::RdmResponder> responders;
};

// The search alone: every request answered at once by the model.
Discovery Direct(const Scenario& s)
{
    testbench::RdmLine line;
    for (const auto& r : s.responders)
        line.Add(r);
    RdmController* self = nullptr;
    ControllerSettings settings;
    settings.responseLimitMs = 1;  // silence costs nothing here but this
    RdmController c(
        [&](int label, const uint8_t* p, int n) {
            for (const testbench::Step& step : line.Handle(label, std::vector<uint8_t>(p, p + n))) {
                const std::vector<uint8_t> payload(step.bytes.begin() + 4, step.bytes.end() - 1);
                self->Take(payload.data(), int(payload.size()));
            }
            return true;
        },
        settings, Uid{0x7FF0, 1});
    self = &c;
    return c.DiscoverFull();
}

struct OnStream {
    Discovery d;
    double seconds = 0;
    double rateWithout = 0, rateDuring = 0;
    bool ok = false;
};

OnStream Emulated(const Scenario& s, int limitMs)
{
    OnStream out;
    testbench::WidgetEmulator emu;
    testbench::RdmLine line;
    line.Attach(emu);
    for (const auto& r : s.responders)
        line.Add(r);
    DmxStream stream;
    DmxStreamOptions o;
    o.input = InputMode::Off;
    o.reconnect = false;
    if (stream.Open(emu.NodePath(), DMX_USB_PRO, o) != StreamResult::Ok)
        return out;
    std::atomic<bool> run{true};
    std::thread levels([&] {
        for (uint8_t v = 0; run; ++v) {
            stream.SetSlot(1, v);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ControllerSettings settings;
    settings.responseLimitMs = limitMs;
    RdmController c(stream, settings);
    const int64_t t0 = testsupport::NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t t1 = testsupport::NowNs();
    out.d = c.DiscoverFull();
    const int64_t t2 = testsupport::NowNs();
    run = false;
    levels.join();
    stream.Stop();
    int without = 0, during = 0;
    for (const testbench::Message& m : emu.Messages()) {
        if (m.label != PKT_DMXOUT || !m.endOk)
            continue;
        without += m.ns >= t0 && m.ns < t1;
        during += m.ns >= t1 && m.ns < t2;
    }
    emu.Stop();
    out.seconds = (t2 - t1) / 1e9;
    out.rateWithout = without / ((t1 - t0) / 1e9);
    out.rateDuring = during / out.seconds;
    out.ok = out.d.uids.size() == s.responders.size();
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    int seeds = 5, limitMs = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seeds"))
            seeds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--limit"))
            limitMs = std::max(5, std::atoi(argv[i + 1]));
    }
    std::vector<Scenario> scenarios;
    for (int k = 1; k <= seeds; ++k)
        scenarios.push_back(
            {"32 random, seed " + std::to_string(k), testbench::RandomRdmResponders(32, uint32_t(k))});
    scenarios.push_back(
        {"8 consecutive (7FF0:00000001..8)", testbench::ConsecutiveRdmResponders(8, 0x7FF0, 1)});

    std::printf("response limit %d ms\n", limitMs);
    std::printf("%-34s %8s %8s %8s %9s | %7s %8s %10s %10s\n", "scenario", "branch/r", "mute/r", "req/r",
                "collide", "wall s", "found", "dmx/s off", "dmx/s disc");
    for (const Scenario& s : scenarios) {
        const Discovery d = Direct(s);
        const double n = double(s.responders.size());
        const OnStream e = Emulated(s, limitMs);
        std::printf("%-34s %8.2f %8.2f %8.2f %9d | %7.2f %5zu/%-2zu %10.1f %10.1f%s\n", s.name.c_str(),
                    d.branches / n, d.mutes / n, d.Requests() / n, d.collisions, e.seconds,
                    e.d.uids.size(), s.responders.size(), e.rateWithout, e.rateDuring,
                    e.ok ? "" : "  (NOT ALL FOUND)");
        std::fflush(stdout);
    }
    return 0;
}
