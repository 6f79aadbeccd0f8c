// A bridge in a process of its own, for the tests that need another
// process: bridge_child BIND OUTPUT..., each OUTPUT "SACN-UNIVERSE" or
// "SACN-UNIVERSE:ARTNET-PORT-ADDRESS" (universe 0: none). Each output is on
// an absent device (its merger runs all the same). Prints "started" or
// "error: WHY", then each event's name on a line of its own; stops when
// standard input ends.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <enttec/net/dmx_bridge.h>

using namespace enttec::net;

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    BridgeConfig config;
    config.bind = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string universes = argv[i];  // SACN[:PORT-ADDRESS]
        const size_t colon = universes.find(':');
        BridgeOutput out;
        out.device = "/nonexistent/ttyUSB-bridge-child" + std::to_string(i);
        out.sacnUniverse = std::atoi(universes.substr(0, colon).c_str());
        out.artnetPortAddress =
            colon == std::string::npos ? -1 : std::atoi(universes.substr(colon + 1).c_str());
        config.outputs.push_back(out);
    }
    DmxBridge bridge;
    bridge.SetEventCallback([](const BridgeEvent& e) {
        std::printf("%s\n", BridgeEventName(e.kind));
        std::fflush(stdout);
    });
    const std::string error = bridge.Start(config).Text();
    std::printf("%s\n", error.empty() ? "started" : ("error: " + error).c_str());
    std::fflush(stdout);
    if (!error.empty())
        return 1;
    char c;
    while (read(0, &c, 1) > 0) {
    }
    bridge.Stop();
    return 0;
}
