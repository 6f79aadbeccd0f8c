// The bridge's configuration reader (dmxusb's, shared with the Python
// module): time to read and check rigs of 1 000 to 20 000 outputs (a
// megabyte holds about 20 000), and the worst texts of a megabyte: brackets
// as deep as they go, one long string, one object of many keys. Linear
// time shows as a steady time per output. Plain timed runs, the best of 5.
#include <chrono>
#include <cstdio>
#include <string>

#include "bridge_config.h"

namespace {

double BestMs(const std::string& text, bool* ok)
{
    double best = 1e18;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const dmxusb::BridgeConfigRead r = dmxusb::ReadBridgeConfigText(text);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        *ok = r.ok;
        best = ms < best ? ms : best;
    }
    return best;
}

std::string Rig(int outputs)
{
    std::string text = "{\"outputs\": [\n";
    for (int i = 0; i < outputs; ++i)
        text += std::string(i ? ",\n" : "") + "{\"device\": \"/dev/dmx/pro-" + std::to_string(i) +
                "\", \"sacn\": " + std::to_string(i % 63999 + 1) + "}";
    return text + "]}";
}

}  // namespace

int main()
{
    std::printf("%-28s %10s %10s %12s\n", "text", "bytes", "ms", "us/output");
    for (int n : {1000, 2000, 4000, 8000, 16000, 20000}) {
        const std::string text = Rig(n);
        if (text.size() > dmxusb::kBridgeConfigMaxBytes)
            break;
        bool ok = false;
        const double ms = BestMs(text, &ok);
        std::printf("%-28s %10zu %10.2f %12.3f%s\n", (std::to_string(n) + " outputs").c_str(),
                    text.size(), ms, ms * 1000 / n, ok ? "" : "  (refused)");
    }
    const size_t mib = dmxusb::kBridgeConfigMaxBytes;
    std::string keys = "{";
    for (int i = 0; keys.size() + 16 < mib; ++i)
        keys += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\":1";
    keys += "}";
    const struct {
        const char* name;
        std::string text;
    } worst[] = {
        {"1 MiB of '['", std::string(mib, '[')},
        {"one string of 1 MiB", "{\"comment\": \"" + std::string(mib - 16, 'x') + "\"}"},
        {"one object of many keys", keys},
    };
    for (const auto& w : worst) {
        bool ok = false;
        std::printf("%-28s %10zu %10.2f\n", w.name, w.text.size(), BestMs(w.text, &ok));
    }
    return 0;
}
